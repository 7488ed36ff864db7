#include "platform/OpenUrl.h"

namespace PalvoroNQ::platform
{

// Not opened yet on Windows (ShellExecuteW to come): the page hears that it failed.
bool openWebLink(std::string)
{
    return false;
}

} // namespace PalvoroNQ::platform

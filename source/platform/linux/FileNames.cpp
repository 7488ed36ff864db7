#include "platform/FileNames.h"

namespace PalvoroNQ::platform
{

bool isPlainFileName(std::string_view name)
{
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace PalvoroNQ::platform

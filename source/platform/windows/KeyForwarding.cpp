#include "platform/KeyForwarding.h"

namespace PalvoroNQ::platform
{

// Not forwarded on Windows yet (PostMessage to the host's window to come): the page hears so.
bool sendKeyToHostWindow(void*, const HostKey&, HeldModifiers&)
{
    return false;
}

unsigned long hostClientWindow(unsigned long)
{
    return 0;
}

bool keepProcessWindowAbove(long, unsigned long)
{
    return false;
}

} // namespace PalvoroNQ::platform

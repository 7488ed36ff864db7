#pragma once

// Whether a name taken from outside (a dropped file's name, a preset's name typed on the page)
// names one plain file or folder inside the folder it is joined to, as the system reads it. On
// Linux any name without '/' or NUL does. On Windows a drive ("C:x"), a stream ("a:b"), a device
// ("nul", "con.wav", "COM1.txt"), a character the system refuses (<>"|?*\ and controls) or a
// trailing dot or space (which the system drops, so that "Kick." names "Kick") do not.
// "." and ".." are left to the callers, which refuse them on every system.

#include <string_view>

namespace PalvoroNQ::platform
{

bool isPlainFileName(std::string_view name);

} // namespace PalvoroNQ::platform

#pragma once

// The name a thread shows in debuggers, process listings (top -H, ps -L) and a host's thread
// list, so that an engineer can tell the plug-in's threads apart from the host's.

namespace PalvoroNQ::platform
{

// Names the calling thread. Names longer than 15 bytes are cut to 15, the most Linux keeps (on
// Windows too, so that a thread has one name on both); a name the system refuses, or a Windows
// without SetThreadDescription, leaves the thread as it was.
void nameThisThread(const char* name) noexcept;

} // namespace PalvoroNQ::platform

#pragma once

// Opening a web link in the user's browser: xdg-open on Linux, ShellExecuteW on Windows. The
// link is not checked here (the editor lets only web links through). It is not waited for; on
// Linux, links opened earlier are reaped on later calls. Any thread.

#include <string>

namespace PalvoroNQ::platform
{

// Starts the system's handler with `link` as its one argument; false when it cannot be started.
bool openWebLink(std::string link);

} // namespace PalvoroNQ::platform

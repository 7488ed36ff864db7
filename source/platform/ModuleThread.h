#pragma once

// A detached thread that keeps the plug-in's module mapped while it runs. A host may release
// every instance and unload the module while the thread is still inside its task; a thread
// cannot safely unload its own code when it ends, so on Linux the module is instead marked never
// to be unloaded: it stays mapped for the rest of the process and nothing is released at the
// end. On Windows the thread holds a reference on the module (GetModuleHandleExW) and gives it
// back as it ends, in FreeLibraryAndExitThread, which runs no more of the module's code.
// Code linked into the main program (unit tests) needs no such hold.

#include <functional>

namespace PalvoroNQ::platform
{

// Holds the module and runs `task` on a new detached thread, named `name` (at most 15
// characters) for debuggers and process listings. False when the module cannot be held or the
// thread cannot be started; `task` has not run then.
bool startModuleHoldingThread(std::function<void()> task, const char* name = nullptr);

} // namespace PalvoroNQ::platform

// Bookkeeping behind the module exports ModuleEntry and ModuleExit (Linux), InitDll and ExitDll
// (Windows). The exported functions themselves live in the plug-in's entry file, so that only
// they leave the module.
#pragma once

namespace Steinberg
{

// The handle the host passed to the first ModuleEntry; null outside entry and exit.
extern void* moduleHandle;

// Entries nest: only the first stores the handle, only the matching last exit clears it. An exit
// without an entry fails.
bool enterModule(void* sharedLibraryHandle);
bool exitModule();

} // namespace Steinberg

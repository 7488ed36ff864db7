// What the test host asks of the operating system: where a bundle keeps its module file, loading
// that file and finding its exports, the module's own entry and exit functions, and whether a
// run-loop descriptor is readable. One implementation per system (linux/, windows/), chosen by
// CMake; the rest of the host is the same on both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nqhost
{

// The path of the module file inside a .vst3 bundle folder: Contents/x86_64-linux/NAME.so on
// Linux, Contents/x86_64-win/NAME.vst3 on Windows. A path to a module file stays as it is.
std::string bundleModulePath(const std::string& bundlePath);

// Loads the module file (dlopen, LoadLibraryW); null with `error` set when it fails.
void* openModuleFile(const std::string& path, std::string& error);
// An exported symbol of a loaded module file, or null.
void* moduleFileSymbol(void* handle, const char* name);
void closeModuleFile(void* handle);

// The names of the module's entry and exit exports (ModuleEntry and ModuleExit on Linux, InitDll
// and ExitDll on Windows).
extern const char* const kModuleEntryName;
extern const char* const kModuleExitName;
// Calls the entry export as the system's hosts do (Linux hands it the module's handle).
bool callModuleEntry(void* entry, void* handle);
bool callModuleExit(void* exit);

// Whether the descriptor a plug-in registered with the run loop has data to read now.
bool descriptorReadable(int fd);

// Dispatches the messages waiting in the calling thread's queue, as a host's user-interface
// thread does between its other work (on Windows the plug-in's SetTimer timers run there; Linux
// has no such queue). Returns how many were dispatched; the id of each timer message's timer is
// added to `timers` when given.
int dispatchThreadMessages(std::vector<std::uintptr_t>* timers = nullptr);

// Whether the plug-in's timers are the system's own timers of the thread (Windows' SetTimer)
// rather than timers on the host's run loop (Linux).
extern const bool kSystemTimers;

} // namespace nqhost

#include "platform/ModuleThread.h"

#include "platform/ThreadName.h"

#include <windows.h>

#include <exception>
#include <memory>

namespace PalvoroNQ::platform
{

namespace
{

void anchor() {}

struct ThreadStart
{
    std::function<void()> task;
    const char* name;
    HMODULE module;
};

// Runs the task, then gives the module's reference back and ends the thread in one call, so
// that no code of the module runs after the module may have been unloaded.
DWORD WINAPI runHeld(void* parameter)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
    const HMODULE module = start->module;
    nameThisThread(start->name);
    try
    {
        start->task();
    }
    catch (...)
    {
    }
    start.reset();
    FreeLibraryAndExitThread(module, 0);
}

} // namespace

bool startModuleHoldingThread(std::function<void()> task, const char* name)
{
    if (!task)
        return false;
    // A reference on the module that holds this code: the host cannot unload it while the
    // thread runs.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&anchor), &module))
        return false;
    ThreadStart* start = nullptr;
    try
    {
        start = new ThreadStart{std::move(task), name, module};
    }
    catch (const std::exception&)
    {
        FreeLibrary(module);
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, &runHeld, start, 0, nullptr);
    if (thread == nullptr)
    {
        delete start;
        FreeLibrary(module);
        return false;
    }
    CloseHandle(thread);
    return true;
}

} // namespace PalvoroNQ::platform

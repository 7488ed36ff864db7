#include "platform/ModuleThread.h"

#include "platform/ThreadName.h"

#include <dlfcn.h>
#include <link.h>

#include <exception>
#include <thread>

namespace PalvoroNQ::platform
{

namespace
{

void anchor() {}

// Pins the object that holds this code with RTLD_NODELETE. The handle's reference is never
// given back: the object stays mapped until the process ends either way.
bool holdThisModule()
{
    Dl_info info{};
    link_map* object = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&anchor), &info, reinterpret_cast<void**>(&object),
                RTLD_DL_LINKMAP) == 0 ||
        object == nullptr)
        return false;

    link_map* program = nullptr;
    if (void* self = dlopen(nullptr, RTLD_NOW); self != nullptr)
    {
        dlinfo(self, RTLD_DI_LINKMAP, &program);
        dlclose(self);
    }
    if (object == program)
        return true; // the main program is never unloaded

    if (info.dli_fname == nullptr || info.dli_fname[0] == '\0')
        return false;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

} // namespace

bool startModuleHoldingThread(std::function<void()> task, const char* name)
{
    if (!task || !holdThisModule())
        return false;
    try
    {
        std::thread(
            [task = std::move(task), name]
            {
                nameThisThread(name);
                task();
            })
            .detach();
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace PalvoroNQ::platform

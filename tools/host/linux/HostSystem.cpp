/*
 * Wraps dlopen and poll for the plug-in host: a bundle path becomes a module path, the module is
 * opened, and its functions are looked up and called through untyped pointers. The handle from
 * openModuleFile serves the lookup, the entry call and the close.
 */
#include "host/HostSystem.h"

#include <dlfcn.h>
#include <poll.h>

namespace nqhost
{

const char* const kModuleEntryName = "ModuleEntry";
const char* const kModuleExitName = "ModuleExit";

std::string bundleModulePath(const std::string& bundlePath)
{
    if (bundlePath.size() > 3 && bundlePath.compare(bundlePath.size() - 3, 3, ".so") == 0)
        return bundlePath;
    std::string name = bundlePath;
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    // folder keeps the suffix that name loses: /p/Foo.vst3/ gives
    // /p/Foo.vst3/Contents/x86_64-linux/Foo.so.
    std::string folder = name;
    const auto slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0)
        name.resize(name.size() - 5);
    return folder + "/Contents/x86_64-linux/" + name + ".so";
}

void* openModuleFile(const std::string& path, std::string& error)
{
    // RTLD_NOW resolves undefined symbols here, so a missing one fails the load and not a later
    // call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        // dlerror clears its message once read, so it is called just once.
        const char* message = dlerror();
        error = "dlopen " + path + ": " + (message ? message : "failed");
    }
    return handle;
}

void* moduleFileSymbol(void* handle, const char* name)
{
    return dlsym(handle, name);
}

void closeModuleFile(void* handle)
{
    dlclose(handle);
}

bool callModuleEntry(void* entry, void* handle)
{
    return reinterpret_cast<bool (*)(void*)>(entry)(handle);
}

bool callModuleExit(void* exit)
{
    return reinterpret_cast<bool (*)()>(exit)();
}

bool descriptorReadable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // The zero timeout returns at once; a hang-up without POLLIN counts as not readable.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

const bool kSystemTimers = false;

int dispatchThreadMessages(std::vector<std::uintptr_t>* /*timers*/)
{
    return 0;
}

} // namespace nqhost

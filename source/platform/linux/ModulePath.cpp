#include "platform/ModulePath.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace PalvoroNQ::platform
{

namespace
{

void anchor() {}

std::string parentFolder(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

std::string LoadedModulePathService::modulePath() const
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr)
        return {};
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr)
        return info.dli_fname;
    return resolved;
}

std::string LoadedModulePathService::resourcesFolder() const
{
    const std::string folder = parentFolder(modulePath());
    if (folder.empty())
        return {};
    const std::string contents = parentFolder(folder);
    if (contents.empty())
        return {};
    return (contents == "/" ? std::string() : contents) + "/Resources";
}

} // namespace PalvoroNQ::platform

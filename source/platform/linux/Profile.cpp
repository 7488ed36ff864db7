#include "platform/Profile.h"

#include <cstdlib>

namespace PalvoroNQ::platform
{

namespace
{

// The variable's value when it is an absolute path, else empty.
std::string absoluteVariable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return {};
    return value;
}

} // namespace

std::string EnvironmentProfileService::profileFolder() const
{
    if (auto profile = absoluteVariable("USERPROFILE"); !profile.empty())
        return profile;
    return absoluteVariable("HOME");
}

std::string EnvironmentProfileService::localAppDataFolder() const
{
    if (auto data = absoluteVariable("XDG_DATA_HOME"); !data.empty())
        return data;
    auto home = absoluteVariable("HOME");
    if (home.empty())
        return {};
    if (home.back() != '/')
        home += '/';
    return home + ".local/share";
}

} // namespace PalvoroNQ::platform

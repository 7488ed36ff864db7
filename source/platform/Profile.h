#pragma once

// Where the user's own folders are: the profile folder (the user folder lives below it) and the
// local application data folder. Answers are UTF-8 path texts, empty when there is no such
// folder. Nothing is cached: every call asks again, so a changed environment is seen at once.

#include <string>

namespace PalvoroNQ::platform
{

class ProfileService
{
  public:
    virtual ~ProfileService() = default;
    // An absolute folder, or empty when the user has none.
    virtual std::string profileFolder() const = 0;
    virtual std::string localAppDataFolder() const = 0;
};

// The system's answer. On Linux the profile is USERPROFILE when set, else HOME; local
// application data is XDG_DATA_HOME, else HOME/.local/share. On Windows the profile is
// USERPROFILE and local application data comes from SHGetFolderPathW. Empty or relative values
// count as unset, since they would name folders below whatever the working directory happens to
// be.
class EnvironmentProfileService final : public ProfileService
{
  public:
    std::string profileFolder() const override;
    std::string localAppDataFolder() const override;
};

// The service in use: the one installed by setProfileService, else the environment's.
const ProfileService& profileService();

// Installs `service` for the whole process (tests); null restores the environment's. The caller
// keeps `service` alive while it is installed. Not for use while other threads ask.
void setProfileService(const ProfileService* service);

inline std::string profileFolder()
{
    return profileService().profileFolder();
}
inline std::string localAppDataFolder()
{
    return profileService().localAppDataFolder();
}

} // namespace PalvoroNQ::platform

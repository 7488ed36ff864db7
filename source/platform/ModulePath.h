#pragma once

// Where the plug-in's module lies on disk, found from the address of its own code, and the
// bundle's Resources folder beside it. Answers are UTF-8 paths with '/', empty when unknown.

#include <string>

namespace PalvoroNQ::platform
{

class ModulePathService
{
  public:
    virtual ~ModulePathService() = default;
    // The module file itself (".../Contents/x86_64-linux/PalvoroWJ.so",
    // "C:/.../Contents/x86_64-win/PalvoroWJ.vst3").
    virtual std::string modulePath() const = 0;
    // The bundle's Resources folder ("<module folder>/../Resources", without the "..").
    virtual std::string resourcesFolder() const = 0;
};

// The system's answer: dladdr on a function of this module (Linux); GetModuleHandleExW,
// GetModuleFileNameW, PathRemoveFileSpecW and GetFullPathNameW (Windows).
class LoadedModulePathService final : public ModulePathService
{
  public:
    std::string modulePath() const override;
    std::string resourcesFolder() const override;
};

// The service in use: the one installed by setModulePathService, else the loaded module's.
const ModulePathService& modulePathService();

// Installs `service` for the whole process (tests); null restores the loaded module's. The
// caller keeps `service` alive while it is installed. Not for use while other threads ask.
void setModulePathService(const ModulePathService* service);

inline std::string modulePath()
{
    return modulePathService().modulePath();
}
inline std::string resourcesFolder()
{
    return modulePathService().resourcesFolder();
}

} // namespace PalvoroNQ::platform

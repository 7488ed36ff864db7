/*
 * Hands out the installed path service, or a default one built on first use and kept until the
 * process ends.
 */
#include "platform/ModulePath.h"

namespace PalvoroNQ::platform
{

namespace
{
const ModulePathService* installed = nullptr;
} // namespace

const ModulePathService& modulePathService()
{
    static const LoadedModulePathService loaded;
    return installed != nullptr ? *installed : loaded;
}

void setModulePathService(const ModulePathService* service)
{
    installed = service;
}

} // namespace PalvoroNQ::platform

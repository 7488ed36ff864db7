/*
 * Chooses between an installed service and the system's under one mutex; the lock covers only the
 * choice, and the returned reference is used after its release.
 */
#include "platform/Display.h"

#include <mutex>

namespace PalvoroNQ::platform
{

namespace
{
std::mutex& serviceMutex()
{
    static std::mutex m;
    return m;
}
DisplayService* installedService = nullptr;
} // namespace

DisplayService& displayService()
{
    std::lock_guard<std::mutex> lock(serviceMutex());
    if (installedService)
        return *installedService;
    return systemDisplayService();
}

void setDisplayService(DisplayService* service)
{
    std::lock_guard<std::mutex> lock(serviceMutex());
    installedService = service;
}

} // namespace PalvoroNQ::platform

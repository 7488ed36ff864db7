/*
 * Picks the installed profile service, or the environment's when none is set.
 */
#include "platform/Profile.h"

#include <atomic>

namespace PalvoroNQ::platform
{

namespace
{
std::atomic<const ProfileService*> installedService{nullptr};
} // namespace

const ProfileService& profileService()
{
    static const EnvironmentProfileService environment;
    // Acquire pairs with the release store below, so a service seen here is seen fully built.
    const ProfileService* service = installedService.load(std::memory_order_acquire);
    return service ? *service : environment;
}

void setProfileService(const ProfileService* service)
{
    installedService.store(service, std::memory_order_release);
}

} // namespace PalvoroNQ::platform

#include "platform/Files.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace PalvoroNQ::platform
{

namespace fs = std::filesystem;

std::string uniqueTemporarySuffix()
{
    static const std::uint64_t processBits = []
    {
        std::random_device device;
        const auto clock =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
               (clock * 0x9E3779B97F4A7C15u);
    }();
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t value = processBits + counter.fetch_add(1) * 0xD1B54A32D192ED03u;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

fs::path temporaryPrefixFor(const fs::path& target)
{
    // Kept short enough that a target whose name is near the system's limit can still be
    // written. The name is cut in the system's own form (UTF-16 on Windows), never through a
    // narrow code page.
    auto name = target.filename().native();
    if (name.size() > 200)
        name.resize(200);
    fs::path prefix(std::move(name));
    prefix += ".tmp-";
    return target.parent_path() / prefix;
}

} // namespace PalvoroNQ::platform

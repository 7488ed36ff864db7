#pragma once

// What the page learns about the update check, and the three changes it can make to the
// user's update settings. Every operation takes the check's lock only for itself and never
// waits for the network: while the worker runs the answer is "not checked yet".

#include "update/UpdateCheck.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace PalvoroNQ
{

inline constexpr std::int64_t kUpdateSnoozeS = 86400;
// A reminder date further ahead than this does not hold the prompt back.
inline constexpr std::int64_t kUpdateReminderHorizonS = 90000;

struct UpdateResult
{
    bool enabled = false;
    bool checked = false;
    bool updateAvailable = false;
    bool show = false;
    VersionInfo latest;
};

// Pure: whether the answer names a newer version and whether the page should prompt now.
UpdateResult makeUpdateResult(const UpdateSettings& settings, bool done, const VersionInfo& latest,
                              const std::string& currentVersion, std::int64_t now);

UpdateResult currentUpdateResult(UpdateCheckState& state = updateCheckInstance());

// Stores the setting and writes the settings file; enabling starts a check not yet started
// once the state is configured.
void storeUpdateCheckEnabled(bool enabled, UpdateCheckState& state = updateCheckInstance());
// No reminder for the next 24 hours.
void snoozeUpdate(UpdateCheckState& state = updateCheckInstance());
// Only a valid version is stored (trimmed); anything else changes nothing.
void storeSkippedVersion(std::string_view version, UpdateCheckState& state = updateCheckInstance());

// The seven members in ascending key order; the texts only when an update is available.
nlohmann::json updateResultToJson(const UpdateResult& result);

} // namespace PalvoroNQ

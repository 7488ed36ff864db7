/*
 * Decides what the page is told about an update and records the user's choices. makeUpdateResult
 * works from its arguments alone; currentUpdateResult feeds it the shared state under the mutex.
 * The store and snooze functions change the settings under the same lock and write the file before
 * releasing it, so the writes follow the order of the changes.
 */
#include "update/UpdateResult.h"

#include "update/UpdateText.h"

namespace PalvoroNQ
{

namespace
{

// The caller holds state.mutex; a failed write keeps the setting in memory.
void writeSettings(const UpdateCheckState& state)
{
    writeTextFile(state.config.settingsPath, formatUpdateSettings(state.settings));
}

} // namespace

UpdateResult makeUpdateResult(const UpdateSettings& settings, bool done, const VersionInfo& latest,
                              const std::string& currentVersion, std::int64_t now)
{
    UpdateResult result;
    result.enabled = settings.check;
    result.checked = done;
    result.latest = latest;
    result.updateAvailable = done && latest.ok && isVersionNewer(latest.version, currentVersion);
    // A skip holds until the latest version is newer than the skipped one.
    const bool notSkipped =
        !isValidVersion(settings.skip) || isVersionNewer(latest.version, settings.skip);
    // The reminder returns at remind_until itself. A time further ahead than the horizon is
    // ignored, so that a clock set back or a damaged file cannot hide an update for good.
    const bool notSnoozed =
        now >= settings.remind_until || settings.remind_until - now > kUpdateReminderHorizonS;
    result.show = result.updateAvailable && settings.check && notSkipped && notSnoozed;
    return result;
}

UpdateResult currentUpdateResult(UpdateCheckState& state)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    return makeUpdateResult(state.settings, state.done, state.latest, state.config.currentVersion,
                            state.clock());
}

void storeUpdateCheckEnabled(bool enabled, UpdateCheckState& state)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.settings.check = enabled;
    writeSettings(state);
    // Called under the lock, as startUpdateCheck requires, and only once the config with its paths
    // is stored. The started flag keeps repeated switching from sending a second request.
    if (enabled && state.configured)
        startUpdateCheck(state);
}

void snoozeUpdate(UpdateCheckState& state)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.settings.remind_until = state.clock() + kUpdateSnoozeS;
    writeSettings(state);
}

void storeSkippedVersion(std::string_view version, UpdateCheckState& state)
{
    if (!isValidVersion(version))
        return;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.settings.skip = trimBlanks(version);
    writeSettings(state);
}

nlohmann::json updateResultToJson(const UpdateResult& result)
{
    // Without an available update the texts go out empty, even if latest holds a version.
    const bool available = result.updateAvailable;
    return nlohmann::json{
        {"checked", result.checked},
        {"downloadUrl", available ? result.latest.url : std::string()},
        {"enabled", result.enabled},
        {"latestVersion", available ? result.latest.version : std::string()},
        {"notes", available ? result.latest.notes : std::string()},
        {"show", result.show},
        {"updateAvailable", available},
    };
}

} // namespace PalvoroNQ

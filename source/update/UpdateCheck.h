#pragma once

// The process-wide update check: configured by the first edit controller, answered from a
// cached reply of the last 24 hours when there is one, otherwise asked once on a worker thread
// of its own. The state is never destroyed, since the worker may outlive every plug-in instance
// and even a host's exit sequence.
//
// Locking: `mutex` guards every member. It is held to configure, to decide on the cache, to
// start the worker and to publish a result, never during the request or the cache write, so the
// page's calls never wait for the network.

#include "PalvoroVersion.h"
#include "update/UpdateAnswer.h"
#include "update/UpdateFiles.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace PalvoroNQ
{

inline constexpr const char* kUpdateProductId = "palvoronq";
inline constexpr const char* kUpdateCurrentVersion = kPluginVersion;
inline constexpr const char* kUpdateThreadName = "nq-update-check";
inline constexpr std::int64_t kUpdateCacheLifetimeS = 86400;
inline constexpr std::int64_t kUpdateCacheFutureToleranceS = 3600;

struct UpdateConfig
{
    std::string productId;
    std::string currentVersion;
    std::string settingsPath; // UTF-8 path of update-settings.txt
    std::string cachePath;    // UTF-8 path of update-cache.txt
};

struct UpdateCheckState
{
    std::mutex mutex;
    UpdateConfig config;
    bool configured = false;
    bool started = false; // never reset: a process checks at most once
    bool done = false;    // a result (possibly empty) is published; never reset
    UpdateSettings settings;
    VersionInfo latest;

    // What the check runs on, replaceable before the first initUpdateCheck (tests). The worker
    // copies them with the configuration.
    std::function<std::int64_t()> clock;                       // Unix seconds
    std::function<HttpResponse(const std::string&)> transport; // GET of a path
    // Runs the task on a new thread; false when no thread could be had.
    std::function<bool(std::function<void()>)> startThread;

    UpdateCheckState();
};

// The state of the process, created on first use and never destroyed.
UpdateCheckState& updateCheckInstance();

// The current time in Unix seconds.
std::int64_t unixTimeNow();

// Only the first call on a state has an effect: it stores `config`, reads the settings file and,
// with the check enabled, starts the check.
void initUpdateCheck(UpdateCheckState& state, const UpdateConfig& config);

// The caller holds state.mutex. Does nothing once started; answers from a fresh cache at once,
// else starts the worker. A worker that cannot be started ends the check as done, empty.
void startUpdateCheck(UpdateCheckState& state);

// The worker's task: the request, the cache write for statuses 2xx and 404, the result.
void runUpdateCheck(UpdateCheckState& state);

// Fetched after 0, at most an hour ahead of `now` and less than 24 hours before it.
bool isUpdateCacheFresh(std::int64_t fetched, std::int64_t now);

} // namespace PalvoroNQ

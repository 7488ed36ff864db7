#include "update/UpdateCheck.h"

#include "platform/Https.h"
#include "platform/ModuleThread.h"

#include <chrono>
#include <exception>

namespace PalvoroNQ
{

namespace
{

bool isCachedStatus(std::int32_t status)
{
    return (status >= 200 && status <= 299) || status == 404;
}

std::string versionPath(const std::string& productId)
{
    // The product id is ours and goes out as it stands.
    return "/api/version?product=" + productId;
}

} // namespace

UpdateCheckState::UpdateCheckState()
    : clock(&unixTimeNow), transport(&httpGet),
      startThread(
          [](std::function<void()> task)
          { return platform::startModuleHoldingThread(std::move(task), kUpdateThreadName); })
{
}

UpdateCheckState& updateCheckInstance()
{
    // Never deleted: the worker may still use it while the process exits.
    static UpdateCheckState* const state = new UpdateCheckState();
    return *state;
}

std::int64_t unixTimeNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isUpdateCacheFresh(std::int64_t fetched, std::int64_t now)
{
    return fetched > 0 && fetched <= now + kUpdateCacheFutureToleranceS &&
           now - fetched < kUpdateCacheLifetimeS;
}

void initUpdateCheck(UpdateCheckState& state, const UpdateConfig& config)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.configured)
        return;
    state.configured = true;
    state.config = config;
    state.settings = parseUpdateSettings(readSmallTextFile(config.settingsPath));
    if (state.settings.check)
        startUpdateCheck(state);
}

void startUpdateCheck(UpdateCheckState& state)
{
    if (state.started)
        return;
    state.started = true;

    UpdateCache cache;
    if (parseUpdateCache(readSmallTextFile(state.config.cachePath, kUpdateCacheReadLimit), cache) &&
        isUpdateCacheFresh(cache.fetched, state.clock()))
    {
        state.latest = versionInfoFromResponse(cache.status, cache.body);
        state.done = true;
        return;
    }

    // Before the first worker, on this thread: libcurl's global set-up is not for two threads
    // at once.
    platform::prepareHttps();
    UpdateCheckState* const target = &state;
    if (!state.startThread([target] { runUpdateCheck(*target); }))
        state.done = true; // not retried in this process
}

void runUpdateCheck(UpdateCheckState& state)
{
    UpdateConfig config;
    std::function<std::int64_t()> clock;
    std::function<HttpResponse(const std::string&)> transport;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        config = state.config;
        clock = state.clock;
        transport = state.transport;
    }

    VersionInfo latest;
    try
    {
        const HttpResponse response = transport(versionPath(config.productId));
        if (isCachedStatus(response.status))
        {
            UpdateCache cache;
            cache.fetched = clock();
            cache.status = response.status;
            if (response.status != 404)
                cache.body = response.body;
            writeTextFile(config.cachePath, formatUpdateCache(cache)); // failures not reported
        }
        latest = versionInfoFromResponse(response.status, response.body);
    }
    catch (const std::exception&)
    {
        // An exception must not leave a thread inside the host's process; the answer is empty.
        latest = {};
    }

    std::lock_guard<std::mutex> lock(state.mutex);
    state.latest = std::move(latest);
    state.done = true;
}

} // namespace PalvoroNQ

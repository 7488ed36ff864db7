// The process-wide update check on a state of the test's own: the freshness rule of the cache,
// what is cached by status, one check per process, starting later from the page, a thread that
// cannot start, and page calls that never wait for a request in flight. The transport is a
// fake and the clock is the test's.
#include "support/UpdateFixtures.h"

#include "platform/ModuleThread.h"
#include "update/UpdateCheck.h"
#include "update/UpdateResult.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace PalvoroNQ;
using updatetest::TempFolder;

namespace
{

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kAnswer = R"({"version":"1.0.1","url":"https://x/y","notes":"n"})";

// A transport that answers as scripted and, while `hold` is set, waits until it is released.
class FakeService
{
  public:
    HttpResponse get(const std::string& path)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        paths_.push_back(path);
        entered_.notify_all();
        released_.wait(lock, [this] { return !hold_; });
        return response_;
    }
    void answer(std::int32_t status, std::string body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        response_ = {status >= 200 && status <= 299, status, std::move(body)};
    }
    void hold()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = false;
        released_.notify_all();
    }
    bool waitForRequest()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return entered_.wait_for(lock, std::chrono::seconds(10),
                                 [this] { return !paths_.empty(); });
    }
    std::vector<std::string> paths()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable entered_, released_;
    std::vector<std::string> paths_;
    HttpResponse response_{true, 200, kAnswer};
    bool hold_ = false;
};

class UpdateState : public ::testing::Test
{
  protected:
    UpdateState()
    {
        state.clock = [this] { return now.load(); };
        state.transport = [this](const std::string& path) { return service.get(path); };
        state.startThread = [this](std::function<void()> task)
        {
            ++threadStarts;
            return !failThreads && platform::startModuleHoldingThread(std::move(task));
        };
        config = {"palvoronq", "1.0.0.0", folder.file("update-settings.txt"),
                  folder.file("update-cache.txt")};
    }
    ~UpdateState() override
    {
        // The worker may still be inside the fake; let it finish before the fixture goes.
        service.release();
        if (started())
            waitUntilDone();
    }

    bool done()
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.done;
    }
    bool waitUntilDone()
    {
        for (int i = 0; i < 10000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }
    bool started()
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.started;
    }
    void writeCache(std::int64_t fetched, std::int32_t status = 200,
                    const std::string& body = kAnswer)
    {
        updatetest::writeFile(config.cachePath, formatUpdateCache({fetched, status, body}));
    }

    TempFolder folder;
    FakeService service;
    std::atomic<std::int64_t> now{kNow};
    std::atomic<int> threadStarts{0};
    bool failThreads = false;
    UpdateCheckState state;
    UpdateConfig config;
};

TEST(UpdateFreshness, Rule)
{
    EXPECT_TRUE(isUpdateCacheFresh(kNow, kNow));
    EXPECT_TRUE(isUpdateCacheFresh(kNow - 86399, kNow));
    EXPECT_FALSE(isUpdateCacheFresh(kNow - 86400, kNow));
    EXPECT_TRUE(isUpdateCacheFresh(kNow + 3600, kNow));
    EXPECT_FALSE(isUpdateCacheFresh(kNow + 3601, kNow));
    EXPECT_FALSE(isUpdateCacheFresh(0, kNow));
    EXPECT_FALSE(isUpdateCacheFresh(-5, kNow));
}

// A cache is answered from at once, without a thread; a stale one asks the service.
TEST(UpdateFreshness, ThreadedCacheAgeDecidesTheRequest)
{
    struct Case
    {
        const char* name;
        std::string fetched;
        bool fromCache;
    };
    const Case cases[] = {
        {"23 h 59 min old", std::to_string(kNow - (23 * 3600 + 59 * 60)), true},
        {"24 h old", std::to_string(kNow - 24 * 3600), false},
        {"30 min ahead", std::to_string(kNow + 30 * 60), true},
        {"2 h ahead", std::to_string(kNow + 2 * 3600), false},
        {"0", "0", false},
        {"-5", "-5", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        FakeService service;
        service.answer(200, R"({"version":"2.0"})");
        UpdateCheckState state;
        state.clock = [] { return kNow; };
        state.transport = [&service](const std::string& path) { return service.get(path); };
        const UpdateConfig config{"palvoronq", "1.0.0.0", folder.file("s.txt"),
                                  folder.file("c.txt")};
        updatetest::writeFile(config.cachePath, "palvoronq-update-cache 1\nfetched=" + c.fetched +
                                                    "\nstatus=200\nbody=" + kAnswer + "\n");
        initUpdateCheck(state, config);
        if (c.fromCache)
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            EXPECT_TRUE(state.done);
            EXPECT_EQ(state.latest.version, "1.0.1");
        }
        else
        {
            ASSERT_TRUE(service.waitForRequest());
            for (int i = 0; i < 10000 && !currentUpdateResult(state).checked; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> lock(state.mutex);
            EXPECT_TRUE(state.done);
            EXPECT_EQ(state.latest.version, "2.0");
        }
        EXPECT_EQ(service.paths().size(), c.fromCache ? 0u : 1u);
    }
}

TEST_F(UpdateState, ThreadedCachingByStatus)
{
    struct Case
    {
        std::int32_t status;
        std::string body;
        bool cached;
        std::string cachedBody;
        bool answer;
    };
    const Case cases[] = {
        {200, kAnswer, true, kAnswer, true},
        {204, "", true, "", false},
        {200, "not json\r\nat all", true, "not json  at all", false},
        {404, "<h1>Not found</h1>", true, "", false},
        {500, kAnswer, false, "", false},
        {302, "", false, "", false},
        {0, "", false, "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        TempFolder folder;
        FakeService service;
        service.answer(c.status, c.body);
        UpdateCheckState state;
        state.clock = [] { return kNow; };
        state.transport = [&service](const std::string& path) { return service.get(path); };
        initUpdateCheck(state,
                        {"palvoronq", "1.0.0.0", folder.file("s.txt"), folder.file("c.txt")});
        for (int i = 0; i < 10000 && !currentUpdateResult(state).checked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(currentUpdateResult(state).checked);
        EXPECT_EQ(service.paths(), std::vector<std::string>{"/api/version?product=palvoronq"});
        EXPECT_EQ(updatetest::readFile(folder.file("c.txt")),
                  c.cached ? formatUpdateCache({kNow, c.status, c.cachedBody}) : "");
        EXPECT_EQ(currentUpdateResult(state).updateAvailable, c.answer);
    }
}

// A cache that parses but holds an answer the page cannot take is answered from, as no update;
// one too large to be a cache file is absent and the service is asked.
TEST_F(UpdateState, ThreadedHostileCacheFiles)
{
    writeCache(kNow - 60, 200, "{\"version\":\"1.0.1\",\"notes\":\"\xC3\x28\"}");
    initUpdateCheck(state, config);
    EXPECT_TRUE(done());
    const UpdateResult result = currentUpdateResult(state);
    EXPECT_TRUE(result.checked);
    EXPECT_FALSE(result.latest.ok);
    EXPECT_NO_THROW(updateResultToJson(result).dump());
    EXPECT_TRUE(service.paths().empty());

    TempFolder other;
    UpdateCheckState fresh;
    fresh.clock = [] { return kNow; };
    fresh.transport = [this](const std::string& path) { return service.get(path); };
    const UpdateConfig otherConfig{"palvoronq", "1.0.0.0", other.file("s.txt"),
                                   other.file("c.txt")};
    updatetest::writeFile(otherConfig.cachePath,
                          formatUpdateCache({kNow - 60, 200, kAnswer + std::string(70000, ' ')}));
    initUpdateCheck(fresh, otherConfig);
    ASSERT_TRUE(service.waitForRequest());
    for (int i = 0; i < 10000 && !currentUpdateResult(fresh).checked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(currentUpdateResult(fresh).show);
}

TEST_F(UpdateState, ThreadedOneCheckPerState)
{
    initUpdateCheck(state, config);
    TempFolder other;
    initUpdateCheck(state, {"other", "9.9", other.file("s.txt"), other.file("c.txt")});
    ASSERT_TRUE(waitUntilDone());
    EXPECT_EQ(service.paths(), std::vector<std::string>{"/api/version?product=palvoronq"});
    EXPECT_EQ(threadStarts.load(), 1);
    EXPECT_NE(updatetest::readFile(config.cachePath), "");
    EXPECT_EQ(updatetest::entryCount(other.path()), 0u);
    EXPECT_TRUE(currentUpdateResult(state).show); // still against version 1.0.0.0
}

TEST_F(UpdateState, ThreadedDisabledAtStartThenEnabledFromThePage)
{
    updatetest::writeFile(config.settingsPath, "palvoronq-update-settings 1\ncheck= 0 \n");
    initUpdateCheck(state, config);
    EXPECT_EQ(threadStarts.load(), 0);
    EXPECT_FALSE(started());
    EXPECT_FALSE(currentUpdateResult(state).enabled);
    storeUpdateCheckEnabled(false, state);
    EXPECT_EQ(threadStarts.load(), 0);

    storeUpdateCheckEnabled(true, state);
    EXPECT_EQ(threadStarts.load(), 1);
    ASSERT_TRUE(waitUntilDone());
    EXPECT_TRUE(currentUpdateResult(state).show);
    EXPECT_EQ(parseUpdateSettings(updatetest::readFile(config.settingsPath)).check, true);
    storeUpdateCheckEnabled(true, state); // started once, never again
    EXPECT_EQ(threadStarts.load(), 1);
    EXPECT_EQ(service.paths().size(), 1u);
}

TEST_F(UpdateState, ThreadedEnabledLaterWithAFreshCacheAnswersAtOnce)
{
    updatetest::writeFile(config.settingsPath, "check=0\n");
    writeCache(kNow - 60);
    initUpdateCheck(state, config);
    storeUpdateCheckEnabled(true, state);
    EXPECT_TRUE(done());
    EXPECT_TRUE(currentUpdateResult(state).checked);
    EXPECT_EQ(threadStarts.load(), 0);
    EXPECT_TRUE(service.paths().empty());
}

TEST_F(UpdateState, ThreadedEnablingBeforeConfigurationStartsNothing)
{
    storeUpdateCheckEnabled(true, state);
    EXPECT_FALSE(started());
    EXPECT_EQ(threadStarts.load(), 0);
}

TEST_F(UpdateState, ThreadedAThreadThatCannotStartEndsTheCheck)
{
    failThreads = true;
    initUpdateCheck(state, config);
    EXPECT_TRUE(done());
    const UpdateResult result = currentUpdateResult(state);
    EXPECT_TRUE(result.checked);
    EXPECT_FALSE(result.updateAvailable);
    storeUpdateCheckEnabled(false, state);
    storeUpdateCheckEnabled(true, state);
    EXPECT_EQ(threadStarts.load(), 1); // not retried
    EXPECT_TRUE(service.paths().empty());
}

// The page's calls take the lock only for themselves while the worker waits on the network.
TEST_F(UpdateState, ThreadedPageCallsDoNotWaitForTheRequest)
{
    service.hold();
    initUpdateCheck(state, config);
    ASSERT_TRUE(service.waitForRequest());

    UpdateResult result = currentUpdateResult(state);
    EXPECT_FALSE(result.checked);
    EXPECT_FALSE(result.updateAvailable);
    EXPECT_FALSE(result.show);
    snoozeUpdate(state);
    storeSkippedVersion("1.0.0.5", state);
    storeUpdateCheckEnabled(false, state);
    storeUpdateCheckEnabled(true, state);
    EXPECT_FALSE(currentUpdateResult(state).checked);
    EXPECT_EQ(parseUpdateSettings(updatetest::readFile(config.settingsPath)),
              (UpdateSettings{true, "1.0.0.5", kNow + 86400}));

    service.release();
    ASSERT_TRUE(waitUntilDone());
    result = currentUpdateResult(state);
    EXPECT_TRUE(result.checked);
    EXPECT_TRUE(result.updateAvailable);
    EXPECT_FALSE(result.show); // snoozed
    now = kNow + 86400;
    EXPECT_TRUE(currentUpdateResult(state).show);
}

} // namespace

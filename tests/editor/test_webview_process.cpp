// The plug-in's side of the helper process, against a stand-in helper (a shell script in the
// helper's place): what goes over the socket, a helper that sends a broken frame, never reads,
// ends at once or never ends, and run-loop calls that come after the browser is gone.

#include "support/BrowserFixtures.h"
#include "webbridge/WebKitProcessBrowser.h"

#include "host/HostObjects.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace Steinberg;
using webbridge::Frame;
using webbridge::FrameType;
using webbridge::json;
using webbridge::WebKitProcessBrowser;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps every handler it was given, even after it was unregistered, so that a test can call
// one late, as a host's run loop may.
class KeepingRunLoop : public nqhost::RunLoop
{
  public:
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* h,
                                            Linux::FileDescriptor fd) override
    {
        kept.push_back(IPtr<FUnknown>(h));
        events.push_back(IPtr<Linux::IEventHandler>(h));
        return RunLoop::registerEventHandler(h, fd);
    }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* h, Linux::TimerInterval ms) override
    {
        timers.push_back(IPtr<Linux::ITimerHandler>(h));
        return RunLoop::registerTimer(h, ms);
    }
    std::vector<IPtr<FUnknown>> kept;
    std::vector<IPtr<Linux::IEventHandler>> events;
    std::vector<IPtr<Linux::ITimerHandler>> timers;
};

// A stand-in helper: a shell script that answers as `script` says, with FAKE_OUT naming a file
// that receives what the plug-in sent.
struct FakeHelper
{
    fs::path dir = fs::temp_directory_path() / ("webview-process-" + std::to_string(::getpid()) +
                                                "-" + std::to_string(counter()++));
    fs::path out = dir / "sent.bin";

    explicit FakeHelper(const std::string& script)
    {
        fs::create_directories(dir);
        const fs::path program = dir / "palvoro-webview";
        std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
        ::chmod(program.c_str(), 0755);
        ::setenv("FAKE_OUT", out.c_str(), 1);
    }
    ~FakeHelper()
    {
        ::unsetenv("FAKE_OUT");
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    WebKitProcessBrowser::Options options(Linux::IRunLoop* loop,
                                          std::function<void(webbridge::Webview*)> ready = {})
    {
        WebKitProcessBrowser::Options o;
        o.helperPath = (dir / "palvoro-webview").string();
        o.resourcesPath = "/resources";
        o.parentWindow = 0x42;
        o.runLoop = loop;
        o.onReady = std::move(ready);
        return o;
    }
    std::vector<Frame> sent() const
    {
        std::ifstream in(out, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        webbridge::FrameDecoder decoder;
        decoder.Append(bytes.data(), bytes.size());
        std::vector<Frame> frames;
        Frame f;
        while (decoder.Next(f) == webbridge::FrameDecoder::Status::Frame)
            frames.push_back(f);
        return frames;
    }
};

// The ready frame, written with octal escapes for any shell's printf.
constexpr const char* kSendReady = "printf '\\001\\000\\000\\000\\100' >&3";

bool processGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(WebviewProcess, FramesAfterReadyCarryTheHeldScaleAndSizes)
{
    FakeHelper helper(std::string(kSendReady) + "; exec cat <&3 > \"$FAKE_OUT\"");
    IPtr<KeepingRunLoop> loop = owned(new KeepingRunLoop());
    int readies = 0;
    auto browser =
        WebKitProcessBrowser::Start(helper.options(loop,
                                                   [&](webbridge::Webview* w)
                                                   {
                                                       ++readies;
                                                       w->SetTitle("t");
                                                       w->SetSize(300, 200, webbridge::kHintFixed);
                                                       w->SetSize(100, 100, webbridge::kHintMin);
                                                       w->SetSize(900, 900, webbridge::kHintMax);
                                                   }));
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->GetWindowHandle(), reinterpret_cast<void*>(0x42));
    browser->SetContentScale(1.5);
    browser->SetContentScale(0.0);
    browser->SetContentScale(-2.0);
    ASSERT_TRUE(loop->pumpUntil([&] { return browser->Ready(); }, 10s));
    EXPECT_EQ(readies, 1);
    browser->EvalJS("1+1", [](const json&) {});
    browser->EvalJS("void 0", nullptr);
    const pid_t pid = browser->Pid();
    browser.reset();
    EXPECT_TRUE(processGone(pid));

    const auto frames = helper.sent();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], (Frame{FrameType::Scale, {}, 0, 0, 0, false, 1.5}));
    EXPECT_EQ(frames[1], (Frame{FrameType::Title, "t"}));
    EXPECT_EQ(frames[2], (Frame{FrameType::Size, {}, 0, 300, 200}));
    EXPECT_EQ(frames[3].type, FrameType::Evaluate);
    EXPECT_NE(frames[3].id, 0u);
    EXPECT_EQ(frames[4], (Frame{FrameType::Evaluate, "void 0", 0}));
}

TEST(WebviewProcess, ABrokenFrameEndsTheLinkAndAHelperThatStaysIsEnded)
{
    // A length far over the cap, then the helper ignores everything and stays.
    FakeHelper helper("printf '\\377\\377\\377\\177\\101' >&3; exec sleep 60");
    IPtr<KeepingRunLoop> loop = owned(new KeepingRunLoop());
    auto browser = WebKitProcessBrowser::Start(helper.options(loop));
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(loop->pumpUntil([&] { return !browser->Connected(); }, 10s));
    // Nothing more is sent to it.
    browser->AddInitScript("x");
    browser->Navigate("/index.html");
    const pid_t pid = browser->Pid();
    EXPECT_FALSE(processGone(pid));
    browser.reset();
    EXPECT_TRUE(processGone(pid));
}

// Writes never block on a helper that keeps its socket open but does not read; the run-loop
// timer runs only while frames wait, and past the queue's bound the link is over and the
// helper's process group is ended and reaped at once.
TEST(WebviewProcess, AHelperThatDoesNotReadIsDroppedPastTheQueuesBound)
{
    FakeHelper helper(std::string(kSendReady) + "; sleep 60 & exec sleep 60");
    IPtr<KeepingRunLoop> loop = owned(new KeepingRunLoop());
    auto browser = WebKitProcessBrowser::Start(helper.options(loop));
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(loop->pumpUntil([&] { return browser->Ready(); }, 10s));
    EXPECT_EQ(loop->timerCount(), 0u);
    browser->EvalJS("1", nullptr);
    EXPECT_EQ(loop->timerCount(), 0u);
    // Far more than a socket buffer holds; each call returns with the rest queued.
    const std::string big(4 << 20, 'x');
    for (int i = 0; i < 8; ++i)
        browser->EvalJS(big, nullptr);
    loop->pumpFor(50ms);
    EXPECT_TRUE(browser->Connected());
    EXPECT_EQ(loop->timerIntervals(), std::vector<std::uint64_t>{10});
    for (int i = 0; i < 8; ++i)
        browser->EvalJS(big, nullptr);
    EXPECT_FALSE(browser->Connected());
    const pid_t group = browser->Pid();
    EXPECT_TRUE(loop->pumpUntil([&] { return browser->Reaped(); }, 5s));
    // Orphans of the group end as zombies of whoever adopts them.
    const auto groupLives = [group]
    {
        for (const auto& p : browserfixtures::processes())
            if (p.group == group && p.state != 'Z')
                return true;
        return false;
    };
    EXPECT_TRUE(loop->pumpUntil([&] { return !groupLives(); }, 5s));
    EXPECT_EQ(loop->timerCount(), 0u);
}

// A helper that reads: the timer goes once the queue is empty.
TEST(WebviewProcess, TheTimerRunsOnlyWhileFramesWait)
{
    // The helper starts reading a second late, so that the 8 MiB must wait in the queue.
    FakeHelper helper(std::string(kSendReady) + "; sleep 1; exec cat <&3 >/dev/null");
    IPtr<KeepingRunLoop> loop = owned(new KeepingRunLoop());
    auto browser = WebKitProcessBrowser::Start(helper.options(loop));
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(loop->pumpUntil([&] { return browser->Ready(); }, 10s));
    browser->EvalJS(std::string(8 << 20, 'x'), nullptr);
    EXPECT_EQ(loop->timerCount(), 1u);
    EXPECT_TRUE(loop->pumpUntil([&] { return loop->timerCount() == 0; }, 10s));
    EXPECT_TRUE(browser->Connected());
    loop->pumpFor(30ms);
    EXPECT_EQ(loop->timerCount(), 0u);
}

TEST(WebviewProcess, AnEndedHelperIsReapedAndItsResultsNeverCome)
{
    FakeHelper helper(std::string(kSendReady) + "; exit 0");
    IPtr<KeepingRunLoop> loop = owned(new KeepingRunLoop());
    bool answered = false;
    auto browser = WebKitProcessBrowser::Start(helper.options(loop));
    ASSERT_NE(browser, nullptr);
    browser->EvalJS("1", [&](const json&) { answered = true; });
    ASSERT_TRUE(loop->pumpUntil([&] { return !browser->Connected() && browser->Reaped(); }, 10s));
    browser->EvalJS("2", [&](const json&) { answered = true; });
    loop->pumpFor(50ms);
    EXPECT_FALSE(answered);
    EXPECT_TRUE(processGone(browser->Pid()));
    // Its run-loop timer is gone once there is nothing left to do.
    EXPECT_EQ(loop->timerCount(), 0u);
}

TEST(WebviewProcess, RunLoopCallsAfterTheBrowserIsGoneDoNothing)
{
    // A helper that never reads: a reader on another core could take all 8 MiB as fast as they
    // are written, and the queue would never wait.
    FakeHelper helper(std::string(kSendReady) + "; exec sleep 30");
    IPtr<KeepingRunLoop> loop = owned(new KeepingRunLoop());
    bool readyCalled = false;
    auto browser =
        WebKitProcessBrowser::Start(helper.options(loop, [&](auto*) { readyCalled = true; }));
    ASSERT_NE(browser, nullptr);
    // More than the socket takes at once, so that the timer is registered.
    browser->EvalJS(std::string(8 << 20, 'x'), nullptr);
    browser.reset();
    EXPECT_EQ(loop->eventHandlerCount(), 0u);
    EXPECT_EQ(loop->timerCount(), 0u);
    ASSERT_FALSE(loop->events.empty());
    ASSERT_FALSE(loop->timers.empty());
    loop->events[0]->onFDIsSet(0);
    loop->timers[0]->onTimer();
    EXPECT_FALSE(readyCalled);
}

// Paths go to the helper as ASCII file: addresses, whatever bytes they hold.
TEST(WebviewProcess, PathsTravelAsPercentEncodedFileAddresses)
{
    const struct
    {
        const char* path;
        const char* uri;
    } cases[] = {
        {"/a/index.html", "file:///a/index.html"},
        {"/caf\xe9 x/index.html", "file:///caf%E9%20x/index.html"},
        {"/P\xc3\xa4lvoro/#?%.html", "file:///P%C3%A4lvoro/%23%3F%25.html"},
        {"/a-b_c.d~e", "file:///a-b_c.d~e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(webbridge::FileUriFromPath(c.path), c.uri) << c.path;

    FakeHelper helper(std::string(kSendReady) + "; exec cat <&3 > \"$FAKE_OUT\"");
    IPtr<KeepingRunLoop> loop = owned(new KeepingRunLoop());
    auto browser = WebKitProcessBrowser::Start(helper.options(loop));
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(loop->pumpUntil([&] { return browser->Ready(); }, 10s));
    browser->Navigate("/caf\xe9/index.html");
    browser->Navigate("file:///kept");
    browser.reset();
    const auto frames = helper.sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Frame{FrameType::Navigate, "file:///caf%E9/index.html"}));
    EXPECT_EQ(frames[1], (Frame{FrameType::Navigate, "file:///kept"}));
}

TEST(WebviewProcess, NoHelperNoRunLoopNoBrowser)
{
    IPtr<KeepingRunLoop> loop = owned(new KeepingRunLoop());
    WebKitProcessBrowser::Options missing;
    missing.helperPath = "/nonexistent/palvoro-webview";
    missing.runLoop = loop;
    EXPECT_EQ(WebKitProcessBrowser::Start(missing), nullptr);
    FakeHelper helper("exit 0");
    EXPECT_EQ(WebKitProcessBrowser::Start(helper.options(nullptr)), nullptr);
    EXPECT_EQ(loop->eventHandlerCount(), 0u);
}

} // namespace

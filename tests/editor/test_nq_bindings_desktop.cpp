// The desktop's services behind the editor page's functions, on the plug-in's controller served
// through the headless browser host: an open editor's size, dialogs through a stand-in zenity,
// links through a stand-in xdg-open, keys under the test host's X server.

#include "support/BindingsFixture.h"
#include "support/KitFixtures.h"
#include "support/OneMonitor.h"

#include "host/HostObjects.h"
#include "host/X11Host.h"
#include "platform/Display.h"
#include "plugin/PalvoroNQController.h"
#include "ui/EditorServices.h"
#include "ui/NqBindings.h"
#include "ui/NqEditorView.h"
#include "ui/UiSize.h"
#include "webbridge/HeadlessWebview.h"

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>

// The C library's waitpid, replaced for this program (the plug-in's code is linked in, so its
// calls come here): a test may ask that the next look at a child first lets that child finish,
// which puts the child's last output and its exit between a read and that look.
namespace waitseam
{
std::atomic<bool> armed{false};
std::atomic<bool> ran{false};
std::string releaseFile; // made, then the child is waited for until it is gone
} // namespace waitseam

extern "C" pid_t waitpid(pid_t pid, int* status, int options)
{
    if (pid > 0 && waitseam::armed.exchange(false))
    {
        std::ofstream(waitseam::releaseFile).put('\n');
        for (int i = 0; i < 2000 && !(::kill(pid, 0) != 0 && errno == ESRCH); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        waitseam::ran = true;
    }
    return ::wait4(pid, status, options, nullptr);
}

namespace
{

using namespace Steinberg;
using namespace bindingsfixture;

// ---- Size functions on an open editor -------------------------------------------------

using displayfixtures::OneMonitor;

// The controller's own editor, attached under the test host's frame, with its headless browser.
struct EditorRig
{
    TempProfile profile;
    OneMonitor display;
    IPtr<nqhost::RunLoop> loop = owned(new nqhost::RunLoop());
    IPtr<nqhost::HostContext> host = owned(new nqhost::HostContext(loop));
    IPtr<PalvoroNQController> controller = owned(new PalvoroNQController());
    IPtr<PalvoroNQ::NqEditorView> view;
    IPtr<nqhost::PlugFrame> frame = owned(new nqhost::PlugFrame(loop, nullptr));
    HeadlessWebview* browser = nullptr;

    EditorRig()
    {
        PalvoroNQ::platform::setDisplayService(&display);
        webbridge::WebviewPluginView::SetDefaultBrowserFactory(
            [this](const webbridge::BrowserRequest& request)
            {
                auto made = std::make_unique<HeadlessWebview>(request.onReady, "/resources",
                                                              request.parentWindow);
                browser = made.get();
                return made;
            });
        EXPECT_EQ(controller->initialize(host), kResultOk);
        view = owned(dynamic_cast<PalvoroNQ::NqEditorView*>(controller->createView("editor")));
        view->setFrame(frame);
        EXPECT_EQ(view->attached(reinterpret_cast<void*>(0x400001), kPlatformTypeX11EmbedWindowID),
                  kResultOk);
        browser->fireReady();
    }
    ~EditorRig()
    {
        close();
        controller->terminate();
        webbridge::WebviewPluginView::SetDefaultBrowserFactory({});
        PalvoroNQ::platform::setDisplayService(nullptr);
    }
    void close()
    {
        if (!view)
            return;
        view->removed();
        view->setFrame(nullptr);
        view = nullptr;
    }
    json call(const std::string& method, const json& params = json::array())
    {
        browser->clear();
        browser->postPageMessage(json({{"id", 1}, {"method", method}, {"params", params}}).dump());
        const std::string head = "window._rpc[1].resolve(";
        const std::string tail = "); delete window._rpc[1]";
        for (const auto& script : browser->texts(HeadlessWebview::Op::EvalJS))
            if (script.rfind(head, 0) == 0)
                return json::parse(
                    script.substr(head.size(), script.size() - head.size() - tail.size()));
        return "no answer";
    }
};

TEST(NqBindingsSize, TheOpenEditorTakesOrRefusesThePagesChanges)
{
    EditorRig rig;
    // The editor's functions come after the parameter functions and before the presets'.
    std::vector<std::string> names;
    for (const auto& script : rig.browser->texts(HeadlessWebview::Op::AddInitScript))
        names.push_back(script.substr(26, script.find('\'', 26) - 26));
    const auto at = [&](const char* name)
    { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at("sendMessage"), at("getNqMeters"));
    EXPECT_LT(at("forwardKeyToHost"), at("listPresetsByCategory"));

    json size = rig.call("getUiSize");
    EXPECT_EQ(size["resizable"], true);
    EXPECT_EQ(size["mode"], "auto");
    EXPECT_EQ(size["scale"], 1.0);
    EXPECT_EQ(size["fitScale"], PalvoroNQ::fitScaleFor(1920, 1080));
    EXPECT_EQ(size["width"], 1320);

    // Halves away from zero, then the view's own clamps.
    EXPECT_EQ(rig.call("setWindowSize", {1500.5, 900.4}), json(true));
    EXPECT_EQ(rig.view->uiSizeState().width, 1501);
    EXPECT_EQ(rig.view->uiSizeState().height, 900);
    EXPECT_EQ(rig.call("getUiSize")["width"], 1501);
    for (const json& p : {json::array({100001, 900}), json::array({1500, 0}),
                          json::array({1500, "900"}), json::array({1500})})
        EXPECT_EQ(rig.call("setWindowSize", p), json(false)) << p;

    for (const json& p : {json::array({"AUTO"}), json::array({0}), json::array({-1.5}),
                          json::array({true}), json::array({nullptr}), json::array()})
        EXPECT_EQ(rig.call("setUiScale", p), json(false)) << p;
    EXPECT_EQ(rig.call("setUiScale", {3}), json(true));
    size = rig.call("getUiSize");
    EXPECT_EQ(size["mode"], "fixed");
    EXPECT_EQ(size["scale"], 2.0);
    EXPECT_EQ(rig.call("setUiScale", {"auto"}), json(true));
    EXPECT_EQ(rig.call("getUiSize")["mode"], "auto");

    // A host that refuses: false, and the size and mode as they were.
    rig.frame->mode = nqhost::PlugFrame::Resize::Refuse;
    const PalvoroNQ::UiSizeState before = rig.view->uiSizeState();
    EXPECT_EQ(rig.call("setWindowSize", {1700, 950}), json(false));
    EXPECT_EQ(rig.call("setUiScale", {1.5}), json(false));
    EXPECT_EQ(rig.view->uiSizeState(), before);
    EXPECT_EQ(rig.call("getUiSize")["mode"], "auto");
}

// ---- Dialogs -------------------------------------------------------------------------------

// A zenity stand-in first on PATH: it records its arguments, one a line, and then cancels, fails
// or prints the path it is told to.
class FakeTools
{
  public:
    explicit FakeTools(const fs::path& dir) : dir(dir), log(dir / "args.txt")
    {
        fs::create_directories(dir / "bin");
        const char* old = std::getenv("PATH");
        previousPath = old != nullptr ? old : "";
    }
    ~FakeTools() { setenv("PATH", previousPath.c_str(), 1); }
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    void install(const std::string& name, const std::string& body)
    {
        const fs::path script = dir / "bin" / name;
        kitfixtures::writeText(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                           log.string() + "'; done\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
        // Nothing but the stand-ins: a real zenity or xdg-open must never run.
        setenv("PATH", (dir / "bin").c_str(), 1);
    }
    // The dialog answers with `path` (exit 0), or cancels (1), or fails (status 5).
    void zenity(const std::string& outcome)
    {
        install("zenity", outcome == "cancel" ? "exit 1"
                          : outcome == "fail" ? "echo broken >&2; exit 5"
                                              : "printf '%s\\n' '" + outcome + "'; exit 0");
    }
    void noTools() { setenv("PATH", (dir / "empty").c_str(), 1); }
    std::vector<std::string> args() const
    {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    void clearLog() { fs::remove(log); }

    fs::path dir, log;

  private:
    std::string previousPath;
};

// The process id a stand-in wrote to `file`, 0 before it has.
pid_t pidIn(const fs::path& file)
{
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(NqBindingsDialogs, ZenityIsAskedWithTitleFiltersAndAnExistingStartFolder)
{
    Fixture f;
    FakeTools tools(f.profile.root() / "tools");
    tools.zenity("cancel");

    // No kits folder yet: no start folder. No window to stay above: modal all the same.
    EXPECT_EQ(f.callAndWait("pickKit"), json({{"ok", false}}));
    EXPECT_EQ(tools.args(),
              (std::vector<std::string>{"--file-selection", "--title=Load a kit", "--modal",
                                        "--file-filter=PalvoroWJ kit (kit.json) | kit.json *.json",
                                        "--file-filter=All files (*.*) | *"}));

    tools.clearLog();
    fs::create_directories(f.profile.user() / "kits");
    EXPECT_EQ(f.callAndWait("pickKit"), json({{"ok", false}}));
    EXPECT_EQ(tools.args().at(3),
              "--filename=" + PalvoroNQ::pathToGenericUtf8(f.profile.user() / "kits") + "/");

    tools.clearLog();
    // A cancel answers before the layer is looked at, whatever it is.
    EXPECT_EQ(f.callAndWait("pickLayerSample", {"not a layer"}), json({{"ok", false}}));
    EXPECT_EQ(tools.args().at(1), "--title=Load a sample into the layer");
    EXPECT_EQ(tools.args().at(4), "--file-filter=WAV (*.wav) | *.wav");
    tools.clearLog();
    EXPECT_EQ(f.callAndWait("locateLayerSample", {2}), json({{"ok", false}}));
    EXPECT_EQ(tools.args().at(1), "--title=Locate the missing sample");
}

TEST(NqBindingsDialogs, ChosenFileReachesTheOperationAndFailuresAreCancels)
{
    Fixture f;
    FakeTools tools(f.profile.root() / "tools");
    const fs::path wav = f.profile.root() / "drop" / "hit one.wav";
    kitfixtures::writeFile(wav, kitfixtures::wavFile({kitfixtures::clickSamples(4800, 10)}, 48000));
    tools.zenity(wav.string());
    EXPECT_EQ(f.callAndWait("pickLayerSample", {1}), json({{"ok", true}}));
    ASSERT_EQ(f.controller->kitState[1].zones.size(), 1u);

    // A kit file that does not read: the operation's reason.
    const fs::path broken = f.profile.root() / "drop" / "kit.json";
    kitfixtures::writeText(broken, "{ not json");
    tools.zenity(broken.string());
    const json failed = *f.callAndWait("pickKit");
    EXPECT_EQ(failed["ok"], false);
    EXPECT_TRUE(failed.contains("error") && !failed["error"].get<std::string>().empty());

    // zenity failing counts as a cancel; zenity missing is said, on the page's line for errors.
    tools.zenity("fail");
    EXPECT_EQ(f.callAndWait("pickKit"), json({{"ok", false}}));
    tools.noTools();
    const json missing = {{"ok", false},
                          {"error", "the file dialog needs zenity, which is not installed"}};
    for (const char* name : {"pickLayerSample", "pickKit", "locateLayerSample"})
        EXPECT_EQ(f.call(name, {0}), missing) << name;
}

// The dialog runs beside the host: the run loop keeps serving the page while it is open, the
// answer comes when it closes, one editor has one dialog at a time, and it stays above the host's
// window. An editor that goes away ends its open dialog.
TEST(NqBindingsDialogs, TheHostKeepsRunningWhileTheDialogIsOpen)
{
    nqhost::VirtualDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    nqhost::EditorWindow window(640, 400);
    ASSERT_TRUE(window.ok());
    Fixture f(window.editorHandle());
    FakeTools tools(f.profile.root() / "tools");
    const fs::path wav = f.profile.root() / "drop" / "hit.wav";
    kitfixtures::writeFile(wav, kitfixtures::wavFile({kitfixtures::clickSamples(4800, 10)}, 48000));
    const fs::path go = f.profile.root() / "go", pidFile = f.profile.root() / "zenity.pid";
    tools.install("zenity", "echo $$ > '" + pidFile.string() + "'\nwhile [ ! -e '" + go.string() +
                                "' ]; do /bin/sleep 0.02; done\nprintf '%s\\n' '" + wav.string() +
                                "'");
    const auto zenityPid = [&] { return pidIn(pidFile); };

    const int id = f.nextId++;
    EXPECT_FALSE(
        f.post(id, json({{"id", id}, {"method", "pickLayerSample"}, {"params", {3}}}).dump()));
    ASSERT_TRUE(f.loop->pumpUntil([&] { return zenityPid() > 0; }, std::chrono::seconds(10)));
    f.loop->pumpFor(std::chrono::milliseconds(100));
    // The page is served meanwhile; a second dialog of this editor is refused at once.
    EXPECT_EQ(f.call("getPluginVersion"), json("1.0.0.0"));
    EXPECT_EQ(f.call("pickKit"), json({{"ok", false}}));
    EXPECT_EQ(tools.args().at(2), "--attach=" + std::to_string(window.topLevel()));
    EXPECT_EQ(tools.args().at(3), "--modal");

    kitfixtures::writeText(go, "");
    std::optional<json> answer;
    EXPECT_TRUE(f.loop->pumpUntil([&] { return (answer = f.reply(id)).has_value(); },
                                  std::chrono::seconds(10)));
    EXPECT_EQ(answer, json({{"ok", true}}));
    EXPECT_EQ(f.controller->kitState[3].zones.size(), 1u);
    // Reaped from the run loop: no process is left.
    EXPECT_NE(::kill(zenityPid(), 0), 0);

    fs::remove(go);
    fs::remove(pidFile);
    f.call("locateLayerSample", {0});
    ASSERT_TRUE(f.loop->pumpUntil([&] { return zenityPid() > 0; }, std::chrono::seconds(10)));
    const pid_t open = zenityPid();
    f.web.reset();
    EXPECT_NE(::kill(open, 0), 0);
}

// A host that ignores SIGCHLD leaves no exit status to collect: the end of zenity's output tells
// that it has closed, not the first look at the process.
TEST(NqBindingsDialogs, AHostThatIgnoresChildExitsStillGetsTheChosenFile)
{
    Fixture f;
    FakeTools tools(f.profile.root() / "tools");
    const fs::path wav = f.profile.root() / "drop" / "hit.wav";
    kitfixtures::writeFile(wav, kitfixtures::wavFile({kitfixtures::clickSamples(4800, 10)}, 48000));
    tools.install("zenity", "/bin/sleep 0.3\nprintf '%s\\n' '" + wav.string() + "'");
    const auto previous = ::signal(SIGCHLD, SIG_IGN);
    const auto answer = f.callAndWait("pickLayerSample", {2});
    tools.zenity("cancel");
    const auto cancelled = f.callAndWait("pickKit");
    ::signal(SIGCHLD, previous);
    EXPECT_EQ(answer, json({{"ok", true}}));
    EXPECT_EQ(f.controller->kitState[2].zones.size(), 1u);
    EXPECT_EQ(cancelled, json({{"ok", false}}));
}

// zenity answers and ends between the dialog's read of its output and its look at the exit, in a
// host that ignores SIGCHLD: the answer that comes with the end of the output is the choice.
TEST(NqBindingsDialogs, AnAnswerWrittenJustBeforeTheExitIsNotACancel)
{
    Fixture f;
    FakeTools tools(f.profile.root() / "tools");
    const fs::path wav = f.profile.root() / "drop" / "hit.wav";
    kitfixtures::writeFile(wav, kitfixtures::wavFile({kitfixtures::clickSamples(4800, 10)}, 48000));
    const fs::path go = f.profile.root() / "go";
    tools.install("zenity", "while [ ! -e '" + go.string() +
                                "' ]; do /bin/sleep 0.01; done\nprintf '%s\\n' '" + wav.string() +
                                "'");
    const auto previous = ::signal(SIGCHLD, SIG_IGN);
    waitseam::releaseFile = go.string();
    waitseam::ran = false;
    waitseam::armed = true;
    const auto answer = f.callAndWait("pickLayerSample", {2});
    waitseam::armed = false;
    ::signal(SIGCHLD, previous);
    EXPECT_TRUE(waitseam::ran);
    EXPECT_EQ(answer, json({{"ok", true}}));
    EXPECT_EQ(f.controller->kitState[2].zones.size(), 1u);
}

// A host may keep a removed view to attach it again later: the page is over at once, and so is
// its open dialog, with its timer on the frame's run loop.
TEST(NqBindingsDialogs, AnEditorRemovedFromItsWindowEndsItsOpenDialog)
{
    EditorRig rig;
    FakeTools tools(rig.profile.root() / "tools");
    const fs::path pidFile = rig.profile.root() / "zenity.pid";
    tools.install("zenity",
                  "echo $$ > '" + pidFile.string() + "'\nwhile true; do /bin/sleep 0.02; done");
    const auto zenityPid = [&] { return pidIn(pidFile); };
    const auto dialogTimers = [&]
    {
        const auto intervals = rig.loop->timerIntervals();
        return std::count(intervals.begin(), intervals.end(), 30u);
    };
    EXPECT_EQ(rig.call("pickKit"), "no answer");
    ASSERT_TRUE(rig.loop->pumpUntil([&] { return zenityPid() > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(dialogTimers(), 1);

    rig.view->removed();
    EXPECT_EQ(dialogTimers(), 0);
    EXPECT_NE(::kill(zenityPid(), 0), 0);
    rig.view->setFrame(nullptr);
    rig.view = nullptr;
}

// Two editors of one instance in a host that offers its run loop only through each editor's
// frame: a dialog is watched on the run loop of the editor that opened it, also after the other
// editor has gone.
TEST(NqBindingsDialogs, ADialogRunsOnTheRunLoopOfTheEditorThatOpenedIt)
{
    TempProfile profile;
    OneMonitor display;
    PalvoroNQ::platform::setDisplayService(&display);
    IPtr<nqhost::HostContext> host = owned(new nqhost::HostContext(nullptr));
    IPtr<PalvoroNQController> controller = owned(new PalvoroNQController());
    ASSERT_EQ(controller->initialize(host), kResultOk);
    HeadlessWebview* made = nullptr;
    webbridge::WebviewPluginView::SetDefaultBrowserFactory(
        [&made](const webbridge::BrowserRequest& request)
        {
            auto browser = std::make_unique<HeadlessWebview>(request.onReady, "/resources",
                                                             request.parentWindow);
            browser->setRunLoop(request.runLoop);
            made = browser.get();
            return browser;
        });
    struct Editor
    {
        IPtr<nqhost::RunLoop> loop = owned(new nqhost::RunLoop());
        IPtr<nqhost::PlugFrame> frame = owned(new nqhost::PlugFrame(loop, nullptr));
        IPtr<PalvoroNQ::NqEditorView> view;
        HeadlessWebview* browser = nullptr;
        void close()
        {
            view->removed();
            view->setFrame(nullptr);
            view = nullptr;
        }
    } first, second;
    for (Editor* e : {&first, &second})
    {
        e->view = owned(dynamic_cast<PalvoroNQ::NqEditorView*>(controller->createView("editor")));
        ASSERT_TRUE(e->view);
        e->view->setFrame(e->frame);
        ASSERT_EQ(
            e->view->attached(reinterpret_cast<void*>(0x400001), kPlatformTypeX11EmbedWindowID),
            kResultOk);
        e->browser = made;
        e->browser->fireReady();
    }
    FakeTools tools(profile.root() / "tools");
    tools.zenity("cancel");
    const auto dialogTimers = [](nqhost::RunLoop& loop)
    {
        const auto intervals = loop.timerIntervals();
        return std::count(intervals.begin(), intervals.end(), 30u);
    };
    const auto pickKit = [](Editor& e)
    {
        e.browser->clear();
        e.browser->postPageMessage(json({{"id", 1}, {"method", "pickKit"}, {"params", {}}}).dump());
        return e.browser->texts(HeadlessWebview::Op::EvalJS);
    };
    const auto answered = [](Editor& e)
    {
        for (const auto& script : e.browser->texts(HeadlessWebview::Op::EvalJS))
            if (script.rfind("window._rpc[1].resolve(", 0) == 0)
                return true;
        return false;
    };

    // While both are open.
    EXPECT_TRUE(pickKit(first).empty());
    EXPECT_EQ(dialogTimers(*first.loop), 1);
    EXPECT_EQ(dialogTimers(*second.loop), 0);
    EXPECT_TRUE(first.loop->pumpUntil([&] { return answered(first); }, std::chrono::seconds(10)));

    // The second one gone, the first still asks.
    second.close();
    EXPECT_TRUE(pickKit(first).empty());
    EXPECT_EQ(dialogTimers(*first.loop), 1);
    EXPECT_TRUE(first.loop->pumpUntil([&] { return answered(first); }, std::chrono::seconds(10)));
    EXPECT_EQ(tools.args().size(), 10u);

    first.close();
    controller->terminate();
    webbridge::WebviewPluginView::SetDefaultBrowserFactory({});
    PalvoroNQ::platform::setDisplayService(nullptr);
}

// A host's descriptors without close-on-exec (a device, a socket, a pipe it waits on) stay with
// the host: neither the dialog nor the link's program (and the browser it starts, which may
// outlive the host) holds them.
TEST(NqBindingsDialogs, TheDialogAndTheLinkTakeNoneOfTheHostsDescriptors)
{
    Fixture f;
    FakeTools tools(f.profile.root() / "tools");
    int hostPipe[2];
    ASSERT_EQ(::pipe(hostPipe), 0);
    const fs::path seen = f.profile.root() / "seen.txt";
    const std::string look = "if [ -e /proc/$$/fd/" + std::to_string(hostPipe[1]) +
                             " ]; then echo held; else echo free; fi >> '" + seen.string() + "'";
    tools.install("zenity", look + "\nexit 1");
    tools.install("xdg-open", look);
    EXPECT_EQ(f.callAndWait("pickKit"), json({{"ok", false}}));
    EXPECT_EQ(f.call("openExternalUrl", {"https://example.org"}), json(true));
    std::vector<std::string> lines;
    for (int i = 0; i < 500 && lines.size() < 2; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines.clear();
        std::ifstream in(seen);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    ::close(hostPipe[0]);
    ::close(hostPipe[1]);
    EXPECT_EQ(lines, (std::vector<std::string>{"free", "free"}));
}

// ---- Links ---------------------------------------------------------------------------------

TEST(NqBindingsLinks, OnlyTheTwoPrefixesStartXdgOpenWithTheLinkAlone)
{
    Fixture f;
    FakeTools tools(f.profile.root() / "tools");
    tools.install("xdg-open", "");
    const auto waitForLog = [&](std::size_t lines)
    {
        for (int i = 0; i < 500 && tools.args().size() < lines; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return tools.args();
    };

    for (const char* refused : {"ftp://example.org", "file:///etc/passwd", "", "https:/x",
                                " https://example.org", "javascript:alert(1)"})
        EXPECT_EQ(f.call("openExternalUrl", {refused}), json(false)) << refused;
    EXPECT_EQ(f.call("openExternalUrl", {42}), json(false));

    EXPECT_EQ(f.call("openExternalUrl", {"https://example.org/a b;$(x)"}), json(true));
    EXPECT_EQ(waitForLog(1), std::vector<std::string>{"https://example.org/a b;$(x)"});
    EXPECT_EQ(f.call("openExternalUrl", {"http://example.org"}), json(true));
    EXPECT_EQ(waitForLog(2),
              (std::vector<std::string>{"https://example.org/a b;$(x)", "http://example.org"}));
    // The update answer keeps a scheme in capitals: the link opens with the scheme in lower
    // case and its host and path as they were.
    EXPECT_EQ(f.call("openExternalUrl", {"HTTPS://Example.ORG/Release-1.1"}), json(true));
    EXPECT_EQ(waitForLog(3).back(), "https://Example.ORG/Release-1.1");
    EXPECT_EQ(f.call("openExternalUrl", {"hTtP://Example.ORG"}), json(true));
    EXPECT_EQ(waitForLog(4),
              (std::vector<std::string>{"https://example.org/a b;$(x)", "http://example.org",
                                        "https://Example.ORG/Release-1.1", "http://Example.ORG"}));

    tools.noTools();
    EXPECT_FALSE(PalvoroNQ::openUrlInShell("https://example.org"));
}

// ---- Keys ----------------------------------------------------------------------------------

// The test host's X server with a host window, and a connection of the test's own that sees the
// keys the host's top-level window gets.
struct KeyWatch
{
    nqhost::VirtualDisplay display;
    nqhost::EditorWindow window{640, 400};
    Display* watcher = XOpenDisplay(nullptr);

    KeyWatch()
    {
        if (watcher)
            watch(window.topLevel());
    }
    ~KeyWatch()
    {
        if (watcher)
            XCloseDisplay(watcher);
    }
    bool ok() const { return display.ok() && window.ok() && watcher != nullptr; }
    void watch(Window w)
    {
        XSelectInput(watcher, w, KeyPressMask | KeyReleaseMask);
        XSync(watcher, False);
    }
    std::optional<XKeyEvent> next()
    {
        XSync(watcher, False);
        if (XPending(watcher) == 0)
            return std::nullopt;
        XEvent event;
        XNextEvent(watcher, &event);
        return event.xkey;
    }
};

TEST(NqBindingsKeys, TheHostsTopLevelWindowGetsPressAndRelease)
{
    KeyWatch keys;
    ASSERT_TRUE(keys.ok()) << keys.display.error();
    const nqhost::EditorWindow& window = keys.window;
    Display* watcher = keys.watcher;
    Fixture f(window.editorHandle());
    const auto nextKey = [&] { return keys.next(); };

    const KeyCode a = XKeysymToKeycode(watcher, XK_a);
    EXPECT_EQ(f.call("forwardKeyToHost", {true, 65, false, false, false, false}), json(true));
    auto press = nextKey();
    ASSERT_TRUE(press);
    EXPECT_EQ(press->type, KeyPress);
    EXPECT_EQ(press->window, window.topLevel());
    EXPECT_EQ(press->keycode, a);
    EXPECT_EQ(press->state, 0u);

    // Alt adds Mod1 and the sixth flag (Ctrl held) Control; the extended and repeat flags
    // change nothing.
    EXPECT_EQ(f.call("forwardKeyToHost", {0, 65, 1, 1, true, 1}), json(true));
    auto release = nextKey();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->type, KeyRelease);
    EXPECT_EQ(release->keycode, a);
    EXPECT_EQ(release->state, static_cast<unsigned>(Mod1Mask | ControlMask));

    EXPECT_EQ(f.call("forwardKeyToHost", {true, 0x70, false, false, false, false}), json(true));
    auto f1 = nextKey();
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->keycode, XKeysymToKeycode(watcher, XK_F1));
    EXPECT_EQ(f.call("forwardKeyToHost", {true, 0xBD, false, false, false, false}), json(true));
    auto minus = nextKey();
    ASSERT_TRUE(minus);
    EXPECT_EQ(minus->keycode, XKeysymToKeycode(watcher, XK_minus));

    for (const json& refused :
         {json::array({true, 0, false, false, false, false}),
          json::array({true, 255, false, false, false, false}),
          json::array({true, "A", false, false, false, false}),
          json::array({true, 1e20, false, false, false, false}),
          json::array({true, 0x07, false, false, false, false}), // no key of its own
          json::array({true, 65, false, false, false})})
    {
        EXPECT_EQ(f.call("forwardKeyToHost", refused), json(false)) << refused;
        EXPECT_FALSE(nextKey()) << refused;
    }
    // A window that has gone is an X error, trapped.
    PalvoroNQ::platform::HeldModifiers held;
    EXPECT_FALSE(PalvoroNQ::postKeyToHostWindow(reinterpret_cast<void*>(0x7fffff01ul),
                                                json::array({true, 65, 0, 0, 0, 0}), held));
}

// A reparenting window manager puts its frame between the root and the host's window and marks
// the host's window with WM_STATE: the key goes to that client window, which is where the host
// reads it (events sent to the frame never travel down).
TEST(NqBindingsKeys, UnderAWindowManagersFrameTheClientWindowGetsTheKey)
{
    KeyWatch keys;
    ASSERT_TRUE(keys.ok()) << keys.display.error();
    const nqhost::EditorWindow& window = keys.window;
    Display* x = keys.watcher;
    const Window root = DefaultRootWindow(x);
    const Window frame = XCreateSimpleWindow(x, root, 0, 0, 660, 430, 0, 0, 0);
    XReparentWindow(x, window.topLevel(), frame, 10, 20);
    const Atom wmState = XInternAtom(x, "WM_STATE", False);
    const long normal[2] = {1, 0};
    XChangeProperty(x, window.topLevel(), wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(normal), 2);
    XMapWindow(x, frame);
    keys.watch(frame);
    EXPECT_EQ(PalvoroNQ::platform::hostClientWindow(window.editor()), window.topLevel());

    Fixture f(window.editorHandle());
    for (const bool down : {true, false})
    {
        EXPECT_EQ(f.call("forwardKeyToHost", {down, 0x20, false, false, false, false}), json(true));
        auto key = keys.next();
        ASSERT_TRUE(key);
        EXPECT_EQ(key->type, down ? KeyPress : KeyRelease);
        EXPECT_EQ(key->window, window.topLevel());
        EXPECT_EQ(key->keycode, XKeysymToKeycode(x, XK_space));
        EXPECT_FALSE(keys.next()); // nothing at the frame
    }
    // The host's window goes with its own connection, not with the frame.
    XReparentWindow(x, window.topLevel(), root, 0, 0);
    XDestroyWindow(x, frame);
}

// Shift and Ctrl held in one editor travel with its later keys until released, and only with
// its own: a second editor beside it has modifiers of its own. A report of a modifier not held
// (the page takes the release elsewhere) clears it.
TEST(NqBindingsKeys, HeldModifiersBelongToOneEditorAndEndWithTheReportOfTheirRelease)
{
    KeyWatch keys;
    ASSERT_TRUE(keys.ok()) << keys.display.error();
    Fixture first(keys.window.editorHandle());
    Fixture second(keys.window.editorHandle());
    // The state of the key event `f` forwards for `args`.
    const auto stateOf = [&](Fixture& f, const json& args) -> std::optional<unsigned>
    {
        if (f.call("forwardKeyToHost", args) != json(true))
            return std::nullopt;
        auto key = keys.next();
        return key ? std::optional<unsigned>(key->state) : std::nullopt;
    };
    const unsigned none = 0, shift = ShiftMask, ctrl = ControlMask;
    // [down, code, extended, repeat, alt, ctrl held, shift held], as the page sends them.
    const auto key = [](bool down, int code, bool ctrlHeld, bool shiftHeld) {
        return json::array({down, code, false, false, false, ctrlHeld, shiftHeld});
    };

    // Ctrl held down before the editor had the focus: the page sees it, and so does the host.
    EXPECT_EQ(stateOf(second, key(true, 0x5A, true, false)), ctrl);
    EXPECT_EQ(stateOf(first, key(true, 0x10, false, true)), none); // Shift down
    EXPECT_EQ(stateOf(first, key(true, 0x5A, false, true)), shift);
    EXPECT_EQ(stateOf(second, key(true, 0x5A, false, false)), none);
    EXPECT_EQ(stateOf(first, key(true, 0x11, true, true)), shift); // Ctrl down
    EXPECT_EQ(stateOf(first, key(true, 0x5A, true, true)), shift | ctrl);
    EXPECT_EQ(stateOf(second, key(true, 0x5A, false, false)), none);
    EXPECT_EQ(stateOf(first, key(false, 0x11, false, true)), shift | ctrl); // Ctrl up
    EXPECT_EQ(stateOf(first, key(true, 0x5A, false, true)), shift);
    // Shift was let go inside a text field: the next key says so and goes without it.
    EXPECT_EQ(stateOf(first, key(true, 0x5A, false, false)), none);
    // Shift held again, its press not forwarded (it went down in the text field): it goes.
    EXPECT_EQ(stateOf(first, key(true, 0x5A, false, true)), shift);

    // Ctrl travels as the sixth flag; a page that sends only six keeps Shift until released.
    EXPECT_EQ(stateOf(second, key(true, 0x11, true, false)), none);
    EXPECT_EQ(stateOf(second, key(true, 0x5A, false, false)), none);
    EXPECT_EQ(stateOf(second, json::array({true, 0x10, false, false, false, false})), none);
    EXPECT_EQ(stateOf(second, json::array({true, 0x5A, false, false, false, false})), shift);
    EXPECT_EQ(stateOf(second, json::array({false, 0x10, false, false, false, false})), shift);
    EXPECT_EQ(stateOf(second, json::array({true, 0x5A, false, false, false, false})), none);
}

TEST(NqBindingsKeys, NoWindowNoKey)
{
    Fixture f;
    EXPECT_EQ(f.call("forwardKeyToHost", {true, 65, false, false, false, false}), json(false));
}

} // namespace

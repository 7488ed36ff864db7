// The editor page's own functions on the plug-in's controller, served through the headless
// browser host: argument reading, binding order, meta, dialogs through a stand-in zenity, links
// through a stand-in xdg-open, keys under the test host's X server, base64, meters and
// information from synthetic meter blocks.

#include "support/EditorFunctions.h"
#include "support/KitFixtures.h"
#include "support/OneMonitor.h"

#include "core/Base64.h"
#include "host/HostObjects.h"
#include "host/X11Host.h"
#include "platform/Display.h"
#include "plugin/MeterSnapshot.h"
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
using PalvoroNQ::PalvoroNQController;
using webbridge::HeadlessWebview;
using webbridge::json;
namespace fs = std::filesystem;
using kitfixtures::TempProfile;

struct Fixture
{
    TempProfile profile;
    IPtr<nqhost::RunLoop> loop = owned(new nqhost::RunLoop());
    IPtr<nqhost::HostContext> host = owned(new nqhost::HostContext(loop));
    IPtr<PalvoroNQController> controller = owned(new PalvoroNQController());
    std::unique_ptr<webbridge::Bindings> bindings;
    std::unique_ptr<HeadlessWebview> web;
    int nextId = 1;

    explicit Fixture(void* window = nullptr)
        : web(std::make_unique<HeadlessWebview>(nullptr, "/resources", window))
    {
        EXPECT_EQ(controller->initialize(host.get()), kResultOk);
        bindings = PalvoroNQ::makeNqBindings(*controller);
        bindings->Bind(web.get());
    }
    ~Fixture()
    {
        bindings.reset();
        controller->terminate();
    }

    // The page posts `text` as it stands; the value its promise settles with, if any.
    std::optional<json> post(int id, const std::string& text)
    {
        web->clear();
        web->postPageMessage(text);
        return reply(id);
    }
    // The value promise `id` has settled with since the last post, if any.
    std::optional<json> reply(int id)
    {
        const std::string head = "window._rpc[" + std::to_string(id) + "].resolve(";
        const std::string tail = "); delete window._rpc[" + std::to_string(id) + "]";
        for (const auto& script : web->texts(HeadlessWebview::Op::EvalJS))
            if (script.rfind(head, 0) == 0)
                return json::parse(
                    script.substr(head.size(), script.size() - head.size() - tail.size()));
        return std::nullopt;
    }
    std::optional<json> call(const std::string& method, const json& params = json::array())
    {
        const int id = nextId++;
        return post(id, json({{"id", id}, {"method", method}, {"params", params}}).dump());
    }
    // A call whose answer may come later: the run loop is pumped until it does.
    std::optional<json> callAndWait(const std::string& method, const json& params = json::array())
    {
        const int id = nextId++;
        if (auto now = post(id, json({{"id", id}, {"method", method}, {"params", params}}).dump()))
            return now;
        std::optional<json> answer;
        loop->pumpUntil([&] { return (answer = reply(id)).has_value(); }, std::chrono::seconds(10));
        return answer;
    }
    // Arguments written as raw JSON text (numbers beyond what a double holds).
    std::optional<json> callRaw(const std::string& method, const std::string& params)
    {
        const int id = nextId++;
        return post(id, "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                            "\",\"params\":" + params + "}");
    }
};

// ---- Arguments ---------------------------------------------------------------------------

TEST(NqBindingsArguments, ReadersTakeTheirTypesAndSaturatePageNumbers)
{
    using PalvoroNQ::boolArg;
    using PalvoroNQ::flagArg;
    using PalvoroNQ::intArg;
    using PalvoroNQ::stringArg;
    const double inf = std::numeric_limits<double>::infinity();
    struct Row
    {
        const char* name;
        json arg;
        std::int32_t intValue; // intArg with default 7
        std::int32_t flagValue;
        bool boolValue; // boolArg with default true
    };
    const Row rows[] = {
        {"integer", 5, 5, 5, true},
        {"fraction truncated", 2.9, 2, 2, true},
        {"negative fraction toward zero", -2.9, -2, -2, true},
        {"zero", 0, 0, 0, false},
        {"1e20", 1e20, 2147483647, 2147483647, true},
        {"-1e20", -1e20, -2147483647 - 1, -2147483647 - 1, true},
        {"infinity", inf, 2147483647, 2147483647, true},
        {"unsigned beyond", 1ull << 40, 2147483647, 2147483647, true},
        {"boolean", true, 7, 1, true},
        {"false", false, 7, 0, false},
        {"string", "3", 7, 0, true},
        {"null", nullptr, 7, 0, true},
        {"object", json::object(), 7, 0, true},
    };
    for (const Row& r : rows)
    {
        const json p = json::array({r.arg});
        EXPECT_EQ(intArg(p, 0, 7), r.intValue) << r.name;
        EXPECT_EQ(flagArg(p, 0), r.flagValue) << r.name;
        EXPECT_EQ(boolArg(p, 0, true), r.boolValue) << r.name;
    }
    // Past the end, and parameters that are not an array.
    EXPECT_EQ(intArg(json::array({1}), 1, 7), 7);
    EXPECT_EQ(intArg(json::object({{"0", 1}}), 0, 7), 7);
    EXPECT_EQ(flagArg(json(), 0), 0);
    EXPECT_EQ(stringArg(json::array({"x", 1}), 0), "x");
    EXPECT_EQ(stringArg(json::array({"x", 1}), 1), "");
    EXPECT_EQ(stringArg(json("x"), 0), "");
}

TEST(NqBindingsArguments, PageCallsReadTheirArguments)
{
    Fixture f;
    EXPECT_EQ(f.call("setDrumType", {2.9}), json(true));
    EXPECT_EQ(f.controller->meta.drumType, 2);
    EXPECT_EQ(f.call("setDrumType", {"5"}), json(true));
    EXPECT_EQ(f.controller->meta.drumType, 0);

    struct Layer
    {
        const char* params;
        std::int32_t selected;
    };
    // (Infinities never arrive as page text: the bridge does not read 1e400; the readers' own
    // table covers them.)
    for (const Layer& row : {Layer{"[7]", 3}, Layer{"[-2]", 0}, Layer{"[1e20]", 3},
                             Layer{"[-1e20]", 0}, Layer{"[2.5]", 2}, Layer{"{}", 0}})
    {
        f.controller->selectedLayer = 1;
        EXPECT_EQ(f.callRaw("setSelectedLayer", row.params), json(true)) << row.params;
        EXPECT_EQ(f.controller->selectedLayer, row.selected) << row.params;
    }

    EXPECT_EQ(f.call("setKeepDetection", {1}), json(true));
    EXPECT_EQ(f.call("setKeepDetection", {"yes"}), json(false));
    EXPECT_EQ(f.call("setInstanceLabel", {"Kick In"}), json(true));
    EXPECT_EQ(f.controller->meta.label, "Kick In");

    PalvoroNQController::writeCopySamplesFlag(false);
    EXPECT_EQ(f.call("setCopySamples"), json(true));
    EXPECT_TRUE(PalvoroNQController::readCopySamplesFlag());
    EXPECT_EQ(f.call("setCopySamples", {false}), json(false));

    EXPECT_EQ(f.call("getPluginVersion", {1, "x"}), json("1.0.0.0"));
    EXPECT_EQ(f.call("clearLayerSample", {9}), json(true));
    EXPECT_TRUE(f.call("getResetValue", {-1})->is_number());
}

TEST(NqBindingsArguments, ResultObjectCarriesOnlyFailureTexts)
{
    EXPECT_EQ(PalvoroNQ::okErrorResult(true, "ignored"), json({{"ok", true}}));
    EXPECT_EQ(PalvoroNQ::okErrorResult(false, ""), json({{"ok", false}}));
    EXPECT_EQ(PalvoroNQ::okErrorResult(false, "bad \xff path"),
              json({{"ok", false}, {"error", "bad \xEF\xBF\xBD path"}}));
}

TEST(NqBindingsLearn, LearnFunctionsAnswerTheRunsStatus)
{
    Fixture f;
    EXPECT_EQ(f.call("learnStatus"), json({{"active", false}, {"analysed", false}, {"count", 0}}));
    EXPECT_EQ(f.call("learnStart"), json(true));
    EXPECT_EQ((*f.call("learnStatus"))["active"], true);
    // No argument: hit -1, which no run has, and still the status.
    EXPECT_EQ((*f.call("learnRelabel"))["active"], true);
    const json stopped = *f.call("learnStop");
    EXPECT_EQ(stopped["active"], false);
    EXPECT_EQ(stopped["count"], 0);
    EXPECT_EQ(f.call("learnApply"), json(false));
    EXPECT_EQ(f.call("learnForget"), json(true));
    EXPECT_EQ(f.call("learnCancel"), json(true));
}

// The names in the order their stubs reach the page.
TEST(NqBindingsOrder, FunctionsAreBoundInTableOrder)
{
    Fixture f;
    EXPECT_EQ(editorfixtures::stubFunctionNames(f.web->texts(HeadlessWebview::Op::AddInitScript)),
              editorfixtures::kEditorFunctionNames);
}

// ---- Size functions without an open editor -----------------------------------------------

TEST(NqBindingsSize, WithoutAnOpenEditorTheStoredSizeIsAnsweredAndChangesAreRefused)
{
    Fixture f;
    PalvoroNQ::storeUiSize(f.controller.get(), {PalvoroNQ::kUiModeFixed, 1.25, 1400, 820});
    const json size = *f.call("getUiSize");
    EXPECT_EQ(size["resizable"], false);
    EXPECT_EQ(size["fitScale"], 2.0);
    EXPECT_EQ(size["mode"], "fixed");
    EXPECT_EQ(size["scale"], 1.25);
    EXPECT_EQ(size["autoScale"], 1.25);
    EXPECT_EQ(size["width"], 1400);
    EXPECT_EQ(size["height"], 820);
    EXPECT_EQ(size["maxWidth"], PalvoroNQ::maxLogicalWidth(1.25));
    EXPECT_EQ(size["kind"], "reflow");
    EXPECT_EQ(size["presets"], json({0.75, 1.0, 1.25, 1.5, 1.75, 2.0}));
    EXPECT_EQ(size["minWidth"], 1180);
    EXPECT_EQ(size["defaultHeight"], 780);

    for (const json& p : {json::array({"auto"}), json::array({1.5}), json::array(), json()})
        EXPECT_EQ(f.call("setUiScale", p), json(false)) << p;
    for (const json& p : {json::array({1500.5, 900.4}), json::array({100001, 900}),
                          json::array({1500}), json::array({"1500", 900})})
        EXPECT_EQ(f.call("setWindowSize", p), json(false)) << p;
}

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
    tools.install("zenity", "echo $$ > '" + pidFile.string() +
                                "'\nwhile true; do /bin/sleep 0.02; done");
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

// ---- Base64 --------------------------------------------------------------------------------

TEST(NqBindingsBase64, DecodesDigitsAndSkipsEverythingElse)
{
    using Bytes = std::vector<std::uint8_t>;
    const std::pair<const char*, Bytes> rows[] = {
        {"aGk=", {0x68, 0x69}},
        {"a G\r\nk=", {0x68, 0x69}},
        {"aGk", {0x68, 0x69}},
        {"a", {}},
        {"", {}},
        {"TWFu", {'M', 'a', 'n'}},
        {"T!W*F-u", {'M', 'a', 'n'}},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
        {"=a=G=k=", {0x68, 0x69}},
    };
    for (const auto& [text, bytes] : rows)
        EXPECT_EQ(PalvoroNQ::base64Decode(text), bytes) << text;
}

// ---- Meters and information ----------------------------------------------------------------

NqUiSnapshot block()
{
    NqUiSnapshot b{};
    b.format = kNqUiSnapshotFormat;
    b.sampleRate = 48000.0f;
    b.sliceSeconds = 256.0f / 48000.0f;
    b.lookahead = 64;
    for (float* p : {&b.inPeakDb[0], &b.inPeakDb[1], &b.outPeakDb[0], &b.outPeakDb[1],
                     &b.truePeakDb, &b.detectorPeakDb})
        *p = -200.0f;
    return b;
}

void deliver(PalvoroNQController& c, const NqUiSnapshot& b)
{
    std::lock_guard<std::mutex> lock(c.meterMutex);
    float rate = 0.0f;
    ASSERT_TRUE(PalvoroNQ::foldMeterBlock(c.meters, &b, sizeof b, rate));
}

TEST(NqBindingsMeters, BeforeAnyBlock)
{
    Fixture f;
    const json m = *f.call("getNqMeters");
    EXPECT_EQ(m["fresh"], false);
    EXPECT_EQ(m["fs"], 0.0);
    EXPECT_EQ(m["in"], json({-200.0, -200.0}));
    EXPECT_EQ(m["tp"], -200.0);
    EXPECT_EQ(m["hits"], 0);
    EXPECT_EQ(m["armed"], -1);
    for (const char* list : {"smin", "smax", "sdet", "smask", "sgate", "hitList"})
        EXPECT_EQ(m[list], json::array()) << list;
    EXPECT_FALSE(m.contains("scope"));
    EXPECT_EQ(m["layers"].size(), 4u);
}

TEST(NqBindingsMeters, BlocksBetweenTwoPollsAndTheStalePollAfter)
{
    Fixture f;
    const float inLeft[] = {-20.0f, -6.5f, -12.0f};
    const int hits[] = {2, 0, 1};
    for (int i = 0; i < 3; ++i)
    {
        NqUiSnapshot b = block();
        b.flags = 0x400 + i;
        b.inPeakDb[0] = inLeft[i];
        b.hits = hits[i];
        b.lateHits = 1;
        b.totalHits = 10 + i;
        b.now = 4096 * (i + 1);
        b.sliceCount = 2;
        b.firstSlice = 512 * i;
        for (int s = 0; s < 2; ++s)
        {
            b.sliceMin[s] = -0.1f * static_cast<float>(2 * i + s);
            b.sliceMax[s] = 0.25f;
            b.sliceDetectorDb[s] = -30.0f;
            b.sliceMaskDb[s] = -60.0f;
        }
        b.slotState[2] = 5;
        b.sampleRefs[2] = 3;
        if (i == 1)
        {
            b.hitCount = 1;
            b.hitRecords[0].onset = 480;
            b.hitRecords[0].onsetFraction = 0.25f;
            b.hitRecords[0].levelDb = -9.0f;
            b.hitRecords[0].velocity = 100.0f;
            b.hitRecords[0].flags = static_cast<int32_t>(0x80000001u);
            b.scopeSeq = 7;
            b.scopeLength = 3;
            b.scopePre = 1;
            b.scopeCorrelation = 0.5f;
            b.scopePolarity = -1;
            b.scopeOriginal[1] = 0.5f;
            b.scopeLayers[2] = -0.25f;
        }
        deliver(*f.controller, b);
    }
    f.controller->recordArm = 1;

    const json m = *f.call("getNqMeters");
    EXPECT_EQ(m["fresh"], true);
    EXPECT_EQ(m["hits"], 3);
    EXPECT_EQ(m["late"], 3);
    EXPECT_EQ(m["in"][0], -6.5);
    EXPECT_EQ(m["flags"], 0x402);
    EXPECT_EQ(m["totalHits"], 12);
    EXPECT_EQ(m["now"], 3 * 4096);
    EXPECT_EQ(m["armed"], 1);
    EXPECT_EQ(m["fs"], 48000.0);
    EXPECT_EQ(m["layers"][2],
              json({{"active", 0}, {"missing", 0}, {"polarity", 0}, {"samples", 3}, {"state", 5}}));
    EXPECT_EQ(m["firstSlice"], 0);
    ASSERT_EQ(m["smin"].size(), 6u);
    for (const char* list : {"smax", "sdet", "smask"})
        EXPECT_EQ(m[list].size(), 6u) << list;
    EXPECT_FLOAT_EQ(m["smin"][5].get<float>(), -0.5f);
    ASSERT_EQ(m["hitList"].size(), 1u);
    EXPECT_EQ(m["hitList"][0][0], 480.25);
    EXPECT_EQ(m["hitList"][0][2], 100.0);
    EXPECT_EQ(m["hitList"][0][6], 0x80000001u);
    ASSERT_TRUE(m.contains("scope"));
    // The scope's words come from the last block, which repeats the capture's.
    EXPECT_EQ(m["scope"]["orig"], json({0.0, 0.5, 0.0}));
    EXPECT_EQ(m["scope"]["layers"], json({0.0, 0.0, -0.25}));

    // Nothing arrived since: the last block again, with nothing to add.
    const json stale = *f.call("getNqMeters");
    EXPECT_EQ(stale["fresh"], false);
    EXPECT_EQ(stale["fs"], 48000.0);
    EXPECT_EQ(stale["flags"], 0x402);
    EXPECT_EQ(stale["hits"], 0);
    EXPECT_EQ(stale["in"], json({-200.0, -200.0}));
    EXPECT_EQ(stale["det"], -200.0);
    for (const char* list : {"smin", "sgate", "hitList"})
        EXPECT_EQ(stale[list], json::array()) << list;
    EXPECT_FALSE(stale.contains("scope"));
}

TEST(NqBindingsInfo, ModelAndSlotsKeyByKey)
{
    Fixture f;
    json info = *f.call("getNqInfo");
    EXPECT_EQ(info["learned"], false);
    EXPECT_EQ(info["model"]["template"], false);
    EXPECT_EQ(info["model"]["coupling"], nullptr);
    EXPECT_EQ(info["copySamples"], true);
    EXPECT_EQ(info["userFolder"], PalvoroNQ::documentsFolder());
    EXPECT_EQ(info["kit"][0]["present"], false);

    PalvoroNQ::LearnedModel& model = f.controller->learnedModel;
    model.valid = true;
    model.hasCoupling = true;
    model.coupling = -12.5f;
    model.fingerprintWindow = 960;
    model.sampleRate = 48000.0;
    PalvoroNQ::KitLayer& layer = f.controller->kitState[1];
    layer.present = true;
    layer.random = true;
    layer.name = "Snare";
    layer.zones.resize(2);
    layer.zones[0].samples.resize(3);
    layer.zones[1].samples.resize(1);
    f.controller->selectedLayer = 1;
    f.controller->loadedPresetName = "Tight";
    info = *f.call("getNqInfo");
    EXPECT_EQ(info["learned"], true);
    EXPECT_EQ(info["model"]["hasTarget"], true);
    EXPECT_EQ(info["model"]["coupling"], -12.5);
    EXPECT_EQ(info["model"]["windowMs"], 20.0);
    EXPECT_EQ(info["kit"][1], json({{"kit", ""},
                                    {"name", "Snare"},
                                    {"present", true},
                                    {"roundRobin", "random"},
                                    {"samples", 4},
                                    {"zones", 2}}));
    EXPECT_EQ(info["selectedLayer"], 1);
    EXPECT_EQ(info["presetName"], "Tight");
}

// A profile folder whose name is not UTF-8.
class BadNameProfile final : public PalvoroNQ::platform::ProfileService
{
  public:
    explicit BadNameProfile(std::string root) : root(std::move(root)) {}
    std::string profileFolder() const override { return root; }
    std::string localAppDataFolder() const override { return {}; }
    std::string root;
};

TEST(NqBindingsInfo, TextsThatAreNotUtf8AreStillAnswered)
{
    Fixture f;
    f.controller->meta.label = "Kick \xC3";
    f.controller->loadedPresetName = "Pre\xFFset";
    f.controller->kitState[0].name = "A\x80";
    const std::string root = (f.profile.root() / "bad\xFE").string();
    BadNameProfile bad(root);
    PalvoroNQ::platform::setProfileService(&bad);
    const std::optional<json> info = f.call("getNqInfo");
    PalvoroNQ::platform::setProfileService(&f.profile);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["label"], "Kick \xEF\xBF\xBD");
    EXPECT_EQ((*info)["presetName"], "Pre\xEF\xBF\xBDset");
    EXPECT_EQ((*info)["kit"][0]["name"], "A\xEF\xBF\xBD");
    EXPECT_EQ((*info)["userFolder"].get<std::string>().find("bad\xEF\xBF\xBD"), root.size() - 4);
    // What is stored stays as it was.
    EXPECT_EQ(f.controller->meta.label, "Kick \xC3");
    EXPECT_EQ(f.controller->loadedPresetName, "Pre\xFFset");
}

} // namespace

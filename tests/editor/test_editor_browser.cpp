// The editor page in the real browser under the test host's Xvfb: processor and controller in
// this process, the module path at the built bundle (so its palvoro-webview and Resources are
// used), the editor made by the controller's createView and attached to the host's window.
// Page state is read through evaluation results; screenshots stay in the build folder.

#include "support/BrowserFixtures.h"
#include "host/HostDataExchange.h"
#include "host/HostObjects.h"
#include "host/TestHost.h"
#include "host/X11Host.h"
#include "platform/ModulePath.h"
#include "plugin/NqDevTools.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/PalvoroNQProcessor.h"
#include "model/ParamIds.h"
#include "model/ParamTable.h"
#include "render/DemoTrack.h"
#include "ui/NqEditorView.h"
#include "ui/UiSize.h"
#include "vst3/StringConvert.h"
#include "webbridge/WebKitProcessBrowser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// After gtest and the plug-in's headers, whose names Xlib's macros would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

extern char** environ;

namespace
{

using namespace Steinberg;
using namespace std::chrono_literals;
using nqhost::ComponentHandler;
using webbridge::json;
using Kind = ComponentHandler::Kind;
namespace fs = std::filesystem;
namespace P = PalvoroNQ::ParamIds;

const fs::path kBundle = PALVORO_BUNDLE_PATH;
const fs::path kBuild = kBundle.parent_path().parent_path();

// One X server of monitor size for the program (the editor opens at 1320 x 780 at scale 1).
class DisplayEnvironment : public browserfixtures::DisplayEnvironment
{
  public:
    DisplayEnvironment() : browserfixtures::DisplayEnvironment(kBundle, 1920, 1080) {}
    fs::path profile;

  protected:
    void prepare() override
    {
        // A profile of its own: a closed editor leaves its size in ui-size.txt there.
        profile = kBuild / "test-profiles" / ("editor-browser-" + std::to_string(::getpid()));
        fs::create_directories(profile);
        ::setenv("USERPROFILE", profile.c_str(), 1);
    }
    void cleanUp() override
    {
        std::error_code ignored;
        fs::remove_all(profile, ignored);
    }
};
DisplayEnvironment* environment =
    static_cast<DisplayEnvironment*>(::testing::AddGlobalTestEnvironment(new DisplayEnvironment));

using browserfixtures::groupGone;

constexpr double kRate = 48000.0;
constexpr int32 kBlock = 512;

// What the host offers in its context: our test host's run loop and data exchange, or neither, as
// hosts do that offer their run loop only through the editor's frame.
struct HostOffers
{
    bool runLoop = true;
    bool dataExchange = true;
};

struct Editor : browserfixtures::PageQueries<Editor>
{
    IPtr<nqhost::RunLoop> loop = owned(new nqhost::RunLoop());
    IPtr<nqhost::DataExchangeHost> exchange = owned(new nqhost::DataExchangeHost());
    IPtr<nqhost::HostContext> host;
    IPtr<ComponentHandler> handler = owned(new ComponentHandler());
    IPtr<PalvoroNQ::PalvoroNQProcessor> processor = owned(new PalvoroNQ::PalvoroNQProcessor());
    IPtr<PalvoroNQ::PalvoroNQController> controller = owned(new PalvoroNQ::PalvoroNQController());
    std::unique_ptr<nqhost::EditorWindow> window;
    IPtr<nqhost::PlugFrame> frame;
    IPtr<PalvoroNQ::NqEditorView> view;
    nqhost::ProcessBlock block{{2, 2}, {2}, kBlock};
    std::thread audio;
    std::atomic<bool> audioRunning{false};

    explicit Editor(HostOffers offers = {})
        : host(owned(new nqhost::HostContext(offers.runLoop ? loop.get() : nullptr,
                                             offers.dataExchange ? exchange.get() : nullptr)))
    {
        EXPECT_TRUE(environment->display->ok()) << environment->display->error();
        EXPECT_EQ(processor->initialize(host), kResultOk);
        EXPECT_EQ(controller->initialize(host), kResultOk);
        controller->setComponentHandler(handler);
        exchange->setController(static_cast<Vst::IEditController*>(controller.get()));
        EXPECT_EQ(controller->connect(processor.get()), kResultOk);
        EXPECT_EQ(processor->connect(controller.get()), kResultOk);
        Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, kBlock, kRate};
        EXPECT_EQ(processor->setupProcessing(setup), kResultOk);
        EXPECT_EQ(processor->setActive(true), kResultOk);
        loop->setIdle([this] { return exchange->deliver(); });
    }
    ~Editor()
    {
        stopAudio();
        close();
        processor->setActive(false);
        exchange->setController(nullptr);
        controller->disconnect(processor.get());
        processor->disconnect(controller.get());
        controller->setComponentHandler(nullptr);
        controller->terminate();
        processor->terminate();
    }

    void setPlain(Vst::ParamID id, double plain)
    {
        controller->setParamNormalized(id, controller->plainParamToNormalized(id, plain));
    }
    std::string hostText(Vst::ParamID id)
    {
        Vst::String128 text{};
        controller->getParamStringByValue(id, controller->getParamNormalized(id), text);
        return VST3::StringConvert::convert(text);
    }

    void open()
    {
        view = owned(dynamic_cast<PalvoroNQ::NqEditorView*>(controller->createView("editor")));
        ASSERT_TRUE(view);
        ViewRect size;
        view->getSize(&size);
        window = std::make_unique<nqhost::EditorWindow>(size.getWidth(), size.getHeight());
        ASSERT_TRUE(window->ok());
        frame = owned(new nqhost::PlugFrame(loop, window.get()));
        view->setFrame(frame);
        ASSERT_EQ(view->attached(window->editorHandle(), kPlatformTypeX11EmbedWindowID), kResultOk);
        view->getSize(&size);
        window->resize(size.getWidth(), size.getHeight());
    }
    void close()
    {
        if (!view)
            return;
        view->removed();
        view->setFrame(nullptr);
        view = nullptr;
    }

    webbridge::WebKitProcessBrowser* browser() const
    {
        return view ? dynamic_cast<webbridge::WebKitProcessBrowser*>(view->browserForTests())
                    : nullptr;
    }
    // The panels are built and the parameters read.
    bool pageReady()
    {
        return waitFor("!!document.querySelector('[data-param=\"100\"] .knob-value') && "
                       "document.querySelector('[data-param=\"100\"] .knob-value').textContent "
                       "!== ''");
    }
    // The centre of the first element that matches, in the editor window's pixels.
    std::pair<int, int> centreOf(const std::string& selector)
    {
        const auto r = eval("(() => { const r = document.querySelector(" + json(selector).dump() +
                            ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + "
                            "r.height / 2]; })()");
        if (!r || !r->is_array())
            return {-1, -1};
        const double s = view->effectiveScale();
        return {static_cast<int>((*r)[0].get<double>() * s),
                static_cast<int>((*r)[1].get<double>() * s)};
    }
    bool noScrollBars()
    {
        return eval("document.documentElement.scrollWidth <= window.innerWidth && "
                    "document.documentElement.scrollHeight <= window.innerHeight") == json(true);
    }

    // The processor on its own thread, paced as a sound card, on the demo drum track.
    void startAudio()
    {
        auto track = std::make_shared<std::vector<float>>(nqrender::makeDemoTrack(8.0).samples);
        processor->setProcessing(true);
        audioRunning = true;
        audio = std::thread(
            [this, track]
            {
                std::size_t at = 0;
                auto next = std::chrono::steady_clock::now();
                while (audioRunning)
                {
                    for (int32 i = 0; i < kBlock; ++i)
                    {
                        block.input(0, 0)[i] = block.input(0, 1)[i] = (*track)[at];
                        block.input(1, 0)[i] = block.input(1, 1)[i] = 0.0f;
                        at = (at + 1) % track->size();
                    }
                    processor->process(block.prepare());
                    block.finish();
                    next += std::chrono::microseconds(static_cast<int>(kBlock * 1e6 / kRate));
                    std::this_thread::sleep_until(next);
                }
            });
    }
    // Starts the audio: the status counts hits and the level bars leave their silent picture.
    void startAudioAndExpectHitsAndLevels()
    {
        const std::string bars = "document.getElementById('bars-canvas').toDataURL()";
        const auto silent = eval(bars);
        startAudio();
        EXPECT_TRUE(
            waitFor("/Hits [1-9]/.test(document.getElementById('status').textContent)", 60s))
            << eval("document.getElementById('status').textContent").value_or(json());
        EXPECT_TRUE(waitFor(bars + " !== " + silent.value_or(json("")).dump(), 30s));
    }
    void stopAudio()
    {
        if (!audio.joinable())
            return;
        audioRunning = false;
        audio.join();
        processor->setProcessing(false);
    }
};

TEST(EditorBrowser, HostValuesShowAsTheHostsTextsAndBothSizesFitWithoutScrolling)
{
    Editor e;
    e.setPlain(P::kDetectThreshold, -42.5);
    e.setPlain(P::kMode, 1);
    e.setPlain(P::kGate, 1);
    e.setPlain(P::kDetectSlope, 1);
    const Vst::ParamID bSource = PalvoroNQ::layerParamId(1, PalvoroNQ::LayerSlot::kSource);
    e.setPlain(bSource, 2);
    // The host shows the unit beside the value; the page shows both as one text.
    ASSERT_EQ(e.hostText(P::kDetectThreshold), "-42.5");
    e.open();
    ASSERT_TRUE(e.pageReady());
    EXPECT_EQ(e.eval("document.querySelector('[data-param=\"100\"] .knob-value').textContent"),
              json(e.hostText(P::kDetectThreshold) + " dB"));
    EXPECT_EQ(e.eval("document.querySelector('[data-param=\"200\"] .seg.on').textContent"),
              json(e.hostText(P::kMode)));
    EXPECT_EQ(e.hostText(P::kMode), "Replace");
    EXPECT_EQ(e.eval("document.querySelector('[data-param=\"107\"] .seg.on').textContent"),
              json(e.hostText(P::kDetectSlope)));
    EXPECT_EQ(e.hostText(P::kDetectSlope), "24 dB/oct");
    EXPECT_EQ(e.eval("document.querySelector('[data-param=\"400\"]').classList.contains('on')"),
              json(true));
    EXPECT_EQ(e.eval("document.querySelector('.tab[data-layer=\"1\"] .tab-source').textContent"),
              json(e.hostText(bSource)));
    EXPECT_EQ(e.hostText(bSource), "Noise");

    // The default size, then the smallest one.
    EXPECT_EQ(e.eval("[window.innerWidth, window.innerHeight]"), json({1320, 780}));
    e.loop->pumpFor(1s);
    EXPECT_TRUE(e.noScrollBars());
    EXPECT_TRUE(e.window->screenshot((kBuild / "editor-1320x780.png").string()));
    // The page asks for the smallest size, as its size control does.
    e.eval("setWindowSize(1180, 720).then(r => window.sized = r), true");
    ASSERT_TRUE(e.waitFor("window.sized === true && window.innerWidth === 1180 && "
                          "window.innerHeight === 720"));
    e.loop->pumpFor(1s);
    EXPECT_TRUE(e.noScrollBars());
    EXPECT_TRUE(e.window->screenshot((kBuild / "editor-1180x720.png").string()));
}

TEST(EditorBrowser, AKnobDragAndASwitchClickAreEditsOfTheHost)
{
    Editor e;
    e.setPlain(P::kDetectThreshold, -30.0);
    e.open();
    ASSERT_TRUE(e.pageReady());
    e.window->focusTopLevel();
    e.loop->pumpFor(500ms);
    // Gone if the page is loaded again (its web process ended) before the switch's end of edit.
    ASSERT_EQ(e.eval("window.firstDocument = true"), json(true));
    const double before = e.controller->getParamNormalized(P::kDetectThreshold);

    auto [kx, ky] = e.centreOf("[data-param=\"100\"] .knob-face");
    ASSERT_GT(kx, 0);
    e.handler->clear();
    e.window->drag(kx, ky, kx, ky - 60);
    ASSERT_TRUE(e.loop->pumpUntil(
        [&]
        {
            const auto calls = e.handler->calls();
            return !calls.empty() && calls.back().kind == Kind::EndEdit;
        },
        10s));
    auto calls = e.handler->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().kind, Kind::BeginEdit);
    EXPECT_EQ(calls.front().id, P::kDetectThreshold);
    for (std::size_t i = 1; i + 1 < calls.size(); ++i)
    {
        EXPECT_EQ(calls[i].kind, Kind::PerformEdit);
        EXPECT_EQ(calls[i].id, P::kDetectThreshold);
    }
    EXPECT_EQ(calls.back().id, P::kDetectThreshold);
    const double after = e.controller->getParamNormalized(P::kDetectThreshold);
    EXPECT_GT(after, before);
    EXPECT_DOUBLE_EQ(after, calls[calls.size() - 2].value);

    auto [sx, sy] = e.centreOf("[data-param=\"400\"]");
    ASSERT_GT(sx, 0);
    e.handler->clear();
    e.window->click(sx, sy);
    const bool ended = e.loop->pumpUntil(
        [&]
        {
            for (const auto& c : e.handler->calls())
                if (c.kind == Kind::EndEdit && c.id == P::kGate)
                    return true;
            return false;
        },
        10s);
    // Whether the page is the same document and saw the pointer over the switch, the press (a
    // pressed button takes the focus) and the toggle tells where a lost click went.
    const std::string seen = "(() => { const s = document.querySelector('[data-param=\"400\"]'); "
                             "return {document: window.firstDocument === true, hover: "
                             "s.matches(':hover'), focus: document.activeElement === s, on: "
                             "s.classList.contains('on')}; })()";
    std::string received; // kind:id of each host call
    for (const auto& c : e.handler->calls())
        received += std::to_string(static_cast<int>(c.kind)) + ":" + std::to_string(c.id) + " ";
    ASSERT_TRUE(ended) << received << e.eval(seen).value_or(json("no answer"));
    EXPECT_EQ(e.handler->calls(), (std::vector<ComponentHandler::Call>{
                                      {Kind::BeginEdit, P::kGate, 0.0, 0},
                                      {Kind::PerformEdit, P::kGate, 1.0, 0},
                                      {Kind::EndEdit, P::kGate, 0.0, 0},
                                  }));
    EXPECT_EQ(e.controller->getParamNormalized(P::kGate), 1.0);
    EXPECT_TRUE(
        e.waitFor("document.querySelector('[data-param=\"400\"]').classList.contains('on')"));
}

TEST(EditorBrowser, ATypedLabelReachesTheMetaRecord)
{
    Editor e;
    e.open();
    ASSERT_TRUE(e.pageReady());
    e.window->focusTopLevel();
    bool focused = false;
    for (int attempt = 0; attempt < 5 && !focused; ++attempt)
    {
        auto [x, y] = e.centreOf(".label-input");
        e.window->click(x, y);
        focused =
            e.waitFor("document.activeElement === document.querySelector('.label-input')", 3s);
    }
    ASSERT_TRUE(focused);
    e.loop->pumpFor(200ms);
    e.window->typeText("kick2");
    ASSERT_TRUE(e.waitFor("document.querySelector('.label-input').value === 'kick2'"));
    e.eval("document.activeElement.blur(), true");
    EXPECT_TRUE(e.loop->pumpUntil([&] { return e.controller->meta.label == "kick2"; }, 10s))
        << e.controller->meta.label;
}

TEST(EditorBrowser, ThreadedDemoTrackMakesHitsAndLevelsAppear)
{
    Editor e;
    e.open();
    ASSERT_TRUE(e.pageReady());
    e.startAudioAndExpectHitsAndLevels();
    EXPECT_TRUE(e.window->screenshot((kBuild / "editor-demo-1.png").string()));
    e.loop->pumpFor(1500ms);
    EXPECT_TRUE(e.window->screenshot((kBuild / "editor-demo-2.png").string()));
    const std::string trace = "document.getElementById('trace-canvas').toDataURL()";
    const auto first = e.eval(trace);
    EXPECT_TRUE(e.waitFor(trace + " !== " + first.value_or(json("")).dump(), 30s));
    e.stopAudio();
}

// A reparenting window manager (openbox) on the test's X server while it lives: it puts a frame
// of its own between the root and every host window, as desktops do.
class WindowManager
{
  public:
    WindowManager()
    {
        x = XOpenDisplay(nullptr);
        if (x == nullptr)
            return;
        char program[] = "openbox", noSession[] = "--sm-disable";
        char* argv[] = {program, noSession, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
        for (int i = 0; pid > 0 && i < 200 && !running; ++i)
        {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            running = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW,
                                         &type, &format, &items, &after, &data) == Success &&
                      items == 1;
            if (data)
                XFree(data);
            if (!running)
                std::this_thread::sleep_for(25ms);
        }
    }
    ~WindowManager()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (x)
            XCloseDisplay(x);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool ok() const { return running; }
    // The window's parent, as the manager arranged it.
    unsigned long parentOf(unsigned long window) const
    {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(x, window, &root, &parent, &children, &count);
        if (children)
            XFree(children);
        return parent;
    }
    Display* display() const { return x; }

  private:
    Display* x = nullptr;
    pid_t pid = -1;
    bool running = false;
};

// Two editors side by side under a window manager, as on a desktop: the keys the page does not
// use reach each host window through the manager's frame, and each editor's Shift travels with
// its own keys only, until released or until the page loses the focus.
TEST(EditorBrowser, UnderAWindowManagerTwoEditorsForwardTheirOwnKeysAndModifiers)
{
    WindowManager manager;
    ASSERT_TRUE(manager.ok()) << "openbox is needed (scripts/setup installs it)";
    Editor first, second;
    first.open();
    second.open();
    ASSERT_TRUE(first.pageReady());
    ASSERT_TRUE(second.pageReady());
    Display* x = manager.display();
    for (Editor* e : {&first, &second})
    {
        // The manager has framed the host's window.
        ASSERT_TRUE(e->loop->pumpUntil(
            [&] { return manager.parentOf(e->window->topLevel()) != DefaultRootWindow(x); }, 10s));
        XSelectInput(x, e->window->topLevel(), KeyPressMask | KeyReleaseMask);
    }
    XSync(x, False);

    // A key event in the page (as the keyboard gives it), and the key the host's window gets.
    const auto press = [&](Editor& e, bool down, const std::string& code, bool shift)
    {
        return e.eval("document.dispatchEvent(new KeyboardEvent('" +
                      std::string(down ? "keydown" : "keyup") + "', {code: '" + code +
                      "', shiftKey: " + (shift ? "true" : "false") + ", bubbles: true})), true");
    };
    struct Key
    {
        int type;
        unsigned long window;
        KeySym keysym;
        unsigned state;
        bool operator==(const Key&) const = default;
    };
    const auto received = [&](Editor& e) -> std::optional<Key>
    {
        XSync(x, False);
        e.loop->pumpUntil([&] { return XPending(x) > 0 || (XSync(x, False), XPending(x) > 0); },
                          5s);
        if (XPending(x) == 0)
            return std::nullopt;
        XEvent event;
        XNextEvent(x, &event);
        return Key{event.type, event.xkey.window, XLookupKeysym(&event.xkey, 0), event.xkey.state};
    };
    const unsigned long a = first.window->topLevel(), b = second.window->topLevel();

    press(first, true, "ShiftLeft", true);
    EXPECT_EQ(received(first), (Key{KeyPress, a, XK_Shift_L, 0}));
    press(first, true, "KeyZ", true);
    EXPECT_EQ(received(first), (Key{KeyPress, a, XK_z, ShiftMask}));
    press(second, true, "KeyZ", false);
    EXPECT_EQ(received(second), (Key{KeyPress, b, XK_z, 0}));
    press(first, false, "KeyZ", true);
    EXPECT_EQ(received(first), (Key{KeyRelease, a, XK_z, ShiftMask}));
    // The page loses the focus with Shift still down: its release goes out with the blur.
    first.eval("window.dispatchEvent(new Event('blur')), true");
    EXPECT_EQ(received(first), (Key{KeyRelease, a, XK_Shift_L, ShiftMask}));
    press(first, true, "KeyZ", false);
    EXPECT_EQ(received(first), (Key{KeyPress, a, XK_z, 0}));
    press(first, false, "KeyZ", false);
    EXPECT_EQ(received(first), (Key{KeyRelease, a, XK_z, 0}));
    second.loop->pumpFor(200ms);
    XSync(x, False);
    EXPECT_EQ(XPending(x), 0);
}

// The open-file dialog (the real zenity) under a window manager: it stays above the host's
// window, the host goes on serving the page while it is open, and closing it settles the page's
// promise as a cancel.
TEST(EditorBrowser, TheFileDialogStaysAboveTheHostWhileTheHostRuns)
{
    WindowManager manager;
    ASSERT_TRUE(manager.ok()) << "openbox is needed (scripts/setup installs it)";
    Editor e;
    e.open();
    ASSERT_TRUE(e.pageReady());
    Display* x = manager.display();
    ASSERT_TRUE(e.eval("window.dialogAnswer = null; "
                       "pickKit().then((r) => { window.dialogAnswer = r; }), true"));
    // The dialog's window among the manager's clients, by its title.
    const Atom clients = XInternAtom(x, "_NET_CLIENT_LIST", False);
    const auto dialogWindow = [&]() -> ::Window
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        ::Window found = 0;
        if (XGetWindowProperty(x, DefaultRootWindow(x), clients, 0, 1024, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data)
        {
            const auto* list = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count && !found; ++i)
            {
                char* name = nullptr;
                if (XFetchName(x, list[i], &name) && name)
                {
                    if (std::string(name) == "Load a kit")
                        found = list[i];
                    XFree(name);
                }
            }
        }
        if (data)
            XFree(data);
        return found;
    };
    ::Window dialog = 0;
    ASSERT_TRUE(e.loop->pumpUntil([&] { return (dialog = dialogWindow()) != 0; }, 20s))
        << "zenity is needed (scripts/setup installs it)";
    ::Window owner = 0;
    EXPECT_TRUE(
        e.loop->pumpUntil([&] { return XGetTransientForHint(x, dialog, &owner) != 0; }, 5s));
    EXPECT_EQ(owner, e.window->topLevel());
    // The host is not held up: the page is served and its promise still waits.
    EXPECT_EQ(e.eval("getPluginVersion().then((v) => { window.version = v; }), true"), json(true));
    EXPECT_TRUE(e.waitFor("window.version === '1.0.0.0'", 5s));
    EXPECT_EQ(e.eval("window.dialogAnswer"), json(nullptr));

    // The window manager's close button.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = dialog;
    close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, dialog, False, NoEventMask, &close);
    XFlush(x);
    EXPECT_TRUE(e.waitFor("window.dialogAnswer !== null && window.dialogAnswer.ok === false && "
                          "!('error' in window.dialogAnswer)"));
}

// A host whose context offers neither a run loop nor data exchange, whose editor frame offers its
// run loop: meters and Learn captures come as messages, drained on the frame's run loop while the
// editor is attached, and the latency restart is debounced there.
TEST(EditorBrowser, ARunLoopOnlyInTheFrameCarriesMetersLearnAndTheLatencyRestart)
{
    Editor e({.runLoop = false, .dataExchange = false});
    EXPECT_FALSE(e.controller->hasTimer());
    e.open();
    ASSERT_TRUE(e.pageReady());
    e.startAudioAndExpectHitsAndLevels();

    e.eval("learnStart(), true");
    auto captures = [&]
    {
        std::lock_guard<std::mutex> lock(e.controller->learnMutex);
        return e.controller->learnActive ? e.controller->learnCaptures.size() : 0u;
    };
    EXPECT_TRUE(e.loop->pumpUntil([&] { return captures() >= 2; }, 30s));

    e.handler->clear();
    const Vst::ParamID lookahead = P::kLookahead;
    for (double v : {0.2, 0.4, 0.6})
    {
        e.controller->setParamNormalized(lookahead, v);
        e.loop->pumpFor(20ms);
    }
    EXPECT_EQ(e.handler->restarts(Vst::kLatencyChanged), 0);
    e.loop->pumpFor(600ms);
    EXPECT_EQ(e.handler->restarts(Vst::kLatencyChanged), 1);
    e.stopAudio();

    // Closed, the timer goes with the frame's run loop: a change is announced at once.
    e.close();
    EXPECT_FALSE(e.controller->hasTimer());
    e.handler->clear();
    e.controller->setParamNormalized(lookahead, 0.1);
    EXPECT_EQ(e.handler->restarts(Vst::kLatencyChanged), 1);
}

// At a host scale of 1.5 the canvases are drawn at device resolution, as sharp as the text.
TEST(EditorBrowser, CanvasesDrawAtDeviceResolutionAtScaleOnePointFive)
{
    Editor e;
    e.open();
    ASSERT_TRUE(e.pageReady());
    e.view->setContentScale(1.5);
    e.loop->pumpFor(200ms);
    ViewRect size;
    e.view->getSize(&size);
    e.window->resize(size.getWidth(), size.getHeight());
    const std::string sharp = "['bars-canvas', 'trace-canvas'].every(id => { const c = "
                              "document.getElementById(id); return c.clientWidth > 0 && c.width "
                              "=== Math.round(c.clientWidth * 1.5); })";
    EXPECT_TRUE(e.waitFor(sharp)) << e.eval("(() => { const c = document.getElementById('bars-"
                                            "canvas'); return [c.width, c.clientWidth]; })()")
                                         .value_or(json());
    e.startAudio();
    e.loop->pumpFor(3s);
    EXPECT_TRUE(e.window->screenshot((kBuild / "editor-scale-1.5.png").string()));
    e.stopAudio();
}

// The editor as a DAW opens it: from the loaded bundle, through IPlugView only.
TEST(EditorBundle, OpensShowsThePageAndClosingEndsTheBrowser)
{
    std::error_code ignored;
    fs::remove(PalvoroNQ::uiSizeFilePath(), ignored); // the default size, whatever ran before
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    IPtr<IPlugView> view = owned(plugin.controller()->createView("editor"));
    ASSERT_TRUE(view);
    ViewRect size;
    view->getSize(&size);
    EXPECT_EQ(size.getWidth(), 1320);
    EXPECT_EQ(size.getHeight(), 780);
    nqhost::EditorWindow window(size.getWidth(), size.getHeight());
    auto frame = owned(new nqhost::PlugFrame(&plugin.runLoop(), &window));
    view->setFrame(frame);
    ASSERT_EQ(view->attached(window.editorHandle(), kPlatformTypeX11EmbedWindowID), kResultOk);
    ASSERT_TRUE(
        plugin.runLoop().pumpUntil([&] { return window.editorChildren().size() == 1; }, 20s));
    // The panels are drawn once the page has read the parameters: a picture of the page holds
    // far more than its empty frame.
    const fs::path shot = kBuild / "editor-bundle.png";
    bool drawn = false;
    for (int i = 0; i < 40 && !drawn; ++i)
    {
        plugin.runLoop().pumpFor(500ms);
        drawn = window.screenshot(shot.string()) && fs::file_size(shot) > 60000u;
    }
    EXPECT_TRUE(drawn) << fs::file_size(shot);

    pid_t group = -1;
    // The helper is the only process of its own group among this process's children.
    for (const auto& p : browserfixtures::processes())
        if (p.parent == ::getpid() && p.name == "palvoro-webview")
            group = p.group;
    ASSERT_GT(group, 0);
    view->removed();
    view->setFrame(nullptr);
    view = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!groupGone(group) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(groupGone(group));
}

// The loaded bundle in a host that offers its run loop only through the editor's frame and has no
// data exchange: while the editor is open the page reads meters, Learn captures arrive while
// Learn runs, and Lookahead changes restart the latency once.
TEST(EditorBundle, ARunLoopOnlyInTheFrameServesThePageLearnAndLatency)
{
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module, {.runLoopInContext = false, .dataExchange = false});
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    IPtr<PalvoroNQ::INqDevTools> tools = plugin.queryController<PalvoroNQ::INqDevTools>();
    ASSERT_TRUE(tools);
    EXPECT_EQ(plugin.runLoop().timerCount(), 0u);
    ASSERT_EQ(plugin.startProcessing(kRate, kBlock), kResultOk);

    IPtr<IPlugView> view = owned(plugin.controller()->createView("editor"));
    ASSERT_TRUE(view);
    ViewRect size;
    view->getSize(&size);
    nqhost::EditorWindow window(size.getWidth(), size.getHeight());
    auto frame = owned(new nqhost::PlugFrame(&plugin.runLoop(), &window));
    view->setFrame(frame);
    ASSERT_EQ(view->attached(window.editorHandle(), kPlatformTypeX11EmbedWindowID), kResultOk);
    // The page polls the meters once it runs.
    EXPECT_TRUE(plugin.runLoop().pumpUntil([&] { return tools->meterReads() > 3; }, 30s));

    auto track = std::make_shared<std::vector<float>>(nqrender::makeDemoTrack(4.0).samples);
    nqhost::ProcessBlock block({2}, {2}, kBlock);
    std::size_t at = 0;
    tools->startLearn();
    plugin.startAudioThread(block,
                            [&](nqhost::ProcessBlock& b)
                            {
                                for (int32 i = 0; i < b.maxSamples(); ++i)
                                {
                                    b.input(0, 0)[i] = b.input(0, 1)[i] = (*track)[at];
                                    at = (at + 1) % track->size();
                                }
                                std::this_thread::sleep_for(5ms);
                            });
    auto learnCount = [&]
    {
        auto stream = nqhost::MemoryStream::create();
        tools->getLearnStatus(stream.get());
        const auto& b = stream->bytes();
        const json status = json::parse(b.begin(), b.end(), nullptr, false);
        return status.is_object() && status.value("active", false) ? status.value("count", 0) : 0;
    };
    EXPECT_TRUE(plugin.runLoop().pumpUntil([&] { return learnCount() >= 2; }, 30s));
    plugin.stopAudioThread();
    tools->cancelLearn();

    plugin.handler().clear();
    for (double v : {0.2, 0.4, 0.6})
    {
        plugin.controller()->setParamNormalized(P::kLookahead, v);
        plugin.runLoop().pumpFor(20ms);
    }
    plugin.runLoop().pumpFor(600ms);
    EXPECT_EQ(plugin.handler().restarts(Vst::kLatencyChanged), 1);

    view->removed();
    view->setFrame(nullptr);
    view = nullptr;
    EXPECT_EQ(plugin.runLoop().timerCount(), 0u);
}

} // namespace

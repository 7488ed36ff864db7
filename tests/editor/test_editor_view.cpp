// The editor view on the headless browser host, a scripted display and the test host's frame:
// which names give an editor, the start scale and work area from the monitors, the host's scale,
// the close order, two editors open at once, and the size protocol with the host (constraints,
// re-entry, hosts that never call onSize or refuse, the order of scale and size).

#include "platform/Display.h"
#include "plugin/PalvoroNQController.h"
#include "model/ParamIds.h"
#include "ui/NqEditorView.h"
#include "ui/UiSize.h"
#include "webbridge/HeadlessWebview.h"
#include "webbridge/WebviewControllerBindings.h"

#include "support/EditorFunctions.h"

#include "host/HostObjects.h"
#include "host/X11Host.h"

#include "pluginterfaces/vst/ivstmessage.h"
#include "protocol/NqMessages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

using namespace Steinberg;
using PalvoroNQ::NqEditorView;
using PalvoroNQ::UiSizeState;
using PalvoroNQ::platform::MonitorInfo;
using webbridge::HeadlessWebview;
using webbridge::json;
using Op = HeadlessWebview::Op;
namespace fs = std::filesystem;

// A profile of this program's own, since closing an editor writes ui-size.txt.
class ProfileEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // The process id in the name gives two runs at the same time a folder each, so neither
        // reads or deletes the other's ui-size.txt.
        folder = fs::temp_directory_path() / ("editor-view-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        ::setenv("USERPROFILE", folder.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload reports a failure instead of throwing, so a file that cannot be
        // removed does not fail the run after the last test.
        fs::remove_all(folder, ignored);
    }
    fs::path folder;
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest owns the environment from then on and deletes it, so nothing here may.
[[maybe_unused]] auto* profile = ::testing::AddGlobalTestEnvironment(new ProfileEnvironment);

// The work area starts equal to the whole monitor, and a test that needs a taskbar shrinks
// workHeight afterwards. A dpi of 96 stands for scale 1.0, so 144 gives 144 / 96 = 1.5.
MonitorInfo monitor(std::int32_t x, std::int32_t w, std::int32_t h, std::uint32_t dpi)
{
    MonitorInfo m;
    m.x = m.workX = x;
    m.width = m.workWidth = w;
    m.height = m.workHeight = h;
    m.dpi = dpi;
    return m;
}

// The monitor under the pointer and the one every window is on.
struct FakeDisplay : PalvoroNQ::platform::DisplayService
{
    MonitorInfo pointer = monitor(0, 1920, 1080, 96);
    MonitorInfo windows = monitor(0, 1920, 1080, 96);
    bool windowKnown = true;
    bool monitorUnderPointer(MonitorInfo& out) override
    {
        out = pointer;
        return true;
    }
    // The window id is ignored, which lets the tests attach to a made-up parent. `out` is filled
    // even when windowKnown is false, so a view that used it without checking the result would
    // show up with the wrong work area.
    bool monitorOfWindow(unsigned long, MonitorInfo& out) override
    {
        out = windows;
        return windowKnown;
    }
};

// The controller's messages to its processor: the "open" value of each EditorOpen.
class Peer : public Vst::IConnectionPoint
{
  public:
    std::vector<std::int64_t> editorOpen;
    tresult PLUGIN_API connect(IConnectionPoint*) override { return kResultOk; }
    tresult PLUGIN_API disconnect(IConnectionPoint*) override { return kResultOk; }
    tresult PLUGIN_API notify(Vst::IMessage* message) override
    {
        Vst::IAttributeList::AttrID id = "open";
        // Editors send 1 for open and 0 for closed, so a value that was not filled in cannot pass
        // for either.
        Steinberg::int64 open = -1;
        if (std::string(message->getMessageID()) == NqMessages::kEditorOpen)
        {
            message->getAttributes()->getInt(id, open);
            editorOpen.push_back(open);
        }
        return kResultOk;
    }
    tresult PLUGIN_API queryInterface(const TUID, void** obj) override
    {
        *obj = nullptr;
        return kNoInterface;
    }
    // The peer is a plain member of the Rig, so reference counting must not delete it. Its
    // lifetime is the Rig's, and the Rig disconnects it before it goes.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// A headless browser that notes, when it is terminated, whether ui-size.txt was there.
class Browser : public HeadlessWebview
{
  public:
    using HeadlessWebview::HeadlessWebview;
    // The file is looked for before the base class terminates, so the flag records the order of
    // the two steps and not just that both happened.
    void Terminate() override
    {
        sizeFileAtTerminate = fs::exists(PalvoroNQ::uiSizeFilePath());
        HeadlessWebview::Terminate();
    }
    bool sizeFileAtTerminate = false;
};

// One controller with its host, display, peer and browser factory. The display and the factory are
// process-wide, so two Rigs must not overlap. A test declares its views after the Rig, which
// releases them before the Rig's destructor takes the globals away. `loop` has to stay above
// `host`, because the constructor's initialiser reads it.
struct Rig
{
    FakeDisplay display;
    IPtr<nqhost::RunLoop> loop = owned(new nqhost::RunLoop());
    IPtr<nqhost::HostContext> host;
    IPtr<PalvoroNQ::PalvoroNQController> controller = owned(new PalvoroNQ::PalvoroNQController());
    Peer peer;
    // Plain pointers that stay usable after removed() but not after the view is released, so a
    // test must read what a browser recorded before it drops the view.
    std::vector<Browser*> browsers; // every browser made, in order (owned by their views)

    // Without `runLoopInContext` the host offers its run loop only through the editor's frame.
    explicit Rig(bool runLoopInContext = true)
        : host(owned(new nqhost::HostContext(runLoopInContext ? loop.get() : nullptr)))
    {
        // The display has to be in place before a view is created, since a new view takes its
        // start scale and work area from it.
        PalvoroNQ::platform::setDisplayService(&display);
        webbridge::WebviewPluginView::SetDefaultBrowserFactory(
            [this](const webbridge::BrowserRequest& request)
            {
                auto browser =
                    std::make_unique<Browser>(request.onReady, "/resources", request.parentWindow);
                // The pointer is noted before ownership moves to the caller with the return.
                browsers.push_back(browser.get());
                return browser;
            });
        std::error_code ignored;
        // Tests in one process share the profile folder, so the size saved by an earlier test's
        // closing editor has to go, or the next one would not start at 1320 x 780.
        fs::remove(PalvoroNQ::uiSizeFilePath(), ignored);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(controller->initialize(host), kResultOk);
        controller->connect(&peer);
    }
    ~Rig()
    {
        // The peer leaves while the controller still works, and the factory is cleared because its
        // lambda holds `this`. The display pointer is reset for the same reason: it points into
        // this object.
        controller->disconnect(&peer);
        controller->terminate();
        webbridge::WebviewPluginView::SetDefaultBrowserFactory({});
        PalvoroNQ::platform::setDisplayService(nullptr);
    }

    IPtr<NqEditorView> create()
    {
        IPlugView* view = controller->createView("editor");
        // createView hands over a reference, which owned() takes without adding another, so
        // setting the result to null releases the view. An unknown view type or a refused name
        // ends as a null pointer.
        return owned(dynamic_cast<NqEditorView*>(view));
    }
    // A view with a frame of the test host (no window), attached to a pretend parent window.
    IPtr<nqhost::PlugFrame> frameFor(NqEditorView* view)
    {
        auto frame = owned(new nqhost::PlugFrame(loop, nullptr));
        view->setFrame(frame);
        return frame;
    }
    static void attach(NqEditorView* view)
    {
        // The number only has to be non-null: the headless browser opens no window and FakeDisplay
        // does not look at it.
        EXPECT_EQ(view->attached(reinterpret_cast<void*>(0x400001), kPlatformTypeX11EmbedWindowID),
                  kResultOk);
    }
    // A host's usual order: removed, then the frame taken away, then the release. The pointer is
    // passed by reference so that the caller's own is null afterwards and keeps no reference that
    // would delay the closing message.
    static void close(IPtr<NqEditorView>& view)
    {
        view->removed();
        view->setFrame(nullptr);
        view = nullptr;
    }
};

// Gives the whole init scripts in the order they were added. Comparing two browsers needs no more
// than that; a test that wants the bare function names passes the result through
// stubFunctionNames.
std::vector<std::string> stubNames(const HeadlessWebview& browser)
{
    std::vector<std::string> names;
    for (const std::string& script : browser.texts(Op::AddInitScript))
        names.push_back(script);
    return names;
}

int notices(const HeadlessWebview& browser)
{
    int n = 0;
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test,
    // and its bool adds 1 or 0 to the count.
    for (const auto& script : browser.texts(Op::EvalJS))
        n += script.rfind("notifyParameterChange(", 0) == 0;
    return n;
}

void subscribe(HeadlessWebview& browser, Vst::ParamID id)
{
    // Sends the call as the page would, with the parameter id as its one argument. The tests fire
    // ready on the browser first, so that the functions are bound by then.
    browser.postPageMessage(
        json({{"id", 1}, {"method", "subscribeParameter"}, {"params", {id}}}).dump());
}

TEST(EditorView, OnlyTheNameEditorGivesAView)
{
    Rig rig;
    // The name is compared exactly, including case and length. The null needs its cast because the
    // braced list must deduce one element type, and a bare nullptr would not be a const char*.
    for (const char* name : {"Editor", "editor2", "", static_cast<const char*>(nullptr)})
        EXPECT_EQ(rig.controller->createView(name), nullptr) << (name ? name : "null");
    EXPECT_TRUE(rig.peer.editorOpen.empty());
    // A refused name must leave no trace: the binding sets do not exist until the first view is
    // really made.
    EXPECT_EQ(rig.controller->parameterBindings(), nullptr);
    EXPECT_FALSE(rig.controller->editorOpen);
}

TEST(EditorView, TwoViewsShareTheFourSetsAndBothSayOpen)
{
    Rig rig;
    auto a = rig.create();
    auto* parameters = rig.controller->parameterBindings();
    auto b = rig.create();
    ASSERT_TRUE(a && b);
    // The second view reuses the sets made for the first, so the pointer must not change.
    EXPECT_EQ(rig.controller->parameterBindings(), parameters);
    // Each view announces itself, even when another is already open, so two creations give two
    // messages of 1.
    EXPECT_EQ(rig.peer.editorOpen, (std::vector<std::int64_t>{1, 1}));
    for (auto* view : {a.get(), b.get()})
    {
        rig.frameFor(view);
        Rig::attach(view);
    }
    ASSERT_EQ(rig.browsers.size(), 2u);
    for (Browser* browser : rig.browsers)
        browser->fireReady();
    // The same sets bound the same functions, in the same order, and the title is the product's.
    EXPECT_FALSE(stubNames(*rig.browsers[0]).empty());
    EXPECT_EQ(stubNames(*rig.browsers[0]), stubNames(*rig.browsers[1]));
    EXPECT_EQ(rig.browsers[1]->texts(Op::SetTitle), (std::vector<std::string>{"PalvoroWJ"}));
    EXPECT_TRUE(rig.browsers[0]->IsBound("getParameterObjects"));
    EXPECT_TRUE(rig.browsers[0]->IsBound("getUpdateCheckResult"));
    Rig::close(a);
    Rig::close(b);
}

// The page's functions as one browser binds them: the parameter functions, the editor's own,
// then the preset and update functions, so that a later set's name wins over an earlier one.
TEST(EditorView, TheEditorsFunctionsSitBetweenTheParameterAndThePresetFunctions)
{
    Rig rig;
    auto view = rig.create();
    rig.frameFor(view);
    Rig::attach(view);
    rig.browsers[0]->fireReady();
    const std::vector<std::string> names =
        editorfixtures::stubFunctionNames(stubNames(*rig.browsers[0]));
    const std::vector<std::string>& editor = editorfixtures::kEditorFunctionNames;
    const std::vector<std::string> after = {
        "listPresetsByCategory", "loadPresetByName",      "savePresetByName",  "deletePresetByName",
        "getUpdateCheckResult",  "setUpdateCheckEnabled", "remindUpdateLater", "skipUpdateVersion"};
    ASSERT_EQ(names.size(), 13 + editor.size() + after.size());
    EXPECT_EQ(names.front(), "getParameterObject");
    // Positions 0 to 12 hold the 13 parameter functions, 13 to 39 the editor's 27, and 40 to 47
    // the last 8, which makes 48. A new editor function therefore changes the 27 and the 40 here
    // as well as the fixture's list.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 13, names.begin() + 13 + 27), editor);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 40, names.end()), after);
    Rig::close(view);
}

TEST(EditorView, StartsOnThePointersMonitorThenTakesTheParentsOnAttach)
{
    Rig rig;
    rig.display.pointer = monitor(1920, 2560, 1440, 144);
    // Made smaller than the monitor's 1440 so that the check below can tell the work area from the
    // full height.
    rig.display.pointer.workHeight = 1400;
    auto view = rig.create();
    EXPECT_DOUBLE_EQ(view->autoUiScale(), 1.5);
    EXPECT_EQ(view->workWidth(), 2560);
    EXPECT_EQ(view->workHeight(), 1400);
    EXPECT_DOUBLE_EQ(view->effectiveScale(), 1.5);
    ViewRect start;
    view->getSize(&start);
    // The logical start size is 1320 x 780, so at 1.5 the frame is 1980 x 1170.
    EXPECT_EQ(start.getWidth(), 1980);
    EXPECT_EQ(start.getHeight(), 1170);

    auto frame = rig.frameFor(view);
    Rig::attach(view);
    EXPECT_DOUBLE_EQ(view->autoUiScale(), 1.0);
    EXPECT_EQ(view->workWidth(), 1920);
    // The parent's monitor has 96 dpi, so the scale falls from 1.5 to 1.0 on attach, and the host
    // is asked exactly once for the new 1320 x 780 frame.
    ASSERT_EQ(frame->resizes.size(), 1u);
    EXPECT_EQ(frame->resizes[0].getWidth(), 1320);
    EXPECT_EQ(frame->resizes[0].getHeight(), 780);
    EXPECT_DOUBLE_EQ(view->effectiveScale(), 1.0);
    Rig::close(view);
}

TEST(EditorView, AHostScaleSurvivesTheAttachAndAGoneWindowChangesNothing)
{
    Rig rig;
    rig.display.windows = monitor(0, 3840, 2400, 96);
    auto view = rig.create();
    auto frame = rig.frameFor(view);
    // Set before the attach on purpose: the window's monitor has 96 dpi and would give 1.0, but a
    // scale named by the host wins. The frame is then 1320 * 2 = 2640 wide.
    EXPECT_EQ(view->setContentScaleFactor(2.0f), kResultOk);
    Rig::attach(view);
    EXPECT_DOUBLE_EQ(view->autoUiScale(), 2.0);
    EXPECT_DOUBLE_EQ(view->effectiveScale(), 2.0);
    EXPECT_EQ(frame->resizes.back().getWidth(), 2640);

    rig.display.windowKnown = false;
    rig.display.windows = monitor(0, 800, 600, 192);
    view->refreshWorkArea();
    // The display filled in 800 x 600 but returned false, so the view must keep the work area it
    // had.
    EXPECT_EQ(view->workWidth(), 3840);
    Rig::close(view);
}

TEST(EditorView, ClosingWritesTheSizeBeforeTheBrowserGoesAndSaysClosedOnRelease)
{
    Rig rig;
    auto view = rig.create();
    rig.frameFor(view);
    Rig::attach(view);
    ASSERT_TRUE(view->useFixedScale(1.25));
    view->removed();
    EXPECT_TRUE(rig.browsers[0]->sizeFileAtTerminate);
    EXPECT_TRUE(rig.browsers[0]->terminated());
    std::ifstream file(PalvoroNQ::uiSizeFilePath());
    std::string line;
    std::getline(file, line);
    // Mode, scale in percent, then the logical size: a scale of 1.25 is written as 125, and 1320 x
    // 780 stays unscaled.
    EXPECT_EQ(line, "fixed 125 1320 780");
    // removed() alone does not count as closed, since a host may attach the same view again. The 0
    // follows when the last reference goes.
    EXPECT_EQ(rig.peer.editorOpen, (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(rig.controller->editorOpen);
    view->setFrame(nullptr);
    view = nullptr;
    EXPECT_EQ(rig.peer.editorOpen, (std::vector<std::int64_t>{1, 0}));
    EXPECT_FALSE(rig.controller->editorOpen);
}

// Two editors at once: releasing one never closes the other's notices or the processor's meters.
TEST(EditorView, TwoOpenViewsCloseInEitherOrder)
{
    for (bool olderFirst : {true, false})
    {
        SCOPED_TRACE(olderFirst ? "older first" : "newer first");
        Rig rig;
        auto older = rig.create();
        auto newer = rig.create();
        rig.frameFor(older);
        rig.frameFor(newer);
        Rig::attach(older);
        Rig::attach(newer);
        rig.browsers[0]->fireReady();
        rig.browsers[1]->fireReady(); // the notices now go to the newer page
        const Vst::ParamID id = PalvoroNQ::ParamIds::kDetectThreshold;
        subscribe(*rig.browsers[1], id);

        // Null when the newer view closes first, because its browser goes with it and the pointer
        // would dangle. That round checks only the open and closed messages.
        Browser* survivor = olderFirst ? rig.browsers[1] : nullptr;
        Rig::close(olderFirst ? older : newer);
        // No 0 yet: the processor hears of the closing when the last of the two views goes, which
        // gives 1, 1, 0 in both orders.
        EXPECT_EQ(rig.peer.editorOpen, (std::vector<std::int64_t>{1, 1}));
        EXPECT_TRUE(rig.controller->editorOpen);
        if (survivor)
        {
            // Earlier scripts are dropped so that the count covers the one parameter change that
            // follows.
            survivor->clear();
            rig.controller->setParamNormalized(id, 0.3);
            EXPECT_EQ(notices(*survivor), 1);
        }
        // The older page never bound last, so it hears nothing either way.
        Rig::close(olderFirst ? newer : older);
        EXPECT_EQ(rig.peer.editorOpen, (std::vector<std::int64_t>{1, 1, 0}));
        EXPECT_FALSE(rig.controller->editorOpen);
    }
}

TEST(EditorView, TerminateRemovesThePagesSubscriptions)
{
    Rig rig;
    auto view = rig.create();
    rig.frameFor(view);
    Rig::attach(view);
    rig.browsers[0]->fireReady();
    subscribe(*rig.browsers[0], PalvoroNQ::ParamIds::kDetectThreshold);
    EXPECT_EQ(rig.controller->parameterBindings()->Subscribed().size(), 1u);
    Rig::close(view);
    // The Rig's destructor terminates the controller once more after this, so terminate has to
    // bear a second call. The bindings object must also outlast it, as the next line reads it.
    rig.controller->terminate();
    EXPECT_TRUE(rig.controller->parameterBindings()->Subscribed().empty());
}

// The controller's 50 ms timer follows the frames' run loop while the context offers none: on
// while any editor is attached, on the latest one's loop, and gone (with a pending latency change
// announced) when the last goes, also when a host destroys a view it never removed.
TEST(EditorView, TheTimerRunsOnTheFramesRunLoopWhileAnEditorIsAttached)
{
    Rig rig(false);
    EXPECT_FALSE(rig.controller->hasTimer());
    auto first = rig.create();
    auto firstFrame = rig.frameFor(first);
    Rig::attach(first);
    EXPECT_EQ(rig.controller->timerRunLoop(), rig.loop.get());
    EXPECT_EQ(rig.loop->timerIntervals(), std::vector<std::uint64_t>{50});

    IPtr<nqhost::RunLoop> otherLoop = owned(new nqhost::RunLoop());
    auto second = rig.create();
    auto secondFrame = owned(new nqhost::PlugFrame(otherLoop, nullptr));
    second->setFrame(secondFrame);
    Rig::attach(second);
    EXPECT_EQ(rig.controller->timerRunLoop(), otherLoop.get());
    // Moving to the later frame's loop must unregister from the earlier one, or two timers would
    // run for one controller.
    EXPECT_EQ(rig.loop->timerCount(), 0u);

    // Destroyed without removed: back on the first editor's loop.
    second->setFrame(nullptr);
    second = nullptr;
    EXPECT_EQ(rig.controller->timerRunLoop(), rig.loop.get());
    EXPECT_EQ(otherLoop->timerCount(), 0u);

    IPtr<nqhost::ComponentHandler> handler = owned(new nqhost::ComponentHandler());
    rig.controller->setComponentHandler(handler);
    rig.controller->setParamNormalized(PalvoroNQ::ParamIds::kLookahead, 0.7);
    // The lookahead change is not announced at once; it waits for the timer. Closing the last
    // editor removes that timer, so the pending change has to be sent then, which is the single
    // restart expected below.
    EXPECT_EQ(handler->restarts(Vst::kLatencyChanged), 0);
    Rig::close(first);
    EXPECT_FALSE(rig.controller->hasTimer());
    EXPECT_EQ(rig.loop->timerCount(), 0u);
    EXPECT_EQ(handler->restarts(Vst::kLatencyChanged), 1);
    rig.controller->setComponentHandler(nullptr);
}

TEST(EditorView, ConstructorSanitisesTheState)
{
    Rig rig;
    struct Case
    {
        const char* name;
        // The four numbers are mode, scale, width and height. An unknown mode becomes 0 and a
        // scale of 0.5 rises to 0.75; in the second case 2.5 falls to 2.0, 5000 to 3840, and 100
        // rises to 720.
        UiSizeState given, kept;
    } cases[] = {
        {"mode 5 is auto", {5, 0.5, 1320, 780}, {0, 0.75, 1320, 780}},
        {"fixed is capped", {1, 2.5, 5000, 100}, {1, 2.0, 3840, 720}},
    };
    for (const Case& c : cases)
    {
        auto view = owned(
            new NqEditorView(rig.controller, rig.controller->editorTitle, {}, c.given, 1.0, 0, 0));
        EXPECT_EQ(view->uiSizeState(), c.kept) << c.name;
    }
}

// ---- Sizes ------------------------------------------------------------------------------------

TEST(EditorSizes, CheckSizeConstraintKeepsTheRangeOfTheScale)
{
    Rig rig;
    struct Case
    {
        double hostScale;
        // ViewRect holds left, top, right and bottom, not a width and height. The smallest logical
        // size is 1180 x 720, so at 0.75 the frame is at least 885 x 540, and from the corner 10,
        // 20 that ends at 895, 560. At 1.5 the minimum is 1770 x 1080.
        ViewRect proposed, wanted;
    } cases[] = {
        {1.5, {0, 0, 1000, 500}, {0, 0, 1770, 1080}},
        {1.5, {0, 0, 9000, 9000}, {0, 0, 3840, 2400}},
        {0.75, {10, 20, 110, 120}, {10, 20, 895, 560}},
        {3.0, {0, 0, 100, 100}, {0, 0, 3540, 2160}},
    };
    // A monitor on which these scales fit.
    rig.display.pointer = monitor(0, 3840, 2400, 96);
    for (const Case& c : cases)
    {
        auto view = rig.create();
        view->setContentScaleFactor(static_cast<float>(c.hostScale));
        ViewRect r = c.proposed;
        // The answer is true even for a size out of range, because the rectangle is corrected in
        // place. The corner stays and the right and bottom edges move.
        EXPECT_EQ(view->checkSizeConstraint(&r), kResultTrue);
        EXPECT_EQ(r.left, c.wanted.left);
        EXPECT_EQ(r.top, c.wanted.top);
        EXPECT_EQ(r.getWidth(), c.wanted.getWidth()) << c.hostScale;
        EXPECT_EQ(r.getHeight(), c.wanted.getHeight()) << c.hostScale;
    }
    auto view = rig.create();
    EXPECT_EQ(view->checkSizeConstraint(nullptr), kInvalidArgument);
    EXPECT_EQ(view->onSize(nullptr), kInvalidArgument);
    EXPECT_EQ(view->setContentScaleFactor(0.0f), kResultFalse);
    // NaN compares false with everything, so a test for factor <= 0 alone would let it through and
    // spoil each size computed from it.
    EXPECT_EQ(view->setContentScaleFactor(std::nanf("")), kResultFalse);
}

TEST(EditorSizes, ARequestFromInsideTheHostsResizeIsSentOnceAfterIt)
{
    struct Case
    {
        const char* name;
        float scaleInside; // 0: the frame does not change meanwhile
        std::size_t requests;
    } cases[] = {{"frame changed", 1.25f, 2}, {"frame unchanged", 0.0f, 1}};
    for (const Case& c : cases)
    {
        Rig rig;
        auto view = rig.create();
        auto frame = rig.frameFor(view);
        Rig::attach(view);
        frame->resizes.clear();
        int inside = 0;
        // Runs inside the host's resizeView, after the frame has recorded the request. A request
        // made here is held until the outer one returns and is sent only if the frame then
        // differs: 1400 * 1.25 = 1750 needs a second request, the same size does not.
        frame->reenter = [&](IPlugView*)
        {
            // The second request enters this callback too, and must not start a third.
            if (inside++ > 0)
                return;
            if (c.scaleInside > 0)
                view->setContentScaleFactor(c.scaleInside);
            else
                view->requestViewResize(view->frameSize());
            // Only marked: nothing was asked of the host meanwhile.
            EXPECT_EQ(frame->resizes.size(), 1u) << c.name;
        };
        ASSERT_TRUE(view->setLogicalSize(1400, 800));
        EXPECT_EQ(frame->resizes.size(), c.requests) << c.name;
        if (c.scaleInside > 0)
        {
            EXPECT_EQ(frame->resizes.back().getWidth(), 1750) << c.name;
            EXPECT_DOUBLE_EQ(view->effectiveScale(), 1.25);
        }
        Rig::close(view);
    }
}

TEST(EditorSizes, AHostThatNeverCallsOnSizeStillGetsTheBrowserResized)
{
    Rig rig;
    auto view = rig.create();
    auto frame = rig.frameFor(view);
    Rig::attach(view);
    rig.browsers[0]->clear();
    frame->mode = nqhost::PlugFrame::Resize::WithoutOnSize;
    ASSERT_TRUE(view->setLogicalSize(1500, 900));
    ViewRect now;
    view->getSize(&now);
    EXPECT_EQ(now.getWidth(), 1500);
    const auto& records = rig.browsers[0]->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().op, Op::SetSize);
    EXPECT_EQ(records.back().width, 1500);
    EXPECT_EQ(records.back().height, 900);
    EXPECT_EQ(records.back().hint, webbridge::kHintNone);
    EXPECT_EQ(view->currentUiSize().currentWidth, 1500);
    Rig::close(view);
}

TEST(EditorSizes, ARefusedSizeRestoresTheState)
{
    Rig rig;
    auto view = rig.create();
    auto frame = rig.frameFor(view);
    Rig::attach(view);
    const UiSizeState before = view->uiSizeState();
    frame->mode = nqhost::PlugFrame::Resize::Refuse;
    // The new scale is applied before the host is asked, so a refusal has to put back mode, scale
    // and size together.
    EXPECT_FALSE(view->useFixedScale(2.5));
    EXPECT_EQ(view->uiSizeState(), before);
    EXPECT_FALSE(view->setLogicalSize(2000, 1000));
    EXPECT_EQ(view->uiSizeState(), before);
    EXPECT_DOUBLE_EQ(view->effectiveScale(), 1.0);

    frame->mode = nqhost::PlugFrame::Resize::OnSizeInside;
    ASSERT_TRUE(view->useFixedScale(2.5));
    // 2.5 is capped at 2.0 and the logical size stays. The registry entry for the controller must
    // match, since it is what outlives the view.
    EXPECT_EQ(view->uiSizeState(), (UiSizeState{1, 2.0, 1320, 780}));
    UiSizeState stored;
    ASSERT_TRUE(PalvoroNQ::UiSizeRegistry::instance().copyEntry(rig.controller, stored));
    EXPECT_EQ(stored, view->uiSizeState());
    Rig::close(view);
}

TEST(EditorSizes, TheHostsOwnOnSizeSetsTheLogicalSizeButTheViewsRequestDoesNot)
{
    Rig rig;
    auto view = rig.create();
    auto frame = rig.frameFor(view);
    Rig::attach(view);
    view->setContentScaleFactor(1.25f);
    const UiSizeState requested = view->uiSizeState();
    EXPECT_EQ(requested.width, 1320); // the view's own request left the stored size alone
    ViewRect dragged{0, 0, 2000, 1200};
    EXPECT_EQ(view->onSize(&dragged), kResultOk);
    // A size from the host is in frame pixels and is divided by the scale: 2000 / 1.25 = 1600 and
    // 1200 / 1.25 = 960.
    EXPECT_EQ(view->uiSizeState().width, 1600);
    EXPECT_EQ(view->uiSizeState().height, 960);
    UiSizeState stored;
    ASSERT_TRUE(PalvoroNQ::UiSizeRegistry::instance().copyEntry(rig.controller, stored));
    EXPECT_EQ(stored, (UiSizeState{0, 1.25, 1600, 960}));
    Rig::close(view);
}

TEST(EditorSizes, TheScaleFallsBeforeTheSizeAndRisesAfterIt)
{
    Rig rig;
    auto view = rig.create();
    rig.frameFor(view);
    Rig::attach(view);
    auto order = [&](float hostScale)
    {
        rig.browsers[0]->clear();
        view->setContentScaleFactor(hostScale);
        std::vector<Op> ops;
        for (const auto& record : rig.browsers[0]->records())
            if (record.op == Op::SetSize || record.op == Op::SetContentScale)
                ops.push_back(record.op);
        return ops;
    };
    // In between the two steps the frame is too large for the scale, never too small. Scaling up
    // first would leave a 1320 pixel frame at 1.25 only 1056 units for the page. The two calls
    // build on each other: the second needs the raised scale to fall from.
    EXPECT_EQ(order(2.0f), (std::vector<Op>{Op::SetSize, Op::SetContentScale}));
    EXPECT_EQ(order(1.0f), (std::vector<Op>{Op::SetContentScale, Op::SetSize}));
    Rig::close(view);
}

TEST(EditorSizes, FixedModeRemembersTheHostScaleForAuto)
{
    Rig rig;
    auto view = rig.create();
    auto frame = rig.frameFor(view);
    Rig::attach(view);
    ASSERT_TRUE(view->useFixedScale(1.0));
    frame->resizes.clear();
    EXPECT_EQ(view->setContentScaleFactor(1.25f), kResultOk);
    // The host's scale is accepted and kept but moves nothing while the mode is fixed; switching
    // to auto then applies it.
    EXPECT_TRUE(frame->resizes.empty());
    ASSERT_TRUE(view->useAutoScale());
    EXPECT_DOUBLE_EQ(view->effectiveScale(), 1.25);
    const PalvoroNQ::UiSizeInfo info = view->currentUiSize();
    EXPECT_EQ(info.state.mode, 0);
    EXPECT_DOUBLE_EQ(info.state.scale, 1.25);
    EXPECT_DOUBLE_EQ(info.fitScale, 1.33);
    // The limit is 3840 frame pixels, given in logical units: 3840 / 1.25 = 3072. It does not come
    // from the monitor's work width of 1920.
    EXPECT_EQ(info.maxWidth, 3072);
    Rig::close(view);
}

TEST(EditorSizes, WithoutAFrameEveryFrameIsTakenAtOnce)
{
    Rig rig;
    auto view = rig.create();
    // With no frame there is no host to ask, so the size is accepted directly. At scale 1.0 the
    // frame equals the logical size.
    ASSERT_TRUE(view->setLogicalSize(1600, 900));
    ViewRect now;
    view->getSize(&now);
    EXPECT_EQ(now.getWidth(), 1600);
    EXPECT_EQ(now.getHeight(), 900);
}

} // namespace

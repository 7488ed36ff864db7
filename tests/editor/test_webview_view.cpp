// The plug-in view's life on the headless browser host: what a ready browser is told, content
// scale, removal and release order, frames, late callbacks, re-attachment and missing run loops.

#include "webbridge/HeadlessWebview.h"
#include "webbridge/WebKitProcessBrowser.h"
#include "webbridge/WebviewPluginView.h"

#include "host/HostObjects.h"
#include "platform/ModulePath.h"

#include "pluginterfaces/gui/iplugview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace Steinberg;
using webbridge::HeadlessWebview;
using webbridge::json;
using Op = HeadlessWebview::Op;

// A controller that records when its editor is destroyed, in one log with the browsers' events.
class RecordingController : public Vst::EditController
{
  public:
    // Not owned. It stays null until ViewFixture points it at its own log, and editorDestroyed
    // records nothing while it is null.
    std::vector<std::string>* log = nullptr;
    void editorDestroyed(Vst::EditorView*) override
    {
        if (log)
            log->push_back("editorDestroyed");
    }
};

// An IPlugFrame that offers a run loop (or not) and counts its references.
class CountingFrame : public IPlugFrame
{
  public:
    // The loop is kept as a bare pointer without a reference, so it must outlive the frame. A null
    // loop is allowed and means the frame offers none.
    explicit CountingFrame(Linux::IRunLoop* loop) : loop(loop) {}
    virtual ~CountingFrame() = default;
    tresult PLUGIN_API resizeView(IPlugView*, ViewRect*) override { return kResultOk; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        // With a null loop the request for IRunLoop matches neither branch and ends in
        // kNoInterface, which is how a test gets a frame without a run loop.
        if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid) && loop)
        {
            // A pointer handed out by queryInterface carries a reference that the caller must
            // release.
            loop->addRef();
            *obj = loop;
            return kResultOk;
        }
        if (FUnknownPrivate::iidEqual(iid, IPlugFrame::iid) ||
            FUnknownPrivate::iidEqual(iid, FUnknown::iid))
        {
            addRef();
            *obj = static_cast<IPlugFrame*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++refs; }
    // Reaching zero deletes nothing: the frames are members or locals, so tests can still read
    // refs after the view has let go.
    uint32 PLUGIN_API release() override { return --refs; }
    // The 1 stands for the test's own hold. A view that keeps the frame brings the count to 2.
    int refs = 1;
    Linux::IRunLoop* loop;
};

// One set of page functions that logs its binding.
struct LoggingSet : webbridge::Bindings
{
    std::string name;
    std::vector<std::string>* log;
    LoggingSet(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    void Bind(webbridge::Webview* webview) override
    {
        // Logged on each call, so a set bound twice, or in the wrong order, shows up in the log.
        log->push_back("bind " + name);
        webview->BindFunction(name, [](auto*, int, const std::string&, const json&)
                              { return json(true); });
    }
};

struct ViewFixture
{
    // Declared first and so destroyed last: the browsers' callbacks and the controller still write
    // here while the fixture is torn down.
    std::vector<std::string> log;
    IPtr<nqhost::RunLoop> loop = owned(new nqhost::RunLoop());
    // Reads loop, so it has to be declared after it.
    CountingFrame frame{loop};
    IPtr<RecordingController> controller = owned(new RecordingController());
    LoggingSet a{"first", &log}, b{"second", &log};
    std::string title = "PalvoroWJ";
    ViewRect size{0, 0, 640, 400};
    // Holds the one reference that new gave. It is given up either by release() or by the
    // destructor.
    webbridge::WebviewPluginView* view = nullptr;
    // Borrowed pointers: the factory hands ownership to the view. An entry dangles once the view
    // deletes that browser, but it stays in the list, so the size counts every browser the
    // fixture's factory made.
    std::vector<HeadlessWebview*> made;
    // Copies of the requests, so a test can call an onReady long after its browser or the view is
    // gone.
    std::vector<webbridge::BrowserRequest> requests;

    explicit ViewFixture(const std::string& url = {})
    {
        controller->log = &log;
        view = new webbridge::WebviewPluginView(controller, title, {&a, &b}, &size, url);
        view->setBrowserFactory(
            [this](const webbridge::BrowserRequest& r)
            {
                requests.push_back(r);
                auto web = std::make_unique<HeadlessWebview>(r.onReady, "/bundle/Resources",
                                                             r.parentWindow);
                // Taken before the push_back, so the first browser logs "deleted 0" and the second
                // "deleted 1".
                const int n = static_cast<int>(made.size());
                web->onDestroyed = [this, n] { log.push_back("deleted " + std::to_string(n)); };
                made.push_back(web.get());
                return web;
            });
        // The frame is where the view finds its run loop, so it is set before any attach. The
        // view's reference raises frame.refs from 1 to 2.
        view->setFrame(&frame);
    }
    ~ViewFixture()
    {
        // Runs before any member is destroyed, so the view goes while its controller, frame,
        // binding sets and log are still alive.
        if (view)
            view->release();
    }
    void release()
    {
        view->release();
        // Keeps the destructor from releasing the same reference a second time.
        view = nullptr;
    }
    tresult attach()
    {
        // The window handle is an arbitrary number that the tests only compare.
        return view->attached(reinterpret_cast<void*>(0x1234), kPlatformTypeX11EmbedWindowID);
    }
};

TEST(WebviewView, ReadyBindsInOrderThenTitleSizeAndPage)
{
    ViewFixture f;
    ASSERT_EQ(f.attach(), kResultOk);
    ASSERT_EQ(f.made.size(), 1u);
    HeadlessWebview& web = *f.made[0];
    EXPECT_EQ(web.GetWindowHandle(), reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(f.requests[0].runLoop, f.loop.get());
    // Drops what attaching recorded, so the indices below count from the ready call.
    web.clear();
    web.fireReady();
    EXPECT_EQ(f.log, (std::vector<std::string>{"bind first", "bind second"}));
    std::vector<Op> ops;
    for (const auto& r : web.records())
        ops.push_back(r.op);
    EXPECT_EQ(ops, (std::vector<Op>{Op::AddInitScript, Op::AddInitScript, Op::SetTitle, Op::SetSize,
                                    Op::Navigate}));
    // The indices follow the order just checked: two init scripts at 0 and 1, then title 2, size 3
    // and page 4.
    EXPECT_EQ(web.records()[2].text, "PalvoroWJ");
    EXPECT_EQ(web.records()[3].width, 640);
    EXPECT_EQ(web.records()[3].height, 400);
    EXPECT_EQ(web.records()[3].hint, webbridge::kHintFixed);
    EXPECT_EQ(web.records()[4].text, "/bundle/Resources/index.html");

    // Size changes follow; the focus coming and going leaves the page shown.
    web.clear();
    ViewRect bigger{0, 0, 800, 500};
    EXPECT_EQ(f.view->onSize(&bigger), kResultTrue);
    EXPECT_EQ(f.view->onFocus(false), kResultOk);
    EXPECT_EQ(f.view->onFocus(true), kResultOk);
    // One record after three calls: onSize made it, and neither focus change reached the browser.
    ASSERT_EQ(web.records().size(), 1u);
    EXPECT_EQ(web.records()[0].width, 800);
    EXPECT_EQ(web.records()[0].hint, webbridge::kHintNone);
    EXPECT_EQ(f.view->canResize(), kResultFalse);
    EXPECT_EQ(f.view->isPlatformTypeSupported("HWND"), kResultTrue);
}

TEST(WebviewView, AGivenAddressIsLoadedAndNoResourcesLoadNothing)
{
    ViewFixture withUrl("file:///elsewhere/page.html");
    withUrl.attach();
    withUrl.made[0]->fireReady();
    EXPECT_EQ(withUrl.made[0]->texts(Op::Navigate),
              std::vector<std::string>{"file:///elsewhere/page.html"});

    ViewFixture noResources;
    // Replaced before attaching, because the factory runs inside attached().
    noResources.view->setBrowserFactory(
        [&](const webbridge::BrowserRequest& r)
        {
            auto web = std::make_unique<HeadlessWebview>(r.onReady, "");
            noResources.made.push_back(web.get());
            return web;
        });
    noResources.attach();
    noResources.made[0]->fireReady();
    EXPECT_TRUE(noResources.made[0]->texts(Op::Navigate).empty());
}

TEST(WebviewView, ContentScaleIsHeldUntilABrowserExists)
{
    ViewFixture f;
    f.view->setContentScale(1.5);
    // These come after the good 1.5, so a bad value that overwrote the held one would reach the
    // browser on attach. NaN needs its own case because it compares false with everything,
    // including a test for zero or less.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        f.view->setContentScale(bad);
    f.attach();
    auto scales = [&]
    {
        std::vector<double> out;
        for (const auto& r : f.made.back()->records())
            if (r.op == Op::SetContentScale)
                out.push_back(r.number);
        return out;
    };
    // The held scale arrives with attach alone; no ready has been fired.
    EXPECT_EQ(scales(), std::vector<double>{1.5});
    f.view->setContentScale(2.0);
    f.view->setContentScale(0.0);
    f.view->setContentScale(-1.0);
    f.view->setContentScale(std::nan(""));
    // The records were not cleared, so 1.5 is still first. 2.0 went straight through and the three
    // bad values added nothing.
    EXPECT_EQ(scales(), (std::vector<double>{1.5, 2.0}));
}

TEST(WebviewView, RemovalTerminatesThenReleaseDeletesThenTheControllerHears)
{
    ViewFixture f;
    f.attach();
    f.made[0]->fireReady();
    f.log.clear();
    // Replaces the fixture's callback to note whether terminate came before deletion. It reads the
    // browser from within its own destruction, so onDestroyed has to run while that state is still
    // readable.
    f.made[0]->onDestroyed = [&]
    {
        f.log.push_back(std::string("deleted, terminated before: ") +
                        (f.made[0]->terminated() ? "yes" : "no"));
    };
    EXPECT_EQ(f.view->removed(), kResultOk);
    // removed() only terminates the browser. The object lives until the view is released, so
    // made[0] may still be read here but not after f.release().
    EXPECT_TRUE(f.made[0]->terminated());
    f.release();
    EXPECT_EQ(f.log,
              (std::vector<std::string>{"deleted, terminated before: yes", "editorDestroyed"}));
}

TEST(WebviewView, AReadyAfterTheViewIsGoneDoesNothing)
{
    ViewFixture f;
    f.attach();
    auto ready = f.requests[0].onReady;
    // The view's own browser is deleted with it, so the late callback needs another live object to
    // be called with.
    HeadlessWebview stray;
    f.view->removed();
    f.release();
    // Clears the lines of the teardown itself, so anything logged from here on comes from the late
    // ready.
    f.log.clear();
    ready(&stray);
    EXPECT_TRUE(f.log.empty());
    EXPECT_TRUE(stray.records().empty());
}

TEST(WebviewView, ReattachingMakesAFreshBrowserBoundAfresh)
{
    ViewFixture f;
    f.attach();
    auto firstReady = f.requests[0].onReady;
    f.made[0]->fireReady();
    f.view->removed();
    f.log.clear();

    ASSERT_EQ(f.attach(), kResultOk);
    ASSERT_EQ(f.made.size(), 2u);
    // The log was cleared after removed(), so this line was written during the second attach: that
    // is when the old browser is deleted. From here on made[0] dangles.
    EXPECT_EQ(f.log, std::vector<std::string>{"deleted 0"});
    HeadlessWebview& second = *f.made[1];
    EXPECT_FALSE(second.terminated());
    second.fireReady();
    EXPECT_EQ(second.texts(Op::Navigate).size(), 1u);
    EXPECT_TRUE(second.IsBound("first"));

    // The old browser's ready, should it come now, is not this view's any more.
    f.log.clear();
    HeadlessWebview stray;
    // Unlike in the test before, the view is alive, so the callback must notice that its browser
    // has been replaced, not just that the view is gone.
    firstReady(&stray);
    EXPECT_TRUE(f.log.empty());

    // Attached again without a removal: the same browser stays.
    f.attach();
    EXPECT_EQ(f.made.size(), 2u);
}

TEST(WebviewView, FramesAreCountedAndReleased)
{
    ViewFixture f;
    EXPECT_EQ(f.frame.refs, 2);
    CountingFrame other(f.loop);
    // Setting the same frame again must leave the count at 2, neither leaking a reference nor
    // dropping the one held.
    EXPECT_EQ(f.view->setFrame(&f.frame), kResultOk);
    EXPECT_EQ(f.frame.refs, 2);
    EXPECT_EQ(f.view->setFrame(&other), kResultOk);
    EXPECT_EQ(f.frame.refs, 1);
    EXPECT_EQ(other.refs, 2);
    // Also needed for lifetime: other is destroyed before f, so the view must not still hold it at
    // the end of the test.
    EXPECT_EQ(f.view->setFrame(nullptr), kResultOk);
    EXPECT_EQ(other.refs, 1);
    EXPECT_EQ(f.view->frame(), nullptr);
    f.view->setFrame(&f.frame);
    f.release();
    EXPECT_EQ(f.frame.refs, 1);
}

TEST(WebviewView, WithoutABrowserTheViewStaysBlank)
{
    struct Case
    {
        const char* name;
        webbridge::BrowserFactory factory;
    } cases[] = {
        {"null factory", nullptr},
        {"factory that makes none",
         [](const webbridge::BrowserRequest&) { return std::unique_ptr<webbridge::Webview>(); }},
    };
    for (auto& c : cases)
    {
        ViewFixture f;
        f.view->setBrowserFactory(c.factory);
        // A missing browser is no failure to attach, and each later call has to cope with there
        // being none.
        EXPECT_EQ(f.attach(), kResultOk) << c.name;
        EXPECT_EQ(f.view->browserForTests(), nullptr) << c.name;
        ViewRect r{0, 0, 10, 10};
        EXPECT_EQ(f.view->onSize(&r), kResultTrue) << c.name;
        EXPECT_EQ(f.view->onFocus(true), kResultOk) << c.name;
        f.view->setContentScale(2.0);
        EXPECT_EQ(f.view->removed(), kResultOk) << c.name;
    }
}

// The real factory with no helper program beside the module: nothing is started.
TEST(WebviewView, AMissingHelperProgramGivesABlankView)
{
    struct Elsewhere : PalvoroNQ::platform::ModulePathService
    {
        std::string modulePath() const override { return "/nonexistent/x86_64-linux/Palvoro.so"; }
        std::string resourcesFolder() const override { return "/nonexistent/Resources"; }
    } elsewhere;
    PalvoroNQ::platform::setModulePathService(&elsewhere);
    ViewFixture f;
    f.view->setBrowserFactory([](const webbridge::BrowserRequest& r)
                              { return webbridge::CreateWebview(false, r); });
    EXPECT_EQ(f.attach(), kResultOk);
    EXPECT_EQ(f.view->browserForTests(), nullptr);
    // The service is a local object, so the global pointer to it must be cleared before the test
    // ends.
    PalvoroNQ::platform::setModulePathService(nullptr);
}

TEST(WebviewView, WithoutARunLoopNothingStarts)
{
    ViewFixture f;
    CountingFrame noLoop(nullptr);
    f.view->setFrame(&noLoop);
    // Attaching is refused here, whereas a factory that yields no browser still gives kResultOk.
    // The factory is not even asked.
    EXPECT_EQ(f.attach(), kResultFalse);
    EXPECT_TRUE(f.made.empty());
    // noLoop is destroyed before f, whose destructor releases the view; a frame still set would
    // then be released after its end.
    f.view->setFrame(nullptr);
}

TEST(WebviewView, RunLoopFromTheHostContextWhenTheFrameHasNone)
{
    ViewFixture f;
    IPtr<nqhost::HostContext> context = owned(new nqhost::HostContext(f.loop));
    ASSERT_EQ(f.controller->initialize(context), kResultOk);
    // With the frame gone, the host context given to the controller is the only source of a run
    // loop left.
    f.view->setFrame(nullptr);
    EXPECT_EQ(f.attach(), kResultOk);
    ASSERT_EQ(f.requests.size(), 1u);
    EXPECT_EQ(f.requests[0].runLoop, f.loop.get());
    f.view->removed();
    f.release();
    // Last, so the view has gone before the controller gives up the host context that its run loop
    // came from.
    f.controller->terminate();
}

TEST(WebviewDataFolder, NameIsTheHashOfTheModulePath)
{
    // The exact text is pinned because a changed hash would give the same module another data
    // folder.
    EXPECT_EQ(webbridge::BrowserDataFolderName("C:\\A.vst3"), "313f2ed75d9a625d");
    // Only the case of the drive letter differs, so the path is hashed as written, without folding
    // case.
    EXPECT_NE(webbridge::BrowserDataFolderName("c:\\A.vst3"), "313f2ed75d9a625d");
}

} // namespace

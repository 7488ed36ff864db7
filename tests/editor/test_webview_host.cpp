// The real browser: the plug-in view attached to the test host's X11 window, frame and run loop
// under the host's own Xvfb, with the helper program in a test bundle whose name holds a blank
// and a non-ASCII letter, showing a test page from that bundle's Resources.

#include "support/BrowserFixtures.h"
#include "webbridge/WebKitProcessBrowser.h"
#include "webbridge/WebviewControllerBindings.h"
#include "webbridge/WebviewPluginView.h"

#include "host/HostObjects.h"
#include "host/TestHost.h"
#include "host/X11Host.h"
#include "platform/ModulePath.h"
#include "plugin/PalvoroNQController.h"
#include "model/ParamIds.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace Steinberg;
using nqhost::ComponentHandler;
using webbridge::json;
using Kind = ComponentHandler::Kind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuild = fs::path(PALVORO_BUNDLE_PATH).parent_path().parent_path();
// One bundle per test program run: ctest runs the tests of this file side by side.
const fs::path kBundle =
    kBuild / "test-bundles" / ("P\xc3\xa4lvoro Test " + std::to_string(::getpid()) + ".vst3");

// One X server for the whole program, with the test bundle made before it starts.
class DisplayEnvironment : public browserfixtures::DisplayEnvironment
{
  public:
    DisplayEnvironment() : browserfixtures::DisplayEnvironment(kBundle, 1280, 800) {}

  protected:
    void prepare() override
    {
        fs::create_directories(kBundle / "Contents/x86_64-linux");
        fs::create_directories(kBundle / "Contents/Resources");
        fs::copy_file(fs::path(PALVORO_BUNDLE_PATH) / "Contents/x86_64-linux/palvoro-webview",
                      kBundle / "Contents/x86_64-linux/palvoro-webview",
                      fs::copy_options::overwrite_existing);
        fs::copy(fs::path(PALVORO_TEST_SOURCE_DIR) / "webview-page", kBundle / "Contents/Resources",
                 fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        std::FILE* outside = std::fopen((kBundle / "outside.html").c_str(), "w");
        if (outside)
        {
            std::fputs("<script>window.external.invoke('{\"id\":1,\"method\":\"hello\"}')"
                       "</script>",
                       outside);
            std::fclose(outside);
        }
    }
    void cleanUp() override
    {
        std::error_code ignored;
        fs::remove_all(kBundle, ignored);
    }
};
DisplayEnvironment* environment =
    static_cast<DisplayEnvironment*>(::testing::AddGlobalTestEnvironment(new DisplayEnvironment));

// A page function of the test: answers a greeting and counts its calls.
struct HelloSet : webbridge::Bindings
{
    int calls = 0;
    void Bind(webbridge::Webview* webview) override
    {
        webview->BindFunction(
            "hello",
            [this](auto*, int, const std::string&, const json& p)
            {
                ++calls;
                return json({{"greeting", "hello " + p.at(0).get<std::string>()}});
            });
    }
};

using browserfixtures::groupGone;

struct Editor : browserfixtures::PageQueries<Editor>
{
    IPtr<nqhost::RunLoop> loop = owned(new nqhost::RunLoop());
    IPtr<nqhost::HostContext> host = owned(new nqhost::HostContext(loop));
    IPtr<ComponentHandler> handler = owned(new ComponentHandler());
    IPtr<PalvoroNQ::PalvoroNQController> controller = owned(new PalvoroNQ::PalvoroNQController());
    webbridge::WebviewControllerBindings params{controller};
    HelloSet hello;
    std::string title = "PalvoroWJ test";
    ViewRect size{0, 0, 640, 400};
    nqhost::EditorWindow window{640, 400};
    IPtr<nqhost::PlugFrame> frame = owned(new nqhost::PlugFrame(loop, &window));
    IPtr<webbridge::WebviewPluginView> view;

    explicit Editor(const std::string& url = {})
    {
        EXPECT_TRUE(environment->display->ok()) << environment->display->error();
        EXPECT_TRUE(window.ok());
        EXPECT_EQ(controller->initialize(host), kResultOk);
        controller->setComponentHandler(handler);
        view = owned(
            new webbridge::WebviewPluginView(controller, title, {&params, &hello}, &size, url));
        view->setFrame(frame);
    }
    ~Editor()
    {
        if (view)
        {
            view->removed();
            view->setFrame(nullptr);
            view = nullptr;
        }
        params.UnsubscribeAll();
        controller->setComponentHandler(nullptr);
        controller->terminate();
    }
    bool attach()
    {
        return view->attached(window.editorHandle(), kPlatformTypeX11EmbedWindowID) == kResultOk;
    }
    webbridge::WebKitProcessBrowser* browser() const
    {
        return dynamic_cast<webbridge::WebKitProcessBrowser*>(view->browserForTests());
    }
    bool pageLoaded() { return waitFor("!!(window.pageState && window.pageState.reply)"); }
    // Attached, and the page has called its bound function.
    bool attachAndLoad() { return attach() && browser() && pageLoaded(); }
};

TEST(WebviewBrowser, LoadsThePageWhichCallsABoundFunctionAndShowsTheReply)
{
    Editor e;
    ASSERT_TRUE(e.attachAndLoad());
    EXPECT_EQ(e.eval("window.pageState.reply"), json({{"greeting", "hello page \xc3\xa9"}}));
    EXPECT_EQ(e.hello.calls, 1);
    EXPECT_EQ(e.eval("window.pageState.externalIsOurs"), json(true));
    EXPECT_EQ(e.eval("document.title"), json("bridge test page"));
    // The request's own text came back as a message event.
    EXPECT_TRUE(e.waitFor("window.pageState.echoes.length === 1 && "
                          "JSON.parse(window.pageState.echoes[0]).method === 'hello'"));
    // Echoes carry any text unchanged; a message that is not a text is dropped.
    ASSERT_EQ(e.eval("window.odd = JSON.stringify({id: 9, method: 'notBound', x: "
                     "'q\"\\\\\\n\\u2028\u00e9'}); "
                     "window.external.invoke(window.odd); "
                     "window.webkit.messageHandlers.palvoro.postMessage({id: 10, method: 'hello', "
                     "params: ['x']}); true"),
              json(true));
    EXPECT_TRUE(e.waitFor("window.pageState.echoes.length === 2 && "
                          "window.pageState.echoes[1] === window.odd"));
    e.loop->pumpFor(200ms);
    EXPECT_EQ(e.hello.calls, 1);
    EXPECT_EQ(e.eval("window.pageState.echoes.length"), json(2));
    // The browser window sits inside the editor window.
    EXPECT_EQ(e.window.editorChildren().size(), 1u);

    // The page's colours on the screen, and a picture of it kept in the build folder.
    for (int i = 0; i < 100 && e.window.pixel(300, 380) != 0x2e8b57u; ++i)
        e.loop->pumpFor(100ms);
    EXPECT_EQ(e.window.pixel(300, 380), 0x2e8b57u);
    EXPECT_EQ(e.window.pixel(50, 5), 0xffd700u);
    EXPECT_TRUE(e.window.screenshot((kBuild / "webview-screenshot.png").string()));

    // The browser's data lies in the local data folder, under the module path's hash.
    const auto data = fs::path(std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "") /
                      "webbridge" /
                      webbridge::BrowserDataFolderName(environment->bundle.modulePath());
    EXPECT_TRUE(std::getenv("XDG_DATA_HOME") == nullptr || fs::exists(data)) << data;
}

// The test bundle copied under a folder whose name is not UTF-8 (a Latin-1 letter), and the
// module path there while it lives.
struct Latin1Bundle
{
    fs::path folder = kBuild / "test-bundles" / ("caf\xe9 " + std::to_string(::getpid()));
    browserfixtures::BundleAt at{folder / "PalvoroWJ.vst3"};

    Latin1Bundle()
    {
        fs::create_directories(folder);
        fs::copy(kBundle, at.folder,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        PalvoroNQ::platform::setModulePathService(&at);
    }
    ~Latin1Bundle()
    {
        PalvoroNQ::platform::setModulePathService(&environment->bundle);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// The ways into such a folder of the helper `pid`: "palvoro-webview-PID-..." in the temporary
// folder.
std::set<fs::path> aliasFolders(pid_t pid)
{
    const std::string prefix = "palvoro-webview-" + std::to_string(pid) + "-";
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.insert(entry.path());
    return found;
}

// A bundle under a folder whose name is not UTF-8: the page still loads.
TEST(WebviewBrowser, ABundleUnderAFolderNamedInLatin1ShowsItsPage)
{
    Latin1Bundle latin1;
    pid_t helper = 0;
    {
        Editor e;
        ASSERT_TRUE(e.attachAndLoad());
        EXPECT_EQ(e.eval("window.pageState.reply"), json({{"greeting", "hello page \xc3\xa9"}}));
        EXPECT_EQ(e.hello.calls, 1);
        EXPECT_TRUE(e.browser()->Connected());
        helper = e.browser()->Pid();
        EXPECT_EQ(aliasFolders(helper).size(), 1u);
    }
    // The helper's way into that folder goes with it.
    EXPECT_TRUE(aliasFolders(helper).empty());
}

// A killed helper cannot remove its way into that folder: the plug-in does once it has collected
// the helper's exit, and a helper that starts removes those left while no plug-in saw their end.
// It takes only folders of that name of this user that no running helper holds, and follows no
// link.
TEST(WebviewBrowser, AKilledHelpersWayIntoTheBundleIsRemoved)
{
    Latin1Bundle latin1;
    const fs::path tmp = fs::temp_directory_path();
    const std::string name = "palvoro-webview-" + std::to_string(::getpid()) + "-";
    const fs::path target = tmp / ("palvoro-alias-target-" + std::to_string(::getpid()));
    // Whatever the test made goes, whether or not the helper took it.
    struct Made
    {
        std::vector<fs::path> paths;
        int holder = -1;
        ~Made()
        {
            if (holder >= 0)
                ::close(holder);
            std::error_code ignored;
            for (const fs::path& path : paths)
                fs::remove_all(path, ignored);
        }
    } made;
    made.paths.push_back(target);
    fs::create_directories(target);
    std::ofstream(target / "keep.txt") << "kept";
    const auto aliasTo = [&](const fs::path& folder)
    {
        made.paths.push_back(folder);
        fs::create_directories(folder);
        fs::create_directory_symlink(target, folder / "Resources");
        return folder;
    };
    // Left by a helper that is gone; held by one that runs; holding more than the link; a link
    // in place of the folder; another user's.
    const fs::path left = aliasTo(tmp / (name + "left01"));
    const fs::path held = aliasTo(tmp / (name + "held01"));
    made.holder = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(made.holder, LOCK_EX | LOCK_NB), 0);
    const fs::path more = aliasTo(tmp / (name + "more01"));
    std::ofstream(more / "notes.txt") << "mine";
    const fs::path victim = aliasTo(target / "victim");
    const fs::path link = tmp / (name + "link01");
    made.paths.push_back(link);
    fs::create_directory_symlink(victim, link);
    const bool asRoot = ::geteuid() == 0;
    const fs::path foreign = tmp / (name + "othr01");
    if (asRoot)
    {
        aliasTo(foreign);
        ASSERT_EQ(::lchown((foreign / "Resources").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    Editor e;
    ASSERT_TRUE(e.attachAndLoad());
    EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
    EXPECT_TRUE(fs::is_symlink(held / "Resources"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(more / "Resources")));
    EXPECT_TRUE(fs::exists(more / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(victim / "Resources"));
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
    if (asRoot)
    {
        EXPECT_TRUE(fs::is_symlink(foreign / "Resources"));
    }

    const pid_t group = e.browser()->Pid();
    const auto own = aliasFolders(group);
    ASSERT_EQ(own.size(), 1u);
    made.paths.push_back(*own.begin());
    ::kill(-group, SIGKILL);
    ASSERT_TRUE(e.loop->pumpUntil([&] { return e.browser()->Reaped(); }, 10s));
    EXPECT_TRUE(aliasFolders(group).empty());
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
}

TEST(WebviewBrowser, ParametersReachThePageAndPageEditsReachTheHost)
{
    Editor e;
    ASSERT_TRUE(e.attach());
    ASSERT_TRUE(e.pageLoaded());
    const Vst::ParamID id = PalvoroNQ::ParamIds::kDetectThreshold;
    e.eval("subscribeParameter(" + std::to_string(id) + ").then(r => window.subscribed = r), 0");
    ASSERT_TRUE(e.waitFor("window.subscribed === true"));
    e.controller->setParamNormalized(id, 0.25);
    EXPECT_TRUE(e.waitFor("window.pageState.notices.length === 1 && "
                          "window.pageState.notices[0].normalized === 0.25 && "
                          "window.pageState.notices[0].info.id === " +
                          std::to_string(id)));

    e.handler->clear();
    ASSERT_TRUE(e.waitFor("window.edited === true || (window.edited === undefined && "
                          "(window.edited = false, beginEdit(" +
                          std::to_string(id) + ").then(() => performEdit(" + std::to_string(id) +
                          ", 0.75)).then(() => endEdit(" + std::to_string(id) +
                          ")).then(() => window.edited = true), false))"));
    EXPECT_EQ(e.handler->calls(), (std::vector<ComponentHandler::Call>{
                                      {Kind::BeginEdit, id, 0.0, 0},
                                      {Kind::PerformEdit, id, 0.75, 0},
                                      {Kind::EndEdit, id, 0.0, 0},
                                  }));
}

TEST(WebviewBrowser, AClickAndKeysReachATextField)
{
    Editor e;
    ASSERT_TRUE(e.attach());
    ASSERT_TRUE(e.pageLoaded());
    e.window.focusTopLevel();
    // The keys go where the focus is once the helper has handled the click.
    bool focused = false;
    for (int attempt = 0; attempt < 5 && !focused; ++attempt)
    {
        e.window.click(100, 170);
        focused = e.waitFor("document.activeElement === document.getElementById('field') && "
                            "document.hasFocus()",
                            3s);
    }
    ASSERT_TRUE(focused);
    e.loop->pumpFor(200ms);
    e.window.typeText("abc1");
    EXPECT_TRUE(e.waitFor("document.getElementById('field').value === 'abc1'"))
        << e.eval("document.getElementById('field').value").value_or(json("no answer"));
}

// A host tells the view when the keyboard leaves its window and comes back: the page stays shown
// meanwhile, so that the click which brings the keyboard back reaches it.
TEST(WebviewBrowser, ThePageStaysShownAndClickableWhileTheHostHasTheFocus)
{
    Editor e;
    ASSERT_TRUE(e.attach());
    ASSERT_TRUE(e.pageLoaded());
    e.view->onFocus(false);
    // The helper handles what it is sent in order: once this answer is back, so is the focus news.
    ASSERT_EQ(e.eval("true"), json(true));
    e.window.click(100, 170);
    EXPECT_TRUE(e.waitFor("document.activeElement === document.getElementById('field')", 5s));
}

TEST(WebviewBrowser, SizeAndScaleKeepTheLayoutInLogicalPixels)
{
    Editor e;
    ASSERT_TRUE(e.attach());
    ASSERT_TRUE(e.pageLoaded());
    EXPECT_EQ(e.eval("window.innerWidth"), json(640));
    ViewRect bigger{0, 0, 900, 500};
    EXPECT_EQ(e.frame->resizeView(e.view, &bigger), kResultTrue);
    EXPECT_TRUE(e.waitFor("window.innerWidth === 900 && window.innerHeight === 500"))
        << e.eval("window.innerWidth").value_or(json());
    e.view->setContentScale(1.5);
    EXPECT_TRUE(e.waitFor("window.innerWidth === 600"))
        << e.eval("window.innerWidth").value_or(json());
    // The page learns the scale beyond devicePixelRatio, also in its next document.
    EXPECT_EQ(e.eval("[window.devicePixelRatio, window.palvoroContentScale]"), json({1, 1.5}));
    e.eval("location.reload(), true");
    EXPECT_TRUE(e.waitFor("window.pageState && window.pageState.reply && "
                          "window.palvoroContentScale === 1.5"));
}

TEST(WebviewBrowser, PagesStayInsideResources)
{
    Editor e;
    ASSERT_TRUE(e.attach());
    ASSERT_TRUE(e.pageLoaded());
    const std::string outside = "file://" + (kBundle / "outside.html").string();
    e.eval("location.href = " + json(outside).dump() + "; true");
    e.eval(
        "window.open('https://example.invalid/'); document.getElementById('away').click(); true");
    e.loop->pumpFor(1500ms);
    EXPECT_TRUE(e.waitFor("location.pathname.endsWith('/Resources/index.html')"));
    EXPECT_EQ(e.hello.calls, 1);

    // The page's own document under another fragment or query is still inside Resources: its
    // anchors load and its calls are served.
    for (const char* suffix : {"#tab", "?view=2#tab"})
    {
        e.eval(std::string("window.again = undefined; history.replaceState(null, '', '") + suffix +
               "'); hello('again').then(r => window.again = r.greeting); true");
        EXPECT_TRUE(e.waitFor("window.again === 'hello again'", 5s)) << suffix;
    }
    e.eval("location.hash = 'other'; true");
    EXPECT_TRUE(e.waitFor("location.hash === '#other'", 5s));
    EXPECT_EQ(e.hello.calls, 3);

    // A view told to show a document outside Resources shows nothing and serves nothing.
    Editor away(outside);
    ASSERT_TRUE(away.attach());
    away.loop->pumpFor(3s);
    EXPECT_EQ(away.hello.calls, 0);
}

TEST(WebviewBrowser, ClosingEndsTheProcessGroup)
{
    for (bool waitForPage : {true, false})
    {
        Editor e;
        ASSERT_TRUE(e.attach());
        const pid_t group = e.browser()->Pid();
        ASSERT_GT(group, 0);
        if (waitForPage)
        {
            ASSERT_TRUE(e.pageLoaded());
        }
        e.view->removed();
        e.view->setFrame(nullptr);
        e.view = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!groupGone(group) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(groupGone(group)) << (waitForPage ? "after the page" : "right after attach");
    }
}

TEST(WebviewBrowser, AKilledBrowserLeavesTheHostRunningAndReattachingWorks)
{
    Editor e;
    ASSERT_TRUE(e.attach());
    ASSERT_TRUE(e.pageLoaded());
    const pid_t group = e.browser()->Pid();
    ::kill(-group, SIGKILL);
    ASSERT_TRUE(e.loop->pumpUntil([&] { return !e.browser()->Connected(); }, 10s));
    // Everything asked of a dead browser is harmless.
    e.browser()->EvalJS("1", [](const json&) { ADD_FAILURE() << "a dead browser answered"; });
    ViewRect r{0, 0, 500, 300};
    e.view->onSize(&r);
    e.view->onFocus(true);
    e.controller->setParamNormalized(PalvoroNQ::ParamIds::kDetectThreshold, 0.5);
    EXPECT_TRUE(e.loop->pumpUntil([&] { return e.browser()->Reaped(); }, 5s));

    e.view->removed();
    ASSERT_TRUE(e.attach());
    ASSERT_NE(e.browser()->Pid(), group);
    EXPECT_TRUE(e.pageLoaded());
    EXPECT_EQ(e.hello.calls, 2);
}

// The web process (WebKit's child of the helper) killed while the page is open: the page loads
// again with its functions bound, three times a minute at most.
TEST(WebviewBrowser, AKilledWebProcessReloadsThePageAFewTimesAMinute)
{
    Editor e;
    ASSERT_TRUE(e.attach());
    ASSERT_TRUE(e.pageLoaded());
    auto webProcess = [&]
    {
        for (const auto& p : browserfixtures::processes())
            if (p.parent == e.browser()->Pid() && p.name.rfind("WebKitWebProces", 0) == 0 &&
                p.state != 'Z')
                return p.pid;
        return static_cast<pid_t>(-1);
    };
    for (int kill = 1; kill <= 4; ++kill)
    {
        SCOPED_TRACE(kill);
        pid_t pid = -1;
        ASSERT_TRUE(e.loop->pumpUntil([&] { return (pid = webProcess()) > 0; }, 10s));
        ::kill(pid, SIGKILL);
        if (kill <= 3)
        {
            EXPECT_TRUE(e.loop->pumpUntil([&] { return e.hello.calls == kill + 1; }, 20s));
            EXPECT_TRUE(e.pageLoaded());
        }
        else
        {
            e.loop->pumpFor(2s);
            EXPECT_EQ(e.hello.calls, 4);
        }
    }
    EXPECT_TRUE(e.browser()->Connected());
}

TEST(WebviewBrowser, DestroyingTheHostWindowEndsTheBrowser)
{
    Editor e;
    ASSERT_TRUE(e.attach());
    ASSERT_TRUE(e.pageLoaded());
    auto* browser = e.browser();
    const pid_t group = browser->Pid();
    e.window.destroyEditor();
    EXPECT_TRUE(e.loop->pumpUntil([&] { return !browser->Connected() && browser->Reaped(); }, 10s));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!groupGone(group) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(groupGone(group));
}

// The module is loaded into hosts that run their own toolkit: it must not pull in GTK, GDK or
// WebKit.
TEST(WebviewModule, NeedsNoToolkitLibrary)
{
    const std::string module =
        (fs::path(PALVORO_BUNDLE_PATH) / "Contents/x86_64-linux/PalvoroWJ.so").string();
    const std::string command = "ldd '" + module + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        listing += buffer;
    ASSERT_EQ(::pclose(pipe), 0) << listing;
    ASSERT_NE(listing.find("libc.so"), std::string::npos) << listing;
    for (const char* name : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup"})
        EXPECT_EQ(listing.find(name), std::string::npos) << name << " in\n" << listing;
}

} // namespace

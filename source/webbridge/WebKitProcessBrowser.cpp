#include "webbridge/WebKitProcessBrowser.h"

#include "webbridge/HelperFolders.h"
#include "webbridge/WebviewPluginView.h"

#include "platform/ModulePath.h"
#include "platform/Profile.h"
#include "vst3/StringConvert.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace webbridge
{

using namespace Steinberg;

// The run loop's view of the browser. The run loop holds it by reference and may call it after
// the browser is gone: the browser's destructor clears `owner`, and a late call does nothing.
class WebKitProcessBrowser::Handler : public Linux::IEventHandler, public Linux::ITimerHandler
{
  public:
    explicit Handler(WebKitProcessBrowser* o) : owner(o) { FUNKNOWN_CTOR }
    virtual ~Handler() { FUNKNOWN_DTOR }

    void PLUGIN_API onFDIsSet(Linux::FileDescriptor) override
    {
        if (owner)
            owner->onReadable();
    }
    void PLUGIN_API onTimer() override
    {
        if (owner)
            owner->onTimer();
    }

    WebKitProcessBrowser* owner;

    DECLARE_FUNKNOWN_METHODS
};

tresult PLUGIN_API WebKitProcessBrowser::Handler::queryInterface(const TUID iid, void** obj)
{
    QUERY_INTERFACE(iid, obj, FUnknown::iid, Linux::IEventHandler)
    QUERY_INTERFACE(iid, obj, Linux::IEventHandler::iid, Linux::IEventHandler)
    QUERY_INTERFACE(iid, obj, Linux::ITimerHandler::iid, Linux::ITimerHandler)
    *obj = nullptr;
    return kNoInterface;
}
IMPLEMENT_REFCOUNT(WebKitProcessBrowser::Handler)

namespace
{

// How often queued frames are flushed and a dead helper's exit is collected, while there is
// either to do; an idle link has no timer.
constexpr Linux::TimerInterval kTimerMs = 10;
// How long the destructor waits for the helper before it ends the helper's process group.
constexpr auto kExitWait = std::chrono::milliseconds(300);

} // namespace

std::string BrowserDataFolderName(const std::string& modulePathUtf8)
{
    const std::u16string units = VST3::StringConvert::convert(modulePathUtf8);
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char16_t unit : units)
        for (int shift : {0, 8})
        {
            hash ^= static_cast<std::uint8_t>((unit >> shift) & 0xff);
            hash *= 0x100000001b3ull;
        }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string FileUriFromPath(const std::string& path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : path)
    {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
            uri += ch;
        else
        {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

std::unique_ptr<Webview> CreateWebview(bool, const BrowserRequest& request)
{
    namespace platform = PalvoroNQ::platform;
    const std::string module = platform::modulePath();
    if (module.empty() || !request.runLoop || !request.parentWindow)
        return nullptr;
    WebKitProcessBrowser::Options options;
    options.helperPath = module.substr(0, module.find_last_of('/') + 1) + "palvoro-webview";
    options.resourcesPath = platform::resourcesFolder();
    if (const std::string local = platform::localAppDataFolder(); !local.empty())
        options.dataFolder = local + "/webbridge/" + BrowserDataFolderName(module);
    options.parentWindow = reinterpret_cast<std::uintptr_t>(request.parentWindow);
    options.runLoop = request.runLoop;
    options.onReady = request.onReady;
    return WebKitProcessBrowser::Start(std::move(options));
}

WebKitProcessBrowser::WebKitProcessBrowser(Options o) : options(std::move(o)) {}

std::unique_ptr<WebKitProcessBrowser> WebKitProcessBrowser::Start(Options options)
{
    if (!options.runLoop || options.helperPath.empty() ||
        ::access(options.helperPath.c_str(), X_OK) != 0)
        return nullptr;
    std::unique_ptr<WebKitProcessBrowser> browser(new WebKitProcessBrowser(std::move(options)));
    if (!browser->spawn())
        return nullptr;
    return browser;
}

bool WebKitProcessBrowser::spawn()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    int ours = pair[0], theirs = pair[1];
    // The child finds its end as descriptor 3; dup2 onto the same number would keep the
    // close-on-exec flag, so move it out of the way first.
    if (theirs == 3)
    {
        const int moved = ::fcntl(theirs, F_DUPFD_CLOEXEC, 10);
        ::close(theirs);
        theirs = moved;
        if (theirs < 0)
        {
            ::close(ours);
            return false;
        }
    }

    const std::string socketArg = "3";
    const std::string parentArg = std::to_string(options.parentWindow);
    std::vector<std::string> args = {
        options.helperPath,    "--socket", socketArg,         "--parent", parentArg, "--resources",
        options.resourcesPath, "--data",   options.dataFolder};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The host's environment, with GTK held to X11 (the window to embed into is an X11 one).
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "GDK_BACKEND=", 12) != 0)
            env.emplace_back(*e);
    env.emplace_back("GDK_BACKEND=x11");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, theirs, 3);
    // Only its own end: every other descriptor of the host stays with the host.
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, options.helperPath.c_str(), &actions, &attr, argv.data(),
                                 envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(theirs);
    if (rc != 0)
    {
        ::close(ours);
        return false;
    }
    pid = child;
    fd = ours;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    runLoop = options.runLoop;
    handler = owned(new Handler(this));
    handlerRegistered = runLoop->registerEventHandler(handler, fd) == kResultOk;
    if (!handlerRegistered)
        closeLink();
    return true;
}

WebKitProcessBrowser::~WebKitProcessBrowser()
{
    if (handler)
        handler->owner = nullptr;
    destroying = true;
    closeLink();
    if (timerRegistered)
        runLoop->unregisterTimer(handler);
    timerRegistered = false;
    // The helper quits when its socket closes; give it a moment, then end its whole group
    // (WebKit's own processes with it), so that nothing outlives the view.
    if (pid > 0 && !reaped)
    {
        const auto deadline = std::chrono::steady_clock::now() + kExitWait;
        while (!reaped && std::chrono::steady_clock::now() < deadline)
        {
            tryReap();
            if (!reaped)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!reaped)
        {
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            collected();
        }
    }
}

void WebKitProcessBrowser::collected()
{
    reaped = true;
    // What a helper that did not end cleanly could not remove.
    RemoveLeftHelperFolders(HelperTemporaryFolder(), pid);
}

void WebKitProcessBrowser::closeLink()
{
    if (fd < 0)
        return;
    if (handlerRegistered)
        runLoop->unregisterEventHandler(handler);
    handlerRegistered = false;
    ::close(fd);
    fd = -1;
    queue.Clear();
    // Results of a dead browser never come.
    pendingResults.clear();
    tryReap();
    updateTimer();
}

void WebKitProcessBrowser::updateTimer()
{
    const bool wanted = !destroying && (fd >= 0 ? !queue.Empty() : pid > 0 && !reaped);
    if (wanted && !timerRegistered && runLoop)
        timerRegistered = runLoop->registerTimer(handler, kTimerMs) == kResultOk;
    else if (!wanted && timerRegistered)
    {
        timerRegistered = false;
        runLoop->unregisterTimer(handler);
    }
}

void WebKitProcessBrowser::tryReap()
{
    if (pid <= 0 || reaped)
        return;
    int status = 0;
    // Only our own child, by its pid: the host's other children and its SIGCHLD are its own.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD))
        collected();
}

void WebKitProcessBrowser::send(const Frame& frame)
{
    if (fd < 0)
        return;
    // A helper that keeps its end open but stops reading would make the queue grow without end.
    // Frozen, it would not notice the link's end either: its whole group is ended, and reaped
    // from the timer.
    if (!queue.Push(frame))
    {
        tryReap();
        if (pid > 0 && !reaped)
            ::kill(-pid, SIGKILL);
        closeLink();
        return;
    }
    flush();
}

void WebKitProcessBrowser::flush()
{
    // What the socket does not take now, the timer tries again.
    if (fd >= 0 && !queue.Flush(fd))
        closeLink();
    else
        updateTimer();
}

void WebKitProcessBrowser::onTimer()
{
    if (fd >= 0)
    {
        flush();
        // A hang-up or error the run loop's read handler may not report.
        pollfd p{fd, 0, 0};
        if (fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0)
            onReadable();
    }
    else
    {
        tryReap();
        updateTimer();
    }
}

void WebKitProcessBrowser::onReadable()
{
    if (fd < 0)
        return;
    const std::weak_ptr<Webview* const> alive = Weak();
    const ReadEnd end = ReadFrames(fd, decoder,
                                   [&](Frame& frame)
                                   {
                                       handle(frame);
                                       // A page function may have closed the editor and deleted
                                       // this browser.
                                       return !alive.expired() && fd >= 0;
                                   });
    // End of file, an error or a broken stream: the helper is gone.
    if (end == ReadEnd::Closed)
        closeLink();
}

void WebKitProcessBrowser::handle(Frame& frame)
{
    switch (frame.type)
    {
    case FrameType::Ready:
        if (ready)
            break;
        ready = true;
        if (scaleGiven)
            send({FrameType::Scale, {}, 0, 0, 0, false, scale});
        if (auto onReady = std::exchange(options.onReady, nullptr))
            onReady(this);
        break;
    case FrameType::PageMessage:
    {
        const std::weak_ptr<Webview* const> alive = Weak();
        OnWebviewMessage(frame.text);
        if (!alive.expired())
            send({FrameType::Echo, std::move(frame.text)});
        break;
    }
    case FrameType::Result:
    {
        auto it = pendingResults.find(frame.id);
        if (it == pendingResults.end())
            break;
        auto done = std::move(it->second);
        pendingResults.erase(it);
        if (!frame.flag || !done)
            break;
        json value = json::parse(frame.text, nullptr, false);
        if (!value.is_discarded())
            done(value);
        break;
    }
    default:
        // Frames of the other direction: the helper is not speaking the protocol.
        closeLink();
        break;
    }
}

void WebKitProcessBrowser::SetTitle(const std::string& title)
{
    send({FrameType::Title, title});
}

void WebKitProcessBrowser::SetSize(int32 width, int32 height, SizeHint hint)
{
    // Limits are only kept: no window manager drags an embedded window.
    if (hint == kHintMin)
    {
        minWidth = width, minHeight = height;
        return;
    }
    if (hint == kHintMax)
    {
        maxWidth = width, maxHeight = height;
        return;
    }
    send({FrameType::Size, {}, 0, width, height});
}

void WebKitProcessBrowser::Navigate(const std::string& url)
{
    // Paths are bytes (the bundle may lie under a folder named in any encoding); frames carry
    // UTF-8 text only.
    send({FrameType::Navigate, !url.empty() && url[0] == '/' ? FileUriFromPath(url) : url});
}

void WebKitProcessBrowser::EvalJS(const std::string& script, std::function<void(const json&)> done)
{
    if (fd < 0)
        return;
    std::uint32_t id = 0;
    if (done)
    {
        id = nextEvalId++;
        if (nextEvalId == 0)
            nextEvalId = 1;
        pendingResults[id] = std::move(done);
    }
    send({FrameType::Evaluate, script, id});
}

void WebKitProcessBrowser::AddInitScript(const std::string& script)
{
    send({FrameType::InitScript, script});
}

void* WebKitProcessBrowser::GetWindowHandle()
{
    return reinterpret_cast<void*>(options.parentWindow);
}

void WebKitProcessBrowser::Terminate()
{
    closeLink();
}

void WebKitProcessBrowser::SetVisible(bool visible)
{
    send({FrameType::Visible, {}, 0, 0, 0, visible});
}

void WebKitProcessBrowser::SetContentScale(double value)
{
    if (!(value > 0.0))
        return;
    scale = value;
    scaleGiven = true;
    if (ready)
        send({FrameType::Scale, {}, 0, 0, 0, false, scale});
}

void WebKitProcessBrowser::Dispatch(std::function<void()> work)
{
    // Every caller is already on the user-interface thread.
    work();
}

} // namespace webbridge

/*
 * Supplies an X display and a pair of windows to hold a plug-in editor, and feeds that editor
 * mouse and key input. VirtualDisplay starts an Xvfb process and points DISPLAY at it;
 * EditorWindow opens whatever DISPLAY names, so it must be created after the display it should use
 * and destroyed before it. Input goes through the XTest extension, which works in root window
 * coordinates, so editor positions are translated first. PlugFrame is the plug-in's side of this:
 * it turns resize requests into window resizes and can hand out the run loop.
 */
#include "host/X11Host.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nqhost
{

using namespace Steinberg;

namespace
{

// Runs a program with the given arguments (no shell) and waits for it; true on exit status 0.
bool runProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // The argv entries point into the strings of `args`, which must stay unchanged until the
    // spawn; the list has to end with a null pointer.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // A signal can interrupt waitpid before the child ends, so EINTR means wait again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

VirtualDisplay::VirtualDisplay(int width, int height)
{
    int fds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child. The copy made on descriptor 3
    // by dup2 does not carry the flag and survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        error_ = "pipe failed";
        return;
    }
    // Xvfb writes the display number it picked to descriptor 3 and a line end.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // A width of 1280 and a height of 800 give the screen "1280x800x24", the last part being the
    // colour depth.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                     screen, "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 puts the child in a new process group of its own, so a Ctrl-C at the terminal does
    // not reach Xvfb before the destructor stops it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0)
    {
        ::close(fds[0]);
        // The destructor signals only a positive pid, so it is reset when nothing was started.
        pid = -1;
        error_ = "cannot start Xvfb (scripts/setup installs it)";
        return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The number may arrive in pieces, so reading goes on until the line end. Polling in slices of
    // 100 ms lets the 20 second deadline be noticed while nothing arrives.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0)
        {
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            // The parent has closed its write end, so a read of 0 means Xvfb closed its side, for
            // example by exiting early.
            if (n <= 0)
                break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos)
    {
        error_ = "Xvfb gave no display number";
        return;
    }
    // Output of "99" and a line end becomes the display name ":99".
    name_ = ":" + number.substr(0, number.find('\n'));
    if (const char* old = std::getenv("DISPLAY"))
    {
        hadDisplay = true;
        previousDisplay = old;
    }
    setenv("DISPLAY", name_.c_str(), 1);
}

VirtualDisplay::~VirtualDisplay()
{
    // This also covers a server that started but gave no number. Waiting after SIGTERM reaps the
    // child, so no zombie is left.
    if (pid > 0)
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    // A name is set only together with DISPLAY, so after a failed start the environment is left as
    // it was.
    if (hadDisplay)
        setenv("DISPLAY", previousDisplay.c_str(), 1);
    else if (!name_.empty())
        unsetenv("DISPLAY");
}

EditorWindow::EditorWindow(int width, int height)
{
    display_ = XOpenDisplay(nullptr);
    if (!display_)
        return;
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    topLevel_ =
        XCreateSimpleWindow(display_, root, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, 0, BlackPixel(display_, screen));
    XStoreName(display_, topLevel_, "PalvoroHost");
    // The editor window is a child that fills the top-level window, so destroyEditor can remove it
    // while the top-level window stays.
    editor_ =
        XCreateSimpleWindow(display_, topLevel_, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, 0, BlackPixel(display_, screen));
    XMapWindow(display_, editor_);
    XMapWindow(display_, topLevel_);
    XSync(display_, False);
}

EditorWindow::~EditorWindow()
{
    if (!display_)
        return;
    // Destroying the top-level window destroys its subwindows too, including the editor window if
    // it still exists.
    XDestroyWindow(display_, topLevel_);
    XCloseDisplay(display_);
}

void EditorWindow::resize(int width, int height)
{
    XResizeWindow(display_, topLevel_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (editor_)
        XResizeWindow(display_, editor_, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
    XSync(display_, False);
}

void EditorWindow::destroyEditor()
{
    if (!editor_)
        return;
    XDestroyWindow(display_, editor_);
    // Zero marks the window as gone: resize and editorChildren skip it, and pixel falls back to
    // the top-level window.
    editor_ = 0;
    XSync(display_, False);
}

std::vector<unsigned long> EditorWindow::editorChildren() const
{
    std::vector<unsigned long> out;
    if (!editor_)
        return out;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, editor_, &root, &parent, &children, &count))
    {
        // Xlib allocates the child list, so it is copied before XFree. With no children the
        // pointer is null and the copy is empty.
        out.assign(children, children + count);
        if (children)
            XFree(children);
    }
    return out;
}

std::uint32_t EditorWindow::pixel(int x, int y) const
{
    const Window root = DefaultRootWindow(display_);
    int rx = 0, ry = 0;
    Window child = 0;
    // The point is translated and read from the root window, which gives what is visible on screen
    // there, whichever nested window drew it.
    XTranslateCoordinates(display_, editor_ ? editor_ : topLevel_, root, x, y, &rx, &ry, &child);
    XImage* image = XGetImage(display_, root, rx, ry, 1, 1, AllPlanes, ZPixmap);
    // Real results are masked to 24 bits, so white is 0x00ffffff and cannot be confused with this
    // failure value.
    if (!image)
        return 0xffffffffu;
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<std::uint32_t>(value & 0xffffff);
}

bool EditorWindow::screenshot(const std::string& path) const
{
    // `import` is a separate program with its own X connection, so requests still queued here must
    // reach the server first.
    XSync(display_, False);
    return runProgram({"import", "-window", std::to_string(topLevel_), path});
}

void EditorWindow::focusTopLevel()
{
    XSetInputFocus(display_, topLevel_, RevertToParent, CurrentTime);
    XSync(display_, False);
}

void EditorWindow::click(int x, int y)
{
    const Window root = DefaultRootWindow(display_);
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(display_, editor_, root, x, y, &rx, &ry, &child);
    // The pointer is moved first because a button event lands wherever the pointer is.
    XTestFakeMotionEvent(display_, DefaultScreen(display_), rx, ry, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
}

void EditorWindow::drag(int fromX, int fromY, int toX, int toY, int steps)
{
    const Window root = DefaultRootWindow(display_);
    auto moveTo = [&](int x, int y)
    {
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(display_, editor_, root, x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(display_, DefaultScreen(display_), rx, ry, CurrentTime);
        XSync(display_, False);
        // The sync and the pause space the moves out, giving the editor time to handle them one by
        // one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    moveTo(fromX, fromY);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    // Multiplying before dividing makes the last step land exactly on the target: from 10 to 50 in
    // 4 steps gives 20, 30, 40 and 50. With zero steps the button is pressed and released at the
    // start point.
    for (int i = 1; i <= steps; ++i)
        moveTo(fromX + (toX - fromX) * i / steps, fromY + (toY - fromY) * i / steps);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
}

void EditorWindow::typeText(const std::string& text)
{
    for (char c : text)
    {
        // Keysyms for Latin-1 characters equal their codes, so 'a' is 0x61. The cast through
        // unsigned char keeps bytes above 127 from turning into huge values by sign extension.
        const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(c));
        const KeyCode code = XKeysymToKeycode(display_, sym);
        // Characters that have no key in the current keyboard mapping are skipped.
        if (code == 0)
            continue;
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }
}

PlugFrame::PlugFrame(RunLoop* loop, EditorWindow* w)
    : runLoop(loop), window(w){FUNKNOWN_CTOR}

      PlugFrame::~PlugFrame(){FUNKNOWN_DTOR}

      tresult PLUGIN_API PlugFrame::resizeView(IPlugView * view, ViewRect * newSize)
{
    if (!view || !newSize)
        return kInvalidArgument;
    // The request is recorded before the mode is looked at, so refused sizes are listed too.
    resizes.push_back(*newSize);
    if (mode == Resize::Refuse)
        return kResultFalse;
    if (window)
        window->resize(newSize->getWidth(), newSize->getHeight());
    // onSize gets a copy, so the view cannot alter the caller's rectangle. Both it and `reenter`
    // run before this call returns, so the plug-in is re-entered while still inside its own
    // resizeView request.
    ViewRect given = *newSize;
    const tresult result = mode == Resize::OnSizeInside ? view->onSize(&given) : kResultOk;
    if (reenter)
        reenter(view);
    return result;
}

tresult PLUGIN_API PlugFrame::queryInterface(const TUID iid, void** obj)
{
    if (offerRunLoop && runLoop && FUnknownPrivate::iidEqual(iid, Linux::IRunLoop_iid))
    {
        // The reference is added on behalf of the caller, who has to release it, as queryInterface
        // requires.
        runLoop->addRef();
        *obj = static_cast<Linux::IRunLoop*>(runLoop.get());
        return kResultOk;
    }
    QUERY_INTERFACE(iid, obj, FUnknown::iid, IPlugFrame)
    QUERY_INTERFACE(iid, obj, IPlugFrame_iid, IPlugFrame)
    *obj = nullptr;
    return kNoInterface;
}
IMPLEMENT_REFCOUNT(PlugFrame)

} // namespace nqhost

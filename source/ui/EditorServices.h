#pragma once

// What the page cannot do by itself and the editor does on its behalf: the open-file dialog, the
// opening of a web link in the user's browser, the forwarding of keys the page does not use to
// the host's window. All of it runs on the host's user-interface thread, and none of it waits
// for another program.

#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace PalvoroNQ
{

// What the open-file dialog shows. The filter pattern is a list of patterns separated by ';'
// ("kit.json;*.json"); "All files (*.*)" is offered after it. The start folder is used only when
// it names an existing directory. The dialog is kept above `owner` (an X11 window id; 0: none).
struct FileDialogRequest
{
    unsigned long owner = 0;
    std::string startFolder, filterName, filterPattern, title;
};

// zenity's file selection, running beside the host: started without waiting, its answer read
// and its process reaped from a run-loop timer while it is open, so the host goes on drawing while
// the user chooses. Destroying it ends a dialog that is still open. User-interface thread only.
class FileDialog
{
  public:
    enum class Start
    {
        Started,
        NoZenity, // not installed
        Failed,   // no run loop, or zenity could not be started
    };
    // Receives the chosen path (UTF-8), or an empty text when the user cancelled or zenity
    // failed; called once, from the run loop, unless the dialog is destroyed first.
    using Done = std::function<void(const std::string& path)>;

    // Null unless `started` is Started.
    static std::unique_ptr<FileDialog> show(Steinberg::Linux::IRunLoop* runLoop,
                                            const FileDialogRequest& request, Done done,
                                            Start& started);
    ~FileDialog();
    FileDialog(const FileDialog&) = delete;
    FileDialog& operator=(const FileDialog&) = delete;

    // The user has not answered yet.
    bool open() const { return pid > 0 && !finished; }

    class Handler;

  private:
    FileDialog() = default;
    void onTimer();
    // Reads what zenity has written so far.
    void drain();
    // Collects zenity's exit when it has ended; true once it has.
    bool reap();
    // Answers from the exit status, or without one from the output; after the last read.
    void finish();
    void stopWatching();

    Steinberg::IPtr<Steinberg::Linux::IRunLoop> runLoop;
    Steinberg::IPtr<Handler> handler;
    Done done;
    pid_t pid = -1;
    int fd = -1;
    bool finished = false, reaped = false, timerRegistered = false;
    // zenity ended with success; its status was collected by no one (the host ignores SIGCHLD).
    bool exitedOk = false, statusLost = false;
    // The host's window the dialog is kept above, until its window has been found.
    unsigned long owner = 0;
    int ownerLooks = 0;
    std::string output;
};

// Starts xdg-open with the link as its one argument, for texts that begin with "https://" or
// "http://" in any case (the scheme is handed on in lower case, the rest unchanged); false for
// anything else or when it cannot be started. It is not waited for; links opened earlier are
// reaped on later calls.
bool openUrlInShell(const std::string& url);

// Shift and Ctrl as one editor forwarded them: down and not yet up. X11 programs read modifiers
// from each key event's state, so the ones held travel with the keys that follow (Ctrl+Z stays
// Ctrl+Z at the host).
struct HeldModifiers
{
    unsigned mask = 0; // X11's ShiftMask and ControlMask
};

// The page's key forwarding: [down, Windows virtual-key code 1..254, extended, repeat, alt, ctrl
// held, and optionally shift held]. Sends the key press (down) or release to the host's client
// window (hostClientWindow of `window`, an X11 window id). The state carries Alt as Mod1Mask,
// the modifiers `held` remembers and those the page reports held (but a modifier's own press);
// a report of Ctrl or Shift not held clears that one first, and
// a forwarded press or release of Shift or Ctrl updates `held`. The extended and repeat flags
// mean nothing on X11. False for a missing window, bad arguments, a code without a key on this
// display, or any X error.
bool postKeyToHostWindow(void* window, const nlohmann::json& params, HeldModifiers& held);

// The host's window that holds the X11 window `window`, as the desktop knows it: the highest
// ancestor a window manager marked with WM_STATE (its client window), else the ancestor just
// below the root. 0 for a window that is gone or when there is no display.
unsigned long hostClientWindow(unsigned long window);

// Marks the top-level window of process `pid` (its _NET_WM_PID) as transient for `owner`, so that
// the window manager keeps it above that window. False while the process shows no such window.
bool keepProcessWindowAbove(long pid, unsigned long owner);

// The keysym of a Windows virtual-key code, 0 when it has none.
unsigned long keysymForVirtualKey(std::int32_t code);

} // namespace PalvoroNQ

#pragma once

// The open-file dialog the editor shows on the page's behalf: zenity's file selection on Linux,
// running beside the host; the system's modal IFileOpenDialog on Windows. User-interface thread
// only; it never waits for another program.

#include "vst3/RunLoop.h"

#include "pluginterfaces/base/smartpointer.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace PalvoroNQ::platform
{

// What the open-file dialog shows. The filter pattern is a list of patterns separated by ';'
// ("kit.json;*.json"); "All files (*.*)" is offered after it. The start folder is used only when
// it names an existing directory. The dialog is kept above `owner` (an X11 window id, on Windows
// an HWND; 0: none).
struct FileDialogRequest
{
    unsigned long owner = 0;
    std::string startFolder, filterName, filterPattern, title;
};

// zenity's file selection, running beside the host: started without waiting, its answer read
// and its process reaped from a run-loop timer while it is open, so the host goes on drawing while
// the user chooses. Destroying it ends a dialog that is still open. User-interface thread only.
// On Windows the dialog is modal (the host's messages are dispatched meanwhile) and COM is set
// up as a single-threaded apartment for each one: show returns Started once the user has closed
// it and `done` has been called, and no object; a dialog asked for while one is open is Failed.
class FileDialog
{
  public:
    enum class Start
    {
        Started,
        NoZenity, // not installed
        Failed,   // no run loop, or zenity could not be started
    };
    // Receives the chosen path (UTF-8), or an empty text when the user cancelled or the dialog
    // failed; called once, from the run loop, unless the dialog is destroyed first (on Windows
    // from show, before it returns).
    using Done = std::function<void(const std::string& path)>;

    // Null unless `started` is Started; always null on Windows.
    static std::unique_ptr<FileDialog> show(Steinberg::Linux::IRunLoop* runLoop,
                                            const FileDialogRequest& request, Done done,
                                            Start& started);
    ~FileDialog();
    FileDialog(const FileDialog&) = delete;
    FileDialog& operator=(const FileDialog&) = delete;

    // The user has not answered yet.
    bool open() const { return pid > 0 && !finished; }

    // The run loop's timer: it calls the dialog while the dialog lives.
    class Handler : public Steinberg::Linux::ITimerHandler
    {
      public:
        explicit Handler(FileDialog* owner) : owner(owner) { FUNKNOWN_CTOR }
        virtual ~Handler() { FUNKNOWN_DTOR }

        void PLUGIN_API onTimer() override;

        DECLARE_FUNKNOWN_METHODS

        FileDialog* owner;
    };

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

} // namespace PalvoroNQ::platform

#include "ui/EditorServices.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

extern char** environ;

namespace PalvoroNQ
{

namespace
{

// "kit.json;*.json" as zenity wants it: "kit.json *.json".
std::string zenityPatterns(const std::string& pattern)
{
    std::string out;
    std::size_t start = 0;
    while (start <= pattern.size())
    {
        std::size_t end = pattern.find(';', start);
        if (end == std::string::npos)
            end = pattern.size();
        if (end > start)
        {
            if (!out.empty())
                out += ' ';
            out.append(pattern, start, end - start);
        }
        start = end + 1;
    }
    return out;
}

bool isDirectory(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(std::filesystem::path(path), ec);
}

struct SpawnActions
{
    posix_spawn_file_actions_t actions;
    bool ok;
    SpawnActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions()
    {
        if (ok)
            posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// How often an open dialog is looked at. A timer rather than a watch on its output alone: run
// loops differ in whether they report a pipe whose writer has gone without writing.
constexpr Steinberg::Linux::TimerInterval kPollIntervalMs = 30;
// How many ticks the dialog's window is looked for (about 20 seconds).
constexpr int kOwnerLooks = 20000 / kPollIntervalMs;

// Links started earlier whose xdg-open may not have ended yet.
std::mutex linkMutex;
std::vector<pid_t> linkProcesses;

void reapFinishedLinks()
{
    std::erase_if(linkProcesses,
                  [](pid_t pid)
                  {
                      const pid_t r = waitpid(pid, nullptr, WNOHANG);
                      return r == pid || (r < 0 && errno == ECHILD);
                  });
}

} // namespace

class FileDialog::Handler : public Steinberg::Linux::ITimerHandler
{
  public:
    explicit Handler(FileDialog* owner) : owner(owner) { FUNKNOWN_CTOR }
    virtual ~Handler() { FUNKNOWN_DTOR }

    void PLUGIN_API onTimer() override
    {
        // The run loop may drop its reference while the dialog finishes.
        Steinberg::IPtr<Handler> keep(this);
        if (owner != nullptr)
            owner->onTimer();
    }

    DECLARE_FUNKNOWN_METHODS

    FileDialog* owner;
};

IMPLEMENT_REFCOUNT(FileDialog::Handler)

Steinberg::tresult PLUGIN_API FileDialog::Handler::queryInterface(const Steinberg::TUID iid,
                                                                  void** obj)
{
    QUERY_INTERFACE(iid, obj, Steinberg::FUnknown::iid, Steinberg::Linux::ITimerHandler)
    QUERY_INTERFACE(iid, obj, Steinberg::Linux::ITimerHandler::iid, Steinberg::Linux::ITimerHandler)
    *obj = nullptr;
    return Steinberg::kNoInterface;
}

std::unique_ptr<FileDialog> FileDialog::show(Steinberg::Linux::IRunLoop* runLoop,
                                             const FileDialogRequest& request, Done done,
                                             Start& started)
{
    started = Start::Failed;
    if (runLoop == nullptr)
        return nullptr;
    std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + request.title};
    // Above the host's window and modal to it, so it cannot open behind the host. zenity's file
    // selection does not act on --attach (its other dialogs do): the window is also marked
    // transient for the host's window here once it shows.
    if (request.owner != 0)
        args.push_back("--attach=" + std::to_string(request.owner));
    args.push_back("--modal");
    // The trailing slash makes zenity open the folder rather than propose it as the file name.
    if (isDirectory(request.startFolder))
        args.push_back("--filename=" + (request.startFolder.ends_with('/')
                                            ? request.startFolder
                                            : request.startFolder + "/"));
    args.push_back("--file-filter=" + request.filterName + " | " +
                   zenityPatterns(request.filterPattern));
    args.push_back("--file-filter=All files (*.*) | *");

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    // zenity's end blocks as usual; only ours must not.
    fcntl(pipeFds[1], F_SETFL, 0);
    SpawnActions spawn;
    // Its output on our pipe, and none of the host's other descriptors.
    const bool prepared =
        spawn.ok &&
        posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&spawn.actions, pipeFds[1], 1) == 0 &&
        posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3) == 0;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawnError =
        prepared ? posix_spawnp(&pid, argv[0], &spawn.actions, nullptr, argv.data(), environ)
                 : EINVAL;
    close(pipeFds[1]);
    if (spawnError != 0)
    {
        close(pipeFds[0]);
        if (spawnError == ENOENT)
            started = Start::NoZenity;
        return nullptr;
    }

    std::unique_ptr<FileDialog> dialog(new FileDialog());
    dialog->runLoop = runLoop;
    dialog->handler = Steinberg::owned(new Handler(dialog.get()));
    dialog->done = std::move(done);
    dialog->pid = pid;
    dialog->fd = pipeFds[0];
    dialog->owner = request.owner;
    dialog->timerRegistered =
        runLoop->registerTimer(dialog->handler, kPollIntervalMs) == Steinberg::kResultOk;
    if (!dialog->timerRegistered)
        // Unwatched, the dialog would never answer: the destructor ends it.
        return nullptr;
    started = Start::Started;
    return dialog;
}

FileDialog::~FileDialog()
{
    stopWatching();
    if (pid > 0 && !reaped)
    {
        // Still open (its editor is closing): end it. A killed process exits at once.
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
    }
}

void FileDialog::stopWatching()
{
    if (handler)
    {
        handler->owner = nullptr;
        if (timerRegistered)
            runLoop->unregisterTimer(handler);
    }
    timerRegistered = false;
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void FileDialog::drain()
{
    std::array<char, 4096> buffer;
    while (fd >= 0)
    {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n > 0)
            output.append(buffer.data(), static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // more may come
        else
        {
            close(fd); // the end of the output
            fd = -1;
        }
    }
}

void FileDialog::onTimer()
{
    if (finished)
        return;
    // Read as it comes, so that zenity never waits on a full pipe.
    drain();
    if (!reap())
    {
        // Its window shows within a second or so; a few looks a second, for a while.
        if (owner != 0 && ownerLooks < kOwnerLooks && ownerLooks++ % 3 == 0 &&
            keepProcessWindowAbove(pid, owner))
            owner = 0;
        return;
    }
    drain();
    finish();
}

bool FileDialog::reap()
{
    if (reaped)
        return true;
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR))
        return false; // not yet exited
    reaped = true;
    // A host that ignores SIGCHLD leaves no status to read (ECHILD): the output decides, once
    // the last of it has been read.
    statusLost = r < 0 && errno == ECHILD;
    exitedOk = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return true;
}

void FileDialog::finish()
{
    if (finished)
        return;
    finished = true;
    stopWatching();
    // Decided only now: zenity may have written its answer and ended between a read and the
    // look at its exit.
    const bool chosen = statusLost ? !output.empty() : exitedOk;
    std::string path = chosen ? output : std::string();
    if (path.ends_with('\n'))
        path.pop_back();
    if (path.ends_with('\r'))
        path.pop_back();
    // Last: the callback may destroy this dialog.
    Done callback = std::move(done);
    if (callback)
        callback(path);
}

namespace
{

// "https://" or "http://" in any case, as the update answer keeps it: the link with its scheme
// in lower case (what every browser and URL handler knows) and the rest as it came; empty for
// any other text.
std::string webLink(const std::string& url)
{
    for (const std::string_view scheme : {"https://", "http://"})
        if (url.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), url.begin(),
                       [](char a, char b)
                       { return a == std::tolower(static_cast<unsigned char>(b)); }))
            return std::string(scheme) + url.substr(scheme.size());
    return {};
}

} // namespace

bool openUrlInShell(const std::string& url)
{
    std::string link = webLink(url);
    if (link.empty())
        return false;
    std::lock_guard<std::mutex> lock(linkMutex);
    reapFinishedLinks();
    SpawnActions spawn;
    // The browser it starts may outlive the host: none of the host's descriptors go with it.
    if (!spawn.ok ||
        posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3) != 0)
        return false;
    char program[] = "xdg-open";
    char* argv[] = {program, link.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, program, &spawn.actions, nullptr, argv, environ) != 0)
        return false;
    linkProcesses.push_back(pid);
    return true;
}

} // namespace PalvoroNQ

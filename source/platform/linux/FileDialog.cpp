#include "platform/FileDialog.h"

#include "platform/KeyForwarding.h"
#include "platform/linux/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace PalvoroNQ::platform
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

// How often an open dialog is looked at. A timer rather than a watch on its output alone: run
// loops differ in whether they report a pipe whose writer has gone without writing.
constexpr Steinberg::Linux::TimerInterval kPollIntervalMs = 30;
// How many ticks the dialog's window is looked for (about 20 seconds).
constexpr int kOwnerLooks = 20000 / kPollIntervalMs;

} // namespace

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

} // namespace PalvoroNQ::platform

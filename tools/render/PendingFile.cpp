#include "render/PendingFile.h"

#include "render/RenderError.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace nqrender
{

namespace
{
// The permissions an ordinary new file gets; mkstemp would leave it private to the user.
mode_t ordinaryFileMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}
// The temporary files of the pending outputs, for the signal handler: a run stopped with Ctrl-C
// or by a script's time-out leaves no temporary file behind either. Each slot holds a copy of
// the path that whoever takes it out of the slot (the handler or the owner) removes.
std::array<std::atomic<char*>, 8> pendingPaths{};
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void removePendingAndDie(int signal)
{
    for (std::atomic<char*>& slot : pendingPaths)
        if (char* path = slot.exchange(nullptr))
            unlink(path);
    // Ends as the signal would have ended the process, so the caller sees why.
    struct sigaction fallback
    {
    };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void installCleanupHandlers()
{
    static const bool installed = []
    {
        for (const int signal : kCleanupSignals)
        {
            struct sigaction current
            {
            };
            // A signal the caller chose to ignore stays ignored.
            if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
                continue;
            struct sigaction action
            {
            };
            action.sa_handler = removePendingAndDie;
            sigemptyset(&action.sa_mask);
            for (const int other : kCleanupSignals)
                sigaddset(&action.sa_mask, other);
            sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// The slot's path, if the handler has not taken it; it is then the caller's to free.
char* takeSlot(int slot)
{
    return slot >= 0 ? pendingPaths[static_cast<std::size_t>(slot)].exchange(nullptr) : nullptr;
}

// Writes the whole of the file at `from` into the device or pipe at `to` (a pipe's writer waits
// for its reader).
void copyInto(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        failed("output " + to + ": " + std::strerror(errno));
    const int out = open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0)
    {
        const int error = errno;
        close(in);
        failed("output " + to + ": " + std::strerror(error));
    }
    std::vector<char> buffer(1 << 16);
    int error = 0;
    for (;;)
    {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            error = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < got && error == 0;)
        {
            const ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (put > 0)
                done += put;
            else if (put < 0 && errno != EINTR)
                error = errno;
        }
        if (error != 0)
            break;
    }
    close(in);
    if (close(out) != 0 && error == 0)
        error = errno;
    if (error != 0)
        failed("output " + to + ": " + std::strerror(error));
}

} // namespace

PendingFile::PendingFile(std::string target) : target_(std::move(target))
{
    struct stat info
    {
    };
    const bool exists = stat(target_.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode))
        badInput("output " + target_ + ": is a folder");
    writeInto = exists && !S_ISREG(info.st_mode);
    const auto slash = target_.find_last_of('/');
    std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (writeInto)
    {
        const char* temporaryFolder = std::getenv("TMPDIR");
        folder = temporaryFolder != nullptr && temporaryFolder[0] == '/' ? temporaryFolder : "/tmp";
        folder += '/';
    }
    std::string pattern = folder + "." + name + ".partial-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    installCleanupHandlers();
    // A signal between creating the file and entering it in a slot would leave the file behind:
    // the cleanup signals wait until the handler can see it.
    sigset_t cleanupSignals, previous;
    sigemptyset(&cleanupSignals);
    for (const int signal : kCleanupSignals)
        sigaddset(&cleanupSignals, signal);
    pthread_sigmask(SIG_BLOCK, &cleanupSignals, &previous);
    const int fd = mkstemp(buffer.data());
    const int error = errno;
    if (fd >= 0)
    {
        char* copy = strdup(buffer.data());
        for (std::size_t i = 0; copy != nullptr && i < pendingPaths.size() && slot < 0; ++i)
        {
            char* expected = nullptr;
            if (pendingPaths[i].compare_exchange_strong(expected, copy))
                slot = static_cast<int>(i);
        }
        if (slot < 0)
            std::free(copy);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0)
        badInput("output " + target_ + ": " + std::strerror(error));
    fchmod(fd, ordinaryFileMode());
    close(fd);
    temporary_ = buffer.data();
}

PendingFile::~PendingFile()
{
    std::free(takeSlot(slot));
    if (!committed)
        std::remove(temporary_.c_str());
}

void PendingFile::commit()
{
    if (writeInto)
        copyInto(temporary_, target_);
    else if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
        failed("output " + target_ + ": " + std::strerror(errno));
    committed = true;
    if (writeInto)
        std::remove(temporary_.c_str());
    std::free(takeSlot(slot));
    slot = -1;
}

void writeBytes(const PendingFile& file, const std::string& bytes)
{
    std::ofstream out(file.temporaryPath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        failed("output " + file.target() + ": write failed");
}

} // namespace nqrender

#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace PalvoroNQ::platform
{

namespace fs = std::filesystem;

RegularFileReader::RegularFileReader(const fs::path& path)
{
    struct stat before = {};
    if (path.empty() || ::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
        return;
    // Non-blocking: should a pipe take the file's place after the check, opening it does not
    // wait for a writer, and the check below refuses it.
    const int handle = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0)
        return;
    struct stat opened = {};
    if (::fstat(handle, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0)
    {
        ::close(handle);
        return;
    }
    handle_ = handle;
    size_ = static_cast<std::uint64_t>(opened.st_size);
}

RegularFileReader::~RegularFileReader()
{
    if (handle_ >= 0)
        ::close(handle_);
}

std::int64_t RegularFileReader::read(void* data, std::size_t count) noexcept
{
    if (handle_ < 0)
        return -1;
    for (;;)
    {
        const ssize_t n = ::read(handle_, data, count);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -1;
    }
}

namespace
{

// A name no other writer in any process picks: random bits drawn once per process, then a
// counter.
std::string uniqueSuffix()
{
    static const std::uint64_t processBits = []
    {
        std::random_device device;
        const auto clock =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
               (clock * 0x9E3779B97F4A7C15u);
    }();
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t value = processBits + counter.fetch_add(1) * 0xD1B54A32D192ED03u;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool writeAll(int handle, std::string_view bytes)
{
    while (!bytes.empty())
    {
        const ssize_t n = ::write(handle, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

fs::path temporaryPrefixFor(const fs::path& target)
{
    // Kept short enough that a target whose name is near the system's limit can still be
    // written.
    std::string name = target.filename().string();
    if (name.size() > 200)
        name.resize(200);
    return target.parent_path() / (name + ".tmp-");
}

bool replaceFile(const fs::path& target, std::string_view contents, LineEnds)
{
    // On this system a text's line ends are written as they are.
    if (target.empty() || !target.has_filename())
        return false;
    fs::path temporary;
    int handle = -1;
    for (int attempt = 0; attempt < 8 && handle < 0; ++attempt)
    {
        temporary = temporaryPrefixFor(target);
        temporary += uniqueSuffix();
        // O_EXCL also refuses a link of that name, wherever it points.
        handle =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (handle < 0 && errno != EEXIST)
            return false;
    }
    if (handle < 0)
        return false;
    const bool written = writeAll(handle, contents);
    const bool closed = ::close(handle) == 0;
    if (written && closed && ::rename(temporary.c_str(), target.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

} // namespace PalvoroNQ::platform

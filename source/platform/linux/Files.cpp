#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
        temporary += uniqueTemporarySuffix();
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

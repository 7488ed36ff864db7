#pragma once

// The two file operations that must not trust what the user folder holds: reading a file that
// may turn out to be a pipe, a device or a folder, and replacing a file whose name, or the
// temporary name beside it, may already be taken by a link.
//
// Both run on whichever thread calls them and keep no state but a process-wide counter for
// temporary names.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace PalvoroNQ::platform
{

// A regular file open for reading. Anything else (a named pipe, a device, a socket, a folder)
// is refused by its type before it is opened, and the opened file's type is checked again, so
// that a pipe never blocks the caller waiting for a writer. Links are followed.
class RegularFileReader
{
  public:
    explicit RegularFileReader(const std::filesystem::path& path);
    ~RegularFileReader();
    RegularFileReader(const RegularFileReader&) = delete;
    RegularFileReader& operator=(const RegularFileReader&) = delete;

    bool isOpen() const noexcept { return handle_ >= 0; }
    // The size when the file was opened.
    std::uint64_t size() const noexcept { return size_; }
    // Reads up to `count` bytes at the current position: the number read, 0 at the end of the
    // file, -1 on an error.
    std::int64_t read(void* data, std::size_t count) noexcept;

  private:
    int handle_ = -1;
    std::uint64_t size_ = 0;
};

// How the bytes of a replacing write reach the file: unchanged, or as a text whose '\n' line
// ends become the platform's (a carriage return and a line feed on Windows).
enum class LineEnds
{
    asGiven,
    platform,
};

// Replaces `target` with `contents` as a whole. The bytes go to a new file of a unique name in
// the target's folder ("<name>.tmp-" and sixteen hexadecimal digits), created exclusively so
// that no existing file or link is ever opened, written and checked, then renamed over the
// target. A link at the target is replaced, never followed. On any failure the temporary file
// is removed, the target stays as it was and the result is false.
bool replaceFile(const std::filesystem::path& target, std::string_view contents,
                 LineEnds lineEnds = LineEnds::asGiven);

// The prefix of every temporary name replaceFile uses for `target`.
std::filesystem::path temporaryPrefixFor(const std::filesystem::path& target);

// Sixteen hexadecimal digits that end a temporary name, ones no other writer in any process
// picks: random bits drawn once per process, then a counter.
std::string uniqueTemporarySuffix();

} // namespace PalvoroNQ::platform

#include "platform/Files.h"

#include "platform/windows/Wide.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <string>

namespace PalvoroNQ::platform
{

namespace fs = std::filesystem;

RegularFileReader::RegularFileReader(const fs::path& path)
{
    if (path.empty())
        return;
    const std::wstring name = windows::systemPath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return;
    // Shared for deleting too: a file being read must not make a writer's rename of its
    // replacement over it, or the reader itself, fail.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    // A named pipe, a console or a device may stand where a file was: only a disk file that is
    // not a folder is read.
    BY_HANDLE_FILE_INFORMATION information = {};
    LARGE_INTEGER size = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        !GetFileSizeEx(file, &size) || size.QuadPart < 0)
    {
        CloseHandle(file);
        return;
    }
    const int handle = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (handle < 0)
    {
        CloseHandle(file);
        return;
    }
    handle_ = handle;
    size_ = static_cast<std::uint64_t>(size.QuadPart);
}

RegularFileReader::~RegularFileReader()
{
    if (handle_ >= 0)
        _close(handle_);
}

std::int64_t RegularFileReader::read(void* data, std::size_t count) noexcept
{
    if (handle_ < 0)
        return -1;
    const unsigned chunk = count > INT_MAX ? INT_MAX : static_cast<unsigned>(count);
    return _read(handle_, data, chunk);
}

namespace
{

bool writeAll(HANDLE file, std::string_view bytes)
{
    while (!bytes.empty())
    {
        const DWORD chunk =
            bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// The text with every '\n' that has no '\r' before it written as "\r\n".
std::string withPlatformLineEnds(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

// Renames the temporary file over the target. A target another program holds open for a moment
// (a virus scanner, a backup, a reader of ours) refuses the rename: it is tried again for up to
// some 200 ms before the write counts as failed.
bool renameOver(const std::wstring& temporary, const std::wstring& target)
{
    constexpr int kAttempts = 20;
    for (int attempt = 0;; ++attempt)
    {
        if (MoveFileExW(temporary.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            attempt + 1 == kAttempts)
            return false;
        Sleep(10);
    }
}

} // namespace

bool replaceFile(const fs::path& target, std::string_view contents, LineEnds lineEnds)
{
    if (target.empty() || !target.has_filename())
        return false;
    std::string converted;
    if (lineEnds == LineEnds::platform)
    {
        converted = withPlatformLineEnds(contents);
        contents = converted;
    }
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 8 && file == INVALID_HANDLE_VALUE; ++attempt)
    {
        temporary = windows::systemPath(temporaryPrefixFor(target)) +
                    windows::widen(uniqueTemporarySuffix());
        // CREATE_NEW refuses any existing name, a link of that name too.
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool written = writeAll(file, contents);
    const bool closed = CloseHandle(file) != 0;
    const std::wstring targetName = windows::systemPath(target);
    if (written && closed && renameOver(temporary, targetName))
        return true;
    DeleteFileW(temporary.c_str());
    return false;
}

} // namespace PalvoroNQ::platform

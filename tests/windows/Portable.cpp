// The Windows side of tests/support/Portable.h.
#include "support/Portable.h"

#include <windows.h>

#include <process.h>

namespace portable
{

namespace
{

// Building the path from char8_t text makes fs::path decode it as UTF-8 rather than in the
// process's code page.
std::wstring wide(const std::string& utf8)
{
    return fs::path(std::u8string(utf8.begin(), utf8.end())).native();
}

} // namespace

std::optional<std::string> getEnv(const char* name)
{
    const std::wstring key = wide(name);
    const DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    // Only a variable that is not found answers nullopt; any other zero answers an empty string.
    if (size == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    std::wstring value(size, L'\0');
    // The sizing call counts the terminating null and this one does not, so "abc" gives 4, then 3,
    // and the resize drops the terminator.
    value.resize(GetEnvironmentVariableW(key.c_str(), value.data(), size));
    const std::u8string text = fs::path(value).u8string();
    return std::string(text.begin(), text.end());
}

void setEnv(const char* name, const std::optional<std::string>& value)
{
    // A null value removes the variable.
    SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

int processId()
{
    return _getpid();
}

HeldOpen::HeldOpen(const fs::path& path)
{
    // Share mode 0 makes other opens of the file fail while this handle lives.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

HeldOpen::~HeldOpen()
{
    if (handle_ != nullptr)
        CloseHandle(handle_);
}

} // namespace portable

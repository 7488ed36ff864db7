/*
 * Converts between UTF-8 and UTF-16 with two system calls each way: the first measures, the second
 * fills a string of exactly that size. Malformed input fails the measuring call and gives an empty
 * string.
 */
#include "platform/windows/Wide.h"

#include <windows.h>

#include <climits>

namespace PalvoroNQ::platform::windows
{

std::wstring widen(std::string_view utf8)
{
    // The system calls take an int length and fail on 0, so both cases end before the cast.
    if (utf8.empty() || utf8.size() > INT_MAX)
        return {};
    const int size = static_cast<int>(utf8.size());
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (count <= 0)
        return {};
    // The input length was passed explicitly, so count includes no terminating null.
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), count);
    return wide;
}

std::string narrow(std::wstring_view utf16)
{
    if (utf16.empty() || utf16.size() > INT_MAX)
        return {};
    const int size = static_cast<int>(utf16.size());
    const int count = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size,
                                          nullptr, 0, nullptr, nullptr);
    if (count <= 0)
        return {};
    std::string text(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size, text.data(), count,
                        nullptr, nullptr);
    return text;
}

} // namespace PalvoroNQ::platform::windows

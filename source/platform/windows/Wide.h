#pragma once

// UTF-8 (how every path and text is held) to UTF-16 (what the system's wide calls take) and
// back, for the Windows services only. Never through the ANSI code page.

#include <filesystem>
#include <string>
#include <string_view>

namespace PalvoroNQ::platform::windows
{

// Empty for an empty or malformed text.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A path's UTF-16 form with '\' separators, ready for a wide system call.
inline std::wstring systemPath(const std::filesystem::path& path)
{
    return path.native();
}

} // namespace PalvoroNQ::platform::windows

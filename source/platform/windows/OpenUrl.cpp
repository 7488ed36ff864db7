#include "platform/OpenUrl.h"

#include "platform/windows/Wide.h"

#include <windows.h>

#include <shellapi.h>

namespace PalvoroNQ::platform
{

bool openWebLink(std::string link)
{
    const std::wstring wide = windows::widen(link);
    if (wide.empty())
        return false;
    // The shell's answer above 32 means it started opening the link.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

} // namespace PalvoroNQ::platform

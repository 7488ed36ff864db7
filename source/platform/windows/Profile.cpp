/*
 * Finds two of the user's folders through Windows and returns each as UTF-8, or an empty string
 * when the system gives none or the path is not absolute.
 */
#include "platform/Profile.h"

#include "platform/windows/Wide.h"

#include <windows.h>

#include <shlobj.h>

#include <cwctype>

namespace PalvoroNQ::platform
{

namespace
{

// "C:\..." or "\\server\...": a folder that does not depend on the working directory.
bool isAbsolute(std::wstring_view path)
{
    if (path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' &&
        (path[2] == L'\\' || path[2] == L'/'))
        return true;
    return path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
}

} // namespace

std::string EnvironmentProfileService::profileFolder() const
{
    const DWORD size = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", value.data(), size);
    // The measuring call counts the terminating null and this one does not: a value of 8
    // characters gives size 9, then length 8. A length at or above size means the variable grew
    // between the two calls and was not copied whole.
    if (length == 0 || length >= size)
        return {};
    value.resize(length);
    return isAbsolute(value) ? windows::narrow(value) : std::string();
}

std::string EnvironmentProfileService::localAppDataFolder() const
{
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
        return {};
    return isAbsolute(folder) ? windows::narrow(folder) : std::string();
}

} // namespace PalvoroNQ::platform

#include "platform/ModulePath.h"

#include "platform/windows/Wide.h"

#include <windows.h>

#include <shlwapi.h>

#include <algorithm>
#include <vector>

namespace PalvoroNQ::platform
{

namespace
{

void anchor() {}

// The module that holds this code, without taking a reference on it.
HMODULE thisModule()
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&anchor), &module))
        return nullptr;
    return module;
}

// The module file's full path, without a length limit.
std::wstring moduleFile()
{
    HMODULE module = thisModule();
    if (module == nullptr)
        return {};
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;)
    {
        const DWORD length =
            GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        if (buffer.size() >= 32768)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring fullPath(const std::wstring& path)
{
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return {};
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size)
        return {};
    full.resize(length);
    return full;
}

// Cuts the last part of `path` (PathRemoveFileSpecW keeps the root).
std::wstring parentFolder(std::wstring path)
{
    path.push_back(L'\0');
    if (!PathRemoveFileSpecW(path.data()))
        return {};
    path.resize(wcslen(path.c_str()));
    return path;
}

// The UTF-8 form with '/' separators.
std::string utf8WithSlashes(const std::wstring& path)
{
    std::string text = windows::narrow(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

} // namespace

std::string LoadedModulePathService::modulePath() const
{
    const std::wstring file = moduleFile();
    if (file.empty())
        return {};
    const std::wstring full = fullPath(file);
    return utf8WithSlashes(full.empty() ? file : full);
}

std::string LoadedModulePathService::resourcesFolder() const
{
    const std::wstring file = moduleFile();
    if (file.empty())
        return {};
    const std::wstring folder = parentFolder(fullPath(file));
    if (folder.empty())
        return {};
    const std::wstring contents = parentFolder(folder);
    if (contents.empty() || contents == folder)
        return {};
    std::wstring resources = contents;
    if (resources.back() != L'\\')
        resources += L'\\';
    return utf8WithSlashes(resources + L"Resources");
}

} // namespace PalvoroNQ::platform

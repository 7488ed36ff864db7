#include "host/HostSystem.h"
#include "platform/windows/Wide.h"

#include <windows.h>

#include <vector>

namespace nqhost
{

const char* const kModuleEntryName = "InitDll";
const char* const kModuleExitName = "ExitDll";

namespace
{

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

std::string bundleModulePath(const std::string& bundlePath)
{
    std::string folder = bundlePath;
    while (!folder.empty() && isSeparator(folder.back()))
        folder.pop_back();
    // The module file has the bundle's suffix too: it is known by the folder it lies in.
    const std::string arch = "x86_64-win";
    const auto slash = folder.find_last_of("/\\");
    const std::string parent = slash == std::string::npos ? "" : folder.substr(0, slash);
    if (parent.size() >= arch.size() &&
        parent.compare(parent.size() - arch.size(), arch.size(), arch) == 0 &&
        (parent.size() == arch.size() || isSeparator(parent[parent.size() - arch.size() - 1])))
        return folder;
    std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0)
        name.resize(name.size() - 5);
    return folder + "/Contents/" + arch + "/" + name + ".vst3";
}

void* openModuleFile(const std::string& path, std::string& error)
{
    // LoadLibraryW wants '\' separators; a path from the build (Z:-relative under Wine) is made
    // whole first, so that the loader never searches for it.
    std::wstring wide = PalvoroNQ::platform::windows::widen(path);
    for (wchar_t& c : wide)
        if (c == L'/')
            c = L'\\';
    std::vector<wchar_t> full(32768);
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length > 0 && length < full.size())
        wide.assign(full.data(), length);
    HMODULE module = LoadLibraryW(wide.c_str());
    if (module == nullptr)
        error = "LoadLibraryW " + path + ": error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* moduleFileSymbol(void* handle, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void closeModuleFile(void* handle)
{
    FreeLibrary(static_cast<HMODULE>(handle));
}

bool callModuleEntry(void* entry, void* /*handle*/)
{
    return reinterpret_cast<bool (*)()>(entry)();
}

bool callModuleExit(void* exit)
{
    return reinterpret_cast<bool (*)()>(exit)();
}

// Windows hosts offer no run loop: no plug-in registers a descriptor there.
bool descriptorReadable(int /*fd*/)
{
    return false;
}

const bool kSystemTimers = true;

int dispatchThreadMessages(std::vector<std::uintptr_t>* timers)
{
    int count = 0;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
    {
        if (message.message == WM_TIMER && timers != nullptr)
            timers->push_back(static_cast<std::uintptr_t>(message.wParam));
        TranslateMessage(&message);
        DispatchMessageW(&message);
        ++count;
    }
    return count;
}

} // namespace nqhost

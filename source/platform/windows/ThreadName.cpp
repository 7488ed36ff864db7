#include "platform/ThreadName.h"

#include "platform/windows/Wide.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace PalvoroNQ::platform
{

namespace
{

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on (and not in every Wine): looked up once.
SetThreadDescriptionFunction setThreadDescription()
{
    static const SetThreadDescriptionFunction function = []
    {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr)
            return SetThreadDescriptionFunction(nullptr);
        return reinterpret_cast<SetThreadDescriptionFunction>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    }();
    return function;
}

} // namespace

void nameThisThread(const char* name) noexcept
{
    if (name == nullptr)
        return;
    // The same cut as on Linux, so that a thread has one name on both systems.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    if (auto function = setThreadDescription(); function != nullptr)
    {
        try
        {
            const std::wstring wide = windows::widen(cut);
            function(GetCurrentThread(), wide.c_str());
        }
        catch (...)
        {
        }
    }
}

} // namespace PalvoroNQ::platform

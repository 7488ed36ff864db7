#include "platform/KeyForwarding.h"

#include "platform/windows/Window.h"

#include <windows.h>

#include <cstdint>

namespace PalvoroNQ::platform
{

bool sendKeyToHostWindow(void* window, const HostKey& key, HeldModifiers&)
{
    if (window == nullptr || key.code < 1 || key.code > 254)
        return false;
    // The browser's parent: the host's window that holds the editor.
    const HWND target = GetAncestor(static_cast<HWND>(window), GA_PARENT);
    if (target == nullptr || target == GetDesktopWindow())
        return false;
    const auto code = static_cast<UINT>(key.code);
    std::uint32_t bits = (MapVirtualKeyW(code, MAPVK_VK_TO_VSC) & 0xFFu) << 16 | 1u;
    if (key.extended)
        bits |= 1u << 24;
    if (key.alt)
        bits |= 1u << 29;
    if (!key.down || key.repeat)
        bits |= 1u << 30;
    if (!key.down)
        bits |= 1u << 31;
    // Alt without Ctrl (which would make AltGr) and F10 are the system's keys: the host's menu.
    const bool system = (key.alt && !key.ctrlHeld) || code == VK_F10;
    const UINT message =
        system ? (key.down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (key.down ? WM_KEYDOWN : WM_KEYUP);
    return PostMessageW(target, message, code, static_cast<LPARAM>(bits)) != 0;
}

unsigned long hostClientWindow(unsigned long window)
{
    const HWND handle = windows::windowHandle(window);
    if (handle == nullptr || !IsWindow(handle))
        return 0;
    return windows::windowNumber(GetAncestor(handle, GA_ROOT));
}

bool keepProcessWindowAbove(long, unsigned long)
{
    return false;
}

} // namespace PalvoroNQ::platform

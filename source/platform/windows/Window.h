#pragma once

// A window as the platform's interfaces carry it (a number, as X11 window ids are) and as the
// Windows services use it (an HWND). Window handles are 32-bit values on 64-bit Windows too, so
// the number holds one whole; it is sign-extended back, as the system does.

#include <windows.h>

#include <cstdint>

namespace PalvoroNQ::platform::windows
{

inline HWND windowHandle(unsigned long number)
{
    return reinterpret_cast<HWND>(
        static_cast<std::intptr_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(number))));
}

inline unsigned long windowNumber(HWND window)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
}

} // namespace PalvoroNQ::platform::windows

#pragma once

// The host's window as the editor reaches it: forwarding the keys the page does not use, and
// keeping a helper program's window above the host's. On Linux this is X11, on a display
// connection of its own with X errors trapped, and a window is an X11 window id; on Windows
// nothing is forwarded yet. User-interface thread.

#include <cstdint>
#include <optional>

namespace PalvoroNQ::platform
{

// Shift and Ctrl as one editor forwarded them: down and not yet up. X11 programs read modifiers
// from each key event's state, so the ones held travel with the keys that follow (Ctrl+Z stays
// Ctrl+Z at the host).
struct HeldModifiers
{
    unsigned mask = 0; // X11's ShiftMask and ControlMask
};

// One key as the page reports it: pressed or released, its Windows virtual-key code, Alt, and
// whether Ctrl and (when the page can tell) Shift are held.
struct HostKey
{
    bool down = false;
    std::int32_t code = 0;
    bool alt = false, ctrlHeld = false;
    std::optional<bool> shiftHeld;
};

// Sends the key press (down) or release to the host's client window (hostClientWindow of
// `window`). The state carries Alt as Mod1Mask, the modifiers `held` remembers and those the
// page reports held (but a modifier's own press); a report of Ctrl or Shift not held clears that
// one first, and a forwarded press or release of Shift or Ctrl updates `held`. False for a
// missing window, a code outside 1..254 or without a key on this display, or any X error.
bool sendKeyToHostWindow(void* window, const HostKey& key, HeldModifiers& held);

// The host's window that holds the X11 window `window`, as the desktop knows it: the highest
// ancestor a window manager marked with WM_STATE (its client window), else the ancestor just
// below the root. 0 for a window that is gone or when there is no display.
unsigned long hostClientWindow(unsigned long window);

// Marks the top-level window of process `pid` (its _NET_WM_PID) as transient for `owner`, so that
// the window manager keeps it above that window. False while the process shows no such window.
bool keepProcessWindowAbove(long pid, unsigned long owner);

} // namespace PalvoroNQ::platform

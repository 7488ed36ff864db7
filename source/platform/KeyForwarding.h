#pragma once

// The host's window as the editor reaches it: forwarding the keys the page does not use, and
// keeping a helper program's window above the host's. On Linux this is X11, on a display
// connection of its own with X errors trapped, and a window is an X11 window id; on Windows a
// window is an HWND and keys are posted to the host's window as its own keyboard messages.
// User-interface thread.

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

// One key as the page reports it: pressed or released, its Windows virtual-key code, whether it
// is an extended key and an auto-repeat, Alt, and whether Ctrl and (when the page can tell)
// Shift are held. X11 has no use for the extended and repeat flags.
struct HostKey
{
    bool down = false;
    std::int32_t code = 0;
    bool extended = false, repeat = false;
    bool alt = false, ctrlHeld = false;
    std::optional<bool> shiftHeld;
};

// Sends the key press (down) or release to the host's window that holds `window` (the
// browser's window).
// X11: to hostClientWindow of `window`. The state carries Alt as Mod1Mask, the modifiers `held`
// remembers and those the page reports held (but a modifier's own press); a report of Ctrl or
// Shift not held clears that one first, and a forwarded press or release of Shift or Ctrl updates
// `held`. False for a missing window, a code outside 1..254 or without a key on this display, or
// any X error.
// Windows: posted, not waited for, to the parent of `window`, as WM_KEYDOWN or WM_KEYUP, or as
// WM_SYSKEYDOWN or WM_SYSKEYUP for Alt without Ctrl (Ctrl+Alt is AltGr) and for F10; lParam holds
// the repeat count 1, the scan code, the extended flag, Alt as the context code, the previous
// state (set for a release and a repeat) and the transition (set for a release), as the system's
// own key messages do. Windows hosts read modifiers from the keyboard itself: `held` is not used.
// False for a missing window, a code outside 1..254, a window whose parent is the desktop, or a
// post that failed.
bool sendKeyToHostWindow(void* window, const HostKey& key, HeldModifiers& held);

// The host's window that holds `window`, as the desktop knows it. X11: the highest ancestor a
// window manager marked with WM_STATE (its client window), else the ancestor just below the
// root. Windows: its top-level window. 0 for a window that is gone or when there is no display.
unsigned long hostClientWindow(unsigned long window);

// Marks the top-level window of process `pid` (its _NET_WM_PID) as transient for `owner`, so that
// the window manager keeps it above that window. False while the process shows no such window,
// and always on Windows, whose dialogs run in the host's own process.
bool keepProcessWindowAbove(long pid, unsigned long owner);

} // namespace PalvoroNQ::platform

#include "platform/KeyForwarding.h"

#include <cstdint>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace PalvoroNQ::platform
{

namespace
{

bool trappedError = false;
int trapError(Display*, XErrorEvent*)
{
    trappedError = true;
    return 0;
}

// Runs `work` on a display connection of its own with X errors trapped: Xlib's default handler
// would end the host's process on one (a window that has gone). `fallback` when there is no
// display or an error came.
template <typename T, typename Work> T onOwnDisplay(T fallback, Work work)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return fallback;
    trappedError = false;
    XErrorHandler previous = XSetErrorHandler(trapError);
    T result = work(display);
    XSync(display, False);
    if (trappedError)
        result = fallback;
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return result;
}

// The window `window` belongs to at the desktop's level: the highest ancestor a window manager
// has marked as a client with WM_STATE (a reparenting manager puts its own frame between the root
// and that window, and events sent to the frame never travel down to it), else the ancestor just
// below the root. 0 when there is none.
Window clientWindowOf(Display* display, Window window)
{
    const Atom wmState = XInternAtom(display, "WM_STATE", True); // None: no manager ever ran
    Window current = window, client = 0;
    for (int depth = 0; depth < 64; ++depth)
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, current, &root, &parent, &children, &count) == 0)
            return 0;
        if (children != nullptr)
            XFree(children);
        if (parent == 0 || current == root)
            return 0;
        if (wmState != None)
        {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, current, wmState, 0, 0, False, AnyPropertyType, &type,
                                   &format, &items, &after, &data) == Success &&
                type != None)
                client = current;
            if (data != nullptr)
                XFree(data);
        }
        if (parent == root)
            return client != 0 ? client : current;
        current = parent;
    }
    return 0;
}

// The keysym of a Windows virtual-key code, 0 when it has none.
unsigned long keysymForVirtualKey(std::int32_t code)
{
    if (code >= 'A' && code <= 'Z')
        return XK_a + static_cast<unsigned long>(code - 'A');
    if (code >= '0' && code <= '9')
        return XK_0 + static_cast<unsigned long>(code - '0');
    if (code >= 0x60 && code <= 0x69) // keypad digits
        return XK_KP_0 + static_cast<unsigned long>(code - 0x60);
    if (code >= 0x70 && code <= 0x87) // F1 to F24
        return XK_F1 + static_cast<unsigned long>(code - 0x70);
    switch (code)
    {
    case 0x08:
        return XK_BackSpace;
    case 0x09:
        return XK_Tab;
    case 0x0C:
        return XK_Clear;
    case 0x0D:
        return XK_Return;
    case 0x10:
        return XK_Shift_L;
    case 0x11:
        return XK_Control_L;
    case 0x12:
        return XK_Alt_L;
    case 0x13:
        return XK_Pause;
    case 0x14:
        return XK_Caps_Lock;
    case 0x1B:
        return XK_Escape;
    case 0x20:
        return XK_space;
    case 0x21:
        return XK_Prior;
    case 0x22:
        return XK_Next;
    case 0x23:
        return XK_End;
    case 0x24:
        return XK_Home;
    case 0x25:
        return XK_Left;
    case 0x26:
        return XK_Up;
    case 0x27:
        return XK_Right;
    case 0x28:
        return XK_Down;
    case 0x2D:
        return XK_Insert;
    case 0x2E:
        return XK_Delete;
    case 0x5B:
        return XK_Super_L;
    case 0x5C:
        return XK_Super_R;
    case 0x5D:
        return XK_Menu;
    case 0x6A:
        return XK_KP_Multiply;
    case 0x6B:
        return XK_KP_Add;
    case 0x6C:
        return XK_KP_Separator;
    case 0x6D:
        return XK_KP_Subtract;
    case 0x6E:
        return XK_KP_Decimal;
    case 0x6F:
        return XK_KP_Divide;
    case 0x90:
        return XK_Num_Lock;
    case 0x91:
        return XK_Scroll_Lock;
    case 0xA0:
        return XK_Shift_L;
    case 0xA1:
        return XK_Shift_R;
    case 0xA2:
        return XK_Control_L;
    case 0xA3:
        return XK_Control_R;
    case 0xA4:
        return XK_Alt_L;
    case 0xA5:
        return XK_Alt_R;
    // The punctuation keys of a US layout, which hosts bind too (zoom on - and =).
    case 0xBA:
        return XK_semicolon;
    case 0xBB:
        return XK_equal;
    case 0xBC:
        return XK_comma;
    case 0xBD:
        return XK_minus;
    case 0xBE:
        return XK_period;
    case 0xBF:
        return XK_slash;
    case 0xC0:
        return XK_grave;
    case 0xDB:
        return XK_bracketleft;
    case 0xDC:
        return XK_backslash;
    case 0xDD:
        return XK_bracketright;
    case 0xDE:
        return XK_apostrophe;
    default:
        return 0;
    }
}

unsigned modifierOfVirtualKey(std::int32_t code)
{
    switch (code)
    {
    case 0x10:
        return ShiftMask;
    case 0x11:
        return ControlMask;
    default:
        return 0;
    }
}
} // namespace

namespace
{
// The windows to look through for a program's top-level window: the window manager's clients
// (inside its frames), else the root's children.
std::vector<Window> topLevelWindows(Display* display)
{
    std::vector<Window> out;
    const Window root = DefaultRootWindow(display);
    const Atom clients = XInternAtom(display, "_NET_CLIENT_LIST", True);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (clients != None &&
        XGetWindowProperty(display, root, clients, 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 32)
    {
        const auto* list = reinterpret_cast<const unsigned long*>(data);
        out.assign(list, list + count);
    }
    if (data != nullptr)
        XFree(data);
    if (!out.empty())
        return out;
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &n) != 0 && children != nullptr)
        out.assign(children, children + n);
    if (children != nullptr)
        XFree(children);
    return out;
}

bool belongsToProcess(Display* display, Window window, Atom pidAtom, long pid)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool match = false;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1)
        match = *reinterpret_cast<const long*>(data) == pid;
    if (data != nullptr)
        XFree(data);
    return match;
}
} // namespace

bool keepProcessWindowAbove(long pid, unsigned long owner)
{
    if (pid <= 0 || owner == 0)
        return false;
    return onOwnDisplay(false,
                        [&](Display* display)
                        {
                            bool done = false;
                            const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
                            if (pidAtom != None)
                                for (const Window window : topLevelWindows(display))
                                    if (window != owner &&
                                        belongsToProcess(display, window, pidAtom, pid))
                                    {
                                        XSetTransientForHint(display, window, owner);
                                        done = true;
                                    }
                            return done;
                        });
}

unsigned long hostClientWindow(unsigned long window)
{
    if (window == 0)
        return 0;
    return onOwnDisplay(0ul, [&](Display* display) { return clientWindowOf(display, window); });
}

bool sendKeyToHostWindow(void* window, const HostKey& key, HeldModifiers& held)
{
    if (window == nullptr || key.code < 1 || key.code > 254)
        return false;
    const std::int32_t code = key.code;
    const bool down = key.down;
    const bool alt = key.alt;
    // A modifier the page no longer holds was released where the page did not forward it. A
    // modifier's own release still carries it, as X11 reports the state before each event.
    const unsigned own = modifierOfVirtualKey(code);
    unsigned released = 0, reported = 0;
    (key.ctrlHeld ? reported : released) |= ControlMask;
    if (key.shiftHeld)
        (*key.shiftHeld ? reported : released) |= ShiftMask;
    held.mask &= ~(released & ~own);
    // A modifier the page reports held goes with the key even when its press was not forwarded
    // (held before the editor had the focus, or pressed in a text field): Ctrl+Z stays Ctrl+Z.
    // A modifier's own press does not carry it, as X11 reports the state before each event.
    const unsigned state = held.mask | (reported & ~own);
    const KeySym keysym = keysymForVirtualKey(code);
    if (keysym == 0)
        return false;

    const bool sent = onOwnDisplay(
        false,
        [&](Display* display)
        {
            const KeyCode keycode = XKeysymToKeycode(display, keysym);
            const Window target =
                keycode == 0 ? 0 : clientWindowOf(display, reinterpret_cast<Window>(window));
            if (target == 0 || trappedError)
                return false;
            XKeyEvent event{};
            event.type = down ? KeyPress : KeyRelease;
            event.display = display;
            event.window = target;
            event.root = DefaultRootWindow(display);
            event.subwindow = 0;
            event.time = CurrentTime;
            event.same_screen = True;
            event.state = state | (alt ? Mod1Mask : 0u);
            event.keycode = keycode;
            return XSendEvent(display, target, True, down ? KeyPressMask : KeyReleaseMask,
                              reinterpret_cast<XEvent*>(&event)) != 0;
        });
    if (sent)
        held.mask = down ? held.mask | own : held.mask & ~own;
    return sent;
}

} // namespace PalvoroNQ::platform

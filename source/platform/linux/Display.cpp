/*
 * Answers monitor questions over an X11 connection opened on first use. Each query resets its
 * output to the defaults, opens the connection if needed, then holds an ErrorTrap while it lists
 * the monitors, picks one by a point and fills in its work area and DPI. X errors arrive later
 * than the requests that caused them, so the trap is asked after a round trip and a failure
 * discards what was gathered. The trap holds a non-recursive mutex for its whole life, so nothing
 * inside a sequence may build a second one.
 */
#include "platform/Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

namespace PalvoroNQ::platform
{

namespace
{

// Xlib's error handler is one for the whole process: it is swapped in for each call sequence of
// ours under this mutex, and the errors of our own connection are counted instead of ending the
// process.
std::mutex& trapMutex()
{
    static std::mutex m;
    return m;
}
Display* trappedDisplay = nullptr;
int trappedErrors = 0;

// Runs inside Xlib while a trap is in place. Errors of other connections are passed over
// uncounted, so they cannot fail our query; Xlib ignores the returned value.
int countError(Display* display, XErrorEvent*)
{
    if (display == trappedDisplay)
        ++trappedErrors;
    return 0;
}

// Holds the handler for one sequence; ok() syncs first, so every reply is in.
class ErrorTrap
{
  public:
    // The lock is taken in the initialiser list, before the body touches the shared counters, and
    // is released only after the destructor's body has put the old handler back.
    explicit ErrorTrap(Display* display) : lock(trapMutex()), display(display)
    {
        trappedDisplay = display;
        trappedErrors = 0;
        previous = XSetErrorHandler(countError);
    }
    ~ErrorTrap()
    {
        // Brings in the errors of requests still under way while countError is installed; after
        // the next line they would reach the previous handler.
        XSync(display, False);
        XSetErrorHandler(previous);
        trappedDisplay = nullptr;
    }
    bool ok()
    {
        XSync(display, False);
        return trappedErrors == 0;
    }

  private:
    std::lock_guard<std::mutex> lock;
    Display* display;
    int (*previous)(Display*, XErrorEvent*) = nullptr;
};

struct Rect
{
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// The overlap of two rectangles. A work area of 0,27 3840x1053 and a monitor of 1920,0 1920x1080
// give 1920,27 1920x1053. Rectangles that only touch give an all-zero one, which describe()
// recognises by its width.
Rect intersect(const Rect& a, const Rect& b)
{
    const std::int32_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const std::int32_t right = std::min(a.x + a.width, b.x + b.width);
    const std::int32_t bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top)
        return {};
    return {left, top, right - left, bottom - top};
}

// The Xft.dpi entry of the resource database on the root window, read anew each time (a
// connection's cached copy would miss a change made after it opened); 0 without one.
std::uint32_t readXftDpi(Display* display, Window root)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so up to 4 MiB of the database is read in one request. A
    // missing property leaves data null.
    if (XGetWindowProperty(display, root, XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type,
                           &format, &count, &after, &data) != Success ||
        !data)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), count);
    XFree(data);
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string key = "Xft.dpi:";
        // The key must start the line. For "Xft.dpi:" followed by a tab and 144, strtod starts
        // after the colon, skips the tab and yields 144.
        if (line.compare(0, key.size(), key) != 0)
            continue;
        const double dpi = std::strtod(line.c_str() + key.size(), nullptr);
        // The range is checked before the conversion, so infinities, NaN and huge values never
        // reach lround; 96.5 becomes 97.
        if (std::isfinite(dpi) && dpi >= 1.0 && dpi < 10000.0)
            return static_cast<std::uint32_t>(std::lround(dpi));
        // The first matching entry decides: an unusable value ends the search instead of trying
        // later lines.
        return 0;
    }
    return 0;
}

// The work area of the current desktop, when the window manager publishes one.
bool readWorkArea(Display* display, Window root, Rect& out)
{
    auto cardinals = [&](const char* name, std::vector<long>& values)
    {
        // True asks only for an atom that already exists, so a name nobody has registered gives
        // None and creates nothing on the server.
        const Atom atom = XInternAtom(display, name, True);
        if (atom == None)
            return false;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, root, atom, 0, 4096, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) != Success ||
            !data)
            return false;
        if (format == 32)
        {
            // Xlib hands out format 32 items as an array of long, even where long is 64 bits wide,
            // so they must not be read as 32-bit integers.
            const long* items = reinterpret_cast<const long*>(data);
            values.assign(items, items + count);
        }
        XFree(data);
        return !values.empty();
    };
    std::vector<long> area, desktop;
    if (!cardinals("_NET_WORKAREA", area) || area.size() < 4)
        return false;
    // The property holds four values per desktop. With eight values and desktop 1, the area starts
    // at item 4; a missing, negative or too large desktop number falls back to the first four.
    std::size_t index = 0;
    if (cardinals("_NET_CURRENT_DESKTOP", desktop) && desktop[0] >= 0 &&
        static_cast<std::size_t>(desktop[0]) < area.size() / 4)
        index = static_cast<std::size_t>(desktop[0]);
    const long* a = area.data() + 4 * index;
    out = {static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]),
           static_cast<std::int32_t>(a[2]), static_cast<std::int32_t>(a[3])};
    return out.width > 0 && out.height > 0;
}

} // namespace

struct X11DisplayService::Impl
{
    std::string name;
    Display* display = nullptr;
    bool randr = false;

    ~Impl()
    {
        if (display)
            XCloseDisplay(display);
    }

    bool open()
    {
        if (display)
            return true;
        // A failed attempt leaves display null, so the next query tries to connect again.
        display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
        if (!display)
            return false;
        int event = 0, error = 0, major = 0, minor = 0;
        // XRRGetMonitors needs RandR 1.5, so an older server takes the whole-screen path in
        // monitors().
        randr = XRRQueryExtension(display, &event, &error) &&
                XRRQueryVersion(display, &major, &minor) &&
                (major > 1 || (major == 1 && minor >= 5));
        return true;
    }

    std::vector<Rect> monitors(Window root)
    {
        std::vector<Rect> out;
        if (randr)
        {
            int count = 0;
            if (XRRMonitorInfo* list = XRRGetMonitors(display, root, True, &count))
            {
                for (int i = 0; i < count; ++i)
                    if (list[i].width > 0 && list[i].height > 0)
                        out.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
                XRRFreeMonitors(list);
            }
        }
        // Keeps the list from ever being empty, which monitorAt() and monitorUnderPointer() rely
        // on when they take front().
        if (out.empty())
        {
            const int screen = DefaultScreen(display);
            out.push_back({0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)});
        }
        return out;
    }

    // The monitor holding the point, else the nearest one.
    static const Rect& monitorAt(const std::vector<Rect>& list, std::int32_t x, std::int32_t y)
    {
        const Rect* best = &list.front();
        double bestDistance = std::numeric_limits<double>::max();
        for (const Rect& m : list)
        {
            // Zero inside the monitor, else the pixels to its nearest column; the last column is x
            // + width - 1. For a monitor at 0 that is 1920 wide, a point at 2000 gives 81.
            const double dx = std::max({m.x - x, 0, x - (m.x + m.width - 1)});
            const double dy = std::max({m.y - y, 0, y - (m.y + m.height - 1)});
            const double distance = dx * dx + dy * dy;
            // Squared distances order the same as real ones. The strict comparison lets the first
            // listed monitor win a tie, as with mirrored outputs.
            if (distance < bestDistance)
            {
                bestDistance = distance;
                best = &m;
            }
        }
        return *best;
    }

    // Fills every field of out but judges no errors; the caller must ask the trap afterwards.
    void describe(Window root, const Rect& monitor, MonitorInfo& out)
    {
        out.x = monitor.x;
        out.y = monitor.y;
        out.width = monitor.width;
        out.height = monitor.height;
        // Stays the whole monitor when no work area is published or the published one does not
        // overlap this monitor.
        Rect work = monitor;
        if (Rect desktop; readWorkArea(display, root, desktop))
            if (const Rect clipped = intersect(desktop, monitor); clipped.width > 0)
                work = clipped;
        out.workX = work.x;
        out.workY = work.y;
        out.workWidth = work.width;
        out.workHeight = work.height;
        const std::uint32_t dpi = readXftDpi(display, root);
        out.dpi = dpi ? dpi : 96;
    }
};

X11DisplayService::X11DisplayService(std::string displayName) : impl(std::make_unique<Impl>())
{
    impl->name = std::move(displayName);
}

// Defaulted here because unique_ptr can delete Impl only where its type is complete.
X11DisplayService::~X11DisplayService() = default;

bool X11DisplayService::monitorUnderPointer(MonitorInfo& out)
{
    out = MonitorInfo{};
    if (!impl->open())
        return false;
    ErrorTrap trap(impl->display);
    const Window root = DefaultRootWindow(impl->display);
    const std::vector<Rect> list = impl->monitors(root);
    Window rootReturn = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // XQueryPointer gives False when the pointer is on another screen; its coordinates are then no
    // use for choosing a monitor.
    const bool pointer =
        XQueryPointer(impl->display, root, &rootReturn, &child, &x, &y, &wx, &wy, &mask) == True;
    const Rect& monitor = pointer ? Impl::monitorAt(list, x, y) : list.front();
    impl->describe(root, monitor, out);
    if (!trap.ok())
    {
        out = MonitorInfo{};
        return false;
    }
    return true;
}

bool X11DisplayService::monitorOfWindow(unsigned long window, MonitorInfo& out)
{
    out = MonitorInfo{};
    if (!window || !impl->open())
        return false;
    ErrorTrap trap(impl->display);
    const Window root = DefaultRootWindow(impl->display);
    XWindowAttributes attributes{};
    // The window may vanish between any two requests, so each step is checked before its result is
    // used; out still holds the defaults on these early returns.
    if (!XGetWindowAttributes(impl->display, window, &attributes) || !trap.ok())
        return false;
    int rx = 0, ry = 0;
    Window child = 0;
    if (!XTranslateCoordinates(impl->display, window, root, 0, 0, &rx, &ry, &child) || !trap.ok())
        return false;
    const std::vector<Rect> list = impl->monitors(root);
    // The window's origin in root coordinates plus half its size gives its middle: an origin of
    // 100 and a width of 801 give 500.
    impl->describe(
        root, Impl::monitorAt(list, rx + attributes.width / 2, ry + attributes.height / 2), out);
    if (!trap.ok())
    {
        // describe() has already written to out, so the defaults are put back before reporting
        // failure.
        out = MonitorInfo{};
        return false;
    }
    return true;
}

DisplayService& systemDisplayService()
{
    // Never destroyed: closing its connection at exit, after the X server may have gone, would
    // have Xlib end the process with an error.
    static X11DisplayService* x11 = new X11DisplayService;
    return *x11;
}

} // namespace PalvoroNQ::platform

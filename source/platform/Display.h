#pragma once

// The monitors the editor sizes itself for: which monitor lies under the pointer or holds a
// window, its DPI and its work area. On Linux this is X11 (libX11 and RandR) on a display
// connection of its own; on Windows MonitorFromWindow, GetDpiForMonitor and GetMonitorInfoW,
// a window number there being an HWND. Tests install their own service.

#include <cstdint>
#include <memory>
#include <string>

namespace PalvoroNQ::platform
{

struct MonitorInfo
{
    // The monitor's rectangle on the screen, in pixels.
    std::int32_t x = 0, y = 0, width = 1920, height = 1080;
    // The part of it that windows may fill (the desktop's work area clipped to the monitor).
    std::int32_t workX = 0, workY = 0, workWidth = 1920, workHeight = 1080;
    std::uint32_t dpi = 96;

    bool operator==(const MonitorInfo&) const = default;
};

class DisplayService
{
  public:
    virtual ~DisplayService() = default;
    // The monitor under the pointer; the first monitor when the pointer cannot be read. False
    // when nothing is known (then `out` is the default monitor).
    virtual bool monitorUnderPointer(MonitorInfo& out) = 0;
    // The monitor that holds the middle of `window` (an X11 window id), else the one nearest to
    // it. False for a window that is gone or unknown.
    virtual bool monitorOfWindow(unsigned long window, MonitorInfo& out) = 0;
};

// The X11 service. With no display to connect to, the one monitor is 1920 x 1080 at 96 DPI.
// X errors (a window that has gone) are trapped around every call sequence and answer
// "unknown"; they never reach Xlib's default handler, which would end the process.
class X11DisplayService : public DisplayService
{
  public:
    // An empty name means $DISPLAY. The connection is opened on first use.
    explicit X11DisplayService(std::string displayName = {});
    ~X11DisplayService() override;
    X11DisplayService(const X11DisplayService&) = delete;
    X11DisplayService& operator=(const X11DisplayService&) = delete;

    bool monitorUnderPointer(MonitorInfo& out) override;
    bool monitorOfWindow(unsigned long window, MonitorInfo& out) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The system's own service, process-wide: X11 on Linux, Win32 on Windows.
DisplayService& systemDisplayService();
// The service in use: the installed one, else the system's.
DisplayService& displayService();
// Installs a service (not owned); null goes back to the system's.
void setDisplayService(DisplayService* service);

} // namespace PalvoroNQ::platform

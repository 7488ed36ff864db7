#include "platform/Display.h"

#include <windows.h>

#include <shellscalingapi.h>

#include <cstdint>

namespace PalvoroNQ::platform
{

namespace
{

bool describe(HMONITOR monitor, MonitorInfo& out)
{
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    if (monitor == nullptr || !GetMonitorInfoW(monitor, &info))
        return false;
    out.x = info.rcMonitor.left;
    out.y = info.rcMonitor.top;
    out.width = info.rcMonitor.right - info.rcMonitor.left;
    out.height = info.rcMonitor.bottom - info.rcMonitor.top;
    out.workX = info.rcWork.left;
    out.workY = info.rcWork.top;
    out.workWidth = info.rcWork.right - info.rcWork.left;
    out.workHeight = info.rcWork.bottom - info.rcWork.top;
    UINT dpiX = 0, dpiY = 0;
    out.dpi = SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) && dpiX > 0
                  ? dpiX
                  : 96;
    return true;
}

// The system's monitors: MonitorFromWindow / MonitorFromPoint, GetDpiForMonitor and
// GetMonitorInfoW. A window is an HWND carried in the interface's window number.
class Win32DisplayService final : public DisplayService
{
  public:
    bool monitorUnderPointer(MonitorInfo& out) override
    {
        out = MonitorInfo{};
        POINT pointer = {};
        if (!GetCursorPos(&pointer))
            pointer = POINT{0, 0};
        return describe(MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY), out);
    }

    bool monitorOfWindow(unsigned long window, MonitorInfo& out) override
    {
        out = MonitorInfo{};
        HWND handle = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
        if (handle == nullptr || !IsWindow(handle))
            return false;
        return describe(MonitorFromWindow(handle, MONITOR_DEFAULTTONEAREST), out);
    }
};

} // namespace

DisplayService& systemDisplayService()
{
    static Win32DisplayService system;
    return system;
}

} // namespace PalvoroNQ::platform

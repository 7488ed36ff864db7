// The monitor answers the editor sizes itself by, under Wine on a 1600 x 1000 screen whose prefix
// reads 144 DPI (wine-desktop.sh): a scale of 1.5, in a process that is DPI aware as a host
// with a browser window is.
#include "platform/Display.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>

namespace
{

using namespace PalvoroNQ::platform;

unsigned long number(HWND window)
{
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(window));
}

TEST(WindowsDpi, MonitorsAnswerTheScreensDpiAndWorkArea)
{
    // Wine 8 starts programs per-monitor aware already (a second setting is refused).
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
    ASSERT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
              DPI_AWARENESS_PER_MONITOR_AWARE);
    HWND window = CreateWindowExW(0, L"STATIC", L"editor", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                                  80, 600, 400, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr) << "no window: Wine needs a display";
    RECT work = {};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));

    MonitorInfo ofWindow, underPointer;
    ASSERT_TRUE(displayService().monitorOfWindow(number(window), ofWindow));
    ASSERT_TRUE(displayService().monitorUnderPointer(underPointer));
    for (const MonitorInfo& monitor : {ofWindow, underPointer})
    {
        EXPECT_EQ(monitor.dpi, 144u); // scale 1.5
        EXPECT_EQ(monitor.x, 0);
        EXPECT_EQ(monitor.y, 0);
        EXPECT_EQ(monitor.width, 1600);
        EXPECT_EQ(monitor.height, 1000);
        EXPECT_EQ(monitor.workX, work.left);
        EXPECT_EQ(monitor.workY, work.top);
        EXPECT_EQ(monitor.workWidth, work.right - work.left);
        EXPECT_EQ(monitor.workHeight, work.bottom - work.top);
        EXPECT_GT(monitor.workWidth, 0);
        EXPECT_LE(monitor.workX + monitor.workWidth, monitor.width);
        EXPECT_LE(monitor.workY + monitor.workHeight, monitor.height);
    }

    DestroyWindow(window);
    MonitorInfo gone;
    EXPECT_FALSE(displayService().monitorOfWindow(number(window), gone));
    EXPECT_EQ(gone, MonitorInfo{});
}

} // namespace

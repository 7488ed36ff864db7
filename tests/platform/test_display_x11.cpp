// The X11 display service against a real X server (the test host's Xvfb): two monitors, the
// pointer on the second, a DPI in the resource database and a desktop work area; windows that
// are gone; no display at all.

#include "platform/Display.h"

#include "host/X11Host.h"

// Before Xlib, whose macros (None, Status) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>
#include <string>

namespace
{

using PalvoroNQ::platform::MonitorInfo;
using PalvoroNQ::platform::X11DisplayService;

class Screen : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { display = new nqhost::VirtualDisplay(3840, 1080); }
    static void TearDownTestSuite()
    {
        delete display;
        display = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(display->ok()) << display->error();
        x = XOpenDisplay(display->name().c_str());
        ASSERT_NE(x, nullptr);
        root = DefaultRootWindow(x);
    }
    void TearDown() override
    {
        if (x)
            XCloseDisplay(x);
    }

    // Two monitors side by side, each 1920 x 1080; the first takes the screen's output so that
    // the server's own whole-screen monitor gives way.
    void splitIntoTwoMonitors()
    {
        static bool done = false; // the server keeps them
        if (done)
            return;
        done = true;
        XRRScreenResources* resources = XRRGetScreenResources(x, root);
        ASSERT_NE(resources, nullptr);
        ASSERT_GT(resources->noutput, 0);
        for (int i = 0; i < 2; ++i)
        {
            XRRMonitorInfo* info = XRRAllocateMonitor(x, i == 0 ? 1 : 0);
            const std::string name = "TEST-" + std::to_string(i);
            info->name = XInternAtom(x, name.c_str(), False);
            info->x = i * 1920;
            info->y = 0;
            info->width = 1920;
            info->height = 1080;
            info->mwidth = 500;
            info->mheight = 280;
            if (i == 0)
                info->outputs[0] = resources->outputs[0];
            XRRSetMonitor(x, root, info);
            XRRFreeMonitors(info);
        }
        XRRFreeScreenResources(resources);
        XSync(x, False);
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(x, root, True, &count);
        ASSERT_EQ(count, 2);
        XRRFreeMonitors(list);
    }
    void setResources(const std::string& text)
    {
        XChangeProperty(x, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        XSync(x, False);
    }
    void setWorkArea(long left, long top, long width, long height)
    {
        const long area[] = {left, top, width, height};
        XChangeProperty(x, root, XInternAtom(x, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
        XSync(x, False);
    }
    void pointerAt(int px, int py)
    {
        XWarpPointer(x, 0, root, 0, 0, 0, 0, px, py);
        XSync(x, False);
    }

    static nqhost::VirtualDisplay* display;
    Display* x = nullptr;
    Window root = 0;
};
nqhost::VirtualDisplay* Screen::display = nullptr;

TEST_F(Screen, ThePointersMonitorWithItsDpiAndClippedWorkArea)
{
    splitIntoTwoMonitors();
    setResources("Xft.antialias:\t1\nXft.dpi:\t144\n");
    setWorkArea(0, 30, 3840, 1020); // a panel along the top of both
    pointerAt(2500, 500);

    X11DisplayService service(display->name());
    MonitorInfo m;
    ASSERT_TRUE(service.monitorUnderPointer(m));
    EXPECT_EQ(m.x, 1920);
    EXPECT_EQ(m.width, 1920);
    EXPECT_EQ(m.height, 1080);
    EXPECT_EQ(m.workX, 1920);
    EXPECT_EQ(m.workY, 30);
    EXPECT_EQ(m.workWidth, 1920);
    EXPECT_EQ(m.workHeight, 1020);
    EXPECT_EQ(m.dpi, 144u);

    // The same connection sees later changes: the pointer moves, the DPI entry goes, the work
    // area goes.
    pointerAt(100, 100);
    setResources("Xft.antialias:\t1\n");
    XDeleteProperty(x, root, XInternAtom(x, "_NET_WORKAREA", False));
    XSync(x, False);
    ASSERT_TRUE(service.monitorUnderPointer(m));
    EXPECT_EQ(m.x, 0);
    EXPECT_EQ(m.dpi, 96u);
    EXPECT_EQ(m.workHeight, 1080);
}

TEST_F(Screen, AWindowsMonitorAndWindowsThatAreGone)
{
    splitIntoTwoMonitors();
    const Window window = XCreateSimpleWindow(x, root, 2000, 100, 400, 300, 0, 0, 0);
    XSync(x, False);
    X11DisplayService service(display->name());
    MonitorInfo m;
    ASSERT_TRUE(service.monitorOfWindow(window, m));
    EXPECT_EQ(m.x, 1920);

    XDestroyWindow(x, window);
    XSync(x, False);
    // Each is an X error (BadWindow); the process goes on and the answer is "unknown".
    for (unsigned long gone : {static_cast<unsigned long>(window), 0x7ffffffful, 0ul})
    {
        EXPECT_FALSE(service.monitorOfWindow(gone, m)) << gone;
        EXPECT_EQ(m, MonitorInfo{});
    }
    // And the connection still serves.
    EXPECT_TRUE(service.monitorUnderPointer(m));
}

TEST(NoDisplay, OneFullHdMonitorAtScaleOne)
{
    X11DisplayService service(":65000");
    MonitorInfo m;
    EXPECT_FALSE(service.monitorUnderPointer(m));
    EXPECT_EQ(m.width, 1920);
    EXPECT_EQ(m.height, 1080);
    EXPECT_EQ(m.workWidth, 1920);
    EXPECT_EQ(m.workHeight, 1080);
    EXPECT_EQ(m.dpi, 96u);
    EXPECT_FALSE(service.monitorOfWindow(0x400001, m));
}

} // namespace

#pragma once

// A display service of one 1920 x 1080 monitor at 96 DPI for the pointer and every window, whatever
// display the program runs under.

#include "platform/Display.h"

namespace displayfixtures
{

struct OneMonitor : PalvoroNQ::platform::DisplayService
{
    bool monitorUnderPointer(PalvoroNQ::platform::MonitorInfo& out) override
    {
        out = {};
        out.dpi = 96;
        return true;
    }
    bool monitorOfWindow(unsigned long, PalvoroNQ::platform::MonitorInfo& out) override
    {
        return monitorUnderPointer(out);
    }
};

} // namespace displayfixtures

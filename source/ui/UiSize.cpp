// The rules of the editor's size and scale, the frame a size gives on a monitor, and the
// monitor source the frames are measured on.
#include "ui/UiSize.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace PalvoroNQ
{

namespace
{

constexpr double kStepTolerance = 1e-9;

double sanitizeScaleIn(double scale, double maxScale)
{
    // This test comes before the clamp because a NaN passes through std::clamp unchanged. Infinity
    // also gives 1.0, not the maximum.
    if (!std::isfinite(scale) || scale <= 0.0)
        return 1.0;
    // Rounding first, so that 0.745 becomes 0.75 rather than staying below the range.
    const double rounded = std::round(scale * 100.0) * 0.01;
    return std::clamp(rounded, kUiMinScale, maxScale);
}

// The cap of computeFrameSize's first step: no information means the largest frame.
double capExtent(std::int32_t available, std::int32_t maxExtent)
{
    return available <= 0 ? maxExtent : std::min(available, maxExtent);
}

std::mutex& monitorSourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

// To be touched only with monitorSourceMutex held. Until a source is installed, both callbacks are
// empty.
UiMonitorSource& monitorSourceStorage()
{
    static UiMonitorSource source;
    return source;
}

// Returns a copy, so the callbacks run after the lock is released and may themselves install
// another source without deadlock.
UiMonitorSource currentMonitorSource()
{
    std::lock_guard<std::mutex> lock(monitorSourceMutex());
    return monitorSourceStorage();
}

} // namespace

// The mode matters only above 2.0: a scale of 2.5 stays 2.5 in auto mode and becomes 2.0 in fixed
// mode.
double sanitizeScaleForMode(std::int32_t mode, double scale)
{
    return mode == kUiModeFixed ? sanitizeFixedUiScale(scale) : sanitizeUiScale(scale);
}

std::int32_t clampWidth(std::int32_t width)
{
    return std::clamp(width, kUiMinWidth, kUiMaxWidth);
}
std::int32_t clampHeight(std::int32_t height)
{
    return std::clamp(height, kUiMinHeight, kUiMaxHeight);
}

double sanitizeUiScale(double scale)
{
    return sanitizeScaleIn(scale, kUiMaxAutoScale);
}

double sanitizeFixedUiScale(double scale)
{
    return sanitizeScaleIn(scale, kUiMaxFixedScale);
}

UiSizeState sanitizeUiSize(const UiSizeState& state)
{
    UiSizeState out;
    out.mode = state.mode == kUiModeFixed ? kUiModeFixed : kUiModeAuto;
    // Uses the corrected mode, not the incoming one, so an unknown mode gets the auto range along
    // with auto mode.
    out.scale = sanitizeScaleForMode(out.mode, state.scale);
    out.width = clampWidth(state.width);
    out.height = clampHeight(state.height);
    return out;
}

double floorToHundredth(double x)
{
    return std::floor(x * 100.0 + kStepTolerance) * 0.01;
}

// At scale 2.0 this gives 1920; at 0.75 the quotient 5120 is cut to 3840. At 3.25 it is 1181, just
// above the minimum width, which is not enforced here.
std::int32_t maxLogicalWidth(double scale)
{
    return static_cast<std::int32_t>(
        std::min(std::floor(kUiMaxPixelWidth / scale + kStepTolerance), double{kUiMaxWidth}));
}

std::int32_t maxLogicalHeight(double scale)
{
    return static_cast<std::int32_t>(
        std::min(std::floor(kUiMaxPixelHeight / scale + kStepTolerance), double{kUiMaxHeight}));
}

std::int32_t availableUiExtent(std::int32_t workAreaExtent)
{
    if (workAreaExtent <= 0)
        return 0;
    // A work area of 1920 leaves 1800. One of 100 gives 1 rather than -20, since capExtent would
    // read a value at or below 0 as no information and allow the largest frame.
    return std::max(workAreaExtent - kUiMonitorMargin, 1);
}

// For a 1920 x 1040 work area the width allows 1800 / 1180 = 1.525 and the height 920 / 720 =
// 1.277, so the result is 1.27. With nothing known it is 3.25.
double fitScaleFor(std::int32_t workWidth, std::int32_t workHeight)
{
    const double aw = capExtent(availableUiExtent(workWidth), kUiMaxPixelWidth);
    const double ah = capExtent(availableUiExtent(workHeight), kUiMaxPixelHeight);
    return floorToHundredth(std::min(aw * (1.0 / kUiMinWidth), ah * (1.0 / kUiMinHeight)));
}

// Example with fit: 1320 x 780 at 1.5 in 1800 x 920 available. The scale drops to 1.27, the height
// to floor(920 / 1.27) = 724, the width stays 1320, and the pixels are 1676 x 919.
UiFrameSize computeFrameSize(std::int32_t logicalWidth, std::int32_t logicalHeight, double scale,
                             std::int32_t availableWidth, std::int32_t availableHeight, bool fit)
{
    const double aw = capExtent(availableWidth, kUiMaxPixelWidth);
    const double ah = capExtent(availableHeight, kUiMaxPixelHeight);
    double s = scale;
    if (fit)
    {
        // Measured against the minimum size, not the wanted one: the logical size gives way first,
        // and the scale drops only when even the minimum would not fit.
        const double fitScale = std::min(ah * (1.0 / kUiMinHeight), aw * (1.0 / kUiMinWidth));
        if (s > fitScale)
            s = std::max(floorToHundredth(fitScale), kUiMinScale);
    }

    // Compared as doubles, so that a tiny scale cannot overflow an integer on the way.
    const auto logical =
        [s](std::int32_t wanted, std::int32_t minExtent, std::int32_t maxExtent, double available)
    {
        double extent = std::clamp(wanted, minExtent, maxExtent);
        extent = std::min(extent, std::floor(available * (1.0 / s) + kStepTolerance));
        // The minimum is applied last and so wins over the available area. In 680 x 480 with fit,
        // the scale stops at 0.75 and the frame is 885 x 540 pixels, larger than the area.
        return static_cast<std::int32_t>(std::max(extent, static_cast<double>(minExtent)));
    };
    UiFrameSize frame;
    frame.scale = s;
    frame.logicalWidth = logical(logicalWidth, kUiMinWidth, kUiMaxWidth, aw);
    frame.logicalHeight = logical(logicalHeight, kUiMinHeight, kUiMaxHeight, ah);
    // The scale is not sanitised in this function, so the cap is needed: 4.0 without fit would
    // make the minimum width 4720 pixels, cut here to 3840.
    frame.pixelWidth = static_cast<std::int32_t>(
        std::min(std::lround(frame.logicalWidth * s), long{kUiMaxPixelWidth}));
    frame.pixelHeight = static_cast<std::int32_t>(
        std::min(std::lround(frame.logicalHeight * s), long{kUiMaxPixelHeight}));
    return frame;
}

UiFrameSize frameForState(const UiSizeState& state, double autoScale, std::int32_t workWidth,
                          std::int32_t workHeight)
{
    const bool fixed = state.mode == kUiModeFixed;
    // Auto mode ignores the scale in the state. A fixed 2.0 on a 1920 x 1040 work area is kept
    // although the minimum size then takes 2360 x 1440 pixels.
    const double scale = fixed ? sanitizeFixedUiScale(state.scale) : sanitizeUiScale(autoScale);
    return computeFrameSize(state.width, state.height, scale, availableUiExtent(workWidth),
                            availableUiExtent(workHeight), !fixed);
}

// ---- The monitor --------------------------------------------------------------------------

void setUiMonitorSource(UiMonitorSource source)
{
    std::lock_guard<std::mutex> lock(monitorSourceMutex());
    monitorSourceStorage() = std::move(source);
}

double monitorDpiScale(UiMonitorHandle monitor)
{
    const UiMonitorSource source = currentMonitorSource();
    // Calling an empty std::function throws, hence the test. Unlike in monitorWorkArea, a null
    // monitor is passed on to the callback.
    const std::uint32_t dpi = source.dpi ? source.dpi(monitor) : 0;
    return dpi != 0 ? sanitizeUiScale(dpi / 96.0) : 1.0;
}

void monitorWorkArea(UiMonitorHandle monitor, std::int32_t& width, std::int32_t& height)
{
    if (monitor == nullptr)
        return;
    const UiMonitorSource source = currentMonitorSource();
    // The callback fills locals, so one that writes something and then returns false leaves the
    // caller's values alone.
    std::int32_t w = 0, h = 0;
    if (source.workArea && source.workArea(monitor, w, h))
    {
        width = w;
        height = h;
    }
}

} // namespace PalvoroNQ

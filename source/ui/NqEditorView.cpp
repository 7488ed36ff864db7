#include "ui/NqEditorView.h"

#include "platform/Display.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace PalvoroNQ
{

using namespace Steinberg;

namespace
{

// The size rules read a monitor's DPI and work area through their monitor source; on this
// platform a monitor handle is the display service's description of it.
void installMonitorSource()
{
    static std::once_flag once;
    // The source is set without naming any view or instance, so one installation serves them all
    // and later calls return at once.
    std::call_once(
        once,
        []
        {
            UiMonitorSource source;
            // The handle is a plain pointer to the caller's MonitorInfo and is read only during
            // the call. A null handle is reported as DPI 0 here and as false by workArea.
            source.dpi = [](UiMonitorHandle monitor) -> std::uint32_t
            { return monitor ? static_cast<const platform::MonitorInfo*>(monitor)->dpi : 0; };
            source.workArea = [](UiMonitorHandle monitor, std::int32_t& width, std::int32_t& height)
            {
                if (!monitor)
                    return false;
                const auto* info = static_cast<const platform::MonitorInfo*>(monitor);
                width = info->workWidth;
                height = info->workHeight;
                return true;
            };
            setUiMonitorSource(std::move(source));
        });
}

bool monitorOfParent(void* parent, platform::MonitorInfo& monitor)
{
    if (!parent)
        return false;
    // Installed here as well, because callers pass the monitor they get on to the size rules. The
    // host's void* carries an X11 window id, a number that must not be dereferenced.
    installMonitorSource();
    return platform::displayService().monitorOfWindow(reinterpret_cast<unsigned long>(parent),
                                                      monitor);
}

} // namespace

// ---- The view -------------------------------------------------------------------------------

NqEditorView::NqEditorView(NqEditorOwner* o, const std::string& title,
                           const std::vector<webbridge::Bindings*>& bindings,
                           const UiSizeState& state, double startAutoScale, std::int32_t workWidth,
                           std::int32_t workHeight)
    : WebviewPluginView(o ? o->editController() : nullptr, title, bindings, nullptr, {}), owner(o),
      controller(o ? o->uiSizeOwner() : nullptr), sizeState(sanitizeUiSize(state)),
      autoScale(sanitizeUiScale(startAutoScale)), workAreaWidth(workWidth),
      workAreaHeight(workHeight)
{
    const UiFrameSize first = frameSize();
    rect = ViewRect(0, 0, first.pixelWidth, first.pixelHeight);
    scale = first.scale;
    logicalWidth = first.logicalWidth;
    logicalHeight = first.logicalHeight;
    setContentScale(scale);
}

NqEditorView::~NqEditorView()
{
    UiSizeRegistry::instance().detachView(controller, this);
    if (owner)
        owner->editorClosing(pageLink);
}

void NqEditorView::attachedToParent()
{
    setContentScale(scale);
    WebviewPluginView::attachedToParent();
    // Read after the base class has attached; without a browser the link stays as it was. It is
    // needed again in the destructor.
    if (browser)
        pageLink = browser->Weak();
    UiSizeRegistry::instance().setView(controller, this);
    // Until now the scale and work area came from whoever created the view, before a parent was
    // known. They are now taken from the monitor the host's window is on.
    if (platform::MonitorInfo monitor; monitorOfParent(systemWindow, monitor))
    {
        // X11 has one DPI for every monitor; a scale the host gave wins over it.
        if (!hostScaleSet && monitor.dpi != 0)
            autoScale = monitorDpiScale(&monitor);
        monitorWorkArea(&monitor, workAreaWidth, workAreaHeight);
    }
    // Asks the host for a new size only if the frame differs from the current one in pixels;
    // otherwise the frame is just applied.
    requestViewResize(frameSize());
}

void NqEditorView::removedFromParent()
{
    // Taken out of the registry first, so no size call can reach the view while it is being
    // removed. The state goes both to the registry and to the file, whereas saveUiSize() stores it
    // in the registry alone.
    UiSizeRegistry::instance().detachView(controller, this);
    const UiSizeState keep = stateToKeep();
    UiSizeRegistry::instance().store(controller, keep);
    writeUiSizeFile(keep);
    WebviewPluginView::removedFromParent();
}

UiSizeState NqEditorView::stateToKeep() const
{
    UiSizeState keep = sizeState;
    // In auto mode the scale in sizeState may be an old one, so the scale in effect replaces it in
    // the copy: a stored 1.0 with an effective 1.5 is kept as 1.5. sizeState itself is not
    // changed.
    if (keep.mode == kUiModeAuto)
        keep.scale = scale;
    return keep;
}

UiFrameSize NqEditorView::frameSize() const
{
    return frameForState(sizeState, autoScale, workAreaWidth, workAreaHeight);
}

// Adopts a frame without the host. The logical size is taken from the frame as it is, not worked
// back from the pixels as in onSize.
void NqEditorView::applyFrame(const UiFrameSize& frame)
{
    rect = ViewRect(0, 0, frame.pixelWidth, frame.pixelHeight);
    scale = frame.scale;
    setContentScale(scale);
    logicalWidth = frame.logicalWidth;
    logicalHeight = frame.logicalHeight;
    saveUiSize();
}

bool NqEditorView::requestViewResize(const UiFrameSize& frame)
{
    // The host may call back into the view during resizeView, and that can lead to another
    // request. It is only noted and answered with true; callers have already changed the state, so
    // the frame computed from it at the end covers them all.
    if (resizing)
    {
        resizePending = true;
        return true;
    }
    // With no host frame, or with the same pixel size, there is nothing to ask for, but the scale
    // may still differ and has to be applied.
    if (!plugFrame ||
        (frame.pixelWidth == rect.getWidth() && frame.pixelHeight == rect.getHeight()))
    {
        applyFrame(frame);
        return true;
    }
    resizing = true;
    onSizeSeen = false;
    // onSize and checkSizeConstraint can be called from within resizeView and must then work with
    // the new scale, while `scale` still holds the old one.
    pendingScale = frame.scale;
    ViewRect wanted(0, 0, frame.pixelWidth, frame.pixelHeight);
    // Holds a reference of its own, so the host's frame survives the call even if plugFrame is
    // replaced during it.
    IPtr<IPlugFrame> host = plugFrame;
    const bool taken = host->resizeView(this, &wanted) == kResultOk;
    // Hosts that take the size without telling the view still get it applied.
    if (taken && !onSizeSeen)
        onSize(&wanted);
    // Cleared before the noted request is looked at; otherwise the recursive call would only be
    // noted again. That call is made only if size or scale really differ from what is now in
    // effect.
    resizing = false;
    if (resizePending)
    {
        resizePending = false;
        const UiFrameSize next = frameSize();
        if (next.pixelWidth != rect.getWidth() || next.pixelHeight != rect.getHeight() ||
            std::fabs(next.scale - scale) > 1e-9)
            requestViewResize(next);
    }
    return taken;
}

tresult PLUGIN_API NqEditorView::onSize(ViewRect* newSize)
{
    if (!newSize)
        return kInvalidArgument;
    const std::int32_t width = newSize->getWidth(), height = newSize->getHeight();
    // Has to be found out before CPluginView::onSize overwrites `rect` with the new size.
    const bool changed = width != rect.getWidth() || height != rect.getHeight();
    double target = scale;
    if (resizing)
    {
        onSizeSeen = true;
        target = pendingScale;
    }
    // A smaller scale reaches the page before the window shrinks, a larger one after it grew,
    // so the page never lays out wider than its window.
    if (target < scale)
    {
        scale = target;
        setContentScale(target);
    }
    if (systemWindow)
    {
        std::lock_guard<std::mutex> lock(webviewMutex);
        if (browser)
            browser->SetSize(width, height, webbridge::kHintNone);
    }
    if (target > scale)
    {
        scale = target;
        setContentScale(target);
    }
    const tresult result = CPluginView::onSize(newSize);
    if (width > 0 && height > 0)
    {
        // Works back from pixels to logical size: 1500 pixels at scale 1.5 are 1000, before the
        // limits are applied. An empty size is left out, so the last usable logical size remains.
        logicalWidth = std::clamp<std::int32_t>(
            static_cast<std::int32_t>(std::lround(width / scale)), kUiMinWidth, kUiMaxWidth);
        logicalHeight = std::clamp<std::int32_t>(
            static_cast<std::int32_t>(std::lround(height / scale)), kUiMinHeight, kUiMaxHeight);
        // The user or the host resized the window: that is the size to keep.
        if (!resizing && changed)
        {
            sizeState.width = logicalWidth;
            sizeState.height = logicalHeight;
        }
    }
    saveUiSize();
    return result;
}

tresult PLUGIN_API NqEditorView::checkSizeConstraint(ViewRect* proposed)
{
    if (!proposed)
        return kInvalidArgument;
    const double s = resizing ? pendingScale : scale;
    // Turns logical limits into pixel limits, with the upper one also capped at `maximum` itself.
    // With limits of 400 and 3000, scale 1.25 allows 500 to 3000 and scale 0.8 allows 320 to 2400.
    // The 1e-9 absorbs rounding: 1.1 * 400 comes out slightly above 440, and ceil alone would make
    // it 441.
    auto range = [s](std::int32_t minimum, std::int32_t maximum, std::int32_t value)
    {
        const auto low = static_cast<std::int32_t>(std::ceil(s * minimum - 1e-9));
        auto high = std::min(static_cast<std::int32_t>(std::floor(s * maximum + 1e-9)), maximum);
        // std::clamp is undefined when the lower limit exceeds the upper one, so the minimum wins.
        high = std::max(high, low);
        return std::clamp(value, low, high);
    };
    // The proposal is corrected and not refused: left and top stay, right and bottom move.
    proposed->right = proposed->left + range(kUiMinWidth, kUiMaxPixelWidth, proposed->getWidth());
    proposed->bottom =
        proposed->top + range(kUiMinHeight, kUiMaxPixelHeight, proposed->getHeight());
    return kResultTrue;
}

tresult PLUGIN_API NqEditorView::setContentScaleFactor(ScaleFactor factor)
{
    // Written as a negation so that NaN is refused along with zero and negative factors.
    if (!(factor > 0.0f))
        return kResultFalse;
    // From here on attachedToParent no longer replaces the scale with the monitor's.
    hostScaleSet = true;
    autoScale = sanitizeUiScale(factor);
    refreshWorkArea();
    // In fixed mode the host's scale waits for a later switch to auto.
    if (sizeState.mode == kUiModeAuto)
        requestViewResize(frameSize());
    return kResultOk;
}

void NqEditorView::refreshWorkArea()
{
    // Without a parent or a monitor for it, the last known work area stays in use.
    if (platform::MonitorInfo monitor; monitorOfParent(systemWindow, monitor))
        monitorWorkArea(&monitor, workAreaWidth, workAreaHeight);
}

void NqEditorView::saveUiSize()
{
    UiSizeRegistry::instance().store(controller, stateToKeep());
}

bool NqEditorView::useAutoScale()
{
    refreshWorkArea();
    // Kept for the case that the host refuses the size. The new state has to be in place before
    // the request, because onSize and a noted request read it.
    const UiSizeState before = sizeState;
    sizeState.mode = kUiModeAuto;
    const UiFrameSize frame =
        computeFrameSize(sizeState.width, sizeState.height, sanitizeUiScale(autoScale),
                         availableUiExtent(workAreaWidth), availableUiExtent(workAreaHeight), true);
    if (!requestViewResize(frame))
    {
        sizeState = before;
        return false;
    }
    // Needed even though applying a frame stores the state too: a request that was only noted
    // returns true without having stored anything.
    saveUiSize();
    return true;
}

bool NqEditorView::useFixedScale(double wanted)
{
    refreshWorkArea();
    const UiSizeState before = sizeState;
    sizeState.mode = kUiModeFixed;
    // Stored in its sanitized form, so the state and the frame are based on the same number.
    sizeState.scale = sanitizeFixedUiScale(wanted);
    const UiFrameSize frame = computeFrameSize(sizeState.width, sizeState.height, sizeState.scale,
                                               availableUiExtent(workAreaWidth),
                                               availableUiExtent(workAreaHeight), false);
    if (!requestViewResize(frame))
    {
        sizeState = before;
        return false;
    }
    saveUiSize();
    return true;
}

// Leaves the mode alone; frameSize() combines the new width and height with the current mode and
// scale.
bool NqEditorView::setLogicalSize(std::int32_t width, std::int32_t height)
{
    refreshWorkArea();
    const UiSizeState before = sizeState;
    sizeState.width = std::clamp(width, kUiMinWidth, kUiMaxWidth);
    sizeState.height = std::clamp(height, kUiMinHeight, kUiMaxHeight);
    if (!requestViewResize(frameSize()))
    {
        sizeState = before;
        return false;
    }
    saveUiSize();
    return true;
}

UiSizeInfo NqEditorView::currentUiSize() const
{
    UiSizeInfo info;
    // The kept size and the current one can differ: when the host answers a request with another
    // size, onSize updates the logical size but leaves sizeState with the wanted one.
    info.state = stateToKeep();
    info.effectiveScale = scale;
    info.autoScale = autoScale;
    info.fitScale = fitScaleFor(workAreaWidth, workAreaHeight);
    info.currentWidth = logicalWidth;
    info.currentHeight = logicalHeight;
    info.maxWidth = maxLogicalWidth(scale);
    info.maxHeight = maxLogicalHeight(scale);
    return info;
}

IPlugView* createEditorView(NqEditorOwner* owner, const std::string* title,
                            const std::vector<webbridge::Bindings*>& bindings)
{
    installMonitorSource();
    // Without a display this is the default monitor: 1920 x 1080 at 96 DPI.
    platform::MonitorInfo monitor;
    platform::displayService().monitorUnderPointer(monitor);
    const double startScale = monitorDpiScale(&monitor);
    std::int32_t workWidth = 0, workHeight = 0;
    monitorWorkArea(&monitor, workWidth, workHeight);
    auto* view = new NqEditorView(owner, *title, bindings, uiSizeFor(owner->uiSizeOwner()),
                                  startScale, workWidth, workHeight);
    return static_cast<IPlugView*>(view);
}

} // namespace PalvoroNQ

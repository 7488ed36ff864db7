#pragma once

// The plug-in's editor: the page in a browser view that keeps its size and scale in step with
// the host (its window and content scale), the monitor (DPI and work area) and the page (scale
// mode and size). All of it runs on the host's user-interface thread.

#include "ui/NqEditorOwner.h"
#include "ui/UiSize.h"
#include "webbridge/WebviewPluginView.h"

#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace PalvoroNQ
{

class PalvoroNQController;

// The view's size as the page sees it.
struct UiSizeInfo
{
    UiSizeState state; // in auto mode with the effective scale
    double effectiveScale = 1.0;
    double autoScale = 1.0;
    double fitScale = 2.0;
    std::int32_t currentWidth = 0, currentHeight = 0; // the current logical size
    std::int32_t maxWidth = 0, maxHeight = 0;         // the largest logical size at that scale
};

class NqEditorView : public webbridge::WebviewPluginView,
                     public Steinberg::IPlugViewContentScaleSupport
{
  public:
    // `sizeState` is sanitised; `autoScale` is the DPI scale of the monitor the view starts on
    // and the work area that monitor's (0 x 0: unknown).
    NqEditorView(NqEditorOwner* owner, const std::string& title,
                 const std::vector<webbridge::Bindings*>& bindings, const UiSizeState& sizeState,
                 double autoScale, std::int32_t workAreaWidth, std::int32_t workAreaHeight);
    ~NqEditorView() override;

    void attachedToParent() override;
    void removedFromParent() override;

    Steinberg::tresult PLUGIN_API onSize(Steinberg::ViewRect* newSize) override;
    Steinberg::tresult PLUGIN_API canResize() override { return Steinberg::kResultTrue; }
    Steinberg::tresult PLUGIN_API checkSizeConstraint(Steinberg::ViewRect* rect) override;
    Steinberg::tresult PLUGIN_API setContentScaleFactor(ScaleFactor factor) override;

    // The frame of the current state on the stored monitor.
    UiFrameSize frameSize() const;
    // Asks the host for the frame's pixel size and takes the frame; false when the host refuses.
    // A request made while one is under way (from inside the host's resizeView) is folded into
    // one follow-up request after it.
    bool requestViewResize(const UiFrameSize& frame);

    // The page's three changes; each answers false and keeps the previous state when the host
    // refuses the size.
    bool useAutoScale();
    bool useFixedScale(double scale);
    bool setLogicalSize(std::int32_t width, std::int32_t height);

    UiSizeInfo currentUiSize() const;
    // The work area of the parent window's monitor, when there is a parent and it is known.
    void refreshWorkArea();
    // The state into the size registry, in auto mode with the effective scale.
    void saveUiSize();

    // For tests and the page functions.
    const UiSizeState& uiSizeState() const { return sizeState; }
    double effectiveScale() const { return scale; }
    double autoUiScale() const { return autoScale; }
    std::int32_t workWidth() const { return workAreaWidth; }
    std::int32_t workHeight() const { return workAreaHeight; }

    OBJ_METHODS(NqEditorView, webbridge::WebviewPluginView)
    DEFINE_INTERFACES
    DEF_INTERFACE(Steinberg::IPlugViewContentScaleSupport)
    END_DEFINE_INTERFACES(webbridge::WebviewPluginView)
    REFCOUNT_METHODS(webbridge::WebviewPluginView)

  private:
    UiSizeState stateToKeep() const;
    void applyFrame(const UiFrameSize& frame);

    NqEditorOwner* owner;
    const PalvoroNQController* controller; // the size registry's key
    UiSizeState sizeState;
    double autoScale = 1.0;
    bool hostScaleSet = false;
    std::int32_t workAreaWidth = 0, workAreaHeight = 0;
    double scale = 1.0;
    std::int32_t logicalWidth = kUiDefaultWidth, logicalHeight = kUiDefaultHeight;
    // The resize request to the host.
    bool resizing = false;
    bool onSizeSeen = false;
    bool resizePending = false;
    double pendingScale = 1.0;
    // The page this view's browser showed, handed to the controller when the view goes, so that
    // the parameter notices stop only when they went to it.
    std::weak_ptr<webbridge::Webview* const> pageLink;
};

// One editor view on the monitor under the pointer, with the controller's size state.
Steinberg::IPlugView* createEditorView(NqEditorOwner* owner, const std::string* title,
                                       const std::vector<webbridge::Bindings*>& bindings);

} // namespace PalvoroNQ

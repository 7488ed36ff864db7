/*
 * Gives the page three functions for the plug-in's window size: one reads the current size and
 * scale, the other two request a change. The view is found through UiSizeRegistry at the time of
 * the call and not kept. Reading also works without an open view, from the state uiSizeFor gives,
 * while a change without one answers false. Arguments are checked here before the view sees them,
 * so a wrong type or count gives false.
 */
#include "ui/NqBindings.h"

#include "ui/NqEditorView.h"
#include "ui/UiSize.h"

#include <cmath>

namespace PalvoroNQ
{

using webbridge::json;
using webbridge::Webview;

namespace
{

struct PageSize
{
    UiSizeState state;
    double effectiveScale = 1.0;
    double autoScale = 1.0;
    double fitScale = 2.0;
    std::int32_t width = kUiDefaultWidth, height = kUiDefaultHeight;
    std::int32_t maxWidth = 0, maxHeight = 0;
    bool open = false;
};

// An open view answers with its live values. Without one the state from uiSizeFor supplies them:
// its scale stands for both the effective and the automatic scale, the maxima are worked out from
// that scale, fitScale keeps its default of 2.0 and open stays false.
PageSize currentPageSize(PalvoroNQController& controller)
{
    PageSize size;
    if (NqEditorView* view = UiSizeRegistry::instance().findView(&controller))
    {
        // The refresh comes before the read, so that the info is taken after the work area has
        // been updated.
        view->refreshWorkArea();
        const UiSizeInfo info = view->currentUiSize();
        size.state = info.state;
        size.effectiveScale = info.effectiveScale;
        size.autoScale = info.autoScale;
        size.fitScale = info.fitScale;
        size.width = info.currentWidth;
        size.height = info.currentHeight;
        size.maxWidth = info.maxWidth;
        size.maxHeight = info.maxHeight;
        size.open = true;
        return size;
    }
    size.state = uiSizeFor(&controller);
    size.effectiveScale = size.state.scale;
    size.autoScale = size.state.scale;
    size.width = size.state.width;
    size.height = size.state.height;
    size.maxWidth = maxLogicalWidth(size.state.scale);
    size.maxHeight = maxLogicalHeight(size.state.scale);
    return size;
}

// A mode other than kUiModeFixed is reported as "auto"; "resizable" is true only while a view is
// open.
json sizeObject(const PageSize& s)
{
    json presets = json::array();
    for (const double p : kUiScalePresets)
        presets.push_back(p);
    return {{"autoScale", s.autoScale},
            {"defaultHeight", kUiDefaultHeight},
            {"defaultWidth", kUiDefaultWidth},
            {"fitScale", s.fitScale},
            {"height", s.height},
            {"kind", "reflow"},
            {"maxHeight", s.maxHeight},
            {"maxWidth", s.maxWidth},
            {"minHeight", kUiMinHeight},
            {"minWidth", kUiMinWidth},
            {"mode", s.state.mode == kUiModeFixed ? "fixed" : "auto"},
            {"presets", std::move(presets)},
            {"resizable", s.open},
            {"scale", s.effectiveScale},
            {"width", s.width}};
}

bool setScale(PalvoroNQController& controller, const json& params)
{
    if (!params.is_array() || params.empty())
        return false;
    NqEditorView* view = UiSizeRegistry::instance().findView(&controller);
    if (view == nullptr)
        return false;
    const json& a = params[0];
    // Only the exact text "auto" reaches the view; the && stops other strings before useAutoScale.
    if (a.is_string())
        return a.get_ref<const std::string&>() == "auto" && view->useAutoScale();
    if (a.is_number())
    {
        const double x = a.get<double>();
        return std::isfinite(x) && x > 0.0 && view->useFixedScale(x);
    }
    return false;
}

bool setSize(PalvoroNQController& controller, const json& params)
{
    if (!params.is_array() || params.size() < 2 || !params[0].is_number() || !params[1].is_number())
        return false;
    const double w = params[0].get<double>();
    const double h = params[1].get<double>();
    // The upper bound also keeps lround and the cast to int32 in range. A request of 900.4 by
    // 600.5 goes to the view as 900 by 601, since lround takes halves away from zero.
    const auto usable = [](double v) { return std::isfinite(v) && v > 0.0 && v <= 100000.0; };
    if (!usable(w) || !usable(h))
        return false;
    NqEditorView* view = UiSizeRegistry::instance().findView(&controller);
    return view != nullptr && view->setLogicalSize(static_cast<std::int32_t>(std::lround(w)),
                                                   static_cast<std::int32_t>(std::lround(h)));
}

} // namespace

void nqBindUiSizeFunctions(Webview* webview, PalvoroNQController& controller)
{
    // The bound functions keep this pointer, so the controller must outlive their last call.
    PalvoroNQController* const c = &controller;
    webview->BindFunction(
        "getUiSize",
        [c](Webview*, webbridge::int32, const std::string&, const json&) -> const json
        { return sizeObject(currentPageSize(*c)); });
    webview->BindFunction("setUiScale",
                          [c](Webview*, webbridge::int32, const std::string&,
                              const json& p) -> const json { return json(setScale(*c, p)); });
    webview->BindFunction("setWindowSize",
                          [c](Webview*, webbridge::int32, const std::string&,
                              const json& p) -> const json { return json(setSize(*c, p)); });
}

} // namespace PalvoroNQ

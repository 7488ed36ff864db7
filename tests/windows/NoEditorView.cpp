// The editor view's size calls, which the page's size functions make only on an open view. The
// Windows module has no view (no browser engine is reachable there), so the view's own code is
// not built for it; the headless binding tests link these in its place, and no view ever
// registers, so none of them runs.
#include "ui/NqEditorView.h"

#include <cstdlib>

namespace PalvoroNQ
{

bool NqEditorView::useAutoScale()
{
    std::abort();
}

bool NqEditorView::useFixedScale(double)
{
    std::abort();
}

bool NqEditorView::setLogicalSize(std::int32_t, std::int32_t)
{
    std::abort();
}

UiSizeInfo NqEditorView::currentUiSize() const
{
    std::abort();
}

void NqEditorView::refreshWorkArea()
{
    std::abort();
}

} // namespace PalvoroNQ

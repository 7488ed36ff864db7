// The controller's editor: the view it creates with the four binding sets, and the bookkeeping
// when a view goes away.
#include "plugin/PalvoroNQController.h"

#include "presets/PresetBindings.h"
#include "ui/NqBindings.h"
#include "ui/NqEditorView.h"
#include "update/UpdateBindings.h"
#include "webbridge/WebviewControllerBindings.h"

#include <cstring>

namespace PalvoroNQ
{

using namespace Steinberg;

void PresetBindingsDeleter::operator()(PresetBindings* bindings) const noexcept
{
    delete bindings;
}

PresetBindings& PalvoroNQController::presetBindings()
{
    if (!presetBindingsObject)
        presetBindingsObject.reset(new PresetBindings(*this));
    return *presetBindingsObject;
}

void EditorSetDeleter::operator()(webbridge::Bindings* set) const noexcept
{
    delete set;
}

webbridge::WebviewControllerBindings* PalvoroNQController::parameterBindings() const
{
    return static_cast<webbridge::WebviewControllerBindings*>(parameterBindingsObject.get());
}

IPlugView* PLUGIN_API PalvoroNQController::createView(FIDString name)
{
    if (!name || std::strcmp(name, "editor") != 0)
        return nullptr;
#if SMTG_OS_WINDOWS
    // No browser engine is reachable on Windows (WebView2 is not built in): the host shows its
    // own parameter editor.
    return nullptr;
#else
    if (!parameterBindingsObject)
        parameterBindingsObject.reset(new webbridge::WebviewControllerBindings(this));
    if (!nqBindingsObject)
        nqBindingsObject.reset(new NqBindings(*this));
    std::vector<webbridge::Bindings*> sets{parameterBindingsObject.get(), nqBindingsObject.get(),
                                           &presetBindings()};
    if (!updateBindingsObject)
        updateBindingsObject.reset(new UpdateBindings());
    sets.push_back(updateBindingsObject.get());

    ++openEditorViews;
    sendEditorOpen(true);
    editorOpen = true;
    nextRecordArmPoll = 0;
    return createEditorView(this, &editorTitle, sets);
#endif
}

void PalvoroNQController::editorClosing(std::weak_ptr<webbridge::Webview* const> page)
{
    closingEditorPage = std::move(page);
}

void PalvoroNQController::editorDestroyed(Vst::EditorView* editor)
{
    // A host may destroy an attached view without removing it first.
    editorRemoved(editor);
    if (webbridge::WebviewControllerBindings* set = parameterBindings())
        set->DetachWebview(closingEditorPage);
    closingEditorPage.reset();
    if (openEditorViews > 0)
        --openEditorViews;
    if (openEditorViews > 0)
        return;
    editorOpen = false;
    sendEditorOpen(false);
}

} // namespace PalvoroNQ

// Stands in for the editor's own page functions until that set is built: it binds nothing, so
// the page sees only the parameter, preset and update functions.
#include "ui/NqEditorView.h"

namespace PalvoroNQ
{

namespace
{
struct NoEditorFunctions : webbridge::Bindings
{
    void Bind(webbridge::Webview*) override {}
};
} // namespace

std::unique_ptr<webbridge::Bindings> makeNqBindings(PalvoroNQController&)
{
    return std::make_unique<NoEditorFunctions>();
}

} // namespace PalvoroNQ

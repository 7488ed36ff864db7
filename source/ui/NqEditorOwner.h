#pragma once

// What an editor view needs of the controller that opened it, so that the view knows nothing
// more of the controller than this. Runs on the host's user-interface thread.

#include <memory>

namespace Steinberg::Vst
{
class EditController;
}
namespace webbridge
{
class Webview;
}

namespace PalvoroNQ
{

class PalvoroNQController;

class NqEditorOwner
{
  public:
    // The edit controller the page's parameter functions reach.
    virtual Steinberg::Vst::EditController* editController() = 0;
    // The key of the controller's entry in the size registry.
    virtual const PalvoroNQController* uiSizeOwner() const = 0;
    // A closing view names the page its browser showed, just before it is destroyed.
    virtual void editorClosing(std::weak_ptr<webbridge::Webview* const> page) = 0;

  protected:
    ~NqEditorOwner() = default;
};

} // namespace PalvoroNQ

// The test host's display side, for editors: its own X server (Xvfb), an editor window under a
// top-level window as a DAW makes them, an IPlugFrame that offers the run loop and carries out
// resizeView, screenshots as PNG files and input through XTest.
//
// Usage:
//   nqhost::VirtualDisplay display;            // Xvfb -displayfd; sets DISPLAY for this process
//   ASSERT_TRUE(display.ok()) << display.error();
//   nqhost::EditorWindow window(640, 400);     // mapped top-level with the editor window inside
//   auto frame = owned(new nqhost::PlugFrame(runLoop, &window));
//   view->setFrame(frame);
//   view->attached(window.editorHandle(), Steinberg::kPlatformTypeX11EmbedWindowID);
//   window.screenshot("shot.png");  window.click(x, y);  window.typeText("abc");
#pragma once

#include "host/HostObjects.h"

#include "pluginterfaces/gui/iplugview.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace nqhost
{

class VirtualDisplay
{
  public:
    explicit VirtualDisplay(int width = 1280, int height = 800);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; } // ":N"

  private:
    pid_t pid = -1;
    std::string name_, error_;
    std::string previousDisplay;
    bool hadDisplay = false;
};

class EditorWindow
{
  public:
    EditorWindow(int width, int height);
    ~EditorWindow();
    EditorWindow(const EditorWindow&) = delete;
    EditorWindow& operator=(const EditorWindow&) = delete;

    bool ok() const { return display_ != nullptr && editor_ != 0; }
    Display* display() const { return display_; }
    unsigned long topLevel() const { return topLevel_; }
    unsigned long editor() const { return editor_; }
    // The editor window as IPlugView::attached wants it.
    void* editorHandle() const { return reinterpret_cast<void*>(editor_); }

    void resize(int width, int height);
    // Destroys the editor window (as a host that closes it without removing the view).
    void destroyEditor();
    // The child windows of the editor window (the embedded browser's, once it is there).
    std::vector<unsigned long> editorChildren() const;

    // The screen's colour at a point of the editor window, as 0xRRGGBB.
    std::uint32_t pixel(int x, int y) const;
    // The top-level window as a PNG file (ImageMagick's import); false when it failed.
    bool screenshot(const std::string& path) const;

    void focusTopLevel();
    // XTest: a left click at a point of the editor window; keys for lower-case letters and
    // digits.
    void click(int x, int y);
    // A left-button drag in steps, as a hand moves the mouse.
    void drag(int fromX, int fromY, int toX, int toY, int steps = 10);
    void typeText(const std::string& text);

  private:
    Display* display_ = nullptr;
    unsigned long topLevel_ = 0, editor_ = 0;
};

// The host's frame for one view: offers the run loop (Linux::IRunLoop) and records resizeView,
// which resizes the editor window (when there is one) and calls the view's onSize, as hosts do.
// The modes are the other answers hosts give.
class PlugFrame : public Steinberg::IPlugFrame
{
  public:
    PlugFrame(RunLoop* runLoop, EditorWindow* window);
    virtual ~PlugFrame();

    Steinberg::tresult PLUGIN_API resizeView(Steinberg::IPlugView* view,
                                             Steinberg::ViewRect* newSize) override;

    std::vector<Steinberg::ViewRect> resizes;
    bool offerRunLoop = true;

    enum class Resize
    {
        OnSizeInside,  // resizes, calls onSize, answers its result
        WithoutOnSize, // resizes and answers kResultOk without telling the view
        Refuse,        // answers kResultFalse and changes nothing
    };
    Resize mode = Resize::OnSizeInside;
    // Runs inside resizeView after the size was applied: a host that calls back into the view
    // (checkSizeConstraint, another request) before it returns.
    std::function<void(Steinberg::IPlugView*)> reenter;

    DECLARE_FUNKNOWN_METHODS

  private:
    Steinberg::IPtr<RunLoop> runLoop;
    EditorWindow* window;
};

} // namespace nqhost

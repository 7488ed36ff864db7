#pragma once

// The VST3 view that shows the page: attached to the host's window it starts a browser there,
// and when the browser is ready it binds every set of page functions and loads the page. The
// plug-in's editor view derives from it. Host user-interface thread only.

#include "vst3/RunLoop.h"
#include "webbridge/Webview.h"

#include "pluginterfaces/gui/iplugview.h"
#include "public.sdk/source/vst/vsteditcontroller.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace webbridge
{

// What a browser is made from: the host's window (on X11 its id), the run loop the browser's
// events and timers run on, and the callback for when it is ready to be bound.
struct BrowserRequest
{
    void* parentWindow = nullptr;
    Steinberg::Linux::IRunLoop* runLoop = nullptr;
    std::function<void(Webview*)> onReady;
};

// Makes a browser, or null when none can be had (the view then stays blank).
using BrowserFactory = std::function<std::unique_ptr<Webview>(const BrowserRequest&)>;

// The real browser: the helper program in its own process (WebKitProcessBrowser).
std::unique_ptr<Webview> CreateWebview(bool debug, const BrowserRequest& request);

class WebviewPluginView : public Steinberg::Vst::EditorView
{
  public:
    // `title` must outlive the view. An empty `url` loads "index.html" of the Resources folder.
    WebviewPluginView(Steinberg::Vst::EditController* controller, const std::string& title,
                      const std::vector<Bindings*>& bindings, Steinberg::ViewRect* size = nullptr,
                      const std::string& url = {});
    ~WebviewPluginView() override;

    void attachedToParent() override;
    void removedFromParent() override;

    // Without a run loop (from the frame, else from the controller's host context) nothing is
    // started and the answer is kResultFalse.
    Steinberg::tresult PLUGIN_API attached(void* parent, Steinberg::FIDString type) override;
    Steinberg::tresult PLUGIN_API isPlatformTypeSupported(Steinberg::FIDString type) override;
    Steinberg::tresult PLUGIN_API onSize(Steinberg::ViewRect* newSize) override;
    Steinberg::tresult PLUGIN_API onFocus(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setFrame(Steinberg::IPlugFrame* frame) override;
    Steinberg::tresult PLUGIN_API canResize() override;

    // Values above 0 only; held until a browser exists.
    void setContentScale(double scale);

    // Replaces how browsers are made (tests); a null factory makes none.
    void setBrowserFactory(BrowserFactory factory) { browserFactory = std::move(factory); }
    // The factory every view constructed from now on starts with (CreateWebview when none is
    // set); for tests of views made elsewhere.
    static void SetDefaultBrowserFactory(BrowserFactory factory);

    Webview* browserForTests() const { return browser.get(); }
    Steinberg::IPlugFrame* frame() const { return plugFrame; }

  protected:
    void onWebviewReady(Webview* webview);
    Steinberg::Linux::IRunLoop* findRunLoop() const;

    std::mutex webviewMutex;
    const std::string& title;
    std::unique_ptr<Webview> browser;
    // The browser's window was closed by a removal; the next attachment makes a new browser.
    bool browserClosed = false;
    std::vector<Bindings*> bindings;
    std::string url;
    double contentScale = 1.0;
    BrowserFactory browserFactory;
    Steinberg::IPtr<Steinberg::Linux::IRunLoop> runLoop;
    // Cleared first in the destructor: a ready that arrives late finds no view.
    std::shared_ptr<WebviewPluginView*> self;
};

} // namespace webbridge

/*
 * Hosts a browser page as a plug-in editor view. `attached` insists on a host run loop, and the
 * base class then leads to attachedToParent, where the factory builds the browser; its onReady
 * callback enters onWebviewReady, which binds the page functions, sizes the window and navigates.
 * Removal terminates the browser but keeps the object until the view is attached again or
 * destroyed. The default factory is shared between views behind a mutex of its own, while
 * webviewMutex covers replacing the browser and passing it sizes and scales.
 */
#include "webbridge/WebviewPluginView.h"

#include <cmath>

namespace webbridge
{

using namespace Steinberg;

namespace
{

std::mutex& defaultFactoryMutex()
{
    static std::mutex m;
    return m;
}

BrowserFactory& defaultFactory()
{
    static BrowserFactory f = [](const BrowserRequest& r) { return CreateWebview(false, r); };
    return f;
}

} // namespace

void WebviewPluginView::SetDefaultBrowserFactory(BrowserFactory factory)
{
    // A view copies the default in its constructor, so a change affects views created later; an
    // empty factory restores the built-in one.
    std::lock_guard<std::mutex> lock(defaultFactoryMutex());
    if (factory)
        defaultFactory() = std::move(factory);
    else
        defaultFactory() = [](const BrowserRequest& r) { return CreateWebview(false, r); };
}

WebviewPluginView::WebviewPluginView(Vst::EditController* controller, const std::string& t,
                                     const std::vector<Bindings*>& b, ViewRect* size,
                                     const std::string& u)
    : EditorView(controller, size), title(t), bindings(b), url(u),
      self(std::make_shared<WebviewPluginView*>(this))
{
    std::lock_guard<std::mutex> lock(defaultFactoryMutex());
    browserFactory = defaultFactory();
}

WebviewPluginView::~WebviewPluginView()
{
    // Done first, so a late onReady finds its link expired. The browser goes before the frame,
    // which may be what provides its run loop.
    self.reset();
    {
        std::lock_guard<std::mutex> lock(webviewMutex);
        browser.reset();
    }
    if (plugFrame)
    {
        plugFrame->release();
        plugFrame = nullptr;
    }
    runLoop = nullptr;
}

// The frame is asked first, then the host context, so setFrame has to come before `attached` for
// the frame to count.
Linux::IRunLoop* WebviewPluginView::findRunLoop() const
{
    if (plugFrame)
        if (FUnknownPtr<Linux::IRunLoop> loop(plugFrame); loop)
            return loop.getInterface();
    if (controller)
        if (FUnknownPtr<Linux::IRunLoop> loop(controller->getHostContext()); loop)
            return loop.getInterface();
    return nullptr;
}

tresult PLUGIN_API WebviewPluginView::attached(void* parent, FIDString type)
{
    Linux::IRunLoop* loop = findRunLoop();
    if (!loop)
        return kResultFalse;
    // Set before the base call, because attachedToParent copies it into the browser request.
    runLoop = loop;
    return EditorView::attached(parent, type);
}

void WebviewPluginView::attachedToParent()
{
    if (browser && !browserClosed)
    {
        EditorView::attachedToParent();
        return;
    }
    std::unique_ptr<Webview> fresh;
    if (browserFactory)
    {
        std::weak_ptr<WebviewPluginView*> link = self;
        BrowserRequest request;
        request.parentWindow = systemWindow;
        request.runLoop = runLoop;
        request.onReady = [link](Webview* webview)
        {
            if (auto view = link.lock())
                (*view)->onWebviewReady(webview);
        };
        // onReady must not fire before the factory returns: onWebviewReady compares against
        // `browser`, which is assigned below, and would ignore the new one.
        fresh = browserFactory(request);
    }
    // Moved out so the old browser's destructor runs after the lock is released.
    std::unique_ptr<Webview> old;
    {
        std::lock_guard<std::mutex> lock(webviewMutex);
        old = std::move(browser);
        browser = std::move(fresh);
        browserClosed = false;
        if (browser)
            browser->SetContentScale(contentScale);
    }
    old.reset();
    EditorView::attachedToParent();
}

void WebviewPluginView::onWebviewReady(Webview* webview)
{
    // Only the current browser: one replaced meanwhile is no longer this view's.
    if (!webview || webview != browser.get())
        return;
    // Binding comes before Navigate, because the stubs go only into documents loaded afterwards.
    for (Bindings* set : bindings)
        if (set)
            set->Bind(webview);
    webview->SetTitle(title);
    webview->SetSize(rect.right - rect.left, rect.bottom - rect.top, kHintFixed);
    if (!url.empty())
        webview->Navigate(url);
    else if (const std::string resources = webview->GetResourcesPath(); !resources.empty())
        webview->Navigate(resources + "/index.html");
}

void WebviewPluginView::removedFromParent()
{
    if (browser)
    {
        browser->Terminate();
        // The view may be kept to be attached again: its page's functions end with the page,
        // not with the view.
        browser->DropFunctions();
        // Makes the next attachment build a new browser instead of reusing the terminated one.
        browserClosed = true;
    }
    EditorView::removedFromParent();
}

tresult PLUGIN_API WebviewPluginView::isPlatformTypeSupported(FIDString)
{
    return kResultTrue;
}

tresult PLUGIN_API WebviewPluginView::onSize(ViewRect* newSize)
{
    {
        std::lock_guard<std::mutex> lock(webviewMutex);
        if (browser && newSize)
            browser->SetSize(newSize->getWidth(), newSize->getHeight(), kHintNone);
    }
    return CPluginView::onSize(newSize);
}

tresult PLUGIN_API WebviewPluginView::onFocus(TBool)
{
    // The keyboard moves between the host's windows and the editor all the time: the page stays
    // shown while the host has it, so that the click that brings it back reaches the page.
    return kResultOk;
}

tresult PLUGIN_API WebviewPluginView::setFrame(IPlugFrame* frame)
{
    if (frame == plugFrame)
        return kResultOk;
    // The view holds one reference on its current frame, given back here or in the destructor.
    if (plugFrame)
        plugFrame->release();
    plugFrame = frame;
    if (plugFrame)
        plugFrame->addRef();
    return kResultOk;
}

tresult PLUGIN_API WebviewPluginView::canResize()
{
    return kResultFalse;
}

void WebviewPluginView::setContentScale(double scale)
{
    // Written as a negation so that NaN fails too. A scale that arrives before the browser is
    // stored and applied in attachedToParent.
    if (!(scale > 0.0) || !std::isfinite(scale))
        return;
    std::lock_guard<std::mutex> lock(webviewMutex);
    contentScale = scale;
    if (browser)
        browser->SetContentScale(scale);
}

} // namespace webbridge

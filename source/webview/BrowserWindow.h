#pragma once

// The helper's window: a GTK popup window with one WebKit web view, made a child of the
// plug-in host's X11 window. Pages come only from the Resources folder, and only their
// messages are passed on.

#include "webbridge/FrameCodec.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

class BrowserWindow
{
  public:
    struct Options
    {
        unsigned long parent = 0;
        std::string resources; // the folder pages may come from
        std::string data;      // the browser's data folder; empty: nothing is kept
    };

    // `send` carries frames to the plug-in; `quit` ends the program.
    BrowserWindow(const Options& options, std::function<void(const webbridge::Frame&)> send,
                  std::function<void()> quit);
    ~BrowserWindow();

    // Makes the window, embeds it and reports ready; false when the parent is unusable.
    bool start();
    void handle(const webbridge::Frame& frame);

  private:
    // The private folder with its link to resourcesReal, in `temporary`.
    void makeAlias(const std::string& temporary);
    bool insideResources(const char* uri) const;
    // The address WebKit can load for `uri`: through the alias when there is one.
    std::string loadableUri(const std::string& uri) const;
    void evaluate(const std::string& script, std::uint32_t id);
    // The zoom, and the page's window.palvoroContentScale (device pixels per logical pixel
    // beyond devicePixelRatio) for its canvases.
    void setScale(double scale);
    bool parentExists() const;

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
    static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
    static gboolean onButtonPress(GtkWidget*, GdkEvent*, gpointer self);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                       gpointer self);
    static void onDestroy(GtkWidget*, gpointer self);
    static gboolean onParentCheck(gpointer self);

    Options options;
    std::string resourcesReal; // with a trailing '/'
    // When resourcesReal is not UTF-8: a private folder holding a link to it, and the link; the
    // folder is held locked (aliasLock, its descriptor) while this helper runs.
    std::string aliasFolder;
    std::string resourcesAlias; // with a trailing '/'
    int aliasLock = -1;
    std::function<void(const webbridge::Frame&)> send;
    std::function<void()> quit;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    guint parentCheck = 0;
    WebKitUserScript* scaleScript = nullptr;
    std::vector<gint64> reloadTimes; // monotonic microseconds of the recent reloads
};

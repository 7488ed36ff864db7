/*
 * Turns the plug-in's frames into WebKit and GTK calls, and sends script results, page messages
 * and the ready report back through the send callback. The constructor only settles the Resources
 * paths; handle() ignores frames until start() has made the view and the window. Navigation and
 * page messages pass the same test, which compares real paths with the Resources folder. GTK and
 * GLib callbacks receive the object as a raw pointer. When the window is destroyed its handler
 * nulls the view and window pointers, which handle() and evaluate() test before they touch WebKit.
 */
#include "BrowserWindow.h"

#include "webbridge/HelperFolders.h"
#include "webbridge/PageScripts.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{

// The page's own transport comes first: it replaces any built-in window.external.
constexpr const char* kTransport =
    "window.external={invoke:s=>window.webkit.messageHandlers.palvoro.postMessage(s)}";

// Resolves links and dot segments so that the prefix tests below compare true locations. A path
// that does not exist or cannot be resolved gives an empty string.
std::string realPath(const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
        return {};
    return buffer;
}

// A page whose web process ends is loaded again at most this often.
constexpr std::size_t kMaxReloadsPerWindow = 3;
// With the limit above, web processes that end at 0, 10 and 20 seconds each get a reload, an end
// at 30 seconds gets none, and one at 60 seconds gets one again because the first entry has aged
// out.
constexpr gint64 kReloadWindowUs = 60 * G_USEC_PER_SEC;

// Travels through WebKit's asynchronous evaluation as a raw pointer, and the completion callback
// deletes it. `send` points at the BrowserWindow's own member, so that object must live until the
// evaluation completes.
struct EvalRequest
{
    BrowserWindow* window;
    std::function<void(const webbridge::Frame&)>* send;
    std::uint32_t id;
};

} // namespace

BrowserWindow::BrowserWindow(const Options& o, std::function<void(const webbridge::Frame&)> s,
                             std::function<void()> q)
    : options(o), send(std::move(s)), quit(std::move(q))
{
    // The added slash makes the prefix test end at a folder boundary: with "/opt/ui/" a file in
    // /opt/ui2 does not match. If the folder is missing or cannot be resolved, resourcesReal stays
    // empty and insideResources() refuses every address.
    if (!options.resources.empty())
        if (std::string real = realPath(options.resources); !real.empty())
            resourcesReal = real + "/";
    // WebKit takes a file address's path as UTF-8 text: a Resources folder whose path is not
    // UTF-8 is reached through a link of an ASCII name in a private folder of our own.
    const std::string temporary = webbridge::HelperTemporaryFolder();
    webbridge::RemoveLeftHelperFolders(temporary);
    if (!resourcesReal.empty() &&
        !webbridge::IsValidUtf8(resourcesReal.data(), resourcesReal.size()))
        makeAlias(temporary);
}

// Sets the three alias members together or not at all. After a failure resourcesAlias stays empty
// and loadableUri() returns addresses unchanged.
void BrowserWindow::makeAlias(const std::string& temporary)
{
    const std::string target = resourcesReal.substr(0, resourcesReal.size() - 1);
    // Locked before the link is made: another helper's clean-up may take a folder it finds
    // unlocked and empty, and then a new one is made.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        // mkdtemp overwrites the six X's in place, so afterwards this string holds the real folder
        // name.
        std::string folder = temporary + "/" + webbridge::HelperFolderPrefix(::getpid()) + "XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr)
            return;
        // O_NOFOLLOW refuses a link standing in the folder's place. The link is then made relative
        // to this descriptor, so it lands in the very folder that was locked, and fails if that
        // folder has already been removed.
        const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 &&
            ::symlinkat(target.c_str(), lock, webbridge::kHelperFolderLink) == 0)
        {
            // The descriptor stays open because closing it would release the lock.
            aliasLock = lock;
            aliasFolder = folder;
            resourcesAlias = folder + "/" + webbridge::kHelperFolderLink + "/";
            return;
        }
        if (lock >= 0)
            ::close(lock);
        ::rmdir(folder.c_str());
    }
}

BrowserWindow::~BrowserWindow()
{
    // The timer holds a raw pointer to this object and must not fire after it. onParentCheck()
    // zeroes the id when it ends the timer itself, so it is not removed twice.
    if (parentCheck)
        g_source_remove(parentCheck);
    if (scaleScript)
        webkit_user_script_unref(scaleScript);
    // The link goes first because rmdir only takes an empty folder, and the lock is released last,
    // once nothing is left to protect.
    if (!aliasFolder.empty())
    {
        ::unlinkat(aliasLock, webbridge::kHelperFolderLink, 0);
        ::rmdir(aliasFolder.c_str());
        ::close(aliasLock);
    }
}

// Swaps the real folder prefix for the alias and keeps the query and fragment. With R/ as
// resourcesReal and T/ as resourcesAlias, the address of R/a.html followed by ?x=1#top becomes
// that of T/a.html followed by ?x=1#top.
std::string BrowserWindow::loadableUri(const std::string& uri) const
{
    if (resourcesAlias.empty())
        return uri;
    const std::size_t cut = uri.find_first_of("?#");
    const std::string address = uri.substr(0, cut);
    const std::string rest = cut == std::string::npos ? std::string() : uri.substr(cut);
    gchar* file = g_filename_from_uri(address.c_str(), nullptr, nullptr);
    if (file == nullptr)
        return uri;
    // An unresolvable path comes back empty and fails the prefix test, so the address is returned
    // as it came.
    std::string real = realPath(file);
    g_free(file);
    if (real.compare(0, resourcesReal.size(), resourcesReal) != 0)
        return uri;
    real.replace(0, resourcesReal.size(), resourcesAlias);
    gchar* converted = g_filename_to_uri(real.c_str(), nullptr, nullptr);
    std::string out = converted ? converted + rest : uri;
    g_free(converted);
    return out;
}

// Asking for the attributes of a destroyed window raises an X error, which would normally end the
// program. The trap turns it into a return value.
bool BrowserWindow::parentExists() const
{
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes;
    const Status ok =
        XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), options.parent, &attributes);
    const int error = gdk_x11_display_error_trap_pop(display);
    return ok != 0 && error == 0;
}

bool BrowserWindow::start()
{
    if (options.parent == 0 || !parentExists())
        return false;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XWindowAttributes parentAttributes;
    XGetWindowAttributes(xdisplay, options.parent, &parentAttributes);

    WebKitWebsiteDataManager* data =
        options.data.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", options.data.c_str(),
                                              "base-cache-directory",
                                              (options.data + "/cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager, so ours can go; the context and
    // settings are released the same way once the view has them.
    g_object_unref(data);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Module scripts from file: addresses need this; navigation keeps every page inside
    // Resources, so no other page gets the right.
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_zoom_text_only(settings, FALSE);

    content = webkit_user_content_manager_new();
    // This handler name must match both the signal detail below and the name used in kTransport,
    // or page messages never reach onScriptMessage().
    webkit_user_content_manager_register_script_message_handler(content, "palvoro");
    g_signal_connect(content, "script-message-received::palvoro", G_CALLBACK(onScriptMessage),
                     this);
    // Injected at document start, so window.external is in place before the page's own scripts
    // run.
    WebKitUserScript* transport =
        webkit_user_script_new(kTransport, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, transport);
    webkit_user_script_unref(transport);

    // The context and the content manager can only be given while the view is being constructed.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, "settings", settings,
                                        nullptr));
    g_object_unref(context);
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(onButtonPress), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);

    // A popup window: no window manager decorates or moves it, which suits a child window.
    window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_default_size(GTK_WINDOW(window), std::max(1, parentAttributes.width),
                                std::max(1, parentAttributes.height));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), this);
    // Realizing creates the X window, and with it an id to reparent, without showing it.
    // Reparenting before the show keeps it from appearing as a separate window on the desktop.
    gtk_widget_realize(window);
    XReparentWindow(xdisplay, GDK_WINDOW_XID(gtk_widget_get_window(window)), options.parent, 0, 0);
    XSync(xdisplay, False);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));

    // A parent destroyed while this window is unmapped sends nothing; look now and then.
    parentCheck = g_timeout_add(500, &BrowserWindow::onParentCheck, this);
    // Sent last: the plug-in may answer with frames at once, and everything handle() needs now
    // exists.
    send({webbridge::FrameType::Ready, {}});
    return true;
}

bool BrowserWindow::insideResources(const char* uri) const
{
    if (uri == nullptr || resourcesReal.empty())
        return false;
    // The document is the file the address names: a query or fragment (the page's own
    // anchors, history states) does not move it, and the file name refuses neither. A '?' or
    // '#' inside a file name is escaped in the address, so the first raw one ends the path.
    const std::string address(uri, std::strcspn(uri, "?#"));
    gchar* file = g_filename_from_uri(address.c_str(), nullptr, nullptr);
    if (file == nullptr)
        return false;
    // The real path decides. With /opt/ui/ as the folder, /opt/ui/../x.html resolves to
    // /opt/x.html and is refused, as is a link inside the folder that leads out of it. An address
    // through the alias resolves back into the real folder and passes.
    const std::string real = realPath(file);
    g_free(file);
    return !real.empty() && real.compare(0, resourcesReal.size(), resourcesReal) == 0;
}

void BrowserWindow::evaluate(const std::string& script, std::uint32_t id)
{
    if (!view)
        return;
    // Id 0 marks a script whose result nobody waits for; any other id is answered with a Result
    // frame carrying the same id.
    if (id == 0)
    {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return;
    }
    auto* request = new EvalRequest{this, &send, id};
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data)
        {
            // Owns the request from here on, so every way out of the callback frees it.
            std::unique_ptr<EvalRequest> req(static_cast<EvalRequest*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
            webbridge::Frame frame{webbridge::FrameType::Result, {}, req->id};
            // A script that throws or cannot run gives no value. A Result with a false flag still
            // goes out, so the id does not stay unanswered.
            if (value == nullptr)
            {
                g_clear_error(&error);
                frame.flag = false;
            }
            else
            {
                // A value without a JSON form, such as undefined, gives a null pointer here and is
                // sent as the text "null" with a true flag.
                char* json = jsc_value_to_json(value, 0);
                frame.text = json ? json : "null";
                frame.flag = webbridge::IsValidUtf8(frame.text.data(), frame.text.size());
                if (!frame.flag)
                    frame.text.clear();
                g_free(json);
                g_object_unref(value);
            }
            (*req->send)(frame);
        },
        request);
}

void BrowserWindow::handle(const webbridge::Frame& frame)
{
    using webbridge::FrameType;
    if (!view || !window)
        return; // the window is gone and the program is quitting
    switch (frame.type)
    {
    // The script runs at the start of documents loaded after this point, so it has to arrive
    // before the Navigate whose page needs it.
    case FrameType::InitScript:
    {
        WebKitUserScript* script =
            webkit_user_script_new(frame.text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        break;
    }
    case FrameType::Navigate:
    {
        std::string uri = frame.text;
        if (!uri.empty() && uri[0] == '/')
        {
            gchar* converted = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
            uri = converted ? converted : "";
            g_free(converted);
        }
        if (!uri.empty())
            webkit_web_view_load_uri(view, loadableUri(uri).c_str());
        break;
    }
    case FrameType::Evaluate:
        evaluate(frame.text, frame.id);
        break;
    case FrameType::Echo:
        evaluate(webbridge::EchoScript(frame.text), 0);
        break;
    case FrameType::Title:
        gtk_window_set_title(GTK_WINDOW(window), frame.text.c_str());
        break;
    case FrameType::Size:
        if (frame.width > 0 && frame.height > 0)
            gtk_window_resize(GTK_WINDOW(window), frame.width, frame.height);
        break;
    case FrameType::Visible:
        if (frame.flag)
            gtk_widget_show(window);
        else
            gtk_widget_hide(window);
        break;
    case FrameType::Scale:
        // NaN fails the first comparison and infinity the second, so neither reaches the zoom
        // level.
        if (frame.number > 0 && std::isfinite(frame.number))
            setScale(frame.number);
        break;
    default:
        break;
    }
}

void BrowserWindow::setScale(double scale)
{
    // The zoom keeps the layout in logical pixels; the page learns the scale to draw its
    // canvases at device resolution, in this document and every later one.
    webkit_web_view_set_zoom_level(view, scale);
    const std::string script = webbridge::ContentScaleScript(scale);
    // Without this removal, later documents would run the script of every earlier scale as well.
    if (scaleScript)
    {
        webkit_user_content_manager_remove_script(content, scaleScript);
        webkit_user_script_unref(scaleScript);
    }
    // This reference is kept, unlike those of the other scripts, because the next change of scale
    // must name the same script object to remove it.
    scaleScript =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, scaleScript);
    // The injected script only reaches later documents; the one now showing learns the scale from
    // this call.
    evaluate(script, 0);
}

gboolean BrowserWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data)
{
    auto* self = static_cast<BrowserWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        // Links open through the page's own link function, never as windows here.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (self->insideResources(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Decisions on responses are left to WebKit's default handling.
    return FALSE;
}

GtkWidget* BrowserWindow::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    // Null means no new view is made, so a page's request for a window opens nothing.
    return nullptr;
}

void BrowserWindow::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data)
{
    auto* self = static_cast<BrowserWindow*>(data);
    // Only the documents of Resources may speak to the plug-in.
    if (!self->insideResources(webkit_web_view_get_uri(self->view)))
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only strings are passed on; a page that posts an object or a number is ignored.
    if (!jsc_value_is_string(value))
        return;
    char* text = jsc_value_to_string(value);
    webbridge::Frame frame{webbridge::FrameType::PageMessage, text ? text : ""};
    g_free(text);
    if (webbridge::IsValidUtf8(frame.text.data(), frame.text.size()))
        self->send(frame);
}

gboolean BrowserWindow::onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
    {
        webkit_permission_request_allow(request);
        return TRUE;
    }
    // Unhandled requests fall to WebKit's default, which is to deny them.
    return FALSE;
}

gboolean BrowserWindow::onButtonPress(GtkWidget*, GdkEvent*, gpointer data)
{
    // No window manager gives an embedded window the keyboard; take it on a click.
    auto* self = static_cast<BrowserWindow*>(data);
    GdkWindow* gdkWindow = gtk_widget_get_window(self->window);
    GdkDisplay* display = gdk_display_get_default();
    // Setting the focus on a window that is not viewable raises an X error; the trap discards it.
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdkWindow), RevertToParent,
                   CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
    gtk_widget_grab_focus(GTK_WIDGET(self->view));
    // FALSE lets the click go on to the page.
    return FALSE;
}

void BrowserWindow::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                           gpointer data)
{
    // The page is gone with its process and the view shows nothing: load it again (its init
    // scripts stay with the content manager), but not endlessly for a page that keeps dying.
    auto* self = static_cast<BrowserWindow*>(data);
    if (!self->view)
        return;
    const gint64 now = g_get_monotonic_time();
    auto& times = self->reloadTimes;
    times.erase(std::remove_if(times.begin(), times.end(),
                               [now](gint64 t) { return now - t >= kReloadWindowUs; }),
                times.end());
    // At the limit the view stays empty, and the end that was refused is not recorded, so it does
    // not lengthen the wait.
    if (times.size() >= kMaxReloadsPerWindow)
        return;
    times.push_back(now);
    webkit_web_view_reload(self->view);
}

void BrowserWindow::onDestroy(GtkWidget*, gpointer data)
{
    auto* self = static_cast<BrowserWindow*>(data);
    // Cleared before quitting, so that a frame still arriving finds no widgets and is dropped by
    // handle().
    self->window = nullptr;
    self->view = nullptr;
    if (self->quit)
        self->quit();
}

gboolean BrowserWindow::onParentCheck(gpointer data)
{
    auto* self = static_cast<BrowserWindow*>(data);
    if (self->parentExists())
        return G_SOURCE_CONTINUE;
    // Returning G_SOURCE_REMOVE ends the timer, so its id is forgotten here and the destructor
    // does not remove it a second time.
    self->parentCheck = 0;
    if (self->quit)
        self->quit();
    return G_SOURCE_REMOVE;
}

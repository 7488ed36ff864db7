#pragma once

// The browser host every editor page runs in, and the page bridge on top of it: the page calls
// functions the plug-in binds by name and gets their results through promises.
//
// Every operation runs on the host's user-interface thread, so nothing here is locked.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Steinberg::Linux
{
class IRunLoop;
}

namespace webbridge
{

using json = nlohmann::json;
using int32 = std::int32_t;

enum SizeHint : int32
{
    kHintNone = 0,  // apply the size now
    kHintMin = 1,   // the smallest size the window may be dragged to
    kHintMax = 2,   // the largest
    kHintFixed = 3, // apply now; the window cannot be resized by the user
};

class Webview;

// One page function: (the host that received the request, its sequence number, the name it was
// called under, its parameters) to the value that settles the page's promise. Throwing fails
// only that one request. A function that must wait for something (a dialog) returns
// Webview::ReplyLater() and settles the promise afterwards with Webview::Reply.
using BindingFunction = std::function<const json(Webview* webview, int32 seq,
                                                 const std::string& name, const json& params)>;

class Webview
{
  public:
    Webview() = default;
    virtual ~Webview();
    Webview(const Webview&) = delete;
    Webview& operator=(const Webview&) = delete;

    virtual void SetTitle(const std::string& title) = 0;
    virtual void SetSize(int32 width, int32 height, SizeHint hint) = 0;
    virtual std::string GetResourcesPath() = 0;
    virtual void Navigate(const std::string& url) = 0;
    // `done` receives the script's result; it may never be called (a failed script, a browser
    // that went away).
    virtual void EvalJS(const std::string& script, std::function<void(const json&)> done) = 0;
    // Runs `script` at the start of every document loaded from now on.
    virtual void AddInitScript(const std::string& script) = 0;
    // An opaque handle of the native window the browser lives in (on X11 the window id the
    // view was attached to).
    virtual void* GetWindowHandle() = 0;
    // The run loop the browser's events and timers run on (its own view's), null when it has
    // none.
    virtual Steinberg::Linux::IRunLoop* GetRunLoop() { return nullptr; }
    virtual void Terminate() = 0;
    virtual void SetVisible(bool visible);
    virtual void SetContentScale(double scale);
    // Runs `work` on the user-interface thread.
    virtual void Dispatch(std::function<void()> work) = 0;

    // Injects the page stub for `name` into every later document and stores `fn` under it,
    // replacing an earlier function of that name. Bind before the page loads.
    void BindFunction(const std::string& name, BindingFunction fn);
    // Removes `name` from the current document and every later one; nothing when not bound.
    void UnbindFunction(const std::string& name);
    // Serves one text the page posted. Nothing escapes: a request that cannot be served gets no
    // reply and the bridge goes on serving later ones.
    void OnWebviewMessage(const std::string& message);

    // The result that sends no reply now: the page's promise waits for Reply.
    static json ReplyLater() { return json(json::value_t::discarded); }
    // Settles the page's promise `seq` with `result`, as a function's answer does; a result that
    // cannot be written leaves the promise pending.
    void Reply(int32 seq, const json& result);

    bool IsBound(const std::string& name) const { return functions.count(name) != 0; }
    // Forgets every function without telling the page, for a page that is over: what they hold
    // (an open dialog) goes now. A function that is running finishes on its own copy.
    void DropFunctions() { functions.clear(); }

    // A handle that stops naming this host once it is destroyed, for links that may outlive it.
    std::weak_ptr<Webview* const> Weak() const { return self; }

    // The script BindFunction injects for `name`.
    static std::string StubScript(const std::string& name);
    // The script that settles the page's promise `seq` (status 0 resolves, others reject).
    // Throws when `result` cannot be written (a text that is not UTF-8).
    static std::string ReplyScript(int32 seq, int32 status, const json& result);
    // The script UnbindFunction runs.
    static std::string UnbindScript(const std::string& name);

  private:
    void ResolveFunctionDispatch(int32 seq, int32 status, const json& result);

    std::map<std::string, BindingFunction> functions;
    std::shared_ptr<Webview* const> self = std::make_shared<Webview* const>(this);
};

// One set of page functions; Bind binds all of them on `webview`.
class Bindings
{
  public:
    virtual ~Bindings() = default;
    virtual void Bind(Webview* webview) = 0;
};

// A page number read as a 32-bit integer: integers as they are, other numbers truncated toward
// zero, booleans as 1 and 0, everything beyond the int32 range (infinities included) saturated
// to its ends. False for any other type and for not-a-number.
bool ReadInt32(const json& value, int32& out);

} // namespace webbridge

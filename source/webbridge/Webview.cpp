/*
 * Turns calls made by page script into calls of bound C++ functions and sends the results back as
 * script. A stub in the page numbers each call, keeps its promise in window._rpc and posts JSON
 * with id, method and params. OnWebviewMessage looks the method up, runs it and passes the result
 * to ResolveFunctionDispatch, which dispatches a ReplyScript that settles the promise with the
 * same number. Functions that answer later join the same path through Reply. The concrete host
 * supplies the script, dispatch and window operations.
 */
#include "webbridge/Webview.h"

#include <cmath>
#include <limits>
#include <utility>

namespace webbridge
{

namespace
{

// Shared by every stub: one request counter and pending-promise table per document.
constexpr const char* kStubBody = "\n"
                                  "     var RPC = window._rpc = (window._rpc || {nextSeq: 1});\n"
                                  "     window[name] = function() {\n"
                                  "       var seq = RPC.nextSeq++;\n"
                                  "       var promise = new Promise(function(resolve, reject) {\n"
                                  "         RPC[seq] = {\n"
                                  "           resolve: resolve,\n"
                                  "           reject: reject,\n"
                                  "         };\n"
                                  "       });\n"
                                  "       window.external.invoke(JSON.stringify({\n"
                                  "         id: seq,\n"
                                  "         method: name,\n"
                                  "         params: Array.prototype.slice.call(arguments),\n"
                                  "       }));\n"
                                  "       return promise;\n"
                                  "     }\n"
                                  "   })()";

} // namespace

Webview::~Webview()
{
    // Handles given out by Weak expire before the stored functions are destroyed, so a function
    // object that holds one finds it empty during teardown.
    self.reset();
}

void Webview::SetVisible(bool) {}

void Webview::SetContentScale(double) {}

std::string Webview::StubScript(const std::string& name)
{
    return "(function() { var name = '" + name + "';" + kStubBody;
}

std::string Webview::ReplyScript(int32 seq, int32 status, const json& result)
{
    const std::string id = std::to_string(seq);
    // Compact, raw UTF-8; strict, so text that is not UTF-8 throws instead of reaching the page.
    const std::string value = result.dump(-1, ' ', false, json::error_handler_t::strict);
    // The entry is deleted once settled, so a number can be answered once. ReplyScript(7, 0, 5)
    // gives window._rpc[7].resolve(5); delete window._rpc[7]
    return "window._rpc[" + id + (status == 0 ? "].resolve(" : "].reject(") + value +
           "); delete window._rpc[" + id + "]";
}

std::string Webview::UnbindScript(const std::string& name)
{
    return "delete window['" + name + "'];";
}

void Webview::BindFunction(const std::string& name, BindingFunction fn)
{
    // Binding a name again adds another stub script; the stub reuses an existing window._rpc, so
    // numbering and pending promises carry on.
    AddInitScript(StubScript(name));
    functions[name] = std::move(fn);
}

void Webview::UnbindFunction(const std::string& name)
{
    auto it = functions.find(name);
    if (it == functions.end())
        return;
    const std::string script = UnbindScript(name);
    // The stub stays among the init scripts, so later documents need this deletion as an init
    // script too; the EvalJS call covers the document already loaded.
    AddInitScript(script);
    EvalJS(script, nullptr);
    functions.erase(it);
}

void Webview::OnWebviewMessage(const std::string& message)
{
    try
    {
        // Malformed JSON throws here and ends in the catch below, like a function that throws.
        const json request = json::parse(message);
        if (!request.is_object())
            return;
        int32 seq = 0;
        auto id = request.find("id");
        if (id == request.end() || !ReadInt32(*id, seq))
            return;
        auto method = request.find("method");
        if (method == request.end() || !method->is_string())
            return;
        const std::string name = method->get<std::string>();
        auto params = request.find("params");
        const json args = params == request.end() ? json() : *params;
        auto fn = functions.find(name);
        if (fn == functions.end())
            return;
        // A copy: the function may rebind or unbind its own name while it runs.
        BindingFunction call = fn->second;
        const json result = call(this, seq, name, args);
        if (!result.is_discarded())
            ResolveFunctionDispatch(seq, 0, result);
    }
    catch (...)
    {
        // The request ends here; the page's promise stays pending.
    }
}

void Webview::Reply(int32 seq, const json& result)
{
    try
    {
        ResolveFunctionDispatch(seq, 0, result);
    }
    catch (...)
    {
    }
}

void Webview::ResolveFunctionDispatch(int32 seq, int32 status, const json& result)
{
    // Built before dispatching, so a result that cannot be written fails inside the caller's
    // guarded handling.
    std::string script = ReplyScript(seq, status, result);
    Dispatch([this, script = std::move(script)]() { EvalJS(script, nullptr); });
}

bool ReadInt32(const json& value, int32& out)
{
    constexpr auto lo = std::numeric_limits<int32>::min();
    constexpr auto hi = std::numeric_limits<int32>::max();
    switch (value.type())
    {
    case json::value_t::boolean:
        out = value.get<bool>() ? 1 : 0;
        return true;
    case json::value_t::number_integer:
    {
        const auto v = value.get<std::int64_t>();
        out = v < lo ? lo : v > hi ? hi : static_cast<int32>(v);
        return true;
    }
    // The JSON parser stores non-negative integers as unsigned, so an ordinary id such as 7 comes
    // through this case.
    case json::value_t::number_unsigned:
    {
        const auto v = value.get<std::uint64_t>();
        out = v > static_cast<std::uint64_t>(hi) ? hi : static_cast<int32>(v);
        return true;
    }
    case json::value_t::number_float:
    {
        const double v = value.get<double>();
        if (std::isnan(v))
            return false;
        const double t = std::trunc(v);
        // The range is tested while the value is still a double, because converting an
        // out-of-range double to an integer is undefined. -2.9 becomes -2, and 3e9 becomes
        // 2147483647.
        out = t <= lo ? lo : t >= hi ? hi : static_cast<int32>(t);
        return true;
    }
    default:
        return false;
    }
}

} // namespace webbridge

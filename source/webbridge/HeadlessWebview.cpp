/*
 * Stands in for a browser by appending calls such as Navigate to one log, in order, instead of
 * carrying them out. EvalJS also stores its callback in a second list, from which completeEval
 * answers by index. The ready callback and page messages run only when a test triggers them.
 */
#include "webbridge/HeadlessWebview.h"

#include <utility>

namespace webbridge
{

HeadlessWebview::HeadlessWebview(std::function<void(Webview*)> ready, std::string resources,
                                 void* windowHandle)
    : onReady(std::move(ready)), resourcesPath(std::move(resources)), window(windowHandle)
{
}

HeadlessWebview::~HeadlessWebview()
{
    if (onDestroyed)
        onDestroyed();
}

void HeadlessWebview::SetTitle(const std::string& title)
{
    log.push_back({Op::SetTitle, title});
}

void HeadlessWebview::SetSize(int32 width, int32 height, SizeHint hint)
{
    log.push_back({Op::SetSize, {}, width, height, hint});
}

void HeadlessWebview::Navigate(const std::string& url)
{
    log.push_back({Op::Navigate, url});
}

void HeadlessWebview::EvalJS(const std::string& script, std::function<void(const json&)> done)
{
    log.push_back({Op::EvalJS, script});
    // An empty callback is stored too, so an evaluation's index equals the number of EvalJS calls
    // before it.
    evalCallbacks.push_back(std::move(done));
}

void HeadlessWebview::AddInitScript(const std::string& script)
{
    log.push_back({Op::AddInitScript, script});
}

void HeadlessWebview::Terminate()
{
    terminatedFlag = true;
    log.push_back({Op::Terminate, {}});
}

void HeadlessWebview::SetVisible(bool visible)
{
    // Visibility travels in the record's last field, `number`; the zeros and kHintNone only fill
    // the fields before it.
    log.push_back({Op::SetVisible, {}, 0, 0, kHintNone, visible ? 1.0 : 0.0});
}

void HeadlessWebview::SetContentScale(double scale)
{
    log.push_back({Op::SetContentScale, {}, 0, 0, kHintNone, scale});
}

void HeadlessWebview::Dispatch(std::function<void()> work)
{
    work();
}

void HeadlessWebview::postPageMessage(const std::string& message)
{
    // Whatever the message's handler records lands in the log ahead of the Echo.
    OnWebviewMessage(message);
    log.push_back({Op::Echo, message});
}

void HeadlessWebview::fireReady()
{
    // The member is emptied before the call, so a callback that calls fireReady again finds
    // nothing to run.
    if (auto ready = std::exchange(onReady, nullptr))
        ready(this);
}

void HeadlessWebview::completeEval(std::size_t evalIndex, const json& result)
{
    // An unknown index or an empty callback is ignored. The callback stays stored, so one index
    // can be answered repeatedly.
    if (evalIndex < evalCallbacks.size() && evalCallbacks[evalIndex])
        evalCallbacks[evalIndex](result);
}

std::vector<std::string> HeadlessWebview::texts(Op op) const
{
    std::vector<std::string> out;
    for (const auto& r : log)
        if (r.op == op)
            out.push_back(r.text);
    return out;
}

} // namespace webbridge

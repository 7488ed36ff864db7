#pragma once

// A browser host without a browser, for tests: it records every operation in order, runs
// Dispatch at once, lets the test post page messages (served, then echoed, as the real host
// does) and fire the ready callback, and holds evaluation callbacks until the test answers them.

#include "webbridge/Webview.h"

#include <functional>
#include <string>
#include <vector>

namespace webbridge
{

class HeadlessWebview : public Webview
{
  public:
    enum class Op
    {
        SetTitle,
        SetSize,
        Navigate,
        EvalJS,
        AddInitScript,
        Terminate,
        SetVisible,
        SetContentScale,
        Echo,
    };
    struct Record
    {
        Op op;
        std::string text; // title, address, script, echoed message
        int32 width = 0, height = 0;
        SizeHint hint = kHintNone;
        double number = 0.0; // scale; visibility as 1 or 0
    };

    explicit HeadlessWebview(std::function<void(Webview*)> onReady = {},
                             std::string resourcesPath = "/resources", void* window = nullptr);
    ~HeadlessWebview() override;

    void SetTitle(const std::string& title) override;
    void SetSize(int32 width, int32 height, SizeHint hint) override;
    std::string GetResourcesPath() override { return resourcesPath; }
    void Navigate(const std::string& url) override;
    void EvalJS(const std::string& script, std::function<void(const json&)> done) override;
    void AddInitScript(const std::string& script) override;
    void* GetWindowHandle() override { return window; }
    Steinberg::Linux::IRunLoop* GetRunLoop() override { return runLoop; }
    // The run loop it answers with (the one a view made it for); none at first.
    void setRunLoop(Steinberg::Linux::IRunLoop* loop) { runLoop = loop; }
    void Terminate() override;
    void SetVisible(bool visible) override;
    void SetContentScale(double scale) override;
    void Dispatch(std::function<void()> work) override;

    // The page posts `message`: it is served, then echoed.
    void postPageMessage(const std::string& message);
    // The browser becomes ready (calls the ready callback once).
    void fireReady();
    // Answers the evaluation with this index among the EvalJS records.
    void completeEval(std::size_t evalIndex, const json& result);

    const std::vector<Record>& records() const { return log; }
    // The texts of the records of one kind, in order.
    std::vector<std::string> texts(Op op) const;
    void clear() { log.clear(); }
    bool terminated() const { return terminatedFlag; }

    // Called from the destructor (a test's way to see the deletion in order).
    std::function<void()> onDestroyed;

  private:
    std::function<void(Webview*)> onReady;
    std::string resourcesPath;
    void* window;
    Steinberg::Linux::IRunLoop* runLoop = nullptr;
    std::vector<Record> log;
    std::vector<std::function<void(const json&)>> evalCallbacks;
    bool terminatedFlag = false;
};

} // namespace webbridge

#pragma once

// The browser host on Linux: WebKitGTK runs in the helper program `palvoro-webview`, in its own
// process and process group, embedded into the host's X11 window. The two talk in frames over a
// socket pair; the plug-in's end is read by a run-loop event handler and written without ever
// blocking (a queue flushed from a run-loop timer while it holds anything), so everything happens
// on the host's user-interface thread. A helper that dies leaves a blank view and nothing else.

#include "webbridge/FrameCodec.h"
#include "webbridge/FrameSocket.h"
#include "webbridge/Webview.h"

#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace webbridge
{

// The browser data folder's name for one installed copy of the plug-in: 16 lower-case hex
// digits of the 64-bit FNV-1a hash over the module path's UTF-16 code units, little-endian.
std::string BrowserDataFolderName(const std::string& modulePathUtf8);

// A file: address for an absolute path, every byte outside the unreserved characters and '/'
// percent-encoded, so that a path in any byte encoding travels as ASCII text.
std::string FileUriFromPath(const std::string& path);

class WebKitProcessBrowser : public Webview
{
  public:
    struct Options
    {
        std::string helperPath;    // the helper program
        std::string resourcesPath; // the only folder pages may come from
        std::string dataFolder;    // the browser's data; empty: nothing is kept
        std::uintptr_t parentWindow = 0;
        Steinberg::Linux::IRunLoop* runLoop = nullptr;
        std::function<void(Webview*)> onReady;
    };

    // Starts the helper and returns at once; null when it cannot be started.
    static std::unique_ptr<WebKitProcessBrowser> Start(Options options);
    ~WebKitProcessBrowser() override;

    void SetTitle(const std::string& title) override;
    void SetSize(int32 width, int32 height, SizeHint hint) override;
    std::string GetResourcesPath() override { return options.resourcesPath; }
    void Navigate(const std::string& url) override;
    void EvalJS(const std::string& script, std::function<void(const json&)> done) override;
    void AddInitScript(const std::string& script) override;
    void* GetWindowHandle() override;
    Steinberg::Linux::IRunLoop* GetRunLoop() override { return options.runLoop; }
    void Terminate() override;
    void SetVisible(bool visible) override;
    void SetContentScale(double scale) override;
    void Dispatch(std::function<void()> work) override;

    pid_t Pid() const { return pid; }
    // The link to the helper is open (it has not died, closed or been terminated).
    bool Connected() const { return fd >= 0; }
    bool Ready() const { return ready; }
    // The helper's exit was collected.
    bool Reaped() const { return reaped; }

    class Handler;

  private:
    explicit WebKitProcessBrowser(Options options);
    bool spawn();
    void send(const Frame& frame);
    void flush();
    void onReadable();
    void onTimer();
    void handle(Frame& frame);
    void closeLink();
    void tryReap();
    // The helper's exit was collected: what it left behind goes.
    void collected();
    // The timer runs only while frames wait for the socket or a dead helper waits to be reaped.
    void updateTimer();

    Options options;
    int fd = -1;
    pid_t pid = -1;
    bool reaped = false;
    bool ready = false;
    double scale = 1.0;
    bool scaleGiven = false;
    FrameDecoder decoder;
    FrameSendQueue queue;
    std::uint32_t nextEvalId = 1;
    std::map<std::uint32_t, std::function<void(const json&)>> pendingResults;
    Steinberg::IPtr<Steinberg::Linux::IRunLoop> runLoop;
    Steinberg::IPtr<Handler> handler;
    bool handlerRegistered = false, timerRegistered = false;
    bool destroying = false;
    int32 minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
};

} // namespace webbridge

// palvoro-view: the plug-in's editor in a plain X11 window on $DISPLAY, hosted as a DAW hosts
// it (its own run loop and frame, the processor running on silence or on the demo drum track in
// a loop), so that a person can look at the editor without a DAW, or take a screenshot of it.
//
//   palvoro-view [--plugin PATH] [--size WxH] [--scale S] [--demo] [--screenshot FILE.png]
//
// With --screenshot it waits until the page has had its first meter reading (at most 30 s), one
// second more, saves the window as a PNG file and exits 0. Errors: one line, exit status 2.

#include "host/TestHost.h"
#include "host/X11Host.h"
#include "plugin/NqDevTools.h"
#include "render/DemoTrack.h"

#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace Steinberg;
using namespace std::chrono_literals;

// Settings that parseOptions fills and run reads. The defaults mean "not given", so run tests
// width and scale for a value above 0 before it uses them; height needs no test, as --size sets
// both or throws.
struct Options
{
    std::string plugin = PALVORO_BUNDLE_PATH;
    int width = 0, height = 0; // logical; 0: the editor's own
    double scale = 0.0;        // 0: no host scale
    bool demo = false;
    std::string screenshot;
};

// Thrown for whatever ends the program early; main turns the text into its one line on stderr and
// exit status 2.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Walks the arguments from left to right, so an option given twice keeps its last value.
Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Takes the argument after the option. It moves the loop's own i, so the loop does not see
        // the value as an option afterwards.
        auto value = [&]() -> std::string
        {
            if (i + 1 >= argc)
                throw Failure(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--plugin")
            options.plugin = value();
        else if (arg == "--size")
        {
            const std::string text = value();
            int w = 0, h = 0, used = 0;
            // %n stores how many characters were read and is not counted in the result, hence 2.
            // Comparing it with the length refuses trailing text: for "1320x780px" used is 8 but
            // the size is 10.
            if (std::sscanf(text.c_str(), "%dx%d%n", &w, &h, &used) != 2 ||
                used != static_cast<int>(text.size()) || w <= 0 || h <= 0 || w > 100000 ||
                h > 100000)
                throw Failure("--size wants WIDTHxHEIGHT, e.g. 1320x780, not '" + text + "'");
            options.width = w;
            options.height = h;
        }
        else if (arg == "--scale")
        {
            const std::string text = value();
            char* end = nullptr;
            const double s = std::strtod(text.c_str(), &end);
            // end still at the start means no number was found, and a character left at end means
            // trailing text such as "1.5x". strtod also accepts "inf" and "nan", which isfinite
            // refuses.
            if (end == text.c_str() || *end != '\0' || !std::isfinite(s) || s <= 0.0 || s > 10.0)
                throw Failure("--scale wants a number above 0, e.g. 1.5, not '" + text + "'");
            options.scale = s;
        }
        else if (arg == "--demo")
            options.demo = true;
        else if (arg == "--screenshot")
        {
            options.screenshot = value();
            // At least one character must stand before ".png". The length test comes first because
            // size() - 4 would wrap around for a shorter name.
            if (options.screenshot.size() < 5 ||
                options.screenshot.compare(options.screenshot.size() - 4, 4, ".png") != 0)
                throw Failure("--screenshot wants a file name ending in .png");
        }
        else if (arg == "--help" || arg == "-h")
            throw Failure("usage: palvoro-view [--plugin PATH] [--size WxH] [--scale S] [--demo] "
                          "[--screenshot FILE.png]");
        else
            throw Failure("unknown option '" + arg + "' (see --help)");
    }
    return options;
}

// Set by the signal handlers in main and polled by the loop in run, which then leaves through its
// normal teardown.
std::atomic<bool> interrupted{false};

// The audio a session plays: silence, or the demo track over and over.
class Source
{
  public:
    explicit Source(bool demo)
    {
        if (demo)
            track = nqrender::makeDemoTrack(8.0).samples;
    }
    // Each channel starts again from position, so both sides of the main input get the same
    // samples; position moves on once, after all of them. With a track of 1000 samples, position
    // 900 and n 512, a channel gets samples 900 to 999, then 0 to 411, and the next block starts
    // at 412.
    void fill(nqhost::ProcessBlock& block)
    {
        const int n = block.numSamples();
        for (int bus = 0; bus < block.inputBuses(); ++bus)
            for (int ch = 0; ch < block.inputChannels(bus); ++ch)
            {
                float* out = block.input(bus, ch);
                std::size_t at = position;
                for (int i = 0; i < n; ++i)
                {
                    // Only the main input carries the track; the sidechain stays silent.
                    out[i] = track.empty() || bus != 0 ? 0.0f : track[at];
                    if (!track.empty())
                        at = (at + 1) % track.size();
                }
            }
        if (!track.empty())
            position = (position + static_cast<std::size_t>(n)) % track.size();
    }

  private:
    // One channel of samples; empty means silence, and the modulo by its size is skipped.
    std::vector<float> track;
    std::size_t position = 0;
};

// Brings up the plug-in, its audio thread, the view and the window in that order, then serves both
// event sources until the window closes, a signal comes or the screenshot is settled. Once the
// audio thread runs, the failure paths here stop it before they throw, because its callback uses
// locals of this function.
int run(const Options& options)
{
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
        throw Failure("no X display ($DISPLAY is not set)");
    // Opened and closed again just to find a bad display before the plug-in is loaded.
    if (Display* probe = XOpenDisplay(nullptr))
        XCloseDisplay(probe);
    else
        throw Failure(std::string("cannot open the X display ") + std::getenv("DISPLAY"));

    nqhost::Module module(options.plugin);
    if (!module.ok())
        throw Failure("cannot load " + options.plugin + ": " + module.error());
    nqhost::Plugin plugin(module);
    if (!plugin.ok())
        throw Failure("the plug-in did not start: " + plugin.error());
    constexpr double kRate = 48000.0;
    constexpr int kBlock = 512;
    if (plugin.startProcessing(kRate, kBlock) != kResultOk)
        throw Failure("the plug-in refused to process at 48 kHz");

    // The audio thread keeps time with the clock, as a sound card would.
    nqhost::ProcessBlock block({2, 2}, {2}, kBlock);
    // The audio thread's callback holds source and next by reference, so both must live until
    // stopAudioThread.
    Source source(options.demo);
    auto next = std::chrono::steady_clock::now();
    plugin.startAudioThread(block,
                            [&](nqhost::ProcessBlock& b)
                            {
                                // Deadlines are absolute, so time spent on processing does not add
                                // up, and after a late block the following ones run without
                                // waiting until they have caught up. The step is 512 * 1e6 / 48000
                                // = 10666.67, cut to 10666 microseconds.
                                std::this_thread::sleep_until(next);
                                next += std::chrono::microseconds(
                                    static_cast<std::int64_t>(kBlock * 1e6 / kRate));
                                source.fill(b);
                            });

    IPtr<IPlugView> view = owned(plugin.controller()->createView("editor"));
    if (!view)
    {
        plugin.stopAudioThread();
        throw Failure("the plug-in has no editor");
    }
    // Done before getSize, so that the first window can already have the scaled size. A view
    // without this interface gives a null pointer and the factor is not passed on.
    if (options.scale > 0.0)
        if (FUnknownPtr<IPlugViewContentScaleSupport> scaling(view); scaling)
            scaling->setContentScaleFactor(static_cast<float>(options.scale));
    ViewRect size;
    view->getSize(&size);
    // X refuses a window with a width or height of 0, so an empty view size becomes 1.
    nqhost::EditorWindow window(std::max(size.getWidth(), 1), std::max(size.getHeight(), 1));
    if (!window.ok())
    {
        plugin.stopAudioThread();
        throw Failure("cannot make a window");
    }
    Display* x = window.display();
    XStoreName(x, window.topLevel(), "PalvoroWJ");
    Atom closeAtom = XInternAtom(x, "WM_DELETE_WINDOW", False);
    Window top = window.topLevel();
    // With this protocol set, the window manager sends a ClientMessage when the user closes the
    // window instead of cutting the connection, and the loop can end in order.
    XSetWMProtocols(x, top, &closeAtom, 1);
    XSelectInput(x, top, StructureNotifyMask);

    auto frame = owned(new nqhost::PlugFrame(&plugin.runLoop(), &window));
    // Before attached, since the view may need the frame's run loop, or ask it for a resize, while
    // it attaches.
    view->setFrame(frame);
    if (view->attached(window.editorHandle(), kPlatformTypeX11EmbedWindowID) != kResultOk)
    {
        view->setFrame(nullptr);
        plugin.stopAudioThread();
        throw Failure("the editor would not attach to the window");
    }
    // The size can differ once the view is attached, so it is read again and the window follows.
    view->getSize(&size);
    window.resize(size.getWidth(), size.getHeight());
    if (options.width > 0)
    {
        // The user drags the window to that logical size.
        const double s = options.scale > 0.0 ? options.scale : 1.0;
        // Logical size times scale gives pixels: 1320x780 at 1.5 becomes 1980x1170.
        ViewRect wanted(0, 0, static_cast<int32>(std::lround(options.width * s)),
                        static_cast<int32>(std::lround(options.height * s)));
        // The view may change the rectangle in place; the window and onSize then both get the
        // changed one.
        view->checkSizeConstraint(&wanted);
        window.resize(wanted.getWidth(), wanted.getHeight());
        view->onSize(&wanted);
    }

    // Null when the controller lacks this interface. A screenshot run then never sees a meter
    // reading and ends with the 30 s error.
    FUnknownPtr<PalvoroNQ::INqDevTools> tools(plugin.controller());
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> shootAt;
    bool closed = false;
    int status = 0;
    std::string error;
    while (!closed && !interrupted)
    {
        plugin.runLoop().pumpFor(10ms);
        // Drains what has arrived without blocking. XPending also flushes requests still waiting
        // in Xlib's output buffer.
        while (XPending(x))
        {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type == ClientMessage &&
                static_cast<Atom>(event.xclient.data.l[0]) == closeAtom)
                closed = true;
            if (event.type == ConfigureNotify && event.xconfigure.window == top)
            {
                ViewRect now;
                view->getSize(&now);
                // Resizes made by this program come back as ConfigureNotify too. When the view
                // already has that size there is nothing to do, which keeps a resize from
                // answering itself.
                if (event.xconfigure.width != now.getWidth() ||
                    event.xconfigure.height != now.getHeight())
                {
                    ViewRect r(0, 0, event.xconfigure.width, event.xconfigure.height);
                    view->checkSizeConstraint(&r);
                    window.resize(r.getWidth(), r.getHeight());
                    view->onSize(&r);
                }
            }
        }
        if (options.screenshot.empty())
            continue;
        const auto now = std::chrono::steady_clock::now();
        // Set once, at the first reading seen; the extra second runs from here.
        if (!shootAt && tools && tools->meterReads() > 0)
            shootAt = now + 1s;
        if (shootAt && now >= *shootAt)
        {
            if (!window.screenshot(options.screenshot))
            {
                status = 2;
                error = "could not save " + options.screenshot;
            }
            break;
        }
        // The limit covers just the wait for a reading. One that comes at 29.5 s still gets its
        // second, and the picture is taken at about 30.5 s.
        if (!shootAt && now - started > 30s)
        {
            // Kept in status and error rather than thrown here, so that the teardown below runs
            // first.
            status = 2;
            error = "the editor's page did not read its meters within 30 s";
            break;
        }
    }

    // The view is detached, loses its frame and is released while window, plug-in and audio thread
    // still exist; then the thread stops, and terminate comes last.
    view->removed();
    view->setFrame(nullptr);
    view = nullptr;
    plugin.stopAudioThread();
    plugin.terminate();
    if (status != 0)
        throw Failure(error);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The handlers do no more than set the flag, as little else is allowed inside a signal
    // handler.
    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });
    try
    {
        return run(parseOptions(argc, argv));
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "palvoro-view: %s\n", e.what());
        return 2;
    }
}

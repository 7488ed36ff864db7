// palvoro-webview: the plug-in's page in WebKitGTK, in a process of its own, embedded into the
// host's X11 window. Started by the plug-in with
//   palvoro-webview --socket FD --parent XID --resources FOLDER --data FOLDER
// it talks to the plug-in in frames over the socket and quits when the socket closes or the
// host's window goes away.

#include "BrowserWindow.h"
#include "SocketLink.h"

#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

namespace
{

bool parseNumber(const char* text, unsigned long& out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 0);
    return errno == 0 && end && *end == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long fd = 0;
    bool haveFd = false, haveParent = false;
    BrowserWindow::Options options;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--socket")
            haveFd = parseNumber(value, fd);
        else if (key == "--parent")
            haveParent = parseNumber(value, options.parent);
        else if (key == "--resources")
            options.resources = value;
        else if (key == "--data")
            options.data = value;
    }
    if (!haveFd || !haveParent || fd > 1024)
    {
        std::fprintf(stderr, "usage: palvoro-webview --socket FD --parent XID --resources "
                             "FOLDER --data FOLDER\n");
        return 2;
    }
    // Embedding needs X11 whatever the desktop runs.
    setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(&argc, &argv))
        return 1;

    bool quitting = false;
    auto quit = [&quitting]
    {
        if (!quitting)
        {
            quitting = true;
            gtk_main_quit();
        }
    };
    std::unique_ptr<BrowserWindow> window;
    SocketLink link(
        static_cast<int>(fd),
        [&window](webbridge::Frame& frame)
        {
            if (window)
                window->handle(frame);
        },
        quit);
    window = std::make_unique<BrowserWindow>(
        options, [&link](const webbridge::Frame& frame) { link.send(frame); }, quit);
    if (!window->start())
        return 1;
    if (!quitting)
        gtk_main();
    // WebKit's own processes follow when this one ends; only the window's files are removed.
    window.reset();
    std::fflush(nullptr);
    _exit(0);
}

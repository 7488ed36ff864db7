#pragma once

// The real browser under the test host's Xvfb: one X server for the program, the module path at a
// bundle folder, WebKit's orphans reaped here, and the page read through evaluation results.

#include "host/HostObjects.h"
#include "host/X11Host.h"
#include "platform/ModulePath.h"
#include "webbridge/WebKitProcessBrowser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace browserfixtures
{

using namespace std::chrono_literals;

// The plug-in's module and Resources inside the bundle folder `folder`.
struct BundleAt : PalvoroNQ::platform::ModulePathService
{
    explicit BundleAt(std::filesystem::path folder) : folder(std::move(folder)) {}
    std::string modulePath() const override
    {
        return (folder / "Contents/x86_64-linux/PalvoroWJ.so").string();
    }
    std::string resourcesFolder() const override
    {
        return (folder / "Contents/Resources").string();
    }
    std::filesystem::path folder;
};

// One X server of the given size for the whole program, the module path at `bundle` meanwhile;
// WebKit's orphans come to this process so that the tests can see them end. `prepare` runs before
// the server starts, `cleanUp` after it has gone.
class DisplayEnvironment : public ::testing::Environment
{
  public:
    DisplayEnvironment(std::filesystem::path bundle, int width, int height)
        : bundle(std::move(bundle)), width(width), height(height)
    {
    }
    void SetUp() override
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        prepare();
        display = std::make_unique<nqhost::VirtualDisplay>(width, height);
        PalvoroNQ::platform::setModulePathService(&bundle);
    }
    void TearDown() override
    {
        PalvoroNQ::platform::setModulePathService(nullptr);
        display.reset();
        cleanUp();
    }
    std::unique_ptr<nqhost::VirtualDisplay> display;
    BundleAt bundle;

  protected:
    virtual void prepare() {}
    virtual void cleanUp() {}

  private:
    int width;
    int height;
};

// Reaps the orphans of `group` that came to this process, then asks whether any is left.
inline bool groupGone(pid_t group)
{
    int status = 0;
    while (waitpid(-group, &status, WNOHANG) > 0)
    {
    }
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

// One process as /proc tells it.
struct ProcessInfo
{
    pid_t pid = -1, parent = -1, group = -1;
    std::string name; // the short command name, at most 15 bytes
    char state = '?';
};

// Every process of the system that /proc lists now.
inline std::vector<ProcessInfo> processes()
{
    std::vector<ProcessInfo> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string number = entry.path().filename();
        if (number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and the read, which then fails (ESRCH): it is
        // gone, so it is no process of now.
        std::string text;
        try
        {
            std::ifstream stat(entry.path() / "stat");
            text.assign(std::istreambuf_iterator<char>(stat), {});
        }
        catch (const std::ios_base::failure&)
        {
            continue;
        }
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        ProcessInfo p;
        p.pid = static_cast<pid_t>(std::stol(number));
        p.name = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        long parent = -1, group = -1;
        rest >> p.state >> parent >> group;
        p.parent = static_cast<pid_t>(parent);
        p.group = static_cast<pid_t>(group);
        out.push_back(std::move(p));
    }
    return out;
}

// Page queries for a rig `Rig` with a run loop `loop` and a `browser()` (null while none is open).
template <class Rig> struct PageQueries
{
    // The value of `script` in the page, or nothing (no browser, or no answer within the time).
    std::optional<webbridge::json> eval(const std::string& script,
                                        std::chrono::milliseconds timeout = 10s)
    {
        Rig& rig = static_cast<Rig&>(*this);
        auto* b = rig.browser();
        if (!b)
            return std::nullopt;
        auto answer = std::make_shared<std::optional<webbridge::json>>();
        b->EvalJS(script, [answer](const webbridge::json& v) { *answer = v; });
        rig.loop->pumpUntil([&] { return answer->has_value(); }, timeout);
        return *answer;
    }
    // Pumps until `script` is true in the page.
    bool waitFor(const std::string& script, std::chrono::milliseconds timeout = 20s)
    {
        Rig& rig = static_cast<Rig&>(*this);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (eval(script, 2s) == webbridge::json(true))
                return true;
            rig.loop->pumpFor(50ms);
        }
        return false;
    }
};

} // namespace browserfixtures

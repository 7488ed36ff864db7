// The view tool as a person runs it: bad options and a missing display end with one line and
// status 2; under the test host's Xvfb it saves a screenshot of the editor and ends with 0.

#include "host/X11Host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
// Each test builds a shell command, runs it through runTool and judges the tool by its exit
// status, its standard error and, where asked for, the picture it saves. One test walks a table of
// calls that must fail; the other starts a virtual display before the tool and gives it a profile
// folder of its own. The tool, that profile and the picture all lie under the build folder, found
// two levels above the bundle: /b/x/p gives /b.
const fs::path kBuild = fs::path(PALVORO_BUNDLE_PATH).parent_path().parent_path();
const fs::path kTool = kBuild / "palvoro-view";

struct ToolRun
{
    // Stays -1 when the command did not end by a normal exit.
    int status = -1;
    std::string err;
};

// The tool with `args` and `environment` before it, its standard error and exit status.
ToolRun runTool(const std::string& environment, const std::string& args)
{
    // The process id keeps test processes that run side by side from sharing one file.
    const fs::path errFile = fs::temp_directory_path() / ("view-err-" + std::to_string(::getpid()));
    // The environment is left unquoted so that the shell splits "env -u DISPLAY" into words.
    const std::string command = environment + " '" + kTool.string() + "' " + args + " 2>'" +
                                errFile.string() + "' >/dev/null";
    ToolRun run;
    const int raw = std::system(command.c_str());
    // system() returns a wait status, so an exit with 2 has to be unpacked first.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (std::FILE* f = std::fopen(errFile.c_str(), "r"))
    {
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), f))
            run.err += buffer.data();
        std::fclose(f);
    }
    fs::remove(errFile);
    return run;
}

TEST(ViewTool, ErrorsAreOneLineAndStatusTwo)
{
    struct Case
    {
        const char* name;
        std::string environment, args, says;
    } cases[] = {
        {"unknown option", "", "--bogus", "unknown option '--bogus'"},
        {"bad size", "", "--size 12x", "--size wants"},
        {"bad scale", "", "--scale 0", "--scale wants"},
        {"not a png", "", "--screenshot shot.jpg", "ending in .png"},
        {"no value", "", "--plugin", "--plugin needs a value"},
        {"no display", "env -u DISPLAY", "", "no X display"},
        {"display gone", "env DISPLAY=:65000", "", "cannot open the X display"},
    };
    for (const Case& c : cases)
    {
        const ToolRun run = runTool(c.environment, c.args);
        EXPECT_EQ(run.status, 2) << c.name;
        // Searching backwards from position 0 can match at the very start alone.
        EXPECT_EQ(run.err.rfind("palvoro-view: ", 0), 0u) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name;
    }
}

TEST(ViewTool, SavesAScreenshotOfTheEditorOnTheDemoTrack)
{
    nqhost::VirtualDisplay display(1920, 1080);
    ASSERT_TRUE(display.ok()) << display.error();
    const fs::path profile = kBuild / "test-profiles" / ("view-tool-" + std::to_string(::getpid()));
    fs::create_directories(profile);
    const fs::path shot = kBuild / "palvoro-view-test.png";
    // A picture left by an earlier run would satisfy the check below.
    fs::remove(shot);
    const ToolRun run = runTool("env USERPROFILE='" + profile.string() + "'",
                                "--demo --size 1400x800 --screenshot '" + shot.string() + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::exists(shot));
    EXPECT_GT(fs::file_size(shot), 60000u); // the page, not an empty window
    std::error_code ignored;
    fs::remove_all(profile, ignored);
}

} // namespace

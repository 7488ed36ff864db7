// The render tool's command line. Scripts depend on it; keep it stable.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nqrender
{

struct RenderOptions
{
    std::string plugin; // empty: the bundle built beside the tool
    std::vector<std::pair<std::string, std::string>> sets; // NAME, VALUE as typed
    std::string sidechain;
    int block = 512;
    bool compensate = true;
    std::optional<double> demoSeconds;
    std::string demoTruth;
    std::string notes;
    std::string midi;
    bool listParams = false;
    // Presets: one applied before every --set; --list-presets prints the names and exits.
    std::string preset;
    bool listPresets = false;
    bool help = false;
    std::string input; // empty with --demo
    std::string output;
    // Kit options: --sample LAYER=FILE (layer 0..3, the file as typed) and --kit-state FILE.
    std::vector<std::pair<int, std::string>> samples;
    std::string kitState;
    // Learn and state files: --learn FILE (with --learn-marks CSV), --save-state and
    // --load-state FILE.vstpreset.
    std::string learn;
    std::string learnMarks;
    std::string saveState;
    std::string loadState;
};

extern const char* const kUsage;

// Throws RenderError (status 2) for a command line that cannot be run.
RenderOptions parseOptions(const std::vector<std::string>& args);

} // namespace nqrender

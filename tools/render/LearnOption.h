// --learn FILE and --learn-marks CSV: a Learn pass as a user runs it in a DAW, through the
// bundle's own learn run (the controller's development interface): Learn started, FILE played
// with the editor reported open and the data exchange delivered between blocks, Learn stopped
// once the file has played, the marks applied, the result analysed and applied.
#pragma once

#include "host/TestHost.h"
#include "model/KitState.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nqrender
{

struct LearnMark
{
    double seconds = 0.0;
    bool drum = true;
};

// `time_s,label` lines, label "drum" or "bleed", an optional header line (a first line with
// neither a number nor a label: "nan,bleed" is a bad mark, not a header). Throws RenderError
// (status 2) for a file that cannot be read and for a bad line.
std::vector<LearnMark> readLearnMarks(const std::string& path);

struct LearnSummary
{
    int captures = 0;
    int drum = 0;
    int bleed = 0;
    bool bleedComponent = false; // the model has statistics of the bleed
    double threshold = 0.0;
    bool templateLearned = false;
    int unmatchedMarks = 0;
};

struct LearnPass
{
    std::string file;
    std::vector<LearnMark> marks;
    int block = 512;
    // Parameter values in place before Learn (normalised), and the slots the processor plays.
    std::vector<std::pair<Steinberg::Vst::ParamID, double>> values;
    std::optional<PalvoroNQ::KitState> kit;
};

// Throws RenderError (status 2) for an unreadable file, a rate or channel count the plug-in
// refuses, and an analysis that is not ok (its message is the error line).
LearnSummary runLearnPass(nqhost::Plugin& plugin, const LearnPass& pass);

} // namespace nqrender

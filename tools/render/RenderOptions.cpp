/*
 * Turns the argument list into one RenderOptions, or throws on the first thing it cannot accept. A
 * single pass sorts arguments into options and positional paths, and each option that takes a
 * value consumes the next argument. Checks that involve several options wait until the pass is
 * over, so options may come in any order. A request for help or a listing returns before those
 * checks, as it needs no audio paths.
 */
#include "render/RenderOptions.h"

#include "render/KitOptions.h"
#include "render/RenderError.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace nqrender
{

// A const pointer at namespace scope would be local to this file; the extern declaration in the
// header is what lets other files link to it. The default of 512 is repeated from
// RenderOptions::block, so change both together.
const char* const kUsage =
    "usage: palvoro-render [options] [IN.wav] OUT.wav\n"
    "  --plugin PATH       the .vst3 bundle (default: VST3/PalvoroWJ.vst3 beside this tool)\n"
    "  --set NAME=VALUE    a parameter by title or id, the value as a host would type it;\n"
    "                      repeatable\n"
    "  --sidechain SC.wav  audio for the sidechain input\n"
    "  --block N           samples per process call (default 512)\n"
    "  --no-compensate     keep the plug-in's latency at the start of the output\n"
    "  --demo SECONDS      without IN.wav: a synthesised kick track with snare bleed, 48 kHz\n"
    "  --demo-truth FILE   the demo's kick onsets as CSV (time_s,level_db)\n"
    "  --notes FILE        the plug-in's MIDI notes as CSV (time_s,sample,note,velocity),\n"
    "                      latency removed; switches \"MIDI Out\" on unless --set sets it\n"
    "  --midi FILE         the same notes as a Standard MIDI File\n"
    "  --list-params       id, title, unit, default text and flags of every parameter\n"
    "  --preset NAME|FILE  a preset applied before every --set: a .palvoronqpreset file, a\n"
    "                      name as --list-presets prints it, or its last part when only one\n"
    "                      preset has it\n"
    "  --list-presets      the preset names, one per line (installs the factory presets)\n"
    "  --sample L=FILE.wav layer L (A to D) plays FILE as its one sample, Source Sample and\n"
    "                      Enabled on unless --set sets them; repeatable\n"
    "  --kit-state FILE    the four layer slots as a kit-state JSON text (sets no parameter;\n"
    "                      --sample replaces its layer's slot)\n"
    "  --learn FILE        a Learn pass on FILE (any rate, one or two channels) whose result\n"
    "                      is applied before the render\n"
    "  --learn-marks CSV   time_s,label lines (drum or bleed) in seconds of the learn file;\n"
    "                      each marks the captured hit within 5 ms of it\n"
    "  --save-state FILE   after the render, the plug-in's state as a .vstpreset file\n"
    "  --load-state FILE   a .vstpreset file of this plug-in restored before every --set\n";

namespace
{

// The whole text must be one finite number: "12x" stops at the x, and "inf", "nan" or an
// overflowing "1e999" fail the finite test. Empty text needs its own test, since strtod then
// leaves end on the terminating zero, just as after a full parse.
double parseNumber(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(value))
        badInput(option + ": not a number: '" + text + "'");
    return value;
}

} // namespace

RenderOptions parseOptions(const std::vector<std::string>& args)
{
    RenderOptions o;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        // Moves i on, so the loop does not see the value again, and takes it even when it begins
        // with a dash. Call it once per option. The reference arg stays on the option's own text,
        // which is why messages built after the call still name the option.
        const auto value = [&]() -> const std::string&
        {
            if (i + 1 >= args.size())
                badInput(arg + " needs a value");
            return args[++i];
        };
        // An empty argument and a lone "-" count as paths. After "--" everything does, which lets
        // a file name begin with a dash.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-")
            positional.push_back(arg);
        else if (arg == "--")
            optionsEnded = true;
        else if (arg == "--plugin")
            o.plugin = value();
        else if (arg == "--set")
        {
            const std::string& pair = value();
            // Splits at the first equals sign, so "A=B=C" gives the name "A" and the value "B=C".
            // An empty value passes here and is left to the parameter's own parsing; an empty name
            // does not.
            const auto eq = pair.find('=');
            if (eq == std::string::npos || eq == 0)
                badInput("--set needs NAME=VALUE, got '" + pair + "'");
            o.sets.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        }
        else if (arg == "--sidechain")
            o.sidechain = value();
        else if (arg == "--block")
        {
            const double n = parseNumber(arg, value());
            // The range is tested before the cast to int, so the cast cannot overflow. "5e2" is
            // accepted as 500, while 512.5 differs from its floor and is refused.
            if (n < 1 || n > 65536 || n != std::floor(n))
                badInput("--block must be a whole number from 1 to 65536");
            o.block = static_cast<int>(n);
        }
        else if (arg == "--no-compensate")
            o.compensate = false;
        else if (arg == "--demo")
        {
            const double seconds = parseNumber(arg, value());
            // The demo track is held in memory as a whole, unlike a file; at 48 kHz the upper
            // limit comes to 172,800,000 samples.
            if (seconds <= 0 || seconds > 3600)
                badInput("--demo takes more than 0 and at most 3600 seconds");
            o.demoSeconds = seconds;
        }
        else if (arg == "--demo-truth")
            o.demoTruth = value();
        else if (arg == "--notes")
            o.notes = value();
        else if (arg == "--midi")
            o.midi = value();
        else if (arg == "--list-params")
            o.listParams = true;
        else if (arg == "--preset")
            o.preset = value();
        else if (arg == "--list-presets")
            o.listPresets = true;
        else if (arg == "--sample")
        {
            const std::string& pair = value();
            const auto eq = pair.find('=');
            // Without an equals sign the layer is -1, and the test below then stops before eq + 1,
            // which would wrap to 0. "A=" has eq 1 and size 2, so 2 >= 2 refuses the missing file.
            // A layer may be given twice: both entries are kept in order, and the later one
            // replaces the earlier when the kit is built.
            const int layer = eq == std::string::npos ? -1 : layerIndexOf(pair.substr(0, eq));
            if (layer < 0 || eq + 1 >= pair.size())
                badInput("--sample needs LAYER=FILE.wav with a layer from A to D, got '" + pair +
                         "'");
            o.samples.emplace_back(layer, pair.substr(eq + 1));
        }
        else if (arg == "--kit-state")
            o.kitState = value();
        else if (arg == "--learn")
            o.learn = value();
        else if (arg == "--learn-marks")
            o.learnMarks = value();
        else if (arg == "--save-state")
            o.saveState = value();
        else if (arg == "--load-state")
            o.loadState = value();
        else if (arg == "--help" || arg == "-h")
            o.help = true;
        else
            badInput("unknown option " + arg);
    }
    // Paths given along with these are ignored, and input and output stay empty.
    if (o.help || o.listParams || o.listPresets)
        return o;

    if (o.demoSeconds)
    {
        if (positional.size() != 1)
            badInput("with --demo give only OUT.wav, no input file");
        o.output = positional[0];
    }
    else
    {
        // Exactly two paths are needed, input first; the message tells apart none, one and too
        // many.
        if (positional.size() != 2)
            badInput(std::string(positional.empty() ? "no input and output file given"
                                 : positional.size() == 1
                                     ? "no output file given"
                                     : "more than an input and an output file given") +
                     " (--help lists the options)");
        o.input = positional[0];
        o.output = positional[1];
    }
    if (!o.demoTruth.empty() && !o.demoSeconds)
        badInput("--demo-truth needs --demo");
    if (!o.learnMarks.empty() && o.learn.empty())
        badInput("--learn-marks needs --learn");

    // Two outputs on one path would leave only one of them, however the path is spelt.
    const auto where = [](const std::string& path)
    {
        std::error_code error;
        const std::filesystem::path full = std::filesystem::weakly_canonical(path, error);
        return error ? std::filesystem::path(path).lexically_normal() : full;
    };
    const std::vector<const std::string*> outputs = {&o.output, &o.notes, &o.midi, &o.demoTruth,
                                                     &o.saveState};
    // Compares each pair once. An empty path stands for an output that was not asked for, so two
    // of those do not clash.
    for (std::size_t a = 0; a < outputs.size(); ++a)
        for (std::size_t b = a + 1; b < outputs.size(); ++b)
            if (!outputs[a]->empty() && !outputs[b]->empty() &&
                where(*outputs[a]) == where(*outputs[b]))
                badInput("two outputs would be written to " + *outputs[a]);
    return o;
}

} // namespace nqrender

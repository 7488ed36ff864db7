// palvoro-render: renders audio offline through the built plug-in, as a DAW's bounce does.
//
//   palvoro-render [options] [IN.wav] OUT.wav
//     --plugin PATH       the .vst3 bundle (default: the one built beside this tool)
//     --set NAME=VALUE    a parameter by title or id, the value as a host would type it
//     --sidechain SC.wav  audio for the sidechain input
//     --block N           samples per process call (default 512)
//     --no-compensate     keep the plug-in's latency in the output
//     --demo SECONDS      without IN.wav: a synthesised kick track with snare bleed, 48 kHz
//     --demo-truth FILE   the demo's kick onsets as CSV (time_s, level_db)
//     --notes FILE        the MIDI notes as CSV (time_s, sample, note, velocity; latency removed)
//     --midi FILE         the MIDI notes as a Standard MIDI File
//     --list-params       the parameters (id, title, unit, default text, flags), then exit
//
// Bad input (missing or unreadable files, unknown parameters, values that do not parse) gives
// one error line and exit status 2, and no output file is written.
#include "host/TestHost.h"
#include "render/DemoTrack.h"
#include "render/MidiFile.h"

#include "base/source/fstring.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

struct Failure
{
    int status;
    std::string message;
};

[[noreturn]] void badInput(const std::string& message)
{
    throw Failure{2, message};
}
[[noreturn]] void failed(const std::string& message)
{
    throw Failure{1, message};
}

struct Options
{
    std::string plugin;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string sidechain;
    int block = 512;
    bool compensate = true;
    std::optional<double> demoSeconds;
    std::string demoTruth;
    std::string notes;
    std::string midi;
    bool listParams = false;
    std::string input;
    std::string output;
};

const char* const kUsage =
    "usage: palvoro-render [--plugin PATH] [--set NAME=VALUE]... [--sidechain SC.wav] "
    "[--block N] [--no-compensate] [--demo SECONDS [--demo-truth FILE.csv]] "
    "[--notes FILE.csv] [--midi FILE.mid] [--list-params] [IN.wav] OUT.wav";

double parseNumber(const std::string& text, const char* what)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(value))
        badInput(std::string(what) + ": not a number: '" + text + "'");
    return value;
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string
        {
            if (i + 1 >= argc)
                badInput(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--plugin")
            o.plugin = value();
        else if (arg == "--set")
        {
            const std::string pair = value();
            const auto eq = pair.find('=');
            if (eq == std::string::npos || eq == 0)
                badInput("--set needs NAME=VALUE, got '" + pair + "'");
            o.sets.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        }
        else if (arg == "--sidechain")
            o.sidechain = value();
        else if (arg == "--block")
        {
            const double n = parseNumber(value(), "--block");
            if (n < 1 || n > 65536 || n != std::floor(n))
                badInput("--block must be a whole number from 1 to 65536");
            o.block = static_cast<int>(n);
        }
        else if (arg == "--no-compensate")
            o.compensate = false;
        else if (arg == "--demo")
        {
            const double s = parseNumber(value(), "--demo");
            if (s <= 0 || s > 3600)
                badInput("--demo must be from 0 to 3600 seconds");
            o.demoSeconds = s;
        }
        else if (arg == "--demo-truth")
            o.demoTruth = value();
        else if (arg == "--notes")
            o.notes = value();
        else if (arg == "--midi")
            o.midi = value();
        else if (arg == "--list-params")
            o.listParams = true;
        else if (arg == "--help" || arg == "-h")
        {
            std::printf("%s\n", kUsage);
            std::exit(0);
        }
        else if (arg.size() > 1 && arg[0] == '-')
            badInput("unknown option " + arg);
        else
            positional.push_back(arg);
    }
    if (o.listParams)
        return o;
    if (o.demoSeconds)
    {
        if (positional.size() != 1)
            badInput("with --demo give only OUT.wav, no input file");
        o.output = positional[0];
    }
    else
    {
        if (positional.size() != 2)
            badInput(kUsage);
        o.input = positional[0];
        o.output = positional[1];
    }
    if (!o.demoTruth.empty() && !o.demoSeconds)
        badInput("--demo-truth needs --demo");
    return o;
}

std::string defaultBundle()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0)
    {
        self[n] = '\0';
        std::string folder(self);
        folder = folder.substr(0, folder.find_last_of('/'));
        const std::string beside = folder + "/VST3/PalvoroWJ.vst3";
        if (std::ifstream(nqhost::bundleModulePath(beside)).good())
            return beside;
    }
    return PALVORO_BUNDLE_PATH;
}

struct Audio
{
    double rate = 48000.0;
    int channels = 1;
    std::vector<std::vector<float>> data; // per channel
    std::size_t frames() const { return data.empty() ? 0 : data[0].size(); }
};

Audio readAudio(const std::string& path, const char* what)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        badInput(std::string(what) + " " + path + ": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.channels > 2)
    {
        sf_close(file);
        badInput(std::string(what) + " " + path + ": only mono and stereo files can be rendered");
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                   static_cast<std::size_t>(info.channels));
    const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    Audio audio;
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.data.assign(static_cast<std::size_t>(info.channels),
                      std::vector<float>(static_cast<std::size_t>(std::max<sf_count_t>(read, 0))));
    for (sf_count_t f = 0; f < read; ++f)
        for (int c = 0; c < info.channels; ++c)
            audio.data[static_cast<std::size_t>(c)][static_cast<std::size_t>(f)] =
                interleaved[static_cast<std::size_t>(f * info.channels + c)];
    return audio;
}

void writeAudio(const std::string& path, const Audio& audio)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(audio.rate));
    info.channels = audio.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        badInput("output " + path + ": " + sf_strerror(nullptr));
    std::vector<float> interleaved(audio.frames() * static_cast<std::size_t>(audio.channels));
    for (std::size_t f = 0; f < audio.frames(); ++f)
        for (int c = 0; c < audio.channels; ++c)
            interleaved[f * static_cast<std::size_t>(audio.channels) +
                        static_cast<std::size_t>(c)] = audio.data[static_cast<std::size_t>(c)][f];
    const sf_count_t written =
        sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(audio.frames()));
    sf_close(file);
    if (written != static_cast<sf_count_t>(audio.frames()))
    {
        std::remove(path.c_str());
        failed("output " + path + ": write failed");
    }
}

// The tool links only the host library, so it converts with the SDK's own string class.
std::string utf8(const TChar* text)
{
    String s(reinterpret_cast<const char16*>(text));
    s.toMultiByte(kCP_Utf8);
    return s.text8() != nullptr ? std::string(s.text8()) : std::string();
}

std::u16string utf16(const std::string& text)
{
    String s(text.c_str());
    s.toWideString(kCP_Utf8);
    const char16* wide = s.text16();
    return wide != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(wide))
                           : std::u16string();
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct ParamEntry
{
    ParameterInfo info;
    std::string title;
};

std::vector<ParamEntry> parameterList(IEditController* controller)
{
    std::vector<ParamEntry> list;
    for (int32 i = 0; i < controller->getParameterCount(); ++i)
    {
        ParameterInfo info{};
        if (controller->getParameterInfo(i, info) == kResultOk)
            list.push_back({info, utf8(info.title)});
    }
    return list;
}

const ParamEntry* findParameter(const std::vector<ParamEntry>& list, const std::string& name)
{
    for (const ParamEntry& p : list)
        if (p.title == name)
            return &p;
    for (const ParamEntry& p : list)
        if (lower(p.title) == lower(name))
            return &p;
    char* end = nullptr;
    const long id = std::strtol(name.c_str(), &end, 10);
    if (!name.empty() && end != nullptr && *end == '\0')
        for (const ParamEntry& p : list)
            if (static_cast<long>(p.info.id) == id)
                return &p;
    return nullptr;
}

std::string valueText(IEditController* controller, ParamID id, double normalized)
{
    String128 text{};
    if (controller->getParamStringByValue(id, normalized, text) != kResultOk)
        return {};
    return utf8(text);
}

void listParams(IEditController* controller)
{
    for (const ParamEntry& p : parameterList(controller))
        std::printf("%u\t%s\t%s\t%s\t%d\n", p.info.id, p.title.c_str(), utf8(p.info.units).c_str(),
                    valueText(controller, p.info.id, p.info.defaultNormalizedValue).c_str(),
                    p.info.flags);
}

struct Note
{
    std::int64_t sample; // latency removed
    bool on;
    int channel;
    int pitch;
    double velocity;
};

int run(const Options& options)
{
    const std::string bundle = options.plugin.empty() ? defaultBundle() : options.plugin;
    nqhost::Module module(bundle);
    if (!module.ok())
    {
        // A path the user named is bad input; the built one missing is the build's fault.
        if (!options.plugin.empty())
            badInput("cannot load the plug-in: " + module.error());
        failed("cannot load the plug-in: " + module.error());
    }
    nqhost::Plugin plugin(module);
    if (!plugin.ok())
        failed("cannot start the plug-in: " + plugin.error());
    IEditController* controller = plugin.controller();

    if (options.listParams)
    {
        listParams(controller);
        return 0;
    }

    // Everything that can be refused is checked before anything is rendered or written.
    Audio input;
    std::optional<nqrender::DemoTrack> demo;
    if (options.demoSeconds)
    {
        demo = nqrender::makeDemoTrack(*options.demoSeconds, 48000.0);
        input.rate = demo->sampleRate;
        input.channels = 1;
        input.data = {demo->samples};
    }
    else
        input = readAudio(options.input, "input");
    std::optional<Audio> sidechain;
    if (!options.sidechain.empty())
    {
        sidechain = readAudio(options.sidechain, "sidechain");
        if (std::fabs(sidechain->rate - input.rate) > 0.5)
            badInput("sidechain " + options.sidechain +
                     ": its sample rate differs from the input's");
    }

    const std::vector<ParamEntry> params = parameterList(controller);
    std::vector<std::pair<ParamID, double>> values;
    bool midiOutSet = false;
    for (const auto& [name, text] : options.sets)
    {
        const ParamEntry* p = findParameter(params, name);
        if (p == nullptr)
            badInput("unknown parameter '" + name + "'");
        std::u16string wide = utf16(text);
        ParamValue normalized = 0.0;
        bool read =
            controller->getParamValueByString(p->info.id, reinterpret_cast<TChar*>(wide.data()),
                                              normalized) == kResultOk &&
            std::isfinite(normalized);
        // A stepped parameter also takes any of the texts it shows itself ("On", "Off").
        for (int32 step = 0; !read && step <= p->info.stepCount && p->info.stepCount <= 1024;
             ++step)
        {
            const double candidate = p->info.stepCount > 0 ? double(step) / p->info.stepCount : 0.0;
            if (lower(valueText(controller, p->info.id, candidate)) == lower(text))
            {
                normalized = candidate;
                read = true;
            }
        }
        if (!read)
            badInput("parameter '" + p->title + "': cannot read the value '" + text + "'");
        values.emplace_back(p->info.id, std::clamp(normalized, 0.0, 1.0));
        if (p->title == "MIDI Out")
            midiOutSet = true;
    }
    const bool wantNotes = !options.notes.empty() || !options.midi.empty();
    if (wantNotes && !midiOutSet)
        if (const ParamEntry* p = findParameter(params, "MIDI Out"))
            values.emplace_back(p->info.id, 1.0);

    // Buses as the file needs them.
    SpeakerArrangement main = input.channels == 1 ? SpeakerArr::kMono : SpeakerArr::kStereo;
    SpeakerArrangement arrangements[2] = {
        main, sidechain && sidechain->channels == 2 ? SpeakerArr::kStereo : SpeakerArr::kMono};
    SpeakerArrangement outputs[1] = {main};
    if (plugin.processor()->setBusArrangements(arrangements, sidechain ? 2 : 1, outputs, 1) !=
        kResultTrue)
        failed("the plug-in refused the bus arrangement");
    if (sidechain)
        plugin.component()->activateBus(kAudio, kInput, 1, true);

    const int block = options.block;
    if (plugin.startProcessing(input.rate, block) != kResultOk)
        failed("the plug-in refused to start processing");

    std::vector<int32> inputBuses = {input.channels};
    if (sidechain)
        inputBuses.push_back(sidechain->channels);
    nqhost::ProcessBlock data(inputBuses, {input.channels}, block);
    data.context().sampleRate = input.rate;

    // The settings first, in a block without samples, so that the latency reflects them.
    for (const auto& [id, value] : values)
    {
        controller->setParamNormalized(id, value);
        data.inputChanges().add(id, 0, value);
    }
    data.setNumSamples(0);
    plugin.process(data);
    const std::int64_t latency = plugin.processor()->getLatencySamples();

    const std::int64_t frames = static_cast<std::int64_t>(input.frames());
    const std::int64_t total = frames + (options.compensate ? latency : 0);
    const std::int64_t skip = options.compensate ? latency : 0;
    Audio output;
    output.rate = input.rate;
    output.channels = input.channels;
    output.data.assign(static_cast<std::size_t>(input.channels),
                       std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
    std::vector<Note> notes;

    const auto started = std::chrono::steady_clock::now();
    for (std::int64_t pos = 0; pos < total; pos += block)
    {
        const auto n = static_cast<int32>(std::min<std::int64_t>(block, total - pos));
        data.setNumSamples(n);
        const auto fill = [&](int bus, const Audio& audio)
        {
            for (int c = 0; c < audio.channels; ++c)
            {
                float* dest = data.input(bus, c);
                const auto& src = audio.data[static_cast<std::size_t>(c)];
                for (int32 i = 0; i < n; ++i)
                {
                    const std::int64_t at = pos + i;
                    dest[i] = at < static_cast<std::int64_t>(src.size())
                                  ? src[static_cast<std::size_t>(at)]
                                  : 0.0f;
                }
            }
        };
        fill(0, input);
        if (sidechain)
            fill(1, *sidechain);
        if (plugin.process(data) != kResultOk)
            failed("process failed");
        for (int c = 0; c < output.channels; ++c)
            for (int32 i = 0; i < n; ++i)
            {
                const std::int64_t at = pos + i - skip;
                if (at >= 0 && at < frames)
                    output.data[static_cast<std::size_t>(c)][static_cast<std::size_t>(at)] =
                        data.output(0, c)[i];
            }
        for (int32 e = 0; e < data.outputEvents().size(); ++e)
        {
            const Event& ev = data.outputEvents().at(e);
            const std::int64_t at = pos + ev.sampleOffset - latency;
            if (ev.type == Event::kNoteOnEvent)
                notes.push_back({at, true, ev.noteOn.channel, ev.noteOn.pitch, ev.noteOn.velocity});
            else if (ev.type == Event::kNoteOffEvent)
                notes.push_back({at, false, ev.noteOff.channel, ev.noteOff.pitch, 0.0});
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    plugin.stopProcessing();

    writeAudio(options.output, output);
    int noteOns = 0;
    for (const Note& n : notes)
        noteOns += n.on ? 1 : 0;
    if (!options.notes.empty())
    {
        std::ofstream out(options.notes, std::ios::trunc);
        out << "time_s,sample,note,velocity\n";
        for (const Note& n : notes)
            if (n.on)
            {
                char line[128];
                std::snprintf(line, sizeof(line), "%.6f,%lld,%d,%.4f\n",
                              static_cast<double>(n.sample) / input.rate,
                              static_cast<long long>(n.sample), n.pitch, n.velocity);
                out << line;
            }
        if (!out)
            failed("notes " + options.notes + ": write failed");
    }
    if (!options.midi.empty())
    {
        std::vector<nqrender::MidiNote> midi;
        for (const Note& n : notes)
            midi.push_back(
                {static_cast<double>(n.sample) / input.rate, n.on, n.channel, n.pitch, n.velocity});
        if (!nqrender::writeFile(options.midi, nqrender::makeMidiFile(std::move(midi))))
            failed("midi " + options.midi + ": write failed");
    }
    if (demo && !options.demoTruth.empty())
    {
        std::ofstream out(options.demoTruth, std::ios::trunc);
        out << "time_s,level_db\n";
        for (const nqrender::DemoKick& k : demo->kicks)
        {
            char line[64];
            std::snprintf(line, sizeof(line), "%.6f,%.2f\n", k.timeSeconds, k.levelDb);
            out << line;
        }
        if (!out)
            failed("demo truth " + options.demoTruth + ": write failed");
    }

    const double length = static_cast<double>(frames) / input.rate;
    std::printf("input: %.3f s at %.0f Hz, %d channel%s\n", length, input.rate, input.channels,
                input.channels == 1 ? "" : "s");
    std::printf("latency: %lld samples (%.2f ms)%s\n", static_cast<long long>(latency),
                1000.0 * static_cast<double>(latency) / input.rate,
                options.compensate ? ", compensated" : "");
    std::printf("notes: %d\n", noteOns);
    std::printf("processing: %.3f s, real-time factor %.1f\n", seconds,
                seconds > 0 ? length / seconds : 0.0);
    if (demo && wantNotes)
    {
        // A kick counts when a note starts within 1 ms of its onset.
        const auto tolerance = static_cast<std::int64_t>(std::llround(0.001 * input.rate));
        int matched = 0;
        for (const nqrender::DemoKick& k : demo->kicks)
            if (std::any_of(notes.begin(), notes.end(),
                            [&](const Note& n)
                            { return n.on && std::llabs(n.sample - k.sample) <= tolerance; }))
                ++matched;
        std::printf("kicks found: %d of %zu within 1 ms\n", matched, demo->kicks.size());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        const Options options = parseOptions(argc, argv);
        return run(options);
    }
    catch (const Failure& failure)
    {
        std::fprintf(stderr, "palvoro-render: %s\n", failure.message.c_str());
        return failure.status;
    }
}

// palvoro-render: renders audio offline through the built plug-in, as a DAW's bounce does.
// See kUsage (RenderOptions.cpp) or --help for the command line.
//
// Bad input (missing or unreadable files, unknown parameters, values that do not parse) gives
// one error line on stderr and exit status 2, other failures status 1; either way no output
// file is written or replaced.
#include "render/AudioFile.h"
#include "render/DemoTrack.h"
#include "render/KitOptions.h"
#include "render/LearnOption.h"
#include "render/MidiFile.h"
#include "render/PendingFile.h"
#include "render/PluginParameters.h"
#include "render/PresetOption.h"
#include "render/RenderError.h"
#include "render/RenderOptions.h"
#include "render/RenderSession.h"
#include "render/StateFile.h"

#include "host/TestHost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace nqrender
{

namespace
{

// The bundle built beside the tool: build/palvoro-render and build/VST3/PalvoroWJ.vst3.
std::string defaultBundle()
{
    std::vector<char> self(4096);
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0)
        failed("cannot tell where the tool is; give --plugin");
    const std::string path(self.data(), static_cast<std::size_t>(n));
    return path.substr(0, path.find_last_of('/')) + "/VST3/PalvoroWJ.vst3";
}

bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string notesCsv(const std::vector<RenderedNote>& notes, double rate)
{
    std::string out = "time_s,sample,note,velocity\n";
    for (const RenderedNote& n : notes)
    {
        if (!n.on)
            continue;
        char line[96];
        std::snprintf(line, sizeof line, "%.6f,%lld,%d,%d\n", static_cast<double>(n.sample) / rate,
                      static_cast<long long>(n.sample), n.pitch, midiVelocity(n.velocity));
        out += line;
    }
    return out;
}

std::string demoTruthCsv(const DemoTrack& demo)
{
    std::string out = "time_s,level_db\n";
    for (const DemoKick& kick : demo.kicks)
    {
        char line[64];
        std::snprintf(line, sizeof line, "%.6f,%.2f\n", kick.timeSeconds, kick.levelDb);
        out += line;
    }
    return out;
}

int run(const RenderOptions& options)
{
    if (options.help)
    {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string bundle = options.plugin.empty() ? defaultBundle() : options.plugin;
    const std::string modulePath = nqhost::bundleModulePath(bundle);
    if (!fileExists(modulePath))
        badInput("no plug-in at " + bundle);
    // The module stays mapped until the process ends, as in most hosts: unloading it would also
    // unload the libraries it brought with it (and their thread-local storage and exit handlers)
    // just before the process ends anyway. ModuleEntry and ModuleExit still run as usual.
    if (dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr)
    {
        const char* reason = dlerror();
        failed("cannot load the plug-in " + bundle + ": " +
               (reason != nullptr ? reason : "dlopen"));
    }
    nqhost::Module module(bundle);
    if (!module.ok())
        failed("cannot load the plug-in " + bundle + ": " + module.error());
    nqhost::Plugin plugin(module);
    if (!plugin.ok())
        failed("cannot start the plug-in: " + plugin.error());
    const PluginParameters parameters(*plugin.controller());

    if (options.listParams)
    {
        std::fputs(parameters.listing().c_str(), stdout);
        return 0;
    }
    if (options.listPresets)
    {
        std::fputs(presetListing(plugin).c_str(), stdout);
        return 0;
    }

    // A state file restores first, as a host restores a project, so that a preset and every
    // --set land on top of it. Its slots are loaded and waited for as the kit options' are: the
    // processor's loader takes a moment, which at offline speed is seconds of audio.
    std::optional<PalvoroNQ::KitState> stateKit;
    if (!options.loadState.empty())
    {
        loadStateFile(plugin, options.loadState);
        PalvoroNQ::KitState slots = controllerSlots(plugin);
        if (std::any_of(slots.begin(), slots.end(),
                        [](const PalvoroNQ::KitLayer& slot) { return slot.present; }))
            stateKit = std::move(slots);
    }

    // Everything that can be refused is refused before anything is rendered or written.
    RenderSettings settings;
    settings.block = options.block;
    settings.compensate = options.compensate;
    // The preset's values come first, so that every --set lands on top of them; its slots (or
    // else the restored state's) are what the kit options change.
    std::optional<PalvoroNQ::KitState> baseKit = stateKit;
    if (!options.preset.empty())
    {
        AppliedPreset preset = applyPreset(plugin, options.preset);
        settings.values = std::move(preset.values);
        if (preset.kit)
            baseKit = std::move(preset.kit);
    }
    const auto presetValues = static_cast<std::ptrdiff_t>(settings.values.size());
    bool midiOutSet = false;
    const PluginParameter* midiOut = parameters.find("MIDI Out");
    for (const auto& [name, text] : options.sets)
    {
        const PluginParameter* p = parameters.find(name);
        if (p == nullptr)
            badInput("unknown parameter '" + name + "' (--list-params lists them)");
        double normalized = 0.0;
        if (!parameters.parseValue(*p, text, normalized))
            badInput("parameter '" + p->title + "': cannot read the value '" + text + "'");
        settings.values.emplace_back(p->info.id, normalized);
        midiOutSet = midiOutSet || p == midiOut;
    }
    const bool wantNotes = !options.notes.empty() || !options.midi.empty();
    if (wantNotes && !midiOutSet && midiOut != nullptr)
        settings.values.emplace_back(midiOut->info.id, 1.0);

    // Kit options: the slots go to the processor as the controller sends them; a layer given a
    // sample is switched to Source Sample and on, as picking a sample does, unless --set says.
    if (!options.kitState.empty() || !options.samples.empty() || baseKit)
    {
        PalvoroNQ::KitState kit = !options.kitState.empty() ? readKitStateFile(options.kitState)
                                  : baseKit                 ? *baseKit
                                                            : PalvoroNQ::KitState{};
        for (const auto& [layer, file] : options.samples)
        {
            kit[static_cast<std::size_t>(layer)] = sampleSlot(file);
            const auto id = [&](int slot)
            { return static_cast<Steinberg::Vst::ParamID>(1000 + 64 * layer + slot); };
            for (const auto& [slot, value] : {std::pair{1, 0.0}, std::pair{0, 1.0}})
            {
                // Only a --set counts here: a preset's value is what --sample changes.
                const bool set =
                    std::any_of(settings.values.begin() + presetValues, settings.values.end(),
                                [&](const auto& v) { return v.first == id(slot); });
                if (!set)
                    settings.values.emplace_back(id(slot), value);
            }
        }
        settings.kit = kit;
    }

    // Files are read and written block by block: memory does not grow with their length.
    Audio demoAudio;
    std::unique_ptr<DemoTrack> demo;
    std::unique_ptr<AudioSource> input;
    if (options.demoSeconds)
    {
        demo = std::make_unique<DemoTrack>(makeDemoTrack(*options.demoSeconds));
        demoAudio.rate = demo->sampleRate;
        demoAudio.channels = 1;
        demoAudio.data = {std::move(demo->samples)};
        input = std::make_unique<MemorySource>(demoAudio);
    }
    else
        input = std::make_unique<FileSource>(options.input, "input");
    std::unique_ptr<AudioSource> sidechain;
    if (!options.sidechain.empty())
    {
        sidechain = std::make_unique<FileSource>(options.sidechain, "sidechain");
        if (std::fabs(sidechain->rate() - input->rate()) > 1e-6)
            badInput("sidechain " + options.sidechain +
                     ": its sample rate differs from the input's");
    }

    // Learn: the marks are read before the pass, and the pass ends before anything is written.
    std::optional<LearnSummary> learned;
    if (!options.learn.empty())
    {
        LearnPass pass;
        pass.file = options.learn;
        if (!options.learnMarks.empty())
            pass.marks = readLearnMarks(options.learnMarks);
        pass.block = options.block;
        pass.values = settings.values;
        pass.kit = settings.kit;
        learned = runLearnPass(plugin, pass);
    }

    PendingFile audioFile(options.output);
    std::unique_ptr<PendingFile> notesFile, midiFile, truthFile;
    if (!options.notes.empty())
        notesFile = std::make_unique<PendingFile>(options.notes);
    if (!options.midi.empty())
        midiFile = std::make_unique<PendingFile>(options.midi);
    if (demo && !options.demoTruth.empty())
        truthFile = std::make_unique<PendingFile>(options.demoTruth);

    AudioSink sink(audioFile, input->rate(), input->channels());
    const RenderResult result = render(plugin, *input, sidechain.get(), settings, &sink);
    sink.close();
    const double rate = input->rate();
    const std::int64_t frames = input->frames();
    if (notesFile)
        writeBytes(*notesFile, notesCsv(result.notes, rate));
    if (midiFile)
    {
        std::vector<MidiNote> midi;
        for (const RenderedNote& n : result.notes)
            midi.push_back(
                {static_cast<double>(n.sample) / rate, n.on, n.channel, n.pitch, n.velocity});
        const std::vector<std::uint8_t> bytes =
            makeMidiFile(midi, static_cast<double>(frames) / rate);
        writeBytes(*midiFile, std::string(bytes.begin(), bytes.end()));
    }
    if (truthFile)
        writeBytes(*truthFile, demoTruthCsv(*demo));
    std::unique_ptr<PendingFile> stateFile;
    if (!options.saveState.empty())
    {
        stateFile = std::make_unique<PendingFile>(options.saveState);
        writeBytes(*stateFile, stateFileBytes(plugin));
    }
    audioFile.commit();
    for (PendingFile* file : {notesFile.get(), midiFile.get(), truthFile.get(), stateFile.get()})
        if (file != nullptr)
            file->commit();

    int noteOns = 0;
    for (const RenderedNote& n : result.notes)
        noteOns += n.on ? 1 : 0;
    const double seconds = static_cast<double>(frames) / rate;
    const int channels = input->channels();
    std::printf("input: %.3f s at %g Hz, %d channel%s%s\n", seconds, rate, channels,
                channels == 1 ? "" : "s", demo ? " (demo track)" : "");
    std::printf("latency: %lld samples (%.2f ms), %s\n", static_cast<long long>(result.latency),
                1000.0 * static_cast<double>(result.latency) / rate,
                options.compensate ? "compensated" : "not compensated");
    std::printf("notes: %d%s\n", noteOns, wantNotes ? " written" : "");
    if (learned)
        std::printf("learn: %d captures, %d drum, %d bleed (%s), threshold %.1f dB, template "
                    "%s%s\n",
                    learned->captures, learned->drum, learned->bleed,
                    learned->bleedComponent ? "bleed component" : "no bleed component",
                    learned->threshold, learned->templateLearned ? "learned" : "none",
                    options.learnMarks.empty()
                        ? ""
                        : (", unmatched marks " + std::to_string(learned->unmatchedMarks)).c_str());
    std::printf("processing: %.3f s, real-time factor %.1f\n", result.processingSeconds,
                result.processingSeconds > 0.0 ? seconds / result.processingSeconds : 0.0);
    return 0;
}

} // namespace

} // namespace nqrender

int main(int argc, char** argv)
{
    try
    {
        const std::vector<std::string> args(argv + 1, argv + argc);
        return nqrender::run(nqrender::parseOptions(args));
    }
    catch (const nqrender::RenderError& error)
    {
        // One line, whatever a library put into its message.
        std::string line = error.message;
        for (char& c : line)
            if (c == '\n' || c == '\r')
                c = ' ';
        std::fprintf(stderr, "palvoro-render: %s\n", line.c_str());
        return error.status;
    }
    catch (const std::bad_alloc&)
    {
        std::fprintf(stderr, "palvoro-render: out of memory\n");
        return 1;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "palvoro-render: %s\n", error.what());
        return 1;
    }
}

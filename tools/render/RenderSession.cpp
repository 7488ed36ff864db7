#include "render/RenderSession.h"

#include "render/KitOptions.h"
#include "render/RenderError.h"

#include "host/KitWait.h"

#include "pluginterfaces/vst/vstspeaker.h"
#include "protocol/NqMessages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace nqrender
{

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

SpeakerArrangement arrangementOf(int channels)
{
    return channels == 1 ? SpeakerArr::kMono : SpeakerArr::kStereo;
}

std::string rateText(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g Hz", rate);
    return text;
}

// Longer than the longest note the plug-in sends.
constexpr double kNoteTailSeconds = 1.0;

void start(nqhost::Plugin& plugin)
{
    if (plugin.setActive(true) != kResultOk)
        failed("the plug-in refused to be activated");
    plugin.setProcessing(true); // may answer kNotImplemented, which hosts ignore
}

// Hands the slots to the processor as the controller does and waits until the loader has built
// them; a slot with a sample that did not load is bad input.
void loadKit(nqhost::Plugin& plugin, nqhost::ProcessBlock& block, const RenderSettings& settings)
{
    const std::string text = PalvoroNQ::serializeKitState(*settings.kit);
    auto message = plugin.createMessage(NqMessages::kSetKit);
    if (!message)
        failed("the host cannot create a message for the kit");
    message->getAttributes()->setBinary(NqMessages::kKitJson, text.data(),
                                        static_cast<uint32>(text.size()));
    if (plugin.processorConnection() == nullptr ||
        plugin.processorConnection()->notify(message.get()) != kResultOk)
        failed("the plug-in refused the kit");
    NqUiSnapshot status{};
    if (!nqhost::waitForKit(plugin, block, settings.kitTimeoutSeconds, &status))
        badInput("the kit did not load within " +
                 std::to_string(static_cast<int>(settings.kitTimeoutSeconds)) + " s");
    for (std::size_t layer = 0; layer < PalvoroNQ::kKitSlotCount; ++layer)
        if ((status.slotState[layer] & kNqUiSlotSampleFailed) != 0)
            badInput(std::string("layer ") + static_cast<char>('A' + layer) +
                     ": cannot load the sample " + failedReference((*settings.kit)[layer]));
}

} // namespace

RenderResult render(nqhost::Plugin& plugin, AudioSource& input, AudioSource* sidechain,
                    const RenderSettings& settings, AudioSink* output)
{
    IAudioProcessor* processor = plugin.processor();
    IEditController* controller = plugin.controller();
    const int channels = input.channels();

    SpeakerArrangement inputs[2] = {arrangementOf(channels),
                                    arrangementOf(sidechain ? sidechain->channels() : 1)};
    SpeakerArrangement outputs[1] = {arrangementOf(channels)};
    if (processor->setBusArrangements(inputs, sidechain ? 2 : 1, outputs, 1) != kResultTrue)
        badInput("the plug-in cannot process " + std::to_string(channels) +
                 (sidechain ? " channel(s) with a " + std::to_string(sidechain->channels()) +
                                  "-channel sidechain"
                            : " channel(s)"));
    if (sidechain && plugin.component()->activateBus(kAudio, kInput, 1, true) != kResultOk)
        failed("the plug-in refused to activate its sidechain input");

    if (plugin.setupProcessing(input.rate(), settings.block, kSample32, kOffline) != kResultOk)
        badInput("the plug-in does not run at " + rateText(input.rate()));
    for (const auto& [id, value] : settings.values)
        controller->setParamNormalized(id, value);
    start(plugin);
    const std::int64_t latencyAtStart = processor->getLatencySamples();

    std::vector<int32> inputChannels = {channels};
    if (sidechain)
        inputChannels.push_back(sidechain->channels());
    nqhost::ProcessBlock block(inputChannels, {channels}, settings.block);
    block.processMode = kOffline;
    block.context().sampleRate = input.rate();
    block.context().projectTimeSamples = 0;

    // The settings reach the processor in a call without samples, before any audio, so that the
    // latency it then reports is the one the whole render has.
    for (const auto& [id, value] : settings.values)
        block.inputChanges().add(id, 0, value);
    block.setNumSamples(0);
    if (plugin.process(block) != kResultOk)
        failed("the plug-in failed to take the parameters");
    RenderResult result;
    result.latency = processor->getLatencySamples();
    if (result.latency != latencyAtStart)
    {
        // What a DAW does on a latency change: restart processing, then ask again.
        plugin.stopProcessing();
        start(plugin);
        result.latency = processor->getLatencySamples();
    }
    if (settings.kit)
        loadKit(plugin, block, settings);

    const std::int64_t frames = input.frames();
    const std::int64_t skip = settings.compensate ? result.latency : 0;
    // The plug-in runs on by its latency even when the output keeps it, so that the notes of
    // the file's last hits come out either way.
    const std::int64_t total = frames + result.latency;

    // Notes still sounding, by channel and pitch, so that the ones begun near the end get the
    // note-off the plug-in sends after it.
    std::vector<char> sounding(16 * 128, 0);
    int soundingCount = 0;
    const auto keyOf = [](int channel, int pitch) {
        return static_cast<std::size_t>(std::clamp(channel, 0, 15) * 128 +
                                        std::clamp(pitch, 0, 127));
    };
    const auto collectEvents = [&](std::int64_t pos, bool noteOns)
    {
        for (int32 e = 0; e < block.outputEvents().size(); ++e)
        {
            const Event& event = block.outputEvents().at(e);
            const std::int64_t at = pos + event.sampleOffset - result.latency;
            if (event.type == Event::kNoteOnEvent && noteOns)
            {
                result.notes.push_back(
                    {at, true, event.noteOn.channel, event.noteOn.pitch, event.noteOn.velocity});
                char& on = sounding[keyOf(event.noteOn.channel, event.noteOn.pitch)];
                soundingCount += on != 0 ? 0 : 1;
                on = 1;
            }
            else if (event.type == Event::kNoteOffEvent)
            {
                char& on = sounding[keyOf(event.noteOff.channel, event.noteOff.pitch)];
                if (!noteOns && on == 0)
                    continue;
                result.notes.push_back({at, false, event.noteOff.channel, event.noteOff.pitch,
                                        event.noteOff.velocity});
                soundingCount -= on;
                on = 0;
            }
        }
    };

    std::vector<float*> inPointers, sidePointers, outPointers;
    for (int c = 0; c < channels; ++c)
    {
        inPointers.push_back(block.input(0, c));
        outPointers.push_back(block.output(0, c));
    }
    if (sidechain)
        for (int c = 0; c < sidechain->channels(); ++c)
            sidePointers.push_back(block.input(1, c));

    double inside = 0.0;
    const auto processAt = [&](std::int64_t pos, int32 n)
    {
        block.setNumSamples(n);
        input.read(inPointers.data(), n);
        if (sidechain)
            sidechain->read(sidePointers.data(), n);
        const auto began = std::chrono::steady_clock::now();
        const tresult r = plugin.process(block);
        inside += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (r != kResultOk)
            failed("the plug-in failed to process the block at sample " + std::to_string(pos));
    };

    std::int64_t pos = 0;
    std::vector<const float*> from(static_cast<std::size_t>(channels));
    while (pos < total)
    {
        const auto n = static_cast<int32>(std::min<std::int64_t>(settings.block, total - pos));
        processAt(pos, n);
        // Output samples pos - skip .. pos - skip + n - 1, of which those in 0 .. frames-1 stay.
        const std::int64_t first = std::max<std::int64_t>(pos - skip, 0);
        const std::int64_t last = std::min<std::int64_t>(pos + n - skip, frames);
        if (output != nullptr && last > first)
        {
            for (int c = 0; c < channels; ++c)
                from[static_cast<std::size_t>(c)] =
                    outPointers[static_cast<std::size_t>(c)] + (first - (pos - skip));
            output->write(from.data(), static_cast<int>(last - first));
        }
        result.frames += std::max<std::int64_t>(last - first, 0);
        collectEvents(pos, true);
        pos += n;
    }
    // Past the end only the note-offs of notes already begun are taken, for as long as a note
    // can last; the audio of this stretch is not part of the output.
    const auto tailEnd =
        total + static_cast<std::int64_t>(std::ceil(kNoteTailSeconds * input.rate()));
    while (soundingCount > 0 && pos < tailEnd)
    {
        const auto n = static_cast<int32>(std::min<std::int64_t>(settings.block, tailEnd - pos));
        processAt(pos, n);
        collectEvents(pos, false);
        pos += n;
    }
    // Sample order across blocks; notes at one sample keep the order the plug-in gave them.
    std::stable_sort(result.notes.begin(), result.notes.end(),
                     [](const RenderedNote& a, const RenderedNote& b)
                     { return a.sample < b.sample; });
    result.processingSeconds = inside;
    plugin.stopProcessing();
    return result;
}

} // namespace nqrender

#include "plugin/PalvoroNQProcessor.h"

#include "engine/Detector.h"
#include "engine/NqEngine.h"
#include "protocol/NqUiSnapshot.h"
#include "kit/KitLoader.h"
#include "model/ParamTable.h"
#include "plugin/PluginIds.h"

#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <random>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace PalvoroNQ
{

namespace
{
constexpr double kMaxLookaheadMs = 50.0;
constexpr double kMaxSampleRate = 1000000.0;
constexpr Steinberg::int32 kMaxBlockSize = 1048576;
constexpr uint32 kLearnBlockBytes = kNqLearnCaptureBytes;


bool uiQueueConfig(DataExchangeHandler::Config& config, const ProcessSetup& /*setup*/)
{
    // The fields are block size, number of blocks, alignment and user context id. Id 0 here and id
    // 1 in learnQueueConfig let the receiver tell the two queues apart. Sizes do not depend on the
    // set-up, so a new rate needs no new layout.
    config = {static_cast<uint32>(kNqUiSnapshotBytes), 8, 32, 0};
    return true;
}

bool learnQueueConfig(DataExchangeHandler::Config& config, const ProcessSetup& /*setup*/)
{
    // Each block holds exactly one capture, so up to 32 captures can be in flight before
    // pushCapture starts to count drops.
    config = {kLearnBlockBytes, 32, 32, 1};
    return true;
}

// Fills the channels that have a buffer and skips null ones. Called when there is no usable input,
// so that the host does not play what was left in its buffers.
void zeroChannels(AudioBusBuffers& bus, int32 numSamples)
{
    if (bus.channelBuffers32 == nullptr)
        return;
    for (int32 c = 0; c < bus.numChannels; ++c)
        if (float* p = bus.channelBuffers32[c])
            std::fill(p, p + numSamples, 0.0f);
}
} // namespace

PalvoroNQProcessor::PalvoroNQProcessor()
    : uiQueue(this, uiQueueConfig), learnQueue(this, learnQueueConfig)
{
    setControllerClass(ControllerClassId);
    // The audio thread reads the table: build it here, never there.
    (void)paramSpecTable();
    engine = std::make_unique<NqEngine>();
    // Prepared with the members' initial rate and block size, so the engine has its buffers before
    // the host has called setupProcessing.
    engine->prepare(sampleRate, maxBlockSize);
    std::random_device device;
    // Two 32-bit draws make one 64-bit seed: 0x1 and 0x2 give 0x0000000100000002. The seed is
    // saved with the instance data, and setState puts the stored one back in place of this one.
    const std::uint64_t high = device();
    const std::uint64_t low = device();
    meta.seed = (high << 32) | (low & 0xFFFFFFFFu);
    engine->setHumaniseSeed(meta.seed);
    setParametersToDefaults();
}

PalvoroNQProcessor::~PalvoroNQProcessor() = default;

FUnknown* PalvoroNQProcessor::createInstance(void* /*context*/)
{
    // The class inherits FUnknown along several interface paths, so the cast picks one of them to
    // make the conversion unambiguous.
    return static_cast<IAudioProcessor*>(new PalvoroNQProcessor());
}

void PalvoroNQProcessor::setParametersToDefaults() noexcept
{
    // Covers Listen and the Solos as well, which a saved state does not hold. The dirty flag goes
    // up after the values are stored, so a process() call that sees the flag also sees the
    // defaults.
    forEachParamId([this](ParamID id) { setParameterValue(id, defaultNormalized(id)); });
    settingsDirty.store(true);
}

// Stores one normalized value without a lock. An unknown id or a value that is NaN or infinite is
// refused with false and leaves the old value, so process() does not count it as a change.
bool PalvoroNQProcessor::setParameterValue(ParamID id, double value) noexcept
{
    const int32_t index = paramIndexFor(id);
    if (index < 0 || !std::isfinite(value))
        return false;
    // Relaxed order is enough for a single value. Where a whole set must become visible together,
    // settingsDirty is stored after it and provides the ordering.
    paramValues[static_cast<std::size_t>(index)].store(static_cast<float>(clamp01(value)),
                                                       std::memory_order_relaxed);
    return true;
}

// An unknown id reads as 0, which looks the same as a parameter at its minimum.
float PalvoroNQProcessor::parameterValue(ParamID id) const noexcept
{
    const int32_t index = paramIndexFor(id);
    return index < 0 ? 0.0f
                     : paramValues[static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
}

tresult PLUGIN_API PalvoroNQProcessor::initialize(FUnknown* context)
{
    const tresult result = AudioEffect::initialize(context);
    if (result != kResultOk)
        return result;
    addAudioInput(STR16("Main In"), SpeakerArr::kStereo, kMain, BusInfo::kDefaultActive);
    addAudioOutput(STR16("Main Out"), SpeakerArr::kStereo, kMain, BusInfo::kDefaultActive);
    // Second audio input, so it has bus index 1, which activateBus and process() rely on. Flags of
    // 0 leave it inactive until the host switches it on.
    addAudioInput(STR16("Sidechain"), SpeakerArr::kStereo, kAux, 0);
    addEventOutput(STR16("MIDI Out"), 1, kMain, BusInfo::kDefaultActive);
    sidechainBusActive.store(false, std::memory_order_relaxed);
    kitLoader.reset();
    try
    {
        // The loader delivers into the engine's kit box, so the engine has to outlive it. That is
        // why terminate() resets the loader first.
        kitLoader = std::make_unique<KitLoader>(engine->kitBox());
    }
    catch (const std::exception&)
    {
        // A thread that cannot start (std::system_error) or no memory: the host gets a refusal
        // instead of an exception across the interface.
        return kResultFalse;
    }
    return kResultOk;
}

tresult PLUGIN_API PalvoroNQProcessor::terminate()
{
    kitLoader.reset();                                          // stops and joins its thread
    sidechainBusActive.store(false, std::memory_order_relaxed); // the buses go with it
    // A host that terminates without deactivating and disconnecting still gets its queues back
    // before its context goes.
    uiQueue.onDisconnect(nullptr);
    learnQueue.onDisconnect(nullptr);
    return AudioEffect::terminate();
}


// Asks the loader for the current kit text at the current rate with the current model. Does
// nothing when there is no loader, as before initialize() or after terminate(). Must not be called
// with stateMutex held.
void PalvoroNQProcessor::requestKitReload()
{
    if (!kitLoader)
        return;
    std::string text;
    std::shared_ptr<const NqRuntimeModel> model;
    {
        // Text and model are copied under one lock so that they belong together. The loader is
        // called after the release, so the two mutexes are not held at once.
        std::lock_guard<std::mutex> lock(stateMutex);
        text = kitStateJson;
        model = models.runtimeModel;
    }
    kitLoader->requestLoad(std::move(text), sampleRate, std::move(model));
}

void PalvoroNQProcessor::stopKitLoaderForTesting()
{
    // From here on requestKitReload returns at once and readKitStatus reports a default status.
    kitLoader.reset();
}

bool PalvoroNQProcessor::kitStatusForTesting(KitLoadStatus& status) const
{
    if (!kitLoader)
        return false;
    status = kitLoader->readStatus();
    return true;
}

tresult PLUGIN_API PalvoroNQProcessor::activateBus(MediaType type, BusDirection dir, int32 index,
                                                   TBool state)
{
    const tresult result = AudioEffect::activateBus(type, dir, index, state);
    // Index 1 is the sidechain added in initialize(). The flag follows the host only when the base
    // class accepted the change, and process() ignores the sidechain input while it is false.
    if (result == kResultOk && type == kAudio && dir == kInput && index == 1)
        sidechainBusActive.store(state != 0, std::memory_order_relaxed);
    return result;
}

tresult PLUGIN_API PalvoroNQProcessor::setActive(TBool state)
{
    // Runs on activation and deactivation alike, so each start begins from a reset engine. The
    // dirty flag makes the next process() hand over the settings again.
    engine->reset();
    snapshotCounter = 0;
    settingsDirty.store(true);
    try
    {
        if (state)
        {
            // The queues are opened before the base class goes active, using the set-up kept by
            // the last accepted setupProcessing.
            uiQueue.onActivate(processSetup);
            learnQueue.onActivate(processSetup);
        }
        else
        {
            uiQueue.onDeactivate();
            learnQueue.onDeactivate();
        }
        return AudioEffect::setActive(state);
    }
    catch (const std::exception&)
    {
        return kResultFalse; // out of memory: no exception reaches the host
    }
}

tresult PLUGIN_API PalvoroNQProcessor::setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                                          SpeakerArrangement* outputs,
                                                          int32 numOuts)
{
    auto monoOrStereo = [](SpeakerArrangement a)
    { return a == SpeakerArr::kMono || a == SpeakerArr::kStereo; };
    // Accepts one output with one or two inputs. Main input and output must both be mono or both
    // be stereo, while the sidechain may be either: stereo in, mono sidechain and stereo out
    // passes, mono in with stereo out does not.
    if (numOuts != 1 || (numIns != 1 && numIns != 2) || inputs == nullptr || outputs == nullptr)
        return kResultFalse;
    if (!monoOrStereo(outputs[0]) || outputs[0] != inputs[0])
        return kResultFalse;
    for (int32 i = 1; i < numIns; ++i)
        if (!monoOrStereo(inputs[i]))
            return kResultFalse;
    return AudioEffect::setBusArrangements(inputs, numIns, outputs, 1);
}

tresult PLUGIN_API PalvoroNQProcessor::canProcessSampleSize(int32 size)
{
    return size == kSample32 ? kResultTrue : kResultFalse;
}

uint32 PLUGIN_API PalvoroNQProcessor::getLatencySamples()
{
    // Worked out from the stored parameter rather than from the engine, so the answer follows a
    // new lookahead even before process() has turned it into settings.
    const double ms =
        specToPlain(findParamSpec(ParamIds::kLookahead), parameterValue(ParamIds::kLookahead));
    return static_cast<uint32>(msToSamples(sampleRate, ms, kMaxLookaheadMs));
}

tresult PLUGIN_API PalvoroNQProcessor::setupProcessing(ProcessSetup& setup)
{
    // Every buffer of the engine grows with the rate: a rate no audio interface delivers would
    // only turn into an allocation of gigabytes. Refused before the base class keeps the setup,
    // so that a refusal leaves everything as it was.
    // The block size likewise: no host asks for blocks of more than a million samples.
    if (setup.sampleRate > kMaxSampleRate || setup.maxSamplesPerBlock > kMaxBlockSize)
        return kResultFalse;
    // Kept because the base class overwrites processSetup, and a failed allocation further down
    // has to put it back.
    const ProcessSetup previousSetup = processSetup;
    const tresult result = AudioEffect::setupProcessing(setup);
    if (result != kResultOk)
        return result;
    const double previousRate = sampleRate;
    const int32 previousBlock = maxBlockSize;
    const double newRate =
        (setup.sampleRate > 0.0 && std::isfinite(setup.sampleRate)) ? setup.sampleRate : 48000.0;
    // At least 1, since process() advances by chunks of this size and a chunk of 0 would never
    // finish the block.
    const int32 newBlock = setup.maxSamplesPerBlock >= 2 ? setup.maxSamplesPerBlock : 1;
    try
    {
        engine->prepare(newRate, newBlock);
    }
    catch (const std::exception&)
    {
        // Out of memory: back to the previous set-up, whose buffers fitted before.
        processSetup = previousSetup;
        try
        {
            engine->prepare(previousRate, previousBlock);
        }
        catch (const std::exception&)
        {
        }
        return kResultFalse;
    }
    // The members change only after the engine has accepted the new values, so after a failed
    // prepare they still describe the previous set-up.
    sampleRate = newRate;
    maxBlockSize = newBlock;
    // Samples between two snapshots, about 60 a second: 800 at 48000 Hz and 735 at 44100 Hz. The
    // minimum of 1 keeps the modulo in sendMeterSnapshots away from zero at rates under 60 Hz.
    snapshotPeriod = std::max<std::int64_t>(1, static_cast<std::int64_t>(sampleRate / 60.0));
    settingsDirty.store(true);
    // Kits and model are tied to the sample rate, so a real change retires them. A repeated set-up
    // at the same rate skips this and the voices go on. Voices are stopped before the kits are
    // retired.
    if (std::fabs(sampleRate - previousRate) > 1e-6)
    {
        engine->stopAllVoices();
        engine->retireKitsForRateChange();
        try
        {
            rebuildRuntimeModelFromStore(models, stateMutex, sampleRate, engine->modelBox());
        }
        catch (const std::exception&)
        {
            return kResultFalse; // no exception reaches the host
        }
    }
    // Comes after the model is rebuilt, so the loader gets the new rate together with the model
    // made for it.
    requestKitReload();
    return kResultOk;
}

// Copies one capture into a queue block and sends it. Each call adds to exactly one counter, sent
// or dropped, so their sum is the number of captures offered since the last Learn-on.
bool PalvoroNQProcessor::pushCapture(const NqLearnCapture& capture) noexcept
{
    const DataExchangeBlock block = learnQueue.getCurrentOrNewBlock();
    if (block.data == nullptr || block.size < kNqLearnCaptureBytes)
    {
        // A block that is too small has already been acquired and has to be given back before
        // leaving.
        if (block.data != nullptr)
            learnQueue.discardCurrentBlock();
        learnDropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::memcpy(block.data, &capture, kNqLearnCaptureBytes);
    if (!learnQueue.sendCurrentBlock())
    {
        learnDropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    learnSent.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Turns the notes of one engine chunk into host events. Slot offsets count from the start of the
// chunk, so the chunk's own offset is added: slot offset 10 in a chunk starting at 512 becomes
// 522.
void PalvoroNQProcessor::emitHostEvents(IEventList* events, int32 chunkOffset,
                                        int32 numSamples) noexcept
{
    if (events == nullptr)
        return;
    for (int32_t i = 0; i < midiEvents.count; ++i)
    {
        const NqMidiEventSlot& slot = midiEvents.slots[i];
        Event e{};
        e.busIndex = 0;
        // The clamp keeps the event inside the host's block. It needs numSamples of at least 1,
        // which process() ensures by returning early for empty blocks.
        e.sampleOffset = std::clamp(slot.sampleOffset + chunkOffset, 0, numSamples - 1);
        e.ppqPosition = 0.0;
        e.flags = Event::kIsLive;
        if (slot.isOn)
        {
            e.type = Event::kNoteOnEvent;
            e.noteOn.channel = static_cast<int16>(slot.channel);
            e.noteOn.pitch = static_cast<int16>(slot.note);
            e.noteOn.tuning = 0.0f;
            e.noteOn.velocity = slot.velocity;
            e.noteOn.length = 0;
            // An id of -1 means that the note has none, so the host pairs note-on and note-off by
            // channel and pitch.
            e.noteOn.noteId = -1;
        }
        else
        {
            e.type = Event::kNoteOffEvent;
            e.noteOff.channel = static_cast<int16>(slot.channel);
            e.noteOff.pitch = static_cast<int16>(slot.note);
            e.noteOff.velocity = 0.0f;
            e.noteOff.noteId = -1;
            e.noteOff.tuning = 0.0f;
        }
        events->addEvent(e);
    }
}

tresult PLUGIN_API PalvoroNQProcessor::process(ProcessData& data)
{
    // 1. Parameter changes: the last point of each queue applies to the whole block.
    bool accepted = false;
    if (IParameterChanges* changes = data.inputParameterChanges)
    {
        const int32 queues = changes->getParameterCount();
        for (int32 q = 0; q < queues; ++q)
        {
            IParamValueQueue* queue = changes->getParameterData(q);
            if (queue == nullptr)
                continue;
            const int32 points = queue->getPointCount();
            if (points < 1)
                continue;
            int32 offset = 0;
            ParamValue value = 0.0;
            // The last point has index points - 1. A block counts as changed only if the point
            // could be read and its value was stored.
            if (queue->getPoint(points - 1, offset, value) == kResultOk &&
                setParameterValue(queue->getParameterId(), value))
                accepted = true;
        }
    }

    // 2. Settings.
    if (settingsDirty.exchange(false) || accepted)
    {
        settings = settingsFromParameters(paramValues);
        engine->setSettings(settings, drumType.load(std::memory_order_relaxed));
    }

    // 3. Nothing to do. Outputs without inputs get silence rather than stale data.
    if (data.numSamples <= 0 || data.numOutputs == 0 || data.outputs == nullptr)
        return kResultOk;
    AudioBusBuffers& out = data.outputs[0];
    if (data.numInputs == 0 || data.inputs == nullptr)
    {
        zeroChannels(out, data.numSamples);
        return kResultOk;
    }
    if (out.channelBuffers32 == nullptr)
        return kResultOk;
    // Clears the host's silence marks, since the engine may write sound into any of these
    // channels.
    out.silenceFlags = 0;

    // 4. Editor state.
    const bool open = editorOpen.load(std::memory_order_relaxed);
    // Restarts the count when the editor has just opened, so the first snapshot comes one full
    // period later.
    if (open && !editorWasOpen)
        snapshotCounter = 0;
    editorWasOpen = open;
    engine->setEditorOpen(open);

    // 5. Sidechain.
    const float* sidechain[2] = {nullptr, nullptr};
    int32 sidechainChannels = 0;
    if (sidechainBusActive.load(std::memory_order_relaxed) && data.numInputs >= 2)
    {
        const AudioBusBuffers& sc = data.inputs[1];
        if (sc.numChannels >= 1 && sc.channelBuffers32 != nullptr &&
            sc.channelBuffers32[0] != nullptr)
        {
            sidechain[0] = sc.channelBuffers32[0];
            sidechainChannels = 1;
            // A sidechain with a missing second buffer is used as mono. With a missing first
            // buffer it is not used at all.
            if (sc.numChannels >= 2 && sc.channelBuffers32[1] != nullptr)
            {
                sidechain[1] = sc.channelBuffers32[1];
                sidechainChannels = 2;
            }
        }
    }

    // 6. Transport.
    NqTransport transport;
    // Without a context the transport keeps its default values and is not marked valid.
    if (const ProcessContext* context = data.processContext)
    {
        transport.valid = true;
        transport.playing = (context->state & ProcessContext::kPlaying) != 0;
        transport.recording = (context->state & ProcessContext::kRecording) != 0;
        transport.position = context->projectTimeSamples;
    }

    // 7. Main channels.
    const AudioBusBuffers& in = data.inputs[0];
    // The narrower side decides: mono in with stereo out runs the engine in mono. A null buffer
    // among the channels needed makes the whole bus unusable, and the output is silenced instead.
    int32 n = std::min(in.numChannels, out.numChannels);
    bool usable = n >= 1 && in.channelBuffers32 != nullptr && in.channelBuffers32[0] != nullptr &&
                  out.channelBuffers32[0] != nullptr;
    if (usable && n >= 2)
        usable = in.channelBuffers32[1] != nullptr && out.channelBuffers32[1] != nullptr;
    if (!usable)
    {
        zeroChannels(out, data.numSamples);
        sendMeterSnapshots(open, data.numSamples, false, data.processContext);
        return kResultOk;
    }
    n = std::min<int32>(n, 2);

    // 8. The engine in chunks of at most the maximum block size.
    for (int32 offset = 0; offset < data.numSamples;)
    {
        // A host block may exceed the agreed maximum, and the engine's buffers do not. With a
        // maximum of 512, a block of 1200 runs as 512, 512 and 176.
        const int32 length = std::min(data.numSamples - offset, maxBlockSize);
        const float* inputs[2] = {in.channelBuffers32[0] + offset,
                                  n >= 2 ? in.channelBuffers32[1] + offset : nullptr};
        float* outputs[2] = {out.channelBuffers32[0] + offset,
                             n >= 2 ? out.channelBuffers32[1] + offset : nullptr};
        const float* sc[2] = {sidechain[0] != nullptr ? sidechain[0] + offset : nullptr,
                              sidechain[1] != nullptr ? sidechain[1] + offset : nullptr};
        NqTransport chunkTransport = transport;
        // Each chunk gets the position of its own first sample: a block at 48000 has its second
        // chunk of 512 at 48512.
        chunkTransport.position = transport.position + offset;
        engine->process(inputs, outputs, n, sidechainChannels > 0 ? sc : nullptr, sidechainChannels,
                        length, chunkTransport, midiEvents);
        // Sent before the next chunk, because the same midiEvents object is handed to the engine
        // again there.
        emitHostEvents(data.outputEvents, offset, data.numSamples);
        offset += length;
    }

    // 9. Output channels beyond the engine's: from channel 2 on, and channel 1 too when a mono
    // input ran the engine in mono (it would otherwise keep whatever the host left in it).
    for (int32 c = n; c < out.numChannels; ++c)
    {
        float* dst = out.channelBuffers32[c];
        if (dst == nullptr)
            continue;
        const float* src = (c < in.numChannels) ? in.channelBuffers32[c] : nullptr;
        if (src == nullptr)
            std::fill(dst, dst + data.numSamples, 0.0f);
        else if (src != dst)
            std::memmove(dst, src, static_cast<std::size_t>(data.numSamples) * sizeof(float));
    }

    sendMeterSnapshots(open, data.numSamples, sidechainChannels > 0, data.processContext);
    return kResultOk;
}

} // namespace PalvoroNQ

// The plug-in's life as a host drives it: create, initialise, connect, process, state, units,
// timers and terminate, with the odd calls the SDK's validator makes of every plug-in.
#include "core/StateContainer.h"
#include "host/TestHost.h"
#include "model/InstanceMeta.h"
#include "model/KitState.h"
#include "model/LearnedModel.h"
#include "model/NqSettingsMapping.h"
#include "model/ParamIds.h"
#include "model/ParamTable.h"
#include "plugin/PalvoroNQController.h"
#include "vst3/ReaperHostApplication.h"
#include "vst3/StringConvert.h"
#include "vst3/Timer.h"

#include "pluginterfaces/vst/ivstunits.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace std::chrono_literals;
using nqhost::ComponentHandler;
using nqhost::MemoryStream;
using nqhost::ProcessBlock;

namespace
{

class LifecycleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(module.ok()) << module.error();
        plugin = std::make_unique<nqhost::Plugin>(module);
        ASSERT_TRUE(plugin->ok()) << plugin->error();
    }

    static float maxAbs(ProcessBlock& block, int numSamples)
    {
        float peak = 0.0f;
        for (int c = 0; c < block.outputChannels(0); ++c)
            for (int i = 0; i < numSamples; ++i)
                peak = std::max(peak, std::fabs(block.output(0, c)[i]));
        return peak;
    }

    static bool allFinite(ProcessBlock& block)
    {
        for (int c = 0; c < block.outputChannels(0); ++c)
            for (int i = 0; i < block.maxSamples(); ++i)
                if (!std::isfinite(block.output(0, c)[i]))
                    return false;
        return true;
    }

    nqhost::Module module;
    std::unique_ptr<nqhost::Plugin> plugin;
};

TEST_F(LifecycleTest, ProcessesSilenceAndTerminatesCleanly)
{
    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    ProcessBlock block({2}, {2}, 512);
    block.fillInputs(0.0);
    for (int i = 0; i < 200; ++i) // about two seconds
    {
        block.fillOutputs(0.5);
        ASSERT_EQ(plugin->process(block), kResultOk);
        ASSERT_EQ(maxAbs(block, 512), 0.0f) << "block " << i;
        ASSERT_EQ(block.outputEvents().size(), 0) << "block " << i;
    }
    plugin->stopProcessing();
    plugin->terminate();
    EXPECT_EQ(plugin->component(), nullptr);
}

TEST_F(LifecycleTest, AnswersTheProcessorQueries)
{
    EXPECT_EQ(plugin->processor()->canProcessSampleSize(kSample32), kResultTrue);
    EXPECT_EQ(plugin->processor()->canProcessSampleSize(kSample64), kResultFalse);
    EXPECT_EQ(plugin->processor()->getTailSamples(), 0u);
    auto requirements = plugin->queryProcessor<IProcessContextRequirements>();
    ASSERT_TRUE(requirements);
    EXPECT_EQ(requirements->getProcessContextRequirements(),
              IProcessContextRequirements::kNeedTransportState);
    // A 64-bit setup is refused, since the processor cannot process it.
    EXPECT_NE(plugin->setupProcessing(48000.0, 512, kSample64), kResultOk);
    EXPECT_EQ(plugin->setupProcessing(48000.0, 512, kSample32), kResultOk);
}

TEST_F(LifecycleTest, ZeroSamplesAndNullBuffersAreHarmless)
{
    ASSERT_EQ(plugin->startProcessing(48000.0, 256), kResultOk);
    struct Case
    {
        const char* name;
        std::function<void(ProcessData&)> spoil;
        bool outputSilenced; // the output keeps its buffers and must come back silent
    };
    const Case cases[] = {
        {"zero samples", [](ProcessData& d) { d.numSamples = 0; }, false},
        {"no buses at all",
         [](ProcessData& d)
         {
             d.numInputs = d.numOutputs = 0;
             d.inputs = d.outputs = nullptr;
         },
         false},
        {"no input bus",
         [](ProcessData& d)
         {
             d.numInputs = 0;
             d.inputs = nullptr;
         },
         true},
        {"no output bus",
         [](ProcessData& d)
         {
             d.numOutputs = 0;
             d.outputs = nullptr;
         },
         false},
        {"null output channel array",
         [](ProcessData& d) { d.outputs[0].channelBuffers32 = nullptr; }, false},
        {"null input channel array", [](ProcessData& d) { d.inputs[0].channelBuffers32 = nullptr; },
         true},
        {"null input channel", [](ProcessData& d) { d.inputs[0].channelBuffers32[0] = nullptr; },
         true},
        {"input bus without channels", [](ProcessData& d) { d.inputs[0].numChannels = 0; }, true},
        {"no context, changes or events",
         [](ProcessData& d)
         {
             d.processContext = nullptr;
             d.inputParameterChanges = nullptr;
             d.outputEvents = nullptr;
         },
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProcessBlock block({2}, {2}, 256);
        block.fillInputs(0.25);
        block.fillOutputs(0.5);
        ProcessData& data = block.prepare();
        c.spoil(data);
        EXPECT_EQ(plugin->processRaw(data), kResultOk);
        EXPECT_TRUE(allFinite(block));
        if (c.outputSilenced)
        {
            EXPECT_EQ(maxAbs(block, 256), 0.0f);
        }
        // A normal block afterwards still works.
        ProcessBlock next({2}, {2}, 256);
        EXPECT_EQ(plugin->process(next), kResultOk);
    }
}

TEST_F(LifecycleTest, RepeatedActivationAndSetup)
{
    ProcessBlock block({2}, {2}, 1024);
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE(round);
        const double rate = round % 2 == 0 ? 44100.0 : 96000.0;
        ASSERT_EQ(plugin->setupProcessing(rate, 1024), kResultOk);
        ASSERT_EQ(plugin->setActive(true), kResultOk);
        plugin->setProcessing(true);
        block.fillOutputs(0.5);
        ASSERT_EQ(plugin->process(block), kResultOk);
        EXPECT_EQ(maxAbs(block, 1024), 0.0f);
        plugin->setProcessing(false);
        ASSERT_EQ(plugin->setActive(false), kResultOk);
    }
    // Deactivating twice and activating twice in a row are answered too.
    EXPECT_EQ(plugin->setActive(false), kResultOk);
    EXPECT_EQ(plugin->setActive(true), kResultOk);
    EXPECT_EQ(plugin->setActive(true), kResultOk);
    EXPECT_EQ(plugin->process(block), kResultOk);
    EXPECT_EQ(plugin->setActive(false), kResultOk);
}

TEST_F(LifecycleTest, AnyBlockSizeInEitherModeGivesSilenceForSilence)
{
    for (int32 mode : {kRealtime, kOffline})
    {
        SCOPED_TRACE(mode);
        ASSERT_EQ(plugin->setupProcessing(48000.0, 512, kSample32, mode), kResultOk);
        ASSERT_EQ(plugin->setActive(true), kResultOk);
        ProcessBlock block({2}, {2}, 2048);
        block.processMode = mode;
        // Hosts send short blocks at loop ends and automation points; one beyond the announced
        // maximum must be handled too.
        for (int32 n : {1, 2, 3, 37, 511, 512, 0, 513, 2048})
        {
            SCOPED_TRACE(n);
            block.setNumSamples(n);
            block.fillOutputs(0.5);
            ASSERT_EQ(plugin->process(block), kResultOk);
            EXPECT_EQ(maxAbs(block, n), 0.0f);
        }
        ASSERT_EQ(plugin->setActive(false), kResultOk);
    }
}

TEST_F(LifecycleTest, BusesAreAsDeclared)
{
    IComponent* component = plugin->component();
    EXPECT_EQ(component->getBusCount(kAudio, kInput), 2);
    EXPECT_EQ(component->getBusCount(kAudio, kOutput), 1);
    EXPECT_EQ(component->getBusCount(kEvent, kInput), 0);
    EXPECT_EQ(component->getBusCount(kEvent, kOutput), 1);

    struct Expected
    {
        MediaType type;
        BusDirection dir;
        int32 index;
        const char* name;
        int32 channels;
        BusType busType;
        bool defaultActive;
    };
    const Expected buses[] = {
        {kAudio, kInput, 0, "Main In", 2, kMain, true},
        {kAudio, kInput, 1, "Sidechain", 2, kAux, false},
        {kAudio, kOutput, 0, "Main Out", 2, kMain, true},
        {kEvent, kOutput, 0, "MIDI Out", 1, kMain, true},
    };
    for (const Expected& e : buses)
    {
        SCOPED_TRACE(e.name);
        BusInfo info{};
        ASSERT_EQ(component->getBusInfo(e.type, e.dir, e.index, info), kResultOk);
        EXPECT_EQ(VST3::StringConvert::convert(info.name), e.name);
        EXPECT_EQ(info.channelCount, e.channels);
        EXPECT_EQ(info.busType, e.busType);
        EXPECT_EQ((info.flags & BusInfo::kDefaultActive) != 0, e.defaultActive);
    }
    BusInfo info{};
    EXPECT_NE(component->getBusInfo(kAudio, kInput, 2, info), kResultOk);
    EXPECT_NE(component->getBusInfo(kAudio, kOutput, -1, info), kResultOk);
    EXPECT_NE(component->getBusInfo(kEvent, kInput, 0, info), kResultOk);

    EXPECT_EQ(component->activateBus(kAudio, kInput, 1, true), kResultOk);
    EXPECT_EQ(component->activateBus(kAudio, kInput, 1, false), kResultOk);
    EXPECT_NE(component->activateBus(kAudio, kInput, 2, true), kResultOk);
    EXPECT_NE(component->activateBus(kEvent, kInput, 0, true), kResultOk);
    // Every bus that exists can be switched off and on again (hosts do it for all of them);
    // nothing past the lists can.
    for (const Expected& e : buses)
    {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(component->activateBus(e.type, e.dir, e.index, false), kResultOk);
        EXPECT_EQ(component->activateBus(e.type, e.dir, e.index, true), kResultOk);
        EXPECT_EQ(component->activateBus(e.type, e.dir, e.index, e.defaultActive), kResultOk);
    }
    EXPECT_NE(component->activateBus(kEvent, kOutput, 1, true), kResultOk);
    EXPECT_NE(component->activateBus(kAudio, kOutput, 1, true), kResultOk);
    EXPECT_NE(component->activateBus(kAudio, kInput, -1, true), kResultOk);

    SpeakerArrangement arr = 0;
    EXPECT_EQ(plugin->processor()->getBusArrangement(kInput, 0, arr), kResultTrue);
    EXPECT_EQ(arr, SpeakerArr::kStereo);
    EXPECT_EQ(plugin->processor()->getBusArrangement(kOutput, 0, arr), kResultTrue);
    EXPECT_EQ(arr, SpeakerArr::kStereo);
    EXPECT_NE(plugin->processor()->getBusArrangement(kOutput, 1, arr), kResultTrue);
    EXPECT_NE(plugin->processor()->getBusArrangement(kInput, -1, arr), kResultTrue);
}

TEST_F(LifecycleTest, BusArrangementsOnlyThoseSupported)
{
    using namespace SpeakerArr;
    struct Case
    {
        const char* name;
        std::vector<SpeakerArrangement> inputs, outputs;
        bool accepted;
    };
    const Case cases[] = {
        {"stereo", {kStereo}, {kStereo}, true},
        {"mono", {kMono}, {kMono}, true},
        {"stereo with stereo sidechain", {kStereo, kStereo}, {kStereo}, true},
        {"mono with stereo sidechain", {kMono, kStereo}, {kMono}, true},
        {"stereo with mono sidechain", {kStereo, kMono}, {kStereo}, true},
        {"stereo in, mono out", {kStereo}, {kMono}, false},
        {"mono in, stereo out", {kMono}, {kStereo}, false},
        {"5.1", {k51}, {k51}, false},
        {"5.1 sidechain", {kStereo, k51}, {kStereo}, false},
        {"no input", {}, {kStereo}, false},
        {"no output", {kStereo}, {}, false},
        {"three inputs", {kStereo, kStereo, kStereo}, {kStereo}, false},
        {"two outputs", {kStereo}, {kStereo, kStereo}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Start from the default every time.
        SpeakerArrangement stereo[2] = {kStereo, kStereo};
        ASSERT_EQ(plugin->processor()->setBusArrangements(stereo, 2, stereo, 1), kResultTrue);

        auto inputs = c.inputs;
        auto outputs = c.outputs;
        const tresult result = plugin->processor()->setBusArrangements(
            inputs.empty() ? nullptr : inputs.data(), static_cast<int32>(inputs.size()),
            outputs.empty() ? nullptr : outputs.data(), static_cast<int32>(outputs.size()));
        EXPECT_EQ(result == kResultTrue, c.accepted);

        SpeakerArrangement in0 = 0, out0 = 0;
        ASSERT_EQ(plugin->processor()->getBusArrangement(kInput, 0, in0), kResultTrue);
        ASSERT_EQ(plugin->processor()->getBusArrangement(kOutput, 0, out0), kResultTrue);
        EXPECT_EQ(in0, c.accepted ? c.inputs[0] : kStereo);
        EXPECT_EQ(out0, c.accepted ? c.outputs[0] : kStereo);
    }
}

TEST_F(LifecycleTest, ProcessesMonoAndWithSidechain)
{
    using namespace SpeakerArr;
    SpeakerArrangement mono[2] = {kMono, kMono};
    ASSERT_EQ(plugin->processor()->setBusArrangements(mono, 2, mono, 1), kResultTrue);
    ASSERT_EQ(plugin->component()->activateBus(kAudio, kInput, 1, true), kResultOk);
    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    ProcessBlock block({1, 1}, {1}, 512);
    for (int i = 0; i < 20; ++i)
    {
        block.fillOutputs(0.5);
        ASSERT_EQ(plugin->process(block), kResultOk);
        EXPECT_EQ(maxAbs(block, 512), 0.0f);
    }
}

TEST_F(LifecycleTest, ParameterChangesArriveAlsoInCallsWithoutAudio)
{
    // Hosts flush parameter changes with calls that carry no audio. The value must land all the
    // same: Bypass, kept in the processor's state, shows it in the controller after a sync.
    struct Case
    {
        const char* name;
        std::function<void(ProcessData&)> spoil;
    };
    const Case cases[] = {
        {"zero samples", [](ProcessData& d) { d.numSamples = 0; }},
        {"no buses",
         [](ProcessData& d)
         {
             d.numSamples = 0;
             d.numInputs = d.numOutputs = 0;
             d.inputs = d.outputs = nullptr;
         }},
        {"no output channels", [](ProcessData& d) { d.outputs[0].channelBuffers32 = nullptr; }},
    };
    ASSERT_EQ(plugin->startProcessing(48000.0, 256), kResultOk);
    double bypass = 1.0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProcessBlock block({2}, {2}, 256);
        block.inputChanges().add(PalvoroNQ::ParamIds::kBypass, 0, bypass);
        ProcessData& data = block.prepare();
        c.spoil(data);
        ASSERT_EQ(plugin->processRaw(data), kResultOk);
        ASSERT_EQ(plugin->syncControllerState(), kResultOk);
        EXPECT_EQ(plugin->controller()->getParamNormalized(PalvoroNQ::ParamIds::kBypass), bypass);
        bypass = 1.0 - bypass;
    }
}

TEST_F(LifecycleTest, OutputSilenceFlagsNeverClaimSilenceThatIsNotThere)
{
    // A host may skip channels flagged silent, so a flag left over from the host's last use of
    // the buffers would mute real output. With Bypass on the delayed input comes out.
    ASSERT_EQ(plugin->startProcessing(48000.0, 256), kResultOk);
    ProcessBlock block({2}, {2}, 256);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            block.input(0, c)[i] = 0.25f * std::sin(0.05f * static_cast<float>(i + 7 * c));
    block.inputChanges().add(PalvoroNQ::ParamIds::kBypass, 0, 1.0);
    for (int round = 0; round < 40; ++round)
    {
        ProcessData& data = block.prepare();
        data.outputs[0].silenceFlags = ~uint64{0};
        ASSERT_EQ(plugin->processRaw(data), kResultOk);
        block.finish();
        if (round < 39)
            continue;
        ASSERT_GT(maxAbs(block, 256), 0.0f) << "the dry signal should have arrived by now";
        for (int c = 0; c < 2; ++c)
            if ((data.outputs[0].silenceFlags >> c) & 1)
            {
                for (int i = 0; i < 256; ++i)
                    ASSERT_EQ(block.output(0, c)[i], 0.0f) << "channel " << c << " flagged silent";
            }
    }
}

// ---- State ----------------------------------------------------------------------------------

TEST_F(LifecycleTest, ProcessorStateRestoresIntoAnotherInstance)
{
    // Change a stored parameter the way a host does: through the processor's input changes.
    ASSERT_EQ(plugin->startProcessing(48000.0, 256), kResultOk);
    ProcessBlock block({2}, {2}, 256);
    block.inputChanges().add(PalvoroNQ::ParamIds::kBypass, 0, 1.0);
    ASSERT_EQ(plugin->process(block), kResultOk);
    auto saved = plugin->saveProcessorState();
    ASSERT_TRUE(saved);
    ASSERT_FALSE(saved->bytes().empty());

    nqhost::Plugin other(module);
    ASSERT_TRUE(other.ok()) << other.error();
    auto before = other.saveProcessorState();
    ASSERT_TRUE(before);
    EXPECT_NE(before->bytes(), saved->bytes()); // a fresh instance differs (seed, Bypass)
    ASSERT_EQ(other.loadProcessorState(*saved), kResultOk);
    auto after = other.saveProcessorState();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->bytes(), saved->bytes());

    // The controller reads the same blob into its parameters, as a host does after loading.
    saved->rewind();
    ASSERT_EQ(other.controller()->setComponentState(saved.get()), kResultOk);
    EXPECT_EQ(other.controller()->getParamNormalized(PalvoroNQ::ParamIds::kBypass), 1.0);
}

TEST_F(LifecycleTest, StateWritesThatFailOrFallShortAreReported)
{
    struct Case
    {
        const char* name;
        std::function<void(MemoryStream&)> configure;
    };
    const Case cases[] = {
        {"failing stream", [](MemoryStream& s) { s.setFailWrites(true); }},
        {"short write", [](MemoryStream& s) { s.setWriteLimit(10); }},
        {"nothing written", [](MemoryStream& s) { s.setWriteLimit(0); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto forProcessor = MemoryStream::create();
        c.configure(*forProcessor);
        EXPECT_EQ(plugin->component()->getState(forProcessor.get()), kResultFalse);
        auto forController = MemoryStream::create();
        c.configure(*forController);
        EXPECT_EQ(plugin->controller()->getState(forController.get()), kResultFalse);
    }
    EXPECT_EQ(plugin->component()->getState(nullptr), kResultFalse);
    EXPECT_EQ(plugin->controller()->getState(nullptr), kResultFalse);
}

TEST_F(LifecycleTest, UnreadableStateIsRefusedAndChangesNothing)
{
    auto original = plugin->saveProcessorState();
    ASSERT_TRUE(original);
    const auto controllerBlob = plugin->saveControllerState();
    ASSERT_TRUE(controllerBlob);

    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool failReads;
    };
    const Case cases[] = {
        {"empty stream", {}, false},
        {"failing stream", original->bytes(), true},
        {"too short", {'1', 'Q', 'N'}, false},
        {"another magic", {'X', 'X', 'X', 'X', 1, 0, 0, 0, 0, 0, 0, 0}, false},
        {"the controller's blob", controllerBlob->bytes(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto stream = MemoryStream::create(c.bytes);
        stream->setFailReads(c.failReads);
        EXPECT_EQ(plugin->component()->setState(stream.get()), kResultFalse);
        stream->rewind();
        EXPECT_EQ(plugin->controller()->setComponentState(stream.get()), kResultFalse);
        auto now = plugin->saveProcessorState();
        ASSERT_TRUE(now);
        EXPECT_EQ(now->bytes(), original->bytes());
    }
    EXPECT_EQ(plugin->component()->setState(nullptr), kResultFalse);
    EXPECT_EQ(plugin->controller()->setComponentState(nullptr), kResultFalse);
    EXPECT_EQ(plugin->controller()->setState(nullptr), kResultFalse);
}

TEST_F(LifecycleTest, ControllerStateRoundTripsAndAcceptsAnyStream)
{
    auto first = plugin->saveControllerState();
    ASSERT_TRUE(first);
    std::uint32_t version = 0;
    std::vector<PalvoroNQ::StateChunk> chunks;
    ASSERT_TRUE(PalvoroNQ::readStateContainer(first->bytes(), PalvoroNQ::kControllerStateMagic,
                                              version, chunks));
    EXPECT_EQ(version, 1u);

    ASSERT_EQ(plugin->loadControllerState(*first), kResultOk);
    auto second = plugin->saveControllerState();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bytes(), first->bytes());

    // setState never fails on a stream it is given, and keeps what it cannot read.
    for (const std::vector<std::uint8_t>& junk :
         {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3},
          plugin->saveProcessorState()->bytes()})
    {
        auto stream = MemoryStream::create(junk);
        EXPECT_EQ(plugin->controller()->setState(stream.get()), kResultOk);
        auto now = plugin->saveControllerState();
        ASSERT_TRUE(now);
        EXPECT_EQ(now->bytes(), first->bytes());
    }
}

// ---- The controller's state readers ---------------------------------------------------------

std::vector<std::uint8_t> blob(std::uint32_t magic,
                               const std::vector<PalvoroNQ::StateChunk>& chunks)
{
    return PalvoroNQ::writeStateContainer(magic, 1, chunks);
}

PalvoroNQ::StateChunk chunk(std::uint32_t id, const PalvoroNQ::StateWriter& writer)
{
    return {id, 1, writer.bytes()};
}

PalvoroNQ::StateChunk presetChunk(const std::string& name, std::uint32_t count,
                                  const std::vector<std::pair<std::uint32_t, float>>& entries)
{
    PalvoroNQ::StateWriter w;
    w.putString(name);
    w.putU32(count);
    for (const auto& [id, value] : entries)
    {
        w.putU32(id);
        w.putF32(value);
    }
    return chunk(PalvoroNQ::kChunkPreset, w);
}

TEST_F(LifecycleTest, ControllerTakesTheProcessorsParametersAndNothingElse)
{
    using namespace PalvoroNQ;
    IEditController* controller = plugin->controller();
    const auto load = [&](const std::vector<std::uint8_t>& bytes)
    {
        auto stream = MemoryStream::create(bytes);
        return controller->setComponentState(stream.get());
    };
    const ParamID solo = layerParamId(0, LayerSlot::kSolo);

    // Values away from their defaults, so that a reset shows.
    controller->setParamNormalized(ParamIds::kBypass, 1.0);
    controller->setParamNormalized(ParamIds::kListen, 1.0);
    controller->setParamNormalized(solo, 1.0);

    // Another magic changes nothing.
    ASSERT_EQ(load(blob(kControllerStateMagic, {})), kResultFalse);
    EXPECT_EQ(controller->getParamNormalized(ParamIds::kBypass), 1.0);

    // A blob without chunks: every parameter at its default.
    ASSERT_EQ(load(blob(kProcessorStateMagic, {})), kResultOk);
    for (ParamID id : paramIdsInWalkOrder())
        EXPECT_DOUBLE_EQ(controller->getParamNormalized(id), defaultNormalized(id)) << id;

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<IdValuePair> pairs = {
        {ParamIds::kListen, 1.0f},          // transient: stays at its default
        {solo, 1.0f},                       // transient
        {ParamIds::kDetectThreshold, 1.5f}, // clamped to 1
        {ParamIds::kDetectRetrigger, nan},  // skipped
        {ParamIds::kDetectHp, -3.0f},       // clamped to 0
        {999, 0.5f},                        // no such parameter
        {ParamIds::kBypass, 1.0f},
    };
    ASSERT_EQ(load(blob(kProcessorStateMagic, {makeIdValueChunk(kChunkParams, 1, pairs)})),
              kResultOk);
    struct Expect
    {
        ParamID id;
        double value;
    };
    for (const Expect& e :
         {Expect{ParamIds::kListen, defaultNormalized(ParamIds::kListen)},
          Expect{solo, defaultNormalized(solo)}, Expect{ParamIds::kDetectThreshold, 1.0},
          Expect{ParamIds::kDetectRetrigger, defaultNormalized(ParamIds::kDetectRetrigger)},
          Expect{ParamIds::kDetectHp, 0.0}, Expect{ParamIds::kBypass, 1.0}})
        EXPECT_DOUBLE_EQ(controller->getParamNormalized(e.id), e.value) << e.id;
    // Loading reports no edits: the processor reads the same blob itself.
    EXPECT_EQ(plugin->handler().count(ComponentHandler::Kind::PerformEdit), 0);
}

TEST_F(LifecycleTest, ControllerBlobChunksAreReadWithTheirLimits)
{
    using namespace PalvoroNQ;
    const auto chunksOf = [&]()
    {
        auto saved = plugin->saveControllerState();
        std::uint32_t version = 0;
        std::vector<StateChunk> chunks;
        EXPECT_TRUE(saved &&
                    readStateContainer(saved->bytes(), kControllerStateMagic, version, chunks));
        return chunks;
    };
    const auto selectedLayer = [&]()
    {
        const auto chunks = chunksOf();
        const StateChunk* view = findStateChunk(chunks, kChunkView);
        std::int32_t layer = -100;
        if (view != nullptr)
            StateReader(view->bytes).getI32(layer);
        return layer;
    };
    const auto loadChunks = [&](const std::vector<StateChunk>& chunks)
    {
        auto stream = MemoryStream::create(blob(kControllerStateMagic, chunks));
        EXPECT_EQ(plugin->controller()->setState(stream.get()), kResultOk);
    };

    // A fresh controller: the selected layer 0 and an empty preset record.
    {
        const auto chunks = chunksOf();
        const StateChunk* view = findStateChunk(chunks, kChunkView);
        const StateChunk* preset = findStateChunk(chunks, kChunkPreset);
        ASSERT_NE(view, nullptr);
        ASSERT_NE(preset, nullptr);
        EXPECT_EQ(view->bytes, std::vector<std::uint8_t>(4, 0));
        EXPECT_EQ(preset->bytes.size(), 8u);
    }

    struct LayerCase
    {
        std::int32_t stored;
        std::int32_t selected;
    };
    for (const LayerCase& c : {LayerCase{2, 2}, LayerCase{7, 3}, LayerCase{-2, 0}})
    {
        StateWriter w;
        w.putU32(static_cast<std::uint32_t>(c.stored));
        loadChunks({chunk(kChunkView, w)});
        EXPECT_EQ(selectedLayer(), c.selected) << c.stored;
    }

    const std::uint32_t soloA = layerParamId(0, LayerSlot::kSolo);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    loadChunks({presetChunk("Kit A", 4, {{100, 0.25f}, {101, 1.5f}, {102, nan}, {1, 1.0f}})});
    const auto presetBytes = [&]()
    {
        const auto chunks = chunksOf();
        return findStateChunk(chunks, kChunkPreset)->bytes;
    };
    const std::vector<std::uint8_t> kitA =
        presetChunk("Kit A", 2, {{100, 0.25f}, {101, 1.0f}}).bytes;
    EXPECT_EQ(presetBytes(), kitA) << "bypass and not-a-number skipped, 1.5 clamped";

    // A count over 4096 leaves the record as it was; a cut entry list keeps what read.
    loadChunks({presetChunk("Kit B", 4097, {{100, 0.5f}})});
    EXPECT_EQ(presetBytes(), kitA);
    loadChunks({presetChunk("Kit C", 3, {{1, 1.0f}, {soloA, 1.0f}})});
    EXPECT_EQ(presetBytes(), presetChunk("Kit C", 0, {}).bytes);
    // The selected layer survived all of these.
    EXPECT_EQ(selectedLayer(), 0);
}

// What the controller keeps of the processor's blob besides parameters is not visible through
// the host's interfaces, so this one runs the controller in-process.
TEST(ControllerInProcess, ComponentStateReplacesMetaSlotsAndModelWhole)
{
    using namespace PalvoroNQ;
    IPtr<PalvoroNQController> controller = owned(new PalvoroNQController());
    ASSERT_EQ(controller->initialize(nullptr), kResultOk);
    const auto load = [&](const std::vector<StateChunk>& chunks)
    {
        auto stream = MemoryStream::create(writeStateContainer(kProcessorStateMagic, 1, chunks));
        return controller->setComponentState(stream.get());
    };

    const InstanceMeta meta{3, "Kick In", 42, true};
    KitState kit;
    kit[1].present = true;
    kit[1].name = "B";
    kit[1].zones = {
        KitZone{1, 127, {KitSampleRef{"samples/kick.wav", std::string(64, 'a'), 10, 0.0}}}};
    LearnedModel model;
    model.valid = true;
    model.templateRate = 48000.0;
    model.templateValues = {0.5f, -0.5f};
    const std::string kitText = serializeKitState(kit);
    const std::vector<std::uint8_t> fprt = writeFingerprint(model);
    const std::vector<std::uint8_t> tmpl = writeTemplate(model);
    ASSERT_EQ(load({{kChunkMeta, 1, writeInstanceMeta(meta)},
                    {kChunkKit, 1, std::vector<std::uint8_t>(kitText.begin(), kitText.end())},
                    {kChunkFingerprint, 1, fprt},
                    {kChunkTemplate, 1, tmpl}}),
              kResultOk);
    EXPECT_EQ(controller->meta, meta);
    EXPECT_TRUE(controller->kitState[1].present);
    EXPECT_EQ(controller->kitState[1].name, "B");
    EXPECT_TRUE(controller->learnedModel.valid);
    EXPECT_EQ(controller->learnedModel.templateValues, model.templateValues);
    EXPECT_EQ(controller->fprtBytes, fprt);
    EXPECT_EQ(controller->tmplBytes, tmpl);

    // Blobs that do not read are not kept; a kit text that does not parse leaves empty slots.
    ASSERT_EQ(load({{kChunkKit, 1, {'[', '1'}},
                    {kChunkFingerprint, 1, {1, 2, 3}},
                    {kChunkTemplate, 1, tmpl}}),
              kResultOk);
    EXPECT_FALSE(controller->kitState[1].present);
    EXPECT_TRUE(controller->fprtBytes.empty());
    EXPECT_EQ(controller->tmplBytes, tmpl);
    EXPECT_FALSE(controller->learnedModel.valid);

    // No chunks: everything back to its default.
    ASSERT_EQ(load({}), kResultOk);
    EXPECT_EQ(controller->meta, InstanceMeta{});
    EXPECT_EQ(controller->kitState, KitState{});
    EXPECT_EQ(controller->learnedModel, LearnedModel{});
    EXPECT_TRUE(controller->fprtBytes.empty());
    EXPECT_TRUE(controller->tmplBytes.empty());
    EXPECT_EQ(controller->terminate(), kResultOk);
}

// A host context that is REAPER, as far as the record-arm query goes.
int gTrackQueries = 0;
double gArmValue = 0.0;
double fakeGetMediaTrackInfoValue(void* /*track*/, const char* name)
{
    ++gTrackQueries;
    return std::string(name) == "I_RECARM" ? gArmValue : -1.0;
}

class FakeReaper : public IReaperHostApplication
{
  public:
    FakeReaper() = default;
    virtual ~FakeReaper() = default;
    void* PLUGIN_API getReaperApi(CStringA name) override
    {
        return offerFunction && std::string(name) == "GetMediaTrackInfo_Value"
                   ? reinterpret_cast<void*>(&fakeGetMediaTrackInfoValue)
                   : nullptr;
    }
    void* PLUGIN_API getReaperParent(uint32 w) override
    {
        return offerTrack && w == 1 ? static_cast<void*>(&track) : nullptr;
    }
    void* PLUGIN_API reaperExtended(uint32, void*, void*, void*) override { return nullptr; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IReaperHostApplication)
        QUERY_INTERFACE(iid, obj, IReaperHostApplication::iid, IReaperHostApplication)
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++refCount; }
    uint32 PLUGIN_API release() override
    {
        if (--refCount == 0)
        {
            delete this;
            return 0;
        }
        return static_cast<uint32>(refCount);
    }

    bool offerTrack = true;
    bool offerFunction = true;

  private:
    int track = 0;
    int32 refCount = 1;
};

TEST(ControllerInProcess, RecordArmIsPolledFromReaperWhileTheEditorIsOpen)
{
    using PalvoroNQ::PalvoroNQController;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        bool reaper, track, function;
        double value;
        int expected;
    };
    const Case cases[] = {
        {"armed", true, true, true, 1.0, 1},         {"not armed", true, true, true, 0.0, 0},
        {"no answer", true, true, true, nan, 0},     {"no track", true, false, true, 1.0, -1},
        {"no function", true, true, false, 1.0, -1}, {"not REAPER", false, true, true, 1.0, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        IPtr<FakeReaper> reaper = owned(new FakeReaper());
        reaper->offerTrack = c.track;
        reaper->offerFunction = c.function;
        IPtr<PalvoroNQController> controller = owned(new PalvoroNQController());
        ASSERT_EQ(controller->initialize(c.reaper ? reaper.get() : nullptr), kResultOk);
        gArmValue = c.value;
        gTrackQueries = 0;

        // Closed editor: no poll.
        controller->onTimer(nullptr);
        EXPECT_EQ(controller->recordArm, -1);
        EXPECT_EQ(gTrackQueries, 0);

        controller->editorOpen = true;
        controller->nextRecordArmPoll = 0;
        controller->onTimer(nullptr);
        EXPECT_EQ(controller->recordArm, c.expected);
        // The next tick comes before the 250 ms are up and asks nothing.
        const int queries = gTrackQueries;
        controller->onTimer(nullptr);
        EXPECT_EQ(gTrackQueries, queries);
        EXPECT_EQ(controller->terminate(), kResultOk);
    }
}

// ---- Units and programs ---------------------------------------------------------------------

TEST_F(LifecycleTest, OneRootUnitAndNoProgramLists)
{
    auto units = plugin->queryController<IUnitInfo>();
    ASSERT_TRUE(units);
    ASSERT_EQ(units->getUnitCount(), 1);
    UnitInfo info{};
    ASSERT_EQ(units->getUnitInfo(0, info), kResultTrue);
    EXPECT_EQ(info.id, kRootUnitId);
    EXPECT_EQ(info.parentUnitId, kNoParentUnitId);
    EXPECT_EQ(info.programListId, kNoProgramListId);
    // Indexes outside the list are refused, not looked up.
    EXPECT_NE(units->getUnitInfo(1, info), kResultTrue);
    EXPECT_NE(units->getUnitInfo(-1, info), kResultTrue);

    EXPECT_EQ(units->getProgramListCount(), 0);
    ProgramListInfo list{};
    EXPECT_NE(units->getProgramListInfo(0, list), kResultTrue);
    String128 name{};
    EXPECT_NE(units->getProgramName(0, 0, name), kResultTrue);
    EXPECT_EQ(units->getSelectedUnit(), kRootUnitId);

    // Every parameter belongs to a unit that exists.
    IEditController* controller = plugin->controller();
    ASSERT_EQ(controller->getParameterCount(), PalvoroNQ::kParamCount);
    for (int32 i = 0; i < controller->getParameterCount(); ++i)
    {
        ParameterInfo p{};
        ASSERT_EQ(controller->getParameterInfo(i, p), kResultOk);
        EXPECT_EQ(p.unitId, kRootUnitId) << p.id;
    }
    // Parameter indexes and ids outside the list are refused.
    for (int32 index : {-1, PalvoroNQ::kParamCount, std::numeric_limits<int32>::max(),
                        std::numeric_limits<int32>::min()})
    {
        ParameterInfo p{};
        EXPECT_NE(controller->getParameterInfo(index, p), kResultOk) << index;
    }
    EXPECT_NE(controller->setParamNormalized(999, 0.5), kResultOk);
    EXPECT_NE(controller->setParamNormalized(kNoParamId, 0.5), kResultOk);

    // Values a host should not send: clamped when finite, refused (value kept) when not.
    const ParamID threshold = PalvoroNQ::ParamIds::kDetectThreshold;
    struct ValueCase
    {
        double sent;
        bool accepted;
        double kept;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const ValueCase& c : {ValueCase{1.5, true, 1.0}, ValueCase{-0.5, true, 0.0},
                               ValueCase{std::nan(""), false, 0.0}, ValueCase{inf, false, 0.0},
                               ValueCase{-inf, false, 0.0}})
    {
        SCOPED_TRACE(c.sent);
        ASSERT_EQ(controller->setParamNormalized(threshold, 0.25), kResultOk);
        EXPECT_EQ(controller->setParamNormalized(threshold, c.sent) == kResultOk, c.accepted);
        EXPECT_EQ(controller->getParamNormalized(threshold), c.accepted ? c.kept : 0.25);
    }
}

// The plug-in's timers running now: those on the host's run loop (Linux), or the timers of this
// thread that call back within 300 ms (Windows' SetTimer timers; the controller's runs every
// 50 ms).
std::size_t runningTimers(nqhost::RunLoop& loop)
{
    return timerNeedsRunLoop() ? loop.timerCount() : loop.countSystemTimers(300ms);
}

TEST_F(LifecycleTest, TerminateAndInitializeAgainBuildsNothingTwice)
{
    plugin->terminate();

    nqhost::Plugin fresh(module, {.initialize = false});
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        ASSERT_EQ(fresh.component()->initialize(&fresh.host()), kResultOk);
        ASSERT_EQ(fresh.controller()->initialize(&fresh.host()), kResultOk);
        EXPECT_EQ(fresh.component()->getBusCount(kAudio, kInput), 2);
        EXPECT_EQ(fresh.component()->getBusCount(kEvent, kOutput), 1);
        EXPECT_EQ(fresh.controller()->getParameterCount(), PalvoroNQ::kParamCount);
        EXPECT_EQ(fresh.queryController<IUnitInfo>()->getUnitCount(), 1);
        EXPECT_EQ(runningTimers(fresh.runLoop()), 1u);
        // A second initialize without terminate is refused and builds nothing.
        EXPECT_NE(fresh.controller()->initialize(&fresh.host()), kResultOk);
        EXPECT_NE(fresh.component()->initialize(&fresh.host()), kResultOk);
        EXPECT_EQ(fresh.controller()->getParameterCount(), PalvoroNQ::kParamCount);
        EXPECT_EQ(fresh.component()->getBusCount(kAudio, kInput), 2);
        EXPECT_EQ(runningTimers(fresh.runLoop()), 1u);
        EXPECT_EQ(fresh.controller()->terminate(), kResultOk);
        EXPECT_EQ(fresh.component()->terminate(), kResultOk);
        EXPECT_EQ(runningTimers(fresh.runLoop()), 0u);
    }
}

// ---- Timer and latency announcements --------------------------------------------------------

TEST_F(LifecycleTest, ControllerRunsOneFiftyMillisecondTimer)
{
    if (timerNeedsRunLoop())
    {
        EXPECT_EQ(plugin->runLoop().timerIntervals(), std::vector<std::uint64_t>{50});
    }
    else
    {
        // One timer of this thread, which in half a second calls back about ten times, never
        // many more (a timer never calls before its interval has passed).
        EXPECT_EQ(plugin->runLoop().countSystemTimers(500ms), 1u);
        EXPECT_GE(plugin->runLoop().systemTimerCalls().size(), 1u);
        EXPECT_LE(plugin->runLoop().systemTimerCalls().size(), 12u);
    }
    plugin->terminate();
    EXPECT_EQ(runningTimers(plugin->runLoop()), 0u);
}

TEST_F(LifecycleTest, LookaheadChangesAreAnnouncedOnceAfterTheLastOne)
{
    IEditController* controller = plugin->controller();
    const ParamID lookahead = PalvoroNQ::ParamIds::kLookahead;
    // Loading the processor's state at start-up may itself announce a latency; let it pass.
    plugin->runLoop().pumpFor(250ms);
    plugin->handler().clear();
    const double start = controller->getParamNormalized(lookahead);

    // Setting the current value announces nothing.
    controller->setParamNormalized(lookahead, start);
    plugin->runLoop().pumpFor(250ms);
    EXPECT_EQ(plugin->handler().restarts(kLatencyChanged), 0);

    // Three changes while the timer runs, each well inside the 150 ms of the one before.
    for (double v : {0.2, 0.4})
    {
        controller->setParamNormalized(lookahead, v);
        plugin->runLoop().pumpFor(20ms);
    }
    controller->setParamNormalized(lookahead, 0.6);
    const auto last = std::chrono::steady_clock::now();
    EXPECT_EQ(plugin->handler().restarts(kLatencyChanged), 0);
    ASSERT_TRUE(plugin->runLoop().pumpUntil(
        [&] { return plugin->handler().restarts(kLatencyChanged) > 0; }, 2000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - last, 150ms);
    plugin->runLoop().pumpFor(300ms);
    EXPECT_EQ(plugin->handler().restarts(kLatencyChanged), 1);
}

TEST(LifecycleWithoutRunLoop, LatencyChangeIsAnnouncedAtOnce)
{
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module, {.runLoopInContext = false});
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    // On Windows the controller's timer is a timer of this thread, with or without a run loop,
    // and announces the change from there.
    EXPECT_EQ(runningTimers(plugin.runLoop()), timerNeedsRunLoop() ? 0u : 1u);
    plugin.handler().clear();
    plugin.controller()->setParamNormalized(PalvoroNQ::ParamIds::kLookahead, 0.9);
    if (!timerNeedsRunLoop())
        plugin.runLoop().pumpUntil([&] { return plugin.handler().restarts(kLatencyChanged) > 0; },
                                   2000ms);
    EXPECT_EQ(plugin.handler().restarts(kLatencyChanged), 1);
    // Without a component handler the value still changes.
    plugin.controller()->setComponentHandler(nullptr);
    EXPECT_EQ(plugin.controller()->setParamNormalized(PalvoroNQ::ParamIds::kLookahead, 0.1),
              kResultOk);
    EXPECT_DOUBLE_EQ(plugin.controller()->getParamNormalized(PalvoroNQ::ParamIds::kLookahead), 0.1);
}

// A run loop as some hosts build it: plain pointers, no references taken.
class PlainRunLoop : public Linux::IRunLoop
{
  public:
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler*, Linux::FileDescriptor) override
    {
        return kResultFalse;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler*) override
    {
        return kResultFalse;
    }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler,
                                     Linux::TimerInterval ms) override
    {
        if (refuse)
            return kResultFalse;
        timers.push_back(handler);
        intervals.push_back(ms);
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override
    {
        std::erase(timers, handler);
        return kResultTrue;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, Linux::IRunLoop)
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    bool refuse = false;
    std::vector<Linux::ITimerHandler*> timers;
    std::vector<Linux::TimerInterval> intervals;
};

struct CountingCallback : ITimerCallback
{
    void onTimer(Timer* /*timer*/) override { ++calls; }
    int calls = 0;
};

TEST(TimerInProcess, CallsBackUntilStoppedAndLeavesNoHandlerBehind)
{
    for (bool stopFirst : {true, false})
    {
        SCOPED_TRACE(stopFirst ? "stopped, then released" : "released while running");
        PlainRunLoop loop;
        CountingCallback callback;
        Timer* timer = Timer::create(&callback, 50, &loop);
        ASSERT_NE(timer, nullptr);
        ASSERT_EQ(loop.timers.size(), 1u);
        EXPECT_EQ(loop.intervals, std::vector<Linux::TimerInterval>{50});
        Linux::ITimerHandler* handler = loop.timers[0];
        handler->onTimer();
        EXPECT_EQ(callback.calls, 1);
        if (stopFirst)
        {
            timer->stop();
            EXPECT_TRUE(loop.timers.empty());
            // A host that fires a handler it listed before the stop: no call any more.
            handler->onTimer();
            EXPECT_EQ(callback.calls, 1);
            timer->stop();
        }
        // Without a stop the last release must unregister: this loop would keep a dangling
        // pointer otherwise.
        timer->release();
        EXPECT_TRUE(loop.timers.empty());
    }

    // No timer without a callback or without a run loop that takes it.
    PlainRunLoop refusing;
    refusing.refuse = true;
    CountingCallback callback;
    EXPECT_EQ(Timer::create(&callback, 50, &refusing), nullptr);
    PlainRunLoop loop;
    EXPECT_EQ(Timer::create(nullptr, 50, &loop), nullptr);
    EXPECT_TRUE(loop.timers.empty());
    ASSERT_EQ(Linux::getTimerRunLoop(), nullptr);
    EXPECT_EQ(Timer::create(&callback, 50), nullptr);
}

// ---- Threads --------------------------------------------------------------------------------

TEST_F(LifecycleTest, StateAndEditsWhileProcessingThreaded)
{
    ASSERT_EQ(plugin->startProcessing(48000.0, 128), kResultOk);
    ProcessBlock block({2}, {2}, 128);
    plugin->startAudioThread(block);
    auto saved = plugin->saveProcessorState();
    ASSERT_TRUE(saved);
    const auto until = std::chrono::steady_clock::now() + 300ms;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until)
    {
        auto state = plugin->saveProcessorState();
        ASSERT_TRUE(state);
        ASSERT_EQ(plugin->loadProcessorState(*saved), kResultOk);
        // An edit from the controller travels to the audio thread as a parameter change.
        plugin->handler().performEdit(PalvoroNQ::ParamIds::kBypass, rounds % 2);
        plugin->runLoop().pump();
        ++rounds;
    }
    const std::int64_t blocks = plugin->stopAudioThread();
    EXPECT_GT(blocks, 0);
    EXPECT_GT(rounds, 0);
    EXPECT_TRUE(allFinite(block));
}

} // namespace

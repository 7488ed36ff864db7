// The processor through the test host on the built bundle: chunking, parameter intake, channel
// layouts and unusable buffers, bus arrangements, latency and the state blob.
#include "host/TestHost.h"
#include "model/LearnedModel.h"
#include "core/StateContainer.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "protocol/NqMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

// Checks the processor by exact numbers at its boundary: output samples, latency, result codes and
// saved bytes. gtest builds a new fixture for each test, so the module and plugin start fresh.
// Audio and parameter points go in through a ProcessBlock, or through a RawBlock where single
// pointers must be spoiled, and the tests read back outputs, getLatencySamples or the state blob.
// Latency serves as the visible trace of the Lookahead parameter: at 48 kHz the default shows as
// 480 samples, so another figure proves that a change was taken. A stream is stopped or
// deactivated before the next set-up of the same plugin.
constexpr ParamID kLookahead = 111;
constexpr ParamID kListen = 2;
constexpr ParamID kListenMatch = 3;
// Slot 14 of the first layer. The layer blocks start at 1000 and lie 64 apart, so the same slot of
// the third layer is 1000 + 64 * 2 + 14 = 1142, the id used further down.
constexpr ParamID kASolo = 1014;
constexpr ParamID kMidiOut = 209;

class HostProcessor : public ::testing::Test
{
  protected:
    // A fatal failure here makes gtest skip the test body, which is why the tests can dereference
    // plugin without checking it.
    void SetUp() override
    {
        ASSERT_TRUE(module.ok()) << module.error();
        plugin = std::make_unique<nqhost::Plugin>(module);
        ASSERT_TRUE(plugin->ok()) << plugin->error();
    }

    IAudioProcessor* processor() { return plugin->processor(); }

    // A ramp on the left, its negative on the right, so that each output sample names its
    // input sample.
    static void fillRamp(nqhost::ProcessBlock& block, int32 offset = 0)
    {
        // The ramp starts at 1e-5 and not at 0, so the first input sample can be told from the
        // silence of the delay line. The offset continues the ramp over several blocks: with
        // offset 512 the first sample is 513 steps high.
        for (int c = 0; c < block.inputChannels(0); ++c)
            for (int32 i = 0; i < block.maxSamples(); ++i)
                block.input(0, c)[i] = (c == 1 ? -1.0f : 1.0f) * 1e-5f * (i + offset + 1);
    }

    // Uses EXPECT because the ASSERT macros need a function that returns void. After a failure it
    // hands back an empty blob, and the caller's own comparison goes on from there.
    std::vector<std::uint8_t> saveState()
    {
        auto stream = plugin->saveProcessorState();
        EXPECT_TRUE(stream);
        return stream ? stream->bytes() : std::vector<std::uint8_t>{};
    }

    // Returns the result code unchecked, since some tests want a refusal. The bytes come by value
    // so that a caller can pass its const blob again afterwards.
    tresult loadState(std::vector<std::uint8_t> bytes)
    {
        auto stream = nqhost::MemoryStream::create(std::move(bytes));
        return plugin->loadProcessorState(*stream);
    }

    // Declared before the plugin, so it is destroyed after it: members go in reverse order, and
    // the plugin's code lives in the loaded module.
    nqhost::Module module;
    std::unique_ptr<nqhost::Plugin> plugin;
};

TEST_F(HostProcessor, LongBlockRunsInChunksOfTheMaximumBlockSize)
{
    // The maximum is 4096 and the single call below brings 10,000 samples, so the work splits into
    // 4096 + 4096 + 1808 at that limit. An error at a seam would break the sample-by-sample
    // comparison around 4096 or 8192.
    ASSERT_EQ(plugin->startProcessing(48000.0, 4096), kResultOk);
    nqhost::ProcessBlock block({2}, {2}, 10000);
    fillRamp(block);
    // 9.0 lies far outside the ramp, so an output sample that was left unwritten cannot pass for a
    // right one.
    block.fillOutputs(9.0);
    ASSERT_EQ(plugin->process(block), kResultOk);
    // Every one of the 10,000 samples went through the engine: the input delayed by 480.
    for (int32 i = 0; i < 10000; ++i)
    {
        const float expected = i < 480 ? 0.0f : block.input(0, 0)[i - 480];
        // Exact equality is meant: the signal must pass through as a pure delay, without rounding.
        // For the first 480 samples the right side expects -0.0f, which compares equal to 0.0f.
        ASSERT_EQ(block.output(0, 0)[i], expected) << i;
        ASSERT_EQ(block.output(0, 1)[i], -expected) << i;
    }
}

TEST_F(HostProcessor, ParameterIntakeTakesTheLastFiniteClampedPoint)
{
    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    nqhost::ProcessBlock block({2}, {2}, 512);
    block.fillInputs(0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        std::vector<double> points;
        uint32 latency; // Lookahead 0..50 ms at 48 kHz
    } cases[] = {
        {"three points: only the last counts", {0.1, 0.9, 0.5}, 1200},
        {"NaN is ignored", {nan}, 1200},
        {"infinity is ignored", {std::numeric_limits<double>::infinity()}, 1200},
        {"-0.5 is stored as 0", {-0.5}, 0},
        {"1.7 is stored as 1", {1.7}, 2400},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The points of a case sit at sample offsets 0, 100 and 200, in rising order and inside
        // the 512-sample block.
        for (size_t i = 0; i < c.points.size(); ++i)
            block.inputChanges().add(kLookahead, static_cast<int32>(i * 100), c.points[i]);
        ASSERT_EQ(plugin->process(block), kResultOk);
        EXPECT_EQ(processor()->getLatencySamples(), c.latency);
    }
}

TEST_F(HostProcessor, LatencyIsTheLookaheadInSamples)
{
    struct Case
    {
        double rate, normalized;
        uint32 latency;
    } cases[] = {{48000, 0.2, 480}, {96000, 0.2, 960}, {44100, 0.2, 441}, {48000, 1.0, 2400}};
    // The normalized value spans 0 to 50 ms, so 0.2 is 10 ms: 480 samples at 48 kHz, 960 at 96 kHz
    // and 441 at 44.1 kHz. The value arrives through process, so the latency is read after that
    // call.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(plugin->setupProcessing(c.rate, 512), kResultOk);
        ASSERT_EQ(plugin->setActive(true), kResultOk);
        nqhost::ProcessBlock block({2}, {2}, 64);
        block.fillInputs(0.0);
        block.inputChanges().add(kLookahead, 0, c.normalized);
        ASSERT_EQ(plugin->process(block), kResultOk);
        EXPECT_EQ(processor()->getLatencySamples(), c.latency);
        // VST 3 allows setupProcessing only while the component is inactive, so the next round
        // needs this call before it can change the rate.
        ASSERT_EQ(plugin->setActive(false), kResultOk);
    }
}

TEST_F(HostProcessor, AbsurdSampleRatesAreRefused)
{
    // Starts from 96 kHz because its default latency of 960 differs from the 480 of 48 kHz. The
    // two refused calls must leave 960 standing, and the unknown rate must then bring 480.
    ASSERT_EQ(plugin->setupProcessing(96000.0, 512), kResultOk);
    EXPECT_EQ(plugin->setupProcessing(5e9, 512), kResultFalse);
    EXPECT_EQ(plugin->setupProcessing(std::numeric_limits<double>::infinity(), 512), kResultFalse);
    EXPECT_EQ(processor()->getLatencySamples(), 960u);       // still at 96 kHz
    EXPECT_EQ(plugin->setupProcessing(0.0, 512), kResultOk); // unknown: taken as 48 kHz
    EXPECT_EQ(processor()->getLatencySamples(), 480u);
}

TEST_F(HostProcessor, AbsurdBlockSizeIsRefusedAndTheSetUpStays)
{
    ASSERT_EQ(plugin->setupProcessing(96000.0, 512), kResultOk);
    // Asks for another rate together with the impossible block size. If the rate were stored
    // before the size was refused, the latency would read 480 and not 960.
    EXPECT_EQ(plugin->setupProcessing(48000.0, std::numeric_limits<int32>::max()), kResultFalse);
    EXPECT_EQ(processor()->getLatencySamples(), 960u); // still at 96 kHz

    // Still processes at the previous set-up: 512-sample blocks, the input delayed by 960.
    ASSERT_EQ(plugin->setActive(true), kResultOk);
    plugin->setProcessing(true);
    nqhost::ProcessBlock block({2}, {2}, 512);
    std::vector<float> in, out;
    // Four blocks give 2048 samples. The first 960 outputs are the filling delay line, which
    // leaves 1088 samples to compare across block borders.
    for (int32 b = 0; b < 4; ++b)
    {
        fillRamp(block, b * 512);
        ASSERT_EQ(plugin->process(block), kResultOk);
        // The inputs are collected as well, because the next round overwrites the block while the
        // delayed output still refers to them.
        in.insert(in.end(), block.input(0, 0), block.input(0, 0) + 512);
        out.insert(out.end(), block.output(0, 0), block.output(0, 0) + 512);
    }
    for (size_t i = 960; i < out.size(); ++i)
        ASSERT_EQ(out[i], in[i - 960]) << i;
    plugin->stopProcessing();

    // The limit lies between this size, 2 to the power of 20, and the refused one. That it is
    // accepted also shows that an earlier refusal does not block later set-ups.
    EXPECT_EQ(plugin->setupProcessing(48000.0, 1048576), kResultOk);
    EXPECT_EQ(processor()->getLatencySamples(), 480u);
}

TEST_F(HostProcessor, StereoInWithMonoOutRunsInMono)
{
    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    nqhost::ProcessBlock block({2}, {1}, 2000);
    fillRamp(block);
    ASSERT_EQ(plugin->process(block), kResultOk);
    // The mono output must be the left input alone. The right channel is the negative of the left,
    // so a sum of the two would come out as zero here and fail.
    for (int32 i = 0; i < 2000; ++i)
        ASSERT_EQ(block.output(0, 0)[i], i < 480 ? 0.0f : block.input(0, 0)[i - 480]) << i;
}

TEST_F(HostProcessor, ExtraOutputChannelsCopyTheirInputOrGetSilence)
{
    // -1: silence; otherwise the input channel the output channel must equal (0 and 1 delayed,
    // as they ran through the engine; 2 and up as they came in).
    struct Case
    {
        const char* name;
        int32 ins, outs;
        std::vector<int> expected;
    } cases[] = {
        {"3 inputs, 4 outputs", 3, 4, {0, 1, 2, -1}},
        {"mono input, stereo output", 1, 2, {0, -1}},
        {"mono input, 3 outputs", 1, 3, {0, -1, -1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk); // a delay line of zeros
        nqhost::ProcessBlock block({c.ins}, {c.outs}, 1000);
        fillRamp(block);
        // Replaces the ramp on inputs 2 and up with a level of their own: input 2 starts at 0.5
        // and climbs by 1e-4 a sample. Neighbouring samples differ, so an undelayed copy can be
        // told from a delayed one and from channels 0 and 1.
        for (int ch = 2; ch < c.ins; ++ch)
            for (int32 i = 0; i < 1000; ++i)
                block.input(0, ch)[i] = 0.25f * static_cast<float>(ch) + 1e-4f * i;
        block.fillOutputs(9.0);
        ASSERT_EQ(plugin->process(block), kResultOk);
        for (int ch = 0; ch < c.outs; ++ch)
        {
            // With 3 inputs and 4 outputs, sample 500 must hold input sample 20 on channels 0 and
            // 1, input sample 500 on channel 2 and zero on channel 3. The extra channel bypasses
            // the engine and is therefore not delayed.
            const int source = c.expected[static_cast<size_t>(ch)];
            for (int32 i = 0; i < 1000; ++i)
            {
                float expected = 0.0f;
                if (source >= 2)
                    expected = block.input(0, source)[i];
                else if (source >= 0 && i >= 480)
                    expected = block.input(0, source)[i - 480];
                ASSERT_EQ(block.output(0, ch)[i], expected) << "channel " << ch << ", " << i;
            }
        }
        // The next case starts processing again and counts on an empty delay line; leftovers of
        // this ramp would show up in its first 480 samples.
        plugin->stopProcessing();
    }
}

// A ProcessData of our own, so that single pointers can be spoiled.
struct RawBlock
{
    // Inputs hold 0.5 and outputs 9.0, so written and untouched samples can be told apart. The
    // object points into its own vectors: a copy would still refer to the buffers of the original,
    // so the tests build it in place and pass it by reference.
    explicit RawBlock(int32 n, int32 inChannels = 2, int32 outChannels = 2)
        : in(static_cast<size_t>(inChannels), std::vector<float>(static_cast<size_t>(n), 0.5f)),
          out(static_cast<size_t>(outChannels), std::vector<float>(static_cast<size_t>(n), 9.0f))
    {
        for (auto& c : in)
            inPtr.push_back(c.data());
        for (auto& c : out)
            outPtr.push_back(c.data());
        inBus.numChannels = inChannels;
        // Taken only once inPtr is full, since push_back may move the array. Later changes must
        // replace entries in place, as the spoiling cases do, or the bus would keep an old
        // address.
        inBus.channelBuffers32 = inPtr.data();
        outBus.numChannels = outChannels;
        outBus.channelBuffers32 = outPtr.data();
        data.processMode = kRealtime;
        data.symbolicSampleSize = kSample32;
        data.numSamples = n;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
    }
    std::vector<std::vector<float>> in, out;
    std::vector<float*> inPtr, outPtr;
    AudioBusBuffers inBus{}, outBus{};
    // The fields the constructor leaves alone stay null: parameter changes, events and process
    // context. Any call with this block thus also runs without those optional parts.
    ProcessData data{};
};

TEST_F(HostProcessor, UnusableBuffersSilenceTheOutputWithoutTouchingNullChannels)
{
    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // block it is to damage as its argument.
        void (*spoil)(RawBlock&);
        bool silenced; // the outputs that exist hold zeros afterwards
    } cases[] = {
        {"input channel 1 missing", [](RawBlock& b) { b.inPtr[1] = nullptr; }, true},
        {"output channel 1 missing", [](RawBlock& b) { b.outPtr[1] = nullptr; }, true},
        {"input channel array missing", [](RawBlock& b) { b.inBus.channelBuffers32 = nullptr; },
         true},
        {"input bus without channels", [](RawBlock& b) { b.inBus.numChannels = 0; }, true},
        {"no input bus at all",
         [](RawBlock& b)
         {
             b.data.numInputs = 0;
             b.data.inputs = nullptr;
         },
         true},
        {"output channel array missing", [](RawBlock& b) { b.outBus.channelBuffers32 = nullptr; },
         false},
        {"zero samples", [](RawBlock& b) { b.data.numSamples = 0; }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RawBlock b(256);
        c.spoil(b);
        // Unusable buffers are not an error to the host: the call must return kResultOk in every
        // case of the table, also when there is nothing to write to.
        ASSERT_EQ(plugin->processRaw(b.data), kResultOk);
        for (size_t ch = 0; ch < b.out.size(); ++ch)
        {
            // An output whose pointer was removed cannot be reached, so its vector must still hold
            // 9.0. With output channel 1 missing, channel 0 expects 0.0 and channel 1 expects 9.0.
            // The 9.0 also applies where the whole array is gone or the block has zero samples.
            const bool reachable = b.outBus.channelBuffers32 != nullptr && b.outPtr[ch] != nullptr;
            const float expected = (c.silenced && reachable) ? 0.0f : 9.0f;
            for (float v : b.out[ch])
                ASSERT_EQ(v, expected) << "channel " << ch;
        }
    }
}

TEST_F(HostProcessor, InPlaceBuffersGiveTheSameResultAsSeparateOnes)
{
    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    const int32 n = 3000;
    RawBlock separate(n);
    for (int32 i = 0; i < n; ++i)
    {
        separate.in[0][static_cast<size_t>(i)] = std::sin(0.01f * i) * 0.5f;
        separate.in[1][static_cast<size_t>(i)] = std::cos(0.013f * i) * 0.5f;
    }
    ASSERT_EQ(plugin->processRaw(separate.data), kResultOk);

    // Stopping and starting again gives the second render the same starting point as the first;
    // without it, the delay line would still hold the end of the first signal.
    plugin->stopProcessing();
    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    RawBlock inPlace(n);
    // Drops the separate input vectors, which leaves the entries of inPtr dangling until the loop
    // below points them at the output buffers. The bus needs no change, because the array of
    // pointers itself stays where it is.
    inPlace.in = {};
    for (size_t c = 0; c < 2; ++c)
    {
        std::vector<float>& buffer = inPlace.out[c];
        // The buffer is filled with the first render's input, then named as input and output at
        // once. Code that wrote an output sample before reading the input at that place would give
        // a different result.
        for (int32 i = 0; i < n; ++i)
            buffer[static_cast<size_t>(i)] = separate.inPtr[c][i];
        inPlace.inPtr[c] = buffer.data();
        inPlace.outPtr[c] = buffer.data();
    }
    ASSERT_EQ(plugin->processRaw(inPlace.data), kResultOk);
    EXPECT_EQ(inPlace.out[0], separate.out[0]);
    EXPECT_EQ(inPlace.out[1], separate.out[1]);
}

TEST_F(HostProcessor, BusArrangementRule)
{
    const SpeakerArrangement mono = SpeakerArr::kMono, stereo = SpeakerArr::kStereo,
                             surround = SpeakerArr::k51;
    struct Case
    {
        const char* name;
        std::vector<SpeakerArrangement> ins, outs;
        tresult expected;
    } cases[] = {
        {"stereo in, stereo out", {stereo}, {stereo}, kResultTrue},
        {"mono in, mono out", {mono}, {mono}, kResultTrue},
        {"stereo with a mono sidechain", {stereo, mono}, {stereo}, kResultTrue},
        {"mono with a stereo sidechain", {mono, stereo}, {mono}, kResultTrue},
        {"mono in, stereo out", {mono}, {stereo}, kResultFalse},
        {"stereo in, mono out", {stereo}, {mono}, kResultFalse},
        {"5.1", {surround}, {surround}, kResultFalse},
        {"5.1 sidechain", {stereo, surround}, {stereo}, kResultFalse},
        {"two outputs", {stereo}, {stereo, stereo}, kResultFalse},
        {"no input", {}, {stereo}, kResultFalse},
        {"three inputs", {stereo, stereo, stereo}, {stereo}, kResultFalse},
    };
    // Not const, because setBusArrangements takes pointers to non-const arrangements.
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const tresult r = processor()->setBusArrangements(
            c.ins.empty() ? nullptr : c.ins.data(), static_cast<int32>(c.ins.size()), c.outs.data(),
            static_cast<int32>(c.outs.size()));
        // Compares success with success and not the codes themselves, so a refusal may come back
        // as any failing code.
        EXPECT_EQ(r == kResultOk || r == kResultTrue, c.expected == kResultTrue) << r;
        // After an accepted request the output bus must report the new arrangement, so a yes that
        // stores nothing fails. The accepted cases switch between stereo and mono on the same
        // plugin, so an old value would be noticed.
        if (c.expected == kResultTrue)
        {
            SpeakerArrangement got = 0;
            ASSERT_EQ(processor()->getBusArrangement(kOutput, 0, got), kResultOk);
            EXPECT_EQ(got, c.outs[0]);
        }
    }
}

TEST_F(HostProcessor, BusesAndSampleSizes)
{
    IComponent* component = plugin->component();
    ASSERT_EQ(component->getBusCount(kAudio, kInput), 2);
    ASSERT_EQ(component->getBusCount(kAudio, kOutput), 1);
    ASSERT_EQ(component->getBusCount(kEvent, kOutput), 1);
    BusInfo info{};
    ASSERT_EQ(component->getBusInfo(kAudio, kInput, 1, info), kResultOk);
    // Input bus 1 is the sidechain: an auxiliary bus that is off until the host activates it, so a
    // host that ignores it can run with the main input alone.
    EXPECT_EQ(info.busType, kAux);
    EXPECT_EQ(info.flags & BusInfo::kDefaultActive, 0u);
    ASSERT_EQ(component->getBusInfo(kEvent, kOutput, 0, info), kResultOk);
    EXPECT_EQ(info.channelCount, 1);
    EXPECT_EQ(processor()->canProcessSampleSize(kSample32), kResultTrue);
    EXPECT_EQ(processor()->canProcessSampleSize(kSample64), kResultFalse);
    EXPECT_EQ(processor()->getTailSamples(), 0u);
}

// Returns whatever was read, even after a failed check, so callers test the number of chunks
// before they index. The container version is read but not passed on.
std::vector<PalvoroNQ::StateChunk> chunksOf(const std::vector<std::uint8_t>& blob)
{
    std::uint32_t version = 0;
    std::vector<PalvoroNQ::StateChunk> chunks;
    EXPECT_TRUE(PalvoroNQ::readStateContainer(blob.data(), blob.size(),
                                              PalvoroNQ::kProcessorStateMagic, version, chunks));
    return chunks;
}

TEST_F(HostProcessor, FreshStateHoldsParametersAndMetaOnly)
{
    const auto chunks = chunksOf(saveState());
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].id, PalvoroNQ::kChunkParams);
    EXPECT_EQ(chunks[1].id, PalvoroNQ::kChunkMeta);
    std::vector<PalvoroNQ::IdValuePair> pairs;
    ASSERT_TRUE(PalvoroNQ::readIdValueChunk(chunks[0], pairs));
    // 1, 100-111, 200-212, 300-305, the layer blocks without Solo, then 400-405: the order
    // saved projects hold them in.
    std::vector<ParamID> order = {1};
    auto range = [&order](ParamID from, ParamID to)
    {
        for (ParamID id = from; id <= to; ++id)
            order.push_back(id);
    };
    range(100, 111);
    range(200, 212);
    range(300, 305);
    // Slot 14 is Solo, which is not saved, so each layer gives 23 ids. The total is 1 + 12 + 13 +
    // 6 + 4 * 23 + 6 = 130, checked below before the comparison so that a slip in this list shows
    // up by itself.
    for (ParamID layer = 0; layer < 4; ++layer)
        for (ParamID k = 0; k < 24; ++k)
            if (k != 14)
                order.push_back(1000 + 64 * layer + k);
    range(400, 405);
    ASSERT_EQ(order.size(), 130u);
    ASSERT_EQ(pairs.size(), order.size());
    for (size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(pairs[i].id, order[i]) << i;
    EXPECT_EQ(chunks[1].bytes.size(), 17u); // no label
}

TEST_F(HostProcessor, StateRoundTripsByteIdentically)
{
    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    nqhost::ProcessBlock block({2}, {2}, 64);
    block.fillInputs(0.0);
    // These values differ from the defaults, or the second plugin could match without having
    // loaded anything.
    block.inputChanges().add(kLookahead, 0, 0.37);
    block.inputChanges().add(kMidiOut, 0, 1.0);
    block.inputChanges().add(100, 0, 0.123);
    ASSERT_EQ(plugin->process(block), kResultOk);
    // A kit text and model blobs travel too.
    auto kit = plugin->createMessage(NqMessages::kSetKit);
    const char json[] = "{\"layers\":[]}";
    // The size leaves out the terminating zero, so the kit chunk must hold the bare text, as the
    // comparison at the end expects.
    kit->getAttributes()->setBinary(NqMessages::kKitJson, json, sizeof(json) - 1);
    ASSERT_EQ(plugin->processorConnection()->notify(kit), kResultOk);
    PalvoroNQ::LearnedModel learned;
    learned.valid = true;
    learned.templateRate = 48000.0;
    learned.templateValues.assign(120, 0.01f);
    const std::vector<std::uint8_t> fprt = PalvoroNQ::writeFingerprint(learned);
    const std::vector<std::uint8_t> tmpl = PalvoroNQ::writeTemplate(learned);
    auto model = plugin->createMessage(NqMessages::kSetModel);
    model->getAttributes()->setBinary(NqMessages::kFingerprint, fprt.data(),
                                      static_cast<uint32>(fprt.size()));
    model->getAttributes()->setBinary(NqMessages::kTemplate, tmpl.data(),
                                      static_cast<uint32>(tmpl.size()));
    ASSERT_EQ(plugin->processorConnection()->notify(model), kResultOk);

    const auto first = saveState();
    plugin->stopProcessing();

    // A second plugin from the same module shares no settings with the first, so whatever it saves
    // again came out of the blob, the meta chunk included.
    nqhost::Plugin other(module);
    ASSERT_TRUE(other.ok()) << other.error();
    auto stream = nqhost::MemoryStream::create(first);
    ASSERT_EQ(other.loadProcessorState(*stream), kResultOk);
    auto again = other.saveProcessorState();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes(), first);
    // This plugin was never set up, so the figure also shows that 48 kHz is assumed until a host
    // names a rate: 0.37 * 2400 = 888.
    EXPECT_EQ(other.processor()->getLatencySamples(), 888u); // 0.37 x 50 ms at 48 kHz
    const auto chunks = chunksOf(first);
    // The three optional chunks follow parameters and meta in a fixed order. Byte identity depends
    // on that order as much as on the contents.
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[0].id, PalvoroNQ::kChunkParams);
    EXPECT_EQ(chunks[1].id, PalvoroNQ::kChunkMeta);
    EXPECT_EQ(chunks[2].id, PalvoroNQ::kChunkKit);
    EXPECT_EQ(chunks[2].bytes, std::vector<std::uint8_t>(json, json + sizeof(json) - 1));
    EXPECT_EQ(chunks[3].id, PalvoroNQ::kChunkFingerprint);
    EXPECT_EQ(chunks[3].bytes, fprt);
    EXPECT_EQ(chunks[4].id, PalvoroNQ::kChunkTemplate);
    EXPECT_EQ(chunks[4].bytes, tmpl);
    for (const auto& chunk : chunks)
        EXPECT_EQ(chunk.version, 1u);
}

TEST_F(HostProcessor, BadBlobsAreRefusedAndChangeNothing)
{
    nqhost::ProcessBlock block({2}, {2}, 64);
    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    block.fillInputs(0.0);
    // 0.5 gives 1200 samples, away from the default of 480, so a refused blob that reset the
    // parameters on its way out would be noticed.
    block.inputChanges().add(kLookahead, 0, 0.5);
    ASSERT_EQ(plugin->process(block), kResultOk);
    const auto before = saveState();

    std::vector<std::uint8_t> wrongMagic = before;
    wrongMagic[0] ^= 0xFF;
    const std::vector<std::uint8_t> tooShort(before.begin(), before.begin() + 7);
    // Three ways to fail: a full-length blob whose first byte is wrong, one cut off after 7 bytes
    // and one that is empty. State and latency are checked after each, so a partly applied load
    // cannot hide behind the next.
    for (const auto& blob : {wrongMagic, tooShort, std::vector<std::uint8_t>{}})
    {
        EXPECT_EQ(loadState(blob), kResultFalse);
        EXPECT_EQ(saveState(), before);
        EXPECT_EQ(processor()->getLatencySamples(), 1200u);
    }
    EXPECT_EQ(plugin->component()->setState(nullptr), kResultFalse);
    EXPECT_EQ(plugin->component()->getState(nullptr), kResultFalse);
}

TEST_F(HostProcessor, StateStreamsThatFailOrCutShort)
{
    auto failing = nqhost::MemoryStream::create();
    failing->setFailWrites(true);
    EXPECT_EQ(plugin->component()->getState(failing), kResultFalse);
    auto shortWrite = nqhost::MemoryStream::create();
    // The 130 pairs of id and value alone need more than 100 bytes, so the write stops part way. A
    // cut-off state must be reported as a failure, or a host would keep a blob that cannot be
    // loaded.
    shortWrite->setWriteLimit(100);
    EXPECT_EQ(plugin->component()->getState(shortWrite), kResultFalse);

    const auto blob = saveState();
    // A stream whose reads fail gives nothing to read: refused, nothing changed.
    auto unreadable = nqhost::MemoryStream::create(blob);
    unreadable->setFailReads(true);
    EXPECT_EQ(plugin->component()->setState(unreadable), kResultFalse);
    EXPECT_EQ(saveState(), blob);
}

TEST_F(HostProcessor, StateIgnoresListenListenMatchAndSolo)
{
    using namespace PalvoroNQ;
    // A blob (as another version might write it) that holds the transient parameters: Listen
    // at "Removed" would silence the output while the gate is off, and a Solo on the disabled
    // layer C would silence layers A and B.
    std::vector<IdValuePair> pairs = {
        {kListen, 1.0f}, {kListenMatch, 0.0f}, {1142, 1.0f}, {kLookahead, 0.4f}};
    std::vector<StateChunk> chunks = {makeIdValueChunk(kChunkParams, 1, pairs)};
    ASSERT_EQ(loadState(writeStateContainer(kProcessorStateMagic, 1, chunks)), kResultOk);
    // 0.4 * 2400 = 960. Without this ordinary pair the test would also pass if the whole blob had
    // been thrown away.
    EXPECT_EQ(processor()->getLatencySamples(), 960u); // the other pair was applied

    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    nqhost::ProcessBlock block({2}, {2}, 2000);
    fillRamp(block);
    ASSERT_EQ(plugin->process(block), kResultOk);
    // Listen stayed at "Mix": the dry signal comes through, delayed by the latency.
    for (int32 i = 960; i < 2000; ++i)
        ASSERT_EQ(block.output(0, 0)[i], block.input(0, 0)[i - 960]) << i;

    const auto saved = chunksOf(saveState());
    std::vector<IdValuePair> stored;
    ASSERT_TRUE(readIdValueChunk(saved[0], stored));
    // Checks the way out as well: the ids that were ignored on loading must not appear among the
    // saved pairs either.
    for (const auto& p : stored)
        EXPECT_TRUE(p.id != kListen && p.id != kListenMatch && p.id != kASolo && p.id != 1142);
}

TEST_F(HostProcessor, BlobWithoutChunksResetsToDefaults)
{
    using namespace PalvoroNQ;
    ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
    nqhost::ProcessBlock block({2}, {2}, 64);
    block.fillInputs(0.0);
    block.inputChanges().add(kLookahead, 0, 0.9);
    ASSERT_EQ(plugin->process(block), kResultOk);
    // Makes sure the value really left its default, 0.9 * 2400 = 2160, before the reset is tested.
    ASSERT_EQ(processor()->getLatencySamples(), 2160u);
    // A valid container without chunks is accepted, unlike the empty blob, which has no header. A
    // parameter the blob does not name returns to its default instead of keeping its present
    // value.
    ASSERT_EQ(loadState(writeStateContainer(kProcessorStateMagic, 1, {})), kResultOk);
    EXPECT_EQ(processor()->getLatencySamples(), 480u);
}

TEST_F(HostProcessor, ThreadedMessagesAndStateCallsWhileProcessing)
{
    ASSERT_EQ(plugin->startProcessing(48000.0, 256), kResultOk);
    nqhost::ProcessBlock block({2, 2}, {2}, 256);
    int64_t t = 0;
    plugin->startAudioThread(block,
                             [&t](nqhost::ProcessBlock& b)
                             {
                                 for (int32 i = 0; i < b.maxSamples(); ++i, ++t)
                                 {
                                     // A pulse of 200 samples every 4800, ten hits a second, with
                                     // a tenth of its level on the sidechain bus. The counter runs
                                     // on across blocks, so the spacing does not depend on the
                                     // block size.
                                     const float x = (t % 4800 < 200) ? 0.5f : 0.0f;
                                     b.input(0, 0)[i] = b.input(0, 1)[i] = x;
                                     b.input(1, 0)[i] = b.input(1, 1)[i] = 0.1f * x;
                                 }
                                 // Changes Lookahead every 25,600 samples, or 100 blocks, between
                                 // 0.3 and 0.2 (720 and 480 samples), so the latency moves while
                                 // messages and state calls arrive from the test's thread.
                                 b.inputChanges().add(kLookahead, 0, (t / 25600) % 2 ? 0.2 : 0.3);
                             });
    // A model with a template, so that hits are aligned on the audio thread meanwhile.
    PalvoroNQ::LearnedModel learned;
    learned.templateRate = 48000.0;
    learned.templateValues.assign(240, 0.0f);
    for (size_t j = 0; j < 240; ++j)
        learned.templateValues[j] =
            static_cast<float>(std::exp(-0.02 * static_cast<double>(j)) / 7.1);
    const std::vector<std::uint8_t> fprt = PalvoroNQ::writeFingerprint(learned);
    const std::vector<std::uint8_t> tmpl = PalvoroNQ::writeTemplate(learned);
    std::vector<std::uint8_t> saved;
    // Even rounds send junk and odd rounds a valid model, so models come and go under the running
    // audio. The state is saved in rounds 0, 20, 40 and so on, and loaded in rounds 10, 30 up to
    // 190; the first save therefore precedes the first load, and no load follows the model of
    // round 199.
    for (int round = 0; round < 200; ++round)
    {
        auto model = plugin->createMessage(NqMessages::kSetModel);
        if (round % 2 == 0)
        {
            const std::uint8_t junk[] = {1, 2, 3};
            model->getAttributes()->setBinary(NqMessages::kFingerprint, junk, sizeof(junk));
        }
        else
        {
            model->getAttributes()->setBinary(NqMessages::kFingerprint, fprt.data(),
                                              static_cast<uint32>(fprt.size()));
            model->getAttributes()->setBinary(NqMessages::kTemplate, tmpl.data(),
                                              static_cast<uint32>(tmpl.size()));
        }
        // Junk is also answered with kResultOk: the message counts as handled even if its model
        // cannot be parsed.
        ASSERT_EQ(plugin->processorConnection()->notify(model), kResultOk);
        auto kit = plugin->createMessage(NqMessages::kSetKit);
        kit->getAttributes()->setBinary(NqMessages::kKitJson, "{}", 2);
        ASSERT_EQ(plugin->processorConnection()->notify(kit), kResultOk);
        auto editor = plugin->createMessage(NqMessages::kEditorOpen);
        editor->getAttributes()->setInt(NqMessages::kOpen, round % 2);
        ASSERT_EQ(plugin->processorConnection()->notify(editor), kResultOk);
        if (round % 20 == 0)
            saved = saveState();
        if (round % 20 == 10)
        {
            ASSERT_EQ(loadState(saved), kResultOk);
        }
    }
    // The 200 rounds may finish before the audio thread has run much, so this waits until at least
    // 200 blocks have been processed.
    while (plugin->audioBlocks() < 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(plugin->stopAudioThread(), 200);
    // The last model (round 199) parsed and is kept; junk bytes never are.
    int modelChunks = 0;
    for (const auto& chunk : chunksOf(saveState()))
        modelChunks +=
            chunk.id == PalvoroNQ::kChunkFingerprint || chunk.id == PalvoroNQ::kChunkTemplate;
    EXPECT_EQ(modelChunks, 2);

    // Sent after the audio thread has stopped, while a valid model is held. An unparsable model
    // does not leave the old one in place: both model chunks must be gone from the next saved
    // state.
    auto junk = plugin->createMessage(NqMessages::kSetModel);
    const std::uint8_t bytes[] = {1, 2, 3};
    junk->getAttributes()->setBinary(NqMessages::kFingerprint, bytes, sizeof(bytes));
    ASSERT_EQ(plugin->processorConnection()->notify(junk), kResultOk);
    for (const auto& chunk : chunksOf(saveState()))
        EXPECT_TRUE(chunk.id != PalvoroNQ::kChunkFingerprint &&
                    chunk.id != PalvoroNQ::kChunkTemplate);
}

} // namespace

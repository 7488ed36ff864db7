// The whole engine through the test host on the built bundle: a synthetic kick track with snare
// bleed replaced by the tone layer with MIDI notes, and the gate on the original between hits.
#include "host/TestHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

constexpr double kFs = 48000.0;
constexpr int32 kBlock = 512;
constexpr int32 kLatency = 480; // the default Lookahead of 10 ms

struct Track
{
    std::vector<float> left, right;
    std::vector<int64_t> kicks;
    std::vector<int64_t> bleeds; // start of each snare bleed
};

// Kicks (a 120 to 50 Hz sweep with a hard attack, levels from -10 to -2 dB) every `spacing`
// samples, and a quiet snare (-40 dB, under the detection threshold) `bleedAfter` samples later.
Track kickTrack(int count, int64_t spacing, int64_t bleedAfter)
{
    Track t;
    const auto length = static_cast<size_t>(spacing * count + 24000);
    t.left.assign(length, 0.0f);
    for (int k = 0; k < count; ++k)
    {
        const int64_t p = 12000 + spacing * k;
        t.kicks.push_back(p);
        const double amp = std::pow(10.0, (-10.0 + 8.0 * (k % 5) / 4.0) / 20.0);
        double phase = 0.0;
        for (int64_t n = 0; n < 12000; ++n)
        {
            const double f = 50.0 + 70.0 * std::exp(-n / 1500.0);
            const double v = amp * std::exp(-n / 4000.0) * std::cos(phase);
            phase += 2.0 * std::numbers::pi * f / kFs;
            t.left[static_cast<size_t>(p + n)] += static_cast<float>(v);
        }
        const int64_t b = p + bleedAfter;
        t.bleeds.push_back(b);
        for (int64_t n = 0; n < 4800; ++n)
        {
            const double noise = std::sin(static_cast<double>(b + n) * 12.9898) * 43758.5453;
            const double v = 0.01 * std::exp(-n / 2400.0) *
                             (0.5 * std::sin(2.0 * std::numbers::pi * 200.0 * n / kFs) +
                              0.5 * (noise - std::floor(noise) - 0.5));
            t.left[static_cast<size_t>(b + n)] += static_cast<float>(v);
        }
    }
    t.right = t.left;
    return t;
}

struct Rendered
{
    std::vector<float> left;
    std::vector<int64_t> noteOns, noteOffs;
};

// The host's transport plays from `projectStart`.
Rendered render(nqhost::Plugin& plugin, const Track& track,
                const std::vector<std::pair<ParamID, double>>& params, int32 blockSize = kBlock,
                int64_t projectStart = 0)
{
    Rendered r;
    r.left.assign(track.left.size(), 0.0f);
    nqhost::ProcessBlock block({2}, {2}, blockSize);
    block.context().projectTimeSamples = projectStart;
    bool first = true;
    for (size_t pos = 0; pos + blockSize <= track.left.size(); pos += blockSize)
    {
        for (int32 i = 0; i < blockSize; ++i)
        {
            block.input(0, 0)[i] = track.left[pos + static_cast<size_t>(i)];
            block.input(0, 1)[i] = track.right[pos + static_cast<size_t>(i)];
        }
        if (first)
            for (const auto& [id, value] : params)
                block.inputChanges().add(id, 0, value);
        first = false;
        EXPECT_EQ(plugin.process(block), kResultOk);
        std::copy(block.output(0, 0), block.output(0, 0) + blockSize,
                  r.left.begin() + static_cast<long>(pos));
        for (int32 e = 0; e < block.outputEvents().size(); ++e)
        {
            const Event& ev = block.outputEvents().at(e);
            const int64_t at = static_cast<int64_t>(pos) + ev.sampleOffset;
            if (ev.type == Event::kNoteOnEvent)
                r.noteOns.push_back(at);
            else if (ev.type == Event::kNoteOffEvent)
                r.noteOffs.push_back(at);
        }
    }
    return r;
}

double rmsDb(const std::vector<float>& x, int64_t from, int64_t count)
{
    double sum = 0.0;
    for (int64_t i = from; i < from + count; ++i)
        sum += static_cast<double>(x[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
    return 10.0 * std::log10(sum / static_cast<double>(count) + 1e-30);
}

class EngineHost : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(module.ok()) << module.error();
        plugin = std::make_unique<nqhost::Plugin>(module);
        ASSERT_TRUE(plugin->ok()) << plugin->error();
        ASSERT_EQ(plugin->startProcessing(kFs, kBlock), kResultOk);
        ASSERT_EQ(plugin->processor()->getLatencySamples(), static_cast<uint32>(kLatency));
    }
    nqhost::Module module;
    std::unique_ptr<nqhost::Plugin> plugin;
};

TEST_F(EngineHost, ReplaceModePlaysOneToneAndOneNotePerKickAtOnsetPlusLookahead)
{
    const Track track = kickTrack(8, 24000, 6000); // two kicks per second, bleed between
    const Rendered out = render(*plugin, track,
                                {{200, 1.0},    // Mode: Replace
                                 {209, 1.0},    // MIDI Out
                                 {1064, 0.0}}); // B Enabled off: the tone layer alone
    ASSERT_EQ(out.noteOns.size(), track.kicks.size());
    ASSERT_EQ(out.noteOffs.size(), track.kicks.size());
    for (size_t k = 0; k < track.kicks.size(); ++k)
    {
        SCOPED_TRACE(k);
        const int64_t expected = track.kicks[k] + kLatency;
        EXPECT_NEAR(static_cast<double>(out.noteOns[k]), static_cast<double>(expected), 2.0);
        // The new tone rises out of the fading previous one exactly there (at -6 dB it passes
        // -40 dB within two samples of its start).
        int64_t firstSound = -1;
        for (int64_t i = track.kicks[k] + kLatency / 2; i < expected + 100; ++i)
            if (std::fabs(out.left[static_cast<size_t>(i)]) > 0.01f)
            {
                firstSound = i;
                break;
            }
        EXPECT_NEAR(static_cast<double>(firstSound), static_cast<double>(expected), 2.0);
    }

    // Replace with every layer off: nothing of the original is left.
    plugin->stopProcessing();
    ASSERT_EQ(plugin->startProcessing(kFs, kBlock), kResultOk);
    const Rendered silent = render(*plugin, track, {{200, 1.0}, {1000, 0.0}, {1064, 0.0}});
    for (float v : silent.left)
        ASSERT_EQ(v, 0.0f);
}

TEST_F(EngineHost, GateAttenuatesTheBleedBetweenHitsByTheGateRange)
{
    // Kicks two seconds apart; the bleed comes 1.2 s after each, when the gate (hold 100 ms,
    // release 150 ms) has long reached its floor.
    const Track track = kickTrack(3, 96000, 57600);
    const std::vector<std::pair<ParamID, double>> common = {{202, 0.0}}; // Samples Level off
    std::vector<std::pair<ParamID, double>> gated = common;
    gated.push_back({400, 1.0});                   // Gate on
    gated.push_back({401, (-30.0 + 90.0) / 90.0}); // Gate Range -30 dB

    const Rendered open = render(*plugin, track, common);
    plugin->stopProcessing();
    ASSERT_EQ(plugin->startProcessing(kFs, kBlock), kResultOk);
    const Rendered closed = render(*plugin, track, gated);

    for (size_t k = 0; k < track.kicks.size(); ++k)
    {
        SCOPED_TRACE(k);
        const int64_t bleed = track.bleeds[k] + kLatency;
        EXPECT_NEAR(rmsDb(closed.left, bleed, 2400) - rmsDb(open.left, bleed, 2400), -30.0, 0.3);
        // The kick itself passes the open gate.
        const int64_t kick = track.kicks[k] + kLatency;
        EXPECT_NEAR(rmsDb(closed.left, kick, 2400), rmsDb(open.left, kick, 2400), 0.1);
    }
}

TEST_F(EngineHost, SidechainKeysDetectionOnlyWhileItsBusIsActive)
{
    // Silence on the main input, kicks on the sidechain, Sidechain Mode "Key", MIDI Out on.
    const Track kicks = kickTrack(4, 24000, 6000);
    auto countNotes = [&](bool busActive)
    {
        EXPECT_EQ(plugin->component()->activateBus(kAudio, kInput, 1, busActive), kResultOk);
        nqhost::ProcessBlock block({2, 2}, {2}, kBlock);
        int notes = 0;
        for (size_t pos = 0; pos + kBlock <= kicks.left.size(); pos += kBlock)
        {
            for (int32 i = 0; i < kBlock; ++i)
            {
                block.input(0, 0)[i] = block.input(0, 1)[i] = 0.0f;
                block.input(1, 0)[i] = kicks.left[pos + static_cast<size_t>(i)];
                block.input(1, 1)[i] = kicks.right[pos + static_cast<size_t>(i)];
            }
            if (pos == 0)
            {
                block.inputChanges().add(109, 0, 0.5); // Sidechain Mode: Key
                block.inputChanges().add(209, 0, 1.0);
            }
            EXPECT_EQ(plugin->process(block), kResultOk);
            for (int32 e = 0; e < block.outputEvents().size(); ++e)
                notes += block.outputEvents().at(e).type == Event::kNoteOnEvent;
        }
        return notes;
    };
    EXPECT_EQ(countNotes(false), 0); // an inactive bus is not listened to
    EXPECT_EQ(countNotes(true), 4);
}

TEST_F(EngineHost, HumaniseFollowsTheProjectPositionWhateverTheChunking)
{
    // With the transport playing, a hit's humanise offsets come from its project position: the
    // same track from the same position sounds the same in host blocks of 512 and in blocks of
    // 10,000 that the processor splits into chunks of 4096, 4096 and 1808.
    const Track track = kickTrack(6, 24000, 6000);
    const std::vector<std::pair<ParamID, double>> params = {
        {200, 1.0}, // Replace: only the layers sound
        {206, 1.0}, // Humanise Level 6 dB
        {207, 1.0}, // Humanise Pitch 100 cents
        {208, 1.0}, // Humanise Time 5 ms
    };
    const int64_t start = 1234567;
    const Rendered small = render(*plugin, track, params, kBlock, start);
    plugin->stopProcessing();
    ASSERT_EQ(plugin->startProcessing(kFs, 4096), kResultOk);
    const Rendered chunked = render(*plugin, track, params, 10000, start);
    plugin->stopProcessing();
    ASSERT_EQ(plugin->startProcessing(kFs, kBlock), kResultOk);
    const Rendered elsewhere = render(*plugin, track, params, kBlock, start + 777);

    const size_t common = 160000; // both renders cover it
    double same = 0.0, moved = 0.0, energy = 0.0;
    for (size_t i = 0; i < common; ++i)
    {
        same = std::max(same, static_cast<double>(std::fabs(small.left[i] - chunked.left[i])));
        moved = std::max(moved, static_cast<double>(std::fabs(small.left[i] - elsewhere.left[i])));
        energy += static_cast<double>(small.left[i]) * small.left[i];
    }
    ASSERT_GT(energy, 1.0); // the kicks were replaced by sound
    EXPECT_LT(same, 1e-6);
    EXPECT_GT(moved, 0.01); // another project position humanises differently
}

TEST_F(EngineHost, NotesOfALaterChunkCarryTheirOffsetInTheHostBlock)
{
    plugin->stopProcessing();
    ASSERT_EQ(plugin->startProcessing(kFs, 4096), kResultOk);
    const Track track = kickTrack(1, 24000, 6000);
    nqhost::ProcessBlock block({2}, {2}, 10000);
    // The kick lands at 8000 of this block: its note (at + 480) falls into the third chunk.
    const int64_t shift = track.kicks[0] - 8000;
    for (int32 i = 0; i < 10000; ++i)
    {
        block.input(0, 0)[i] = track.left[static_cast<size_t>(i + shift)];
        block.input(0, 1)[i] = track.right[static_cast<size_t>(i + shift)];
    }
    block.inputChanges().add(209, 0, 1.0);
    ASSERT_EQ(plugin->process(block), kResultOk);
    int ons = 0;
    for (int32 e = 0; e < block.outputEvents().size(); ++e)
    {
        const Event& ev = block.outputEvents().at(e);
        if (ev.type != Event::kNoteOnEvent)
            continue;
        ++ons;
        EXPECT_GE(ev.sampleOffset, 8192);
        EXPECT_NEAR(ev.sampleOffset, 8000 + kLatency, 2);
        EXPECT_EQ(ev.noteOn.pitch, 36);
        EXPECT_EQ(ev.noteOn.channel, 9);
        EXPECT_EQ(ev.flags & Event::kIsLive, Event::kIsLive);
        EXPECT_GT(ev.noteOn.velocity, 0.0f);
        EXPECT_LE(ev.noteOn.velocity, 1.0f);
    }
    EXPECT_EQ(ons, 1);
}

} // namespace

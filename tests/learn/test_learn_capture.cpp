// Learn captures through the engine (a recording sink) and through the processor on the built
// bundle (the learn queue): the header and samples, the decay rules, forced and final closes,
// candidates below the threshold, and a full queue.
#include "engine/NqEngine.h"
#include "protocol/NqUiSnapshot.h"
#include "host/TestHost.h"
#include "protocol/NqMessages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

// Stands in for the receiver of finished captures. With refuse set it returns false and stores
// nothing, so captures stays empty and a refusal shows only in the engine's
// refusedLearnCaptures().
struct RecordingSink : NqLearnSink
{
    bool pushCapture(const NqLearnCapture& capture) noexcept override
    {
        if (refuse)
            return false;
        captures.push_back(capture);
        return true;
    }
    std::vector<NqLearnCapture> captures;
    bool refuse = false;
};

// An engine with Learn already requested, plus the storage it works on. The engine holds raw
// pointers to sink and blocks, so an instance must stay where it was built and blocks must not be
// resized afterwards.
struct LearnEngine
{
    explicit LearnEngine(double fs = 48000.0, NqSettings s = NqSettings{}) : rate(fs)
    {
        engine.prepare(fs, 256);
        engine.setSettings(s, 0);
        blocks.resize(kNqLearnBlockCount);
        // blocks gets its final size first, because a later resize could move the storage whose
        // address is passed here.
        engine.setLearnTargets(&sink, blocks.data());
        engine.setLearnRequested(true);
    }
    // Runs x, in 256-sample chunks; returns the MIDI note-ons it produced.
    int run(const std::vector<float>& x)
    {
        NqMidiEventBuffer midi;
        std::vector<float> out(256);
        int notes = 0;
        for (size_t pos = 0; pos < x.size(); pos += 256)
        {
            // The last chunk may be short: 12000 samples run as 46 chunks of 256 and one of 224.
            const auto n = static_cast<int32_t>(std::min<size_t>(256, x.size() - pos));
            // One mono signal feeds both input channels; both outputs share one scratch buffer, as
            // no test here reads the audio.
            const float* in[2] = {x.data() + pos, x.data() + pos};
            float* o[2] = {out.data(), out.data()};
            engine.process(in, o, 2, nullptr, 0, n, NqTransport{}, midi);
            for (int32_t k = 0; k < midi.count; ++k)
                notes += midi.slots[k].isOn ? 1 : 0;
        }
        return notes;
    }
    // Only places the request. The tests run one more block of silence before they look at its
    // effect.
    void learnOff() { engine.setLearnRequested(false); }

    double rate;
    NqEngine engine;
    RecordingSink sink;
    std::vector<NqLearnCapture> blocks;
};

// Rounds to the nearest whole sample: 100 ms is 4800 at 48 kHz and 9600 at 96 kHz.
int64_t ms(double fs, double milliseconds)
{
    return std::llround(fs * milliseconds * 0.001);
}

// A 1 kHz burst at `at`: amplitude from dB, exponential decay with time constant tau (s); with
// tau 0 it holds its level to the end of x.
void addBurst(std::vector<float>& x, double fs, int64_t at, double db, double tau,
              double hz = 1000.0)
{
    // -12 dB gives an amplitude of about 0.251.
    const double amp = std::pow(10.0, db / 20.0);
    for (int64_t n = 0; at + n < static_cast<int64_t>(x.size()); ++n)
    {
        const double e = tau > 0.0 ? std::exp(-static_cast<double>(n) / (tau * fs)) : 1.0;
        // Stops about 13.8 time constants after the start, where the envelope falls under 1e-6:
        // some 6,630 samples for tau 0.01 at 48 kHz.
        if (e < 1e-6)
            break;
        // Adds to what is there, so a later burst can lie over the tail of an earlier one.
        x[static_cast<size_t>(at + n)] += static_cast<float>(
            amp * e * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / fs));
    }
}

} // namespace

TEST(LearnCapture, HeaderAndSamplesAtTwoRates)
{
    struct Case
    {
        double fs;
        // At 48 kHz, 2400 samples are 50 ms, 240 of them (5 ms) ahead of the onset. At 96 kHz the
        // pre-roll doubles to 480, but the count ends at 4096, short of the 4800 that 50 ms would
        // take.
        int32_t count, preRoll;
    } const cases[] = {{48000.0, 2400, 240}, {96000.0, 4096, 480}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fs);
        LearnEngine e(c.fs);
        // Shorter than the ring, which still holds every sample afterwards.
        std::vector<float> x(static_cast<size_t>(c.fs * 0.3), 0.0f);
        addBurst(x, c.fs, ms(c.fs, 100), -12.0, 0.01);
        e.run(x);
        ASSERT_EQ(e.sink.captures.size(), 1u);
        const NqLearnCapture& k = e.sink.captures[0];
        EXPECT_EQ(k.format, 1);
        // The mask includes the decay-cut flag although it is not expected, so the comparison also
        // proves that flag clear.
        EXPECT_EQ(k.flags & (kNqCaptureAccepted | kNqCaptureFeatures | kNqCaptureDecayCut),
                  kNqCaptureAccepted | kNqCaptureFeatures);
        EXPECT_EQ(k.sampleRate, static_cast<float>(c.fs));
        EXPECT_EQ(k.sampleCount, c.count);
        EXPECT_EQ(k.preRoll, c.preRoll);
        EXPECT_NEAR(k.onset, static_cast<double>(ms(c.fs, 100)), 2.0);
        // The onset is a fractional sample position. Its whole part places the window and the
        // remainder travels separately in onsetFraction.
        const auto floorOnset = static_cast<int64_t>(std::floor(k.onset));
        EXPECT_FLOAT_EQ(k.onsetFraction, static_cast<float>(k.onset - floorOnset));
        EXPECT_NEAR(k.levelDb, -12.0, 1.0);
        EXPECT_EQ(k.riseMs, k.features[17]);
        EXPECT_EQ(k.features[16], k.levelDb);
        EXPECT_EQ(k.windowLength, e.engine.defaultFingerprintLength());
        // The ring is read by absolute sample position. With an onset at 4800 and a pre-roll of
        // 240, samples[0] is position 4560 and the onset sits at samples[240].
        const SampleRing& ring = e.engine.filteredMainRing();
        for (int32_t j = 0; j < c.count; ++j)
            ASSERT_EQ(k.samples[j], ring.at(floorOnset - c.preRoll + j)) << j;
        // Whatever lies past sampleCount must read as zero, not as leftovers from an earlier use
        // of the block.
        for (int32_t j = c.count; j < kNqLearnCaptureSamples; ++j)
            ASSERT_EQ(k.samples[j], 0.0f) << j;
    }
}

TEST(LearnCapture, DecayTimeAndItsCut)
{
    const double fs = 48000.0;
    struct Case
    {
        const char* name;
        double tau;       // of the first hit, 0 for a held tone
        double nextHitMs; // a second detection after the first, 0 for none
        // For tau 0.01 the fall takes 10 * ln 10 = 23.0 ms, and the 3 ms tolerance covers the
        // hold. With tau 0.2 it would take about 460 ms, so the hit at 80 ms comes first and cuts
        // it.
        double decayMs;   // expected decay of the first capture
        double tolerance; // ms
        bool cut;
    } const cases[] = {
        // The fast envelope reaches 10 % (-20 dB) after tau * ln 10 plus its own hold.
        {"fall to 10 %", 0.01, 0.0, 10.0 * std::log(10.0), 3.0, false},
        {"next detection 80 ms later", 0.2, 80.0, 80.0, 0.1, true},
        {"never decays: 2 s", 0.0, 0.0, 2000.0, 0.05, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LearnEngine e(fs);
        // 2.5 s leaves room for the held tone, which starts at 0.1 s and reaches the 2 s limit at
        // 2.1 s.
        std::vector<float> x(static_cast<size_t>(fs * 2.5), 0.0f);
        addBurst(x, fs, 4800, -12.0, c.tau);
        // By 80 ms the first burst has dropped only about 3.5 dB, to -15.5 dB. The second starts
        // at -3 dB, far enough above it to be detected on its own.
        if (c.nextHitMs > 0.0)
            addBurst(x, fs, 4800 + ms(fs, c.nextHitMs), -3.0, 0.01, 3000.0);
        e.run(x);
        ASSERT_GE(e.sink.captures.size(), 1u);
        const NqLearnCapture& k = e.sink.captures[0];
        if (c.nextHitMs > 0.0)
        {
            ASSERT_EQ(e.sink.captures.size(), 2u);
            // The cut decay runs from the whole-sample onset to the position where the next hit
            // was detected, not to that hit's own onset.
            const double expected =
                (e.sink.captures[1].detectedPosition - std::floor(k.onset)) * 1000.0 / fs;
            EXPECT_NEAR(k.decayMs, expected, 1e-3);
        }
        EXPECT_NEAR(k.decayMs, c.decayMs, c.tolerance);
        EXPECT_EQ((k.flags & kNqCaptureDecayCut) != 0, c.cut);
        // The sample count does not follow the decay: it stays at 50 ms whether the decay took 23
        // ms or 2 s.
        EXPECT_EQ(k.sampleCount, 2400);
    }
}

namespace
{

// A slow burst at 4,800 samples, run until its capture is open and still waiting for the rest
// of its decay; hands back what was run.
std::vector<float> runToOneOpenCapture(LearnEngine& e, double fs)
{
    // Ends 768 samples (16 ms) after the burst starts, well before the 45 ms of samples or the 460
    // ms decay are complete.
    std::vector<float> x(4800 + 768, 0.0f);
    addBurst(x, fs, 4800, -12.0, 0.2);
    e.run(x);
    return x;
}

} // namespace

TEST(LearnCapture, LearnOffSendsOpenCapturesWithTheSamplesRecorded)
{
    const double fs = 48000.0;
    LearnEngine e(fs);
    const std::vector<float> x = runToOneOpenCapture(e, fs);
    ASSERT_EQ(e.engine.openLearnCaptures(), 1);
    EXPECT_TRUE(e.sink.captures.empty());
    e.learnOff();
    e.run(std::vector<float>(256, 0.0f));
    EXPECT_FALSE(e.engine.learnActive());
    EXPECT_EQ(e.engine.openLearnCaptures(), 0);
    ASSERT_EQ(e.sink.captures.size(), 1u);
    const NqLearnCapture& k = e.sink.captures[0];
    // An onset at 4800 puts the first sample at 4560, so the count is 5568 - 4560 = 1008. The
    // silent block that carried the request adds nothing to it.
    const auto first = static_cast<int64_t>(std::floor(k.onset)) - 240;
    EXPECT_EQ(k.sampleCount, static_cast<int32_t>(static_cast<int64_t>(x.size()) - first));
    EXPECT_TRUE(k.flags & kNqCaptureDecayCut);
    // A non-zero last sample shows that the count ends on recorded signal and not on padding.
    EXPECT_NE(k.samples[k.sampleCount - 1], 0.0f);
    for (int32_t j = k.sampleCount; j < kNqLearnCaptureSamples; ++j)
        ASSERT_EQ(k.samples[j], 0.0f) << j;
}

TEST(LearnCapture, AFullSetOfOpenCapturesForcesOutTheOldest)
{
    // Lookahead 0 (analysis at the detection), retrigger 5 ms, hits 5.3 ms apart: a capture
    // needs 45 ms after its onset, so the ninth forces out the first, and the tenth the second,
    // the oldest of those left after the first was removed.
    const double fs = 48000.0;
    NqSettings s;
    s.lookaheadMs = 0.0;
    s.detectRetriggerMs = 5.0;
    s.detectAdaptiveDepthDb = 0.0;
    // 254 samples is just over the 240 of the 5 ms retrigger. The ninth hit comes 8 * 254 = 2032
    // samples after the first, which still needs 2160 and so is open.
    const int64_t spacing = 254;
    struct Case
    {
        int hits;
        std::vector<int> forced; // the hits forced out
    } const cases[] = {{9, {0}}, {10, {0, 1}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hits);
        LearnEngine e(fs, s);
        std::vector<float> x(12000, 0.0f);
        // Each hit is 1.5 dB louder than the one before, and its 0.4 ms decay is over before the
        // next, so each is detected separately.
        for (int h = 0; h < c.hits; ++h)
            addBurst(x, fs, 2400 + h * spacing, -20.0 + 1.5 * h, 0.0004, 3000.0);
        e.run(x);
        ASSERT_EQ(static_cast<int>(e.sink.captures.size()), c.hits);
        std::vector<int> forced;
        for (const NqLearnCapture& k : e.sink.captures)
        {
            // A full 2400 samples means the capture ran to its end; a shorter one was forced out.
            if (k.sampleCount == 2400)
                continue;
            // Turns an onset back into its hit number: 2654 gives (2654 - 2400) / 254 = 1. The
            // list keeps arrival order, so the comparison checks that too.
            forced.push_back(static_cast<int>(std::lround((k.onset - 2400.0) / spacing)));
            EXPECT_TRUE(k.flags & kNqCaptureDecayCut);
        }
        EXPECT_EQ(forced, c.forced);
    }
}

TEST(LearnCapture, BelowThresholdIsCapturedButNeverPlayed)
{
    const double fs = 48000.0;
    LearnEngine e(fs); // threshold -30 dB, lowered to -54 dB while Learn runs
    std::vector<float> x(24000, 0.0f);
    // -42 dB lies midway between the two thresholds, 12 dB from each.
    addBurst(x, fs, 4800, -42.0, 0.01);
    const int notes = e.run(x);
    ASSERT_EQ(e.sink.captures.size(), 1u);
    EXPECT_EQ(e.sink.captures[0].flags & (kNqCaptureAccepted | kNqCaptureBelowThreshold),
              kNqCaptureBelowThreshold);
    EXPECT_EQ(notes, 0);
    EXPECT_EQ(e.engine.totalHits(), 0);
    for (int32_t layer = 0; layer < kNqLayerCount; ++layer)
        EXPECT_EQ(e.engine.activeVoices(layer), 0);
}

TEST(LearnCapture, ResetForgetsOpenCapturesAndARefusalIsCounted)
{
    const double fs = 48000.0;
    LearnEngine e(fs);
    runToOneOpenCapture(e, fs);
    ASSERT_EQ(e.engine.openLearnCaptures(), 1);
    e.engine.reset();
    EXPECT_EQ(e.engine.openLearnCaptures(), 0);
    // A refusing sink keeps captures empty either way, so the refusal count of 0 below is what
    // proves that nothing was offered after the reset.
    e.sink.refuse = true;
    e.learnOff();
    e.run(std::vector<float>(256, 0.0f));
    EXPECT_TRUE(e.sink.captures.empty()) << "forgotten, not sent";
    EXPECT_EQ(e.engine.refusedLearnCaptures(), 0);

    LearnEngine f(fs);
    f.sink.refuse = true;
    std::vector<float> y(24000, 0.0f);
    addBurst(y, fs, 4800, -12.0, 0.01);
    f.run(y);
    EXPECT_EQ(f.engine.refusedLearnCaptures(), 1);
}

// ---- through the processor --------------------------------------------------------------------

namespace
{

// Loads the built module and drives the plugin as a host would. The plugin is declared after the
// module it comes from, so it is destroyed first.
class HostLearn : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(module.ok()) << module.error();
        plugin = std::make_unique<nqhost::Plugin>(module);
        ASSERT_TRUE(plugin->ok()) << plugin->error();
        plugin->dataExchange().recordDeliveries = true;
        ASSERT_EQ(plugin->startProcessing(48000.0, 512), kResultOk);
        block = std::make_unique<nqhost::ProcessBlock>(std::vector<int32>{2}, std::vector<int32>{2},
                                                       512);
    }

    void send(const char* id, const char* key, int64 value)
    {
        auto message = plugin->createMessage(id);
        message->getAttributes()->setInt(key, value);
        ASSERT_EQ(plugin->processorConnection()->notify(message.get()), kResultOk);
    }

    // One block with a hit at its sample 100 when `hit`.
    void process(bool hit, bool deliver)
    {
        std::vector<float> x(512, 0.0f);
        if (hit)
            addBurst(x, 48000.0, 100, -12.0, 0.001);
        for (int32 i = 0; i < 512; ++i)
            block->input(0, 0)[i] = block->input(0, 1)[i] = x[static_cast<size_t>(i)];
        ASSERT_EQ(plugin->process(*block), kResultOk);
        if (deliver)
            plugin->dataExchange().deliver();
    }

    // Context 1 carries captures and context 0 the UI snapshots. Deliveries pile up over the whole
    // test, so later counts include earlier blocks.
    std::vector<std::vector<std::uint8_t>> blocksOf(std::uint32_t context)
    {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& d : plugin->dataExchange().deliveries)
            if (d.userContextID == context)
                out.push_back(d.bytes);
        return out;
    }

    nqhost::Module module;
    std::unique_ptr<nqhost::Plugin> plugin;
    std::unique_ptr<nqhost::ProcessBlock> block;
};

} // namespace

TEST_F(HostLearn, CapturesTravelTheLearnQueueAndAFullQueueCountsTheDropped)
{
    // Without Learn nothing is captured.
    for (int i = 0; i < 20; ++i)
        process(i % 4 == 0, true);
    EXPECT_TRUE(blocksOf(1).empty());

    send(NqMessages::kLearn, NqMessages::kOn, 1);
    // Hits fall at i = 0, 4, 8, 12 and 16, which makes five; the silent blocks after them let the
    // last capture finish.
    for (int i = 0; i < 24; ++i)
        process(i % 4 == 0 && i < 20, true);
    const auto delivered = blocksOf(1);
    ASSERT_EQ(delivered.size(), 5u);
    NqLearnCapture k;
    ASSERT_EQ(delivered[0].size(), sizeof k);
    std::memcpy(static_cast<void*>(&k), delivered[0].data(), sizeof k);
    EXPECT_EQ(k.format, 1);
    EXPECT_EQ(k.sampleCount, 2400);
    EXPECT_TRUE(k.flags & kNqCaptureAccepted);

    // Nobody takes the blocks: 32 fill the queue, the rest are dropped and counted.
    for (int i = 0; i < 40 * 4; ++i)
        process(i % 4 == 0, false);
    send(NqMessages::kEditorOpen, NqMessages::kOpen, 1);
    for (int i = 0; i < 8; ++i)
        process(false, true);
    EXPECT_EQ(blocksOf(1).size(), 5u + 32u);
    NqUiSnapshot last{};
    // Guards against checking the zeroed struct when no snapshot came. The loop keeps the latest
    // one.
    bool seen = false;
    for (const auto& d : plugin->dataExchange().deliveries)
        if (d.userContextID == 0)
        {
            std::memcpy(static_cast<void*>(&last), d.bytes.data(), sizeof last);
            seen = true;
        }
    ASSERT_TRUE(seen);
    EXPECT_EQ(last.learnSent, 5 + 32);
    EXPECT_EQ(last.learnDropped, 8);

    // Learn off, then on again: the counters start again.
    send(NqMessages::kLearn, NqMessages::kOn, 0);
    // This block lets the processor run once with Learn off before it is turned on again.
    process(false, true);
    send(NqMessages::kLearn, NqMessages::kOn, 1);
    for (int i = 0; i < 8; ++i)
        process(false, true);
    // last still holds 37 and 8 from above, so the zeros can only come from a newer snapshot.
    for (const auto& d : plugin->dataExchange().deliveries)
        if (d.userContextID == 0)
            std::memcpy(static_cast<void*>(&last), d.bytes.data(), sizeof last);
    EXPECT_EQ(last.learnSent, 0);
    EXPECT_EQ(last.learnDropped, 0);
}

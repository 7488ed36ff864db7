// The engine frame in-process: detector keying by Sidechain Mode, mono against stereo, the
// lookahead, the sample clock, hit analysis without a model, and the kit hand-over rules.
#include "engine/NqEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace
{

// The sample positions written into the tests hold at this rate: the default lookahead of 480
// samples is 10 ms here, and 20 ms is 960.
constexpr double kFs = 48000.0;

using Signal = std::vector<float>;

// Adds to what is already in x, so bursts may overlap. The cosine starts at its peak with the
// envelope at full height, which puts both the onset and the full amplitude on sample pos itself;
// the expected positions and levels below rest on that. pos must not be negative.
void addBurst(Signal& x, int64_t pos, double amp, double tauSeconds = 0.03, double hz = 1000.0)
{
    // The end of the signal cuts a burst short: one placed at 400 of 512 samples keeps its first
    // 112.
    for (int64_t n = 0; pos + n < static_cast<int64_t>(x.size()); ++n)
    {
        const double e = amp * std::exp(-static_cast<double>(n) / (tauSeconds * kFs));
        // The envelope only falls, so nothing after this point matters. With amp 0.5 and the
        // default decay of 1440 samples the burst ends after about 22,200 samples.
        if (e < 1e-7)
            break;
        x[static_cast<size_t>(pos + n)] +=
            static_cast<float>(e * std::cos(2.0 * std::numbers::pi * hz * n / kFs));
    }
}

double dbToAmp(double db)
{
    return std::pow(10.0, db / 20.0);
}

struct RunOutput
{
    Signal outL, outR;
};

// Runs the whole signal through the engine in blocks; right or the sidechain may be empty.
RunOutput run(NqEngine& engine, const Signal& left, const Signal& right, const Signal& sc0 = {},
              const Signal& sc1 = {}, int32_t block = 512,
              const NqTransport& transport = NqTransport{})
{
    RunOutput r;
    // outR is sized and zeroed for a mono run too, where the engine gets no pointer to it and it
    // stays silent.
    r.outL.assign(left.size(), 0.0f);
    r.outR.assign(left.size(), 0.0f);
    // One buffer serves all blocks and is then dropped, so a test that looks at notes has to call
    // process itself.
    NqMidiEventBuffer midi;
    const int32_t channels = right.empty() ? 1 : 2;
    // sc1 counts only together with sc0. right and the sidechain signals must be at least as long
    // as left, because the loop is bounded by left alone.
    const int32_t scChannels = sc0.empty() ? 0 : (sc1.empty() ? 1 : 2);
    for (size_t pos = 0; pos < left.size(); pos += static_cast<size_t>(block))
    {
        // The last block may be short: 1000 samples in blocks of 256 end with one of 232.
        const auto n = static_cast<int32_t>(std::min<size_t>(block, left.size() - pos));
        const float* in[2] = {left.data() + pos, channels == 2 ? right.data() + pos : nullptr};
        float* out[2] = {r.outL.data() + pos, channels == 2 ? r.outR.data() + pos : nullptr};
        const float* sc[2] = {scChannels >= 1 ? sc0.data() + pos : nullptr,
                              scChannels == 2 ? sc1.data() + pos : nullptr};
        // The same transport goes to every block without its position moving on, so a test that
        // depends on the transport should fit its signal into one block.
        engine.process(in, out, channels, scChannels > 0 ? sc : nullptr, scChannels, n, transport,
                       midi);
    }
    return r;
}

// block is the largest chunk the engine is prepared for; calls to run must not use a bigger one.
// The settings go in before any audio, so they hold from the first sample.
std::unique_ptr<NqEngine> makeEngine(const NqSettings& s = NqSettings{}, int32_t block = 512)
{
    auto e = std::make_unique<NqEngine>();
    e->prepare(kFs, block);
    e->setSettings(s, 0);
    e->setEditorOpen(true);
    return e;
}

// Copies the records, so the result stays valid while the engine runs on. The tests read index 0
// as the earliest hit.
std::vector<HitRecord> hits(const NqEngine& e)
{
    std::vector<HitRecord> v;
    for (int32_t i = 0; i < e.recentHitCount(); ++i)
        v.push_back(e.recentHit(i));
    return v;
}

TEST(EngineFrame, PrepareSizesTheRingsAndResetRestartsTheClock)
{
    NqEngine e;
    e.prepare(44100.0, 512);
    EXPECT_EQ(e.keyRing().size(), 32768u);
    EXPECT_EQ(e.rawMonoRing().size(), 32768u);
    EXPECT_EQ(e.meterSliceLength(), 110);
    e.prepare(-1.0, 0); // nonsense falls back to 48 kHz and one sample
    EXPECT_EQ(e.sampleRate(), 48000.0);
    EXPECT_EQ(e.maxBlockSize(), 1);
    e.prepare(kFs, 256);
    // 1000 is not a multiple of 256, so the clock check below tells counted samples from counted
    // blocks, which would give 1024.
    Signal x(1000, 0.25f);
    run(e, x, x, {}, {}, 256);
    EXPECT_EQ(e.now(), 1000);
    e.reset();
    EXPECT_EQ(e.now(), 0);
    NqMidiEventBuffer midi;
    // A stale count from an earlier chunk has to be cleared even when there are no samples to
    // process, or the host would be sent old notes again.
    midi.count = 5;
    float* out[2] = {x.data(), x.data()};
    const float* in[2] = {x.data(), x.data()};
    e.process(in, out, 2, nullptr, 0, 0, NqTransport{}, midi); // an empty chunk changes nothing
    EXPECT_EQ(e.now(), 0);
    EXPECT_EQ(midi.count, 0);
}

TEST(EngineFrame, OutputIsTheInputDelayedByTheLookahead)
{
    auto e = makeEngine();
    Signal l(3000), r(3000);
    for (size_t i = 0; i < l.size(); ++i)
    {
        // A ramp gives neighbouring samples different values, so a delay that is off by one sample
        // fails the exact comparison. The negated right channel shows up swapped channels as well.
        l[i] = static_cast<float>(i) * 1e-4f;
        r[i] = -l[i];
    }
    const RunOutput out = run(*e, l, r);
    ASSERT_EQ(e->lookahead(), 480);
    for (size_t i = 0; i < l.size(); ++i)
    {
        ASSERT_EQ(out.outL[i], i < 480 ? 0.0f : l[i - 480]) << i;
        ASSERT_EQ(out.outR[i], i < 480 ? 0.0f : r[i - 480]) << i;
    }

    // A lookahead that arrives with the first chunk after a reset applies at once, without the
    // crossfade a change while running gets.
    e->reset();
    // Order matters here: the new lookahead is set after the reset and before the first chunk, so
    // no audio has yet run with the old delay.
    NqSettings s;
    s.lookaheadMs = 20.0;
    e->setSettings(s, 0);
    const RunOutput after = run(*e, l, r);
    ASSERT_EQ(e->lookahead(), 960);
    for (size_t i = 0; i < l.size(); ++i)
        ASSERT_EQ(after.outL[i], i < 960 ? 0.0f : l[i - 960]) << i;
}

TEST(EngineFrame, MonoDetectsExactlyLikeEqualStereo)
{
    // Three levels, about -6, -14 and -26 dB, compare the velocities at different points of the
    // range. Exact equality is a fair demand because the average of two equal floats is that same
    // float.
    Signal x(30000, 0.0f);
    addBurst(x, 3000, 0.5);
    addBurst(x, 12000, 0.2);
    addBurst(x, 21000, 0.05);
    auto mono = makeEngine();
    auto stereo = makeEngine();
    run(*mono, x, {});
    run(*stereo, x, x);
    const auto a = hits(*mono), b = hits(*stereo);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ(a[i].onset, b[i].onset);
        EXPECT_EQ(a[i].onsetFraction, b[i].onsetFraction);
        EXPECT_EQ(a[i].levelDb, b[i].levelDb);
        EXPECT_EQ(a[i].velocity, b[i].velocity);
    }
    // Reads back to time 0, so this relies on the key ring still holding all 30,000 samples.
    for (int64_t t = 0; t < 30000; ++t)
        ASSERT_EQ(mono->keyRing().at(t), stereo->keyRing().at(t));
}

TEST(EngineFrame, ANonFiniteInputSampleDoesNotEndDetection)
{
    NqSettings s;
    s.detectHpHz = 40.0; // detection filters on: their state must stay finite
    // Veto mode sends the sidechain through its filter too, so both filter paths meet a bad
    // sample. A recursive filter that once stores a NaN keeps it, and every later comparison with
    // a threshold would then be false.
    s.sidechainMode = 2;
    auto e = makeEngine(s);
    Signal x(20000, 0.0f), sc(20000, 0.0f);
    x[100] = std::numeric_limits<float>::quiet_NaN();
    sc[100] = std::numeric_limits<float>::infinity();
    x[200] = std::numeric_limits<float>::infinity();
    addBurst(x, 6000, 0.5);
    addBurst(x, 14000, 0.5);
    run(*e, x, x, sc, sc);
    const auto h = hits(*e);
    // Exactly two: both bursts after the bad samples are found, and the bad samples themselves do
    // not count as hits.
    ASSERT_EQ(h.size(), 2u);
    EXPECT_NEAR(static_cast<double>(h[1].onset), 14000.0, 2.0);
    EXPECT_TRUE(std::isfinite(e->filteredMainRing().at(19999)));
    EXPECT_TRUE(std::isfinite(e->vetoRing().at(19999)));
}

TEST(EngineFrame, SidechainModeChoosesKeyAndVeto)
{
    // The main signal and the sidechain carry different constants, so the rings show which
    // signal each took (no detection filters: the key passes unchanged).
    struct Case
    {
        const char* name;
        int32_t mode;
        bool sidechain;
        float key; // expected key ring value
        float veto;
    } cases[] = {
        {"Off with a sidechain: key is the main signal", 0, true, 0.3f, 0.0f},
        {"Key with a sidechain: key is the sidechain", 1, true, 0.6f, 0.0f},
        {"Key without a sidechain: key is the main signal", 1, false, 0.3f, 0.0f},
        {"Veto with a sidechain: main key, veto holds the sidechain", 2, true, 0.3f, 0.6f},
        {"Veto without a sidechain: veto ring is silent", 2, false, 0.3f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NqSettings s;
        s.sidechainMode = c.mode;
        auto e = makeEngine(s);
        const Signal main(1024, 0.3f);
        const Signal sc0(1024, 0.5f), sc1(1024, 0.7f); // two channels average to 0.6
        if (c.sidechain)
            run(*e, main, main, sc0, sc1);
        else
            run(*e, main, main);
        // Presence reports what the host connected, not whether the mode uses it: the first case
        // expects true although the mode is Off.
        EXPECT_EQ(e->sidechainPresent(), c.sidechain);
        // Sample 1000 lies in the second block of 512, and the ring is addressed by input time,
        // without the lookahead delay.
        EXPECT_FLOAT_EQ(e->keyRing().at(1000), c.key);
        EXPECT_FLOAT_EQ(e->vetoRing().at(1000), c.veto);
    }
}

TEST(EngineFrame, FilterStatesFlushToZeroInSilence)
{
    // Band-limited key and a veto sidechain, so that every filter of the input side runs.
    NqSettings s;
    // Mode 2 runs the veto filter beside the key filter. High-pass and low-pass together at this
    // slope give the four sections per cascade checked below.
    s.sidechainMode = 2;
    s.detectHpHz = 60.0;
    s.detectLpHz = 5000.0;
    s.detectSlope = 1;
    auto e = makeEngine(s);
    // The signal stops after five decay times, while the burst still has some level, so the
    // filters hold energy when the silence begins.
    Signal burst(2400, 0.0f);
    addBurst(burst, 0, 0.5, 0.01);
    run(*e, burst, burst, burst);
    // Proves that the state was in use; without this, the zero checks below would also pass for a
    // filter that never ran.
    ASSERT_NE(e->inputHighPass().s1, 0.0);
    const Signal silence(48000, 0.0f);
    run(*e, silence, silence, silence);
    // Exact zero is the point: decay alone makes a recursive state smaller and smaller, down to
    // denormal numbers, which many processors handle slowly.
    EXPECT_EQ(e->inputHighPass().s1, 0.0);
    EXPECT_EQ(e->inputHighPass().s2, 0.0);
    for (const BiquadCascade* c : {&e->keyFilter(), &e->vetoFilter()})
    {
        ASSERT_EQ(c->count, 4);
        for (int32_t k = 0; k < c->count; ++k)
        {
            EXPECT_EQ(c->sections[k].z1, 0.0) << k;
            EXPECT_EQ(c->sections[k].z2, 0.0) << k;
        }
    }
}

TEST(EngineFrame, KeyedBySidechainDetectsTheSidechainHits)
{
    NqSettings s;
    s.sidechainMode = 1;
    auto e = makeEngine(s);
    Signal main(20000, 0.0f), sc(20000, 0.0f);
    addBurst(main, 2000, 0.5); // ignored: the key is the sidechain
    addBurst(sc, 9000, 0.5);
    // A single sidechain channel is enough to key a stereo main signal.
    run(*e, main, main, sc);
    const auto h = hits(*e);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NEAR(static_cast<double>(h[0].onset), 9000.0, 2.0);
}

TEST(EngineFrame, LookaheadChangeDropsWaitingCandidates)
{
    auto e = makeEngine();
    Signal x(512, 0.0f);
    // Detected at about 400 and due 168 samples later, at 568, the candidate is still waiting when
    // the block ends at 512.
    addBurst(x, 400, 0.5);
    run(*e, x, x);
    ASSERT_EQ(e->candidateCount(), 1); // due 480 - 312 = 168 samples after the detection
    NqSettings s;
    s.lookaheadMs = 20.0;
    e->setSettings(s, 0);
    run(*e, Signal(512, 0.0f), Signal(512, 0.0f));
    EXPECT_EQ(e->candidateCount(), 0);
    // The candidate is discarded, not analysed late: no hit is recorded for it under the new
    // lookahead either.
    EXPECT_EQ(e->recentHitCount(), 0);
    EXPECT_EQ(e->lookahead(), 960);
}

TEST(EngineFrame, LookaheadChangeStopsVoicesAndNotesNotYetStarted)
{
    NqSettings s;
    s.midiOut = true;
    auto e = makeEngine(s);
    Signal x(512, 0.0f);
    addBurst(x, 100, 0.5); // analysed at 268; its voices and note start at about 580
    NqMidiEventBuffer midi;
    std::vector<float> out(512);
    const float* in[2] = {x.data(), x.data()};
    float* o[2] = {out.data(), out.data()};
    e->process(in, o, 2, nullptr, 0, 512, NqTransport{}, midi);
    ASSERT_EQ(e->recentHitCount(), 1);
    // A voice counts as active from the moment it is planned, although its first sample is due
    // only in the next chunk.
    ASSERT_EQ(e->activeVoices(0), 1);
    // The note-on and its note-off are both planned when the hit is analysed.
    ASSERT_EQ(e->midi().scheduledCount(), 2);

    s.lookaheadMs = 20.0;
    e->setSettings(s, 0);
    const Signal silence(512, 0.0f);
    const float* quiet[2] = {silence.data(), silence.data()};
    int notes = 0;
    // Four chunks reach sample 2560, well past the old start at 580 and past 1060, where the hit
    // would land with the new lookahead. So neither plan may survive.
    for (int chunk = 0; chunk < 4; ++chunk)
    {
        e->process(quiet, o, 2, nullptr, 0, 512, NqTransport{}, midi);
        notes += midi.count;
    }
    EXPECT_EQ(e->activeVoices(0), 0);
    EXPECT_EQ(e->activeVoices(1), 0);
    EXPECT_EQ(notes, 0);
    EXPECT_EQ(e->midi().scheduledCount(), 0);
}

// A note that already sounds is ended at offset 0 of the next chunk, on the channel and note
// it started with, whenever what it was planned against changes; a voice that already started
// plays on (only a reset stops it).
TEST(EngineFrame, HeldNotesEndAtTheNextChunkWhenTheirPlanChanges)
{
    struct Case
    {
        const char* name;
        // The change gets the engine as well as the settings, so that a reset fits the same table
        // as a changed setting. The lambdas must stay without captures to convert to this pointer
        // type.
        void (*change)(NqEngine&, NqSettings&);
        bool flushed;
        bool voicePlaysOn;
    } cases[] = {
        {"lookahead changed", [](NqEngine&, NqSettings& s) { s.lookaheadMs = 20.0; }, true, true},
        {"MIDI Channel changed", [](NqEngine&, NqSettings& s) { s.midiChannel = 3; }, true, true},
        {"MIDI Note changed", [](NqEngine&, NqSettings& s) { s.midiNote = 38; }, true, true},
        {"MIDI Out off", [](NqEngine&, NqSettings& s) { s.midiOut = false; }, true, true},
        {"engine reset", [](NqEngine& e, NqSettings&) { e.reset(); }, true, false},
        {"an unrelated setting", [](NqEngine&, NqSettings& s) { s.outputGainDb = -3.0; }, false,
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NqSettings s;
        s.midiOut = true;
        // 500 ms is 24,000 samples, so a note started at about 580 still sounds in the third
        // chunk, where the change is tested.
        s.midiNoteLengthMs = 500.0;
        auto e = makeEngine(s);
        Signal x(1024, 0.0f), out(512);
        addBurst(x, 100, 0.5); // voices and note start at about 580, in the second chunk
        NqMidiEventBuffer midi;
        float* o[2] = {out.data(), out.data()};
        int ons = 0;
        // Calls process directly because run keeps its MIDI buffer to itself.
        for (size_t pos = 0; pos < x.size(); pos += 512)
        {
            const float* in[2] = {x.data() + pos, x.data() + pos};
            e->process(in, o, 2, nullptr, 0, 512, NqTransport{}, midi);
            for (int32_t i = 0; i < midi.count; ++i)
                ons += midi.slots[i].isOn;
        }
        ASSERT_EQ(ons, 1);
        ASSERT_EQ(e->midi().heldCount(), 1);
        ASSERT_EQ(e->activeVoices(0), 1);

        // The change is made between two chunks and takes effect through setSettings, so the next
        // chunk is the first that can react to it.
        c.change(*e, s);
        e->setSettings(s, 0);
        const Signal silence(512, 0.0f);
        const float* quiet[2] = {silence.data(), silence.data()};
        e->process(quiet, o, 2, nullptr, 0, 512, NqTransport{}, midi);
        if (c.flushed)
        {
            // One event and no more: the note-off, without a new note-on under the changed
            // settings.
            ASSERT_EQ(midi.count, 1);
            EXPECT_EQ(midi.slots[0].sampleOffset, 0);
            EXPECT_FALSE(midi.slots[0].isOn);
            // Channel 9 and note 36 are what the note started with. In the cases that now ask for
            // channel 3 or note 38, a note-off built from the current settings would leave the old
            // note hanging at the receiver.
            EXPECT_EQ(midi.slots[0].channel, 9);
            EXPECT_EQ(midi.slots[0].note, 36);
            EXPECT_EQ(e->midi().heldCount(), 0);
        }
        else
        {
            EXPECT_EQ(midi.count, 0);
            EXPECT_EQ(e->midi().heldCount(), 1);
        }
        EXPECT_EQ(e->activeVoices(0) == 1, c.voicePlaysOn);
    }
}

TEST(EngineFrame, TransportStartResetsTheLayerStatesOnce)
{
    auto e = makeEngine();
    struct Step
    {
        // The steps cover both edges: a change from stopped to playing resets, while staying in
        // play or stopping does not, and a second start resets again.
        bool playing;
        bool resets;
    } steps[] = {{false, false}, {true, true}, {true, false}, {false, false}, {true, true}};
    int64_t position = 0;
    for (const Step& step : steps)
    {
        for (int32_t layer = 0; layer < kNqLayerCount; ++layer)
        {
            // Planted before every step with values a reset cannot leave behind: it turns 7 into 0
            // and 1 into -1. The silent input brings no hit that would move them.
            e->voicesForTesting().roundRobin(layer).counter[3] = 7;
            e->voicesForTesting().roundRobin(layer).lastPick[3] = 1;
        }
        NqTransport transport;
        transport.valid = true;
        transport.playing = step.playing;
        transport.position = position;
        // 256 samples in one block of 256, so the engine sees each transport state exactly once.
        run(*e, Signal(256, 0.0f), Signal(256, 0.0f), {}, {}, 256, transport);
        position += 256;
        for (int32_t layer = 0; layer < kNqLayerCount; ++layer)
        {
            SCOPED_TRACE(layer);
            EXPECT_EQ(e->voicesForTesting().roundRobin(layer).counter[3], step.resets ? 0 : 7);
            EXPECT_EQ(e->voicesForTesting().roundRobin(layer).lastPick[3], step.resets ? -1 : 1);
        }
    }
}

TEST(EngineFrame, GainsFollowTheModeAndTheLevels)
{
    // A quiet ramp (no detection) with every layer off: the output is the delayed input times
    // the gain of the original.
    struct Case
    {
        const char* name;
        int32_t mode;
        // gain is the product of both levels as a factor: -12 dB and +3 dB give -9 dB, about
        // 0.355. The pairs around -60 dB and 0 dB sit just beside the points where the engine
        // switches to exact silence or exact unity.
        double originalDb, outputDb;
        double gain;
    } cases[] = {
        {"defaults pass the signal bit-exact", 0, 0.0, 0.0, 1.0},
        {"within 1e-4 dB of 0 counts as exactly 0 dB", 0, 0.00009, -0.00009, 1.0},
        {"Original Level -6 dB", 0, -6.0, 0.0, std::pow(10.0, -6.0 / 20.0)},
        {"Output Gain +6 dB", 0, 0.0, 6.0, std::pow(10.0, 6.0 / 20.0)},
        {"both multiply", 0, -12.0, 3.0, std::pow(10.0, -9.0 / 20.0)},
        {"Original Level at -59.999 dB is silence", 0, -59.999, 0.0, 0.0},
        {"just above stays audible", 0, -59.99, 0.0, std::pow(10.0, -59.99 / 20.0)},
        {"Replace removes the original", 1, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NqSettings s;
        s.mode = c.mode;
        s.originalLevelDb = c.originalDb;
        s.outputGainDb = c.outputDb;
        for (auto& layer : s.layers)
            layer.enabled = false;
        auto e = makeEngine(s);
        Signal x(2000);
        // The ramp peaks at 699 * 1e-5, about -43 dB.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = 1e-5f * static_cast<float>(i % 700);
        const RunOutput out = run(*e, x, x);
        // The first 480 outputs are the silence of the lookahead and have no input sample to
        // compare with.
        for (size_t i = 480; i < x.size(); ++i)
        {
            const auto expected = static_cast<float>(static_cast<double>(x[i - 480]) * c.gain);
            // Unity and silence must be bit-exact. Other gains get a relative tolerance, which
            // shrinks to zero where the ramp is zero, so the output has to be exactly 0 there too.
            if (c.gain == 1.0 || c.gain == 0.0)
                ASSERT_EQ(out.outL[i], expected) << i;
            else
                ASSERT_NEAR(out.outL[i], expected, 1e-6 * std::fabs(expected)) << i;
        }
    }

    // Samples Level at -59.999 dB silences the layers, which Replace otherwise lets through.
    for (const double samplesDb : {0.0, -59.999})
    {
        SCOPED_TRACE(samplesDb);
        NqSettings s;
        s.mode = 1;
        s.samplesLevelDb = samplesDb;
        auto e = makeEngine(s);
        Signal x(6000, 0.0f);
        addBurst(x, 1000, 0.5);
        const RunOutput out = run(*e, x, x);
        // The hit is counted in both runs, so the silence of the second comes from the level and
        // not from a missed detection.
        ASSERT_EQ(e->totalHits(), 1);
        float peak = 0.0f;
        for (float v : out.outL)
            peak = std::max(peak, std::fabs(v));
        EXPECT_EQ(peak > 0.01f, samplesDb > -59.0);
        if (samplesDb < -59.0)
        {
            EXPECT_EQ(peak, 0.0f);
        }
    }
}

TEST(HitAnalysis, LookaheadZeroTakesTheDetectionAsOnset)
{
    NqSettings s;
    s.lookaheadMs = 0.0;
    auto e = makeEngine(s);
    Signal x(6000, 0.0f);
    addBurst(x, 1000, dbToAmp(-12.0), 0.03, 500.0);
    run(*e, x, x);
    const auto h = hits(*e);
    ASSERT_EQ(h.size(), 1u);
    // With no audio ahead of the detection there is nothing to refine, so the onset is the
    // detected sample itself and the fraction, shift and correlation stay exactly 0.
    EXPECT_EQ(h[0].onset, 1000);
    EXPECT_EQ(h[0].onsetFraction, 0.0f);
    EXPECT_EQ(h[0].shift, 0.0f);
    EXPECT_EQ(h[0].correlation, 0.0f);
    // The level is the key's peak over the velocity window that ends at the detection.
    EXPECT_NEAR(h[0].levelDb, -12.0, 0.01);
    // Without lookahead the noise layer, which starts 64 samples early, is necessarily late.
    EXPECT_EQ(h[0].flags, kHitAccepted | kHitLate);
}

TEST(HitAnalysis, RefinedOnsetLandsOnTheRise)
{
    auto e = makeEngine();
    Signal x(30000, 0.0f);
    for (int64_t p : {5000, 17000})
        addBurst(x, p, 0.5);
    run(*e, x, x);
    const auto h = hits(*e);
    ASSERT_EQ(h.size(), 2u);
    for (size_t i = 0; i < h.size(); ++i)
    {
        // The refined position is the whole sample plus its fraction; either part alone could be
        // off by up to a sample.
        const double onset = static_cast<double>(h[i].onset) + h[i].onsetFraction;
        EXPECT_NEAR(onset, i == 0 ? 5000.0 : 17000.0, 1.0);
        EXPECT_EQ(h[i].flags, kHitAccepted);
        EXPECT_NEAR(h[i].levelDb, -6.02, 0.1);
    }
}

TEST(HitAnalysis, VelocityMapping)
{
    struct Case
    {
        const char* name;
        // In order: bottom and top of the level range in dB, curve, and the velocities at the
        // bottom and the top. For the first case (-23 + 40) / 34 = 0.5, and 1 + 126 * 0.5 = 64.
        // The expected values raise that 0.5 to the power 0.25 for curve +1 and 4 for curve -1. A
        // span of 0 leaves nothing to divide by, so it acts as a step at the top level.
        VelocityMapping m;
        double levelDb;
        double velocity;
    } cases[] = {
        {"middle of the range", {-40, -6, 0, 1, 127}, -23.0, 64.0},
        {"curve +100 %", {-40, -6, 1, 1, 127}, -23.0, 1 + 126 * std::pow(0.5, 0.25)},
        {"curve -100 %", {-40, -6, -1, 1, 127}, -23.0, 1 + 126 * std::pow(0.5, 4.0)},
        {"below the range", {-40, -6, 0, 1, 127}, -60.0, 1.0},
        {"above the range", {-40, -6, 0, 1, 127}, 0.0, 127.0},
        {"span 0, level at the top", {-20, -20, 0, 1, 127}, -20.0, 127.0},
        {"span 0, level below", {-20, -20, 0, 1, 127}, -20.5, 1.0},
        {"inverted output range", {-40, -6, 0, 127, 1}, -23.0, 64.0},
        {"inverted output, loud hit is soft", {-40, -6, 0, 127, 1}, -6.0, 1.0},
        {"silent level", {-40, -6, 0, 1, 127}, -200.0, 1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(mapVelocity(c.m, c.levelDb).velocity, c.velocity, 1e-9);
    }
    // Pins the curve as a plain number, independent of the formula in the table: 0.5 to the power
    // 0.25 is 0.8409, and 1 + 126 * 0.8409 = 106.95.
    EXPECT_NEAR(mapVelocity({-40, -6, 1, 1, 127}, -23.0).velocity, 106.95, 0.01);
}

TEST(HitAnalysis, SidechainVeto)
{
    struct Case
    {
        const char* name;
        double sidechainDb; // relative to the main hit
        // The sidechain is connected but all zero, and sidechainDb is not used. This differs from
        // having no sidechain at all.
        bool silentSidechain;
        bool vetoed;
    } cases[] = {
        {"sidechain 3 dB below with margin 6 vetoes", -3.0, false, true},
        {"sidechain 9 dB below passes", -9.0, false, false},
        {"a silent sidechain always passes", 0.0, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NqSettings s;
        s.sidechainMode = 2;
        auto e = makeEngine(s);
        Signal main(12000, 0.0f), sc(12000, 0.0f);
        // The main hit peaks at -10 dB, so the sidechain peaks at -13 or -19 dB. With a margin of
        // 6 dB the limit is -16 dB, which the first exceeds and the second does not.
        addBurst(main, 3000, dbToAmp(-10.0));
        if (!c.silentSidechain)
            addBurst(sc, 3000, dbToAmp(-10.0 + c.sidechainDb));
        run(*e, main, main, sc, sc);
        const auto h = hits(*e);
        // A vetoed hit is still recorded. It carries the veto flag in place of the accepted flag,
        // and velocity 0.
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ((h[0].flags & kHitVetoed) != 0, c.vetoed);
        EXPECT_EQ((h[0].flags & kHitAccepted) != 0, !c.vetoed);
        EXPECT_EQ(h[0].velocity == 0.0f, c.vetoed);
    }
}

TEST(HitAnalysis, AcceptedHitArmsTheAdaptiveMask)
{
    // A -24 dB hit just after the retrigger time of a -6 dB hit: the -6 dB hit arms a mask of
    // -18 dB falling 20 dB per 200 ms (about -22 dB by then), which hides the quieter hit.
    for (const double depth : {12.0, 0.0})
    {
        SCOPED_TRACE(depth);
        NqSettings s;
        s.detectAdaptiveDepthDb = depth;
        s.detectAttackSensitivityDb = 1.0; // the first hit's slow envelope is still high
        auto e = makeEngine(s);
        Signal x(20000, 0.0f);
        // The decay of 96 samples makes the first burst die out before the second starts, so the
        // mask and not leftover signal decides the result.
        addBurst(x, 2000, dbToAmp(-6.0), 0.002);
        // 2000 samples after the first hit are 41.7 ms, in which the mask falls by about 4.2 dB
        // from -6 - 12 = -18 dB to -22.2 dB. The -24 dB hit stays below it; with depth 0 it is
        // found.
        addBurst(x, 4000, dbToAmp(-24.0), 0.002);
        run(*e, x, x);
        EXPECT_EQ(e->recentHitCount(), depth > 0.0 ? 1 : 2);
    }
}

// A kit for the hand-over tests that counts its own destruction.
struct CountedKit : NqEngineKit
{
    // The kit keeps a reference to the counter, so the counter must outlive every kit. The tests
    // declare it before the engine for that reason.
    explicit CountedKit(std::atomic<int>& freed, double rate, uint64_t gen) : freed(freed)
    {
        sampleRate = rate;
        generation = gen;
    }
    // Overrides a virtual destructor, so deleting the kit through an NqEngineKit pointer is
    // counted as well.
    ~CountedKit() override { freed.fetch_add(1); }
    std::atomic<int>& freed;
};

// The default of 64 samples makes one single process call, which is enough for the engine to look
// at a pending kit once.
void runSilence(NqEngine& e, int32_t samples = 64)
{
    const Signal x(static_cast<size_t>(samples), 0.0f);
    run(e, x, x);
}

TEST(KitHandOver, KitForAnotherRateIsRetiredUnplayed)
{
    std::atomic<int> freed{0};
    auto e = makeEngine();
    // The box takes over ownership of the raw pointer; the test must not delete the kit.
    e->kitBox().push(new CountedKit(freed, 44100.0, 1));
    runSilence(*e);
    EXPECT_EQ(e->currentKit(), nullptr);
    EXPECT_EQ(e->previousKit(), nullptr);
    // Processing merely sets the unusable kit aside; this call destroys it.
    e->kitBox().freeRetired();
    EXPECT_EQ(freed.load(), 1);

    e->kitBox().push(new CountedKit(freed, kFs, 2));
    runSilence(*e);
    ASSERT_NE(e->currentKit(), nullptr);
    EXPECT_EQ(e->currentKit()->generation, 2u);
}

TEST(KitHandOver, ReplacedKitWithoutVoicesIsRetiredInTheSameChunk)
{
    std::atomic<int> freed{0};
    auto e = makeEngine();
    e->kitBox().push(new CountedKit(freed, kFs, 1));
    runSilence(*e);
    e->kitBox().push(new CountedKit(freed, kFs, 2));
    runSilence(*e);
    EXPECT_EQ(e->currentKit()->generation, 2u);
    EXPECT_EQ(e->previousKit(), nullptr);
    e->kitBox().freeRetired();
    // Kit 1 is gone, while kit 2 is still current and must not be counted.
    EXPECT_EQ(freed.load(), 1);
}

TEST(KitHandOver, ToneAndNoiseVoicesPlayOnAcrossAKitChange)
{
    std::atomic<int> freed{0};
    auto e = makeEngine();
    e->kitBox().push(new CountedKit(freed, kFs, 1));
    Signal x(2048, 0.0f);
    addBurst(x, 100, 0.5);
    run(*e, x, x);
    ASSERT_EQ(e->activeVoices(0), 1); // the tone of layer A
    e->kitBox().push(new CountedKit(freed, kFs, 2));
    runSilence(*e, 256);
    EXPECT_EQ(e->currentKit()->generation, 2u);
    EXPECT_EQ(e->previousKit(), nullptr); // no Sample voice held the old kit
    EXPECT_EQ(e->activeVoices(0), 1);
}

TEST(KitHandOver, RateChangeRetiresBothKitsAndDestructionFreesEverythingOnce)
{
    std::atomic<int> freed{0};
    {
        auto e = makeEngine();
        e->kitBox().push(new CountedKit(freed, kFs, 1));
        runSilence(*e);
        e->retireKitsForRateChange();
        EXPECT_EQ(e->currentKit(), nullptr);
        e->kitBox().push(new CountedKit(freed, kFs, 2)); // frees the retired kit 1
        EXPECT_EQ(freed.load(), 1);
        runSilence(*e);
        e->kitBox().push(new CountedKit(freed, kFs, 3)); // left pending at destruction
    }
    // One kit from each place: kit 1 was retired, kit 2 was current and kit 3 was still pending
    // when the engine went.
    EXPECT_EQ(freed.load(), 3);
}

TEST(KitHandOver, FullRetireRingLosesNoKit)
{
    std::atomic<int> freed{0};
    auto e = makeEngine();
    // Fill the ring with kits for another rate, never freeing them.
    for (int i = 0; i < 34; ++i)
    {
        // Stores directly because push would free the retired kits and the ring would never fill.
        // A store overwrites whatever is pending, so every chunk has to take its kit out even when
        // the ring is full, or the count at the end would fall short of 34.
        e->kitBox().pending.store(new CountedKit(freed, 22050.0, static_cast<uint64_t>(i)));
        runSilence(*e);
    }
    EXPECT_EQ(freed.load(), 0);
    e.reset();
    EXPECT_EQ(freed.load(), 34);
}

TEST(KitHandOver, RateChangeWithAFullRingStillStopsTheOldKit)
{
    std::atomic<int> freed{0};
    auto e = makeEngine();
    for (int i = 0; i < 32; ++i) // 32 kits for another rate fill the ring, never freed
    {
        e->kitBox().pending.store(new CountedKit(freed, 22050.0, static_cast<uint64_t>(100 + i)));
        runSilence(*e);
    }
    // This kit has the right rate, so it becomes current without needing a place in the full ring.
    e->kitBox().pending.store(new CountedKit(freed, kFs, 1));
    runSilence(*e);
    ASSERT_NE(e->currentKit(), nullptr);
    ASSERT_FALSE(e->kitBox().hasRoom());

    e->retireKitsForRateChange();
    EXPECT_EQ(e->currentKit(), nullptr); // nothing plays the old rate's samples
    // With no room to retire it, the kit is parked as the previous kit and so keeps an owner until
    // a later chunk can pass it on.
    ASSERT_NE(e->previousKit(), nullptr);
    e->kitBox().freeRetired();
    runSilence(*e);
    EXPECT_EQ(e->previousKit(), nullptr); // retired once the ring had room
    e->kitBox().freeRetired();
    // The 32 kits of the other rate and the one that had played.
    EXPECT_EQ(freed.load(), 33);
}

TEST(KitHandOverThreaded, EveryKitIsFreedExactlyOnce)
{
    std::atomic<int> freed{0};
    std::atomic<int> made{0};
    {
        auto e = makeEngine(NqSettings{}, 64);
        std::atomic<bool> stop{false};
        std::thread loader(
            [&]
            {
                for (int i = 0; i < 3000; ++i)
                {
                    // Every seventh kit has the wrong rate, so both the accepting and the
                    // rejecting path run against the loader thread.
                    const double rate = (i % 7 == 0) ? 44100.0 : kFs;
                    e->kitBox().push(new CountedKit(freed, rate, static_cast<uint64_t>(i + 1)));
                    made.fetch_add(1);
                    if (i % 16 == 0)
                        std::this_thread::yield();
                }
                stop.store(true);
            });
        Signal x(64, 0.0f);
        while (!stop.load())
            run(*e, x, x, {}, {}, 64);
        // After the join a single thread is left. The next chunk can then take the last pending
        // kit, and freeing the retired ones races with no push.
        loader.join();
        runSilence(*e);
        e->kitBox().freeRetired();
    }
    // A smaller count would mean a leaked kit, a larger one a kit destroyed twice. The comparison
    // waits until the engine is gone, since it owns the last current kit.
    EXPECT_EQ(freed.load(), made.load());
}

} // namespace

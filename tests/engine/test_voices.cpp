// Voice triggering, the tone and noise sources, and the shared render loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/Envelope.h"
#include "engine/MidiOutput.h"
#include "engine/Noise.h"
#include "engine/Tone.h"
#include "engine/Voices.h"

namespace
{
// At this rate 1 ms is 48 samples, so the bare sample counts in the tests are times: 96 is 2 ms,
// 240 is 5 ms and 480 is 10 ms. Literal positions such as 780 and 1480 hold only for this value.
constexpr double kRate = 48000.0;

// Settings with every layer off; tests switch on what they need.
NqSettings silentSettings()
{
    NqSettings s;
    for (auto& layer : s.layers)
        layer.enabled = false;
    return s;
}

// A layer whose gain is exactly 1 at full velocity, so rendered output can be compared directly
// with toneSample times voiceEnvelope. Its decay of 100 ms gives a voice of 100 * 5/3 ms, which is
// 8000 samples. Fields not set here keep their defaults, and several tests rely on those agreeing
// with a default NqToneSettings and an instant attack.
NqLayerSettings toneLayer()
{
    NqLayerSettings l;
    l.enabled = true;
    l.source = kNqSourceTone;
    l.levelDb = 0.0;
    l.velRangeDb = 0.0;
    l.holdFull = false;
    l.holdMs = 0.0;
    l.decayNatural = false;
    l.decayMs = 100.0;
    return l;
}

// Holds an engine together with the settings and context it is triggered from. The context points
// at the settings member, so a change to `settings` takes effect at the next hit. For the same
// reason the object must stay where it was built: a moved Fixture would keep pointing at the old
// settings, so a helper that hands one out does so through a unique_ptr.
struct Fixture
{
    std::unique_ptr<NqVoices> voices = std::make_unique<NqVoices>();
    NqSettings settings = silentSettings();
    VoiceTriggerContext context;

    Fixture()
    {
        voices->prepare(kRate);
        voices->reset();
        context.settings = &settings;
        context.sampleRate = kRate;
    }

    // Triggers at a fractional time and passes its floor as the whole-sample hit position, for
    // example 1000.25 with 1000. `now` is the engine clock, the earliest sample that can still be
    // rendered. The result is true when something would have had to start before `now`.
    bool hit(double timeBase, int64_t now, NqMidiOutput* midi = nullptr, double curve = 1.0)
    {
        return voices->triggerVoices(context, timeBase, static_cast<int64_t>(std::floor(timeBase)),
                                     curve, 100.0, now, midi);
    }

    // Finds the latest voice by serial, since places in the pool are reused and the index says
    // nothing about age. The result is null when the layer has no active voice, so callers that
    // dereference it must have a sounding voice on that layer. It points into the pool, so a later
    // hit or render can change what it shows.
    const NqVoice* newest(int32_t layer) const
    {
        const NqVoice* best = nullptr;
        for (int32_t i = 0; i < kNqVoicesPerLayer; ++i)
        {
            const NqVoice& v = voices->voice(layer, i);
            if (v.active && (best == nullptr || v.serial > best->serial))
                best = &v;
        }
        return best;
    }

    int32_t activeCount(int32_t layer) const
    {
        int32_t n = 0;
        for (int32_t i = 0; i < kNqVoicesPerLayer; ++i)
            n += voices->voice(layer, i).active ? 1 : 0;
        return n;
    }

    // Renders [start, start + length) in chunks of `chunk` samples into stereo buffers.
    void render(int64_t start, int32_t length, int32_t chunk, std::vector<double>& left,
                std::vector<double>& right)
    {
        // Index 0 of both buffers stands for the absolute sample `start`. They are cleared first
        // so that positions where no voice sounds read as exact silence.
        left.assign(static_cast<size_t>(length), 0.0);
        right.assign(static_cast<size_t>(length), 0.0);
        for (int32_t pos = 0; pos < length; pos += chunk)
        {
            // The last chunk is cut to what remains: 4000 samples in chunks of 128 make 31 full
            // chunks and one of 32.
            const int32_t n = std::min(chunk, length - pos);
            voices->render(start + pos, n, left.data() + pos, right.data() + pos);
        }
    }
};
} // namespace

// The case k = 0 must already give the generator's first output, so splitMix64 has to add the
// increment itself before mixing; the bare mixing steps would map 0 to 0. The product k * gamma
// wraps modulo 2^64, as the generator's state does.
TEST(SplitMix64, MatchesTheReferenceSequences)
{
    // The generator's outputs are splitMix64 of seed + k * gamma.
    constexpr uint64_t gamma = 0x9e3779b97f4a7c15ULL;
    struct Case
    {
        uint64_t seed;
        uint64_t expected[3];
    };
    const Case cases[] = {
        {0, {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL}},
        {1234567, {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL}},
    };
    for (const Case& c : cases)
        for (uint64_t k = 0; k < 3; ++k)
            EXPECT_EQ(splitMix64(c.seed + k * gamma), c.expected[k]) << c.seed << " " << k;
}

// The range is half open: -1 is reached, +1 is not. The largest input must give 1 - 2^-52, which
// is what the top 53 bits scaled by 2^-52 yield. Converting all 64 bits to double would round the
// largest input up to 2^64 and return 1.0.
TEST(SplitMix64, UnitSignedCoversMinusOneToOne)
{
    EXPECT_EQ(unitSigned(0), -1.0);
    EXPECT_EQ(unitSigned(uint64_t{1} << 63), 0.0);
    EXPECT_EQ(unitSigned(~uint64_t{0}), 1.0 - std::ldexp(1.0, -52));
}

// While playing, the seed follows projectPosition + (hit - chunkStart), so 10000 + 250 and 10200 +
// 50 both give 10250 and the same offsets. While stopped, it follows a hit counter, so the second
// hit draws new values.
TEST(VoiceTrigger, HumaniseRepeatsAtTheSameProjectPositionOnlyWhilePlaying)
{
    struct Case
    {
        const char* name;
        bool playing;
        bool identical;
    };
    for (const Case c : {Case{"playing", true, true}, Case{"stopped", false, false}})
    {
        Fixture f;
        f.settings.mode = 1; // Replace: Humanise Time applies
        f.settings.humaniseLevelDb = 6.0;
        f.settings.humanisePitchCents = 50.0;
        f.settings.humaniseTimeMs = 5.0;
        f.settings.layers[0] = toneLayer();
        f.context.transportPlaying = c.playing;
        f.context.humaniseSeed = 0x1234;
        auto humanised = [&](int64_t chunkStart, int64_t projectPosition, int64_t hitPos)
        {
            f.context.chunkStart = chunkStart;
            f.context.projectPosition = projectPosition;
            f.hit(static_cast<double>(hitPos), hitPos);
            const VoiceStartParams& p = f.newest(0)->params;
            // The hit position is subtracted so that only the time offset remains and hits at
            // different engine clocks can be compared. With 5 ms of Humanise Time it lies within
            // 240 samples on either side.
            return std::vector<double>{p.start - static_cast<double>(hitPos), p.gain, p.pitch};
        };
        // Project position 10250 both times (a second playback), at other engine clocks.
        const auto first = humanised(1000, 10000, 1250);
        const auto second = humanised(50000, 10200, 50050);
        double difference = 0.0;
        for (size_t k = 0; k < first.size(); ++k)
            difference = std::max(difference, std::fabs(first[k] - second[k]));
        // A small tolerance is needed even for identical draws, because adding the offset to 1250
        // and to 50050 and subtracting it again rounds differently.
        if (c.identical)
            EXPECT_LT(difference, 1e-9) << c.name;
        else
            EXPECT_GT(difference, 1e-6) << c.name;
        // Guards against an empty pass: if Humanise Time did nothing, both offsets would be 0 and
        // would count as identical.
        EXPECT_NE(first[0], 0.0) << c.name;
    }
}

// With the transport stopped the hit position plays no part: after reset, position 99 gives the
// same seed as position 10 did. The counter starts at 1, so the first seed is 2 + 2^62. The high
// bit keeps these seeds apart from the playing ones, which are a sample position combined with a
// 35-bit constant.
TEST(VoiceTrigger, StoppedTransportSeedsFollowTheHitCounterFromReset)
{
    Fixture f;
    const uint64_t first = f.voices->hitSeed(f.context, 10);
    const uint64_t second = f.voices->hitSeed(f.context, 10);
    EXPECT_EQ(first, ((uint64_t{1} | (uint64_t{1} << 61)) * 2));
    EXPECT_NE(first, second);
    f.voices->reset();
    EXPECT_EQ(f.voices->hitSeed(f.context, 99), first);

    f.context.transportPlaying = true;
    f.context.projectPosition = 5000;
    f.context.chunkStart = 200;
    // Here 5000 + (260 - 200) = 5060 is the hit's project position, which is then combined with
    // the constant by exclusive or.
    EXPECT_EQ(f.voices->hitSeed(f.context, 260), uint64_t{5060} ^ 0x5deece66dULL);
}

TEST(VoiceTrigger, EachLayerAndInstanceDrawsItsOwnHumanise)
{
    // The offsets of a hit are a fixed function of the hit's seed, the instance's seed and the
    // layer, so that a saved project renders the same humanise in every build.
    auto trigger = [](uint64_t instanceSeed)
    {
        auto f = std::make_unique<Fixture>();
        f->settings.mode = 1;
        f->settings.humaniseLevelDb = 6.0;
        f->settings.humanisePitchCents = 100.0;
        f->settings.humaniseTimeMs = 5.0;
        for (auto& layer : f->settings.layers)
            layer = toneLayer();
        // One layer uses another source, yet the loop below checks noiseSeed on all four: the seed
        // is drawn whether or not the layer plays noise.
        f->settings.layers[1].source = kNqSourceNoise;
        f->context.transportPlaying = true;
        f->context.humaniseSeed = instanceSeed;
        f->hit(5000.0, 5000);
        return f;
    };
    const uint64_t instance = 0xabcdef0123ULL;
    const auto f = trigger(instance);
    // Neither chunkStart nor projectPosition is set, and the expected value needs them to cancel
    // out, leaving the hit position 5000 itself as the project position.
    const uint64_t m = uint64_t{5000} ^ 0x5deece66dULL;
    for (uint64_t j = 0; j < 4; ++j)
    {
        // The order of mixing is part of the contract: first the hit, then the instance, then the
        // layer. After that each quantity has its own number: 1 for level, 2 for pitch, 3 for time
        // and 5 for the noise seed. Changing the order or a number changes how existing projects
        // sound, even though every draw stays in range.
        const uint64_t d = splitMix64(splitMix64(splitMix64(m) ^ instance) ^ j);
        const VoiceStartParams& p = f->newest(static_cast<int32_t>(j))->params;
        // The time offset is a draw in [-1, 1) times 5 ms times 48 samples per ms, so at most 240
        // samples. Level and pitch scale their draws the same way, in decibels and in cents.
        EXPECT_DOUBLE_EQ(p.start, 5000.0 + unitSigned(splitMix64(d ^ 3)) * 5.0 * 48.0) << j;
        EXPECT_NEAR(p.gain, std::pow(10.0, unitSigned(splitMix64(d ^ 1)) * 6.0 / 20.0), 1e-12) << j;
        EXPECT_NEAR(p.pitch, std::exp2(unitSigned(splitMix64(d ^ 2)) * 100.0 / 1200.0), 1e-12) << j;
        EXPECT_EQ(p.noiseSeed, splitMix64(d ^ 5)) << j;
    }
    EXPECT_NE(f->newest(0)->params.start, f->newest(1)->params.start);

    const auto other = trigger(instance + 1);
    for (int32_t j = 0; j < 4; ++j)
        EXPECT_NE(other->newest(j)->params.start, f->newest(j)->params.start)
            << "another instance humanises differently, layer " << j;
}

// Only the pair of mode 0 and phaseAlign turns the time offset off, because a random shift would
// undo the alignment. Mode 1 varies even with phaseAlign set, as the third case shows.
TEST(VoiceTrigger, HumaniseTimeIsOffForPhaseAlignedLayering)
{
    struct Case
    {
        int32_t mode;
        bool phaseAlign;
        bool varies;
    };
    const Case cases[] = {{0, true, false}, {0, false, true}, {1, true, true}};
    for (const Case& c : cases)
    {
        Fixture f;
        f.settings.mode = c.mode;
        f.settings.phaseAlign = c.phaseAlign;
        f.settings.humaniseTimeMs = 10.0;
        f.settings.layers[0] = toneLayer();
        double minOffset = 1e9, maxOffset = -1e9;
        for (int32_t k = 0; k < 40; ++k)
        {
            const double base = 1000.0 + 2000.0 * k;
            f.hit(base, static_cast<int64_t>(base));
            const double offset = f.newest(0)->params.start - base;
            minOffset = std::min(minOffset, offset);
            maxOffset = std::max(maxOffset, offset);
        }
        // A setting of 10 ms allows 480 samples either way, a range of 960. Asking for a spread
        // above 200 over 40 hits shows real variation, and since the seeds are fixed by the hits,
        // the outcome is the same in every run.
        if (c.varies)
        {
            EXPECT_GE(minOffset, -480.0);
            EXPECT_LE(maxOffset, 480.0);
            EXPECT_GT(maxOffset - minOffset, 200.0) << c.mode << c.phaseAlign;
        }
        else
        {
            EXPECT_EQ(minOffset, 0.0);
            EXPECT_EQ(maxOffset, 0.0);
        }
    }
}

// Traces each value by hand. The nudges add up to 1.0 - 0.5 = 0.5 ms, or 24 samples, on top of a
// lookahead of 480. A curve value of 0.5 takes away half of the 24 dB velocity range, so the level
// is -6 - 12 = -18 dB, and invert makes the gain negative, about -0.126. Twelve semitones double
// the pitch, which turns the default 110 Hz start into 220 Hz.
TEST(VoiceTrigger, StartGainAndPitchFollowTheLayer)
{
    Fixture f;
    f.context.lookahead = 480;
    f.settings.nudgeMs = 1.0;
    NqLayerSettings l = toneLayer();
    l.nudgeMs = -0.5;
    l.levelDb = -6.0;
    l.velRangeDb = 24.0;
    l.invert = true;
    l.tuneSemitones = 12.0;
    f.settings.layers[2] = l;
    f.hit(1000.25, 1000, nullptr, 0.5);
    const VoiceStartParams& p = f.newest(2)->params;
    EXPECT_DOUBLE_EQ(p.start, 1000.25 + 480.0 + 24.0);
    EXPECT_NEAR(p.gain, -std::pow(10.0, (-6.0 - 12.0) / 20.0), 1e-12);
    EXPECT_DOUBLE_EQ(p.pitch, 2.0);
    EXPECT_DOUBLE_EQ(f.newest(2)->tone.f0, 220.0);
}

// Once an enabled layer is soloed, only soloed layers sound, and mute wins over solo. In the last
// case A is both soloed and muted and stays silent, while B plays through its own solo. A solo on
// a disabled layer must not count, or it would silence the whole instrument.
TEST(VoiceTrigger, SoloAndMuteChooseTheLayersThatSound)
{
    struct Case
    {
        const char* name;
        bool solo[4];
        bool mute[4];
        bool enabled[4];
        bool sounds[4];
    };
    const Case cases[] = {
        {"all", {}, {}, {true, true, true, true}, {true, true, true, true}},
        {"mute B", {}, {false, true}, {true, true, true, true}, {true, false, true, true}},
        {"solo C", {false, false, true}, {}, {true, true, true, true}, {false, false, true, false}},
        {"solo on a disabled layer is ignored",
         {true},
         {},
         {false, true, true, true},
         {false, true, true, true}},
        {"solo and mute",
         {true, true},
         {true},
         {true, true, true, true},
         {false, true, false, false}},
    };
    for (const Case& c : cases)
    {
        Fixture f;
        for (int32_t j = 0; j < 4; ++j)
        {
            f.settings.layers[j] = toneLayer();
            f.settings.layers[j].enabled = c.enabled[j];
            f.settings.layers[j].solo = c.solo[j];
            f.settings.layers[j].mute = c.mute[j];
        }
        f.hit(100.0, 100);
        for (int32_t j = 0; j < 4; ++j)
            EXPECT_EQ(f.activeCount(j), c.sounds[j] ? 1 : 0) << c.name << " layer " << j;
    }
}

// A hit is late when a voice's first sample, or the MIDI note, falls before `now`. A tone nudged
// by -1 ms would start at 952, before 1000; with a lookahead of 480 it starts at 1432 and is on
// time. Noise begins 64 samples before its start because of the width of its click, so it needs at
// least that much lookahead.
TEST(VoiceTrigger, LateWhenAVoiceOrTheNoteMustStartBeforeNow)
{
    struct Case
    {
        const char* name;
        int32_t source;
        int32_t lookahead;
        double layerNudgeMs;
        double globalNudgeMs;
        bool midi;
        bool late;
    };
    const Case cases[] = {
        {"tone on time", kNqSourceTone, 0, 0.0, 0.0, false, false},
        {"tone nudged early", kNqSourceTone, 0, -1.0, 0.0, false, true},
        {"tone nudged early within the lookahead", kNqSourceTone, 480, -1.0, 0.0, false, false},
        {"noise needs 64 samples ahead", kNqSourceNoise, 0, 0.0, 0.0, false, true},
        {"noise with lookahead", kNqSourceNoise, 64, 0.0, 0.0, false, false},
        // The voice itself stays on time (+1 -1 ms); only the note is early.
        {"midi note in the past", kNqSourceTone, 0, 1.0, -1.0, true, true},
        {"midi note on time", kNqSourceTone, 0, 0.0, 0.0, true, false},
    };
    for (const Case& c : cases)
    {
        Fixture f;
        f.context.lookahead = c.lookahead;
        NqLayerSettings l = toneLayer();
        l.source = c.source;
        // The voice moves by both nudges but the note only by the global one. With +1 and -1 ms
        // the voice stays at 1000 while the note falls at 952, which alone makes the hit late.
        l.nudgeMs = c.layerNudgeMs;
        f.settings.layers[0] = l;
        f.settings.nudgeMs = c.globalNudgeMs;
        f.settings.midiOut = c.midi;
        NqMidiOutput midi;
        // The MIDI output is handed over in every case, so it is the midiOut setting, not the
        // pointer, that decides whether the note counts.
        EXPECT_EQ(f.hit(1000.0, 1000, &midi), c.late) << c.name;
    }
}

// Both layers decay naturally, so their voices have no end of their own and a voice that
// disappears must have been choked. Only layer 0 has choke set; layer 1 shows that the choke does
// not reach other layers.
TEST(VoiceTrigger, ChokeFadesTheLayersEarlierVoicesFromTheNewStart)
{
    Fixture f;
    f.context.lookahead = 240;
    NqLayerSettings a = toneLayer();
    a.choke = true;
    a.decayNatural = true;
    f.settings.layers[0] = a;
    NqLayerSettings b = toneLayer();
    b.decayNatural = true;
    f.settings.layers[1] = b;

    f.hit(100.0, 100);
    const uint64_t firstSerial = f.newest(0)->serial;
    f.hit(2000.5, 2000);
    // The fade is tied to the new voice's real start, lookahead and fraction included, not to the
    // hit. It runs 10 ms, from 2240.5 to 2720.5, so the old voice sounds on until the new one
    // takes over.
    const double newStart = 2000.5 + 240.0;
    for (int32_t i = 0; i < kNqVoicesPerLayer; ++i)
    {
        const NqVoice& v = f.voices->voice(0, i);
        if (v.active && v.serial == firstSerial)
        {
            EXPECT_DOUBLE_EQ(v.fadeStart, newStart);
            EXPECT_DOUBLE_EQ(v.fadeLength, 480.0);
        }
    }
    for (int32_t i = 0; i < kNqVoicesPerLayer; ++i)
        EXPECT_EQ(f.voices->voice(1, i).fadeLength, 0.0) << "other layers are untouched";

    // Rendered: the old voice sounds until the new start, falls linearly and then ends.
    std::vector<double> l, r;
    f.render(0, 4000, 128, l, r);
    EXPECT_EQ(f.activeCount(0), 1);
    // Each hit starts one voice on layer 0 and then one on layer 1, so the two voices of layer 0
    // have serials two apart.
    EXPECT_EQ(f.newest(0)->serial, firstSerial + 2); // the new voice of layer A
    EXPECT_EQ(f.activeCount(1), 2);

    // A voice whose fade already ends sooner keeps it.
    NqVoice v;
    v.active = true;
    // What counts is where a fade ends. The first ends at 196; the second would end at 630 and is
    // ignored; the third ends at 48 and replaces the first. A later choke can therefore shorten a
    // fade but never prolong it.
    fadeOutVoice(v, 100.0, 96.0);
    fadeOutVoice(v, 150.0, 480.0);
    EXPECT_EQ(v.fadeStart, 100.0);
    fadeOutVoice(v, 0.0, 48.0);
    EXPECT_EQ(v.fadeStart, 0.0);
    EXPECT_EQ(v.fadeLength, 48.0);
}

// Renders the same voice twice, once alone and once choked at 1000, and checks the ratio sample by
// sample. The fade factor is still 1 at sample 1000, is 0.5 at 1240 and reaches 0 at 1480.
TEST(VoiceTrigger, ChokedVoiceIsSilentTenMillisecondsAfterTheNewStart)
{
    // Only the old voice on the layer (the new one is muted by a zero level via gain 0).
    Fixture f;
    NqLayerSettings a = toneLayer();
    a.choke = true;
    a.decayNatural = true;
    a.toneStartHz = a.toneEndHz = 1000.0;
    f.settings.layers[0] = a;
    f.hit(0.0, 0);
    std::vector<double> before, r;
    f.render(0, 3000, 3000, before, r);

    Fixture g;
    g.settings.layers[0] = a;
    g.hit(0.0, 0);
    // A voice takes its gain when it is triggered, so this change reaches only the second hit. At
    // -400 dB the new voice has a gain of 1e-20 but still chokes the old one.
    g.settings.layers[0].levelDb = -400.0; // the choking voice is inaudible
    g.hit(1000.0, 0);
    std::vector<double> after;
    g.render(0, 3000, 256, after, r);
    for (int32_t i = 0; i <= 1000; ++i)
        ASSERT_NEAR(after[i], before[i], 1e-12) << i;
    for (int32_t i = 1001; i < 1480; ++i)
        ASSERT_NEAR(after[i], before[i] * (1.0 - (i - 1000) / 480.0), 1e-12) << i;
    // The bound is not exactly zero because the choking voice is still there, at a gain of 1e-20.
    for (int32_t i = 1480; i < 3000; ++i)
        ASSERT_NEAR(after[i], 0.0, 1e-15) << i;
}

// Two limits work together. Above eight voices each new hit fades the oldest voice that is not yet
// fading, over 96 samples. When the pool of ten places is full, the oldest voice is cut and its
// place reused. Nothing is rendered between the hits, so fading voices keep their places: 9 voices
// after hit 9, 10 after hit 10, and still 10 after hit 11.
TEST(VoicePool, NinthVoiceFadesTheOldestAndAFullPoolCutsIt)
{
    Fixture f;
    NqLayerSettings l = toneLayer();
    l.decayNatural = true; // endless: nothing ends by itself
    f.settings.layers[3] = l;

    struct Step
    {
        int32_t hitNumber;
        uint64_t fadedSerial; // 0: none newly faded
        int32_t active;
    };
    const Step steps[] = {
        {8, 0, 8}, {9, 1, 9}, {10, 2, 10}, {11, 3, 10}, // the 11th reuses voice 1 at once
    };
    int32_t hits = 0;
    for (const Step& s : steps)
    {
        // The steps build on one another in the same pool, so hitNumber is a running total and
        // must rise from step to step.
        while (hits < s.hitNumber)
        {
            ++hits;
            f.hit(100.0 * hits, 100 * hits);
        }
        EXPECT_EQ(f.activeCount(3), s.active) << s.hitNumber;
        if (s.fadedSerial != 0)
            for (int32_t i = 0; i < kNqVoicesPerLayer; ++i)
            {
                const NqVoice& v = f.voices->voice(3, i);
                if (v.serial == s.fadedSerial)
                {
                    EXPECT_DOUBLE_EQ(v.fadeStart, 100.0 * s.hitNumber) << s.hitNumber;
                    EXPECT_DOUBLE_EQ(v.fadeLength, 96.0);
                }
            }
    }
    for (int32_t i = 0; i < kNqVoicesPerLayer; ++i)
        EXPECT_NE(f.voices->voice(3, i).serial, 1u) << "the oldest was cut and reused";
}

// Serial 1 ends during the render and frees its place for a later hit, so the order of places no
// longer follows age. Hit 12 meets a full pool and must cut serial 2. Choosing by place instead of
// by serial could cut serial 3, and the two last checks tell the cases apart.
TEST(VoicePool, AFullPoolCutsTheOldestVoiceWhereverItSits)
{
    // The first voice ends early, so the oldest voice of the full pool is not in the first
    // place of the pool.
    Fixture f;
    NqLayerSettings endless = toneLayer();
    endless.decayNatural = true;
    NqLayerSettings shortVoice = toneLayer();
    shortVoice.decayMs = 1.0;
    f.settings.layers[0] = shortVoice;
    f.hit(100.0, 100); // serial 1, ends at 180
    f.settings.layers[0] = endless;
    f.hit(200.0, 200); // serial 2: now the oldest
    std::vector<double> left, right;
    f.render(0, 512, 512, left, right);
    ASSERT_EQ(f.activeCount(0), 1);
    // These nine hits join serial 2 and fill the ten places exactly. The loop variable equals the
    // serial each voice receives, since two hits came before.
    for (int32_t k = 3; k <= 11; ++k)
        f.hit(100.0 * k, 100 * k);
    ASSERT_EQ(f.activeCount(0), kNqVoicesPerLayer);

    f.hit(1200.0, 1200);
    bool second = false, third = false;
    for (int32_t i = 0; i < kNqVoicesPerLayer; ++i)
    {
        second = second || f.voices->voice(0, i).serial == 2;
        third = third || f.voices->voice(0, i).serial == 3;
    }
    EXPECT_FALSE(second) << "the oldest voice was cut";
    EXPECT_TRUE(third);
}

// There are two sets of gains. The pan gains follow cos and sin of (pan + 1) * pi/4, times the
// square root of 2, so that the centre gives 1 on both sides: 0.5 gives the angle 0.375 pi. The
// balance gains only lower the far side: 0.5 leaves the right at 1 and halves the left. A pan of 3
// is limited to 1, and the voice's gain of 0.5 is already contained in all four values.
TEST(VoiceRender, PanLawAndBalanceGains)
{
    struct Case
    {
        double pan;
        double panL, panR, balL, balR;
    };
    const double s2 = std::numbers::sqrt2;
    const Case cases[] = {
        {0.0, 1.0, 1.0, 1.0, 1.0},
        {-1.0, s2, 0.0, 1.0, 0.0},
        {1.0, 0.0, s2, 0.0, 1.0},
        {0.5, std::cos(0.375 * std::numbers::pi) * s2, std::sin(0.375 * std::numbers::pi) * s2, 0.5,
         1.0},
        {-0.5, std::cos(0.125 * std::numbers::pi) * s2, std::sin(0.125 * std::numbers::pi) * s2,
         1.0, 0.5},
        {3.0, 0.0, s2, 0.0, 1.0},
    };
    for (const Case& c : cases)
    {
        VoiceStartParams p;
        p.pan = c.pan;
        p.gain = 0.5;
        NqVoice v;
        startVoice(v, p, 1, 0);
        EXPECT_NEAR(v.panL, 0.5 * c.panL, 1e-12) << c.pan;
        EXPECT_NEAR(v.panR, 0.5 * c.panR, 1e-12) << c.pan;
        EXPECT_NEAR(v.balL, 0.5 * c.balL, 1e-12) << c.pan;
        EXPECT_NEAR(v.balR, 0.5 * c.balR, 1e-12) << c.pan;
    }
}

TEST(VoiceRender, OneChannelSourceIsPannedOnStereoAndTakesTheGainOnMono)
{
    Fixture f;
    NqLayerSettings l = toneLayer();
    l.pan = 0.5;
    l.levelDb = -6.0;
    f.settings.layers[0] = l;
    f.hit(10.0, 0);
    std::vector<double> left, right;
    f.render(0, 2000, 2000, left, right);

    Fixture m;
    m.settings.layers[0] = l;
    m.hit(10.0, 0);
    std::vector<double> mono(2000, 0.0);
    // A null right channel selects mono output, where the source takes the plain gain instead of a
    // pan gain.
    m.voices->render(0, 2000, mono.data(), nullptr);

    const NqVoice& v = *f.newest(0);
    const double g = v.params.gain;
    double energy = 0.0;
    for (int32_t i = 0; i < 2000; ++i)
    {
        // With a source s, left is s * panL, right is s * panR and mono is s * g. Multiplying
        // crosswise compares them without a division, so the check would also hold at a hard pan,
        // where one gain is 0.
        ASSERT_NEAR(left[i] * v.panR, right[i] * v.panL, 1e-12) << i;
        ASSERT_NEAR(mono[i] * v.panL, left[i] * g, 1e-12) << i;
        energy += left[i] * left[i];
    }
    // Silence would satisfy both equations above, so the energy shows that something was rendered.
    EXPECT_GT(energy, 1.0);
}

// With a start of 1000.25 the first sounding sample is 1001, and it is already 0.75 samples into
// the tone. Taking that sample as time zero would shift the phase by a fraction of a sample, far
// more than the bound of 1e-9 allows.
TEST(VoiceRender, ToneFollowsItsFractionalStartTime)
{
    // Phase-aligned layering depends on the tone's time zero lying exactly on the fractional
    // start, not on the first rendered sample.
    const NqEnvelope envelope{0.0, 0.0, 0.1, false, false};
    for (const double start : {1000.0, 1000.25, 1000.75})
    {
        Fixture f;
        f.settings.layers[0] = toneLayer();
        f.hit(start, 1000);
        std::vector<double> mono(4000, 0.0);
        f.voices->render(0, 4000, mono.data(), nullptr);

        ToneVoice reference;
        // The reference uses default tone settings, so the test also needs the layer's own
        // defaults to describe the same tone.
        setupToneVoice(reference, NqToneSettings{}, kRate, 1.0);
        for (int32_t i = 0; i < 4000; ++i)
        {
            const double t = (i - start) / kRate;
            const double expected =
                i < std::ceil(start) ? 0.0 : toneSample(reference, t) * voiceEnvelope(envelope, t);
            ASSERT_NEAR(mono[static_cast<size_t>(i)], expected, 1e-9) << start << " at " << i;
        }
    }
}

TEST(VoiceRender, AVoiceStartingAfterTheChunkKeepsItsPosition)
{
    // Chunked rendering must give the same signal as one long chunk, whichever chunk a voice
    // starts in.
    for (int32_t source : {kNqSourceTone, kNqSourceNoise})
    {
        auto run = [&](int32_t chunk)
        {
            Fixture f;
            NqLayerSettings l = toneLayer();
            l.source = source;
            l.hpHz = 100.0;
            f.settings.layers[0] = l;
            f.context.lookahead = 480;
            f.hit(300.0, 0); // starts at 780, several chunks ahead
            const int64_t renderPos = f.newest(0)->renderPos;
            std::vector<double> first(64, 0.0), firstR(64, 0.0);
            // The first 64 samples end well before the voice, which begins at 780, or at 716 for
            // noise. Its render position must stay where it was: moving it on would make the voice
            // start late or run out of step with its filter state.
            f.voices->render(0, 64, first.data(), firstR.data());
            EXPECT_EQ(f.newest(0)->renderPos, renderPos) << "the loop did not run";
            std::vector<double> left, right;
            f.render(64, 6000 - 64, chunk, left, right);
            // Putting the first chunk back in front makes each index an absolute sample position
            // again, which the checks below rely on.
            left.insert(left.begin(), first.begin(), first.end());
            return left;
        };
        const std::vector<double> whole = run(6000);
        const std::vector<double> chunked = run(64);
        ASSERT_EQ(whole.size(), chunked.size());
        for (size_t i = 0; i < whole.size(); ++i)
            ASSERT_NEAR(whole[i], chunked[i], 1e-12) << source << " at " << i;
        // Noise starts half a click width before the nominal start, at 780 - 64 = 716. The sample
        // before the first one must be exactly 0 in both cases.
        const int32_t first = source == kNqSourceTone ? 780 : 780 - kClickHalfWidth;
        EXPECT_EQ(whole[static_cast<size_t>(first - 1)], 0.0);
        double energy = 0.0;
        for (size_t i = 780; i < 1500; ++i)
            energy += whole[i] * whole[i];
        EXPECT_GT(energy, 1e-6) << source;
    }
}

// A noise voice carries history in its filters, so one that starts late cannot simply begin in the
// middle. Sample 1010 must sound just as it does in a voice running since 936, which means that
// the 74 missed samples have to pass through the filters at the start without being heard.
TEST(VoiceRender, LateNoiseVoiceContinuesAsIfStartedOnTime)
{
    auto run = [](int64_t now)
    {
        VoiceStartParams p;
        p.source = kNqSourceNoise;
        p.start = 1000.0;
        p.now = now;
        p.decay = 0.05;
        NqVoice v;
        // No NqVoices is prepared here, so the tables that a noise voice reads are built directly,
        // before startVoice.
        prepareToneNoiseTables();
        startVoice(v, p, 1, 0);
        std::vector<double> out;
        for (int64_t i = v.renderPos; i < 1400; ++i)
            out.push_back(renderNoiseVoice(v.noise, i));
        return out;
    };
    const std::vector<double> onTime = run(0); // renders from 936
    const std::vector<double> late = run(1010);
    ASSERT_EQ(onTime.size(), late.size() + (1010 - 936));
    for (size_t i = 0; i < late.size(); ++i)
        ASSERT_DOUBLE_EQ(late[i], onTime[i + (1010 - 936)]) << i;
}

// A voice with natural decay gets the marker kNqEndlessVoice as its end and leaves only by being
// stopped, faded or cut. The other layer's voice ends where its envelope reaches -100 dB, after
// 5/3 of its 100 ms decay, about sample 8000, well within the second rendered here.
TEST(VoiceRender, EndlessVoicesStayUntilStopped)
{
    Fixture f;
    NqLayerSettings l = toneLayer();
    l.decayNatural = true;
    f.settings.layers[0] = l;
    NqLayerSettings n = toneLayer(); // ends after 100 ms * 5/3
    f.settings.layers[1] = n;
    f.hit(0.0, 0);
    EXPECT_EQ(f.newest(0)->endSample, kNqEndlessVoice);
    EXPECT_EQ(f.newest(1)->endSample, static_cast<int64_t>(std::ceil(0.1 * 5.0 / 3.0 * kRate)));
    std::vector<double> left, right;
    f.render(0, 48000, 512, left, right);
    EXPECT_EQ(f.voices->activeVoices(0), 1);
    EXPECT_EQ(f.voices->activeVoices(1), 0);

    f.hit(60000.0, 48000);
    // Removes only voices that have yet to begin: the one at 60000 goes, while the one started at
    // 0 is already sounding and stays.
    f.voices->stopVoicesStartingAfter(48000);
    EXPECT_EQ(f.activeCount(0), 1) << "the old voice started before now and stays";
    f.voices->stopAll();
    EXPECT_EQ(f.activeCount(0), 0);
}

// Velocity is continuous although zones have whole-number limits, so neighbours meet halfway, at
// 64.5, and both play there. A cross-fade of 8 spans 60.5 to 68.5 around that border, which leaves
// 69 outside it. In the middle each weight is cos 45 degrees, so the squares add up to 1. The
// outer edges have no neighbour to fade to and keep full weight.
TEST(ZoneSelection, VelocityBordersAndCrossfade)
{
    NqZoneSample sample;
    const NqZoneView twoZones[] = {{1, 64, &sample, 1}, {65, 127, &sample, 1}};
    struct Case
    {
        const char* name;
        double crossfade;
        double velocity;
        int32_t count;
        int32_t zone[2];
        double weight[2];
    };
    const double c45 = std::cos(std::numbers::pi / 4.0);
    const Case cases[] = {
        {"inside the lower zone", 0.0, 64.4, 1, {0}, {1.0}},
        {"shared border plays both", 0.0, 64.5, 2, {0, 1}, {1.0, 1.0}},
        {"cross-fade at the border", 8.0, 64.5, 2, {0, 1}, {c45, c45}},
        {"past the cross-fade", 8.0, 69.0, 1, {1}, {1.0}},
        {"bottom edge never fades", 8.0, 1.0, 1, {0}, {1.0}},
        {"top edge never fades", 8.0, 127.0, 1, {1}, {1.0}},
    };
    for (const Case& c : cases)
    {
        NqKitSlotView slot;
        slot.zones = twoZones;
        slot.zoneCount = 2;
        slot.velocityCrossfade = c.crossfade;
        int32_t zone[2] = {-1, -1};
        double weight[2] = {0.0, 0.0};
        ASSERT_EQ(selectZones(slot, c.velocity, zone, weight), c.count) << c.name;
        for (int32_t k = 0; k < c.count; ++k)
        {
            EXPECT_EQ(zone[k], c.zone[k]) << c.name;
            EXPECT_NEAR(weight[k], c.weight[k], 1e-12) << c.name;
        }
    }
}

// A zone without samples counts as a gap, and a velocity in a gap goes to the nearest limit of a
// filled zone. From 36 the distance is 16 down to 20 but 14 up to 50, so the upper zone wins. When
// no zone has samples the count is 0 and nothing may play.
TEST(ZoneSelection, NearestZoneAndZonesWithoutSamples)
{
    NqZoneSample sample;
    const NqZoneView zones[] = {{10, 20, &sample, 1}, {30, 40, nullptr, 0}, {50, 60, &sample, 1}};
    NqKitSlotView slot;
    slot.zones = zones;
    slot.zoneCount = 3;
    int32_t zone[2];
    double weight[2];
    struct Case
    {
        double velocity;
        int32_t zone;
    };
    // 35 lies in the empty zone: 15 from both neighbours, the first wins the tie.
    for (const Case c : {Case{5.0, 0}, Case{35.0, 0}, Case{36.0, 2}, Case{100.0, 2}})
    {
        ASSERT_EQ(selectZones(slot, c.velocity, zone, weight), 1) << c.velocity;
        EXPECT_EQ(zone[0], c.zone) << c.velocity;
        EXPECT_EQ(weight[0], 1.0);
    }
    NqZoneView empty[] = {{1, 127, nullptr, 0}};
    slot.zones = empty;
    slot.zoneCount = 1;
    EXPECT_EQ(selectZones(slot, 64.0, zone, weight), 0);
}

// Each counter steps through the samples and starts again at 0. The seven picks for zone 3 end on
// 0, so zone 35, which uses the same counter, continues with 1. Zone 4 still begins at 0.
TEST(VariationChoice, CycleRandomAndReset)
{
    RoundRobinState state;
    std::vector<int32_t> cycle;
    for (int32_t k = 0; k < 6; ++k)
        cycle.push_back(chooseVariation(state, 3, 3, false, 0));
    EXPECT_EQ(cycle, (std::vector<int32_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(chooseVariation(state, 3, 3, false, 0), 0);
    EXPECT_EQ(chooseVariation(state, 35, 3, false, 0), 1) << "zone 35 shares zone 3's counter";
    EXPECT_EQ(chooseVariation(state, 4, 3, false, 0), 0) << "other zones count on their own";

    state.reset();
    EXPECT_EQ(chooseVariation(state, 3, 3, false, 0), 0) << "a transport start restarts the cycle";

    // Random with two samples alternates strictly, whatever the draws.
    RoundRobinState r;
    int32_t previous = -1;
    for (uint64_t k = 0; k < 50; ++k)
    {
        // A random pick never repeats the one before it. With two samples only the other one is
        // left, so the result alternates whatever splitMix64 delivers.
        const int32_t pick = chooseVariation(r, 0, 2, true, splitMix64(k));
        if (previous >= 0)
        {
            EXPECT_NE(pick, previous) << k;
        }
        previous = pick;
    }
    // One sample: always 0, the state untouched.
    RoundRobinState one;
    EXPECT_EQ(chooseVariation(one, 0, 1, true, 12345), 0);
    EXPECT_EQ(one.lastPick[0], -1);
}

// A sample layer starts a voice only when there is a kit and its slot is playable. An unplayable
// slot must not advance the round robin either, or a failed sample would shift the order of
// variations: lastPick stays at -1 until the slot can play. Three hits then choose 0, 1 and 2.
TEST(VoiceTrigger, SampleLayersNeedAPlayableSlot)
{
    Fixture f;
    NqLayerSettings l = toneLayer();
    l.source = kNqSourceSample;
    f.settings.layers[0] = l;
    f.hit(100.0, 100);
    EXPECT_EQ(f.activeCount(0), 0) << "no kit";

    NqZoneSample samples[3];
    const NqZoneView zones[] = {{1, 127, samples, 3}};
    NqKitView kit;
    kit.generation = 7;
    kit.slots[0].zones = zones;
    kit.slots[0].zoneCount = 1;
    kit.slots[0].playable = false; // a failed sample
    f.context.kit = &kit;
    f.context.kitGeneration = 7;
    f.hit(200.0, 200);
    EXPECT_EQ(f.voices->roundRobin(0).lastPick[0], -1) << "an unplayable slot chooses nothing";

    kit.slots[0].playable = true;
    for (int32_t k = 0; k < 3; ++k)
        f.hit(300.0 + k, 300 + k);
    EXPECT_EQ(f.voices->roundRobin(0).lastPick[0], 2) << "variations chosen in turn";

    // With lookahead 0 a sample whose aligned onset lies after its data start must begin
    // before the hit: late. Without the offset it is on time.
    for (const double align : {200.0, 0.0})
    {
        // All three variations are changed, because the round robin decides which of them the next
        // hit uses. An offset of 200 puts the start of the data at 800, before `now` at 1000, so
        // the hit is late.
        for (NqZoneSample& zs : samples)
            zs.alignOffset = align;
        EXPECT_EQ(f.hit(1000.0, 1000), align > 0.0) << align;
    }
}

// The fields are attack, hold and decay in seconds, then full hold and natural decay. Attack is
// linear and decay exponential, 60 dB per decay time: 0.13 is one decay after the hold ends at
// 0.03 and gives 0.001. Times before the start and NaN give 0. A decay of 0 is treated as 0.1 ms,
// and a natural decay has the stand-by duration 1e30.
TEST(VoiceEnvelope, AttackHoldAndDecay)
{
    const NqEnvelope plain{0.01, 0.02, 0.1, false, false};
    struct Case
    {
        const char* name;
        NqEnvelope envelope;
        double t;
        double gain;
    };
    const Case cases[] = {
        {"before the start", plain, -1e-9, 0.0},
        {"not a number", plain, std::nan(""), 0.0},
        {"half the attack", plain, 0.005, 0.5},
        {"hold", plain, 0.02, 1.0},
        {"end of hold", plain, 0.03, 1.0},
        {"one decay: -60 dB", plain, 0.13, 0.001},
        {"duration: -100 dB", plain, 0.03 + 0.1 * 5.0 / 3.0, 1e-5},
        {"full hold", {0.01, 0.02, 0.1, true, false}, 10.0, 1.0},
        {"full hold still attacks", {0.01, 0.02, 0.1, true, false}, 0.005, 0.5},
        {"natural decay", {0.01, 0.02, 0.1, false, true}, 10.0, 1.0},
        {"decay floor 0.1 ms", {0.0, 0.0, 0.0, false, false}, 1e-4, 0.001},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(voiceEnvelope(c.envelope, c.t), c.gain, 1e-12) << c.name;
    EXPECT_DOUBLE_EQ(envelopeDuration(plain), 0.03 + 0.1 * 5.0 / 3.0);
    EXPECT_EQ(envelopeDuration({0.0, 0.0, 0.1, false, true}), 1e30);
}

TEST(VoiceEnvelope, PerSampleRunMatchesTheFormula)
{
    struct Case
    {
        const char* name;
        NqEnvelope envelope;
    };
    const Case cases[] = {
        {"attack, hold, decay", {0.002, 0.01, 0.05, false, false}},
        {"instant decay", {0.0, 0.0, 0.3, false, false}},
        {"natural", {0.001, 0.0, 0.05, false, true}},
        {"full hold", {0.001, 0.0, 0.05, true, false}},
    };
    for (const Case& c : cases)
    {
        NqEnvelopeRun run;
        initEnvelopeRun(run, c.envelope, kRate);
        // The run begins ten samples before time zero and takes every sample in order, so each
        // change from one section of the envelope to the next is crossed as it would be in
        // rendering.
        for (int64_t i = -10; i < 48000; ++i)
        {
            const double t = static_cast<double>(i) / kRate;
            const double exact = voiceEnvelope(c.envelope, t);
            // The tolerance shrinks with the expected value, so drift in the quiet tail counts as
            // much as at full level. After nearly a second a 50 ms decay is down to roughly 1e-59,
            // where a fixed bound would accept almost anything.
            ASSERT_NEAR(envelopeStep(run, c.envelope, t), exact, 1e-12 * exact + 1e-300)
                << c.name << " at " << i;
        }
    }
}

// The setting becomes an exponent of 4 to the power of the curve, limited to a setting of 1: 0
// gives 1, 1 gives 4, -1 gives 0.25, and 2 still gives 4.
TEST(ToneVoice, SweepCurveDriveAndNorm)
{
    struct Case
    {
        double curve;
        double k;
    };
    for (const Case c : {Case{0.0, 1.0}, Case{1.0, 4.0}, Case{-1.0, 0.25}, Case{2.0, 4.0}})
    {
        ToneVoice t;
        setupToneVoice(t, NqToneSettings{110.0, 52.0, 0.045, c.curve, 0.0}, kRate, 1.0);
        EXPECT_DOUBLE_EQ(t.curve, c.k) << c.curve;
    }
    // The usual curves skip the power function; they must agree with it.
    for (double curve : {0.0, 0.5, 1.0, -0.5})
    {
        ToneVoice exact, near;
        setupToneVoice(exact, NqToneSettings{300.0, 40.0, 0.05, curve, 0.0}, kRate, 1.0);
        // Adding 1e-12 misses the shortcut and takes the general power function, while changing
        // the sweep itself by far less than the tolerance.
        setupToneVoice(near, NqToneSettings{300.0, 40.0, 0.05, curve + 1e-12, 0.0}, kRate, 1.0);
        for (double t : {0.001, 0.01, 0.03, 0.049})
            EXPECT_NEAR(toneSample(exact, t), toneSample(near, t), 1e-8) << curve << " " << t;
    }
    ToneVoice full;
    // The pitch factor scales both ends of the sweep. At full drive the five harmonics have these
    // fixed weights, and the norm is 1 / 1.25, not one over their sum of 1.68.
    setupToneVoice(full, NqToneSettings{110.0, 52.0, 0.045, 0.5, 1.0}, kRate, 2.0);
    EXPECT_DOUBLE_EQ(full.f0, 220.0);
    EXPECT_DOUBLE_EQ(full.f1, 104.0);
    const double weights[5] = {1.0, 0.2, 0.3, 0.06, 0.12};
    for (int n = 0; n < 5; ++n)
        EXPECT_DOUBLE_EQ(full.h[n], weights[n]);
    EXPECT_DOUBLE_EQ(full.norm, 1.0 / 1.25);
}

// The phase must be the integral of the falling frequency; multiplying the current frequency by
// the time would be wrong during a sweep. At t = T this gives 50 * 0.04 + 150 * 0.02 = 5 cycles,
// and from there on the tone adds 50 cycles per second. Before time zero the result is 0.
TEST(ToneVoice, LinearSweepIsTheIntegralOfItsFrequency)
{
    const double f0 = 200.0, f1 = 50.0, T = 0.04;
    ToneVoice tone;
    setupToneVoice(tone, NqToneSettings{f0, f1, T, 0.0, 0.0}, kRate, 1.0);
    for (double t : {0.0, 0.001, 0.013, 0.039, 0.04, 0.05, 0.3})
    {
        const double tt = std::min(t, T);
        const double phase = f1 * tt + (f0 - f1) * (tt - tt * tt / (2.0 * T)) + (t - tt) * f1;
        EXPECT_NEAR(toneSample(tone, t), std::sin(2.0 * std::numbers::pi * phase), 1e-9) << t;
    }
    EXPECT_EQ(toneSample(tone, -0.001), 0.0);
}

// renderToneVoice carries state from one sample to the next, while toneSample computes each time
// afresh. The sweep takes 1440 samples and the other 22560 show how far the phasor drifts. The two
// need separate voices, and `fast` has to be called once per sample in order.
TEST(ToneVoice, PhasorFollowsTheDirectFormula)
{
    for (double drive : {0.0, 1.0})
    {
        ToneVoice fast, direct;
        const NqToneSettings s{150.0, 60.0, 0.03, 0.5, drive};
        setupToneVoice(fast, s, kRate, 1.0);
        setupToneVoice(direct, s, kRate, 1.0);
        double worst = 0.0;
        for (int64_t i = 0; i < 24000; ++i)
        {
            const double t = static_cast<double>(i) / kRate;
            worst = std::max(worst, std::fabs(renderToneVoice(fast, t) - toneSample(direct, t)));
        }
        EXPECT_LT(worst, 1e-9) << drive;
    }
}

// The guard lies at 0.45 * 48000 = 21600 Hz. A tone ending at 22000 is silent. One ending at 11000
// loses its second harmonic at 22000 and those above, yet keeps the norm of 1 / 1.25, so the level
// does not rise when harmonics drop out.
TEST(ToneVoice, HarmonicsFadeBelowTheNyquistGuard)
{
    struct Case
    {
        const char* name;
        double endHz;
        double drive;
        double expectedScale; // of sin(theta) after the sweep
    };
    const Case cases[] = {
        {"end above 0.45 fs is silent", 22000.0, 0.0, 0.0},
        {"second and higher harmonics gone", 11000.0, 1.0, 1.0 / 1.25},
    };
    for (const Case& c : cases)
    {
        ToneVoice tone;
        setupToneVoice(tone, NqToneSettings{c.endHz, c.endHz, 0.001, 0.0, c.drive}, kRate, 1.0);
        for (double t : {0.01, 0.0123, 0.2})
        {
            // phaseAtT is the number of cycles completed during the sweep, so the phase after it
            // goes on from there. Removing whole turns keeps the argument of the sine small and
            // its rounding low.
            const double phase = (t - 0.001) * c.endHz + tone.phaseAtT;
            const double expected =
                std::sin(2.0 * std::numbers::pi * (phase - std::floor(phase))) * c.expectedScale;
            EXPECT_NEAR(toneSample(tone, t), expected, 1e-9) << c.name << " " << t;
        }
    }
}

// The click amount cross-fades: at 1 the noise has weight 0 and the seed cannot matter, at 0 only
// the noise is left.
TEST(NoiseVoice, ClickAmountGainAndAttack)
{
    auto render = [](double click, double attack, uint64_t seed, double widthOct)
    {
        VoiceStartParams p;
        p.source = kNqSourceNoise;
        p.start = 100.0;
        p.click = click;
        p.attack = attack;
        p.noiseSeed = seed;
        p.noiseWidthOct = widthOct;
        p.decayNatural = true; // full level one sample after an instant attack
        prepareToneNoiseTables();
        auto v = std::make_unique<NqVoice>();
        startVoice(*v, p, 1, 0);
        std::vector<double> out;
        for (int64_t i = v->firstSample; i < 400; ++i)
            out.push_back(renderNoiseVoice(v->noise, i));
        return std::make_pair(out, v->noise.clickGain);
    };
    // Only the click: the seed does not matter; only noise: it does.
    EXPECT_EQ(render(1.0, 0.0, 1, 1.5).first, render(1.0, 0.0, 2, 1.5).first);
    EXPECT_NE(render(0.0, 0.0, 1, 1.5).first, render(0.0, 0.0, 2, 1.5).first);
    double clickEnergy = 0.0;
    for (double x : render(1.0, 0.0, 1, 1.5).first)
        clickEnergy += x * x;
    EXPECT_GT(clickEnergy, 0.01);

    struct Case
    {
        double widthOct;
        double clickGain;
    };
    // The click gain makes up for the band-pass, which passes less of a short click the narrower
    // it is. A width of 1.5 octaves around 4000 Hz is about 4349 Hz and gives a gain of about
    // 1.76. The result is limited to between 1 and 200: 0.01 octaves would give about 275, and 8
    // octaves about 0.12.
    const double bw15 = 4000.0 * (std::exp2(0.75) - std::exp2(-0.75));
    for (const Case c :
         {Case{1.5, kRate / (2.0 * std::numbers::pi * bw15)}, Case{0.01, 200.0}, Case{8.0, 1.0}})
        EXPECT_NEAR(render(1.0, 0.0, 1, c.widthOct).second, c.clickGain, 1e-9) << c.widthOct;

    // A 5 ms attack scales the click by the envelope one sample in: (1/48000) / 0.005.
    const auto sharp = render(1.0, 0.0, 1, 1.5).first;
    const auto soft = render(1.0, 0.005, 1, 1.5).first;
    // The click takes a single envelope value, the one after one sample, for its whole length.
    // With a 5 ms attack that is 1/240, so both renders differ by one constant factor throughout.
    for (size_t i = 0; i < sharp.size(); ++i)
        ASSERT_NEAR(soft[i], sharp[i] * (1.0 / 48000.0) / 0.005, 1e-12) << i;
}

TEST(NoiseVoice, NoiseFollowsItsClickTimeNotTheEngineClock)
{
    // The same seed gives the same burst wherever the voice starts: the noise index counts
    // from the click, and the click from the fractional start.
    auto render = [](double start, double click)
    {
        VoiceStartParams p;
        p.source = kNqSourceNoise;
        p.start = start;
        p.click = click;
        p.decay = 0.005;
        p.noiseSeed = 77;
        prepareToneNoiseTables();
        auto v = std::make_unique<NqVoice>();
        startVoice(*v, p, 1, 0);
        std::vector<double> out;
        for (int64_t i = v->firstSample; i < v->firstSample + 800; ++i)
            out.push_back(renderNoiseVoice(v->noise, i));
        return out;
    };
    for (const double click : {0.0, 0.5})
    {
        // Both starts have the fraction 0.5, so the click kernel is read at the same points and
        // the bursts match exactly. Starts with different fractions would give a differently
        // shaped click.
        EXPECT_EQ(render(100.5, click), render(5100.5, click)) << click;
    }
}

TEST(VoiceTrigger, ANewKitFadesOnlyTheSampleVoicesOfTheOldOne)
{
    // A kit may be freed only once none of its sample voices plays; tone and noise voices
    // started while it was current do not hold it.
    Fixture f;
    NqLayerSettings sampleLayer = toneLayer();
    sampleLayer.source = kNqSourceSample;
    f.settings.layers[0] = sampleLayer;
    NqLayerSettings tone = toneLayer();
    tone.decayNatural = true;
    f.settings.layers[1] = tone;
    NqZoneSample sample;
    const NqZoneView zones[] = {{1, 127, &sample, 1}};
    NqKitView kit;
    kit.generation = 3;
    kit.slots[0] = NqKitSlotView{true, false, 0.0, zones, 1};
    f.context.kit = &kit;
    f.context.kitGeneration = 3;
    f.hit(100.0, 100);
    ASSERT_EQ(f.activeCount(0), 1);
    EXPECT_TRUE(f.voices->hasSampleVoicesOf(3));
    EXPECT_FALSE(f.voices->hasSampleVoicesOf(4));

    // Generation 4 owns no voice here, so nothing may change. The next call, for generation 3,
    // fades the sample voice from 100 to 196, so that rendering 512 samples ends it.
    f.voices->fadeKitGeneration(4, 100.0, 96.0);
    EXPECT_EQ(f.newest(0)->fadeLength, 0.0) << "another generation";
    f.voices->fadeKitGeneration(3, 100.0, 96.0);
    EXPECT_EQ(f.newest(0)->fadeLength, 96.0);
    EXPECT_EQ(f.newest(1)->fadeLength, 0.0) << "the tone voice plays on";

    std::vector<double> left, right;
    f.render(0, 512, 512, left, right);
    EXPECT_FALSE(f.voices->hasSampleVoicesOf(3));
    EXPECT_EQ(f.voices->activeVoices(1), 1);
}

TEST(FastSine, SineAndCosineOfATurnMatchTheExactValues)
{
    // The reference takes the exact fraction of the turn, so that its own argument rounding
    // stays below 4e-16; whole turns, quarter points and phases far from zero all count.
    auto exact = [](double x, bool cosine)
    {
        // Arguments are in turns, not radians. Subtracting the nearest whole number leaves a
        // fraction between -0.5 and 0.5 without rounding, so errors seen here belong to the fast
        // sine and not to the reference.
        const double f = x - std::nearbyint(x);
        const double theta = 2.0 * std::numbers::pi * f;
        return cosine ? std::cos(theta) : std::sin(theta);
    };
    double worst = 0.0;
    auto check = [&](double x)
    {
        worst = std::max(worst, std::fabs(sinTwoPi(x) - exact(x, false)));
        worst = std::max(worst, std::fabs(cosTwoPi(x) - exact(x, true)));
    };
    for (int64_t k = -300000; k <= 300000; ++k)
        check(static_cast<double>(k) * 1e-5);
    for (const double x : {0.0, -0.0, 0.25, 0.5, 0.75, 1.0, -0.25, -0.5, 0.125, 1e-300, 1e6 + 0.3,
                           -7777.77, 123456789.123, std::nextafter(0.25, 0.0)})
        check(x);
    EXPECT_LT(worst, 1e-15);
    EXPECT_EQ(sinTwoPi(0.5), sinTwoPi(0.5)) << "not a number only from NaN";
    EXPECT_TRUE(std::isnan(sinTwoPi(std::nan(""))));
}

TEST(ToneVoice, BlockRenderFollowsTheDirectFormula)
{
    // The block form (fast sine in the sweep, the phasor after it) against toneSample at
    // t = (i - start) / rate, rendered in uneven blocks from a fractional start. A fault in the
    // fast sine, the curve variants or the anti-alias fade shows far above these bounds.
    struct Case
    {
        const char* name;
        NqToneSettings settings;
        double pitch;
        double start;
    };
    const Case cases[] = {
        {"default curve", {110.0, 52.0, 0.045, 0.5, 0.0}, 1.0, 100.25},
        {"linear", {300.0, 40.0, 0.05, 0.0, 0.0}, 1.0, 0.0},
        {"fast drop", {300.0, 40.0, 0.05, 1.0, 0.0}, 1.3, 7.5},
        {"slow drop", {300.0, 40.0, 0.05, -0.5, 0.0}, 1.0, 3.75},
        {"any other curve", {500.0, 60.0, 0.03, 0.3, 0.0}, 0.8, 11.1},
        {"rising, full drive", {80.0, 400.0, 0.02, 0.5, 1.0}, 1.0, 5.5},
        {"harmonics fading near the guard", {20000.0, 3000.0, 0.05, -1.0, 1.0}, 1.0, 2.0},
        {"start above the guard", {23000.0, 60.0, 0.04, 0.5, 0.0}, 1.0, 0.5},
        {"sweep shorter than a sample", {200.0, 100.0, 0.0, 0.5, 0.5}, 1.0, 0.0},
    };
    const int32_t blocks[] = {1, 37, 256, 100, 5, 256, 256, 13};
    for (const Case& c : cases)
    {
        ToneVoice fast, direct, perSample;
        setupToneVoice(fast, c.settings, kRate, c.pitch);
        setupToneVoice(direct, c.settings, kRate, c.pitch);
        setupToneVoice(perSample, c.settings, kRate, c.pitch);
        double sweepWorst = 0.0, steadyWorst = 0.0;
        // For a fractional start such as 100.25 this sample lies before time zero and has to be
        // exactly 0. For a whole start such as 2.0 it is time zero itself.
        int64_t i = static_cast<int64_t>(std::floor(c.start)); // one sample before time zero
        double out[256];
        // One round is 924 samples, so eight cover 7392, about 154 ms. The longest sweep takes 50
        // ms, so each case also runs well into the steady part.
        for (int32_t round = 0; round < 8; ++round)
            for (const int32_t n : blocks)
            {
                renderToneBlock(fast, c.start, i, n, out);
                for (int32_t m = 0; m < n; ++m)
                {
                    const double t = (static_cast<double>(i + m) - c.start) / kRate;
                    const double error = std::fabs(out[m] - toneSample(direct, t));
                    // Errors are kept apart by section, since the sweep uses the fast sine and the
                    // part after it the phasor, and the two have different bounds.
                    double& worst = t < direct.sweepTime ? sweepWorst : steadyWorst;
                    worst = std::max(worst, error);
                    if (t < 0.0)
                    {
                        ASSERT_EQ(out[m], 0.0) << c.name;
                    }
                    // After the sweep both forms run the same phasor.
                    const double single = renderToneVoice(perSample, t);
                    if (t >= direct.sweepTime)
                    {
                        ASSERT_EQ(out[m], single) << c.name << " at " << i + m;
                    }
                }
                i += n;
            }
        // Rounding of the phase (not the sine) bounds the sweep: a few ulps of up to phaseAtT
        // cycles.
        EXPECT_LT(sweepWorst, 1e-13 + 4e-15 * direct.phaseAtT) << c.name;
        EXPECT_LT(steadyWorst, 1e-9) << c.name;
    }
}

TEST(NoiseVoice, BlockAndPerSampleFormsFollowTheFormula)
{
    // A literal noise voice (exact envelope, the 129 taps summed in plain order, the band-pass)
    // against the per-sample form and the block form, the latter in uneven blocks mixed with
    // single samples.
    struct Case
    {
        double start;
        double click;
        double attack;
        double decay;
        int64_t now;
    };
    const Case cases[] = {
        {1000.3, 0.5, 0.0, 0.008, 0},
        {1000.0, 0.0, 0.002, 0.05, 0},
        {500.75, 1.0, 0.0, 0.02, 0},
        {2000.5, 0.3, 0.001, 0.01, 1990},
    };
    for (const Case& c : cases)
    {
        VoiceStartParams p;
        p.source = kNqSourceNoise;
        p.start = c.start;
        p.now = c.now;
        p.click = c.click;
        p.attack = c.attack;
        p.decay = c.decay;
        p.noiseSeed = 4242;
        prepareToneNoiseTables();
        auto single = std::make_unique<NqVoice>();
        auto block = std::make_unique<NqVoice>();
        auto onTime = std::make_unique<NqVoice>();
        startVoice(*single, p, 1, 0);
        startVoice(*block, p, 1, 0);
        VoiceStartParams early = p;
        early.now = 0;
        // This voice is never rendered. It supplies the coefficients, seed and click time of an
        // on-time start, and it keeps its first sample even in the case where the other two start
        // late at 1990.
        startVoice(*onTime, early, 1, 0);

        // The literal form, started on time.
        const NoiseVoice& nv = onTime->noise;
        // A copy, taken before anything has been filtered, gives the literal form its own filter
        // state with the same coefficients.
        PalvoroNQ::Biquad bp = nv.bandPass;
        std::vector<float> inputs;
        auto literal = [&](int64_t i)
        {
            double n = 0.0;
            // The noise is drawn 64 samples ahead, because the filter of 129 taps has its centre
            // at the 65th. The index is 0 at the click time, which ties the sequence to the click
            // and not to the engine clock.
            if (i + 64 >= nv.clickTime)
            {
                const double e =
                    voiceEnvelope(nv.envelope, (static_cast<double>(i + 64) - c.start) / kRate);
                const auto index = static_cast<uint64_t>(i - nv.clickTime + 64);
                n = e * unitSigned(splitMix64((index * 0x9e3779b97f4a7c15ULL) ^ nv.seed));
            }
            double click = 0.0;
            const double d = std::fabs(static_cast<double>(i) - c.start);
            if (d < 64.0)
                click = PalvoroNQ::sincKernelAt(clickKernelTable(), d) * clickKernelNorm() *
                        voiceEnvelope(nv.envelope, 1.0 / kRate);
            inputs.push_back(static_cast<float>((1.0 - nv.clickAmount) * n));
            double y = 0.0;
            for (int32_t j = 0; j < kClickTaps; ++j)
            {
                const auto k = static_cast<int64_t>(inputs.size()) - kClickTaps + j;
                // The taps run from the oldest input to the newest, and positions before the first
                // input count as silence.
                y += k >= 0 ? static_cast<double>(nv.fir[j]) * inputs[static_cast<size_t>(k)] : 0.0;
            }
            // Only the noise passes through the long filter. The click is added after it, and the
            // band-pass then shapes both together.
            return PalvoroNQ::processBiquad(bp, nv.clickGain * nv.clickAmount * click + y);
        };
        // Feeds the literal form the samples that a late voice skips, so that its history matches
        // when the comparison begins. The return values are of no use here.
        for (int64_t i = onTime->firstSample; i < single->renderPos; ++i)
            (void)literal(i);

        const int32_t blocks[] = {1, 200, 1, 1, 64, 256, 3, 256, 129};
        int64_t i = block->renderPos;
        ASSERT_EQ(i, single->renderPos);
        double scale = 0.0, worst = 0.0;
        double out[kNoiseBlock];
        for (int32_t round = 0; round < 3; ++round)
            for (const int32_t n : blocks)
            {
                // Single samples use the other function on the same voice, so both forms must
                // leave the shared state alike for the next block to continue correctly.
                if (n == 1)
                    out[0] = renderNoiseVoice(block->noise, i);
                else
                    renderNoiseBlock(block->noise, i, n, out);
                for (int32_t m = 0; m < n; ++m)
                {
                    // The two real forms must agree to the last bit, while the literal form adds
                    // in another order and is held to a bound relative to the peak. The check on
                    // `scale` after the loop makes sure the voice sounded at all.
                    ASSERT_EQ(out[m], renderNoiseVoice(single->noise, i + m))
                        << c.start << " at " << i + m;
                    const double exact = literal(i + m);
                    scale = std::max(scale, std::fabs(exact));
                    worst = std::max(worst, std::fabs(out[m] - exact));
                }
                i += n;
            }
        EXPECT_GT(scale, 1e-3) << c.start;
        EXPECT_LT(worst, 1e-12 * scale) << c.start;
    }
}

// The fade runs from 1000.5 to 1480.5. Sample 1480 is 479.5 samples into it and still sounds at
// 1/960 of its level; 1481 is the first at or beyond 480 and is silent. The chunk sizes put that
// point at different places within a chunk.
TEST(VoiceRender, AFadeScalesTheVoiceAndEndsItWhereItCompletes)
{
    // A choke from a fractional time: the factor falls linearly from the fade start, and the
    // voice stops at the first sample whose distance reaches the fade length, in whichever
    // chunk that lies.
    for (const int32_t chunk : {64, 333, 4000})
    {
        Fixture f;
        f.settings.layers[0] = toneLayer();
        f.hit(100.0, 100);
        const double fadeStart = 1000.5;
        // The choke is called directly, without a new hit, so the output contains the fading voice
        // alone.
        f.voices->chokeLayer(0, fadeStart);
        const NqVoice& v = *f.newest(0);
        ASSERT_EQ(v.fadeLength, 480.0);
        // The gain is copied before rendering, since the voice ends on the way and newest would
        // then find nothing.
        const double gain = v.params.gain;
        std::vector<double> mono(4000, 0.0);
        for (int32_t a = 0; a < 4000; a += chunk)
            f.voices->render(a, std::min(chunk, 4000 - a), mono.data() + a, nullptr);

        ToneVoice reference;
        setupToneVoice(reference, NqToneSettings{}, kRate, 1.0);
        const NqEnvelope envelope{0.0, 0.0, 0.1, false, false};
        for (int32_t i = 0; i < 4000; ++i)
        {
            const double t = (i - 100.0) / kRate;
            const double into = i - fadeStart;
            const double factor = into >= 480.0 ? 0.0 : (into > 0.0 ? 1.0 - into / 480.0 : 1.0);
            const double expected =
                i < 100 ? 0.0
                        : toneSample(reference, t) * voiceEnvelope(envelope, t) * factor * gain;
            ASSERT_NEAR(mono[static_cast<size_t>(i)], expected, 1e-9) << chunk << " at " << i;
        }
        EXPECT_EQ(f.activeCount(0), 0) << chunk;
    }
}

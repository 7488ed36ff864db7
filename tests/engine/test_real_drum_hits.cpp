// Detection and onsets on recorded drums: short cuts of real samples (support/real-drums, see
// the README there for their kits and licences) placed as a drummer plays them, through the
// engine with its default settings.
#include "engine/Detector.h"
#include "engine/DspHelpers.h"
#include "engine/NqEngine.h"
#include "engine/NqRuntimeModel.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr double kFs = 44100.0; // the samples' own rate

using Signal = std::vector<float>;

Signal readFixture(const std::string& name)
{
    const std::string path = std::string(PALVORO_TEST_SOURCE_DIR) + "/support/" +
                             (name.rfind("pacific-", 0) == 0 ? "" : "real-drums/") + name;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr || info.channels != 1 || info.samplerate != static_cast<int>(kFs))
    {
        if (f != nullptr)
            sf_close(f);
        ADD_FAILURE() << "cannot read the fixture " << path;
        return {};
    }
    Signal x(static_cast<std::size_t>(info.frames));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    return x;
}

// The sample from where it first comes within 30 dB of its peak, as a sample player starts it;
// `from` is where that lies in the sample.
Signal cutAtItsStart(const Signal& x, std::size_t& from)
{
    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::fabs(v));
    from = 0;
    while (from < x.size() && std::fabs(x[from]) < 0.0316f * peak)
        ++from;
    return Signal(x.begin() + static_cast<std::ptrdiff_t>(from), x.end());
}

struct Stroke
{
    const Signal* sample;
    double ms;     // where the sample starts
    double gainDb; // relative to the fixture (which peaks at -1 dBFS)
};

Signal play(const std::vector<Stroke>& strokes, double totalMs)
{
    Signal x(static_cast<std::size_t>(totalMs * kFs / 1000.0), 0.0f);
    for (const Stroke& s : strokes)
    {
        const auto at = static_cast<std::size_t>(std::llround(s.ms * kFs / 1000.0));
        const double g = std::pow(10.0, s.gainDb / 20.0);
        for (std::size_t i = 0; i < s.sample->size() && at + i < x.size(); ++i)
            x[at + i] += static_cast<float>(g * (*s.sample)[i]);
    }
    return x;
}

// What the engine made of a track: the accepted hits' onsets and their MIDI notes in ms of the
// input, and how many hits came late (their notes after their place).
struct Played
{
    std::vector<double> onsets;
    std::vector<double> notes;
    std::vector<double> levels; // dB, of the accepted hits
    int late = 0;
};

Played playThrough(const Signal& x, const NqSettings& settings,
                   const PalvoroNQ::LearnedModel* model = nullptr)
{
    auto e = std::make_unique<NqEngine>();
    constexpr int32_t kBlock = 256;
    e->prepare(kFs, kBlock);
    e->setSettings(settings, 0);
    e->setEditorOpen(true);
    if (model != nullptr)
        PalvoroNQ::pushRuntimeModel(e->modelBox(), PalvoroNQ::runtimeModelForRate(*model, kFs, 1));
    const double lookahead = std::lround(settings.lookaheadMs * kFs / 1000.0);
    Signal out(x.size(), 0.0f);
    Played played;
    for (std::size_t pos = 0; pos < x.size(); pos += kBlock)
    {
        const auto n = static_cast<int32_t>(std::min<std::size_t>(kBlock, x.size() - pos));
        const float* in[2] = {x.data() + pos, nullptr};
        float* o[2] = {out.data() + pos, nullptr};
        NqMidiEventBuffer midi;
        e->process(in, o, 1, nullptr, 0, n, NqTransport{}, midi);
        for (int32_t k = 0; k < midi.count; ++k)
            if (midi.slots[k].isOn)
                played.notes.push_back(
                    (static_cast<double>(pos) + midi.slots[k].sampleOffset - lookahead) * 1000.0 /
                    kFs);
    }
    for (int32_t i = 0; i < e->recentHitCount(); ++i) // a few hits: the list holds them all
    {
        const HitRecord& h = e->recentHit(i);
        if ((h.flags & kHitAccepted) != 0)
        {
            played.onsets.push_back((static_cast<double>(h.onset) + h.onsetFraction) * 1000.0 /
                                    kFs);
            played.levels.push_back(h.levelDb);
        }
        if ((h.flags & kHitLate) != 0)
            played.late += 1;
    }
    return played;
}

// The accepted hits' onsets in ms, with the engine's defaults (Lookahead 10 ms) and, when
// given, a learned model; late counts the hits whose notes came after their place.
std::vector<double> acceptedOnsets(const Signal& x, const PalvoroNQ::LearnedModel* model = nullptr,
                                   int* late = nullptr)
{
    const Played played = playThrough(x, NqSettings{}, model);
    if (late != nullptr)
        *late += played.late;
    return played.onsets;
}

TEST(RealDrumHits, AKickWhoseBodySwellsIsOneHit)
{
    // This kick's body grows for 20 ms after its attack, each half-cycle up to 6 dB above the
    // one before: more than 5.5 dB above what it reached in its first 10 ms.
    const Signal kick = readFixture("varibreaks-kick-1.wav");
    for (double gainDb : {0.0, -4.0, -8.0, -12.0, -16.0})
    {
        SCOPED_TRACE(gainDb);
        const std::vector<double> onsets = acceptedOnsets(play({{&kick, 100.0, gainDb}}, 500.0));
        ASSERT_EQ(onsets.size(), 1u);
        EXPECT_NEAR(onsets[0], 100.0, 1.0);
    }
}

TEST(RealDrumHits, AKickThatStartsUnderTheLastOnesRingingIsFoundByItsAttack)
{
    // Sixteenths at 160 bpm, down and up again: each kick starts in the ringing of the one before
    // and its body rises above that ringing only with its third or fourth half-cycle, up to 18 ms
    // after its start, but its attack shows at once in its high frequencies. In a swell of about
    // 1 dB a stroke, the new kick's first half-cycle already clears the last one's ringing, 1.5 ms
    // after its attack: the onset is still that attack.
    const Signal kick = readFixture("varibreaks-kick-1.wav");
    std::vector<double> swell;
    for (int i = 0; i < 32; ++i)
        swell.push_back(-22.0 * 0.65 * (1.0 - (i < 16 ? i : 31 - i) / 15.0));
    const std::vector<double> sequences[] = {{0.0, -3.0, -6.0, -9.0, -12.0, -9.0, -6.0, -3.0, 0.0},
                                             swell};
    for (const std::vector<double>& gains : sequences)
    {
        std::vector<Stroke> strokes;
        for (std::size_t i = 0; i < gains.size(); ++i)
            strokes.push_back({&kick, 100.0 + 93.75 * static_cast<double>(i), gains[i]});
        const std::vector<double> onsets = acceptedOnsets(
            play(strokes, 100.0 + 93.75 * static_cast<double>(gains.size()) + 300.0));
        ASSERT_EQ(onsets.size(), strokes.size());
        for (std::size_t i = 0; i < strokes.size(); ++i)
        {
            SCOPED_TRACE(testing::Message()
                         << strokes[i].gainDb << " dB at " << strokes[i].ms << " ms");
            EXPECT_NEAR(onsets[i], strokes[i].ms, 0.1);
        }
    }
}

TEST(RealDrumHits, AClearlyLouderNewHitStillRetriggersEarly)
{
    // Flams inside the retrigger time. The main stroke's first 2 ms are buried under the grace
    // note's ringing, so its onset is where it comes out of it.
    const Signal slap = readFixture("circafrique-djembe-1-slap.wav");
    struct Case
    {
        const char* name;
        double graceDb, gapMs;
    } cases[] = {
        {"grace note 14 dB down, 25 ms ahead", -14.0, 25.0},
        {"grace note 10 dB down, 15 ms ahead", -10.0, 15.0},
        {"grace note 20 dB down, 35 ms ahead", -20.0, 35.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<double> onsets =
            acceptedOnsets(play({{&slap, 100.0, c.graceDb}, {&slap, 100.0 + c.gapMs, 0.0}}, 600.0));
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[0], 100.0, 1.0);
        EXPECT_NEAR(onsets[1], 100.0 + c.gapMs, 2.5);
    }
}

TEST(RealDrumHits, AFlamsMainStrokeANewAttackOnlyAFewDbLouderRetriggers)
{
    // A flam of two of the snare's velocity layers: the main stroke peaks only 4 dB over the grace
    // note and 6 dB over its ringing, less than a kick's body swells, but its attack is new. Its
    // first millisecond hides in the grace note's ringing, as in the flams above.
    const Signal grace = readFixture("pacific-snare-3.wav");
    const Signal main = readFixture("pacific-snare-8.wav");
    for (double gapMs : {15.0, 25.0, 35.0})
    {
        SCOPED_TRACE(gapMs);
        const std::vector<double> onsets =
            acceptedOnsets(play({{&grace, 100.0, 0.0}, {&main, 100.0 + gapMs, 0.0}}, 600.0));
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[0], 100.0, 0.5);
        EXPECT_NEAR(onsets[1], 100.0 + gapMs, 2.5);
    }
}

TEST(RealDrumHits, AFlamsMainStrokeRisingOutOfTheGraceNoteIsFoundInTheLookahead)
{
    // Flams on one snare, the grace note 14 to 18 dB down. The main stroke stays at the grace
    // note's level for its first 2 ms, then rises 17 dB over it half-cycle by half-cycle, its
    // highs no brighter than the grace note's for 10 ms. It must be detected within the 10 ms
    // lookahead, so that its note is on time, and not only once the retrigger time runs out.
    const Signal snare = readFixture("millo-drums-1-snare-3.wav");
    for (const double graceDb : {-14.0, -16.0, -18.0})
        for (const double gapMs : {15.0, 20.0, 25.0, 30.0, 35.0})
        {
            SCOPED_TRACE(testing::Message() << graceDb << " dB, " << gapMs << " ms");
            const Signal x = play({{&snare, 100.0, graceDb}, {&snare, 100.0 + gapMs, 0.0}}, 600.0);
            EnvelopeDetector d;
            setupDetector(d, kFs);
            std::vector<double> found;
            for (std::size_t t = 0; t < x.size(); ++t)
                if (detectorStep(d, x[t], static_cast<int64_t>(t)))
                    found.push_back(static_cast<double>(d.detectionPosition) * 1000.0 / kFs);
            ASSERT_EQ(found.size(), 2u);
            EXPECT_NEAR(found[0], 100.0, 10.0);
            EXPECT_GE(found[1], 100.0 + gapMs);
            EXPECT_LE(found[1], 100.0 + gapMs + 10.0);
        }
}

TEST(RealDrumHits, AHitInsideALoudKicksTailStartsOnItsOwnRise)
{
    // A medium kick, 12 dB over the ringing of a loud one 80 to 160 ms before it (sooner, the
    // adaptive mask holds it). At 80 ms there is no quiet stretch before it; its first
    // millisecond hides in the ringing.
    const Signal loud = readFixture("millo-multilayered-3-kick-4.wav");
    const Signal medium = readFixture("millo-multilayered-3-kick-2.wav");
    struct Case
    {
        double gapMs, toleranceMs;
    } cases[] = {{80.0, 1.5}, {120.0, 0.5}, {160.0, 0.5}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.gapMs);
        const std::vector<double> onsets = acceptedOnsets(
            play({{&loud, 100.0, -1.0}, {&medium, 100.0 + c.gapMs, -11.0}}, 600.0));
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[0], 100.0, 0.5);
        EXPECT_NEAR(onsets[1], 100.0 + c.gapMs, c.toleranceMs);
    }
}

TEST(RealDrumHits, AStrokeOfARollStartsWhereItLeavesTheRinging)
{
    // Double-bass sixteenths at 160 bpm, crescendo through the kick's velocity layers: each
    // stroke starts in the ringing of the one before, and its first 2 to 3 ms stay under that
    // ringing's level; the ringing itself runs on its own course, which the stroke leaves at
    // its start.
    std::vector<Signal> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(readFixture("pacific-kick-" + std::to_string(layer) + ".wav"));
    std::vector<Stroke> strokes;
    for (std::size_t i = 1; i < 8; ++i) // the softest layer rises too slowly after silence
        strokes.push_back({&kick[i], 100.0 + 93.75 * static_cast<double>(i), 0.0});
    const std::vector<double> onsets = acceptedOnsets(play(strokes, 1100.0));
    ASSERT_EQ(onsets.size(), strokes.size());
    for (std::size_t i = 0; i < strokes.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_NEAR(onsets[i], strokes[i].ms, 0.5);
    }
}

TEST(RealDrumHits, KicksGrowingSofterInARollKeepTheirPlace)
{
    // Kick sixteenths at 160 bpm up and down again, about 1 dB a stroke. Going down, each kick
    // starts under the ringing of the louder one before, which keeps falling while the new
    // kick's body grows. Measured against that ringing's level at the attack, a kick cleared it
    // only some 14 ms on, past the lookahead, and its note came late (30 of the 32 did; one
    // still does). The whole sample: its tail outlasts four strokes.
    const Signal kick = readFixture("varibreaks-kick-1-whole.wav");
    std::vector<Stroke> strokes;
    for (int i = 0; i < 32; ++i)
        strokes.push_back({&kick, 100.0 + 93.75 * i,
                           -1.0 - 14.3 * (1.0 - (i < 16 ? i : 31 - i) / 15.0)});
    int late = 0;
    const std::vector<double> onsets =
        acceptedOnsets(play(strokes, strokes.back().ms + 450.0), nullptr, &late);
    EXPECT_LE(late, 1);
    ASSERT_EQ(onsets.size(), strokes.size());
    for (std::size_t i = 0; i < strokes.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_NEAR(onsets[i], strokes[i].ms, 0.5);
    }
}

TEST(RealDrumHits, ASlapInTheRingingStartsWithItsHighs)
{
    // Djembe slaps: sixteenths at 160 bpm growing louder, and flams. Each stroke's first 1.75 ms
    // lie at the level of the ringing before it, which foretells them nearly as well as itself;
    // but that ringing has lost its highs, and the slap starts with them.
    const Signal slap = readFixture("circafrique-djembe-1-slap.wav");
    struct Case
    {
        const char* name;
        std::vector<Stroke> strokes;
    } cases[] = {
        {"sixteenths", {}},
        {"flam, grace note 14 dB down, 25 ms ahead", {{&slap, 100.0, -14.0}, {&slap, 125.0, 0.0}}},
        {"flam, grace note 10 dB down, 15 ms ahead", {{&slap, 100.0, -10.0}, {&slap, 115.0, 0.0}}},
    };
    for (int i = 0; i < 8; ++i)
        cases[0].strokes.push_back({&slap, 100.0 + 93.75 * i, -10.0 + 10.0 * i / 7.0});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<double> onsets = acceptedOnsets(play(c.strokes, 1100.0));
        ASSERT_EQ(onsets.size(), c.strokes.size());
        for (std::size_t i = 0; i < onsets.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_NEAR(onsets[i], c.strokes[i].ms, 0.5);
        }
    }
}

TEST(RealDrumHits, SlapsGrowingSofterAreFoundUnderTheirBrightTail)
{
    // Djembe sixteenths at 160 bpm up and down again, about 1 dB a stroke. Going down, each slap
    // starts in the brighter tail of the louder one before, and its highs rise only 14 to 16 dB
    // over that tail. The whole sample: its tail outlasts two strokes.
    const Signal slap = readFixture("circafrique-djembe-1-slap-400ms.wav");
    std::vector<Stroke> strokes;
    for (int i = 0; i < 32; ++i)
        strokes.push_back({&slap, 100.0 + 93.75 * i, -15.4 * (1.0 - (i < 16 ? i : 31 - i) / 15.0)});
    const std::vector<double> onsets = acceptedOnsets(play(strokes, strokes.back().ms + 400.0));
    // Every note is on a stroke, and every stroke is found: going down, most of them by their
    // highs (they rise less than 16 dB over the tail), five of them only by their level.
    std::size_t found = 0;
    for (double onset : onsets)
    {
        const auto near =
            std::find_if(strokes.begin(), strokes.end(),
                         [&](const Stroke& s) { return std::fabs(onset - s.ms) <= 0.5; });
        EXPECT_NE(near, strokes.end()) << onset;
        found += near != strokes.end() ? 1 : 0;
    }
    EXPECT_LE(onsets.size(), strokes.size());
    EXPECT_EQ(found, strokes.size());
}

TEST(RealDrumHits, ASharpStartInATailKeepsItsPlace)
{
    // A medium kick 100 ms after a louder one, as in a groove: its highs rise out of the
    // ringing's at its very start, and the onset stays there rather than a quarter millisecond
    // earlier. In floating point, as a mix bus carries them: 16 bits would bury the highs of a
    // kick's ringing under their rounding noise.
    const Signal loud = readFixture("millo-multilayered-3-kick-3-float.wav");
    const Signal medium = readFixture("millo-multilayered-3-kick-2-float.wav");
    for (double gainDb : {-8.0, -10.0, -12.5})
    {
        SCOPED_TRACE(gainDb);
        const std::vector<double> onsets =
            acceptedOnsets(play({{&loud, 100.0, 0.0}, {&medium, 200.0, gainDb}}, 600.0));
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[1], 200.0, 0.1);
    }
}

TEST(RealDrumHits, AHalfCycleOfTheRingingIsNotTheStart)
{
    // A kick 200 or 250 ms after a loud one: the loud kick's ringing still reaches a tenth of
    // the new hit's first peak, and a zero crossing of it is as quiet as silence. The ringing's
    // next half-cycle, which its own course foretells, is not yet the hit. A kick that rises
    // over a snare's ringing at once keeps the crossing of its tenth, even where the crossing
    // alone looks like the ringing.
    const Signal loud = readFixture("pacific-kick-7-long.wav");
    const Signal snare = readFixture("pacific-snare.wav");
    const Signal medium = readFixture("millo-multilayered-3-kick-2.wav");
    std::vector<Signal> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(readFixture("pacific-kick-" + std::to_string(layer) + ".wav"));
    struct Case
    {
        const char* name;
        const Signal* before;
        double beforeDb;
        const Signal* hit;
        double gapMs, toleranceMs;
    } cases[] = {
        {"kick layer 8, 200 ms after a loud kick", &loud, 0.0, &kick[7], 200.0, 0.5},
        {"kick layer 3, 250 ms after a loud kick", &loud, 0.0, &kick[2], 250.0, 0.5},
        {"kick 100 ms after a snare 6 dB down", &snare, -6.0, &medium, 100.0, 0.1},
        {"kick 100 ms after a snare 12 dB down", &snare, -12.0, &medium, 100.0, 0.1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<double> onsets = acceptedOnsets(
            play({{c.before, 100.0, c.beforeDb}, {c.hit, 100.0 + c.gapMs, 0.0}}, 800.0));
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[1], 100.0 + c.gapMs, c.toleranceMs);
    }
}

TEST(RealDrumHits, AQuietStretchOverRingingIsNotTheStart)
{
    // Softer kicks in a loud one's tail: under a tenth of their peak lie the loud kick's ringing
    // and their own first millisecond, which a walk back to that level takes for silence.
    std::vector<Signal> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(readFixture("pacific-kick-" + std::to_string(layer) + ".wav"));
    for (std::size_t layer : {5u, 6u})
        for (double gapMs : {100.0, 140.0, 180.0})
        {
            SCOPED_TRACE(testing::Message() << "layer " << layer + 1 << ", " << gapMs << " ms");
            const std::vector<double> onsets = acceptedOnsets(
                play({{&kick[7], 100.0, 0.0}, {&kick[layer], 100.0 + gapMs, 0.0}}, 600.0));
            ASSERT_EQ(onsets.size(), 2u);
            EXPECT_NEAR(onsets[0], 100.0, 0.5);
            EXPECT_NEAR(onsets[1], 100.0 + gapMs, 0.5);
        }
}

TEST(RealDrumHits, AKickStrikingAfterTheRingingSwellsStartsAtItsStrike)
{
    // A kick in an earlier one's ringing, whose half-cycles swell clearly above the last ones
    // ahead of the new kick: 167 ms after a softer kick, whose ringing dies into a null and
    // swells again, the new kick strikes 3 ms after the swell, where the detector finds it;
    // 40 ms after a full kick, whose body still swells, it strikes 3.5 ms after the swell and
    // is detected 2.7 ms later. The swell keeps to the ringing's own course and brings no
    // highs; the kick strikes with highs the ringing lacks. The swell is not its start.
    std::vector<Signal> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(readFixture("pacific-kick-" + std::to_string(layer) + ".wav"));
    struct Case
    {
        std::size_t first, second; // layers, from 0
        double gapMs, secondDb;
    };
    for (const Case& k : {Case{3, 2, 500.0 / 3.0, 0.0}, Case{3, 4, 500.0 / 3.0, 0.0},
                          Case{3, 7, 500.0 / 3.0, 0.0}, Case{7, 6, 40.0, 0.0},
                          Case{7, 5, 40.0, 0.0}, Case{7, 7, 40.0, -2.0}})
    {
        SCOPED_TRACE(testing::Message() << "layer " << k.second + 1 << " at " << k.secondDb
                                        << " dB, " << k.gapMs << " ms after layer "
                                        << k.first + 1);
        const std::vector<double> onsets =
            acceptedOnsets(play({{&kick[k.first], 100.0, 0.0},
                                 {&kick[k.second], 100.0 + k.gapMs, k.secondDb}},
                                600.0));
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[1], 100.0 + k.gapMs, 0.5);
    }
}

// A learned template of the sample's first 5 ms, as the analysis sees them (after the input's
// 20 Hz high-pass), at unit energy.
PalvoroNQ::LearnedModel templateOf(const Signal& sample)
{
    PalvoroNQ::Biquad hp =
        PalvoroNQ::designBiquad(PalvoroNQ::kBiquadHighPass, kFs, 20.0, 0.70710678);
    PalvoroNQ::LearnedModel m;
    m.templateRate = kFs;
    double energy = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kFs * 0.005); ++i)
    {
        const auto v = static_cast<float>(PalvoroNQ::processBiquad(hp, sample[i]));
        m.templateValues.push_back(v);
        energy += static_cast<double>(v) * v;
    }
    for (float& v : m.templateValues)
        v = static_cast<float>(v / std::sqrt(energy));
    return m;
}

TEST(RealDrumHits, TheTemplateFindsTheStartThatHidesInTheRinging)
{
    // A flam's main stroke and a kick in a loud kick's tail, with the drum's template learned:
    // the onset found above the ringing puts the alignment's window, which opens 1 ms before
    // it, over the start that hides in the ringing.
    const Signal slap = readFixture("circafrique-djembe-1-slap.wav");
    const Signal loud = readFixture("millo-multilayered-3-kick-4.wav");
    const Signal medium = readFixture("millo-multilayered-3-kick-2.wav");
    struct Case
    {
        const char* name;
        std::vector<Stroke> strokes;
        const Signal* drum;
        double startMs;
    } cases[] = {
        {"flam, grace note 14 dB down 25 ms ahead", {{&slap, 100.0, -14.0}, {&slap, 125.0, 0.0}},
         &slap, 125.0},
        {"flam, grace note 10 dB down 15 ms ahead", {{&slap, 100.0, -10.0}, {&slap, 115.0, 0.0}},
         &slap, 115.0},
        {"kick 80 ms into a loud kick", {{&loud, 100.0, -1.0}, {&medium, 180.0, -11.0}}, &medium,
         180.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const PalvoroNQ::LearnedModel m = templateOf(*c.drum);
        const std::vector<double> onsets = acceptedOnsets(play(c.strokes, 600.0), &m);
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[1], c.startMs, 0.5);
    }
}

TEST(RealDrumHits, TheTemplateFindsAKickDetectedOnlyByItsBody)
{
    // Kicks 40 or 80 ms after a loud one, with their own template learned: the loud kick's
    // ringing hides their attack, and they rise above it only with their body, 5 ms on, where
    // the detector finds them. Around that rise nothing matches the template; 5 ms earlier the
    // attack does.
    std::vector<Signal> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(readFixture("pacific-kick-" + std::to_string(layer) + ".wav"));
    const Signal loud = readFixture("pacific-kick-7-long.wav");
    struct Case
    {
        std::size_t layer;
        double gapMs, gainDb;
    } cases[] = {{4, 40.0, 0.0}, {5, 40.0, 0.0}, {6, 80.0, -6.0}, {7, 80.0, -6.0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "layer " << c.layer + 1 << ", " << c.gapMs << " ms");
        const PalvoroNQ::LearnedModel m = templateOf(kick[c.layer]);
        const std::vector<double> onsets = acceptedOnsets(
            play({{&loud, 100.0, 0.0}, {&kick[c.layer], 100.0 + c.gapMs, c.gainDb}}, 600.0), &m);
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[1], 100.0 + c.gapMs, 0.5);
    }
}

TEST(RealDrumHits, AKickFoundByTheTemplateBeforeItsDetectionPlaysInTime)
{
    // A soft kick 160 ms after a loud one of the same drum, with its template learned: its attack
    // hides in the ringing, the detector finds it 4.5 ms on, and only the template finds its
    // start. Its note is due a lookahead after that start, before the window around the
    // detection and the whole template behind it have arrived: the hit must not wait for them.
    const Signal kick = readFixture("millo-drums-v1-kick.wav");
    const PalvoroNQ::LearnedModel m = templateOf(kick);
    int late = 0;
    const std::vector<double> onsets =
        acceptedOnsets(play({{&kick, 100.0, 0.0}, {&kick, 260.0, -15.4}}, 700.0), &m, &late);
    ASSERT_EQ(onsets.size(), 2u);
    EXPECT_NEAR(onsets[1], 260.0, 0.5);
    EXPECT_EQ(late, 0);
}

TEST(RealDrumHits, AMediumKickInALoudOnesTailIsFoundByItsLevel)
{
    // A dull kick 8.8 dB under a loud one of the same drum, 80 ms after it: its first
    // half-cycles stand 12 dB out of the ringing, but the slow envelope, which falls more slowly
    // than that ringing, lies only 4 to 5 dB under them, and the kick brings too few highs to
    // show by them. Its level finds it; with its template learned, its note is on its start.
    const Signal kick = readFixture("millo-drums-v1-kick.wav");
    const PalvoroNQ::LearnedModel m = templateOf(kick);
    const Signal x = play({{&kick, 100.0, 0.0}, {&kick, 180.0, -8.8}}, 700.0);
    const std::vector<double> plain = acceptedOnsets(x);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_GE(plain[1], 179.5);
    EXPECT_LE(plain[1], 185.0);
    const std::vector<double> learned = acceptedOnsets(x, &m);
    ASSERT_EQ(learned.size(), 2u);
    EXPECT_NEAR(learned[1], 180.0, 0.5);
}

TEST(RealDrumHits, ASnareInTheKicksRingingIsScoredByItsOwnSound)
{
    // One real kit (tests/support/README.md): its loud kick, and 130 ms on its snare as bleed,
    // low-passed and 14 dB down. A learned template that averages the kick's soft and hard
    // strokes has a soft stroke's smooth rise (here the softest layer's own); the kick's ringing
    // half-cycles before the snare match it as closely as the kick's strokes do, and the
    // template places the snare's onset 6 ms early, in the ringing. The learned bands of the
    // kick and of its snare bleed are one capture of each, as Learn measured them on the kit.
    // Scored by the sound after its refined onset, the snare is bleed; scored by the ringing,
    // it played as the kick.
    const Signal kick = readFixture("pacific-kick-8.wav");
    Signal snare = readFixture("pacific-snare-8.wav");
    for (int section = 0; section < 2; ++section)
    {
        PalvoroNQ::Biquad lp =
            PalvoroNQ::designBiquad(PalvoroNQ::kBiquadLowPass, kFs, 2500.0, 0.70710678);
        for (float& v : snare)
            v = static_cast<float>(PalvoroNQ::processBiquad(lp, v));
    }
    const Signal softest = readFixture("pacific-kick-1.wav");
    ASSERT_FALSE(testing::Test::HasFailure());
    PalvoroNQ::LearnedModel m = templateOf(softest);
    m.sampleRate = kFs;
    m.fingerprintWindow = static_cast<int32_t>(std::lround(kFs * 0.0075));
    m.valid = true;
    m.hasBleed = true;
    const float drumBands[16] = {7.3f, 9.7f,   11.3f, 13.8f, 13.8f, 9.2f,  2.8f,   0.1f,
                                 0.7f, -11.8f, -3.5f, -1.4f, -2.4f, -6.9f, -16.8f, -26.2f};
    const float snareBands[16] = {-2.4f, 0.0f, 1.7f, 11.3f, 15.4f,  17.8f,  12.3f,  14.0f,
                                  7.4f,  7.3f, 3.9f, -5.5f, -16.8f, -22.2f, -22.2f, -22.2f};
    for (std::size_t b = 0; b < 16; ++b)
    {
        m.target.mean[b] = drumBands[b];
        m.target.sd[b] = 4.0f;
        m.bleed.mean[b] = snareBands[b];
        m.bleed.sd[b] = 6.0f;
    }
    const std::vector<double> onsets =
        acceptedOnsets(play({{&kick, 100.0, -1.0}, {&snare, 230.0, -14.0}}, 600.0), &m);
    ASSERT_EQ(onsets.size(), 1u) << "the kick alone";
    EXPECT_NEAR(onsets[0], 100.0, 0.5);
}

TEST(RealDrumHits, ALearnedTemplateKeepsTheStartOfOtherLayers)
{
    // The template of the hardest of eight velocity layers; the softer layers' bodies ring at
    // another pitch and shape, and their best match lies up to 2 ms off their start. Each layer
    // after silence, the hard layer, then the layer in the hard one's ringing: no onset comes
    // later or further from the sample's start with the template than without it (within four
    // samples).
    std::vector<Signal> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(readFixture("pacific-kick-" + std::to_string(layer) + ".wav"));
    const PalvoroNQ::LearnedModel m = templateOf(kick[7]);
    const double starts[3] = {100.0, 400.0, 520.0};
    for (std::size_t layer = 0; layer < 7; ++layer)
    {
        SCOPED_TRACE(layer + 1);
        const Signal x = play({{&kick[layer], starts[0], 0.0}, {&kick[7], starts[1], 0.0},
                               {&kick[layer], starts[2], 0.0}},
                              900.0);
        const std::vector<double> plain = acceptedOnsets(x);
        const std::vector<double> learned = acceptedOnsets(x, &m);
        ASSERT_EQ(plain.size(), learned.size());
        for (std::size_t i = 0; i < plain.size(); ++i)
        {
            const double start = *std::min_element(
                std::begin(starts), std::end(starts), [&](double a, double b)
                { return std::fabs(a - plain[i]) < std::fabs(b - plain[i]); });
            SCOPED_TRACE(start);
            EXPECT_LE(learned[i], plain[i] + 0.1);
            EXPECT_LE(std::fabs(learned[i] - start), std::fabs(plain[i] - start) + 0.1);
        }
    }
}

TEST(RealDrumHits, AKickStruckUnderLowRingingKeepsItsStartWithATemplate)
{
    // Soft kicks 200 to 300 ms after a loud one, whose low ringing still reaches a tenth of their
    // first peak, so that no quiet stretch lies before them; but their beater brings highs that
    // ringing has lost long ago, and the onset found there is the start. The template of the
    // hardest layer matches their bodies best 1 to 1.5 ms earlier, and must not move them there.
    std::vector<Signal> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(readFixture("pacific-kick-" + std::to_string(layer) + ".wav"));
    const Signal loud = readFixture("pacific-kick-7-long.wav");
    const PalvoroNQ::LearnedModel m = templateOf(kick[7]);
    struct Case
    {
        std::size_t layer;
        double gapMs, loudDb;
    } cases[] = {{1, 200.0, 0.0}, {1, 300.0, 0.0}, {2, 150.0, -6.0}, {2, 200.0, 0.0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "layer " << c.layer + 1 << ", " << c.gapMs << " ms");
        const std::vector<double> onsets = acceptedOnsets(
            play({{&loud, 100.0, c.loudDb}, {&kick[c.layer], 100.0 + c.gapMs, 0.0}}, 900.0), &m);
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[1], 100.0 + c.gapMs, 0.5);
    }
}

} // namespace

TEST(RealDrumHits, ASoftKickSwellingOutOfSilenceStartsThereAndItsNoteIsNotHeldBack)
{
    // Pacific's softest kick layer rises slowly: a low first half-cycle grows out of the
    // recording's rumble (30 dB under its peak) 7 ms into the sample, and the detector sees it
    // only 9 ms after that, further on than the walk back to a quiet stretch reaches. Cut at that
    // point, as a sample player would start it, it starts abruptly after silence.
    const Signal kick = readFixture("pacific-kick-1.wav");
    std::size_t from = 0;
    const Signal cut = cutAtItsStart(kick, from);
    const double startMs = 1000.0 * static_cast<double>(from) / kFs;
    struct Case
    {
        const char* name;
        const Signal* sample;
        double startMs, gainDb, lookaheadMs, toleranceMs;
        double noteLagMs; // how late the note may come after the start
    } cases[] = {
        // With the default lookahead the note can come no earlier than 2 ms after the
        // detection, when the onset's search range has arrived (it came 6.5 ms before it).
        {"whole sample", &kick, startMs, 0.0, 10.0, 1.0, 1.0},
        {"whole sample, 4 dB down", &kick, startMs, -4.0, 10.0, 1.0, 2.0},
        {"cut at the start", &cut, 0.0, 0.0, 10.0, 0.1, 1.0},
        {"whole sample, Lookahead 20 ms: on time", &kick, startMs, 0.0, 20.0, 1.0, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NqSettings s;
        s.lookaheadMs = c.lookaheadMs;
        s.midiOut = true;
        const Played played = playThrough(play({{c.sample, 100.0, c.gainDb}}, 400.0), s);
        ASSERT_EQ(played.onsets.size(), 1u);
        ASSERT_EQ(played.notes.size(), 1u);
        EXPECT_NEAR(played.onsets[0], 100.0 + c.startMs, c.toleranceMs);
        EXPECT_LE(played.notes[0], 100.0 + c.startMs + c.noteLagMs);
        if (c.lookaheadMs >= 20.0)
        {
            EXPECT_EQ(played.late, 0);
            EXPECT_NEAR(played.notes[0], played.onsets[0], 0.03);
        }
    }
}

TEST(RealDrumHits, ASoftKickWhoseFirstHalfCycleTheTemplateMissesStartsWhereItLeavesTheRinging)
{
    // Pacific's softest kick layer, cut at its start, inside a louder kick's low ringing: its
    // slow first half-cycle swings the other way from the louder layers' attack, so that a
    // template of those matches only its body, 1.5 to 3.5 ms on, where it matches at all. The
    // detector sees it 4 to 9 ms after its start. Found by the search further back, its note
    // can come no earlier than 2 ms after the detection, when the onset's search range has
    // arrived; matched in the usual window, only when the whole window has arrived. With a
    // longer lookahead it comes on time.
    std::vector<Signal> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(readFixture("pacific-kick-" + std::to_string(layer) + ".wav"));
    std::size_t from = 0;
    const Signal cut = cutAtItsStart(kick[0], from);
    const Signal loud5 = readFixture("pacific-kick-5-long.wav");
    const Signal loud7 = readFixture("pacific-kick-7-long.wav");
    struct Case
    {
        const char* name;
        std::size_t templateLayer;
        const Signal* loud;
        double loudDb, gapMs;
        double noteLagMs; // how late the note may come after the start with Lookahead 10 ms
    } cases[] = {
        {"layer 8's template, 250 ms after layer 7", 7, &loud7, 0.0, 250.0, 1.5},
        {"layer 8's template, 330 ms after layer 7", 7, &loud7, 0.0, 330.0, 1.5},
        {"layer 5's template, 150 ms after layer 5 12 dB down", 4, &loud5, -12.0, 150.0, 1.5},
        {"usual window, layer 8's template, 190 ms after layer 5", 7, &kick[4], 0.0, 190.0, 3.0},
        {"usual window, layer 8's template, 240 ms after layer 5", 7, &loud5, 0.0, 240.0, 3.0},
        {"usual window, layer 8's template, 300 ms after layer 7 6 dB down", 7, &loud7, -6.0, 300.0,
         3.0},
    };
    for (const Case& c : cases)
    {
        for (double lookaheadMs : {10.0, 20.0})
        {
            SCOPED_TRACE(testing::Message() << c.name << ", Lookahead " << lookaheadMs << " ms");
            const PalvoroNQ::LearnedModel m = templateOf(kick[c.templateLayer]);
            NqSettings s;
            s.lookaheadMs = lookaheadMs;
            s.midiOut = true;
            const double startMs = 100.0 + c.gapMs;
            const Played played =
                playThrough(play({{c.loud, 100.0, c.loudDb}, {&cut, startMs, 0.0}}, 900.0), s, &m);
            ASSERT_EQ(played.onsets.size(), 2u);
            ASSERT_EQ(played.notes.size(), 2u);
            EXPECT_NEAR(played.onsets[1], startMs, 0.5);
            EXPECT_LE(played.notes[1], startMs + (lookaheadMs < 20.0 ? c.noteLagMs : 0.5));
            if (lookaheadMs >= 20.0)
            {
                EXPECT_EQ(played.late, 0);
                EXPECT_NEAR(played.notes[1], played.onsets[1], 0.03);
            }
        }
    }
}

TEST(RealDrumHits, ASlowKickWhoseFirstHalfCycleCancelsTheRingingStartsBeforeThatQuietStretch)
{
    // Pacific's softest kick, cut at its start, 300 ms after the same stroke: the first one's
    // low ringing crosses zero 3 ms ahead of it, and its slow first half-cycle, which swings
    // against that ringing, keeps the sum under a tenth of its peak for 6 ms more, as if that
    // were silence before it. The stroke began inside that stretch, where it left the ringing's
    // course, not where it crosses the tenth 6.5 ms on.
    // Its level is read where it sounds as itself, from that crossing: read from its start, it
    // would be the cancelled half-cycle, 12 dB under it.
    std::size_t from = 0;
    const Signal kick = cutAtItsStart(readFixture("pacific-kick-1-long.wav"), from);
    ASSERT_FALSE(testing::Test::HasFailure());
    const Signal x = play({{&kick, 100.0, 0.0}, {&kick, 400.0, 0.0}}, 900.0);
    float peak = 0.0f; // the second stroke's peak over its first 20 ms
    for (auto j = static_cast<std::size_t>(0.4 * kFs); j < static_cast<std::size_t>(0.42 * kFs);
         ++j)
        peak = std::max(peak, std::fabs(x[j]));
    NqSettings s;
    s.midiOut = true;
    const Played played = playThrough(x, s);
    ASSERT_EQ(played.onsets.size(), 2u);
    ASSERT_EQ(played.notes.size(), 2u);
    EXPECT_NEAR(played.onsets[1], 400.0, 0.1);
    EXPECT_LE(played.notes[1], 401.0);
    EXPECT_GE(played.levels[1], 20.0 * std::log10(peak) - 6.0);
}

TEST(RealDrumHits, AKickMatchedByItsTemplateFarAfterTheRingingsSwellStartsAtTheMatch)
{
    // Three of Pacific's layers as in a groove: the second 200 ms after the first, the third
    // 100 ms after the second. Their ringings beat and swell 6 ms ahead of the third stroke,
    // no quiet stretch lies before it, and the rise found is that swell. The third stroke
    // matches the drum's template as closely as the drum's own hits do, but 6 ms after that
    // rise, further than the template (the drum's first 5 ms) reaches: the stroke begins there.
    std::size_t from = 0;
    const Signal first = cutAtItsStart(readFixture("pacific-kick-4-long.wav"), from);
    const Signal second = cutAtItsStart(readFixture("pacific-kick-5-long.wav"), from);
    const Signal third = cutAtItsStart(readFixture("pacific-kick-6.wav"), from);
    const Signal hardest = cutAtItsStart(readFixture("pacific-kick-8.wav"), from);
    ASSERT_FALSE(testing::Test::HasFailure());
    const Signal x =
        play({{&first, 100.0, 0.0}, {&second, 300.0, 0.0}, {&third, 400.0, 0.0}}, 900.0);
    struct Case
    {
        const char* name;
        const Signal* templateOf;
    } cases[] = {{"the second layer's template", &second},
                 {"the hardest layer's template", &hardest}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const PalvoroNQ::LearnedModel m = templateOf(*c.templateOf);
        const std::vector<double> onsets = acceptedOnsets(x, &m);
        ASSERT_EQ(onsets.size(), 3u);
        EXPECT_NEAR(onsets[2], 400.0, 0.5);
    }
}

TEST(RealDrumHits, AKickStruckInALouderOnesRingingIsFoundByItsClickInTime)
{
    // Kicks of a groove 100 ms after a kick 3 to 4.5 dB louder: the beater's click lifts the
    // highs some 20 dB out of the ringing at once, but the new kick's level stays within 2 dB
    // of the ringing for 17 ms, until its body swells. Found only by its body, it came past the
    // lookahead and its note late; by its click it is found in time, and once.
    const Signal kick = readFixture("varibreaks-kick-1-whole.wav");
    const double pairs[][2] = {{0.0, -3.3}, {-12.1, -16.5}, {-3.3, -7.7}};
    for (const auto& pair : pairs)
    {
        SCOPED_TRACE(testing::Message() << pair[0] << " dB, then " << pair[1] << " dB");
        NqSettings s;
        s.midiOut = true;
        const Played played =
            playThrough(play({{&kick, 100.0, pair[0]}, {&kick, 200.0, pair[1]}}, 700.0), s);
        ASSERT_EQ(played.onsets.size(), 2u);
        ASSERT_EQ(played.notes.size(), 2u);
        EXPECT_NEAR(played.onsets[1], 200.0, 0.5);
        EXPECT_NEAR(played.notes[1], 200.0, 1.0);
        EXPECT_EQ(played.late, 0);
    }
}

TEST(RealDrumHits, ABrightBleedHitInAKicksRingingIsNoClick)
{
    // A closed hat and a snare in the mic of a kick, 100 ms into its ringing: their highs jump
    // as far out of the ringing as a beater's click and the level hardly rises, but their
    // highs ring on for milliseconds where a click falls straight back.
    const Signal kick = readFixture("varibreaks-kick-1-whole.wav");
    const Signal hat = readFixture("millo-drums-1-closed-hat-3.wav");
    const Signal snare = readFixture("varibreaks-snare-2.wav");
    struct Case
    {
        const char* name;
        const Signal* bleed;
        double gainDb;
    } const cases[] = {
        {"hat 20 dB down", &hat, -20.0},   {"hat 26 dB down", &hat, -26.0},
        {"snare 20 dB down", &snare, -20.0}, {"snare 26 dB down", &snare, -26.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<double> onsets =
            acceptedOnsets(play({{&kick, 100.0, 0.0}, {c.bleed, 200.0, c.gainDb}}, 700.0));
        EXPECT_EQ(onsets.size(), 1u);
    }
}

TEST(RealDrumHits, ASnareRisingSlowlyInTheLastStrokesRingingStartsWhereItsTemplateMatches)
{
    // Millo-Drums_v.1's snare rises slowly: its first 2 ms lie 20 dB under its peak. Played
    // soft in the ringing of a full stroke, they lie 10 dB under that ringing, which its wires
    // keep noisy, and the stroke clears it only 6 to 8 ms on, where the detector finds it. Its
    // template, matched through the ringing that the earlier stroke's course foretells, finds
    // its start. Its note comes at the latest 2 ms after the detection, when the onset's search
    // range has arrived: with a longer lookahead, on time. A stroke whose start the refinement
    // already finds stays there.
    const Signal snare = readFixture("millo-drums-1-snare-3-whole.wav");
    const PalvoroNQ::LearnedModel m = templateOf(snare);
    struct Case
    {
        double gapMs, gainDb;
    } cases[] = {{300.0, -15.2}, {469.0, -15.2}, {400.0, -20.0}, {350.0, -10.0}};
    for (const Case& c : cases)
    {
        const double startMs = 100.0 + c.gapMs;
        const Signal x = play({{&snare, 100.0, 0.0}, {&snare, startMs, c.gainDb}}, startMs + 600.0);
        for (double lookaheadMs : {10.0, 20.0})
        {
            SCOPED_TRACE(testing::Message() << c.gainDb << " dB, " << c.gapMs
                                            << " ms after the full stroke, Lookahead "
                                            << lookaheadMs << " ms");
            NqSettings s;
            s.lookaheadMs = lookaheadMs;
            s.midiOut = true;
            const Played played = playThrough(x, s, &m);
            ASSERT_EQ(played.onsets.size(), 2u);
            ASSERT_EQ(played.notes.size(), 2u);
            EXPECT_NEAR(played.onsets[1], startMs, 0.1);
            EXPECT_LE(played.notes[1], startMs + (lookaheadMs < 20.0 ? 1.5 : 0.1));
            if (lookaheadMs >= 20.0)
            {
                EXPECT_EQ(played.late, 0);
            }
        }
    }
}

TEST(RealDrumHits, AKickDetectedAheadOfItsStartOnTheRingingStartsAtItsStrike)
{
    // A full kick 720 ms after two others, under the low threshold Learn sets on such a track:
    // the ringing's last half-cycle, 40 dB down, crosses the threshold 3 ms before the kick
    // strikes, and the kick gives no detection of its own. Its onset, level and note are the
    // kick's, not the ringing's.
    const Signal kick = readFixture("millo-drums-v1-kick-whole.wav");
    for (double gainDb : {-3.0, 3.0})
    {
        SCOPED_TRACE(gainDb);
        NqSettings s;
        s.midiOut = true;
        s.detectThresholdDb = -52.0;
        const Played played = playThrough(
            play({{&kick, 100.0, gainDb}, {&kick, 180.0, gainDb - 3.3}, {&kick, 900.0, gainDb}},
                 1500.0),
            s);
        ASSERT_EQ(played.onsets.size(), 3u);
        ASSERT_EQ(played.notes.size(), 3u);
        EXPECT_NEAR(played.onsets[2], 900.0, 0.5);
        EXPECT_NEAR(played.levels[2], played.levels[0], 1.0);
        EXPECT_NEAR(played.notes[2], 900.0, 1.0);
        EXPECT_EQ(played.late, 0);
    }
    // A bell's soft first touch, 5.6 ms before its ring and more than 20 dB under it, after
    // silence: that is the hit's own start, not a ringing ahead of it.
    const Signal bell = readFixture("circafrique-dununba-1-bell.wav");
    const std::vector<double> onsets = acceptedOnsets(play({{&bell, 100.0, 0.0}}, 400.0));
    ASSERT_EQ(onsets.size(), 1u);
    EXPECT_NEAR(onsets[0], 100.0, 1.0);
}

// The learn analysis and the template on captures from one small generator (band profile,
// level, decay, a decaying sine, fractional onset): the split, the suggestions, the model, the
// template and the fundamental, and damaged capture fields.
#include "support/LearnFixtures.h"
#include "engine/WindowedSinc.h"
#include "learn/LearnAnalysis.h"
#include "learn/TemplateBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

using namespace PalvoroNQ;
using namespace learnfix;

namespace
{

// The threshold without a bleed component: the drum levels' 1st percentile minus 6 dB.
double p1Minus6(const std::vector<NqLearnCapture>& c, const std::vector<int32_t>& classes)
{
    std::vector<double> levels;
    for (size_t i = 0; i < c.size(); ++i)
        if (classes[i] != 0)
            levels.push_back(c[i].levelDb);
    return percentile(levels, 0.01) - 6.0;
}

} // namespace

TEST(LearnAnalysis, Percentile)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(percentile({}, 0.5), 0.0);
    EXPECT_EQ(percentile({3.0, 1.0, 2.0}, 0.5), 2.0);
    EXPECT_DOUBLE_EQ(percentile({1.0, 2.0, 3.0, 4.0}, 0.5), 2.5);
    EXPECT_EQ(percentile({1.0, 2.0}, 7.0), 2.0);
    EXPECT_EQ(percentile({1.0, nan, 5.0, nan}, 1.0), 5.0) << "not-a-number never sorts";
}

TEST(LearnAnalysis, EdgeCases)
{
    Hit quietOther;
    quietOther.profile = 1;
    quietOther.levelDb = -35.0;
    Hit noFeatures;
    noFeatures.features = false;
    const Hit drum;
    struct Case
    {
        const char* name;
        std::vector<Hit> hits;
        std::vector<int32_t> labels;
        bool ok;
        int32_t target, bleed;
        bool valid, hasBleed;
        double threshold; // NAN: not checked
    };
    const double any = std::numeric_limits<double>::quiet_NaN();
    std::vector<Hit> fourOfTen = join(repeat(4, drum), spread(6, -20.0, -14.0, noFeatures));
    std::vector<Hit> twoOfTwenty = join(spread(18, -13.0, -11.0), repeat(2, quietOther));
    std::vector<Hit> threeOfTwentyFive = join(spread(22, -13.0, -11.0), repeat(3, quietOther));
    // A drum played soft to hard in 2 dB steps whose bands change at -25 dB, as a real kick's do
    // between its softer and harder strokes; and the same drum with bleed of another instrument
    // 4 dB below its softest stroke.
    std::vector<Hit> softToHard =
        join(spread(8, -40.0, -26.0, quietOther), spread(8, -24.0, -10.0));
    Hit justBelow = quietOther;
    justBelow.levelDb = -28.0;
    std::vector<Hit> bleedBelowTheRun = join(spread(8, -24.0, -10.0), repeat(8, justBelow));
    // Three hits that rang otherwise (in another's tail, say) amid a drum's strengths: louder
    // than most of the drum, they would be the drum and the rest its bleed.
    Hit odd = quietOther;
    odd.levelDb = -15.0;
    std::vector<Hit> oddAmidTheRun = join(spread(20, -30.0, -6.0), repeat(3, odd));
    // A drum's strokes up to -14 dB, most of them at the top, and four hits that rang otherwise
    // and louder (the drum struck again in its own loud tail, say): the louder class, but not the
    // drum with its strokes as bleed.
    Hit top;
    top.levelDb = -14.0;
    std::vector<Hit> loudOddOnTop =
        join(join(spread(8, -30.0, -14.0), repeat(10, top)), spread(4, -15.0, -5.0, quietOther));
    // A drum played mostly soft (21 strokes from -40 to -18 dB, 9 from -12 to -9) and another
    // instrument's bleed between them, louder than most of the drum's strokes (some of it among
    // the loudest quarter of all the hits) but below the drum's own loudest quarter.
    std::vector<Hit> bleedOverASoftDrum =
        join(join(spread(21, -40.0, -18.0), spread(9, -12.0, -9.0)),
             spread(12, -20.0, -14.0, quietOther));
    // A drum whose every stroke sounds the same, from -30 to -8 dB, with another instrument's
    // bleed: one far from it in its bands and quieter (a hi-hat), one near it (4 dB over the bands,
    // closer than the second split's bar) at the drum's middle strengths (a tom in a kick mic).
    Hit near;
    near.bandShift = 4.0;
    std::vector<Hit> nearSoundAmidOneSound =
        join(join(spread(24, -30.0, -8.0), spread(10, -32.0, -26.0, quietOther)),
             spread(6, -22.0, -16.0, near));
    const std::vector<Case> cases = {
        {"three captures", repeat(3, drum), {}, false, 0, 0, false, false, any},
        {"four captures", spread(4, -13.0, -11.0), {}, true, 4, 0, true, false, any},
        {"no features: level only",
         spread(8, -14.0, -10.0, noFeatures),
         {},
         true,
         8,
         0,
         false,
         false,
         any},
        {"four of ten with features",
         fourOfTen,
         {-1, -1, -1, -1, 0, 0, 0, 0, 0, 0},
         true,
         4,
         0,
         true,
         false,
         any},
        {"alike hits: one class", spread(12, -13.0, -11.0), {}, true, 12, 0, true, false, any},
        {"two bleed in twenty: too few", twoOfTwenty, {}, true, 18, 2, true, false, any},
        {"three bleed in twenty-five: fewer than the analysis learns from",
         threeOfTwentyFive,
         {},
         true,
         22,
         3,
         true,
         false,
         any},
        {"one drum soft to hard: one class", softToHard, {}, true, 16, 0, true, false, any},
        {"bleed just below a drum's strengths", bleedBelowTheRun, {}, true, 8, 8, true, true, any},
        {"a few odd hits amid a drum's strengths", oddAmidTheRun, {}, true, 23, 0, true, false, any},
        {"a few louder odd hits over a drum's strengths",
         loudOddOnTop,
         {},
         true,
         22,
         0,
         true,
         false,
         any},
        {"bleed louder than most of a soft drum",
         bleedOverASoftDrum,
         {},
         true,
         30,
         12,
         true,
         true,
         any},
        {"a near sound amid a drum's one sound",
         nearSoundAmidOneSound,
         {},
         true,
         24,
         16,
         true,
         true,
         any},
        {"thirty drum, ten bleed",
         join(repeat(30, drum), repeat(10, quietOther)),
         {},
         true,
         30,
         10,
         true,
         true,
         any},
        {"one marked bleed is enough",
         spread(8, -13.0, -11.0),
         {0, -1, -1, -1, -1, -1, -1, -1},
         true,
         7,
         1,
         true,
         true,
         any},
        {"every hit marked bleed", repeat(4, drum), {0, 0, 0, 0}, false, 0, 0, false, false, any},
        {"threshold floor", spread(6, -84.0, -83.0), {}, true, 6, 0, true, false, -80.0},
        {"threshold ceiling", spread(6, 5.5, 6.0), {}, true, 6, 0, true, false, -1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<NqLearnCapture> captures = make(c.hits);
        const LearnResult r = analyseLearnHits(captures, c.labels, kFs);
        ASSERT_EQ(r.hitCount, static_cast<int32_t>(c.hits.size()));
        ASSERT_EQ(r.classes.size(), c.hits.size());
        ASSERT_EQ(r.scores.size(), c.hits.size());
        EXPECT_EQ(r.ok, c.ok);
        if (!c.ok)
        {
            EXPECT_EQ(r.message, c.hits.size() < 4 ? kLearnTooFewHits : kLearnAllBleed);
            for (size_t i = 0; i < c.hits.size(); ++i)
            {
                EXPECT_EQ(r.classes[i], 1);
                EXPECT_EQ(r.scores[i], 0.0f);
            }
            EXPECT_FALSE(r.hasThreshold);
            continue;
        }
        EXPECT_TRUE(r.message.empty());
        EXPECT_EQ(r.targetCount, c.target);
        EXPECT_EQ(r.bleedCount, c.bleed);
        EXPECT_EQ(r.model.valid, c.valid);
        EXPECT_EQ(r.model.hasBleed, c.hasBleed);
        EXPECT_EQ(r.model.fingerprintWindow, c.valid ? 360 : 0);
        EXPECT_TRUE(r.hasThreshold && r.hasVelocity && r.hasRelease);
        EXPECT_FALSE(r.model.templateValues.empty()) << "a template in every mode";
        EXPECT_GT(r.f0, 0.0);
        if (!std::isnan(c.threshold))
        {
            EXPECT_DOUBLE_EQ(r.threshold, c.threshold);
        }
        else if (!c.hasBleed)
        {
            EXPECT_NEAR(r.threshold, std::clamp(p1Minus6(captures, r.classes), -80.0, -1.0), 1e-9);
        }
        for (size_t i = 0; i < captures.size(); ++i)
            EXPECT_EQ(r.scores[i] != 0.0f, c.valid && c.hits[i].features) << i;
    }
}

TEST(LearnAnalysis, SplitDetails)
{
    Hit bleed;
    bleed.profile = 1;
    bleed.levelDb = -35.0;
    {
        SCOPED_TRACE("two clusters: the threshold between them");
        const auto captures = make(join(repeat(30, Hit{}), repeat(10, bleed)));
        const LearnResult r = analyseLearnHits(captures, {}, kFs);
        ASSERT_TRUE(r.ok);
        for (size_t i = 0; i < captures.size(); ++i)
            EXPECT_EQ(r.classes[i], i < 30 ? 1 : 0) << i;
        std::vector<double> drum, other;
        for (size_t i = 0; i < captures.size(); ++i)
            (i < 30 ? drum : other).push_back(captures[i].levelDb);
        EXPECT_NEAR(r.threshold, (percentile(other, 0.99) + percentile(drum, 0.01)) / 2.0, 1e-9);
        EXPECT_EQ(r.model.bleed.count, 10);
        EXPECT_EQ(r.model.target.count, 30);
        EXPECT_GT(r.scores[0], r.scores[35]);
    }
    {
        // A 50 Hz drum reaches only 2.7 dB below its level (its peak over the first 3 ms) in
        // its first 2 ms, by which it has to be detected; bleed 2 dB below it puts the midpoint
        // of the two classes above that.
        SCOPED_TRACE("the threshold stays below the drum's first 2 ms");
        Hit slow;
        slow.hz = 50.0;
        Hit close = bleed;
        close.levelDb = -14.0;
        const auto captures = make(join(repeat(30, slow), repeat(10, close)));
        const LearnResult r = analyseLearnHits(captures, {}, kFs);
        ASSERT_TRUE(r.ok);
        ASSERT_TRUE(r.model.hasBleed);
        // From the onset (index 240) over 2 ms (96 samples) against 3 ms (144).
        auto peak = [](const NqLearnCapture& c, int32_t n)
        {
            float p = 0.0f;
            for (int32_t j = 240; j <= 240 + n; ++j)
                p = std::max(p, std::fabs(c.samples[j]));
            return static_cast<double>(p);
        };
        std::vector<double> early;
        for (size_t i = 0; i < 30; ++i)
        {
            const double rise = 20.0 * std::log10(peak(captures[i], 96) / peak(captures[i], 144));
            EXPECT_NEAR(rise, -2.7, 0.1);
            early.push_back(captures[i].levelDb + rise);
        }
        EXPECT_NEAR(r.threshold, *std::min_element(early.begin(), early.end()) - 1.0, 1e-6);
    }
    {
        SCOPED_TRACE("two bleed in twenty keep class 0 without a bleed component");
        const auto captures = make(join(repeat(18, Hit{}), repeat(2, bleed)));
        const LearnResult r = analyseLearnHits(captures, {}, kFs);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.classes[18], 0);
        EXPECT_EQ(r.classes[19], 0);
        EXPECT_EQ(r.model.bleed, ComponentStats{});
    }
    {
        // Marks on them would skip the tests of the split, which here decide: two bleed hits
        // in twenty are too few for a bleed component.
        SCOPED_TRACE("six captures without features: marks on them change nothing");
        Hit plain;
        plain.features = false;
        const auto captures =
            make(join(join(repeat(18, Hit{}), repeat(2, bleed)), repeat(6, plain)));
        std::vector<int32_t> labels(captures.size(), -1);
        std::fill(labels.end() - 6, labels.end(), 0);
        const LearnResult unlabelled = analyseLearnHits(captures, {}, kFs);
        const LearnResult labelled = analyseLearnHits(captures, labels, kFs);
        EXPECT_EQ(labelled.classes, unlabelled.classes);
        EXPECT_EQ(labelled.model, unlabelled.model);
        EXPECT_EQ(labelled.targetCount, 18);
        EXPECT_EQ(labelled.bleedCount, 2);
        EXPECT_FALSE(labelled.model.hasBleed);
    }
    {
        SCOPED_TRACE("velocity range of a narrow spread");
        // Levels -20..-18 dB (each within 0.3 dB): six dB around their middle.
        const LearnResult r = analyseLearnHits(make(spread(10, -20.0, -18.0)), {}, kFs);
        EXPECT_NEAR(r.velHigh - r.velLow, 6.0, 1e-9);
        EXPECT_NEAR(r.velLow, -22.0, 0.3);
    }
    {
        SCOPED_TRACE("release: two uncut decays among ten use all ten; 5 ms becomes 10");
        std::vector<Hit> hits;
        for (int i = 0; i < 10; ++i)
        {
            Hit h;
            h.cut = i >= 2;
            h.decayMs = i < 2 ? 500.0 : 40.0 + i;
            hits.push_back(h);
        }
        EXPECT_DOUBLE_EQ(analyseLearnHits(make(hits), {}, kFs).release, 46.5);
        Hit quick;
        quick.decayMs = 5.0;
        const LearnResult r = analyseLearnHits(make(repeat(5, quick)), {}, kFs);
        EXPECT_DOUBLE_EQ(r.release, 10.0);
        EXPECT_FLOAT_EQ(r.model.release, 10.0f);
    }
}

TEST(LearnAnalysis, RingingRedetectionsTakeNoPartInTheStatistics)
{
    // Sixteen strokes of one drum, 0.5 s apart, and four quieter captures 0.35 s after four of
    // its loud strokes: re-detections of their ringing (nothing from 800 Hz up, 26 dB below) or
    // hits that sound or come otherwise, which the split and the statistics take in.
    struct Case
    {
        const char* name;
        double below; // dB under their stroke
        bool highs;
        bool afterSilence; // 2.5 s after the last stroke and each other instead
        bool setAside;
    };
    const std::vector<Case> cases = {
        {"ringing re-detections", 26.0, false, false, true},
        {"soft strokes in the ringing, with highs", 26.0, true, false, false},
        {"no highs, after silence", 26.0, false, true, false},
        {"no highs, less than a tenth below", 19.0, false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Hit> hits = spread(16, -30.0, -10.0);
        for (size_t i = 0; i < hits.size(); ++i)
            hits[i].at = 0.5 * static_cast<double>(i);
        for (size_t k = 0; k < 4; ++k)
        {
            const Hit& stroke = hits[15 - 4 * k];
            Hit h;
            h.levelDb = stroke.levelDb - c.below;
            h.levelJitter = 0.0;
            h.at = c.afterSilence ? 10.0 + 2.5 * static_cast<double>(k) : stroke.at + 0.35;
            h.highs = c.highs;
            hits.push_back(h);
        }
        const auto captures = make(hits);
        const LearnResult r = analyseLearnHits(captures, {}, kFs);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.targetCount + r.bleedCount, c.setAside ? 16 : 20);
        if (!c.setAside)
            continue;
        EXPECT_EQ(r.bleedCount, 0);
        EXPECT_FALSE(r.model.hasBleed);
        std::vector<int32_t> strokes(captures.size(), 1);
        for (size_t i = 16; i < captures.size(); ++i)
        {
            EXPECT_EQ(r.classes[i], 0) << i;
            strokes[i] = 0;
        }
        EXPECT_NEAR(r.threshold, p1Minus6(captures, strokes), 1e-6);
    }
}

TEST(LearnAnalysis, MarksHelpTheSplitAndNeverSplitOneDrum)
{
    // One drum played soft to hard whose bands change with its strength (one class without
    // marks); the same drum with two other instruments' bleed, a snare-like sound among its
    // middle strengths and a hat-like one below them.
    Hit soft;
    soft.profile = 1;
    const std::vector<Hit> oneDrum = join(spread(8, -40.0, -26.0, soft), spread(8, -24.0, -10.0));
    Hit snare;
    snare.profile = 1;
    snare.levelDb = -17.0;
    Hit hat;
    hat.profile = 2;
    hat.levelDb = -30.0;
    const std::vector<Hit> withBleed =
        join(spread(12, -24.0, -6.0), join(repeat(8, snare), repeat(8, hat)));
    // A drum whose every stroke sounds the same, a hat-like bleed below it and a sound near the
    // drum's (a tom in a kick mic) among its middle strengths.
    Hit near;
    near.bandShift = 4.0;
    const std::vector<Hit> nearSoundAmidOneSound =
        join(join(spread(24, -30.0, -8.0), spread(10, -32.0, -26.0, soft)),
             spread(6, -22.0, -16.0, near));
    auto marks = [](size_t n, std::vector<size_t> drum, std::vector<size_t> bleed)
    {
        std::vector<int32_t> labels(n, -1);
        for (const size_t i : drum)
            labels[i] = 1;
        for (const size_t i : bleed)
            labels[i] = 0;
        return labels;
    };
    struct Case
    {
        const char* name;
        std::vector<Hit> hits;
        std::vector<int32_t> labels;
        int32_t target, bleed;
        bool hasBleed;
    };
    const std::vector<Case> cases = {
        {"one drum, two soft and two loud marked as the drum",
         oneDrum,
         marks(16, {0, 1, 14, 15}, {}),
         16,
         0,
         false},
        {"one drum with bleed, two snare and two hat hits marked as bleed",
         withBleed,
         marks(28, {0, 1, 10, 11}, {12, 13, 20, 21}),
         12,
         16,
         true},
        {"a near sound amid one drum's sound, two hat hits marked as bleed",
         nearSoundAmidOneSound,
         marks(40, {0, 23}, {24, 25}),
         24,
         16,
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<NqLearnCapture> captures = make(c.hits);
        const LearnResult r = analyseLearnHits(captures, c.labels, kFs);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.targetCount, c.target);
        EXPECT_EQ(r.bleedCount, c.bleed);
        EXPECT_EQ(r.model.hasBleed, c.hasBleed);
        for (size_t i = 0; i < captures.size(); ++i)
            EXPECT_EQ(r.classes[i], static_cast<int32_t>(i) < c.target ? 1 : 0) << i;
        if (!c.hasBleed)
        {
            const LearnResult unmarked = analyseLearnHits(captures, {}, kFs);
            EXPECT_EQ(r.model, unmarked.model) << "drum marks alone change nothing here";
            EXPECT_EQ(r.threshold, unmarked.threshold);
        }
    }
}

TEST(LearnAnalysis, CouplingOfTheBleedToTheSidechain)
{
    // Every capture was taken in Veto mode with a sidechain; only the bleed hits' level minus
    // sidechain level counts (the drum's, 40 dB apart, would move the median), and only above
    // -150 dB.
    Hit bleed;
    bleed.profile = 1;
    bleed.levelDb = -35.0;
    struct Case
    {
        const char* name;
        int drum, bleed, withoutSidechain;
        bool hasBleed, hasCoupling;
        float coupling;
    } const cases[] = {
        {"ten bleed hits: the median", 30, 10, 0, true, true, -10.5f},
        {"three bleed hits too few for a bleed component", 80, 3, 0, false, true, -7.0f},
        {"two with a sidechain are too few", 30, 10, 8, true, false, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<NqLearnCapture> captures =
            make(join(repeat(c.drum, Hit{}), repeat(c.bleed, bleed)));
        for (size_t i = 0; i < captures.size(); ++i)
        {
            NqLearnCapture& k = captures[i];
            k.flags |= kNqCaptureVeto;
            const int b = static_cast<int>(i) - c.drum; // index among the bleed hits
            k.sidechainDb = b < 0                    ? k.levelDb - 40.0f
                            : b < c.withoutSidechain ? -200.0f
                                                     : k.levelDb + 6.0f + static_cast<float>(b);
        }
        const LearnResult r = analyseLearnHits(captures, {}, kFs);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.bleedCount, c.bleed);
        EXPECT_EQ(r.model.hasBleed, c.hasBleed);
        EXPECT_EQ(r.model.hasCoupling, c.hasCoupling);
        if (c.hasCoupling)
        {
            EXPECT_NEAR(r.model.coupling, c.coupling, 1e-4);
        }
    }
}

TEST(LearnAnalysis, FundamentalOfTheDrum)
{
    struct Case
    {
        double hz;
        double expected; // 0: none
    } const cases[] = {{200.0, 200.0}, {60.0, 60.0}, {0.0, 0.0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hz);
        Hit h;
        h.hz = c.hz;
        const LearnResult r = analyseLearnHits(make(repeat(6, h)), {}, kFs);
        ASSERT_TRUE(r.ok);
        if (c.expected == 0.0)
        {
            EXPECT_EQ(r.f0, 0.0);
            EXPECT_TRUE(r.model.templateValues.empty()) << "silence: no template";
        }
        else
        {
            EXPECT_NEAR(r.f0, c.expected, c.expected * 0.01);
        }
        EXPECT_FLOAT_EQ(r.model.f0, static_cast<float>(r.f0));
    }
}

TEST(TemplateBuilder, AlignmentToTheOnset)
{
    // Capture values at 48 kHz (50 ms, 5 ms pre-roll) give pre 48 and length 1,968.
    const int32_t pre = 48, length = 1968;
    auto pulseCapture = [](double at)
    {
        NqLearnCapture c;
        c.sampleCount = 2400;
        c.preRoll = 240;
        c.onsetFraction = 0.37f;
        for (int32_t j = 0; j < 2400; ++j)
        {
            const double d = j - at;
            c.samples[j] = static_cast<float>(std::exp(-d * d / 8.0));
        }
        return c;
    };
    auto peakOf = [](const std::vector<float>& v)
    {
        size_t i = 0;
        for (size_t j = 1; j < v.size(); ++j)
            if (v[j] > v[i])
                i = j;
        const double a = v[i - 1], b = v[i], c = v[i + 1];
        return static_cast<double>(i) + 0.5 * (a - c) / (a - 2.0 * b + c);
    };
    // The pulse lies 6 samples into the correlation window, which starts at the onset.
    {
        SCOPED_TRACE("the fractional onset lands on index pre");
        const NqLearnCapture c = pulseCapture(246.37);
        const std::vector<float> avg = alignHitsToTemplate({&c}, pre, length, kFs);
        ASSERT_EQ(avg.size(), static_cast<size_t>(length));
        EXPECT_NEAR(peakOf(avg), pre + 6, 0.05);
    }
    {
        SCOPED_TRACE("a capture 3 samples late is pulled back onto the others");
        const NqLearnCapture good = pulseCapture(246.37), late = pulseCapture(249.37);
        std::vector<const NqLearnCapture*> all(7, &good);
        all.push_back(&late);
        const std::vector<float> avg = alignHitsToTemplate(all, pre, length, kFs);
        // Unaligned the average would peak at about 0.92; the first pass aligns to the average
        // as it stood, which the late capture had drawn slightly toward itself.
        EXPECT_NEAR(*std::max_element(avg.begin(), avg.end()), 1.0, 0.01) << "not smeared";
        EXPECT_NEAR(peakOf(avg), pre + 6, 0.3);
    }
    {
        SCOPED_TRACE("each waveform of a pass moves against the average the pass began with");
        // Updated after each waveform, the second would chase the first and the two would not
        // meet halfway, and the order would matter.
        const NqLearnCapture a = pulseCapture(246.37), b = pulseCapture(249.37);
        EXPECT_NEAR(peakOf(alignHitsToTemplate({&a, &b}, pre, length, kFs)), pre + 7.5, 0.05);
        EXPECT_NEAR(peakOf(alignHitsToTemplate({&b, &a}, pre, length, kFs)), pre + 7.5, 0.05);
    }
    {
        SCOPED_TRACE("nothing in reach of the window: every shift ties and shift 0 wins");
        NqLearnCapture c = pulseCapture(840.37);
        EXPECT_NEAR(peakOf(alignHitsToTemplate({&c}, pre, length, kFs)), pre + 600, 0.05);
        // Unshifted, the average is the capture read at its exact onset, value for value.
        uint32_t rng = 5;
        for (int32_t j = 600; j < 2400; ++j)
            c.samples[j] = static_cast<float>(jitter(rng));
        const std::vector<float> avg = alignHitsToTemplate({&c}, pre, length, kFs);
        ASSERT_EQ(avg.size(), static_cast<size_t>(length));
        const double s = pre - (240 + static_cast<double>(c.onsetFraction));
        for (int32_t i = 0; i < length; ++i)
            ASSERT_EQ(avg[i],
                      static_cast<float>(sincRead(c.samples, 2400, i - s, 1.0, defaultSincTable())))
                << i;
    }
    {
        SCOPED_TRACE("captures cut short are left out; all short gives nothing");
        NqLearnCapture a = pulseCapture(240.37), shortOne = pulseCapture(250.0);
        shortOne.sampleCount = 240 + length - pre - 1;
        EXPECT_EQ(alignHitsToTemplate({&a, &shortOne}, pre, length, kFs),
                  alignHitsToTemplate({&a}, pre, length, kFs));
        EXPECT_TRUE(alignHitsToTemplate({&shortOne}, pre, length, kFs).empty());
        Hit h;
        h.count = 400; // fewer than pre-roll + 5 ms
        const LearnResult r = analyseLearnHits(make(repeat(5, h)), {}, kFs);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.model.templateValues.empty());
        EXPECT_EQ(r.f0, 0.0);
    }
    {
        SCOPED_TRACE("a capture with a value that is not finite where the template reads");
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity()})
        {
            std::vector<NqLearnCapture> captures = make(repeat(5, Hit{}));
            const LearnResult clean = analyseLearnHits(captures, {}, kFs);
            captures[2].samples[300] = bad; // 1.25 ms after the onset
            const std::vector<const NqLearnCapture*> others = {&captures[0], &captures[1],
                                                               &captures[3], &captures[4]};
            EXPECT_EQ(alignHitsToTemplate({&captures[0], &captures[1], &captures[2], &captures[3],
                                           &captures[4]},
                                          pre, length, kFs),
                      alignHitsToTemplate(others, pre, length, kFs));
            const LearnResult r = analyseLearnHits(captures, {}, kFs);
            ASSERT_EQ(r.model.templateValues.size(), 240u);
            LearnedModel read;
            EXPECT_TRUE(readTemplate(writeTemplate(r.model), read)) << "the processor takes it";
            EXPECT_NEAR(r.f0, clean.f0, 1.0);
        }
    }
    {
        SCOPED_TRACE("the learned template: 5 ms from the onset at unit energy");
        const LearnResult r = analyseLearnHits(make(repeat(5, Hit{})), {}, kFs);
        ASSERT_EQ(r.model.templateValues.size(), 240u);
        EXPECT_EQ(r.model.templateRate, kFs);
        double e = 0.0;
        for (const float v : r.model.templateValues)
            e += static_cast<double>(v) * v;
        EXPECT_NEAR(e, 1.0, 1e-5);
    }
}

TEST(TemplateBuilder, CorrelationCountsValuesOutsideAsZero)
{
    const std::vector<float> avg = {0.0f, 1.0f, 2.0f, 1.0f};
    const std::vector<float> w = {0.0f, 1.0f, 2.0f, 1.0f};
    EXPECT_NEAR(templateCorrelation(avg, w, 1, 3, 0), 6.0 / std::sqrt(6.0), 1e-12);
    EXPECT_NEAR(templateCorrelation(avg, w, 1, 3, 1), 4.0 / std::sqrt(5.0), 1e-12);
    EXPECT_EQ(templateCorrelation(avg, std::vector<float>(4, 0.0f), 1, 3, 0), 0.0);
}

TEST(LearnAnalysis, DamagedCaptureFieldsStayInBounds)
{
    // Counts, pre-rolls, fractions, rates and values no engine writes, as a damaged or hostile
    // block would carry them: every read stays inside the block and every result is finite.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<NqLearnCapture> captures = make(repeat(12, Hit{}));
    captures[0].sampleCount = 1 << 30;
    captures[1].sampleCount = -7;
    captures[2].preRoll = 1 << 30;
    captures[3].preRoll = -100;
    captures[4].onsetFraction = nan;
    captures[5].onsetFraction = 7.0f;
    captures[6].levelDb = nan;
    captures[7].decayMs = inf;
    captures[8].features[3] = nan;
    captures[9].sidechainDb = nan;
    captures[9].flags |= kNqCaptureVeto;
    captures[10].sampleRate = nan;
    captures[11].samples[100] = inf;
    EXPECT_EQ(learnCaptureSampleCount(captures[0]), 4096);
    EXPECT_EQ(learnCaptureSampleCount(captures[1]), 0);
    EXPECT_EQ(learnCapturePreRoll(captures[2]), 2400);
    EXPECT_EQ(learnCapturePreRoll(captures[3]), 0);
    EXPECT_EQ(learnCaptureFraction(captures[4]), 0.0);
    EXPECT_EQ(learnCaptureFraction(captures[5]), 0.0);

    for (const std::vector<int32_t>& labels : {std::vector<int32_t>{}, std::vector<int32_t>{1, 0}})
    {
        const LearnResult r = analyseLearnHits(captures, labels, kFs);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(std::isfinite(r.threshold) && std::isfinite(r.release) &&
                    std::isfinite(r.velLow) && std::isfinite(r.velHigh) && std::isfinite(r.f0));
        EXPECT_EQ(r.scores[8], 0.0f) << "features with a NaN count as not computed";
        for (size_t j = 0; j < kHitFeatureCount; ++j)
            EXPECT_TRUE(std::isfinite(r.model.target.mean[j]) &&
                        std::isfinite(r.model.target.sd[j]));
    }
    // Level-only with a damaged level.
    for (NqLearnCapture& c : captures)
        c.flags &= ~kNqCaptureFeatures;
    const LearnResult r = analyseLearnHits(captures, {}, kFs);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(std::isfinite(r.threshold));
    EXPECT_TRUE(std::isfinite(r.model.target.mean[kHitFeatureLevel]));
    // A rate no capture can have: the template step is skipped.
    EXPECT_TRUE(analyseLearnHits(captures, {}, 5e9).model.templateValues.empty());
}

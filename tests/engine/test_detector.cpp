// The detector's building blocks on synthetic signals: filter design, the envelope detector's
// threshold, retrigger and adaptive-mask rules, and the lookahead delay line.
#include "engine/Detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace
{

constexpr double kFs = 48000.0;

// Magnitude response of a cascade in dB at frequency f, evaluated from its coefficients.
double responseDb(const BiquadCascade& c, double fs, double f)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (int i = 0; i < c.count; ++i)
    {
        const BiquadSection& s = c.sections[i];
        h *= (s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2);
    }
    return 20.0 * std::log10(std::abs(h));
}

// A decaying 1 kHz burst of peak amplitude `amp` whose first sample (its peak) is at `pos`.
void addBurst(std::vector<double>& x, int64_t pos, double amp, double tauSeconds = 0.03)
{
    for (int64_t n = 0; pos + n < static_cast<int64_t>(x.size()); ++n)
    {
        const double e = amp * std::exp(-static_cast<double>(n) / (tauSeconds * kFs));
        if (e < 1e-7)
            break;
        x[static_cast<size_t>(pos + n)] += e * std::cos(2.0 * std::numbers::pi * 1000.0 * n / kFs);
    }
}

std::vector<int64_t> detect(EnvelopeDetector& d, const std::vector<double>& x)
{
    std::vector<int64_t> hits;
    for (size_t t = 0; t < x.size(); ++t)
        if (detectorStep(d, x[t], static_cast<int64_t>(t)))
            hits.push_back(static_cast<int64_t>(t));
    return hits;
}

EnvelopeDetector defaultDetector()
{
    EnvelopeDetector d;
    setupDetector(d, kFs);
    return d;
}

TEST(FilterCascade, SectionCountsAndResponses)
{
    struct Case
    {
        const char* name;
        double fs, hp, lp;
        bool steep;
        int sections;
        double probeHz, probeDb; // response at probeHz, within 0.05 dB
    };
    const Case cases[] = {
        {"both ends off pass unchanged", kFs, 20.0, 20000.0, false, 0, 1000.0, 0.0},
        {"just above the HP off end", kFs, 20.6, 20000.0, false, 1, 20.6, -3.0103},
        {"HP 100 Hz 12 dB/oct is -3 dB at 100 Hz", kFs, 100.0, 20000.0, false, 1, 100.0, -3.0103},
        {"HP 100 Hz 24 dB/oct is -3 dB at 100 Hz", kFs, 100.0, 20000.0, true, 2, 100.0, -3.0103},
        {"HP 100 + LP 5 kHz steep gives four sections", kFs, 100.0, 5000.0, true, 4, 5000.0,
         -3.0103},
        {"LP 18 kHz at 32 kHz is above 0.49 fs: left out", 32000.0, 20.0, 18000.0, false, 0, 1000.0,
         0.0},
        {"HP above 0.49 fs is designed at 0.49 fs", 32000.0, 20000.0, 20000.0, false, 1, 15680.0,
         -3.0103},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BiquadCascade cascade;
        designFilterCascade(cascade, c.fs, c.hp, c.lp, c.steep);
        EXPECT_EQ(cascade.count, c.sections);
        EXPECT_NEAR(responseDb(cascade, c.fs, c.probeHz), c.probeDb, 0.05);
    }
}

TEST(FilterCascade, SteepFiltersFallTwiceAsFast)
{
    BiquadCascade gentle, steep;
    designFilterCascade(gentle, kFs, 400.0, 20000.0, false);
    designFilterCascade(steep, kFs, 400.0, 20000.0, true);
    // Two octaves below the corner: about 24 dB for 12 dB/oct, 48 dB for 24 dB/oct.
    EXPECT_NEAR(responseDb(gentle, kFs, 100.0), -24.0, 0.5);
    EXPECT_NEAR(responseDb(steep, kFs, 100.0), -48.0, 0.5);
    // The passband stays flat.
    EXPECT_NEAR(responseDb(steep, kFs, 6000.0), 0.0, 0.01);
}

TEST(FilterCascade, SetupKeepsStatesOnlyWhenTheSectionCountStays)
{
    BiquadCascade c;
    setupFilter(c, kFs, 100.0, 20000.0, false);
    for (int i = 0; i < 100; ++i)
        processCascade(c, 1.0);
    const double z1 = c.sections[0].z1;
    ASSERT_NE(z1, 0.0);
    setupFilter(c, kFs, 120.0, 20000.0, false); // same count: state kept
    EXPECT_EQ(c.sections[0].z1, z1);
    setupFilter(c, kFs, 120.0, 20000.0, true); // count changes: states cleared
    EXPECT_EQ(c.sections[0].z1, 0.0);
    EXPECT_EQ(c.sections[1].z1, 0.0);
}

TEST(DetectorUnits, MillisecondsToSamples)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double fs, ms, maxMs;
        int32_t expected;
    } cases[] = {
        {48000, 10, 50, 480},       {48000, 60, 50, 2400}, {44100, 10, 50, 441},
        {0, 10, 50, 480},           {nan, 10, 50, 480},    {-1, 10, 50, 480},
        {48000, -5, 50, 0},         {48000, nan, 50, 0},   {48000, inf, 50, 2400},
        {48000, 1500, 5000, 48000}, {48000, 10, -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(msToSamples(c.fs, c.ms, c.maxMs), c.expected)
            << c.fs << " Hz, " << c.ms << " ms, max " << c.maxMs;
}

TEST(DetectorUnits, RingSizeIsAPowerOfTwo)
{
    SampleRing ring;
    ring.resize(8192 + 11025); // 44.1 kHz: a quarter second plus 8192
    EXPECT_EQ(ring.size(), 32768u);
    ring.resize(3);
    EXPECT_EQ(ring.size(), 16u);
    ring.at(-1) = 2.0f; // negative indices wrap like every other
    EXPECT_EQ(ring.at(15), 2.0f);
    EXPECT_EQ(peakAbs(ring, 5, 4), 0.0f);
    ring.at(7) = -3.0f;
    EXPECT_EQ(peakAbs(ring, 0, 15), 3.0f);
    EXPECT_EQ(peakAbs(ring, 0, 6), 0.0f);
}

TEST(Detector, EnvelopeTimeConstantsHoldAtEveryRate)
{
    // The peak follower decays by 1/e in 3 ms; the slow envelope follows a rise in 15 ms and a
    // fall in 50 ms.
    for (const double fs : {44100.0, 48000.0, 96000.0})
    {
        SCOPED_TRACE(fs);
        EnvelopeDetector d;
        setupDetector(d, fs);
        EXPECT_NEAR(std::pow(d.decay, 0.003 * fs), std::exp(-1.0), 1e-9);
        EXPECT_NEAR(std::pow(1.0 - d.rise, 0.015 * fs), std::exp(-1.0), 1e-9);
        EXPECT_NEAR(std::pow(1.0 - d.fall, 0.050 * fs), std::exp(-1.0), 1e-9);
        EXPECT_EQ(d.retriggerSamples, std::llround(0.040 * fs));
        EXPECT_EQ(d.minimumSpacing, std::llround(0.010 * fs));
    }
}

TEST(Detector, FindsEachHitOnceAtItsFirstSample)
{
    const int64_t positions[] = {4800, 16000, 30000, 43210};
    std::vector<double> x(60000, 0.0);
    for (int64_t p : positions)
        addBurst(x, p, 0.5);
    EnvelopeDetector d = defaultDetector();
    EXPECT_EQ(detect(d, x), std::vector<int64_t>(std::begin(positions), std::end(positions)));
}

TEST(Detector, QuietHitsAndSlowSwellsAreNotDetected)
{
    std::vector<double> x(110000, 0.0);
    addBurst(x, 1000, 0.02); // -34 dB, under the -30 dB threshold
    // A swell rising over two seconds never leads its slow envelope by 6 dB.
    for (int64_t n = 5000; n < 110000; ++n)
        x[static_cast<size_t>(n)] += 0.5 * std::min(1.0, (n - 5000) / 96000.0) *
                                     std::sin(2.0 * std::numbers::pi * 1000.0 * n / kFs);
    EnvelopeDetector d = defaultDetector();
    EXPECT_TRUE(detect(d, x).empty());
}

TEST(Detector, RetriggerRules)
{
    // The first hit peaks at -10 dB. Default retrigger 40 ms = 1920 samples, spacing 480.
    struct Case
    {
        const char* name;
        int64_t gap;
        double secondDb;
        bool secondDetected;
    } cases[] = {
        {"5.5 dB louder inside the retrigger time", 600, -4.49, true},
        {"only 5 dB louder inside the retrigger time", 600, -5.0, false},
        {"much louder but closer than the spacing", 400, 0.0, false},
        {"quieter but after the retrigger time", 2000, -20.0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<double> x(8000, 0.0);
        addBurst(x, 1000, std::pow(10.0, -10.0 / 20.0), 0.002);
        addBurst(x, 1000 + c.gap, std::pow(10.0, c.secondDb / 20.0), 0.002);
        EnvelopeDetector d = defaultDetector();
        const auto hits = detect(d, x);
        ASSERT_GE(hits.size(), 1u);
        EXPECT_EQ(hits[0], 1000);
        EXPECT_EQ(hits.size(), c.secondDetected ? 2u : 1u);
        if (c.secondDetected && hits.size() == 2)
        {
            EXPECT_EQ(hits[1], 1000 + c.gap);
        }
    }
}

TEST(Detector, ShortRetriggerNeverHasALongerSpacing)
{
    EnvelopeDetector d = defaultDetector();
    DetectorParams p;
    p.retriggerMs = 5.0;
    setDetectorParams(d, p);
    EXPECT_EQ(d.retriggerSamples, 240);
    EXPECT_EQ(d.minimumSpacing, 240);
}

TEST(Detector, AdaptiveMaskFallsTwentyDbPerRelease)
{
    // Depth 12 dB after a -6 dB hit at t = 1000; release 200 ms = 9600 samples per 20 dB.
    struct Case
    {
        const char* name;
        double depthDb;
        int64_t t;
        double expected;
    } cases[] = {
        {"right after the hit", 12.0, 1000, -18.0},
        {"before the hit counts as at the hit", 12.0, 500, -18.0},
        {"half a release later", 12.0, 1000 + 4800, -28.0},
        {"down to the threshold: no longer applies", 12.0, 1000 + 5760, -200.0},
        {"depth 0 never masks", 0.0, 1000, -200.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EnvelopeDetector d = defaultDetector();
        DetectorParams p;
        p.adaptiveDepthDb = c.depthDb;
        setDetectorParams(d, p);
        EXPECT_EQ(maskLevelAt(d, c.t), -200.0); // not armed yet
        armMask(d, 1000, -6.0);
        EXPECT_NEAR(maskLevelAt(d, c.t), c.expected, 1e-9);
    }
}

TEST(Detector, ArmedMaskBlocksQuieterHits)
{
    std::vector<double> x(12000, 0.0);
    addBurst(x, 3000, std::pow(10.0, -20.0 / 20.0), 0.002); // -20 dB, under the -18 dB mask
    addBurst(x, 8000, std::pow(10.0, -10.0 / 20.0), 0.002); // -10 dB, above the falling mask
    EnvelopeDetector d = defaultDetector();
    armMask(d, 2900, -6.0);
    EXPECT_EQ(detect(d, x), std::vector<int64_t>{8000});
}

TEST(Detector, AStrokeOutOfAFastTailIsFoundByItsLevelWithinTwelveDbOfTheHit)
{
    // A low hit whose ringing falls 0.7 dB a millisecond, and 45 ms later a dull stroke (no
    // highs: it swells in over 4 ms) well out of that ringing but within 6 dB of the slow
    // envelope, which falls more slowly. Within 12 dB of the hit it is found by its level and
    // placed where it rose out of the ringing; further down it is taken for the ringing beating
    // back up, or for bleed.
    constexpr int64_t kHit = 2000, kStroke = kHit + 45 * 48;
    struct Case
    {
        double strokeDb;
        bool detected;
    } const cases[] = {{-10.0, true}, {-11.0, true}, {-13.0, false}, {-15.0, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.strokeDb);
        std::vector<double> x(30000, 0.0);
        const double g = std::pow(10.0, c.strokeDb / 20.0);
        for (int64_t n = 0; kHit + n < static_cast<int64_t>(x.size()); ++n)
        {
            const double low = std::sin(2.0 * std::numbers::pi * 55.0 * n / kFs);
            x[static_cast<size_t>(kHit + n)] += 0.9 * std::exp(-n / (0.012 * kFs)) * low;
            if (kHit + n >= kStroke)
            {
                const auto m = static_cast<double>(kHit + n - kStroke);
                const double swell =
                    m < 192.0 ? std::pow(std::sin(std::numbers::pi * m / 384.0), 2) : 1.0;
                x[static_cast<size_t>(kHit + n)] +=
                    0.9 * g * swell * std::exp(-m / (0.06 * kFs)) *
                    std::sin(2.0 * std::numbers::pi * 55.0 * m / kFs);
            }
        }
        EnvelopeDetector d = defaultDetector();
        std::vector<int64_t> positions;
        for (size_t t = 0; t < x.size(); ++t)
            if (detectorStep(d, x[t], static_cast<int64_t>(t)))
            {
                positions.push_back(d.detectionPosition);
                armMask(d, static_cast<int64_t>(t), d.lastHitLevelDb);
                if (positions.size() == 2)
                {
                    EXPECT_EQ(static_cast<int64_t>(t) - d.detectionPosition, d.tailStrokeWait);
                }
            }
        ASSERT_EQ(positions.size(), c.detected ? 2u : 1u);
        if (c.detected)
        {
            EXPECT_GE(positions[1], kStroke);
            EXPECT_LE(positions[1], kStroke + 4 * 48);
        }
    }
}

// The recent courses of the first difference and the fast envelope as the rule states them: the
// peaks of the closed 1.5 ms blocks in order; the last jump of the first difference over its
// course, with the fast envelope's course then; the last rise out of the tail's ringing; and
// where the last detection was placed.
struct ReferenceCourse
{
    std::vector<double> edges = std::vector<double>(kCourseBlocks + 1, 1e-12);
    std::vector<double> levels = std::vector<double>(kCourseBlocks + 1, 1e-12);
    double edge = 0.0, level = 0.0;
    int64_t end = 0;
    int64_t jump = kDetectorNeverHit;
    double jumpLevel = 0.0;
    double jumpFall = 1.0;   // the fall of the fast envelope's course, newest block over highest
    double clickPeak = 0.0;  // the highest first difference of the jump's first millisecond
    bool click = false;      // every first difference since then under half of it
    bool bodyToCome = false; // the last hit was found by its click alone
    int64_t position = 0;
    int attacksUnderRinging = 0; // detections that only the jump let through
    int clicks = 0;              // detections that only the jump's click let through
    int64_t closed = 0;          // the sample at which the newest block closed
    int64_t stroke = kDetectorNeverHit;
    double strokeRinging = 0.0;
    int strokesOutOfTails = 0; // detections that only the rise out of the tail let through
};

// The tail's ringing at t: the newest of the highest of the 13 closed blocks before the newest
// one, falling on at the slow envelope's rate from that block's end.
double tailRingingOf(const ReferenceCourse& c, const EnvelopeDetector& d, int64_t t)
{
    double held = 1e-12;
    std::size_t at = c.levels.size() - 2;
    for (std::size_t i = c.levels.size() - 14; i + 1 < c.levels.size(); ++i)
        if (c.levels[i] >= held)
        {
            held = c.levels[i];
            at = i;
        }
    const auto newer = static_cast<double>(c.levels.size() - 1 - at);
    return held *
           std::pow(std::exp(-20.0 / d.sampleRate),
                    newer * static_cast<double>(d.peakBlock) + static_cast<double>(t - c.closed));
}

// The highest of the last 13 closed blocks before the newest one, at least 1e-12.
double courseOf(const std::vector<double>& blocks)
{
    double held = 1e-12;
    for (std::size_t i = blocks.size() - 14; i + 1 < blocks.size(); ++i)
        held = std::max(held, blocks[i]);
    return held;
}

// The rule as written, step by step, to hold the detector's shortcuts against. Past its first
// Ns samples, each peak of the hit's envelope (a sample where it stops rising) counts from the
// end of the 1.5 ms block after its own; an early retrigger must clear them by 8 dB, or, 5.5 dB
// over the hit's level with its first difference within 6 dB of every peak that difference
// reached since the hit, clear by 8 dB those of them that stayed under the hit's level + 5.5 dB,
// or be a new attack: 3 dB over the hit's level, its first difference 8 dB over every peak that
// difference reached since the hit (again counted from the end of the block after its own). The
// attack test is passed by a rise of A over the slow envelope, or from 6 to 20 ms after the first
// difference jumped 14 dB over its course (a jump at least Ns after the last hit, and not within
// 20 ms of the one before) once the fast envelope is 9 dB over its own course at the jump, that
// course falling on as it fell from its highest block to the newest, or, while the jump stays a
// click (every first difference after its first millisecond under half the highest of that
// millisecond), once the fast envelope is back at that course as it stood at the jump; such a
// detection is placed at the jump, and one that only the click let through retriggers early
// only as a new attack. It is also passed from 3 to 20 ms after the fast envelope rose 9 dB over
// the tail's ringing (a rise at least Ns after the last hit, at or above the threshold, within
// 12 dB of the last hit's level, and not within 20 ms of the one before) while the fast envelope
// is 9 dB over the ringing at that rise, falling on at the slow envelope's rate, and within 12 dB
// of the last hit's level; such a detection is placed at the rise.
bool referenceStep(EnvelopeDetector& d, ReferenceCourse& c, double k, int64_t t)
{
    const double difference = std::fabs(k - d.previousKey);
    d.previousKey = k;
    d.edge = difference > d.decay * d.edge ? difference : d.decay * d.edge;
    if (!(d.edge >= 1e-12))
        d.edge = 1e-12;
    const double previous = d.fast;
    const bool rising = std::fabs(k) > d.decay * previous;
    d.fast = std::max(std::fabs(k), d.decay * d.fast);
    if (!(d.fast >= 1e-12))
        d.fast = 1e-12;
    d.slow = d.slow + (d.fast - d.slow) * (d.fast > d.slow ? d.rise : d.fall);
    if (!(d.slow >= 1e-12))
        d.slow = 1e-12;
    const double u = linearToDb(d.fast);
    const int64_t since = t - d.lastHitTime;
    const double wait = std::llround(d.sampleRate * 0.006);
    const double end = std::llround(d.sampleRate * 0.020);
    if (t - c.jump > end && since >= d.minimumSpacing &&
        d.edge >= courseOf(c.edges) * std::pow(10.0, 14.0 / 20.0))
    {
        c.jump = t;
        c.jumpLevel = courseOf(c.levels);
        c.jumpFall = std::min(1.0, c.levels.back() / c.jumpLevel);
        c.clickPeak = difference;
        c.click = true;
    }
    else if (t - c.jump <= std::llround(d.sampleRate * 0.001))
        c.clickPeak = std::max(c.clickPeak, difference);
    else if (t - c.jump <= end && difference > c.clickPeak / 2.0)
        c.click = false;
    // The ringing at the jump falls on as it fell over the course, its highest block 12 blocks
    // before the newest.
    const double ringing =
        c.jumpLevel * std::pow(c.jumpFall, static_cast<double>(t - c.jump) /
                                               static_cast<double>(12 * d.peakBlock));
    const bool risen =
        t - c.jump >= wait && t - c.jump <= end && d.fast >= ringing * std::pow(10.0, 9.0 / 20.0);
    const bool clicked =
        t - c.jump >= wait && t - c.jump <= end && c.click && d.fast >= c.jumpLevel;
    const bool underRinging = risen || clicked;
    c.edge = std::max(c.edge, d.edge);
    c.level = std::max(c.level, d.fast);
    if (t >= c.end)
    {
        c.edges.push_back(c.edge);
        c.levels.push_back(c.level);
        c.edge = c.level = 0.0;
        c.end = t + d.peakBlock;
        c.closed = t;
    }
    const double tailRinging = tailRingingOf(c, d, t);
    const bool nearLastHit = u >= d.lastHitLevelDb - 12.0;
    if (since >= d.minimumSpacing && t - c.stroke > end && u >= d.effectiveThresholdDb &&
        nearLastHit && d.fast >= tailRinging * std::pow(10.0, 9.0 / 20.0))
    {
        c.stroke = t;
        c.strokeRinging = tailRinging;
    }
    const double strokeRinging = c.strokeRinging * std::pow(std::exp(-20.0 / d.sampleRate),
                                                            static_cast<double>(t - c.stroke));
    const bool tailStroke = t - c.stroke >= std::llround(d.sampleRate * 0.003) &&
                            t - c.stroke <= end && nearLastHit &&
                            d.fast >= strokeRinging * std::pow(10.0, 9.0 / 20.0);
    if (since >= d.minimumSpacing && since < d.retriggerSamples)
    {
        if (!rising)
            d.currentPeak = std::max(d.currentPeak, previous);
        d.edgeCurrent = std::max(d.edgeCurrent, d.edge);
        if (t >= d.blockEnd)
        {
            d.laterPeak = std::max(d.laterPeak, d.blockPeak);
            if (linearToDb(d.blockPeak) < d.lastHitLevelDb + 5.5)
                d.quietPeak = std::max(d.quietPeak, d.blockPeak);
            d.blockPeak = d.currentPeak;
            d.currentPeak = 0.0;
            d.edgeHeld = std::max(d.edgeHeld, d.edgeBlock);
            d.edgeBlock = d.edgeCurrent;
            d.edgeCurrent = 0.0;
            d.blockEnd = t + d.peakBlock;
        }
    }
    const bool attack = u - linearToDb(d.slow) >= d.attackSensitivityDb;
    if (u >= d.effectiveThresholdDb && (attack || underRinging || tailStroke) &&
        u >= maskLevelAt(d, t))
    {
        const bool louder = u >= d.lastHitLevelDb + 5.5 && u >= linearToDb(d.laterPeak) + 8.0;
        const bool outOfTheLast = u >= d.lastHitLevelDb + 5.5 &&
                                  u >= linearToDb(d.quietPeak) + 8.0 &&
                                  linearToDb(d.edge) >= linearToDb(d.edgeHeld) - 6.0;
        const bool newAttack = u >= d.lastHitLevelDb + 3.0 &&
                               linearToDb(d.edge) >= linearToDb(d.edgeHeld) + 8.0;
        if (since >= d.retriggerSamples ||
            (since >= d.minimumSpacing &&
             ((!c.bodyToCome && (louder || outOfTheLast)) || newAttack)))
        {
            d.lastHitLevelDb = u;
            d.lastHitTime = t;
            d.laterPeak = d.blockPeak = d.currentPeak = d.quietPeak = 0.0;
            d.edgeHeld = d.edgeBlock = d.edgeCurrent = 0.0;
            d.blockEnd = t + d.minimumSpacing;
            c.position = attack ? t : underRinging ? c.jump : c.stroke;
            c.attacksUnderRinging += !attack && underRinging ? 1 : 0;
            c.bodyToCome = !attack && !risen && !tailStroke;
            c.clicks += c.bodyToCome ? 1 : 0;
            c.strokesOutOfTails += !attack && !underRinging ? 1 : 0;
            c.jump = c.stroke = kDetectorNeverHit;
            return true;
        }
    }
    if (since < d.minimumSpacing)
    {
        d.lastHitLevelDb = std::max(d.lastHitLevelDb, u);
        d.edgeHeld = std::max(d.edgeHeld, d.edge);
    }
    return false;
}

TEST(Detector, DecidesExactlyAsTheRuleSays)
{
    // Bursts of many levels and spacings, some on top of each other, with an armed mask now
    // and then, under three parameter sets.
    std::vector<double> x(400000, 0.0);
    uint64_t r = 12345;
    auto next = [&r]
    {
        r = r * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(r >> 11) / 9007199254740992.0;
    };
    for (int64_t p = 100; p < 390000; p += 200 + static_cast<int64_t>(next() * 4000.0))
        addBurst(x, p, std::pow(10.0, (-50.0 + 50.0 * next()) / 20.0), 0.001 + 0.05 * next());
    // And bodies that swell for 5 to 25 ms after their attack, as some real kicks do.
    for (int64_t p = 700; p < 390000; p += 3000 + static_cast<int64_t>(next() * 9000.0))
    {
        const double amp = std::pow(10.0, (-40.0 + 40.0 * next()) / 20.0);
        const double swell = (0.005 + 0.02 * next()) * kFs;
        for (int64_t n = 0; n < 4800 && p + n < static_cast<int64_t>(x.size()); ++n)
            x[static_cast<size_t>(p + n)] += amp * (0.2 + 0.8 * std::min(1.0, n / swell)) *
                                             std::exp(-n / (0.03 * kFs)) *
                                             std::sin(2.0 * std::numbers::pi * 60.0 * n / kFs);
    }
    // And flams: a low body, then 10 to 40 ms later a bright stroke 2 to 8 dB louder.
    for (int64_t p = 1900; p < 385000; p += 5000 + static_cast<int64_t>(next() * 9000.0))
    {
        const double amp = std::pow(10.0, (-50.0 + 30.0 * next()) / 20.0);
        const auto gap = static_cast<int64_t>((0.01 + 0.03 * next()) * kFs);
        const double louder = std::pow(10.0, (2.0 + 6.0 * next()) / 20.0);
        for (int64_t n = 0; n < 4800 && p + n < static_cast<int64_t>(x.size()); ++n)
        {
            const double body = std::exp(-n / (0.03 * kFs)) *
                                std::sin(2.0 * std::numbers::pi * 60.0 * n / kFs);
            const int64_t m = n - gap;
            const double bright = m >= 0 ? louder * std::exp(-m / (0.01 * kFs)) *
                                               std::sin(2.0 * std::numbers::pi * 3000.0 * m / kFs)
                                         : 0.0;
            x[static_cast<size_t>(p + n)] += amp * (body + bright);
        }
    }
    // And hits inside a loud, dark ringing: a click, then a low body that takes 5 to 25 ms to
    // rise above the ringing, to 2 to 16 dB over it.
    for (int64_t p = 2500; p < 380000; p += 7000 + static_cast<int64_t>(next() * 9000.0))
    {
        const double amp = std::pow(10.0, (-40.0 + 25.0 * next()) / 20.0);
        const auto gap = static_cast<int64_t>((0.05 + 0.1 * next()) * kFs);
        const double soft = std::pow(10.0, (2.0 + 14.0 * next()) / 20.0);
        const double swell = (0.005 + 0.02 * next()) * kFs;
        for (int64_t n = 0; n < 12000 && p + n < static_cast<int64_t>(x.size()); ++n)
        {
            double v = std::exp(-n / (0.06 * kFs)) * std::sin(2.0 * std::numbers::pi * 55.0 * n / kFs);
            const int64_t m = n - gap;
            if (m >= 0)
                v += soft * (std::min(1.0, m / swell) * std::exp(-m / (0.06 * kFs)) *
                                 std::sin(2.0 * std::numbers::pi * 70.0 * m / kFs) +
                             0.3 * std::exp(-m / (0.0005 * kFs)) *
                                 std::sin(2.0 * std::numbers::pi * 5000.0 * m / kFs));
            x[static_cast<size_t>(p + n)] += amp * v;
        }
    }
    const DetectorParams sets[] = {
        {-30, -30, 40, 12, 200, 6},
        {-60, -70, 5, 0, 10, 0},
        {-12, -12, 500, 40, 2000, 24},
    };
    for (const DetectorParams& p : sets)
    {
        SCOPED_TRACE(p.thresholdDb);
        EnvelopeDetector a = defaultDetector(), b = defaultDetector();
        setDetectorParams(a, p);
        setDetectorParams(b, p);
        ReferenceCourse course;
        int detections = 0;
        for (size_t t = 0; t < x.size(); ++t)
        {
            const auto tt = static_cast<int64_t>(t);
            const bool da = detectorStep(a, x[t], tt);
            const bool db = referenceStep(b, course, x[t], tt);
            ASSERT_EQ(da, db) << t;
            ASSERT_EQ(a.lastHitLevelDb, b.lastHitLevelDb) << t;
            if (da)
            {
                ASSERT_EQ(a.detectionPosition, course.position) << t;
                ++detections;
                if (detections % 3 == 0)
                {
                    armMask(a, tt, a.lastHitLevelDb);
                    armMask(b, tt, b.lastHitLevelDb);
                }
            }
        }
        EXPECT_GT(detections, 5);
        if (p.attackSensitivityDb == 6.0)
        {
            EXPECT_GT(course.attacksUnderRinging, 3);
            EXPECT_GT(course.clicks, 3);
            EXPECT_GT(course.strokesOutOfTails, 2);
        }
    }
}

TEST(Detector, ShortcutsAgreeWithTheRuleAtTheirEdges)
{
    // The step settles certain failures of the threshold and the attack test by linear
    // comparisons before taking logarithms. Levels a hair either side of both edges (and around
    // the -200 dB floor of the level) must decide exactly as the rule does, and the rule itself
    // is inclusive at each edge.
    const double offsets[] = {-3e-9, -1e-9, -5e-10, -1e-13, 0.0, 1e-13, 5e-10, 1e-9, 3e-9};
    struct Edge
    {
        double thresholdDb, attackDb;
    } const edges[] = {{-30, 6}, {-54, 6}, {-70, 0.5}, {-12, 24}, {-199.99, 0}, {-200, 6}};
    // Runs one step from a fresh detector with the fast envelope landing on k and the slow one
    // landing on slowAfter; returns the rule's decision after checking the step agrees with it.
    auto step = [](const Edge& edge, double k, double slowAfter)
    {
        EnvelopeDetector a = defaultDetector();
        DetectorParams p;
        p.thresholdDb = p.effectiveThresholdDb = edge.thresholdDb;
        p.attackSensitivityDb = edge.attackDb;
        setDetectorParams(a, p);
        a.slow = (slowAfter - k * a.rise) / (1.0 - a.rise);
        EnvelopeDetector b = a;
        ReferenceCourse course;
        const bool fast = detectorStep(a, k, 5000);
        const bool rule = referenceStep(b, course, k, 5000);
        EXPECT_EQ(fast, rule) << edge.thresholdDb << " dB, attack " << edge.attackDb << ", k " << k
                              << ", slow " << slowAfter;
        EXPECT_EQ(a.lastHitLevelDb, b.lastHitLevelDb);
        return rule;
    };
    for (const Edge& edge : edges)
    {
        SCOPED_TRACE(edge.thresholdDb);
        const double threshold = std::pow(10.0, edge.thresholdDb / 20.0);
        const double ratio = std::pow(10.0, edge.attackDb / 20.0);
        for (const double e : offsets)
        {
            // At the threshold, with an attack well above A (the floor case keeps A = 0).
            const double k = threshold * (1.0 + e);
            const bool atThreshold = step(edge, k, k / (4.0 * ratio));
            if (std::fabs(e) >= 1e-13 && edge.thresholdDb > -199.995)
            {
                EXPECT_EQ(atThreshold, e > 0.0) << "threshold edge " << e;
            }
            // At the attack edge, 12 dB above the threshold.
            const double loud = std::max(threshold, 1e-6) * 4.0;
            const bool atAttack = step(edge, loud, loud / (ratio * (1.0 + e)));
            if (std::fabs(e) >= 1e-13)
            {
                EXPECT_EQ(atAttack, e > 0.0) << "attack edge " << e;
            }
            // Around the level floor: the slow envelope reads -200 dB below 1e-10.
            step(edge, 1e-10 * (1.0 + e), 1e-10 / ratio);
            step(edge, 1e-10 * ratio * (1.0 + e), 5e-11);
        }
    }
}

TEST(Detector, LearnLowersTheThreshold)
{
    struct Case
    {
        double threshold;
        bool learn;
        double effective;
    } cases[] = {{-30, false, -30}, {-30, true, -54},  {-60, true, -70},
                 {-80, true, -70},  {-80, false, -80}, {0, true, -24}};
    for (const Case& c : cases)
        EXPECT_EQ(effectiveThresholdDb(c.threshold, c.learn), c.effective)
            << c.threshold << (c.learn ? " learning" : "");
}

TEST(Detector, NonFiniteInputKeepsTheEnvelopesFinite)
{
    EnvelopeDetector d = defaultDetector();
    detectorStep(d, std::numeric_limits<double>::quiet_NaN(), 0);
    EXPECT_EQ(d.fast, 1e-12);
    EXPECT_EQ(d.slow, 1e-12);
    EXPECT_TRUE(detectorStep(d, 0.5, 1));
}

TEST(Lookahead, DelaysByTheLookaheadAndZeroReturnsTheInput)
{
    LookaheadDelay d;
    setupLookahead(d, kFs, 50.0);
    EXPECT_EQ(d.left.size(), 4096u);
    setLookaheadMs(d, 0.0);
    double l = 0, r = 0;
    lookaheadStep(d, 1.5, -2.5, l, r);
    EXPECT_EQ(l, 1.5);
    EXPECT_EQ(r, -2.5);

    resetLookahead(d);
    setLookaheadMs(d, 10.0);
    EXPECT_EQ(d.lookaheadSamples, 480);
    for (int n = 0; n < 2000; ++n)
    {
        lookaheadStep(d, n, -n, l, r);
        ASSERT_EQ(l, n < 480 ? 0.0 : n - 480.0);
        ASSERT_EQ(r, -l);
    }
    setLookaheadMs(d, 100.0); // clamped to the 50 ms maximum
    EXPECT_EQ(d.lookaheadSamples, 2400);
}

// A lookahead (room for 50 ms) run at 10 ms for 3000 samples of a ramp n -> n; returns the time
// of the next sample.
int settleAtTenMilliseconds(LookaheadDelay& d, double& l, double& r)
{
    setupLookahead(d, kFs, 50.0);
    setLookaheadMs(d, 10.0);
    int n = 0;
    for (; n < 3000; ++n)
        lookaheadStep(d, n, n, l, r);
    return n;
}

// The share of the new delay k samples into a 10 ms (480-sample) crossfade.
double crossfadeWeight(int k)
{
    const double x = k / 480.0;
    return x * x * (3.0 - 2.0 * x);
}

TEST(Lookahead, ChangeWhileRunningCrossfadesOverTenMilliseconds)
{
    LookaheadDelay d;
    double l = 0, r = 0;
    int n = settleAtTenMilliseconds(d, l, r);
    setLookaheadMs(d, 20.0);
    for (int k = 1; k <= 480; ++k, ++n)
    {
        lookaheadStep(d, n, n, l, r);
        const double w = crossfadeWeight(k);
        ASSERT_NEAR(l, (1.0 - w) * (n - 480) + w * (n - 960), 1e-9) << k;
    }
    for (int k = 0; k < 100; ++k, ++n)
    {
        lookaheadStep(d, n, n, l, r);
        ASSERT_EQ(l, n - 960.0);
    }
}

TEST(Lookahead, ChangeDuringACrossfadeFollowsOnceItEnds)
{
    LookaheadDelay d;
    double l = 0, r = 0;
    int n = settleAtTenMilliseconds(d, l, r);
    setLookaheadMs(d, 20.0);
    for (int k = 1; k <= 480; ++k, ++n)
    {
        if (k == 241)
            setLookaheadMs(d, 30.0); // halfway: the running crossfade is not disturbed
        lookaheadStep(d, n, n, l, r);
        const double w = crossfadeWeight(k);
        ASSERT_NEAR(l, (1.0 - w) * (n - 480) + w * (n - 960), 1e-9) << k;
    }
    for (int k = 1; k <= 480; ++k, ++n)
    {
        lookaheadStep(d, n, n, l, r);
        const double w = crossfadeWeight(k);
        ASSERT_NEAR(l, (1.0 - w) * (n - 960) + w * (n - 1440), 1e-9) << k;
    }
    lookaheadStep(d, n, n, l, r);
    EXPECT_EQ(l, n - 1440.0);
}

TEST(Lookahead, ChangeBeforeTheFirstSampleAppliesAtOnce)
{
    LookaheadDelay d;
    setupLookahead(d, kFs, 50.0);
    setLookaheadMs(d, 10.0);
    setLookaheadMs(d, 20.0);
    EXPECT_FALSE(d.crossfading);
    double l = 0, r = 0;
    for (int n = 0; n < 1000; ++n)
        lookaheadStep(d, n, n, l, r);
    EXPECT_EQ(l, 999.0 - 960.0);
}

} // namespace

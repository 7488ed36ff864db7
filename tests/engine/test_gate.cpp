// The drum gate: opening before the hit, hold, release to the range, switching, history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/NqGate.h"

namespace
{
constexpr double kRate = 48000.0;

NqGate makeGate(double rangeDb = -90.0, double attackMs = 1.0, double releaseMs = 150.0)
{
    NqGate g;
    prepareGate(g, kRate);
    configureGate(g, rangeDb, attackMs, releaseMs);
    resetGate(g);
    g.active = true;
    return g;
}

// Gains for engine samples from..to-1.
std::vector<double> run(NqGate& g, int64_t from, int64_t to)
{
    std::vector<double> out;
    for (int64_t t = from; t < to; ++t)
        out.push_back(gateGainAt(g, t));
    return out;
}

void hit(NqGate& g, int64_t hitPos, int32_t lookahead, int64_t now, double holdMs)
{
    insertGateInterval(g, gateFullyOpenAt(kRate, hitPos, lookahead), now,
                       gateHoldSamples(kRate, holdMs));
}
} // namespace

TEST(Gate, OpensOnTheRampBeforeTheHitAndHolds)
{
    // Lookahead 5 ms, attack 1 ms, onset at 1000: fully open at 1216, 0.5 ms before the hit
    // plays at 1240; held 100 ms + 0.5 ms from there.
    NqGate g = makeGate();
    hit(g, 1000, 240, 1000, 100.0);
    const std::vector<double> gain = run(g, 0, 8000);
    struct Case
    {
        int64_t t;
        double gain;
    };
    const Case cases[] = {
        {1167, 0.0}, {1168, 1.0 / 49.0}, {1190, 23.0 / 49.0},    {1215, 48.0 / 49.0},
        {1216, 1.0}, {1240, 1.0},        {1216 + 4824 - 1, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(gain[static_cast<size_t>(c.t)], c.gain, 1e-12) << c.t;
    // Closing starts at the hold's end and falls in decibels at the release rate.
    const double coef = std::exp(-1.0 / (150.0 * 48.0));
    const double firstDb = (0.0 + 96.0) * coef - 96.0;
    EXPECT_NEAR(gain[6040], std::pow(10.0, firstDb / 20.0), 1e-12);
    EXPECT_LT(gain[7000], gain[6500]);
}

TEST(Gate, ClosesToTheRangeFloor)
{
    struct Case
    {
        const char* name;
        double rangeDb;
        double floor;
    };
    const Case cases[] = {
        {"-90 dB is silence", -90.0, 0.0}, {"below -90 too", -120.0, 0.0}, {"-40 dB", -40.0, 0.01}};
    for (const Case& c : cases)
    {
        NqGate g = makeGate(c.rangeDb, 1.0, 20.0);
        EXPECT_DOUBLE_EQ(g.gain, c.floor) << c.name;
        hit(g, 100, 0, 0, 10.0);
        const std::vector<double> gain = run(g, 0, 48000);
        double lowest = 1.0;
        for (size_t i = 600; i < gain.size(); ++i)
            lowest = std::min(lowest, gain[i]);
        EXPECT_EQ(g.state, kNqGateClosed) << c.name;
        EXPECT_DOUBLE_EQ(gain.back(), c.floor) << c.name;
        EXPECT_GE(lowest, c.floor - 1e-15) << c.name;
    }
}

TEST(Gate, HitsWithinTheHoldKeepItOpen)
{
    // Lookahead 10 ms: fully open at 1456 and 2416, each held 50.5 ms.
    NqGate g = makeGate();
    hit(g, 1000, 480, 1000, 50.0);
    hit(g, 1960, 480, 1960, 50.0); // 20 ms later
    const std::vector<double> gain = run(g, 0, 8000);
    for (int64_t t = 1456; t < 2416 + 2424; ++t)
        ASSERT_EQ(gain[static_cast<size_t>(t)], 1.0) << t;
    EXPECT_LT(gain[2416 + 2424], 1.0);
}

TEST(Gate, AHitDuringALongAttackKeepsItsHold)
{
    // Attack 20 ms (960 samples). Hit A: fully open at 2000, held 100 samples. Hit B arrives
    // while the gate is opening, opens fully later (2100) and holds much longer: the gate must
    // stay open for B's hold although B does not bring the opening forward.
    NqGate g = makeGate(-90.0, 20.0, 150.0);
    insertGateInterval(g, 2000, 0, 100);
    insertGateInterval(g, 2100, 0, 2000);
    const std::vector<double> gain = run(g, 0, 5000);
    EXPECT_LT(gain[1500], 1.0);
    EXPECT_EQ(gain[2000], 1.0);
    for (int64_t t = 2000; t < 4100; ++t)
        ASSERT_EQ(gain[static_cast<size_t>(t)], 1.0) << t;
    EXPECT_LT(gain[4100], 1.0);

    // An interval that does open sooner also moves the ramp's end.
    NqGate h = makeGate(-90.0, 20.0, 150.0);
    insertGateInterval(h, 3000, 0, 100);    // opens from 2040
    insertGateInterval(h, 2500, 2100, 100); // arrives at 2100, fully open sooner
    const std::vector<double> gain2 = run(h, 0, 3000);
    EXPECT_LT(gain2[2499], 1.0);
    EXPECT_EQ(gain2[2500], 1.0);
}

TEST(Gate, LateAndExcessIntervals)
{
    // Analysed after its fully-open time: opens from now over the attack, hold counted from
    // the hit's own time.
    NqGate g = makeGate();
    insertGateInterval(g, 1000, 1100, 500);
    ASSERT_EQ(g.count, 1);
    EXPECT_EQ(g.intervals[0].start, 1100);
    EXPECT_EQ(g.intervals[0].fullyOpen, 1148);
    EXPECT_EQ(g.intervals[0].holdEnd, 1500);
    // A hold shorter than the late opening still reaches the fully-open time.
    insertGateInterval(g, 1000, 1100, 10);
    EXPECT_EQ(g.intervals[1].holdEnd, 1148);
    // Sorted by start, stable for equal starts.
    insertGateInterval(g, 900, 0, 5);
    EXPECT_EQ(g.intervals[0].fullyOpen, 900);
    EXPECT_EQ(g.intervals[0].start, 852);

    NqGate full = makeGate();
    for (int32_t k = 0; k < kNqGateMaxIntervals + 1; ++k)
        insertGateInterval(full, 1000 + k, 0, 100);
    EXPECT_EQ(full.count, kNqGateMaxIntervals);
    EXPECT_EQ(full.intervals[kNqGateMaxIntervals - 1].fullyOpen, 1000 + kNqGateMaxIntervals - 1);
}

TEST(Gate, HoldTimeFromTheLearnedReleaseOrGateHold)
{
    struct Case
    {
        const char* name;
        bool ringHold;
        bool model;
        double release;
        double expectedMs;
    };
    const Case cases[] = {
        {"ring hold with a model", true, true, 300.0, 300.0},
        {"no model", true, false, 300.0, 100.0},
        {"model without release", true, true, 0.0, 100.0},
        {"ring hold off", false, true, 300.0, 100.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gateHoldMs(c.ringHold, c.model, c.release, 100.0), c.expectedMs) << c.name;
    EXPECT_EQ(gateHoldSamples(kRate, 300.0), 14400 + 24);
    EXPECT_EQ(gateHoldSamples(kRate, -5.0), 24);
    EXPECT_EQ(gateFullyOpenAt(kRate, 1000, 480), 1456);
}

TEST(Gate, SwitchingOffOpensOverFiveMillisecondsAndOnClosesFromOpen)
{
    NqGate g = makeGate();
    g.active = false;
    applyGateSwitch(g, true, 0, false);
    EXPECT_TRUE(g.active);
    EXPECT_EQ(g.gain, 0.0) << "at engine sample 0 the gate starts closed";

    applyGateSwitch(g, false, 1000, true);
    const std::vector<double> gain = run(g, 1000, 1300);
    EXPECT_NEAR(gain[0], 1.0 / 241.0, 1e-12);
    EXPECT_LT(gain[239], 1.0);
    EXPECT_EQ(gain[240], 1.0);
    finishGateChunk(g, false);
    EXPECT_FALSE(g.active) << "fully open with Gate off: gating stops";

    applyGateSwitch(g, true, 5000, true);
    EXPECT_TRUE(g.active);
    const std::vector<double> closing = run(g, 5000, 5010);
    EXPECT_LT(closing[0], 1.0);
    EXPECT_GT(closing[0], 0.99);
    EXPECT_LT(closing[9], closing[0]);

    // Off while closing: opens from the current gain over 5 ms.
    applyGateSwitch(g, false, 5010, true);
    EXPECT_NEAR(gateGainAt(g, 5010), closing[9] + (1.0 - closing[9]) / 241.0, 1e-12);
    EXPECT_EQ(gateGainAt(g, 5250), 1.0);

    // Off while open (in a hit's hold): stays at 1 without a ramp.
    NqGate o = makeGate();
    hit(o, 1000, 480, 1000, 100.0);
    run(o, 0, 2000);
    applyGateSwitch(o, false, 2000, true);
    EXPECT_EQ(gateGainAt(o, 2000), 1.0);
    EXPECT_EQ(gateGainAt(o, 100000), 1.0) << "open without end";
    finishGateChunk(o, false);
    EXPECT_FALSE(o.active);

    // An engine reset clears the use only while Gate is off.
    NqGate r = makeGate();
    resetGate(r, true);
    EXPECT_TRUE(r.active);
    resetGate(r, false);
    EXPECT_FALSE(r.active);
}

TEST(Gate, RangeChangeWhileClosedGlidesToTheNewFloor)
{
    NqGate g = makeGate(-90.0, 1.0, 10.0);
    configureGate(g, -40.0, 1.0, 10.0);
    EXPECT_EQ(g.state, kNqGateClosing);
    const std::vector<double> gain = run(g, 0, 48000);
    EXPECT_LT(gain[0], 1e-4);
    EXPECT_GT(gain[2400], 0.005);
    EXPECT_DOUBLE_EQ(gain.back(), 0.01);
    for (size_t i = 1; i < gain.size(); ++i)
        ASSERT_GE(gain[i], gain[i - 1]) << i;

    configureGate(g, -90.0, 1.0, 10.0);
    run(g, 48000, 96000);
    EXPECT_EQ(g.gain, 0.0);
    EXPECT_EQ(g.state, kNqGateClosed);
}

TEST(GateHistory, SliceMaximaContiguityAndCapacity)
{
    NqGateHistory h;
    resetGateHistory(h);
    // Slices of 10 samples, lookahead 5: engine samples 5..14 are slice 0.
    addGateHistory(h, 3, 5, 10, 0.9); // before the output starts: ignored
    for (int64_t t = 5; t < 35; ++t)
        addGateHistory(h, t, 5, 10, (t == 8 || t == 20) ? 0.75 : 0.25);
    ASSERT_EQ(h.count, 2) << "the slice being accumulated is not stored yet";
    EXPECT_EQ(h.firstSlice, 0);
    EXPECT_EQ(h.values[0], 0.75f);
    EXPECT_EQ(h.values[1], 0.75f);

    // A gap empties the history first.
    addGateHistory(h, 100, 5, 10, 0.5);
    addGateHistory(h, 110, 5, 10, 0.5);
    EXPECT_EQ(h.count, 1);
    EXPECT_EQ(h.firstSlice, 9);

    for (int64_t s = 11; s < 11 + 200; ++s)
        addGateHistory(h, 5 + s * 10, 5, 10, static_cast<double>(s));
    EXPECT_EQ(h.count, kNqGateHistoryLength);
    EXPECT_EQ(h.firstSlice, 210 - kNqGateHistoryLength);
    EXPECT_EQ(h.values[0], static_cast<float>(210 - kNqGateHistoryLength));

    dropGateHistory(h, 100);
    EXPECT_EQ(h.count, 28);
    EXPECT_EQ(h.firstSlice, 210 - kNqGateHistoryLength + 100);
    EXPECT_EQ(h.values[0], static_cast<float>(h.firstSlice));
    dropGateHistory(h, 1000);
    EXPECT_EQ(h.count, 0);
}

TEST(Gate, ReleaseLevelGainMatchesThePowerOfTen)
{
    // The release runs on a polynomial instead of pow; over the levels a gate passes through
    // (down to -200 dB for a gain below 1e-10, up to a positive range) it must agree closely.
    double worst = 0.0;
    for (int32_t k = -200000; k <= 24000; ++k)
    {
        const double db = static_cast<double>(k) * 0.001 + 0.0003 * (k % 7);
        const double exact = std::pow(10.0, db / 20.0);
        worst = std::max(worst, std::fabs(gateLevelGain(db) - exact) / exact);
    }
    EXPECT_LT(worst, 1e-14);
    EXPECT_EQ(gateLevelGain(0.0), 1.0);
    EXPECT_DOUBLE_EQ(gateLevelGain(-20.0), 0.1);
    EXPECT_DOUBLE_EQ(gateLevelGain(-1000.0), std::pow(10.0, -50.0)) << "outside the fast range";
}

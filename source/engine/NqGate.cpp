/*
 * Hits wait in a queue sorted by start sample, and gateGainAt takes due ones off it while stepping
 * a closed, opening, open and closing cycle. The attack is linear in gain and the release
 * exponential in decibels, so levelDb is set on each entry to closing. The step constants come
 * from prepareGate and configureGate, which must run before hits are queued. Switching the gate
 * off reuses the opening ramp with an endless hold, and finishGateChunk then ends gating. All
 * state is plain data without locking.
 */
#include "engine/NqGate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

namespace
{
void removeFirstInterval(NqGate& g) noexcept
{
    for (int32_t i = 1; i < g.count; ++i)
        g.intervals[i - 1] = g.intervals[i];
    --g.count;
}

// The + 1 counts the fully open sample itself as the last step. From gain 0 at t = 100 with
// fullyOpen = 104 the step is 0.2: samples 100 to 103 give 0.2 to 0.8, and 104 gives 1. The lower
// bound of 1 prevents a division by zero.
double attackStepTo(double gain, int64_t fullyOpen, int64_t t) noexcept
{
    return (1.0 - gain) / static_cast<double>(std::max<int64_t>(fullyOpen - t + 1, 1));
}

void appendHistory(NqGateHistory& h, int64_t slice, float value) noexcept
{
    // Values carry no slice number of their own, only firstSlice plus their index, so a gap must
    // restart the list.
    if (h.count > 0 && h.firstSlice + h.count != slice)
        h.count = 0;
    if (h.count == kNqGateHistoryLength)
    {
        std::copy(h.values + 1, h.values + h.count, h.values);
        --h.count;
        ++h.firstSlice;
    }
    if (h.count == 0)
        h.firstSlice = slice;
    h.values[h.count++] = value;
}
} // namespace

void prepareGate(NqGate& gate, double sampleRate) noexcept
{
    gate.sampleRate = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    configureGate(gate, gate.rangeDb, gate.attackMs, gate.releaseMs);
}

void configureGate(NqGate& g, double rangeDb, double attackMs, double releaseMs) noexcept
{
    g.rangeDb = rangeDb;
    g.attackMs = attackMs;
    g.releaseMs = releaseMs;
    g.attackSamples = std::max<int64_t>(std::llround(attackMs * g.sampleRate / 1000.0), 1);
    // Per-sample factor that shrinks the distance to the target to 1/e in releaseMs; the 0.1 ms
    // minimum keeps the divisor above zero.
    g.releaseCoef = std::exp(-1.0 / (std::max(releaseMs, 0.1) * g.sampleRate / 1000.0));
    g.fullyClosed = rangeDb <= -89.95;
    g.floorDb = g.fullyClosed ? -90.0 : std::min(rangeDb, 0.0);
    // An exponential never reaches its target, so aiming at -96 dB lets a full close pass the -90
    // dB snap point in finite time.
    g.releaseTargetDb = g.fullyClosed ? -96.0 : g.floorDb;
    g.floorGain = g.fullyClosed ? 0.0 : (g.floorDb >= 0.0 ? 1.0 : std::pow(10.0, g.floorDb / 20.0));
    // A closed gate glides to a new floor at the release rate instead of jumping.
    if (g.state == kNqGateClosed && g.gain != g.floorGain)
    {
        g.state = kNqGateClosing;
        // The release works on levelDb, which must match the present gain. Gain 0 has no
        // logarithm, so its glide up starts from -96 dB.
        if (g.gain <= 0.0)
            g.levelDb = -96.0;
        else if (g.gain <= 1e-10)
            g.levelDb = -200.0;
        else
            g.levelDb = 20.0 * std::log10(g.gain);
    }
}

void resetGate(NqGate& g) noexcept
{
    g.gain = g.floorGain;
    g.state = kNqGateClosed;
    g.levelDb = g.fullyClosed ? -96.0 : g.floorDb;
    g.count = 0;
    g.attackStep = 0.0;
    g.holdEnd = 0;
    g.openEnd = 0;
}

void resetGate(NqGate& g, bool gateParameterOn) noexcept
{
    resetGate(g);
    if (!gateParameterOn)
        g.active = false;
}

int64_t gateHoldSamples(double sampleRate, double holdMs) noexcept
{
    const int64_t half = std::lround(sampleRate * 0.0005);
    // The extra half millisecond cancels the one gateFullyOpenAt subtracts. At 48000 Hz a 50 ms
    // hold gives 2400 + 24 samples, ending exactly 2400 samples after the hit reaches the output.
    return std::llround(std::max(holdMs, 0.0) * sampleRate * 0.001) + half;
}

int64_t gateFullyOpenAt(double sampleRate, int64_t hitPos, int32_t lookahead) noexcept
{
    return hitPos + lookahead - std::lround(sampleRate * 0.0005);
}

double gateHoldMs(bool ringHold, bool modelPresent, double modelReleaseMs,
                  double gateHoldMsSetting) noexcept
{
    return ringHold && modelPresent && modelReleaseMs > 0.0 ? modelReleaseMs : gateHoldMsSetting;
}

void insertGateInterval(NqGate& g, int64_t fullyOpen, int64_t now, int64_t holdSamples) noexcept
{
    GateInterval iv;
    if (now < fullyOpen)
    {
        // Samples before now already have their gain, so a short notice shortens the ramp instead
        // of moving the fully open time.
        iv.start = std::max(fullyOpen - g.attackSamples, now);
        iv.fullyOpen = fullyOpen;
    }
    else
    {
        // Already late: open from now over the attack time.
        iv.start = now;
        iv.fullyOpen = now + g.attackSamples;
    }
    // The hold counts from the hit's own fully-open time, not from a late opening.
    iv.holdEnd = holdSamples > 0 ? fullyOpen + holdSamples : fullyOpen;
    iv.holdEnd = std::max(iv.holdEnd, iv.fullyOpen);
    if (g.count >= kNqGateMaxIntervals)
        return;
    int32_t at = g.count;
    // gateGainAt looks only at the first interval, so the queue must stay sorted by start; equal
    // starts keep their order of arrival.
    while (at > 0 && g.intervals[at - 1].start > iv.start)
    {
        g.intervals[at] = g.intervals[at - 1];
        --at;
    }
    g.intervals[at] = iv;
    ++g.count;
}

double gateGainAt(NqGate& g, int64_t t) noexcept
{
    // A loop, because several intervals can fall due on the same sample.
    while (g.count > 0 && t >= g.intervals[0].start)
    {
        const GateInterval iv = g.intervals[0];
        removeFirstInterval(g);
        switch (g.state)
        {
        case kNqGateOpen:
            g.holdEnd = std::max(g.holdEnd, iv.holdEnd);
            break;
        case kNqGateOpening:
            if (iv.fullyOpen < g.openEnd)
            {
                g.openEnd = iv.fullyOpen;
                g.attackStep = attackStepTo(g.gain, iv.fullyOpen, t);
            }
            // Whether or not it opens sooner, the new hit keeps the gate open for its own hold.
            g.holdEnd = std::max(g.holdEnd, iv.holdEnd);
            break;
        default:
            // A closing gate reopens from its present gain, so a retrigger causes no jump.
            g.state = kNqGateOpening;
            g.openEnd = iv.fullyOpen;
            g.holdEnd = iv.holdEnd;
            g.attackStep = attackStepTo(g.gain, iv.fullyOpen, t);
            break;
        }
    }
    switch (g.state)
    {
    case kNqGateOpening:
        if (t >= g.openEnd)
        {
            g.state = kNqGateOpen;
            g.gain = 1.0;
            return 1.0;
        }
        g.gain = std::min(g.gain + g.attackStep, 1.0);
        break;
    case kNqGateOpen:
        // The sample at holdEnd is already the first release step, taken from 0 dB because an open
        // gate has gain 1.
        if (t >= g.holdEnd)
        {
            g.state = kNqGateClosing;
            g.levelDb = 0.0;
            return gateReleaseStep(g);
        }
        break;
    case kNqGateClosing:
        return gateReleaseStep(g);
    default:
        break;
    }
    return g.gain;
}

double gateReleaseStep(NqGate& g) noexcept
{
    // With a 150 ms release at 48000 Hz the distance to the target falls to 1/e in 7200 samples. A
    // full close from 0 dB reaches -90 dB when 96 dB of distance has shrunk to 6, after 7200 ln
    // 16, about 19960 samples.
    g.levelDb = (g.levelDb - g.releaseTargetDb) * g.releaseCoef + g.releaseTargetDb;
    // A fully closed gate glides toward -96 dB and snaps to silence when it passes -90 dB.
    if ((g.fullyClosed && g.levelDb <= -90.0) ||
        (!g.fullyClosed && std::fabs(g.levelDb - g.floorDb) < 0.001))
    {
        g.gain = g.floorGain;
        g.state = kNqGateClosed;
        g.levelDb = g.fullyClosed ? -96.0 : g.floorDb;
    }
    else
    {
        g.gain = gateLevelGain(g.levelDb);
    }
    return g.gain;
}

void gateGainBlock(NqGate& g, int64_t t0, int32_t n, double* out) noexcept
{
    for (int32_t m = 0; m < n; ++m)
        out[m] = gateGainAt(g, t0 + m);
}

double gateLevelGain(double db) noexcept
{
    // The negated test also sends NaN to std::pow, keeping it out of the integer conversion below.
    if (!(std::fabs(db) <= 400.0))
        return std::pow(10.0, db / 20.0);
    constexpr double log2Of10Over20 = 0.16609640474436811739; // log2(10) / 20
    // Doubles of this size are spaced 1 apart, so adding and subtracting it rounds to an integer.
    // This needs the default rounding mode and no floating-point reassociation by the compiler.
    constexpr double round = 0x1.8p52;
    const double x = db * log2Of10Over20;
    const double n = (x + round) - round;              // nearest integer, |n| <= 67
    const double y = (x - n) * 0.69314718055994530942; // (x - n) ln 2, |y| <= 0.35
    // Taylor coefficients 1/k!, k = 13 .. 1, highest first.
    constexpr double terms[13] = {1.0 / 6227020800.0,
                                  1.0 / 479001600.0,
                                  1.0 / 39916800.0,
                                  1.0 / 3628800.0,
                                  1.0 / 362880.0,
                                  1.0 / 40320.0,
                                  1.0 / 5040.0,
                                  1.0 / 720.0,
                                  1.0 / 120.0,
                                  1.0 / 24.0,
                                  1.0 / 6.0,
                                  0.5,
                                  1.0};
    double p = terms[0];
    for (int k = 1; k < 13; ++k)
        p = p * y + terms[k];
    p = p * y + 1.0;
    // Adds the exponent bias of a double to n. For -90 dB, x is about -14.949, so n = -15 and p is
    // about 1.0362; p times 2^-15 gives 3.162e-5.
    const auto exponent = static_cast<uint64_t>(static_cast<int64_t>(n) + 1023) << 52;
    return p * std::bit_cast<double>(exponent);
}

void applyGateSwitch(NqGate& g, bool gateOn, int64_t now, bool engineStarted) noexcept
{
    if (gateOn && !g.active)
    {
        g.active = true;
        if (engineStarted)
        {
            // Start closing from fully open rather than cutting the signal at once.
            g.count = 0;
            g.gain = 1.0;
            g.state = kNqGateOpen;
            g.holdEnd = now;
        }
        else
        {
            resetGate(g);
        }
    }
    else if (gateOn && g.active && g.holdEnd == kNqGateOpenForever)
    {
        // Gate came back on before the fade to full gain ended or was retired: the gate finishes
        // opening, then closes unless a hit extends the hold.
        g.holdEnd = now;
    }
    else if (!gateOn && g.active && g.holdEnd != kNqGateOpenForever)
    {
        g.count = 0;
        // Also marks the switch-off as handled, so later calls with Gate off do not restart the
        // ramp.
        g.holdEnd = kNqGateOpenForever;
        if (g.state == kNqGateOpen || g.gain >= 1.0)
        {
            g.state = kNqGateOpen;
            g.gain = 1.0;
        }
        else
        {
            // A 5 ms fade up to the ungated signal, 240 samples at 48000 Hz, avoids a jump in
            // level.
            const int64_t ramp = std::max<int64_t>(std::lround(g.sampleRate * 0.005), 1);
            g.state = kNqGateOpening;
            g.openEnd = now + ramp;
            g.attackStep = (1.0 - g.gain) / static_cast<double>(ramp + 1);
        }
    }
}

void finishGateChunk(NqGate& g, bool gateOn) noexcept
{
    // Waiting for the open state means gating stops at gain 1, where leaving it out changes
    // nothing.
    if (!gateOn && g.state == kNqGateOpen && g.holdEnd == kNqGateOpenForever)
        g.active = false;
}

void resetGateHistory(NqGateHistory& h) noexcept
{
    h.count = 0;
    h.firstSlice = 0;
    h.currentSlice = -1;
    h.currentMax = 0.0f;
}

void addGateHistory(NqGateHistory& h, int64_t t, int32_t lookahead, int64_t sliceLength,
                    double gain) noexcept
{
    // The output lags the input by the lookahead, so the gain is filed under the input position it
    // acts on. With t = 1000, lookahead 480 and slices of 120, p = 520 falls in slice 4.
    const int64_t p = t - lookahead;
    if (p < 0 || sliceLength <= 0)
        return;
    const int64_t s = p / sliceLength;
    const auto value = static_cast<float>(gain);
    if (s == h.currentSlice)
    {
        h.currentMax = std::max(h.currentMax, value);
        return;
    }
    // A slice joins the history only once a sample of another slice arrives, so the stored values
    // exclude the one still being built.
    if (h.currentSlice >= 0)
        appendHistory(h, h.currentSlice, h.currentMax);
    h.currentSlice = s;
    h.currentMax = value;
}

void dropGateHistory(NqGateHistory& h, int32_t n) noexcept
{
    const int32_t m = std::clamp(n, 0, h.count);
    std::copy(h.values + m, h.values + h.count, h.values);
    h.count -= m;
    // Moves with the removed values so that the next slice still counts as following on.
    h.firstSlice += m;
}

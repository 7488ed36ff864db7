// The envelope that shapes every voice (tone, noise and samples): attack, hold and decay, as a
// direct function of time and as a run along consecutive samples. Pure functions of their
// arguments or of the state record they are given.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// Attack, hold and decay of a voice, in seconds. holdFull keeps the voice at full level after
// its attack; decayNatural keeps it there after its hold (both make the voice endless).
struct NqEnvelope
{
    double attack = 0.0;
    double hold = 0.0;
    double decay = 1.0;
    bool holdFull = false;
    bool decayNatural = false;
};

// Gain of the envelope at t seconds after the voice's time zero: a linear attack, the hold,
// then a fall of 60 dB per Decay. 0 before time zero (and for NaN).
double voiceEnvelope(const NqEnvelope& envelope, double t) noexcept;

// Seconds until the envelope has fallen to -100 dB; 1e30 for an endless voice.
double envelopeDuration(const NqEnvelope& envelope) noexcept;

// voiceEnvelope for consecutive output samples: in the decay the gain runs on a per-sample
// multiplier, recomputed exactly every 256 samples, so that a voice needs no power function per
// sample.
struct NqEnvelopeRun
{
    double value = 0.0;
    double step = 1.0; // gain ratio of one sample in the decay
    int32_t left = 0;  // samples the multiplier may still run
};

void initEnvelopeRun(NqEnvelopeRun& run, const NqEnvelope& envelope, double sampleRate) noexcept;

inline double envelopeStep(NqEnvelopeRun& run, const NqEnvelope& e, double t) noexcept
{
    if (run.left > 0)
    {
        --run.left;
        run.value *= run.step;
        return run.value;
    }
    run.value = voiceEnvelope(e, t);
    // The decay lasts to the end, so from here on one multiplication per sample is exact up to
    // rounding.
    if (!e.holdFull && !e.decayNatural && t >= e.attack && t - e.attack >= e.hold)
        run.left = 255;
    return run.value;
}

// Gain of the envelope for the n consecutive engine samples i0 .. i0 + n - 1 of a voice that
// starts at `start` (time (i - start) / sampleRate), multiplied into out[0 .. n-1]. The same
// values as envelopeStep, which it inlines; the time is only computed where the run needs it.
inline void applyEnvelope(NqEnvelopeRun& run, const NqEnvelope& e, double start, double sampleRate,
                          int64_t i0, int32_t n, double* out) noexcept
{
    int32_t m = 0;
    while (m < n)
    {
        if (run.left > 0)
        {
            // A stretch of the decay on the multiplier, without a branch per sample.
            const int32_t k = std::min(n - m, run.left);
            double value = run.value;
            const double step = run.step;
            for (int32_t j = 0; j < k; ++j)
            {
                value *= step;
                out[m + j] *= value;
            }
            run.value = value;
            run.left -= k;
            m += k;
            continue;
        }
        (void)envelopeStep(run, e, (static_cast<double>(i0 + m) - start) / sampleRate);
        out[m] *= run.value;
        ++m;
    }
}

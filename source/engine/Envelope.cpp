/*
 * Computes a voice's gain directly from time and primes the per-sample run, whose multiplier must
 * follow the same decay law.
 */
#include "engine/Envelope.h"

#include <algorithm>
#include <cmath>

double voiceEnvelope(const NqEnvelope& e, double t) noexcept
{
    if (!(t >= 0.0))
        return 0.0;
    // A zero attack never enters here, so the division is never by zero.
    if (t < e.attack)
        return t / e.attack;
    if (e.holdFull)
        return 1.0;
    if (t - e.attack >= e.hold && !e.decayNatural)
        return std::pow(10.0, -3.0 * (t - e.attack - e.hold) / std::max(e.decay, 1e-4));
    return 1.0;
}

double envelopeDuration(const NqEnvelope& e) noexcept
{
    if (e.holdFull || e.decayNatural)
        return 1e30;
    // At 60 dB per decay, 100 dB takes 100/60 = 5/3 decays.
    return e.attack + e.hold + e.decay * 5.0 / 3.0;
}

void initEnvelopeRun(NqEnvelopeRun& run, const NqEnvelope& e, double sampleRate) noexcept
{
    run.value = 0.0;
    // Zero makes the first step evaluate voiceEnvelope rather than multiply the zero value.
    run.left = 0;
    run.step = std::pow(10.0, -3.0 / (std::max(e.decay, 1e-4) * sampleRate));
}

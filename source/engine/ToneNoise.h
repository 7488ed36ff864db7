// The synthetic sources of a layer: the swept "Tone" sine with its harmonics, the band-passed
// "Noise" with its band-limited click, and the envelope that shapes every voice (sample voices
// too). Everything here is a pure function of its arguments or of the state record it is given,
// so the controller may compute tones on its own thread with its own ToneVoice.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "engine/DspHelpers.h"
#include "engine/WindowedSinc.h"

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

// sin(2 pi x) and cos(2 pi x) without a library call, for |x| below kTurnLimit: x is reduced
// exactly to y in [-0.5, 0.5] (an integer subtracted) and folded to a quarter turn (sin(2 pi y)
// = sin(2 pi (0.5 - y)) and cos(2 pi y) = sin(2 pi (0.25 - |y|))), where the Taylor polynomial
// of the sine to z^19 (|z| <= pi/2) leaves a truncation error below 3e-16. The result is within
// 1e-15 of the exact value (the tests check it over whole turns). Branch-free, so that loops
// over it vectorise.
inline constexpr double kTurnLimit = 0x1.0p50;

namespace PalvoroNQ::detail
{
constexpr double sineTerm(int n) noexcept
{
    double f = 1.0;
    for (int k = 2; k <= n; ++k)
        f *= k;
    return ((n / 2) % 2 == 0 ? 1.0 : -1.0) / f;
}

// Taylor coefficients of z^19 .. z^3, highest first.
inline constexpr double kSineTerms[9] = {sineTerm(19), sineTerm(17), sineTerm(15),
                                         sineTerm(13), sineTerm(11), sineTerm(9),
                                         sineTerm(7),  sineTerm(5),  sineTerm(3)};

// sin(2 pi q) for |q| <= 0.25.
inline double sinQuarterTurn(double q) noexcept
{
    const double z = q * (2.0 * std::numbers::pi);
    const double z2 = z * z;
    double p = kSineTerms[0];
    for (int k = 1; k < 9; ++k)
        p = p * z2 + kSineTerms[k];
    return z + z * z2 * p;
}

// x minus the nearest integer, exactly: adding and subtracting 1.5 * 2^52 rounds to an integer.
inline double turnFraction(double x) noexcept
{
    constexpr double round = 0x1.8p52;
    return x - ((x + round) - round);
}
} // namespace PalvoroNQ::detail

inline double sinTwoPi(double x) noexcept
{
    const double y = PalvoroNQ::detail::turnFraction(x);
    const double a = std::fabs(y);
    return PalvoroNQ::detail::sinQuarterTurn(std::copysign(std::min(a, 0.5 - a), y));
}

inline double cosTwoPi(double x) noexcept
{
    const double a = std::fabs(PalvoroNQ::detail::turnFraction(x));
    return PalvoroNQ::detail::sinQuarterTurn(0.25 - a);
}

// The layer's tone settings, with the time in seconds and curve/drive as fractions.
struct NqToneSettings
{
    double startHz = 110.0;
    double endHz = 52.0;
    double timeSeconds = 0.045;
    double curve = 0.5; // -1..1
    double drive = 0.0; // 0..1
};

struct ToneVoice
{
    double sampleRate = 48000.0;
    double f0 = 110.0; // start frequency, pitch applied
    double f1 = 52.0;  // end frequency, pitch applied
    double sweepTime = 0.045;
    double curve = 2.0; // exponent k of the sweep
    double phaseAtT = 0.0;
    double norm = 1.0;
    double h[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
    double steadyGain[5] = {1.0, 1.0, 1.0, 1.0, 1.0}; // anti-alias gains at f1
    // Phasor of the steady part after the sweep.
    double sinPhase = 0.0;
    double cosPhase = 1.0;
    double sinStep = 0.0;
    double cosStep = 1.0;
    int32_t counter = 0;
    bool phasorActive = false;
};

void setupToneVoice(ToneVoice& tone, const NqToneSettings& settings, double sampleRate,
                    double pitch) noexcept;

// The tone at t seconds after its start, computed directly from t.
double toneSample(const ToneVoice& tone, double t) noexcept;

// As toneSample, but the steady part after the sweep runs on a phasor: call it once per output
// sample with increasing t.
double renderToneVoice(ToneVoice& tone, double t) noexcept;

// renderToneVoice for the n consecutive engine samples i0 .. i0 + n - 1 of a voice that starts
// at `start` (t = (i - start) / sampleRate), into out[0 .. n-1]. The sweep runs on sinTwoPi
// instead of the library's sine (within 1e-13 + 4e-15 x phaseAtT of toneSample: the rounding
// of the phase), the steady part on the same phasor as renderToneVoice.
void renderToneBlock(ToneVoice& tone, double start, int64_t i0, int32_t n, double* out) noexcept;

// Half-width of the click kernel in samples; the noise runs this far ahead of the click.
inline constexpr int32_t kClickHalfWidth = 64;
inline constexpr int32_t kClickTaps = 2 * kClickHalfWidth + 1;

// The click kernel (half-width 64, cutoff 0.85, Kaiser beta 10.06), built once per process on
// first use. prepareToneNoiseTables() builds it; call it from prepare so that the audio thread
// never does.
const PalvoroNQ::SincTable& clickKernelTable();
// 1 / (sum of the click kernel at the integer distances -64..64).
double clickKernelNorm();
void prepareToneNoiseTables();

struct NoiseVoice
{
    uint64_t seed = 0;
    double sampleRate = 48000.0;
    double start = 0.0;    // the voice's start time (engine samples)
    int64_t clickTime = 0; // ceil(start)
    NqEnvelope envelope;
    double clickAmount = 0.5;
    double clickGain = 1.0;
    NqEnvelopeRun envelopeRun;
    double clickEnvelope = 1.0; // the envelope one sample after the start
    const PalvoroNQ::SincTable* clickTable = nullptr;
    double clickNorm = 1.0;
    PalvoroNQ::Biquad bandPass;
    // The last 129 noise inputs, stored twice so that 129 consecutive values read without
    // wrapping.
    float ring[2 * kClickTaps] = {};
    int32_t writePos = 0;
    float fir[kClickTaps] = {};
};

// Band-pass, ring and FIR of a noise voice; the click table must exist (prepareToneNoiseTables).
void initNoiseVoice(NoiseVoice& noise, uint64_t seed, double sampleRate, double centreHz,
                    double widthOct, double click, double clickGain) noexcept;

// Value of the noise voice at engine sample i; call once per sample with increasing i.
double renderNoiseVoice(NoiseVoice& noise, int64_t i) noexcept;

// Longest block renderNoiseBlock takes at once.
inline constexpr int32_t kNoiseBlock = 256;

// renderNoiseVoice for the n (at most kNoiseBlock) consecutive engine samples i0 .. i0 + n - 1,
// into out[0 .. n-1], with the FIR running along the block (vectorised). The same values as n
// calls of renderNoiseVoice (the same operations in the same order); the two forms share their
// state and may be mixed.
void renderNoiseBlock(NoiseVoice& noise, int64_t i0, int32_t n, double* out) noexcept;

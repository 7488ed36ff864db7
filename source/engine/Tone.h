// The swept "Tone" sine of a layer with its harmonics. Everything here is a pure function of its
// arguments or of the state record it is given, so the controller may compute tones on its own
// thread with its own ToneVoice.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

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

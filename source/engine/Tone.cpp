/*
 * Generates a tone whose frequency glides from f0 to f1 and then stays there, with four upper
 * harmonics mixed in by drive. setupToneVoice fills the state record and must run before
 * rendering. During the glide each sample comes from a closed-form phase, so no error builds up;
 * afterwards a phasor kept in the ToneVoice turns by one fixed step per sample. renderToneVoice
 * works sample by sample, while renderToneBlock splits a block into silence, sweep and steady
 * part. Both advance the same phasor, so a voice has to be rendered in sample order.
 */
#include "engine/Tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A harmonic fades out linearly over the 5 % of the sample rate below 0.45 x sampleRate.
double antiAlias(double sampleRate, int n, double f) noexcept
{
    // At 48000 Hz the gain is 1 up to 19200 Hz and 0 from 21600 Hz; a harmonic at 20400 Hz gets
    // (21600 - 20400) * 20 / 48000 = 0.5.
    return std::clamp((0.45 * sampleRate - n * f) * 20.0 / sampleRate, 0.0, 1.0);
}

// sin(n theta) for n = 1..5 from sin and cos by the angle-sum identities.
void harmonics(double s1, double c1, double s[5]) noexcept
{
    const double s2 = 2.0 * s1 * c1;
    const double c2 = c1 * c1 - s1 * s1;
    s[0] = s1;
    s[1] = s2;
    s[2] = s2 * c1 + c2 * s1;
    s[3] = 2.0 * s2 * c2;
    // c2 * c2 - s2 * s2 is cos(4 theta), which makes this sin(4 theta + theta).
    s[4] = s[3] * c1 + (c2 * c2 - s2 * s2) * s1;
}
} // namespace

// u^k for the sweep, without a power function for the usual curves (k = 4^curve).
static double sweepPower(double u, double k) noexcept
{
    // Exact comparisons are enough here: a k that just misses a case falls through to std::pow,
    // which gives nearly the same value.
    if (k == 2.0)
        return u * u;
    if (k == 1.0)
        return u;
    if (k == 4.0)
    {
        const double u2 = u * u;
        return u2 * u2;
    }
    if (k == 0.5)
        return std::sqrt(u);
    return std::pow(u, k);
}

void setupToneVoice(ToneVoice& tone, const NqToneSettings& s, double sampleRate,
                    double pitch) noexcept
{
    tone.sampleRate = sampleRate;
    tone.f0 = s.startHz * pitch;
    tone.f1 = s.endHz * pitch;
    // The floor keeps later divisions by the sweep time finite when the setting is zero or
    // negative.
    tone.sweepTime = std::max(s.timeSeconds, 1e-5);
    tone.curve = std::pow(4.0, std::clamp(s.curve, -1.0, 1.0));
    // Turns completed by the end of the sweep, the integral of f1 + (f0 - f1) * u^k. From 110 to
    // 52 Hz in 0.045 s with k = 2 this is 58 * 0.045 / 3 + 52 * 0.045 = 3.21.
    tone.phaseAtT =
        (tone.f0 - tone.f1) * tone.sweepTime / (tone.curve + 1.0) + tone.sweepTime * tone.f1;
    const double m = std::clamp(s.drive, 0.0, 1.0);
    tone.h[0] = 1.0;
    tone.h[1] = 0.2 * m;
    tone.h[2] = 0.3 * m;
    tone.h[3] = 0.06 * m;
    tone.h[4] = 0.12 * m;
    tone.norm = 1.0 / (1.0 + 0.25 * m);
    for (int n = 0; n < 5; ++n)
        tone.steadyGain[n] = antiAlias(sampleRate, n + 1, tone.f1);
    // A reused record may still hold a phasor for its former pitch; clearing the flag makes the
    // next steady sample seed a new one.
    tone.phasorActive = false;
    tone.counter = 0;
}

double toneSample(const ToneVoice& tone, double t) noexcept
{
    // The negated test also turns a NaN time into silence.
    if (!(t >= 0.0))
        return 0.0;
    const double T = tone.sweepTime;
    double f = tone.f1;
    double phase = 0.0;
    if (t >= T)
    {
        phase = (t - T) * tone.f1 + tone.phaseAtT;
    }
    else
    {
        // u falls from 1 to 0 over the sweep, and r * u is u^(k+1) from the integrated curve. At t
        // = T the phase reaches phaseAtT, so both branches join without a jump.
        const double u = 1.0 - t / T;
        const double r = sweepPower(u, tone.curve);
        f = tone.f1 + (tone.f0 - tone.f1) * r;
        phase = (1.0 - r * u) * (tone.f0 - tone.f1) * T / (tone.curve + 1.0) + tone.f1 * t;
    }
    const double theta = kTwoPi * (phase - std::floor(phase));
    const double s1 = std::sin(theta);
    // All upper harmonics scale with the same drive, so a zero h[1] means that the others are zero
    // too and the cosine can be skipped.
    if (tone.h[1] <= 0.0)
        return s1 * tone.h[0] * antiAlias(tone.sampleRate, 1, f) * tone.norm;
    double s[5];
    harmonics(s1, std::cos(theta), s);
    double sum = 0.0;
    for (int n = 0; n < 5; ++n)
        sum += s[n] * tone.h[n] * antiAlias(tone.sampleRate, n + 1, f);
    return sum * tone.norm;
}

namespace
{
// Starts the phasor of the steady part at time t (t >= sweepTime).
void startPhasor(ToneVoice& tone, double t) noexcept
{
    // Seeding from the closed form makes the phasor continue exactly where the sweep left off,
    // whatever fraction of a sample lies between T and t.
    const double phase = (t - tone.sweepTime) * tone.f1 + tone.phaseAtT;
    const double theta = kTwoPi * (phase - std::floor(phase));
    tone.sinPhase = std::sin(theta);
    tone.cosPhase = std::cos(theta);
    const double step = kTwoPi * tone.f1 / tone.sampleRate;
    tone.sinStep = std::sin(step);
    tone.cosStep = std::cos(step);
    tone.counter = 0;
    tone.phasorActive = true;
}

void rotatePhasor(ToneVoice& tone) noexcept
{
    // Both new values need the old pair, so neither field is written until c and s are computed.
    const double c = tone.cosPhase * tone.cosStep - tone.sinPhase * tone.sinStep;
    const double s = tone.cosPhase * tone.sinStep + tone.cosStep * tone.sinPhase;
    tone.cosPhase = c;
    tone.sinPhase = s;
    // Rounding slowly changes the phasor's length and with it the loudness. Every 1024 rotations
    // it is scaled back to length 1; a zero length is left alone to avoid dividing by it.
    if (++tone.counter >= 1024)
    {
        tone.counter = 0;
        const double m = std::sqrt(c * c + s * s);
        if (m > 0.0)
        {
            tone.cosPhase /= m;
            tone.sinPhase /= m;
        }
    }
}

double steadyValue(const ToneVoice& tone) noexcept
{
    if (tone.h[1] <= 0.0)
        return tone.sinPhase * tone.h[0] * tone.steadyGain[0] * tone.norm;
    double s[5];
    harmonics(tone.sinPhase, tone.cosPhase, s);
    double sum = 0.0;
    for (int n = 0; n < 5; ++n)
        sum += s[n] * tone.h[n] * tone.steadyGain[n];
    return sum * tone.norm;
}

// clamp(x, 0, 1) in a form the vectoriser takes (the same value, NaN included).
inline double unitClamp(double x) noexcept
{
    return std::min(std::max(x, 0.0), 1.0);
}

// max(x, 0) by arithmetic (exact: 2x and its half are exact), which GCC vectorises here where
// std::max is not.
inline double nonNegative(double x) noexcept
{
    return (x + std::fabs(x)) * 0.5;
}

// The sweep of toneSample for out[m] at t = (i0 + m - start) / sampleRate, all t in [0, T),
// with r = power(u). One branch-free body per curve and drive, so that the loop vectorises.
template <class Power>
void sweepBlock(const ToneVoice& tone, double start, int64_t i0, int32_t from, int32_t to,
                double* out, Power power) noexcept
{
    const double fs = tone.sampleRate;
    const double invFs = 1.0 / fs;
    const double invT = 1.0 / tone.sweepTime;
    const double f1 = tone.f1;
    const double span = tone.f0 - tone.f1;
    const double c = span * tone.sweepTime / (tone.curve + 1.0);
    const double guard = 0.45 * fs;
    const double aaScale = 20.0 / fs;
    const double h0 = tone.h[0];
    const double norm = tone.norm;
    // Taking the difference of the two positions first keeps precision when both are large, since
    // m is then added to a small offset.
    const double origin = static_cast<double>(i0) - start;
    if (tone.h[1] <= 0.0)
    {
        for (int32_t m = from; m < to; ++m)
        {
            const double t = (origin + static_cast<double>(m)) * invFs;
            // Without the floor at 0, a slightly negative u would give NaN in the square root or
            // std::pow.
            const double u = nonNegative(1.0 - t * invT); // the last sample may round past T
            const double r = power(u);
            const double f = f1 + span * r;
            const double phase = (1.0 - r * u) * c + f1 * t;
            const double aa = unitClamp((guard - f) * aaScale);
            out[m] = sinTwoPi(phase) * h0 * aa * norm;
        }
        return;
    }
    // The steps of harmonics() written out on scalars, with the anti-alias gain taken per harmonic
    // because f changes at each sample.
    const double h1 = tone.h[1], h2 = tone.h[2], h3 = tone.h[3], h4 = tone.h[4];
    for (int32_t m = from; m < to; ++m)
    {
        const double t = (origin + static_cast<double>(m)) * invFs;
        const double u = nonNegative(1.0 - t * invT);
        const double r = power(u);
        const double f = f1 + span * r;
        const double phase = (1.0 - r * u) * c + f1 * t;
        const double s1 = sinTwoPi(phase);
        const double c1 = cosTwoPi(phase);
        const double s2 = 2.0 * s1 * c1;
        const double c2 = c1 * c1 - s1 * s1;
        const double s3 = s2 * c1 + c2 * s1;
        const double s4 = 2.0 * s2 * c2;
        const double s5 = s4 * c1 + (c2 * c2 - s2 * s2) * s1;
        const double sum = s1 * h0 * unitClamp((guard - f) * aaScale) +
                           s2 * h1 * unitClamp((guard - 2.0 * f) * aaScale) +
                           s3 * h2 * unitClamp((guard - 3.0 * f) * aaScale) +
                           s4 * h3 * unitClamp((guard - 4.0 * f) * aaScale) +
                           s5 * h4 * unitClamp((guard - 5.0 * f) * aaScale);
        out[m] = sum * norm;
    }
}
} // namespace

// The phasor moves one step per call and does not look at t again once started. A skipped or
// repeated sample would therefore shift the phase; a time inside the sweep drops the phasor and
// forces a fresh start.
double renderToneVoice(ToneVoice& tone, double t) noexcept
{
    if (!(t >= tone.sweepTime) || t < 0.0)
    {
        tone.phasorActive = false;
        return toneSample(tone, t);
    }
    if (!tone.phasorActive)
        startPhasor(tone, t);
    else
        rotatePhasor(tone);
    return steadyValue(tone);
}

void renderToneBlock(ToneVoice& tone, double start, int64_t i0, int32_t n, double* out) noexcept
{
    const double fs = tone.sampleRate;
    auto timeAt = [&](int32_t m) { return (static_cast<double>(i0 + m) - start) / fs; };
    // The fast sine needs phases well inside its range; anything else takes the direct form.
    const double T = tone.sweepTime;
    // With these bounds the phase stays below about 3 * 2^40 turns, well inside kTurnLimit. NaN
    // fails the comparisons and so also ends up in the direct form.
    const bool usual = std::isfinite(start) && fs > 0.0 && std::isfinite(fs) &&
                       std::fabs(tone.f0) * T < 0x1.0p40 && std::fabs(tone.f1) * T < 0x1.0p40 &&
                       std::fabs(start) < 0x1.0p60;
    if (!usual)
    {
        for (int32_t m = 0; m < n; ++m)
            out[m] = renderToneVoice(tone, timeAt(m));
        return;
    }
    int32_t m = 0;
    while (m < n && !(timeAt(m) >= 0.0))
    {
        out[m] = renderToneVoice(tone, timeAt(m)); // silent before time zero
        ++m;
    }
    // The sweep ends at the first sample whose time reaches T (times rise with the sample).
    const double endEstimate = std::ceil(start + T * fs) - static_cast<double>(i0);
    // Clamping while still a double matters, as converting a value outside the int32_t range is
    // undefined.
    int32_t sweepEnd = static_cast<int32_t>(
        std::clamp(endEstimate, static_cast<double>(m), static_cast<double>(n)));
    // The estimate multiplies where timeAt divides, so rounding can put it one sample off. With
    // start 0, T * fs = 2160 and i0 = 2000 the sweep ends at index 160; had the product rounded
    // just above 2160, this loop would step back from 161.
    while (sweepEnd > m && timeAt(sweepEnd - 1) >= T)
        --sweepEnd;
    while (sweepEnd < n && !(timeAt(sweepEnd) >= T))
        ++sweepEnd;
    if (sweepEnd > m)
    {
        // If the sweep fills the block, the next block must seed its phasor anew. With no sweep
        // samples left, a running phasor carries on from the previous block.
        tone.phasorActive = false;
        const double k = tone.curve;
        if (k == 2.0)
            sweepBlock(tone, start, i0, m, sweepEnd, out, [](double u) { return u * u; });
        else if (k == 1.0)
            sweepBlock(tone, start, i0, m, sweepEnd, out, [](double u) { return u; });
        else if (k == 4.0)
            sweepBlock(tone, start, i0, m, sweepEnd, out,
                       [](double u)
                       {
                           const double u2 = u * u;
                           return u2 * u2;
                       });
        else if (k == 0.5)
            sweepBlock(tone, start, i0, m, sweepEnd, out, [](double u) { return std::sqrt(u); });
        else
            sweepBlock(tone, start, i0, m, sweepEnd, out, [k](double u) { return std::pow(u, k); });
        m = sweepEnd;
    }
    while (m < n)
    {
        if (!tone.phasorActive)
            startPhasor(tone, timeAt(m));
        else if (tone.h[1] <= 0.0 && tone.counter < 1023)
        {
            // The rotations up to the next renormalisation, with the phasor in registers.
            const auto run = static_cast<int32_t>(std::min(n - m, 1023 - tone.counter));
            double c = tone.cosPhase, s = tone.sinPhase;
            const double cs = tone.cosStep, ss = tone.sinStep;
            const double h0 = tone.h[0], g0 = tone.steadyGain[0], norm = tone.norm;
            for (int32_t j = 0; j < run; ++j)
            {
                // The rotation comes before the output, as the sample at the current phasor
                // position has already been written.
                const double c2 = c * cs - s * ss;
                s = c * ss + cs * s;
                c = c2;
                out[m + j] = s * h0 * g0 * norm;
            }
            tone.cosPhase = c;
            tone.sinPhase = s;
            tone.counter += run;
            m += run;
            continue;
        }
        else
            rotatePhasor(tone);
        out[m] = steadyValue(tone);
        ++m;
    }
}

/*
 * Computes the per-sample sound sources of a voice: its envelope, the swept tone, and noise mixed
 * with a click. The noise voice shares one windowed-sinc table, which prepareToneNoiseTables
 * builds ahead of time and initNoiseVoice then points to. renderNoiseVoice sends enveloped random
 * values through a symmetric filter, adds the click and passes the sum through a band-pass. Tone
 * and noise voices carry state from sample to sample, so each needs its setup call first and then
 * one call per consecutive sample.
 */
#include "engine/ToneNoise.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "engine/Voices.h"

using PalvoroNQ::buildSincTable;
using PalvoroNQ::sincKernelAt;
using PalvoroNQ::SincTable;

namespace
{
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The sinc table together with the factor that makes its values at whole-sample offsets add up to
// 1, so that the click's level does not depend on the table's own scale.
struct ClickKernel
{
    SincTable table;
    double norm = 1.0;

    ClickKernel()
    {
        buildSincTable(table, kClickHalfWidth, 0.85, 10.06);
        double sum = 0.0;
        for (int32_t d = -kClickHalfWidth; d <= kClickHalfWidth; ++d)
            sum += sincKernelAt(table, static_cast<double>(d));
        norm = sum != 0.0 ? 1.0 / sum : 0.0;
    }
};

const ClickKernel& clickKernel()
{
    // Built on the first call, once, even if several threads arrive together; later calls just
    // return it.
    static const ClickKernel kernel;
    return kernel;
}

// A harmonic fades out linearly over the 5 % of the sample rate below 0.45 x sampleRate.
double antiAlias(double sampleRate, int n, double f) noexcept
{
    // At 44100 Hz the fade runs from 17640 Hz down to silence at 19845 Hz.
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
    s[4] = s[3] * c1 + (c2 * c2 - s2 * s2) * s1;
}
} // namespace

double voiceEnvelope(const NqEnvelope& e, double t) noexcept
{
    if (!(t >= 0.0))
        return 0.0;
    // With a zero attack this test fails for t = 0, so the division by zero is never reached.
    if (t < e.attack)
        return t / e.attack;
    if (e.holdFull)
        return 1.0;
    // The level falls by a factor of 1000 (60 dB) per decay time: with decay 0.3 s, 0.1 s after
    // the hold it is 10^-1 = 0.1. A natural decay stays at 1 here.
    if (t - e.attack >= e.hold && !e.decayNatural)
        return std::pow(10.0, -3.0 * (t - e.attack - e.hold) / std::max(e.decay, 1e-4));
    return 1.0;
}

double envelopeDuration(const NqEnvelope& e) noexcept
{
    // No end of its own: 1e30 lies above the 1e20 limit at which endAfter returns kNqEndlessVoice.
    if (e.holdFull || e.decayNatural)
        return 1e30;
    // Five thirds of the decay time bring the level to 10^-5, or -100 dB. Attack 0.01, hold 0.04
    // and decay 0.3 s give 0.55 s.
    return e.attack + e.hold + e.decay * 5.0 / 3.0;
}

void initEnvelopeRun(NqEnvelopeRun& run, const NqEnvelope& e, double sampleRate) noexcept
{
    run.value = 0.0;
    run.left = 0;
    // Ratio between two decay levels one sample apart; for 0.1 s at 48000 Hz, 4800 such steps
    // multiply to 0.001.
    run.step = std::pow(10.0, -3.0 / (std::max(e.decay, 1e-4) * sampleRate));
}

// u^k for the sweep, without a power function for the usual curves (k = 4^curve).
static double sweepPower(double u, double k) noexcept
{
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
    tone.sweepTime = std::max(s.timeSeconds, 1e-5);
    tone.curve = std::pow(4.0, std::clamp(s.curve, -1.0, 1.0));
    // Phase in turns at the end of the sweep. For 200 to 50 Hz in 0.1 s with k = 1 it is 150 * 0.1
    // / 2 + 0.1 * 50 = 12.5.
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
    tone.phasorActive = false;
    tone.counter = 0;
}

double toneSample(const ToneVoice& tone, double t) noexcept
{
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
        const double u = 1.0 - t / T;
        const double r = sweepPower(u, tone.curve);
        f = tone.f1 + (tone.f0 - tone.f1) * r;
        phase = (1.0 - r * u) * (tone.f0 - tone.f1) * T / (tone.curve + 1.0) + tone.f1 * t;
    }
    // Whole turns are dropped before scaling, which keeps the sine's argument within one turn on
    // long voices.
    const double theta = kTwoPi * (phase - std::floor(phase));
    const double s1 = std::sin(theta);
    if (tone.h[1] <= 0.0)
        return s1 * tone.h[0] * antiAlias(tone.sampleRate, 1, f) * tone.norm;
    double s[5];
    harmonics(s1, std::cos(theta), s);
    double sum = 0.0;
    for (int n = 0; n < 5; ++n)
        sum += s[n] * tone.h[n] * antiAlias(tone.sampleRate, n + 1, f);
    return sum * tone.norm;
}

double renderToneVoice(ToneVoice& tone, double t) noexcept
{
    if (!(t >= tone.sweepTime) || t < 0.0)
    {
        tone.phasorActive = false;
        return toneSample(tone, t);
    }
    // The first steady sample takes its phase from the closed form and is output unrotated; each
    // later call turns the phasor once before reading it.
    if (!tone.phasorActive)
    {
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
    else
    {
        const double c = tone.cosPhase * tone.cosStep - tone.sinPhase * tone.sinStep;
        const double s = tone.cosPhase * tone.sinStep + tone.cosStep * tone.sinPhase;
        tone.cosPhase = c;
        tone.sinPhase = s;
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
    if (tone.h[1] <= 0.0)
        return tone.sinPhase * tone.h[0] * tone.steadyGain[0] * tone.norm;
    double s[5];
    harmonics(tone.sinPhase, tone.cosPhase, s);
    double sum = 0.0;
    for (int n = 0; n < 5; ++n)
        sum += s[n] * tone.h[n] * tone.steadyGain[n];
    return sum * tone.norm;
}

// The table lives until the program ends, so a voice may keep a pointer to it.
const SincTable& clickKernelTable()
{
    return clickKernel().table;
}

double clickKernelNorm()
{
    return clickKernel().norm;
}

void prepareToneNoiseTables()
{
    (void)clickKernel();
}

// Does not set start, clickTime, clickEnvelope, envelope or envelopeRun, which renderNoiseVoice
// reads; the caller has to fill them before the first sample.
void initNoiseVoice(NoiseVoice& noise, uint64_t seed, double sampleRate, double centreHz,
                    double widthOct, double click, double clickGain) noexcept
{
    noise.seed = seed;
    noise.sampleRate = sampleRate;
    noise.clickAmount = std::clamp(click, 0.0, 1.0);
    noise.clickGain = clickGain;
    noise.bandPass =
        PalvoroNQ::designBiquad(PalvoroNQ::kBiquadBandPassOctaves, sampleRate, centreHz, widthOct);
    // Clearing the history keeps a reused voice from filtering leftovers of its previous noise.
    std::fill(std::begin(noise.ring), std::end(noise.ring), 0.0f);
    noise.writePos = 0;
    // prepare built the table; the voice keeps a pointer so that rendering never asks again.
    const SincTable& table = clickKernelTable();
    noise.clickTable = &table;
    noise.clickNorm = clickKernelNorm();
    double sum = 0.0;
    double taps[kClickTaps];
    for (int32_t j = 0; j < kClickTaps; ++j)
    {
        taps[j] = sincKernelAt(table, static_cast<double>(j - kClickHalfWidth));
        sum += taps[j];
    }
    // Dividing by the sum gives the filter a gain of 1 at zero frequency.
    for (int32_t j = 0; j < kClickTaps; ++j)
        noise.fir[j] = static_cast<float>(sum != 0.0 ? taps[j] / sum : 0.0);
}

// Noise is drawn kClickHalfWidth samples ahead of i because the symmetric filter delays its input
// by that much, which lines the filtered noise up with the click. The ring, the envelope run and
// the band-pass all advance with each call.
double renderNoiseVoice(NoiseVoice& v, int64_t i) noexcept
{
    double n = 0.0;
    // The test also keeps the index below from going negative and wrapping as unsigned. With a
    // half width of 64 and clickTime 1000, index 0 is drawn at i = 936.
    if (i + kClickHalfWidth >= v.clickTime)
    {
        const double e =
            envelopeStep(v.envelopeRun, v.envelope,
                         (static_cast<double>(i + kClickHalfWidth) - v.start) / v.sampleRate);
        const uint64_t index = static_cast<uint64_t>(i - v.clickTime + kClickHalfWidth);
        // The value depends on nothing but seed and index, so the same seed repeats the same noise
        // however the calls are grouped into blocks.
        n = e * unitSigned(splitMix64((index * 0x9e3779b97f4a7c15ULL) ^ v.seed));
    }
    double c = 0.0;
    // Measured from the fractional start, so the click's peak can fall between two samples.
    const double distance = std::fabs(static_cast<double>(i) - v.start);
    if (distance < kClickHalfWidth)
        c = sincKernelAt(*v.clickTable, distance) * v.clickNorm * v.clickEnvelope;

    const float in = static_cast<float>((1.0 - v.clickAmount) * n);
    // Each input is stored twice, kClickTaps apart, so that the latest 129 can be read as one
    // straight run without wrapping. Writing at 128 also fills 257, and the position then returns
    // to 0.
    v.ring[v.writePos] = in;
    v.ring[v.writePos + kClickTaps] = in;
    v.writePos = (v.writePos + 1) % kClickTaps;
    // ring[writePos + j] runs from the oldest stored input (j = 0) to the newest (j = 128). The
    // kernel is symmetric, so tap j and tap 128 - j share one product; four running sums let
    // the additions overlap.
    const float* r = v.ring + v.writePos;
    const float* h = v.fir;
    constexpr int32_t last = kClickTaps - 1;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    // Steps of four need a half width divisible by four; otherwise the last pass would run over
    // the centre tap.
    for (int32_t j = 0; j < kClickHalfWidth; j += 4)
    {
        s0 += static_cast<double>(h[j]) * (static_cast<double>(r[j]) + r[last - j]);
        s1 += static_cast<double>(h[j + 1]) * (static_cast<double>(r[j + 1]) + r[last - j - 1]);
        s2 += static_cast<double>(h[j + 2]) * (static_cast<double>(r[j + 2]) + r[last - j - 2]);
        s3 += static_cast<double>(h[j + 3]) * (static_cast<double>(r[j + 3]) + r[last - j - 3]);
    }
    // The centre tap has no mirror partner and is added by itself.
    const double y =
        (s0 + s1) + (s2 + s3) + static_cast<double>(h[kClickHalfWidth]) * r[kClickHalfWidth];

    const double x = v.clickGain * v.clickAmount * c + y;
    return PalvoroNQ::processBiquad(v.bandPass, x);
}

/*
 * Checks the DSP helpers against independently computed references: a second derivation of the
 * filters, analytic sine waves, and hand-worked lengths and crossing positions. The helpers in the
 * anonymous namespace supply those references, and the tests build on them from single biquads up
 * through decibel conversion, resampling, mono analysis mixing and onset detection. Many tests run
 * a table of cases and stream the case name or input into each assertion, so a failure identifies
 * its row. Degenerate input such as empty signals, zero or NaN rates and silence is pinned to
 * exact results, while computed values get tolerances. No state is shared between tests.
 */
#include "engine/DspHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

using namespace PalvoroNQ;

namespace
{

constexpr double kPi = std::numbers::pi;

// The same filters derived another way: the bilinear transform of the analog prototypes with
// pre-warping, K = tan(pi f / fs).
Biquad bilinear(int type, double fs, double f, double q)
{
    // Pre-warping makes the digital filter hit its corner exactly at f despite the frequency
    // compression of the bilinear transform. At f = fs / 4, k is 1; it grows without bound towards
    // fs / 2, so f must stay below that.
    const double k = std::tan(kPi * f / fs);
    // Every coefficient is divided by den, which normalises the leading denominator coefficient to
    // 1. That is why Biquad needs a1 and a2 but no a0.
    const double den = 1.0 + k / q + k * k;
    Biquad b;
    if (type == kBiquadLowPass)
    {
        b.b0 = k * k / den;
        b.b1 = 2.0 * b.b0;
        b.b2 = b.b0;
    }
    else if (type == kBiquadHighPass)
    {
        b.b0 = 1.0 / den;
        b.b1 = -2.0 / den;
        b.b2 = b.b0;
    }
    else
    {
        // Reached for any type other than low-pass and high-pass, which lets the tables pass a
        // plain 3. The k / q numerator gives a gain of 1 at the centre, whatever q is.
        b.b0 = k / q / den;
        b.b1 = 0.0;
        b.b2 = -b.b0;
    }
    b.a1 = 2.0 * (k * k - 1.0) / den;
    b.a2 = (1.0 - k / q + k * k) / den;
    return b;
}

// The order of arguments matters: a is the design under test and b the reference, since the delay
// state is checked on a alone.
void expectSameCoefficients(const Biquad& a, const Biquad& b, const char* name)
{
    EXPECT_NEAR(a.b0, b.b0, 1e-12) << name;
    EXPECT_NEAR(a.b1, b.b1, 1e-12) << name;
    EXPECT_NEAR(a.b2, b.b2, 1e-12) << name;
    EXPECT_NEAR(a.a1, b.a1, 1e-12) << name;
    EXPECT_NEAR(a.a2, b.a2, 1e-12) << name;
    // The state is compared exactly, because a freshly designed filter has to start from silence;
    // leftover state would leak into the first output samples.
    EXPECT_EQ(a.s1, 0.0) << name;
    EXPECT_EQ(a.s2, 0.0) << name;
}

// Evaluates the transfer function on the unit circle, with z1 standing for one sample of delay at
// frequency f. It reads the coefficients and ignores the state, so it also works on a filter that
// has already run.
double magnitudeAt(const Biquad& b, double fs, double f)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * f / fs);
    const std::complex<double> num = b.b0 + b.b1 * z1 + b.b2 * z1 * z1;
    const std::complex<double> den = 1.0 + b.a1 * z1 + b.a2 * z1 * z1;
    return std::abs(num / den);
}

std::vector<float> sine(std::size_t n, double freq, double fs, double phase = 0.0)
{
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(std::sin(2.0 * kPi * freq * static_cast<double>(i) / fs + phase));
    return v;
}

// Covers the half-open range [from, to). The caller must keep from < to <= v.size(), as an empty
// range would divide zero by zero.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to)
{
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i)
        s += static_cast<double>(v[i]) * v[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

} // namespace

TEST(Biquad, CoefficientsMatchBilinearPrototypes)
{
    struct Case
    {
        const char* name;
        int type;
        // f and p go to designBiquad as they are, while refF and refQ hold the values expected
        // after its clamping. For example, 30000 Hz at 48 kHz is compared with a reference at 0.49
        // * 48000 = 23520 Hz.
        double fs, f, p;
        int refType;
        double refF, refQ;
    };
    const Case cases[] = {
        {"low-pass 1 kHz", kBiquadLowPass, 48000, 1000, 0.70710678, kBiquadLowPass, 1000,
         0.70710678},
        {"high-pass 20 Hz", kBiquadHighPass, 44100, 20, 0.70710678, kBiquadHighPass, 20,
         0.70710678},
        {"band-pass Q 4", 3, 96000, 2500, 4.0, 3, 2500, 4.0},
        {"type 7 is band-pass with Q", 7, 48000, 300, 2.0, 3, 300, 2.0},
        {"frequency clamped to 0.49 fs", kBiquadLowPass, 48000, 30000, 1.0, kBiquadLowPass, 23520,
         1.0},
        {"frequency clamped to 1 Hz", kBiquadHighPass, 48000, 0.2, 1.0, kBiquadHighPass, 1, 1.0},
        {"Q at least 0.05", kBiquadLowPass, 48000, 500, 0.0, kBiquadLowPass, 500, 0.05},
    };
    for (const Case& c : cases)
        expectSameCoefficients(designBiquad(c.type, c.fs, c.f, c.p),
                               bilinear(c.refType, c.fs, c.refF, c.refQ), c.name);

    // Band-pass in octaves: the cookbook relation 1/Q = 2 sinh(ln2/2 * BW * w / sin w).
    for (double bw : {1.0, 0.25, 0.001})
    {
        // w is the centre frequency in radians per sample. The factor w / sin w corrects the
        // bandwidth for the bilinear warping; one octave at 1 kHz gives a Q of about 1.41.
        const double fs = 48000, f = 1000, w = 2 * kPi * f / fs;
        // The 0.001 octave case must come out the same as 0.01, which pins the lower limit on
        // bandwidth.
        const double usedBw = std::max(bw, 0.01);
        const double q =
            1.0 / (2.0 * std::sinh(std::numbers::ln2 / 2.0 * usedBw * w / std::sin(w)));
        expectSameCoefficients(designBiquad(kBiquadBandPassOctaves, fs, f, bw),
                               bilinear(3, fs, f, q), "octaves");
    }
}

TEST(Biquad, ResponseAndProcessing)
{
    const double fs = 48000;
    const Biquad lp = designBiquad(kBiquadLowPass, fs, 1000, 2.0);
    EXPECT_NEAR(magnitudeAt(lp, fs, 0.001), 1.0, 1e-9);
    EXPECT_NEAR(magnitudeAt(lp, fs, 1000), 2.0, 1e-9); // |H| = Q at the corner
    const Biquad hp = designBiquad(kBiquadHighPass, fs, 1000, 0.70710678);
    // Just below fs / 2 = 24000 Hz, where a high-pass filter has its passband gain of 1.
    EXPECT_NEAR(magnitudeAt(hp, fs, 23999.999), 1.0, 1e-6);
    EXPECT_NEAR(magnitudeAt(hp, fs, 1000), 0.70710678, 1e-7);
    const Biquad bp = designBiquad(3, fs, 1000, 3.0);
    EXPECT_NEAR(magnitudeAt(bp, fs, 1000), 1.0, 1e-9);

    // Transposed form II against the direct form difference equation.
    Biquad f = designBiquad(kBiquadLowPass, fs, 3000, 0.9);
    // Copied before the loop, so the reference recursion works from coefficients that
    // processBiquad, which is handed f, cannot touch.
    const Biquad c = f;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int i = 0; i < 200; ++i)
    {
        // The impulse at i = 0 excites every frequency at once, and the sine keeps the filter
        // driven after the impulse has died away.
        const double x = (i == 0 ? 1.0 : 0.0) + 0.3 * std::sin(0.1 * i);
        const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        EXPECT_NEAR(processBiquad(f, x), y, 1e-12) << i;
        // The older history value has to be overwritten first; assigning x1 before x2 would put
        // the current input in both. The same holds for y2 and y1.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
}

TEST(Decibels, Conversions)
{
    struct Case
    {
        double x, db;
    };
    // The last row lies just above 1e-10, where the -200 dB floor begins, so it shows that values
    // right next to the floor are still converted normally.
    const Case cases[] = {
        {1.0, 0.0}, {0.5, -6.0205999}, {10.0, 20.0}, {1.0000001e-10, -199.9999991}};
    for (const Case& c : cases)
    {
        EXPECT_NEAR(amplitudeDb(c.x), c.db, 1e-6) << c.x;
        // Compares the ratio instead of the difference: for a gain near 1e-10, an absolute
        // tolerance of 1e-7 would accept zero.
        EXPECT_NEAR(dbToGain(c.db) / c.x, 1.0, 1e-7) << c.x;
    }
    for (double silent : {1e-10, 0.0, -1.0})
        EXPECT_EQ(amplitudeDb(silent), -200.0) << silent;
}

TEST(Resampler, LengthTable)
{
    struct Case
    {
        std::uint64_t n;
        double from, to;
        std::uint64_t expected;
    };
    // Fractional lengths round up: 1001 samples from 96 to 48 kHz is 500.5, giving 501. A rate
    // that is zero, negative, NaN or infinite gives length 0.
    const Case cases[] = {
        {441, 44100, 48000, 480},   // exactly 480: the 1e-7 keeps rounding noise from adding one
        {1000, 44100, 48000, 1089}, // 1088.43...
        {1001, 96000, 48000, 501},  {5, 48000, 48000, 5}, {0, 44100, 48000, 0},
        {100, 0, 48000, 0},         {100, 48000, -1, 0},  {100, std::nan(""), 48000, 0},
        {100, 48000, INFINITY, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resampledLength(c.n, c.from, c.to), c.expected)
            << c.n << " " << c.from << " " << c.to;
    // Absurd ratios saturate instead of overflowing the conversion.
    EXPECT_GT(resampledLength(~std::uint64_t{0}, 1.0, 1e9), std::uint64_t{1} << 62);
}

TEST(Resampler, KernelShapes)
{
    struct Case
    {
        const char* name;
        double from, to;
        bool usable, exact;
        std::int64_t phases, firstTap, lastTap;
    };
    // The phase count is the reduced denominator of from / to: 44100 / 48000 = 147 / 160 gives
    // 160. The tap range is 32 divided by the cutoff, rounded up: 32 / 0.96 = 33.3 gives 34, and
    // for 96 to 48 kHz 32 / 0.48 = 66.7 gives 67.
    const Case cases[] = {
        {"44.1 to 48 kHz: 160 exact phases", 44100, 48000, true, true, 160, -34, 34},
        {"48 to 44.1 kHz: 147 exact phases", 48000, 44100, true, true, 147, -37, 37},
        {"fractional target: interpolated table", 44100, 48000.5, true, false, 1025, -34, 34},
        {"96 to 48 kHz: kernel about 67 samples each side", 96000, 48000, true, true, 1, -67, 67},
        {"1 MHz to 1 kHz, exact single phase", 1e6, 1e3, true, true, 1, -33334, 33334},
        // 1025 phases of 66,669 taps would be half a gigabyte.
        {"1 MHz to 1000.5 Hz refused", 1e6, 1000.5, false, false, 1025, 0, 0},
        {"zero rate refused", 0, 48000, false, false, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        const ResamplerKernelShape k = resamplerKernelShape(c.from, c.to, 32, 0.96);
        EXPECT_EQ(k.usable, c.usable) << c.name;
        // For a refused kernel nothing but the flag is checked, so the remaining columns of those
        // rows have no effect.
        if (!c.usable)
            continue;
        EXPECT_EQ(k.exact, c.exact) << c.name;
        EXPECT_EQ(k.phases, c.phases) << c.name;
        EXPECT_EQ(k.firstTap, c.firstTap) << c.name;
        EXPECT_EQ(k.lastTap, c.lastTap) << c.name;
    }
    // When downsampling, the cutoff shrinks with the rate ratio, 0.96 * 48000 / 96000 = 0.48, to
    // keep content above the new Nyquist frequency out of the result.
    EXPECT_NEAR(resamplerKernelShape(96000, 48000, 32, 0.96).cutoff, 0.48, 1e-12);
    EXPECT_FALSE(resamplerKernelShape(44100, 48000, 0, 0.96).usable);
    EXPECT_FALSE(resamplerKernelShape(44100, 48000, 32, 0.0).usable);
    EXPECT_TRUE(
        resampleWindowedSinc(std::vector<float>(100, 1.0f), 1e6, 1000.5, 32, 9.0, 0.96).empty());
}

TEST(Resampler, ModesReproduceTonesAndRemoveAliases)
{
    struct Case
    {
        const char* name;
        double from, to, tone;
        double expectedRms; // of the output's middle part
    };
    const double sineRms = std::sqrt(0.5);
    const Case cases[] = {
        {"exact up 44.1 to 48 kHz", 44100, 48000, 1000, sineRms},
        {"interpolated up to 48000.5 Hz", 44100, 48000.5, 1000, sineRms},
        {"exact down 96 to 48 kHz", 96000, 48000, 1000, sineRms},
        {"above the new Nyquist is removed", 96000, 48000, 30000, 0.0},
        {"interpolated down 96 kHz to 47999.3 Hz", 96000, 47999.3, 2000, sineRms},
    };
    for (const Case& c : cases)
    {
        const std::size_t n = 9600;
        const std::vector<float> in = sine(n, c.tone, c.from, 0.3);
        const std::vector<float> out = resampleWindowedSinc(in, c.from, c.to, 32, 9.0, 0.96);
        // Has to be an ASSERT: an empty output would otherwise reach rms with an empty range.
        ASSERT_EQ(out.size(), resampledLength(n, c.from, c.to)) << c.name;
        // Only the middle half is measured, because near the ends the kernel reaches past the
        // input and the tone is not fully reconstructed.
        const std::size_t a = out.size() / 4, b = out.size() * 3 / 4;
        EXPECT_NEAR(rms(out, a, b), c.expectedRms, 2e-3) << c.name;
        if (c.expectedRms > 0.0)
        {
            // A 1 kHz tone at 48 kHz repeats every 48 samples, and 97 = 2 * 48 + 1, so successive
            // checks move through the cycle one sample at a time instead of hitting the same
            // phase. The expected value uses time i / to with the input's phase, so any added
            // delay would fail.
            for (std::size_t i = a; i < b; i += 97)
                EXPECT_NEAR(out[i],
                            std::sin(2 * kPi * c.tone * static_cast<double>(i) / c.to + 0.3), 3e-3)
                    << c.name << " at " << i;
        }
    }
}

TEST(Resampler, TrivialCases)
{
    const std::vector<float> in = {0.1f, -0.5f, 0.25f, 1.0f};
    EXPECT_EQ(resampleWindowedSinc(in, 48000, 48000, 32, 9.0, 0.96), in);
    // A relative rate difference this tiny counts as equal, and the samples come back bit for bit
    // instead of being filtered.
    EXPECT_EQ(resampleWindowedSinc(in, 48000, 48000.00000001, 32, 9.0, 0.96), in);
    EXPECT_TRUE(resampleWindowedSinc({}, 44100, 48000, 32, 9.0, 0.96).empty());
    EXPECT_TRUE(resampleWindowedSinc(in, 0, 48000, 32, 9.0, 0.96).empty());
    EXPECT_TRUE(resampleWindowedSinc(in, 44100, std::nan(""), 32, 9.0, 0.96).empty());
}

TEST(AnalysisSignal, MixesAndRemovesDc)
{
    const double fs = 48000;
    const std::vector<float> ones(48000, 1.0f);
    const std::vector<float> mono = analysisSignal(ones, {}, fs);
    ASSERT_EQ(mono.size(), ones.size());
    // From zero state, the first output of the high-pass is b0 times the first input, here 1. This
    // also shows that an empty second channel leaves the first at full level instead of halving
    // it.
    EXPECT_NEAR(mono[0], designBiquad(kBiquadHighPass, fs, 20, 0.70710678).b0, 1e-6);
    EXPECT_LT(std::fabs(mono.back()), 1e-3f);

    // Opposite channels cancel in the mix; the mix is the mean.
    std::vector<float> minus(ones.size(), -1.0f);
    // Exact equality is possible since 1 and -1 average to exactly zero, and a filter at rest fed
    // zeros stays at zero.
    for (float v : analysisSignal(ones, minus, fs))
        ASSERT_EQ(v, 0.0f);
    const std::vector<float> tone = sine(4800, 1000, fs);
    std::vector<float> twice(tone);
    for (float& v : twice)
        v *= 3.0f;
    // The mean of tone and three times tone is twice tone, while ref filters three times tone. As
    // the filter is linear, the two outputs differ by the factor 2 / 3.
    const std::vector<float> mixed = analysisSignal(tone, twice, fs);
    const std::vector<float> ref =
        analysisSignal(std::vector<float>(twice.begin(), twice.end()), {}, fs);
    for (std::size_t i = 0; i < mixed.size(); i += 101)
        EXPECT_NEAR(mixed[i], ref[i] * 2.0f / 3.0f, 1e-5f);
}

TEST(SampleOnset, RefineFindsCrossingAfterQuietRun)
{
    const double fs = 48000;
    std::vector<float> x(2000, 0.0f);
    x[500] = 0.2f;
    for (std::size_t i = 501; i < x.size(); ++i)
        x[i] = static_cast<float>(std::exp(-static_cast<double>(i - 501) / 200.0));
    // The quiet run ends at 499; 10 % of the peak is crossed halfway from 499 to 500.
    EXPECT_NEAR(refineSampleOnset(x, 501, 0, 1999, fs, 0.01), 499.5, 1e-6);
    // Bounds beyond the signal are clamped.
    EXPECT_NEAR(refineSampleOnset(x, 501, -1000, 1 << 30, fs, 0.01), 499.5, 1e-6);

    // Without a quiet run (noise at 20 % of the peak): threshold 1.5 x noise = 0.3, crossed an
    // eighth of the way from the last noise sample to the spike.
    std::vector<float> noisy(2000);
    // The sign alternates but the magnitude stays at 0.2, so no stretch before the spike counts as
    // quiet.
    for (std::size_t i = 0; i < noisy.size(); ++i)
        noisy[i] = (i % 2 ? 0.2f : -0.2f);
    noisy[1000] = 1.0f;
    noisy[999] = 0.2f;
    // Interpolating from 0.2 at 999 to 1.0 at 1000, the threshold 0.3 lies (0.3 - 0.2) / 0.8 =
    // 0.125 of the way.
    EXPECT_NEAR(refineSampleOnset(noisy, 1000, 0, 1999, fs, 0.01), 999.125, 1e-6);

    // Nothing to find: the start comes back.
    const std::vector<float> silent(500, 0.0f);
    EXPECT_EQ(refineSampleOnset(silent, 250, 0, 499, fs, 0.01), 250.0);
    // The lower bound lies above the upper one here, which leaves nothing to search.
    EXPECT_EQ(refineSampleOnset(x, 501, 600, 100, fs, 0.01), 501.0);
    EXPECT_EQ(refineSampleOnset(x, 501, 0, 1999, std::nan(""), 0.01), 501.0);
    EXPECT_EQ(refineSampleOnset({}, 3, 0, 10, fs, 0.01), 3.0);
}

TEST(SampleOnset, EstimateIsSubSampleAccurate)
{
    const double fs = 48000;
    // A decaying 3 kHz burst with a smooth 8-sample attack whose start falls between samples.
    auto burst = [fs](double start)
    {
        std::vector<float> v(4000, 0.0f);
        for (std::size_t i = 0; i < v.size(); ++i)
        {
            const double t = static_cast<double>(i) - start;
            if (t <= 0)
                continue;
            // The raised cosine climbs from 0 to 1 over 8 samples without a jump, so a fractional
            // start changes the sample values smoothly and can be recovered by interpolation.
            const double attack = t < 8 ? 0.5 - 0.5 * std::cos(kPi * t / 8) : 1.0;
            v[i] = static_cast<float>(std::sin(2 * kPi * 3000 * t / fs) * std::exp(-t / 400.0) *
                                      attack);
        }
        return v;
    };
    const double o0 = estimateOnset(burst(300.0), fs);
    const double o1 = estimateOnset(burst(300.5), fs);
    const double o2 = estimateOnset(burst(301.25), fs);
    EXPECT_NEAR(o0, 301.5, 1.5); // 10 % of the peak is reached within the attack
    // The differences are held far tighter than the absolute position: whatever offset the 10 %
    // threshold introduces is common to all three bursts and cancels.
    EXPECT_NEAR(o1 - o0, 0.5, 0.01);
    EXPECT_NEAR(o2 - o0, 1.25, 0.01);
    // Each delayed version's onset, less its delay, is the unshifted one's: the mean stays
    // there (a wrong sign on either the delay or its correction would move it by 7/8 sample).
    const std::vector<float> b0 = burst(300.0);
    // For this burst both limits reduce to its 4000 samples, since 0.12 s and 0.1 s at 48 kHz are
    // longer than that.
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(fs * 0.12) + 64,
                                              static_cast<std::int64_t>(b0.size()));
    const auto m = std::min<std::int64_t>(static_cast<std::int64_t>(fs * 0.1) + 1, count);
    float peak = 0.0f;
    for (std::int64_t i = 0; i < m; ++i)
        peak = std::max(peak, std::fabs(b0[static_cast<std::size_t>(i)]));
    std::int64_t half = 0;
    // Stops within the signal without a bounds check, because the peak was taken from these same
    // samples and itself satisfies the condition.
    while (std::fabs(b0[static_cast<std::size_t>(half)]) < 0.5f * peak)
        ++half;
    const std::span<const float> head =
        std::span<const float>(b0).first(static_cast<std::size_t>(count));
    EXPECT_NEAR(o0, refineSampleOnset(head, half, 0, count - 1, fs, 0.01), 0.05);

    EXPECT_EQ(estimateOnset(std::vector<float>(3000, 0.0f), fs), 0.0);
    EXPECT_EQ(estimateOnset({}, fs), 0.0);
    EXPECT_EQ(estimateOnset(burst(300.0), 0.0), 0.0);
    // Eight samples or fewer: one unshifted refinement (crossing 10 % between 1 and 2).
    const std::vector<float> tiny = {0, 0, 1, 1, 1};
    EXPECT_NEAR(estimateOnset(tiny, fs), 1.1, 1e-9);
}

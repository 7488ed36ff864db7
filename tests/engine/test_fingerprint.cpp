/*
 * Checks the hit fingerprint, a vector of 16 band levels plus a level and a rise time, and the FFT
 * and band tables it is computed from. Synthetic signals are held in a VectorRing and passed
 * through fingerprint(), which runs computeFingerprint on an analyzer prepared for the signal's
 * sample rate. The results are compared with directFeatures(), a slow second computation that
 * shares no transform or table with the code under test, with exact expected values, or with a
 * pinned golden vector. The analyzer's tables depend on the sample rate, so each signal needs an
 * analyzer built for its own rate.
 */
#include "engine/HitFingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <initializer_list>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

using namespace PalvoroNQ;

namespace
{

constexpr double kPi = std::numbers::pi;

// A signal addressed by absolute sample; silence outside the buffer.
struct VectorRing
{
    std::vector<float> samples;
    // Reads outside the buffer give 0 rather than failing, so a window may begin before sample 0
    // or run past the end. The signed index matters: a negative position must fail the first test
    // before it is cast to an unsigned type.
    float at(std::int64_t i) const
    {
        return i >= 0 && i < static_cast<std::int64_t>(samples.size())
                   ? samples[static_cast<std::size_t>(i)]
                   : 0.0f;
    }
};

SpectralAnalyzer preparedAnalyzer(double fs)
{
    SpectralAnalyzer a;
    // The weights depend on the bin width fs / N, so this has to run before any fingerprint is
    // taken, and again for another rate.
    buildBandTables(a, fs);
    return a;
}

HitFeatures fingerprint(SpectralAnalyzer& a, const VectorRing& ring, double start, std::int32_t c,
                        double level = -12.0)
{
    HitFeatures f;
    // Filled with a value no test expects, so that a feature computeFingerprint leaves unwritten
    // shows up as 123 instead of passing as a zero.
    f.fill(123.0f);
    computeFingerprint(a, ring, start, c, level, f);
    return f;
}

// A drum-like hit from time `onsetSeconds`: three decaying partials and a noise-free click,
// defined in continuous time so that it can be sampled at any rate.
VectorRing drumHit(double fs, double seconds, double onsetSeconds)
{
    VectorRing r;
    r.samples.resize(static_cast<std::size_t>(fs * seconds));
    for (std::size_t i = 0; i < r.samples.size(); ++i)
    {
        // Time runs from the onset, so the partials start at phase zero there whatever the rate.
        // The 400 Hz tone below uses time from the start of the buffer instead, and so is already
        // running when the hit arrives.
        const double t = static_cast<double>(i) / fs - onsetSeconds;
        double v = 0.0;
        if (t >= 0.0)
            v = 0.8 * std::exp(-t / 0.03) * std::sin(2 * kPi * 90 * t) +
                0.4 * std::exp(-t / 0.01) * std::sin(2 * kPi * 1100 * t) +
                0.2 * std::exp(-t / 0.004) * std::sin(2 * kPi * 5200 * t);
        // A quieter tone ringing from before the hit.
        v += 0.05 * std::sin(2 * kPi * 400 * static_cast<double>(i) / fs);
        r.samples[i] = static_cast<float>(v);
    }
    return r;
}

// The features by their definition, without the packed transform: each window on its own
// through a direct DFT, each band's weights from the overlap of the bins with the band.
HitFeatures directFeatures(const VectorRing& ring, double fs, double start, std::int32_t c,
                           double level)
{
    // The window length is held to 16..4096 and N is the smallest power of two from 256 up that
    // covers it: 480 gives 512, 3000 gives 4096, and 10 counts as 16 with N 256.
    const std::int32_t count = std::clamp(c, 16, 4096);
    std::int32_t n = 256;
    while (n < count)
        n *= 2;
    // A fractional start is rounded down for the window, so 4800.25 begins at sample 4800. The
    // fraction is still used for the rise time further down.
    const auto s = static_cast<std::int64_t>(std::floor(start));
    std::vector<double> hit(static_cast<std::size_t>(count)), pre(hit.size());
    double peak = 0.0;
    for (std::int32_t j = 0; j < count; ++j)
    {
        // A Hann window sampled at half steps, 0.5 - 0.5 cos(2 pi (j + 0.5) / count), so it is
        // symmetric and not quite zero at its ends. The same weights apply to the hit window and
        // to the equally long stretch directly before it; otherwise a steady sound would not
        // cancel. The peak is taken from the unweighted samples of the hit window.
        const double w = 0.5 - 0.5 * std::cos((2 * kPi * j + kPi) / count);
        hit[static_cast<std::size_t>(j)] = ring.at(s + j) * w;
        pre[static_cast<std::size_t>(j)] = ring.at(s + j - count) * w;
        peak = std::max(peak, static_cast<double>(std::fabs(ring.at(s + j))));
    }
    auto power = [&](const std::vector<double>& x, std::int32_t bin)
    {
        // Only count terms are summed; the samples from count to n are zero padding and add
        // nothing. Taking j * bin modulo n keeps the angle within one turn, so precision does not
        // suffer at high bins.
        std::complex<double> sum = 0.0;
        for (std::int32_t j = 0; j < count; ++j)
            sum += x[static_cast<std::size_t>(j)] *
                   std::polar(1.0, -2 * kPi * static_cast<double>(j * bin % n) / n);
        return std::norm(sum);
    };
    const double delta = fs / n;
    std::array<double, 16> on{}, before{};
    // Starts at 1 because bin 0, the constant part, belongs to no band.
    for (std::int32_t i = 1; i <= n / 2; ++i)
    {
        const double binLo = (i - 0.5) * delta, binHi = (i + 0.5) * delta;
        const double ph = power(hit, i), pp = power(pre, i);
        for (int b = 0; b < 16; ++b)
        {
            const double lo = 40.0 * std::pow(400.0, b / 16.0);
            const double hi = 40.0 * std::pow(400.0, (b + 1) / 16.0);
            // Zero or negative when bin and band do not meet. A bin that straddles a band edge
            // gives each band the fraction of its width lying there, so its energy is split rather
            // than counted twice.
            const double overlap = std::min(binHi, hi) - std::max(binLo, lo);
            if (overlap > 0.0)
            {
                on[static_cast<std::size_t>(b)] += overlap / delta * ph;
                before[static_cast<std::size_t>(b)] += overlap / delta * pp;
            }
        }
    }
    std::array<double, 16> lv{};
    double top = -400.0;
    for (std::size_t b = 0; b < 16; ++b)
    {
        // Energy that was already there before the hit is subtracted, and a negative difference
        // counts as none. The 1e-20 keeps the logarithm finite: a band without new energy reads
        // -200 dB, which is still above the initial top of -400.
        lv[b] = 10.0 * std::log10(std::max(on[b] - before[b], 0.0) + 1e-20);
        top = std::max(top, lv[b]);
    }
    double mean = 0.0;
    for (double& v : lv)
    {
        // Every band is raised to at least 40 dB below the loudest one before the mean is taken.
        // The mean must include the raised values, or the 16 results would not sum to zero. With
        // silence all bands sit at -200, the mean is -200 and each result is 0.
        v = std::max(v, top - 40.0);
        mean += v / 16.0;
    }
    HitFeatures f{};
    for (std::size_t b = 0; b < 16; ++b)
        f[b] = static_cast<float>(lv[b] - mean);
    f[kHitFeatureLevel] = static_cast<float>(level);
    for (std::int32_t j = 0; j < count; ++j)
        if (std::fabs(ring.at(s + j)) >= 0.9 * peak)
        {
            // Milliseconds from the exact start to the first sample at 90 % of the peak. Because
            // the window begins at the rounded-down start, that sample can lie just before the
            // start, and the difference is then held at 0.
            f[kHitFeatureRise] =
                static_cast<float>(1000.0 / fs * std::max(0.0, static_cast<double>(s + j) - start));
            break;
        }
    return f;
}

// A steady sound whose every stretch of `period` samples is the same, bit for bit.
VectorRing repeating(std::size_t length, std::int32_t period, double fs,
                     std::initializer_list<std::pair<double, double>> tones)
{
    // One period is computed and then copied, since evaluating the sine again at a later time
    // would round differently. The tones should complete whole cycles within the period, or the
    // seams would click: 3000 Hz over 480 samples at 48 kHz is 30 cycles.
    std::vector<float> one(static_cast<std::size_t>(period));
    for (std::size_t i = 0; i < one.size(); ++i)
        for (const auto& [freq, amp] : tones)
            one[i] +=
                static_cast<float>(amp * std::sin(2 * kPi * freq * static_cast<double>(i) / fs));
    VectorRing r;
    r.samples.resize(length);
    for (std::size_t i = 0; i < length; ++i)
        r.samples[i] = one[i % one.size()];
    return r;
}

} // namespace

TEST(Fft, MatchesNaiveDft)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::int32_t n : {256, 512, 1024, 2048, 4096})
    {
        FftPlan plan;
        makeFftPlan(plan, n);
        ASSERT_EQ(plan.size, n);
        std::vector<std::complex<double>> x(static_cast<std::size_t>(n));
        for (auto& v : x)
            v = {u(rng), u(rng)};
        // The transform works in place, so it gets a copy and x stays available for the direct
        // sum.
        std::vector<std::complex<double>> y = x;
        fft(plan, y.data());
        // Check a spread of bins against the definition.
        for (std::int32_t k : {0, 1, 7, n / 4 + 3, n / 2, n - 1})
        {
            std::complex<double> sum = 0.0;
            for (std::int32_t j = 0; j < n; ++j)
                sum += x[static_cast<std::size_t>(j)] *
                       std::polar(
                           1.0, -2.0 * kPi *
                                    static_cast<double>(static_cast<std::int64_t>(j) * k % n) / n);
            // Rounding error grows with the number of terms, hence a tolerance proportional to n.
            EXPECT_NEAR(std::abs(y[static_cast<std::size_t>(k)] - sum), 0.0, 1e-9 * n)
                << "N " << n << " bin " << k;
        }
    }
    // A size that is not a power of two is rounded up, here 300 to 512. With 9 index bits,
    // reversing 1 moves its only set bit to the top, which is 256.
    FftPlan odd;
    makeFftPlan(odd, 300);
    EXPECT_EQ(odd.size, 512);
    EXPECT_EQ(odd.bitReverse[1], 256);
}

TEST(Fingerprint, BandTables)
{
    SpectralAnalyzer a = preparedAnalyzer(48000);
    EXPECT_NEAR(fingerprintBandEdgeHz(0), 40.0, 1e-12);
    EXPECT_NEAR(fingerprintBandEdgeHz(16), 16000.0, 1e-9);
    EXPECT_NEAR(fingerprintBandEdgeHz(1), 40.0 * std::pow(400.0, 1.0 / 16), 1e-12);
    ASSERT_EQ(a.work.size(), 4096u);

    for (int k = 0; k < kFingerprintPlanCount; ++k)
    {
        const std::int32_t n = 256 << k;
        const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
        const std::vector<float>& t = a.bandWeights[static_cast<std::size_t>(k)];
        // One row of n / 2 + 1 weights per band, so band b and bin i meet at b * bins + i. For N
        // 512 that is 16 rows of 257.
        ASSERT_EQ(t.size(), 16 * bins);
        ASSERT_EQ(a.plans[static_cast<std::size_t>(k)].size, n);
        const double delta = 48000.0 / n;
        for (std::size_t i = 0; i < bins; ++i)
        {
            double sum = 0.0;
            for (std::size_t b = 0; b < 16; ++b)
                sum += t[b * bins + i];
            const double centre = static_cast<double>(i) * delta;
            // Bins wholly inside 40 Hz..16 kHz are shared out completely between the bands;
            // bin 0 and bins above 16 kHz belong to none.
            const bool inside = centre - delta / 2 >= 40.0 && centre + delta / 2 <= 16000.0;
            // Bins cut by the 40 Hz or 16 kHz limit are in neither group and go unchecked, since
            // their sum is a fraction. Bin 0 must be exactly zero even at N 256, where its width
            // would reach up to 93.75 Hz and into the lowest bands.
            const bool outside = i == 0 || centre - delta / 2 >= 16000.0;
            if (inside)
            {
                EXPECT_NEAR(sum, 1.0, 1e-6) << "N " << n << " bin " << i;
            }
            if (outside)
            {
                EXPECT_EQ(sum, 0.0) << "N " << n << " bin " << i;
            }
        }
    }
    // N = 256 at 48 kHz: bin 1 covers 93.75..281.25 Hz, so bands 0 and 1 get no bin; band 2
    // (84.6..123 Hz) gets the part of bin 1 above 93.75 Hz.
    const std::vector<float>& t0 = a.bandWeights[0];
    for (std::size_t i = 0; i < 129; ++i)
    {
        EXPECT_EQ(t0[0 * 129 + i], 0.0f);
        EXPECT_EQ(t0[1 * 129 + i], 0.0f);
    }
    // Band 3 starts near 123.0 Hz, so the share is about 29.3 / 187.5, or 0.156 of the bin.
    EXPECT_NEAR(t0[2 * 129 + 1], (fingerprintBandEdgeHz(3) - 93.75) / 187.5, 1e-6);
}

TEST(Fingerprint, WindowLengthClamping)
{
    struct Case
    {
        std::int32_t c, count, fft;
    };
    // Covers both limits and the step between sizes: 256 samples would still fit the smallest
    // transform, 257 needs 512. A negative length is clamped like a short one.
    const Case cases[] = {{10, 16, 256},   {16, 16, 256},      {200, 200, 256},    {257, 257, 512},
                          {480, 480, 512}, {4096, 4096, 4096}, {5000, 4096, 4096}, {-3, 16, 256}};
    for (const Case& c : cases)
    {
        const FingerprintWindow w = fingerprintWindow(c.c);
        EXPECT_EQ(w.count, c.count) << c.c;
        EXPECT_EQ(w.fftSize, c.fft) << c.c;
        // The plan index counts doublings from 256, so 512 is plan 1 and 4096 is plan 4.
        EXPECT_EQ(256 << w.plan, c.fft) << c.c;
    }
    SpectralAnalyzer a = preparedAnalyzer(48000);
    const VectorRing hit = drumHit(48000, 0.5, 0.2);
    // Compared for exact equality: a clamped length has to take the very same path as the limit
    // itself.
    EXPECT_EQ(fingerprint(a, hit, 9600.0, 5000), fingerprint(a, hit, 9600.0, 4096));
    EXPECT_EQ(fingerprint(a, hit, 9600.0, 10), fingerprint(a, hit, 9600.0, 16));
}

TEST(Fingerprint, SilentSteadyAndPreWindowOnlyGiveZeroBands)
{
    const std::int32_t c = 480;
    VectorRing silent{std::vector<float>(4000, 0.0f)};
    VectorRing steady;
    VectorRing before{std::vector<float>(4000, 0.0f)};
    steady.samples.resize(4000);
    for (std::size_t i = 0; i < 4000; ++i)
    {
        steady.samples[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 1000 * i / 48000.0));
        if (i >= 2000 - c && i < 2000)
            before.samples[i] = steady.samples[i];
    }
    struct Case
    {
        const char* name;
        double fs;
        std::int32_t c;
        VectorRing ring;
    };
    // In the steady cases both windows hold the same samples, so every band's difference is
    // rounding error of the transform, which for the quiet bands is larger than their energy.
    const Case cases[] = {
        {"silent", 48000, c, silent},
        {"tone only before the window", 48000, c, before},
        {"steady 1 kHz", 48000, c, steady},
        {"steady 3 kHz", 48000, c, repeating(4000, c, 48000, {{3000, 0.5}})},
        {"steady 12 kHz, C 960", 48000, 960, repeating(4000, 960, 48000, {{12000, 0.5}})},
        {"steady 3 kHz, C 4096 at 96 kHz", 96000, 4096,
         repeating(20000, 4096, 96000, {{3000, 0.9}})},
        {"steady chord at 44.1 kHz", 44100, 441,
         repeating(4000, 441, 44100, {{100, 0.5}, {8000, 0.1}, {300, 0.01}})},
    };
    for (const Case& k : cases)
    {
        SpectralAnalyzer a = preparedAnalyzer(k.fs);
        // Leaves room for the window before the hit, which then begins at k.c + 17, inside the
        // buffer. The longest case ends at 3 * 4096 + 17 = 12305 of its 20000 samples.
        const double start = 2.0 * k.c + 17.0;
        const HitFeatures f = fingerprint(a, k.ring, start, k.c, -7.5);
        for (std::size_t b = 0; b < 16; ++b)
            EXPECT_NEAR(f[b], 0.0f, 1e-4f) << k.name << " band " << b;
        EXPECT_EQ(f[kHitFeatureLevel], -7.5f) << k.name;
    }
    SpectralAnalyzer a = preparedAnalyzer(48000);
    EXPECT_EQ(fingerprint(a, silent, 2000.0, c)[kHitFeatureRise], 0.0f);

    // Not finite or unprepared: zero bands rather than an index from NaN.
    for (double start : {std::nan(""), HUGE_VAL, -1e300})
    {
        // -1e300 is finite but far outside the range of a 64-bit sample index, so a check for NaN
        // and infinity alone would not catch it. The level is still passed through.
        const HitFeatures f = fingerprint(a, steady, start, c, -3.0);
        EXPECT_EQ(f[0], 0.0f);
        EXPECT_EQ(f[kHitFeatureLevel], -3.0f);
        EXPECT_EQ(f[kHitFeatureRise], 0.0f);
    }
    SpectralAnalyzer unprepared;
    EXPECT_EQ(fingerprint(unprepared, steady, 2000.0, c)[5], 0.0f);
}

TEST(Fingerprint, MatchesDirectComputation)
{
    // The packed two-window transform against separate direct DFTs of the hit window and the
    // window before it: catches a wrong unpacking, window, bin weight or floor.
    struct Case
    {
        const char* name;
        double fs;
        std::int32_t c;
        double start;
    };
    // The hit begins at 0.1 s, so the starts fall on it, a little after it or about ten samples
    // before it, and several have a fraction to exercise the rounding down.
    const Case cases[] = {
        {"C 480 at 48 kHz, N 512", 48000, 480, 4800.25},
        {"C 200, N 256", 48000, 200, 4790.0},
        {"C 960 at 96 kHz, N 1024", 96000, 960, 9600.5},
        {"C 3000 at 44.1 kHz, N 4096", 44100, 3000, 4400.75},
        {"C 10 counts as 16", 48000, 10, 4801.0},
    };
    for (const Case& k : cases)
    {
        SpectralAnalyzer a = preparedAnalyzer(k.fs);
        const VectorRing hit = drumHit(k.fs, 0.3, 0.1);
        const HitFeatures f = fingerprint(a, hit, k.start, k.c, -9.5);
        const HitFeatures d = directFeatures(hit, k.fs, k.start, k.c, -9.5);
        // Indices 0 to 15 are the bands; the last two are the level and the rise time.
        for (std::size_t i = 0; i < 18; ++i)
            EXPECT_NEAR(f[i], d[i], 1e-3f) << k.name << " feature " << i;
    }
}

TEST(Fingerprint, RiseTime)
{
    SpectralAnalyzer a = preparedAnalyzer(48000);
    VectorRing r{std::vector<float>(1000, 0.0f)};
    // Start 100.4: the window begins at 100; the first sample at 90 % of the peak is 112.
    r.samples[105] = 0.5f;
    r.samples[112] = 0.95f;
    r.samples[130] = 1.0f;
    // The 0.5 at sample 105 is below 90 % of the peak of 1.0 and must be passed over. From 100.4
    // to 112 is 11.6 samples, about 0.242 ms.
    EXPECT_NEAR(fingerprint(a, r, 100.4, 64)[kHitFeatureRise], 11.6 * 1000.0 / 48000.0, 1e-6);
    // Loudest sample first: rise 0, even though the start lies 0.4 sample after it.
    r.samples[100] = 2.0f;
    EXPECT_EQ(fingerprint(a, r, 100.4, 64)[kHitFeatureRise], 0.0f);
    // The same sample distance counts as twice the time at half the rate.
    SpectralAnalyzer slow = preparedAnalyzer(24000);
    // Removing the loud first sample brings the peak back to 1.0 and the answer back to sample
    // 112, now about 0.483 ms.
    r.samples[100] = 0.0f;
    EXPECT_NEAR(fingerprint(slow, r, 100.4, 64)[kHitFeatureRise], 11.6 * 1000.0 / 24000.0, 1e-6);
}

TEST(Fingerprint, SameSoundAtTwoRatesAgrees)
{
    SpectralAnalyzer a48 = preparedAnalyzer(48000);
    SpectralAnalyzer a96 = preparedAnalyzer(96000);
    const double onset = 0.1;
    const VectorRing h48 = drumHit(48000, 0.3, onset);
    const VectorRing h96 = drumHit(96000, 0.3, onset);
    // 480 and 960 samples both last 10 ms, and their transforms of 512 and 1024 points both have
    // bins 93.75 Hz wide. Twice the samples raise every band by about 6 dB, which subtracting the
    // mean takes out again.
    const HitFeatures f48 = fingerprint(a48, h48, onset * 48000, 480);
    const HitFeatures f96 = fingerprint(a96, h96, onset * 96000, 960);
    for (std::size_t b = 0; b < 16; ++b)
        EXPECT_NEAR(f48[b], f96[b], 2.0f) << "band " << b;
    EXPECT_NEAR(f48[kHitFeatureRise], f96[kHitFeatureRise], 0.05f);
}

TEST(Fingerprint, GoldenFeatureVector)
{
    // Pins the definition: saved models hold statistics of exactly these numbers.
    SpectralAnalyzer a = preparedAnalyzer(48000);
    const VectorRing hit = drumHit(48000, 0.3, 0.1);
    const HitFeatures f = fingerprint(a, hit, 4800.25, 480, -9.5);
    // The entries of -18.9722 are bands resting on the floor, exactly 40 below the loudest at
    // 21.0278. The rise of 2.8906 ms is 138.75 samples, from 4800.25 to sample 4939.
    const float golden[18] = {
        15.7103f,  19.4015f,  21.0278f,  19.7658f,  17.2538f,  -18.9722f,
        -14.2298f, -18.9722f, 17.7233f,  9.7320f,   -18.9722f, -18.9722f,
        3.9007f,   3.5482f,   -18.9722f, -18.9722f, -9.5000f,  2.8906f,
    };
    for (std::size_t i = 0; i < 18; ++i)
        EXPECT_NEAR(f[i], golden[i], 2e-3f) << "feature " << i;
}

/*
 * Resamples audio through a tabulated windowed sinc and locates where a sound starts to a fraction
 * of a sample. resampleWindowedSinc asks resamplerKernelShape for the table layout first and
 * builds nothing when that refuses, so the size limit is decided in one place. For onsets,
 * estimateOnset makes shifted copies of the head of the signal, onsetOfVersion finds a rough start
 * in each at half the peak, and refineSampleOnset walks back from there to the quiet before the
 * attack.
 */
#include "engine/DspHelpers.h"

#include "engine/WindowedSinc.h"

#include <algorithm>
#include <limits>
#include <numbers>
#include <numeric>

namespace PalvoroNQ
{

Biquad designBiquad(int type, double fs, double f, double p) noexcept
{
    // Not std::clamp: a rate below about 2 Hz would make its bounds cross (undefined there).
    const double top = 0.49 * fs;
    const double freq = f < 1.0 ? 1.0 : (f > top ? top : f);
    const double w = 2.0 * std::numbers::pi * freq / fs;
    const double sw = std::sin(w);
    const double cw = std::cos(w);
    Biquad q;
    double alpha = 0.0;
    if (type == kBiquadBandPassOctaves)
    {
        const double bw = std::max(p, 0.01);
        // The factor w / sw compensates for the bilinear transform squeezing bandwidths towards
        // the Nyquist frequency. With b0 equal to alpha, the gain at the centre is exactly 1 once
        // divided by a0.
        alpha = sw * std::sinh(std::numbers::ln2 / 2.0 * bw * w / sw);
        q.b0 = alpha;
        q.b1 = 0.0;
        q.b2 = -alpha;
    }
    else
    {
        alpha = sw / (2.0 * std::max(p, 0.05));
        if (type == kBiquadLowPass)
        {
            q.b0 = (1.0 - cw) / 2.0;
            q.b1 = 1.0 - cw;
            q.b2 = (1.0 - cw) / 2.0;
        }
        else if (type == kBiquadHighPass)
        {
            q.b0 = (1.0 + cw) / 2.0;
            q.b1 = -(1.0 + cw);
            q.b2 = (1.0 + cw) / 2.0;
        }
        else
        {
            q.b0 = alpha;
            q.b1 = 0.0;
            q.b2 = -alpha;
        }
    }
    const double a0 = 1.0 + alpha;
    q.b0 /= a0;
    q.b1 /= a0;
    q.b2 /= a0;
    q.a1 = -2.0 * cw / a0;
    q.a2 = (1.0 - alpha) / a0;
    q.s1 = 0.0;
    q.s2 = 0.0;
    return q;
}

namespace
{

bool usableRate(double r) noexcept
{
    return std::isfinite(r) && r > 0.0;
}

bool wholeRate(double r) noexcept
{
    return r <= 1e9 && std::floor(r) == r;
}

// 1024 steps between neighbouring input samples plus a closing row, so that interpolation from row
// 1023 still has a next row to read.
constexpr std::int64_t kInterpolatedPhases = 1025;

} // namespace

ResamplerKernelShape resamplerKernelShape(double sourceRate, double targetRate, int zeroCrossings,
                                          double cutoff) noexcept
{
    ResamplerKernelShape k;
    if (!usableRate(sourceRate) || !usableRate(targetRate) || zeroCrossings <= 0 ||
        !(cutoff > 0.0) || !std::isfinite(cutoff))
        return k;
    const double ratio = targetRate / sourceRate;
    if (wholeRate(sourceRate) && wholeRate(targetRate))
    {
        const auto s = static_cast<std::int64_t>(sourceRate);
        const auto t = static_cast<std::int64_t>(targetRate);
        // Output positions repeat their fractions after this many samples: 44100 to 48000 has a
        // common divisor of 300, giving 160 phases. A pair such as 44100 to 44101 exceeds the row
        // limit and falls back to interpolation.
        const std::int64_t l = t / std::gcd(s, t);
        if (l <= 4096)
        {
            k.exact = true;
            k.phases = l;
        }
    }
    if (!k.exact)
        k.phases = kInterpolatedPhases;
    // When downsampling, the cutoff drops with the ratio to limit aliasing, and the kernel widens
    // to match: 96000 to 48000 with cutoff 0.95 and 16 crossings gives 0.475, a half width of 33.7
    // and taps -34..34.
    k.cutoff = std::min(ratio, 1.0) * cutoff;
    const double halfWidth = zeroCrossings / k.cutoff;
    // Extreme downsampling widens the kernel without bound: refuse it before any integer
    // conversion or allocation.
    const double taps = 2.0 * std::ceil(halfWidth) + 1.0;
    if (!std::isfinite(halfWidth) ||
        taps * static_cast<double>(k.phases) > static_cast<double>(kResamplerMaxTableEntries))
        return k;
    k.firstTap = static_cast<std::int64_t>(std::floor(-halfWidth));
    k.lastTap = static_cast<std::int64_t>(std::ceil(halfWidth));
    k.usable = true;
    return k;
}

std::uint64_t resampledLength(std::uint64_t n, double sourceRate, double targetRate) noexcept
{
    if (n == 0 || !usableRate(sourceRate) || !usableRate(targetRate))
        return 0;
    // The small subtraction keeps a rounding error just above a whole number from adding a sample:
    // 48000.00000001 still yields 48000.
    const double len = std::ceil(static_cast<double>(n) * targetRate / sourceRate - 1e-7);
    if (!(len > 0.0))
        return 0;
    constexpr double kMax = 9.0e18;
    if (len >= kMax)
        return static_cast<std::uint64_t>(kMax);
    return static_cast<std::uint64_t>(len);
}

std::vector<float> resampleWindowedSinc(const std::vector<float>& input, double sourceRate,
                                        double targetRate, int zeroCrossings, double beta,
                                        double cutoff)
{
    std::vector<float> out;
    if (input.empty() || !usableRate(sourceRate) || !usableRate(targetRate))
        return out;
    if (std::fabs(sourceRate - targetRate) < sourceRate * 1e-9)
        return input;
    const ResamplerKernelShape k =
        resamplerKernelShape(sourceRate, targetRate, zeroCrossings, cutoff);
    if (!k.usable)
        return out;

    const double ratio = targetRate / sourceRate;
    const double fc = k.cutoff;
    const double halfWidth = zeroCrossings / fc;
    const std::int64_t taps = k.lastTap - k.firstTap + 1;
    const std::int64_t l = k.exact ? k.phases : 0;
    // Output i sits at i * m / l input samples; for 44100 to 48000, m is 147 and l is 160.
    const std::int64_t m = k.exact ? static_cast<std::int64_t>(sourceRate) /
                                         std::gcd(static_cast<std::int64_t>(sourceRate),
                                                  static_cast<std::int64_t>(targetRate))
                                   : 0;

    std::vector<double> table(static_cast<std::size_t>(k.phases * taps));
    const double i0Beta = besselI0(beta);
    for (std::int64_t p = 0; p < k.phases; ++p)
    {
        const double frac = k.exact ? static_cast<double>((p * m) % l) / static_cast<double>(l)
                                    : static_cast<double>(p) / 1024.0;
        double* row = table.data() + p * taps;
        for (std::int64_t j = k.firstTap; j <= k.lastTap; ++j)
        {
            const double d = frac - static_cast<double>(j);
            const double u = d / halfWidth;
            const double q = 1.0 - u * u;
            double v = 0.0;
            if (q > 0.0)
            {
                const double a = fc * std::numbers::pi * d;
                const double s = std::fabs(a) < 1e-12 ? 1.0 : std::sin(a) / a;
                // Dividing by i0Beta makes the window 1 at its centre, and the factor fc offsets
                // the wider sinc so that a constant input closely keeps its level.
                v = besselI0(beta * std::sqrt(q)) * s * fc / i0Beta;
            }
            row[j - k.firstTap] = v;
        }
    }

    const std::uint64_t outLen = resampledLength(input.size(), sourceRate, targetRate);
    out.resize(static_cast<std::size_t>(outLen));
    const auto n = static_cast<std::int64_t>(input.size());
    const float* in = input.data();

    // Sums the taps whose input index lies inside the input.
    auto sumRow = [&](std::int64_t first, auto weightAt)
    {
        // Input outside the buffer counts as zero, without reweighting the remaining taps; for the
        // first output with firstTap -34 the sum starts at tap 34.
        const std::int64_t t0 = std::max<std::int64_t>(0, -first);
        const std::int64_t t1 = std::min<std::int64_t>(taps, n - first);
        double acc = 0.0;
        for (std::int64_t t = t0; t < t1; ++t)
            acc += weightAt(t) * in[first + t];
        return acc;
    };

    for (std::uint64_t oi = 0; oi < outLen; ++oi)
    {
        const auto i = static_cast<std::int64_t>(oi);
        double acc = 0.0;
        if (k.exact)
        {
            const std::int64_t row = i % l;
            // Equals floor(i * m / l) + firstTap, split up so that the full i is not multiplied by
            // m. With m 147 and l 160, output 161 uses row 1 and input 147, matching its position
            // of 147.91875.
            const std::int64_t first = (i / l) * m + (row * m) / l + k.firstTap;
            const double* w = table.data() + row * taps;
            acc = sumRow(first, [w](std::int64_t t) { return w[t]; });
        }
        else
        {
            const double x = static_cast<double>(i) / ratio;
            const double base = std::floor(x);
            // Position 10.3 gives g = 307.2: row 307 blended 0.2 of the way to row 308. The cap at
            // 1023 keeps the second row inside the table.
            const double g = (x - base) * 1024.0;
            const std::int64_t p = std::min<std::int64_t>(static_cast<std::int64_t>(g), 1023);
            const double f = g - static_cast<double>(p);
            const double* w0 = table.data() + p * taps;
            const double* w1 = w0 + taps;
            const std::int64_t first = static_cast<std::int64_t>(base) + k.firstTap;
            acc =
                sumRow(first, [w0, w1, f](std::int64_t t) { return w0[t] + (w1[t] - w0[t]) * f; });
        }
        out[oi] = static_cast<float>(acc);
    }
    return out;
}

std::vector<float> analysisSignal(const std::vector<float>& channel0,
                                  const std::vector<float>& channel1, double sampleRate)
{
    std::vector<float> s(channel0);
    if (!channel1.empty())
    {
        const std::size_t n = std::min(s.size(), channel1.size());
        for (std::size_t i = 0; i < n; ++i)
            s[i] = (channel0[i] + channel1[i]) * 0.5f;
    }
    // An unusable rate returns the mix unfiltered, since the filter design divides by it.
    if (!usableRate(sampleRate))
        return s;
    Biquad hp = designBiquad(kBiquadHighPass, sampleRate, 20.0, 0.70710678);
    for (float& v : s)
        v = static_cast<float>(processBiquad(hp, v));
    return s;
}

namespace
{

// Rates at which sample counts derived from seconds stay far inside the integer range.
bool sensibleRate(double fs) noexcept
{
    return std::isfinite(fs) && fs > 0.0 && fs <= 1e9;
}

std::int64_t samplesOf(double fs, double seconds) noexcept
{
    return static_cast<std::int64_t>(fs * seconds);
}

// Needs k >= 1 and a magnitude at k that reaches the threshold, so that the divisor is positive.
// For k = 50, magnitudes 0.02 and 0.10 and a threshold of 0.04 it returns 49.25.
double crossingBetween(std::span<const float> x, std::int64_t k, double threshold) noexcept
{
    const double prev = std::fabs(x[static_cast<std::size_t>(k - 1)]);
    if (prev >= threshold)
        return static_cast<double>(k - 1);
    const double cur = std::fabs(x[static_cast<std::size_t>(k)]);
    return static_cast<double>(k - 1) + (threshold - prev) / (cur - prev);
}

} // namespace

// Tries two methods. It walks back from the loudest sample near a to a long enough quiet run and
// takes the rise after it; if there is no such run, it looks for the first sample that stands
// clear of the noise before a.
double refineSampleOnset(std::span<const float> x, std::int64_t a, std::int64_t lower,
                         std::int64_t upper, double fs, double back)
{
    const auto n = static_cast<std::int64_t>(x.size());
    const std::int64_t lo = std::max<std::int64_t>(lower, 0);
    const std::int64_t hi = std::min<std::int64_t>(upper, n - 1);
    const auto fallback = static_cast<double>(a);
    if (lo > hi || !sensibleRate(fs) || !std::isfinite(back))
        return fallback;
    auto mag = [&](std::int64_t i)
    { return std::fabs(static_cast<double>(x[static_cast<std::size_t>(i)])); };

    const std::int64_t m = std::max<std::int64_t>(samplesOf(fs, 0.002), 1);
    const std::int64_t pLo = std::max(lo, a - m);
    const std::int64_t pHi = std::min(a + m, hi);
    if (pLo > pHi)
        return fallback;
    std::int64_t peakAt = pLo;
    double peak = mag(pLo);
    for (std::int64_t i = pLo + 1; i <= pHi; ++i)
        if (mag(i) > peak)
        {
            peak = mag(i);
            peakAt = i;
        }
    if (peak <= 1e-9)
        return fallback;
    const double r = 0.1 * peak;

    // The quiet run must last 1.25 ms (60 samples at 48000 Hz, at least 2 at low rates), so that a
    // brief zero crossing within the attack does not end the walk.
    std::int64_t q = samplesOf(fs, 0.00125);
    if (q < 3)
        q = 2;
    const double backSamples = std::clamp(fs * back, 0.0, 9.0e18);
    const std::int64_t walkEnd = std::max(a - static_cast<std::int64_t>(backSamples), lo);
    std::int64_t quiet = 0;
    for (std::int64_t j = peakAt; j >= walkEnd; --j)
    {
        if (mag(j) < r)
            ++quiet;
        else
            quiet = 0;
        if (quiet < q)
            continue;
        // The last sample of the run in time, the one nearest the peak: 60 quiet samples down to j
        // = 940 give s = 999.
        const std::int64_t s = j + q - 1;
        const std::int64_t stop = std::min(s + samplesOf(fs, 0.005), hi);
        double t = 0.0;
        for (std::int64_t i = s; i <= stop; ++i)
            t = std::max(t, mag(i));
        if (t <= 1e-9)
            return fallback;
        // The threshold comes from the 5 ms after the quiet run, not from the overall peak, so a
        // soft start that swells later is measured on its own scale.
        const double thr = 0.1 * t;
        for (std::int64_t k = s + 1; k <= stop; ++k)
            if (mag(k) >= thr)
                return crossingBetween(x, k, thr);
        return static_cast<double>(s);
    }

    double noise = 0.0;
    // Noise is read from the window just before the search range. When a lies close to lo this
    // window is empty, noise stays 0 and r alone sets the threshold.
    for (std::int64_t i = std::max(lo, a - 2 * m); i < std::max(lo, a - m); ++i)
        noise = std::max(noise, mag(i));
    const double thr = std::max(1.5 * noise, r);
    // Starts no earlier than lo + 1 because crossingBetween reads the sample before k.
    for (std::int64_t k = std::max(lo + 1, a - m); k <= std::min(a + m, hi); ++k)
        if (mag(k) >= thr)
            return crossingBetween(x, k, thr);
    return fallback;
}

namespace
{

// The refined onset of one version of the signal; false when its first 100 ms are silent.
bool onsetOfVersion(std::span<const float> v, std::int64_t count, double fs, double& onset)
{
    const std::int64_t m = std::min(samplesOf(fs, 0.1) + 1, count);
    double peak = 0.0;
    for (std::int64_t i = 0; i < m; ++i)
        peak = std::max(peak, std::fabs(static_cast<double>(v[static_cast<std::size_t>(i)])));
    if (peak <= 1e-9)
        return false;
    std::int64_t k = 0;
    while (k < m && std::fabs(static_cast<double>(v[static_cast<std::size_t>(k)])) < 0.5 * peak)
        ++k;
    onset = refineSampleOnset(v, k, 0, count - 1, fs, 0.01);
    return true;
}

} // namespace

double estimateOnset(std::span<const float> signal, double fs)
{
    if (!sensibleRate(fs) || signal.empty())
        return 0.0;
    const std::int64_t count =
        std::min(samplesOf(fs, 0.12) + 64, static_cast<std::int64_t>(signal.size()));
    const std::span<const float> head = signal.first(static_cast<std::size_t>(count));
    double onset = 0.0;
    if (count <= 8)
        return onsetOfVersion(head, count, fs, onset) ? onset : 0.0;

    // Eight versions shifted by eighths of a sample average out where the waveform happens to
    // fall on the sample grid.
    const SincTable& table = defaultSincTable();
    std::vector<float> shifted(static_cast<std::size_t>(count));
    double sum = 0.0;
    for (int i = 0; i < 8; ++i)
    {
        const double shift = i / 8.0;
        std::span<const float> version = head;
        if (i > 0)
        {
            // Reading at k - shift delays the copy, so its onset comes out later by the shift,
            // which is taken off again below: 100.55 with shift 0.25 becomes 100.3. A silent
            // signal adds nothing to the sum and ends at 0.
            for (std::int64_t k = 0; k < count; ++k)
                shifted[static_cast<std::size_t>(k)] = static_cast<float>(
                    sincRead(head.data(), count, static_cast<double>(k) - shift, 1.0, table));
            version = shifted;
        }
        if (onsetOfVersion(version, count, fs, onset))
            sum += onset - shift;
    }
    return sum / 8.0;
}

} // namespace PalvoroNQ

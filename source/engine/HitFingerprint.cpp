/*
 * Measures how the sound of a hit differs, band by band, from the stretch just before it, and
 * compares such band shapes with stored means. buildBandTables must run first, since it allocates
 * the transform plans, band weights and work buffer that the measurements reuse. For each
 * measurement fingerprintWindow gives the window length and plan, the work buffer is loaded with
 * both stretches as one complex signal, and then either finishFingerprint or finishHighsRise
 * consumes it. Both overwrite that buffer, so it has to be loaded again before the next call. The
 * remaining functions work on finished features alone and keep no state.
 */
#include "engine/HitFingerprint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace PalvoroNQ
{

// Rounds n up to a power of two, stopping at 2^24, so callers must read p.size rather than assume
// n: 300 gives 512, and anything up to 1 gives 1 with no twiddles. Resizing the tables may
// allocate.
void makeFftPlan(FftPlan& p, std::int32_t n)
{
    std::int32_t size = 1;
    int bits = 0;
    while (size < n && size < (1 << 24))
    {
        size <<= 1;
        ++bits;
    }
    p.size = size;
    p.twiddles.resize(static_cast<std::size_t>(size / 2));
    for (std::int32_t j = 0; j < size / 2; ++j)
    {
        const double a = -2.0 * std::numbers::pi * j / size;
        p.twiddles[static_cast<std::size_t>(j)] = {std::cos(a), std::sin(a)};
    }
    p.bitReverse.resize(static_cast<std::size_t>(size));
    for (std::int32_t j = 0; j < size; ++j)
    {
        std::int32_t r = 0;
        for (int b = 0; b < bits; ++b)
            r |= ((j >> b) & 1) << (bits - 1 - b);
        p.bitReverse[static_cast<std::size_t>(j)] = r;
    }
}

// In-place radix-2 transform without scaling; z must hold p.size values. The input is first put in
// bit-reversed order, then butterflies of doubling span combine it.
void fft(const FftPlan& p, std::complex<double>* z) noexcept
{
    const std::int32_t n = p.size;
    for (std::int32_t j = 0; j < n; ++j)
    {
        const std::int32_t r = p.bitReverse[static_cast<std::size_t>(j)];
        // Bit reversal is its own inverse, so each pair is met twice; swapping only when j < r
        // keeps the second meeting from undoing the first.
        if (j < r)
            std::swap(z[j], z[r]);
    }
    for (std::int32_t span = 2; span <= n; span <<= 1)
    {
        const std::int32_t half = span / 2;
        // One twiddle table for the full size serves every span by striding through it: with n = 8
        // and span = 4 the step is 2, so entries 0 and 2 are used.
        const std::int32_t step = n / span;
        for (std::int32_t s = 0; s < n; s += span)
            for (std::int32_t k = 0; k < half; ++k)
            {
                const std::complex<double> u = z[s + k];
                const std::complex<double> v =
                    p.twiddles[static_cast<std::size_t>(k * step)] * z[s + k + half];
                z[s + k] = u + v;
                z[s + k + half] = u - v;
            }
    }
}

// Edges are evenly spaced in pitch, each about 1.454 times the one below: edge 0 is 40 Hz, edge 8
// is 40 * sqrt(400) = 800 Hz and edge 16 is 16000 Hz.
double fingerprintBandEdgeHz(int b) noexcept
{
    return 40.0 * std::pow(400.0, static_cast<double>(b) / 16.0);
}

void buildBandTables(SpectralAnalyzer& a, double fs)
{
    a.sampleRate = fs;
    for (int k = 0; k < kFingerprintPlanCount; ++k)
    {
        // Plan k has size 256 << k; fingerprintWindow counts its plan index up in the same
        // doublings, so the two must change together.
        const std::int32_t n = 256 << k;
        makeFftPlan(a.plans[static_cast<std::size_t>(k)], n);
        const std::int32_t bins = n / 2 + 1;
        std::vector<float>& table = a.bandWeights[static_cast<std::size_t>(k)];
        table.assign(kHitBandCount * static_cast<std::size_t>(bins), 0.0f);
        const double delta = fs / n;
        for (std::size_t b = 0; b < kHitBandCount; ++b)
        {
            const double lo = fingerprintBandEdgeHz(static_cast<int>(b));
            const double hi = fingerprintBandEdgeHz(static_cast<int>(b) + 1);
            std::int32_t first = bins;
            std::int32_t last = 0;
            // Bin 0 is left out, so a constant offset in the signal adds no weight of its own to a
            // band.
            for (std::int32_t i = 1; i < bins; ++i)
            {
                // Each bin is taken as a strip one bin spacing wide, and its weight is the share
                // of that strip inside the band. At 48000 Hz and size 256 the spacing is 187.5 Hz,
                // bin 1 covers 93.75 to 281.25 Hz, and band 2 (84.6 to 123 Hz) gets 29.3 / 187.5 =
                // 0.156 of it.
                const double overlap =
                    std::min((i + 0.5) * delta, hi) - std::max((i - 0.5) * delta, lo);
                if (overlap > 0.0)
                {
                    table[b * static_cast<std::size_t>(bins) + static_cast<std::size_t>(i)] =
                        static_cast<float>(overlap / delta);
                    first = std::min(first, i);
                    last = i + 1;
                }
            }
            // A band no bin reaches, such as band 0 (40 to 58 Hz) in the example above, still has
            // first = bins and last = 0; the max turns that into an empty range, and the band's
            // energy stays 0.
            a.bandBins[static_cast<std::size_t>(k)][b] = {first, std::max(first, last)};
        }
    }
    a.work.assign(static_cast<std::size_t>(kFingerprintMaxWindow), {0.0, 0.0});
}

FingerprintWindow fingerprintWindow(std::int32_t c) noexcept
{
    FingerprintWindow w;
    // The clamped count may be shorter than the transform; splitBandEnergies fills the gap with
    // zeros.
    w.count = std::clamp(c, kFingerprintMinWindow, kFingerprintMaxWindow);
    w.fftSize = 256;
    while (w.fftSize < w.count && w.fftSize < kFingerprintMaxWindow)
    {
        w.fftSize <<= 1;
        ++w.plan;
    }
    return w;
}

namespace
{

// The energy in each band of the hit's window (`on`) and of the window before it (`pre`), from
// the analyzer's work buffer holding hit sample j + i * the sample `count` before it: both are
// Hann-windowed at half-sample offsets (non-zero at both ends) and transformed together, and the
// transform of (hit + i * before) splits into both real spectra. Returns the energy of both
// windowed windows. Overwrites the work buffer.
double splitBandEnergies(SpectralAnalyzer& a, const FingerprintWindow& w,
                         std::array<double, kHitBandCount>& on,
                         std::array<double, kHitBandCount>& pre) noexcept
{
    std::complex<double>* z = a.work.data();
    const std::int32_t count = w.count;
    const std::int32_t n = w.fftSize;
    double windowEnergy = 0.0;
    for (std::int32_t j = 0; j < count; ++j)
    {
        const double h =
            0.5 - 0.5 * std::cos((2.0 * std::numbers::pi * j + std::numbers::pi) / count);
        z[j] *= h;
        // The norm of hit + i * before is the sum of both squares, so this one sum covers both
        // windows.
        windowEnergy += std::norm(z[j]);
    }
    // The work buffer still holds values from earlier use past the window, which would otherwise
    // leak into the spectrum.
    for (std::int32_t j = count; j < n; ++j)
        z[j] = {0.0, 0.0};

    const auto k = static_cast<std::size_t>(w.plan);
    fft(a.plans[k], z);

    const std::int32_t bins = n / 2 + 1;
    const float* table = a.bandWeights[k].data();
    for (std::size_t b = 0; b < kHitBandCount; ++b)
    {
        on[b] = 0.0;
        pre[b] = 0.0;
        const auto [from, to] = a.bandBins[k][b];
        const float* row = table + b * static_cast<std::size_t>(bins);
        for (std::int32_t i = from; i < to; ++i)
        {
            const double weight = row[i];
            if (weight == 0.0)
                continue;
            const std::complex<double> zi = z[i];
            const std::complex<double> zm = std::conj(z[(n - i) % n]);
            // For two real signals packed this way, the hit's spectrum is (Z[i] + conj Z[n - i]) /
            // 2 and the other's is (Z[i] - conj Z[n - i]) / 2i; the halves squared give the 0.25.
            on[b] += weight * 0.25 * std::norm(zi + zm);
            pre[b] += weight * 0.25 * std::norm(zi - zm);
        }
    }
    return windowEnergy;
}

} // namespace

void finishFingerprint(SpectralAnalyzer& a, const FingerprintWindow& w, std::int64_t first,
                       double start, double levelDb, HitFeatures& f) noexcept
{
    std::complex<double>* z = a.work.data();
    const std::int32_t count = w.count;

    // Peak and rise time come from the hit window before it is windowed.
    double peak = 0.0;
    for (std::int32_t j = 0; j < count; ++j)
        peak = std::max(peak, std::fabs(z[j].real()));
    double rise = 0.0;
    // The rise ends at the first sample reaching 90% of the peak, counted from the possibly
    // fractional start; a sample before the start counts as 0.
    for (std::int32_t j = 0; j < count; ++j)
        if (std::fabs(z[j].real()) >= 0.9 * peak)
        {
            rise = std::max(0.0, static_cast<double>(first + j) - start);
            break;
        }

    std::array<double, kHitBandCount> on{};
    std::array<double, kHitBandCount> pre{};
    const double windowEnergy = splitBandEnergies(a, w, on, pre);
    // The rounding error of the transform scales with the energy of everything in it, not with
    // the energy of one band: when both windows hold the same sound, a band's hit-minus-before
    // energy is that error, and a quiet band's error can exceed its own energy. Differences
    // below this floor (120 dB under both windows' energy, on the scale of the band sums, which
    // is N/2 times the sample energy) are no energy of the hit.
    const double noiseFloor = 1e-12 * 0.5 * static_cast<double>(w.fftSize) * windowEnergy;
    std::array<double, kHitBandCount> level{};
    double top = -400.0;
    for (std::size_t b = 0; b < kHitBandCount; ++b)
    {
        double gain = on[b] - pre[b];
        if (gain <= noiseFloor)
            gain = 0.0;
        // The tiny addend keeps the logarithm finite: a band without gain reads -200 dB, still
        // above the initial top of -400.
        level[b] = 10.0 * std::log10(gain + 1e-20);
        top = std::max(top, level[b]);
    }
    double mean = 0.0;
    for (double& l : level)
    {
        // Bands far below the loudest are raised to a common floor, so their exact depth cannot
        // dominate the mean. Subtracting the mean then leaves only the shape, with loudness kept
        // in its own feature.
        l = std::max(l, top - kFingerprintFloorDb);
        mean += l;
    }
    mean /= static_cast<double>(kHitBandCount);
    for (std::size_t b = 0; b < kHitBandCount; ++b)
        f[b] = static_cast<float>(level[b] - mean);
    f[kHitFeatureLevel] = static_cast<float>(levelDb);
    // Samples to milliseconds: 96 samples at 48000 Hz give 2.
    f[kHitFeatureRise] = static_cast<float>(1000.0 / a.sampleRate * rise);
}

namespace
{

constexpr double kRingingTopHz = 800.0;
constexpr double kSilentBandDb = 6.0;
constexpr double kRingingBelowDb = 20.0;
constexpr double kRingingSeconds = 2.0;

} // namespace

bool bringsNoHighs(const HitFeatures& x) noexcept
{
    const std::array<bool, kHitBandCount> heard = heardBands(x);
    for (std::size_t j = 0; j < kHitBandCount; ++j)
        if (fingerprintBandEdgeHz(static_cast<int>(j)) >= kRingingTopHz && heard[j])
            return false;
    return true;
}

// Level in dB of the hit window over the window before it, summed over the bands from 800 Hz up:
// 100 times the energy gives 20. Silence before gives infinity, or NaN if the hit is silent there
// too, so callers must handle both.
double finishHighsRise(SpectralAnalyzer& a, const FingerprintWindow& w) noexcept
{
    std::array<double, kHitBandCount> hit{};
    std::array<double, kHitBandCount> pre{};
    splitBandEnergies(a, w, hit, pre);
    double on = 0.0;
    double before = 0.0;
    for (std::size_t b = 0; b < kHitBandCount; ++b)
        if (fingerprintBandEdgeHz(static_cast<int>(b)) >= kRingingTopHz)
        {
            on += hit[b];
            before += pre[b];
        }
    if (!(before > 0.0))
        return on > 0.0 ? std::numeric_limits<double>::infinity() : std::nan("");
    return 10.0 * std::log10(on / before);
}

// A band counts as heard when it lies more than 6 dB above the floor finishFingerprint applies.
// The test is relative to the loudest band, so the subtracted mean does not matter.
std::array<bool, kHitBandCount> heardBands(const HitFeatures& x) noexcept
{
    const float top = *std::max_element(x.begin(), x.begin() + kHitBandCount);
    std::array<bool, kHitBandCount> heard{};
    for (std::size_t j = 0; j < kHitBandCount; ++j)
        heard[j] = x[j] > top - kFingerprintFloorDb + kSilentBandDb;
    return heard;
}

// Gives a mask only when some bands are missing but at least half are heard; a full set needs no
// mask, and too few bands would make a comparison unreliable.
std::optional<std::array<bool, kHitBandCount>> maskedHeardBands(const HitFeatures& x) noexcept
{
    const std::array<bool, kHitBandCount> heard = heardBands(x);
    const auto count = static_cast<std::size_t>(std::count(heard.begin(), heard.end(), true));
    if (count == kHitBandCount || 2 * count < kHitBandCount)
        return std::nullopt;
    return heard;
}

// The average difference over the heard bands. Floored bands pull down the mean subtracted from x,
// which lifts its other bands together; this measures that lift. Differences of 4, 6 and 5 dB give
// 5.
double heardBandsOffset(const HitFeatures& x, const HitFeatures& mean,
                        const std::array<bool, kHitBandCount>& heard) noexcept
{
    double offset = 0.0;
    std::size_t count = 0;
    for (std::size_t j = 0; j < kHitBandCount; ++j)
        if (heard[j])
        {
            offset += static_cast<double>(x[j]) - mean[j];
            ++count;
        }
    return count > 0 ? offset / static_cast<double>(count) : 0.0;
}

// Root mean square of what remains after the common offset: differences of 4, 6 and 5 dB leave -1,
// 1 and 0, giving about 0.82. With no heard band it is infinite, so it can never pass as a close
// match.
double heardBandsDistance(const HitFeatures& x, const HitFeatures& mean,
                          const std::array<bool, kHitBandCount>& heard) noexcept
{
    const double offset = heardBandsOffset(x, mean, heard);
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t j = 0; j < kHitBandCount; ++j)
        if (heard[j])
        {
            const double d = static_cast<double>(x[j]) - offset - mean[j];
            sum += d * d;
            ++count;
        }
    return count > 0 ? std::sqrt(sum / static_cast<double>(count))
                     : std::numeric_limits<double>::infinity();
}

double maskedBandsOffset(const HitFeatures& x, const HitFeatures& mean) noexcept
{
    const std::optional<std::array<bool, kHitBandCount>> heard = maskedHeardBands(x);
    return heard ? heardBandsOffset(x, mean, *heard) : 0.0;
}

// Here the drum's own bands set the measure: of 10 bands heard in its mean, x must share 5 to 9.
// The mask returned is x's, and may include bands the drum lacks.
std::optional<std::array<bool, kHitBandCount>>
heardBandsUnderRinging(const HitFeatures& x, const HitFeatures& drumMean) noexcept
{
    const std::array<bool, kHitBandCount> drum = heardBands(drumMean);
    const std::array<bool, kHitBandCount> heard = heardBands(x);
    std::size_t drumCount = 0, shared = 0;
    for (std::size_t j = 0; j < kHitBandCount; ++j)
    {
        drumCount += drum[j] ? 1 : 0;
        shared += drum[j] && heard[j] ? 1 : 0;
    }
    if (shared == drumCount || 2 * shared < drumCount)
        return std::nullopt;
    return heard;
}

// True when some earlier hit lies at most 2 seconds back and is at least 20 dB louder: at 48000 Hz
// a hit at -30 dB needs one of -10 dB or more within 96000 samples. The order of the list does not
// matter.
bool inLouderRinging(double position, double levelDb, std::span<const EarlierHit> earlier,
                     double sampleRate) noexcept
{
    if (!std::isfinite(position) || !std::isfinite(levelDb) || !(sampleRate > 0.0))
        return false;
    const double span = kRingingSeconds * sampleRate;
    return std::any_of(earlier.begin(), earlier.end(), [&](const EarlierHit& h)
                       {
                           const double before = position - h.position;
                           // The strict lower bound keeps a hit from matching an entry at its own
                           // position or later.
                           return before > 0.0 && before <= span &&
                                  h.levelDb >= levelDb + kRingingBelowDb;
                       });
}

} // namespace PalvoroNQ

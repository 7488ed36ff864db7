// The hit fingerprint: the 18 HitFeatures of a stretch of the filtered main signal at a hit's
// onset. This is the only place the features are computed, so learning and scoring agree.
//
// buildBandTables (prepare, user-interface thread) is the only allocation; computeFingerprint
// runs on the audio thread and only reads the tables and overwrites the work buffer.
#pragma once

#include "model/HitFeatures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace PalvoroNQ
{

// A radix-2 transform of `size` points (a power of two): twiddles exp(-2 pi i j / size) for
// j < size / 2 and the bit-reversal permutation.
struct FftPlan
{
    std::int32_t size = 0;
    std::vector<std::complex<double>> twiddles;
    std::vector<std::int32_t> bitReverse;
};

// The plan of the smallest power of two at least n (at least 1, at most 2^24).
void makeFftPlan(FftPlan& plan, std::int32_t n);

// In-place forward transform of plan.size values, unscaled.
void fft(const FftPlan& plan, std::complex<double>* data) noexcept;

inline constexpr int kFingerprintPlanCount = 5; // N = 256, 512, 1024, 2048, 4096
inline constexpr std::int32_t kFingerprintMinWindow = 16;
inline constexpr std::int32_t kFingerprintMaxWindow = 4096;

// Lower edge of band b (b = 0..15) and upper edge of band 15 (b = 16): 40 * 400^(b/16) Hz.
double fingerprintBandEdgeHz(int b) noexcept;

struct SpectralAnalyzer
{
    double sampleRate = 48000.0;
    std::array<FftPlan, kFingerprintPlanCount> plans;
    // Table k: 16 rows of N/2 + 1 bin weights (the fraction of each bin's width inside the band).
    std::array<std::vector<float>, kFingerprintPlanCount> bandWeights;
    // Per table and band, the first and one past the last bin with a non-zero weight.
    std::array<std::array<std::array<std::int32_t, 2>, kHitBandCount>, kFingerprintPlanCount>
        bandBins{};
    std::vector<std::complex<double>> work;
};

// Rebuilds the plans and weight tables for the rate; the work buffer becomes 4096 zeros.
void buildBandTables(SpectralAnalyzer& analyzer, double sampleRate);

// The window length (clamped to 16..4096) and the transform used for a requested length C.
struct FingerprintWindow
{
    std::int32_t count = 0;
    std::int32_t fftSize = 0;
    int plan = 0;
};
FingerprintWindow fingerprintWindow(std::int32_t c) noexcept;

// Second half of computeFingerprint, once work[j] holds (hit sample j, sample j - count before
// it) for j < count. `first` = floor(start).
void finishFingerprint(SpectralAnalyzer& analyzer, const FingerprintWindow& window,
                       std::int64_t first, double start, double levelDb,
                       HitFeatures& features) noexcept;

// Features of the window of C samples (clamped to 16..4096) that starts at floor(start) in
// `ring` (any type with `float at(std::int64_t) const` addressed by absolute sample), corrected
// by the C samples before it. levelDb becomes feature 16. A start that is not finite (or too
// large to be an index), or an analyzer that was never prepared, gives zero band features.
template <class Ring>
void computeFingerprint(SpectralAnalyzer& analyzer, const Ring& ring, double start, std::int32_t c,
                        double levelDb, HitFeatures& features) noexcept
{
    const FingerprintWindow w = fingerprintWindow(c);
    if (!(std::fabs(start) < 4.0e18) ||
        analyzer.work.size() < static_cast<std::size_t>(kFingerprintMaxWindow))
    {
        features.fill(0.0f);
        features[kHitFeatureLevel] = static_cast<float>(levelDb);
        return;
    }
    const auto first = static_cast<std::int64_t>(std::floor(start));
    std::complex<double>* z = analyzer.work.data();
    for (std::int32_t j = 0; j < w.count; ++j)
        z[j] = {static_cast<double>(ring.at(first + j)),
                static_cast<double>(ring.at(first + j - w.count))};
    finishFingerprint(analyzer, w, first, start, levelDb, features);
}

// How far below a hit's strongest band its weakest bands are held: the fingerprint's floor.
inline constexpr double kFingerprintFloorDb = 40.0;

// The bands a hit was heard in: more than 6 dB above the fingerprint's floor, 40 dB below its
// strongest band. In a band at the floor the hit brought nothing over the sound before it: a
// hi-hat's lows, or a drum's lows struck while its last stroke still rings as loud there.
std::array<bool, kHitBandCount> heardBands(const HitFeatures& x) noexcept;

// The bands a masked hit was heard in: one heard in half of the bands or more, but not in all;
// nothing for any other hit (heard in every band, or in too few to tell its sound).
std::optional<std::array<bool, kHitBandCount>> maskedHeardBands(const HitFeatures& x) noexcept;

// The bands are measured against their mean, so a hit not heard in some of them stands higher in
// the others than it would after silence. For a masked hit (maskedHeardBands), the mean
// difference between x and `mean` over the bands it was heard in: x less that offset lines its
// heard bands up with `mean`. 0 for any other hit.
double maskedBandsOffset(const HitFeatures& x, const HitFeatures& mean) noexcept;

// The mean difference between x and `mean` over the `heard` bands (0 when there are none).
double heardBandsOffset(const HitFeatures& x, const HitFeatures& mean,
                        const std::array<bool, kHitBandCount>& heard) noexcept;

// How far the `heard` bands of x lie from `mean`, root mean square, after the offset that lines
// them up (heardBandsOffset); infinite when there are none.
double heardBandsDistance(const HitFeatures& x, const HitFeatures& mean,
                          const std::array<bool, kHitBandCount>& heard) noexcept;

// How far apart over the bands (root mean square, dB) two instruments' sounds lie at the least;
// one drum's hits of a strength lie within half of it.
inline constexpr double kOtherInstrumentDb = 5.5;

// A drum's own stroke struck while its louder last stroke still rings is not heard where the
// ringing is as loud (the drum's lows), while the bands left keep the drum's sound. The bands
// such a hit was heard in, judged against the drum's mean sound `drumMean`: when it was heard in
// at least half of the bands the drum is heard in, but not in all of them; nothing otherwise
// (a hit heard wherever the drum is, or one such as a hi-hat heard in few of the drum's bands).
std::optional<std::array<bool, kHitBandCount>>
heardBandsUnderRinging(const HitFeatures& x, const HitFeatures& drumMean) noexcept;

// How far the highs (the bands from 800 Hz up) rise at a hit, in dB: the energy there in the
// window of C samples (clamped to 16..4096) that starts at floor(start) over the energy in the C
// samples before it, as the fingerprint's bands take them, or the same one window earlier when
// that is more. A stroke's contact may lie in the window before the one the fingerprint reads: a
// start hidden in a ringing, read from where the template matched, or an onset placed late.
// Infinite when nothing sounded there before; NaN for a start that is not finite or an analyzer
// that was never prepared. Overwrites the analyzer's work buffer.
template <class Ring>
double highsRiseDb(SpectralAnalyzer& analyzer, const Ring& ring, double start,
                   std::int32_t c) noexcept;

// Second half of highsRiseDb, once work[j] holds (hit sample j, sample j - count before it).
double finishHighsRise(SpectralAnalyzer& analyzer, const FingerprintWindow& window) noexcept;

// A hit may be no stroke at all: a louder hit's ringing, whose level beats down into a null and
// back, can rise far enough over a low threshold to be detected again. Such a re-detection brings
// nothing new in the highs (the bands measure what the hit adds over the sound before it, and a
// ringing drum adds only its low body), while a stroke, however soft, excites the highs with its
// beater or stick. So a hit re-detects an earlier hit's ringing when it comes while a hit at
// least 20 dB louder (a tenth of the level, where a hit's decay ends) may still ring, no more
// than 2 s after it, and either every band from 800 Hz up lies at the fingerprint's floor (within
// 6 dB of it), or its highs rise no more than those 6 dB over the highs just before it
// (highsRiseDb): then what it holds there is the ringing's own, faint overtones beating with the
// low body, where a stroke's contact stands out over what rang. Hits after silence, or in a
// ringing they rise above with highs of their own, are strokes. A learned model rejects such hits
// as bleed, and learning keeps those it can tell out of its statistics: a capture holds less
// before its onset than the windows before the hit, so learning has the features alone.
struct EarlierHit
{
    double position = 0.0; // onset, samples
    double levelDb = -200.0;
};

// Whether the hit at `position` (samples at `sampleRate`) with its level comes while one of the
// `earlier` hits (in any order; those not before it do not count), 20 dB louder, may still ring.
bool inLouderRinging(double position, double levelDb, std::span<const EarlierHit> earlier,
                     double sampleRate) noexcept;

// Whether the features show nothing in the highs: every band from 800 Hz up lies at the floor
// (heardBands). Zero band features (none computed) show every band heard.
bool bringsNoHighs(const HitFeatures& features) noexcept;

// How far at most the highs of a re-detection rise over the highs just before it.
inline constexpr double kRingingHighsRiseDb = 6.0;

// Whether the hit at `position` (samples at `sampleRate`) with its level and features re-detects
// the ringing of one of the `earlier` hits. `highsRise` is called, only for a hit in a louder
// hit's ringing whose highs were heard, for how far they rise (highsRiseDb); NaN leaves it to
// the features alone. Zero band features (none computed) are never a re-detection.
template <class HighsRise>
bool isRingingRedetection(const HitFeatures& features, double position, double levelDb,
                          std::span<const EarlierHit> earlier, double sampleRate,
                          HighsRise&& highsRise) noexcept
{
    if (!inLouderRinging(position, levelDb, earlier, sampleRate))
        return false;
    if (bringsNoHighs(features))
        return true;
    const bool computed = std::any_of(features.begin(), features.begin() + kHitBandCount,
                                      [](float v) { return v != 0.0f; });
    const double rise = computed ? static_cast<double>(highsRise()) : std::nan("");
    return rise <= kRingingHighsRiseDb;
}

// The same with the features alone.
inline bool isRingingRedetection(const HitFeatures& features, double position, double levelDb,
                                 std::span<const EarlierHit> earlier, double sampleRate) noexcept
{
    return isRingingRedetection(features, position, levelDb, earlier, sampleRate,
                                [] { return std::nan(""); });
}

template <class Ring>
double highsRiseDb(SpectralAnalyzer& analyzer, const Ring& ring, double start,
                   std::int32_t c) noexcept
{
    const FingerprintWindow w = fingerprintWindow(c);
    if (!(std::fabs(start) < 4.0e18) ||
        analyzer.work.size() < static_cast<std::size_t>(kFingerprintMaxWindow))
        return std::nan("");
    double rise = -std::numeric_limits<double>::infinity();
    for (const std::int64_t first : {static_cast<std::int64_t>(std::floor(start)),
                                     static_cast<std::int64_t>(std::floor(start)) - w.count})
    {
        std::complex<double>* z = analyzer.work.data();
        for (std::int32_t j = 0; j < w.count; ++j)
            z[j] = {static_cast<double>(ring.at(first + j)),
                    static_cast<double>(ring.at(first + j - w.count))};
        rise = std::fmax(rise, finishHighsRise(analyzer, w));
    }
    return std::isinf(rise) && rise < 0.0 ? std::nan("") : rise;
}

} // namespace PalvoroNQ

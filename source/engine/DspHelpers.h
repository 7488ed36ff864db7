// Small DSP helpers shared by the engine, the sample preparation and the runtime model: the
// cookbook biquad, decibel conversions, the windowed-sinc resampler and the onset estimates of
// prepared samples and templates.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace PalvoroNQ
{

// Biquad filter types of designBiquad.
enum BiquadType : int
{
    kBiquadLowPass = 0,
    kBiquadHighPass = 1,
    kBiquadBandPassOctaves = 2, // parameter = bandwidth in octaves
    // any other value: band-pass with the parameter as Q
};

// Coefficients and the two states of a transposed direct form II biquad.
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1 = 0.0, s2 = 0.0;
};

// Cookbook design; frequency is clamped to [1, 0.49 * sampleRate]; parameter is Q (at least 0.05)
// or, for kBiquadBandPassOctaves, the bandwidth in octaves (at least 0.01). States start at 0.
Biquad designBiquad(int type, double sampleRate, double frequency, double parameter) noexcept;

inline double processBiquad(Biquad& f, double x) noexcept
{
    const double y = f.b0 * x + f.s1;
    f.s1 = f.b1 * x - f.a1 * y + f.s2;
    f.s2 = f.b2 * x - f.a2 * y;
    return y;
}

// 20 log10(x) for x > 1e-10, else -200.
inline double amplitudeDb(double x) noexcept
{
    return x > 1e-10 ? 20.0 * std::log10(x) : -200.0;
}

inline double dbToGain(double db) noexcept
{
    return std::pow(10.0, db * 0.05);
}

// Largest table (phases x taps) the resampler builds; conversions that would need more are
// refused with an empty result rather than allocating without bound.
inline constexpr std::uint64_t kResamplerMaxTableEntries = std::uint64_t{1} << 22;

// The kernel resampleWindowedSinc would build for a rate pair: polyphase rows (the reduced
// target factor in exact mode, else 1025) and taps firstTap..lastTap relative to the input
// sample at or before each output position. `usable` is false when the conversion is refused.
struct ResamplerKernelShape
{
    bool usable = false;
    bool exact = false;
    std::int64_t phases = 0;
    std::int64_t firstTap = 0;
    std::int64_t lastTap = 0;
    double cutoff = 0.0; // relative to the input's Nyquist frequency
};
ResamplerKernelShape resamplerKernelShape(double sourceRate, double targetRate, int zeroCrossings,
                                          double cutoff) noexcept;

// Number of output samples for n input samples: ceil(n * target / source - 1e-7); 0 for rates
// that are not finite and positive. Saturates instead of overflowing.
std::uint64_t resampledLength(std::uint64_t n, double sourceRate, double targetRate) noexcept;

// Kaiser-windowed sinc resampling. Exact polyphase for whole rates whose reduced target factor
// is at most 4096, otherwise a 1025-phase interpolated table. Empty for empty input, rates that
// are not finite and positive, non-positive zeroCrossings or cutoff, or a kernel table above
// kResamplerMaxTableEntries. Equal rates (within 1e-9 relative) copy the input.
std::vector<float> resampleWindowedSinc(const std::vector<float>& input, double sourceRate,
                                        double targetRate, int zeroCrossings, double beta,
                                        double cutoff);

// The mono analysis signal of a sample: channel 0, or the mean of both channels when channel1
// is not empty, high-passed at 20 Hz (Q 0.70710678).
std::vector<float> analysisSignal(const std::vector<float>& channel0,
                                  const std::vector<float>& channel1, double sampleRate);

// Onset of a prepared sample or template in samples: the mean of eight sub-sample-shifted onset
// refinements within the first 120 ms. 0 for silent signals.
double estimateOnset(std::span<const float> signal, double sampleRate);

// Onset near index `start` of `signal`, searched within [lower, upper] (clamped to the signal),
// walking back at most walkBackSeconds. Returns `start` when nothing is found.
double refineSampleOnset(std::span<const float> signal, std::int64_t start, std::int64_t lower,
                         std::int64_t upper, double sampleRate, double walkBackSeconds);

} // namespace PalvoroNQ

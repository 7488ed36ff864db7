// The 18 features of a hit. Learning, the learn captures, the stored model and the live model
// score all use this one definition, so saved projects depend on its order and units.
#pragma once

#include <array>
#include <cstddef>

namespace PalvoroNQ
{

inline constexpr std::size_t kHitBandCount = 16;
inline constexpr std::size_t kHitFeatureCount = 18;
// Index of the hit level in dB (the peak of the filtered key over the velocity window).
inline constexpr std::size_t kHitFeatureLevel = 16;
// Index of the rise time in ms (window start to the first sample at 90 % of the window's peak).
inline constexpr std::size_t kHitFeatureRise = 17;

// Indices 0..15: level of each logarithmic band (40 Hz to 16 kHz) in the hit window after the
// energy of the window before it is subtracted, floored 40 dB below the loudest band, minus the
// mean of the 16 floored levels (dB). 16: level (dB). 17: rise time (ms).
using HitFeatures = std::array<float, kHitFeatureCount>;

} // namespace PalvoroNQ

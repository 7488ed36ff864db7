// Engine sample positions from the fractional times of a voice, shared by the voice start and
// the allocation. Pure functions, noexcept.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/Voices.h"

// Engine sample positions as int64, saturating where a double lies outside the range (an
// endless voice, a corrupt value) instead of overflowing.
inline int64_t ceilToSample(double x) noexcept
{
    if (!(x > -9.0e18))
        return -static_cast<int64_t>(9.0e18);
    if (x >= 9.0e18)
        return kNqEndlessVoice;
    return static_cast<int64_t>(std::ceil(x));
}

inline int64_t floorToSample(double x) noexcept
{
    if (!(x > -9.0e18))
        return -static_cast<int64_t>(9.0e18);
    if (x >= 9.0e18)
        return kNqEndlessVoice;
    return static_cast<int64_t>(std::floor(x));
}

inline int64_t endAfter(double durationSeconds, double sampleRate, double start) noexcept
{
    if (durationSeconds > 1e20)
        return kNqEndlessVoice;
    return ceilToSample(durationSeconds * sampleRate + start);
}

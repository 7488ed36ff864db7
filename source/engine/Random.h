// The engine's randomness: a hash of a seed and an index, so that a hit at the same project
// position sounds the same on every playback. Pure functions, callable from any thread.
#pragma once

#include <cstdint>

// The output function of the SplitMix64 generator.
inline uint64_t splitMix64(uint64_t x) noexcept
{
    uint64_t z = x + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// (z >> 11) * 2^-52 - 1: a value in [-1, 1).
inline double unitSigned(uint64_t z) noexcept
{
    return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
}

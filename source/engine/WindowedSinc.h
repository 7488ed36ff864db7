// Kaiser-windowed sinc kernel tables and band-limited reads of float buffers.
#pragma once

#include <cstdint>
#include <vector>

namespace PalvoroNQ
{

// Points of the kernel per sample of distance.
inline constexpr std::int32_t kSincTableResolution = 1024;

// The kernel sampled at 1/1024 sample steps over [0, zeroCrossings), followed by two zero guard
// entries so that the linear interpolation never reads past the end. Never changed once built.
struct SincTable
{
    std::int32_t zeroCrossings = 16;
    std::vector<float> table;
};

// Modified Bessel function of the first kind, order 0 (power series).
double besselI0(double x) noexcept;

// Fills `table` with zeroCrossings * 1024 + 2 entries of cutoff * sinc(cutoff * x) shaped by a
// Kaiser window of the given beta. A zeroCrossings below 0 counts as 0 (only the guards).
void buildSincTable(SincTable& table, std::int32_t zeroCrossings, double cutoff, double beta);

// 32 zero crossings, cutoff 0.95, beta 9.
SincTable makeDefaultSincTable();

// The process-wide default table, built on first use (thread-safe) and read without a lock.
const SincTable& defaultSincTable();

// Kernel value at distance |d|, linearly interpolated between entries; 0 at and beyond the end.
double sincKernelAt(const SincTable& table, double d) noexcept;

// Band-limited read of `samples` at fractional position x. A ratio r above 1 widens the kernel
// by r (reading faster than the sample rate); below 1 counts as 1. Positions outside the buffer
// read as silence but keep their weight, so reads near the ends are attenuated. Allocates nothing.
double sincRead(const float* samples, std::int64_t count, double x, double ratio,
                const SincTable& table) noexcept;

// count values of `input` delayed by `shift` samples (positive delays), read with the default
// table; values beyond the input read as attenuated or zero.
std::vector<float> sincShiftBuffer(const std::vector<float>& input, double shift,
                                   std::int32_t count);

} // namespace PalvoroNQ

// Which form of the playback kernels runs: the best the processor has, found once, or a lower
// one a test asks for.
#include "engine/SampleKernels.h"

#include <algorithm>
#include <atomic>

namespace
{
#if defined(__x86_64__)
bool detectAvx2Fma() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool detectAvx512() noexcept
{
    __builtin_cpu_init();
    return detectAvx2Fma() && __builtin_cpu_supports("avx512f");
}
#endif

// The best kernel set the processor runs, found once; a test may ask for a lower one.
int32_t detectedKernelLevel() noexcept
{
#if defined(__x86_64__)
    static const int32_t level = detectAvx512() ? 2 : (detectAvx2Fma() ? 1 : 0);
#else
    static const int32_t level = 0;
#endif
    return level;
}

std::atomic<int32_t> kernelLevel{-1}; // -1 until prepare has looked

inline bool useAvx512() noexcept
{
    return kernelLevel.load(std::memory_order_relaxed) >= 2;
}

inline bool useAvx2() noexcept
{
    return kernelLevel.load(std::memory_order_relaxed) >= 1;
}

inline void fixedTaps(const float* taps, const float* base, int32_t count, float* out) noexcept
{
#if defined(__x86_64__)
    if (useAvx512())
    {
        fixedTapsAvx512(taps, base, count, out);
        return;
    }
    if (useAvx2())
    {
        fixedTapsAvx2(taps, base, count, out);
        return;
    }
#endif
    fixedTapsPortable(taps, base, count, out);
}
} // namespace

// out[m] = the fixed-tap read of output m (samples outside the data count as 0).
void fixedTapBlock(const float* taps, const float* x, int64_t frames, int64_t first, int32_t count,
                   float* out) noexcept
{
    // Outputs m0 .. m1-1 read only inside the data; the few at the edges take the checked sum.
    const int64_t m0 = std::clamp<int64_t>(-first, 0, count);
    const int64_t m1 = std::clamp<int64_t>(frames - kSampleKernelTaps + 1 - first, m0, count);
    for (int64_t m = 0; m < m0; ++m)
        out[m] = tapSum(taps, x, frames, first + m + kTapCentre);
    if (m1 > m0)
        fixedTaps(taps, x + first + m0, static_cast<int32_t>(m1 - m0), out + m0);
    for (int64_t m = m1; m < count; ++m)
        out[m] = tapSum(taps, x, frames, first + m + kTapCentre);
}

void pitchedBlock(const PitchedSource& s, int64_t a, int32_t count, float* left,
                  float* right) noexcept
{
    if (s.phasePeriod > 1 && count <= kNoiseBlock && readablePosition(pitchedPosition(s, a)) &&
        readablePosition(pitchedPosition(s, a + count - 1)))
    {
        periodicBlock(s, a, count, left, right);
        return;
    }
#if defined(__x86_64__)
    if (useAvx512())
    {
        if (s.xr != nullptr)
            pitchedBlockAvx512<true>(s, a, count, left, right);
        else
            pitchedBlockAvx512<false>(s, a, count, left, right);
        return;
    }
    if (useAvx2())
    {
        if (s.xr != nullptr)
            pitchedBlockAvx2<true>(s, a, count, left, right);
        else
            pitchedBlockAvx2<false>(s, a, count, left, right);
        return;
    }
#endif
    pitchedBlockPortable(s, a, count, left, right);
}

int32_t sampleKernelLevel(int32_t requested) noexcept
{
    const int32_t level =
        requested < 0 ? detectedKernelLevel() : std::min(requested, detectedKernelLevel());
    kernelLevel.store(level, std::memory_order_relaxed);
    return level;
}

void prepareSampleKernels()
{
    (void)samplePlaybackKernel();
    (void)phaseTable();
    (void)scatterTable();
    int32_t unset = -1;
    kernelLevel.compare_exchange_strong(unset, detectedKernelLevel(), std::memory_order_relaxed);
}

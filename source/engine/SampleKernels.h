// The sinc kernels of sample playback, shared by the files that hold them: the tables and the
// portable forms (SampleKernels.cpp), the AVX2 and AVX-512 forms (SampleKernelsAvx2.cpp,
// SampleKernelsAvx512.cpp), the choice between them (SampleKernelsDispatch.cpp), and the voice
// rendering that reads through them (Voices.cpp). Not for use outside the engine's voices.
//
// Real-time: the tables are built by prepareSampleKernels() (from NqVoices::prepare); every
// read is noexcept and allocates nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/NqSampleData.h"
#include "engine/Voices.h"
#include "engine/WindowedSinc.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

inline constexpr int32_t kTapCentre = 15; // tap k weights sample n - 15 + k
inline constexpr int32_t kPlaybackHalfWidth = 16;
// The longest period of phases that the 1 / period form reads (pitch 1/16, four octaves down).
inline constexpr int32_t kMaxPhasePeriod = 16;

// Each row beside its step to the next row (0 in the last), so that the two lie in one place.
struct PhaseRow
{
    float taps[kSampleKernelTaps];
    float steps[kSampleKernelTaps];
};

struct PhaseTable
{
    alignas(64) PhaseRow rows[kSamplePhaseRows];
};

const PhaseTable& phaseTable();
// The kernel at the 32 tap distances of fraction f, normalised to sum 1 (all 0 for a zero sum).
void kernelTaps(double f, float* taps) noexcept;

// The playback kernel seen from one input sample of an up-pitched voice: an input at output
// position mu weighs output floor(mu) - 15 + n (n = 0..31) with the kernel at 1024 |n - 15 -
// frac(mu)| table points, since every table distance |pos - j| * 1024 / pitch equals the output
// distance times 1024. Row i holds those 32 entries for frac(mu) = i / 1024; a weight is row i
// interpolated towards row i + 1, exactly the interpolation of the kernel table itself.
struct ScatterTable
{
    alignas(64) float rows[PalvoroNQ::kSincTableResolution + 1][kSampleKernelTaps];
};

const ScatterTable& scatterTable();

// Sum of taps[k] * x[n - 15 + k], samples outside 0..frames-1 counting as 0.
inline float tapSum(const float* taps, const float* x, int64_t frames, int64_t n) noexcept
{
    const int64_t first = n - kTapCentre;
    float acc = 0.0f;
    if (first >= 0 && first + kSampleKernelTaps <= frames)
    {
        const float* p = x + first;
        for (int32_t k = 0; k < kSampleKernelTaps; ++k)
            acc += taps[k] * p[k];
        return acc;
    }
    for (int32_t k = 0; k < kSampleKernelTaps; ++k)
    {
        const int64_t j = first + k;
        if (j >= 0 && j < frames)
            acc += taps[k] * x[j];
    }
    return acc;
}

// Builds the tables and, unless a test chose one, the kernel level (never on the audio thread).
void prepareSampleKernels();

// The unity-pitch kernel in a portable form and, on x86, AVX2-with-FMA and AVX-512 forms chosen
// at run time (the build targets baseline x86-64); the pitched reads' forms follow below. These
// portable forms vectorise as far as the compiler goes without reordering sums.
//
// fixedTaps: out[m] = sum over k of taps[k] * base[m + k] for m < count (every index valid),
// the unity-pitch read as an FIR over the outputs.
// dot32: sum over k < 32 of a[k] * b[k] (the checked phase-table read near the data's ends).
void fixedTapsPortable(const float* __restrict taps, const float* __restrict base, int32_t count,
                       float* __restrict out) noexcept;
float dot32Portable(const float* __restrict a, const float* __restrict b) noexcept;
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void fixedTapsAvx2(const float* __restrict taps,
                                                       const float* __restrict base, int32_t count,
                                                       float* __restrict out) noexcept;
__attribute__((target("avx512f"))) void fixedTapsAvx512(const float* __restrict taps,
                                                        const float* __restrict base, int32_t count,
                                                        float* __restrict out) noexcept;
#endif

// out[m] = the fixed-tap read of output m (samples outside the data count as 0).
void fixedTapBlock(const float* taps, const float* x, int64_t frames, int64_t first, int32_t count,
                   float* out) noexcept;

inline bool readablePosition(double pos) noexcept
{
    return pos > -1.0e15 && pos < 1.0e15; // also false for NaN
}

// What the pitched reads of a voice use, all fixed over its life.
struct PitchedSource
{
    const float* xl = nullptr;
    const float* xr = nullptr; // null for one-channel data
    int64_t frames = 0;
    double start = 0.0;
    double pitch = 1.0;
    double alignOffset = 0.0;
    int32_t phasePeriod = 0; // below unity: see NqVoice
};

PitchedSource pitchedSource(const NqVoice& v) noexcept;

inline double pitchedPosition(const PitchedSource& s, int64_t i) noexcept
{
    return (static_cast<double>(i) - s.start) * s.pitch + s.alignOffset;
}

// One output of the pitched modes with every tap checked against the data's ends.
void pitchedReadChecked(const PitchedSource& s, double pos, float& left, float& right) noexcept;
// Outputs a .. a + count - 1 of a pitched voice (right 0 for one-channel data): the portable
// form, the 1 / period form, and the best form the processor runs.
void pitchedBlockPortable(const PitchedSource& s, int64_t a, int32_t count, float* left,
                          float* right) noexcept;
void periodicBlock(const PitchedSource& s, int64_t a, int32_t count, float* left,
                   float* right) noexcept;
void pitchedBlock(const PitchedSource& s, int64_t a, int32_t count, float* left,
                  float* right) noexcept;

#if defined(__x86_64__)
template <bool Stereo>
__attribute__((target("avx2,fma"))) void pitchedBlockAvx2(const PitchedSource& s, int64_t a,
                                                          int32_t count, float* left,
                                                          float* right) noexcept;
template <bool Stereo>
__attribute__((target("avx512f,avx2,fma"))) void
pitchedBlockAvx512(const PitchedSource& s, int64_t a, int32_t count, float* left,
                   float* right) noexcept;
#endif

// The loops the vector forms share.

// Output i of a pitched voice whose taps are the `taps` data samples from floor(pos) - before:
// true, with the first tap and frac(pos), when they all lie inside the data; otherwise false,
// the output written (0 for a position that cannot be read, else the checked read).
inline bool tapsInside(const PitchedSource& s, int64_t i, int32_t before, int32_t taps, float& left,
                       float& right, int64_t& first, double& phase) noexcept
{
    const double pos = pitchedPosition(s, i);
    left = right = 0.0f;
    if (!readablePosition(pos))
        return false;
    const double whole = std::floor(pos);
    first = static_cast<int64_t>(whole) - before;
    if (first < 0 || first + taps > s.frames)
    {
        pitchedReadChecked(s, pos, left, right);
        return false;
    }
    phase = pos - whole;
    return true;
}

// Below unity: the first tap, phase-table row and interpolation step of up to 64 outputs from
// m0 on, found ahead of the loop that reads them; an output whose taps leave the data is
// written here (row -1).
inline constexpr int32_t kPhaseChunk = 64;

struct PhaseChunk
{
    int64_t first[kPhaseChunk];
    int32_t row[kPhaseChunk];
    float step[kPhaseChunk];
};

inline void planPhaseChunk(const PitchedSource& s, int64_t a, int32_t m0, int32_t n, PhaseChunk& c,
                           float* left, float* right) noexcept
{
    for (int32_t q = 0; q < n; ++q)
    {
        double f = 0.0;
        c.row[q] = -1;
        if (!tapsInside(s, a + m0 + q, kTapCentre, kSampleKernelTaps, left[m0 + q], right[m0 + q],
                        c.first[q], f))
            continue;
        c.row[q] = std::min(static_cast<int32_t>(f * 512.0), 511);
        c.step[q] = static_cast<float>(f * 512.0 - c.row[q]);
    }
}

// Every output of a run whose taps lie inside the data, given to read(first tap, row, step, left,
// right); the planning writes the others.
template <class Read>
__attribute__((always_inline)) inline void eachPhaseOutput(const PitchedSource& s, int64_t a,
                                                           int32_t count, float* left, float* right,
                                                           const Read& read) noexcept
{
    PhaseChunk chunk;
    for (int32_t m0 = 0; m0 < count; m0 += kPhaseChunk)
    {
        const int32_t n = std::min(kPhaseChunk, count - m0);
        planPhaseChunk(s, a, m0, n, chunk, left, right);
        for (int32_t q = 0; q < n; ++q)
            if (chunk.row[q] >= 0)
                read(chunk.first[q], chunk.row[q], chunk.step[q], left[m0 + q], right[m0 + q]);
    }
}
// Below unity the vector forms read groups of Width outputs at once: each output's byte offsets
// of its first tap in the data and of its phase row in the table, and its step between rows.
template <int32_t Width> struct PhaseGroup
{
    alignas(64) uint32_t first[Width];
    alignas(64) uint32_t row[Width];
    alignas(64) float step[Width];
};

static_assert(sizeof(PhaseRow) == 256);

// Byte offsets into the data fit in 32 bits.
inline bool groupsReach(const PitchedSource& s) noexcept
{
    return s.frames <= INT32_MAX / 4;
}

// The first line of each row's taps and of its steps; the second of each follows closely
// enough without a hint of its own (measured: hinting all four lines was slower).
template <int32_t Width>
inline void prefetchPhaseRows(const PhaseTable& table, const PhaseGroup<Width>& g) noexcept
{
    const auto* rows = reinterpret_cast<const char*>(table.rows);
    for (int32_t q = 0; q < Width; ++q)
    {
        __builtin_prefetch(rows + g.row[q], 0, 3);
        __builtin_prefetch(rows + g.row[q] + 128, 0, 3);
    }
}

// Every output of a run below unity: plan(i0, g) places outputs i0 .. i0 + Width - 1 and says
// whether all their taps lie inside the data; such a group goes to group(g, left, right), any
// other output to single() through eachPhaseOutput. Each group is planned one group ahead and
// its phase rows fetched meanwhile: the table is larger than the first-level cache and the
// rows' order too irregular for the hardware to foresee.
template <int32_t Width, class Plan, class Group, class Single>
__attribute__((always_inline)) inline void
eachPhaseGroup(const PitchedSource& s, const PhaseTable& table, int64_t a, int32_t count,
               float* left, float* right, const Plan& plan, const Group& group,
               const Single& single) noexcept
{
    int32_t m = 0;
    if (groupsReach(s))
    {
        PhaseGroup<Width> groups[2];
        bool inside[2] = {count >= Width && plan(a, groups[0]), false};
        for (int32_t k = 0; m + Width <= count; m += Width, k ^= 1)
        {
            if (m + 2 * Width <= count)
            {
                inside[k ^ 1] = plan(a + m + Width, groups[k ^ 1]);
                if (inside[k ^ 1])
                    prefetchPhaseRows(table, groups[k ^ 1]);
            }
            if (inside[k])
                group(groups[k], left + m, right + m);
            else
                eachPhaseOutput(s, a + m, Width, left + m, right + m, single);
        }
    }
    eachPhaseOutput(s, a + m, count - m, left + m, right + m, single);
}

// floor(x) of a readable position without the library's call (baseline x86-64 has no rounding
// instruction).
inline double floorReadable(double x) noexcept
{
    const auto t = static_cast<double>(static_cast<int64_t>(x));
    return t > x ? t - 1.0 : t;
}

// The scatter form reads a run whose first and last positions can be read (and so all between).
inline bool scatterReadable(const PitchedSource& s, int64_t a, int32_t count) noexcept
{
    return readablePosition(pitchedPosition(s, a)) &&
           readablePosition(pitchedPosition(s, a + count - 1));
}

// The scatter form of the up-pitch read, for a run of outputs: every input sample adds its 32
// weights (one interpolated row of the scatter table) and its weighted data into a window of
// outputs (held in registers by the vector forms), instead of each output gathering one
// scattered table entry a tap. The sums are those of the scalar read, added in another order.
// Outputs leave the window normalised.
struct ScatterRun
{
    double inv = 1.0;    // 1 / pitch
    double muBase = 0.0; // input j lands at output j * inv + muBase of the run
    int64_t jlo = 0, jhi = -1;
};

inline ScatterRun scatterRun(const PitchedSource& s, int64_t a, int32_t count) noexcept
{
    ScatterRun run;
    run.inv = 1.0 / s.pitch;
    const double reach = kPlaybackHalfWidth * s.pitch;
    run.jlo = static_cast<int64_t>(std::floor(pitchedPosition(s, a) - reach)) + 1;
    run.jhi = static_cast<int64_t>(std::floor(pitchedPosition(s, a + count - 1) + reach));
    run.muBase = s.start - static_cast<double>(a) - s.alignOffset * run.inv;
    return run;
}

// Input j: the first output it weighs, its scatter table row and the step towards the next row.
// The vector forms floor with their rounding instruction, the portable form without the library.
template <bool RoundingInstruction = true>
inline int64_t scatterPlace(const ScatterRun& run, int64_t j, int32_t& row, float& step) noexcept
{
    const double mu = static_cast<double>(j) * run.inv + run.muBase;
    const double whole = RoundingInstruction ? std::floor(mu) : floorReadable(mu);
    const double p = (mu - whole) * PalvoroNQ::kSincTableResolution;
    row = std::min(static_cast<int32_t>(p), PalvoroNQ::kSincTableResolution - 1);
    step = static_cast<float>(p - row);
    return static_cast<int64_t>(whole) - kTapCentre;
}

#if defined(__x86_64__)
// The vector forms of the pitched modes. Above unity a run of outputs takes the scatter form
// (below). Below unity the taps are one row of the phase table plus the row's steps times the
// phase, kept in registers for both channels; outputs whose taps would leave the data take the
// checked scalar read.

// [sum a, sum b, sum a, sum b].
__attribute__((target("avx2,fma"))) inline __m128 lanesSum2(__m256 a, __m256 b) noexcept
{
    const __m256 ab = _mm256_hadd_ps(a, b);
    const __m256 s = _mm256_hadd_ps(ab, ab);
    return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

// The places of outputs i0 .. i0 + Width - 1, four at a time in registers of positions: true
// when all their taps lie inside the data.
template <int32_t Width>
__attribute__((target("avx2,fma"))) inline bool planPhaseGroup(const PitchedSource& s, int64_t i0,
                                                               PhaseGroup<Width>& g) noexcept
{
    const __m256d lanes = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    const __m256d lowest = _mm256_set1_pd(kTapCentre);
    const __m256d highest =
        _mm256_set1_pd(static_cast<double>(s.frames - (kSampleKernelTaps - kTapCentre)));
    int inside = 0xf;
    for (int32_t h = 0; h < Width / 4; ++h)
    {
        const __m256d i = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(i0 + 4 * h)), lanes);
        const __m256d pos = _mm256_add_pd(
            _mm256_mul_pd(_mm256_sub_pd(i, _mm256_set1_pd(s.start)), _mm256_set1_pd(s.pitch)),
            _mm256_set1_pd(s.alignOffset));
        const __m256d whole = _mm256_round_pd(pos, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        inside &= _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(whole, lowest, _CMP_GE_OQ),
                                                   _mm256_cmp_pd(whole, highest, _CMP_LE_OQ)));
        const __m256d f = _mm256_mul_pd(_mm256_sub_pd(pos, whole), _mm256_set1_pd(512.0));
        const __m256d row =
            _mm256_min_pd(_mm256_round_pd(f, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
                          _mm256_set1_pd(kSamplePhaseRows - 2));
        const __m128i first = _mm_sub_epi32(_mm256_cvttpd_epi32(whole), _mm_set1_epi32(kTapCentre));
        _mm_store_si128(reinterpret_cast<__m128i*>(g.first + 4 * h), _mm_slli_epi32(first, 2));
        _mm_store_si128(reinterpret_cast<__m128i*>(g.row + 4 * h),
                        _mm_slli_epi32(_mm256_cvttpd_epi32(row), 8));
        _mm_store_ps(g.step + 4 * h, _mm256_cvtpd_ps(_mm256_sub_pd(f, row)));
    }
    return inside == 0xf;
}

// The places of up to 64 inputs from j0 on, found ahead of the loop that adds them, so that the
// loop's branches and shifts wait on loads rather than on the floor and conversions.
inline constexpr int32_t kScatterChunk = 64;

struct ScatterChunk
{
    int64_t first[kScatterChunk];
    int32_t row[kScatterChunk];
    float step[kScatterChunk];
    int32_t count = 0;
};

inline void planScatterChunk(const ScatterRun& run, int64_t j0, ScatterChunk& c) noexcept
{
    c.count = static_cast<int32_t>(std::min<int64_t>(kScatterChunk, run.jhi - j0 + 1));
    for (int32_t t = 0; t < c.count; ++t)
        c.first[t] = scatterPlace(run, j0 + t, c.row[t], c.step[t]);
}

// Every input of the run in order, given to add(j, its offset in the window, row, step); when an
// input's outputs begin a register or more past the window, flush() moves the window on first.
template <int32_t Width, class Flush, class Add>
__attribute__((always_inline)) inline void
eachScatterInput(const ScatterRun& run, const int64_t& window, const Flush& flush,
                 const Add& add) noexcept
{
    ScatterChunk chunk;
    for (int64_t j0 = run.jlo; j0 <= run.jhi; j0 += kScatterChunk)
    {
        planScatterChunk(run, j0, chunk);
        for (int32_t t = 0; t < chunk.count; ++t)
        {
            const int64_t first = chunk.first[t];
            while (first - window >= Width)
                flush();
            add(j0 + t, static_cast<int32_t>(first - window), chunk.row[t], chunk.step[t]);
        }
    }
}

// Lanes lo .. hi - 1 of a window register's normalised outputs, window the output of lane 0.
inline void storeWindowPart(const float* l, const float* r, int64_t window, int64_t lo, int64_t hi,
                            float* left, float* right) noexcept
{
    for (int64_t q = lo; q < hi; ++q)
    {
        left[window + q] = l[q];
        right[window + q] = r[q];
    }
}
#endif

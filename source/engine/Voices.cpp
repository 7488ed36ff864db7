#include "engine/Voices.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <numbers>

#include "engine/MidiOutput.h"
#include "engine/NqSampleData.h"
#include "engine/WindowedSinc.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{
// Engine sample positions as int64, saturating where a double lies outside the range (an
// endless voice, a corrupt value) instead of overflowing.
int64_t ceilToSample(double x) noexcept
{
    if (!(x > -9.0e18))
        return -static_cast<int64_t>(9.0e18);
    if (x >= 9.0e18)
        return kNqEndlessVoice;
    return static_cast<int64_t>(std::ceil(x));
}

int64_t floorToSample(double x) noexcept
{
    if (!(x > -9.0e18))
        return -static_cast<int64_t>(9.0e18);
    if (x >= 9.0e18)
        return kNqEndlessVoice;
    return static_cast<int64_t>(std::floor(x));
}

int64_t endAfter(double durationSeconds, double sampleRate, double start) noexcept
{
    if (durationSeconds > 1e20)
        return kNqEndlessVoice;
    return ceilToSample(durationSeconds * sampleRate + start);
}

constexpr int32_t kTapCentre = 15; // tap k weights sample n - 15 + k
constexpr int32_t kPlaybackHalfWidth = 16;

// The rows and, for the interpolation between neighbouring rows, each row's step to the next.
struct PhaseTable
{
    float rows[kSamplePhaseRows][kSampleKernelTaps];
    float steps[kSamplePhaseRows - 1][kSampleKernelTaps];
};

PalvoroNQ::SincTable makePlaybackKernel()
{
    PalvoroNQ::SincTable t;
    PalvoroNQ::buildSincTable(t, kPlaybackHalfWidth, 0.9, 8.0);
    return t;
}

// The kernel at the 32 tap distances of fraction f, normalised to sum 1 (all 0 for a zero sum).
void kernelTaps(double f, float* taps) noexcept
{
    const PalvoroNQ::SincTable& kernel = samplePlaybackKernel();
    double w[kSampleKernelTaps];
    double sum = 0.0;
    for (int32_t k = 0; k < kSampleKernelTaps; ++k)
    {
        w[k] = PalvoroNQ::sincKernelAt(kernel, f - static_cast<double>(k - kTapCentre));
        sum += w[k];
    }
    for (int32_t k = 0; k < kSampleKernelTaps; ++k)
        taps[k] = sum != 0.0 ? static_cast<float>(w[k] / sum) : 0.0f;
}

PhaseTable makePhaseTable()
{
    PhaseTable t{};
    for (int32_t i = 0; i < kSamplePhaseRows; ++i)
        kernelTaps(static_cast<double>(i) / 512.0, t.rows[i]);
    for (int32_t i = 0; i + 1 < kSamplePhaseRows; ++i)
        for (int32_t k = 0; k < kSampleKernelTaps; ++k)
            t.steps[i][k] = t.rows[i + 1][k] - t.rows[i][k];
    return t;
}

const PhaseTable& phaseTable()
{
    static const PhaseTable table = makePhaseTable();
    return table;
}

// The playback kernel seen from one input sample of an up-pitched voice: an input at output
// position mu weighs output floor(mu) - 15 + n (n = 0..31) with the kernel at 1024 |n - 15 -
// frac(mu)| table points, since every table distance |pos - j| * 1024 / pitch equals the output
// distance times 1024. Row i holds those 32 entries for frac(mu) = i / 1024; a weight is row i
// interpolated towards row i + 1, exactly the interpolation of the kernel table itself.
struct ScatterTable
{
    alignas(64) float rows[PalvoroNQ::kSincTableResolution + 1][kSampleKernelTaps];
};

ScatterTable makeScatterTable()
{
    const std::vector<float>& t = samplePlaybackKernel().table;
    ScatterTable st{};
    for (int32_t i = 0; i <= PalvoroNQ::kSincTableResolution; ++i)
        for (int32_t n = 0; n < kSampleKernelTaps; ++n)
        {
            const int32_t entry = n <= kTapCentre
                                      ? PalvoroNQ::kSincTableResolution * (kTapCentre - n) + i
                                      : PalvoroNQ::kSincTableResolution * (n - kTapCentre) - i;
            st.rows[i][n] = t[static_cast<std::size_t>(entry)];
        }
    return st;
}

const ScatterTable& scatterTable()
{
    static const ScatterTable table = makeScatterTable();
    return table;
}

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

// The two kernels that carry the cost of sample playback, each in a portable form and, on x86,
// one for AVX2 with FMA chosen at run time (the build targets baseline x86-64). The portable
// forms vectorise as far as the compiler goes without reordering sums.
//
// fixedTaps: out[m] = sum over k of taps[k] * base[m + k] for m < count (every index valid),
// the unity-pitch read as an FIR over the outputs.
// dot32: sum over k < 32 of a[k] * b[k] (the phase-table read's portable form).
void fixedTapsPortable(const float* __restrict taps, const float* __restrict base, int32_t count,
                       float* __restrict out) noexcept
{
    for (int32_t m = 0; m < count; ++m)
        out[m] = 0.0f;
    for (int32_t k = 0; k < kSampleKernelTaps; ++k)
    {
        const float t = taps[k];
        const float* p = base + k;
        for (int32_t m = 0; m < count; ++m)
            out[m] += t * p[m];
    }
}

float dot32Portable(const float* __restrict a, const float* __restrict b) noexcept
{
    float acc[8] = {};
    for (int32_t k = 0; k < kSampleKernelTaps; k += 8)
        for (int32_t j = 0; j < 8; ++j)
            acc[j] += a[k + j] * b[k + j];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void fixedTapsAvx2(const float* __restrict taps,
                                                       const float* __restrict base, int32_t count,
                                                       float* __restrict out) noexcept
{
    int32_t m = 0;
    // Four accumulators of eight outputs stay in registers across all 32 taps.
    for (; m + 32 <= count; m += 32)
    {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        const float* p = base + m;
        for (int32_t k = 0; k < kSampleKernelTaps; ++k)
        {
            const __m256 t = _mm256_broadcast_ss(taps + k);
            a0 = _mm256_fmadd_ps(t, _mm256_loadu_ps(p + k), a0);
            a1 = _mm256_fmadd_ps(t, _mm256_loadu_ps(p + k + 8), a1);
            a2 = _mm256_fmadd_ps(t, _mm256_loadu_ps(p + k + 16), a2);
            a3 = _mm256_fmadd_ps(t, _mm256_loadu_ps(p + k + 24), a3);
        }
        _mm256_storeu_ps(out + m, a0);
        _mm256_storeu_ps(out + m + 8, a1);
        _mm256_storeu_ps(out + m + 16, a2);
        _mm256_storeu_ps(out + m + 24, a3);
    }
    for (; m + 8 <= count; m += 8)
    {
        __m256 a = _mm256_setzero_ps();
        for (int32_t k = 0; k < kSampleKernelTaps; ++k)
            a = _mm256_fmadd_ps(_mm256_broadcast_ss(taps + k), _mm256_loadu_ps(base + m + k), a);
        _mm256_storeu_ps(out + m, a);
    }
    for (; m < count; ++m)
    {
        float acc = 0.0f;
        for (int32_t k = 0; k < kSampleKernelTaps; ++k)
            acc += taps[k] * base[m + k];
        out[m] = acc;
    }
}

// The same with sixteen outputs a register where the processor has AVX-512.
__attribute__((target("avx512f"))) void fixedTapsAvx512(const float* __restrict taps,
                                                        const float* __restrict base, int32_t count,
                                                        float* __restrict out) noexcept
{
    int32_t m = 0;
    for (; m + 64 <= count; m += 64)
    {
        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
        __m512 a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
        const float* p = base + m;
        for (int32_t k = 0; k < kSampleKernelTaps; ++k)
        {
            const __m512 t = _mm512_set1_ps(taps[k]);
            a0 = _mm512_fmadd_ps(t, _mm512_loadu_ps(p + k), a0);
            a1 = _mm512_fmadd_ps(t, _mm512_loadu_ps(p + k + 16), a1);
            a2 = _mm512_fmadd_ps(t, _mm512_loadu_ps(p + k + 32), a2);
            a3 = _mm512_fmadd_ps(t, _mm512_loadu_ps(p + k + 48), a3);
        }
        _mm512_storeu_ps(out + m, a0);
        _mm512_storeu_ps(out + m + 16, a1);
        _mm512_storeu_ps(out + m + 32, a2);
        _mm512_storeu_ps(out + m + 48, a3);
    }
    for (; m + 16 <= count; m += 16)
    {
        __m512 a = _mm512_setzero_ps();
        for (int32_t k = 0; k < kSampleKernelTaps; ++k)
            a = _mm512_fmadd_ps(_mm512_set1_ps(taps[k]), _mm512_loadu_ps(base + m + k), a);
        _mm512_storeu_ps(out + m, a);
    }
    if (m < count)
        fixedTapsAvx2(taps, base + m, count - m, out + m);
}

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

// Below unity pitch: the phase-table taps at data position pos, shared by both channels.
inline void phaseTaps(double pos, int64_t& n, float* taps) noexcept
{
    const double nf = std::floor(pos);
    n = static_cast<int64_t>(nf);
    const double f = pos - nf;
    const auto p = std::min(static_cast<int32_t>(f * 512.0), 511);
    const auto t = static_cast<float>(f * 512.0 - p);
    const float* a = phaseTable().rows[p];
    const float* b = phaseTable().rows[p + 1];
    for (int32_t k = 0; k < kSampleKernelTaps; ++k)
        taps[k] = a[k] + (b[k] - a[k]) * t;
}

inline float phaseTapRead(const float* taps, const float* x, int64_t frames, int64_t n) noexcept
{
    const int64_t first = n - kTapCentre;
    if (first >= 0 && first + kSampleKernelTaps <= frames)
        return dot32Portable(taps, x + first);
    return tapSum(taps, x, frames, n);
}

// Above unity pitch: the playback kernel widened by the ratio, its weights normalised by their
// sum, as PalvoroNQ::sincRead reads, with the weights computed once for both channels. The
// portable form and, in the vector forms, the reads near the data's ends.
constexpr int32_t kMaxWideTaps = 512;

void widenedRead(const float* xl, const float* xr, int64_t frames, double pos, double ratio,
                 float& left, float& right) noexcept
{
    const PalvoroNQ::SincTable& kernel = samplePlaybackKernel();
    const double reach = kernel.zeroCrossings * ratio;
    left = right = 0.0f;
    if (!std::isfinite(reach) || pos + reach < 0.0 || pos - reach > static_cast<double>(frames))
        return;
    const auto hi = static_cast<int64_t>(std::floor(pos + reach));
    const auto lo = static_cast<int64_t>(std::floor(pos - reach)) + 1;
    if (hi < lo)
        return;
    if (hi - lo + 1 > kMaxWideTaps)
    {
        left = static_cast<float>(PalvoroNQ::sincRead(xl, frames, pos, ratio, kernel));
        if (xr != nullptr)
            right = static_cast<float>(PalvoroNQ::sincRead(xr, frames, pos, ratio, kernel));
        return;
    }
    const float* table = kernel.table.data();
    const auto size = static_cast<int64_t>(kernel.table.size());
    const double inv = static_cast<double>(PalvoroNQ::kSincTableResolution) / ratio;
    double weights = 0.0, accL = 0.0, accR = 0.0;
    for (int64_t j = lo; j <= hi; ++j)
    {
        const double d = std::fabs(pos - static_cast<double>(j)) * inv;
        const auto i = static_cast<int64_t>(d);
        if (i + 1 >= size)
            continue;
        const double a = table[i];
        const double w = a + (table[i + 1] - a) * (d - static_cast<double>(i));
        weights += w;
        if (j >= 0 && j < frames)
        {
            accL += w * xl[j];
            if (xr != nullptr)
                accR += w * xr[j];
        }
    }
    if (weights == 0.0)
        return;
    left = static_cast<float>(accL / weights);
    right = static_cast<float>(accR / weights);
}

bool readablePosition(double pos) noexcept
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

PitchedSource pitchedSource(const NqVoice& v) noexcept
{
    const NqSampleData& data = *v.params.sample;
    return PitchedSource{data.channelData[0].data(),
                         v.stereo ? data.channelData[1].data() : nullptr,
                         static_cast<int64_t>(data.frames),
                         v.params.start,
                         v.params.pitch,
                         v.params.alignOffset,
                         v.phasePeriod};
}

inline double pitchedPosition(const PitchedSource& s, int64_t i) noexcept
{
    return (static_cast<double>(i) - s.start) * s.pitch + s.alignOffset;
}

// One output of the pitched modes with every tap checked against the data's ends.
void pitchedReadChecked(const PitchedSource& s, double pos, float& left, float& right) noexcept
{
    if (s.pitch > 1.0)
    {
        widenedRead(s.xl, s.xr, s.frames, pos, s.pitch, left, right);
        return;
    }
    float taps[kSampleKernelTaps];
    int64_t n = 0;
    phaseTaps(pos, n, taps);
    left = phaseTapRead(taps, s.xl, s.frames, n);
    right = s.xr != nullptr ? phaseTapRead(taps, s.xr, s.frames, n) : 0.0f;
}

// Outputs a .. a + count - 1 of a pitched voice (right 0 for one-channel data).
void pitchedBlockPortable(const PitchedSource& s, int64_t a, int32_t count, float* left,
                          float* right) noexcept
{
    for (int32_t m = 0; m < count; ++m)
    {
        const double pos = pitchedPosition(s, a + m);
        left[m] = right[m] = 0.0f;
        if (readablePosition(pos))
            pitchedReadChecked(s, pos, left[m], right[m]);
    }
}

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
constexpr int32_t kPhaseChunk = 64;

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

// The scatter form reads a run whose first and last positions can be read (and so all between).
inline bool scatterReadable(const PitchedSource& s, int64_t a, int32_t count) noexcept
{
    return readablePosition(pitchedPosition(s, a)) &&
           readablePosition(pitchedPosition(s, a + count - 1));
}

// The scatter form of the up-pitch read, for a run of outputs: every input sample adds its 32
// weights (one interpolated row of the scatter table) and its weighted data into a window of
// outputs held in registers, instead of each output gathering one scattered table entry a tap.
// The sums are those of the scalar read, added in another order. Outputs leave the window a
// register at a time, normalised.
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
inline int64_t scatterPlace(const ScatterRun& run, int64_t j, int32_t& row, float& step) noexcept
{
    const double mu = static_cast<double>(j) * run.inv + run.muBase;
    const double whole = std::floor(mu);
    const double p = (mu - whole) * PalvoroNQ::kSincTableResolution;
    row = std::min(static_cast<int32_t>(p), PalvoroNQ::kSincTableResolution - 1);
    step = static_cast<float>(p - row);
    return static_cast<int64_t>(whole) - kTapCentre;
}

// The places of up to 64 inputs from j0 on, found ahead of the loop that adds them, so that the
// loop's branches and shifts wait on loads rather than on the floor and conversions.
constexpr int32_t kScatterChunk = 64;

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

// Eight outputs a register: the window is five registers a channel and the weights are shifted
// into it by a permute of each weight register and a blend with its neighbour.
template <bool Stereo>
__attribute__((target("avx2,fma"))) void scatteredBlockAvx2(const PitchedSource& s, int64_t a,
                                                            int32_t count, float* left,
                                                            float* right) noexcept
{
    constexpr int32_t kRegs = 5;
    const ScatterRun run = scatterRun(s, a, count);
    const ScatterTable& table = scatterTable();
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256 w[kRegs], l[kRegs], r[kRegs];
    for (int32_t q = 0; q < kRegs; ++q)
        w[q] = l[q] = r[q] = _mm256_setzero_ps();
    int32_t row0 = 0;
    float step0 = 0.0f;
    int64_t window = scatterPlace(run, run.jlo, row0, step0);
    const auto flush = [&]() __attribute__((target("avx2,fma")))
    {
        const int64_t lo = std::max<int64_t>(0, -window);
        const int64_t hi = std::min<int64_t>(8, count - window);
        if (lo < hi)
        {
            const __m256 nonzero = _mm256_cmp_ps(w[0], _mm256_setzero_ps(), _CMP_NEQ_OQ);
            const __m256 lv = _mm256_and_ps(nonzero, _mm256_div_ps(l[0], w[0]));
            const __m256 rv =
                Stereo ? _mm256_and_ps(nonzero, _mm256_div_ps(r[0], w[0])) : _mm256_setzero_ps();
            if (lo == 0 && hi == 8)
            {
                _mm256_storeu_ps(left + window, lv);
                _mm256_storeu_ps(right + window, rv);
            }
            else
            {
                alignas(32) float bl[8], br[8];
                _mm256_store_ps(bl, lv);
                _mm256_store_ps(br, rv);
                storeWindowPart(bl, br, window, lo, hi, left, right);
            }
        }
        for (int32_t q = 0; q + 1 < kRegs; ++q)
            w[q] = w[q + 1], l[q] = l[q + 1], r[q] = r[q + 1];
        w[kRegs - 1] = l[kRegs - 1] = r[kRegs - 1] = _mm256_setzero_ps();
        window += 8;
    };
    eachScatterInput<8>(
        run, window, flush,
        [&](int64_t j, int32_t o, int32_t row, float step) __attribute__((target("avx2,fma"))) {
            const __m256 u = _mm256_set1_ps(step);
            const __m256i shift = _mm256_sub_epi32(iota, _mm256_set1_epi32(o));
            const __m256 below =
                _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(o), iota));
            __m256 prev = _mm256_setzero_ps();
            __m256 sh[kRegs];
            for (int32_t q = 0; q < 4; ++q)
            {
                const __m256 ka = _mm256_load_ps(table.rows[row] + 8 * q);
                const __m256 k = _mm256_fmadd_ps(
                    _mm256_sub_ps(_mm256_load_ps(table.rows[row + 1] + 8 * q), ka), u, ka);
                const __m256 p = _mm256_permutevar8x32_ps(k, shift);
                sh[q] = _mm256_blendv_ps(p, prev, below);
                prev = p;
            }
            sh[kRegs - 1] = _mm256_and_ps(prev, below);
            for (int32_t q = 0; q < kRegs; ++q)
                w[q] = _mm256_add_ps(w[q], sh[q]);
            // Inputs outside the data weigh in the sums without signal.
            if (j >= 0 && j < s.frames)
            {
                const __m256 xl = _mm256_set1_ps(s.xl[j]);
                for (int32_t q = 0; q < kRegs; ++q)
                    l[q] = _mm256_fmadd_ps(sh[q], xl, l[q]);
                if constexpr (Stereo)
                {
                    const __m256 xr = _mm256_set1_ps(s.xr[j]);
                    for (int32_t q = 0; q < kRegs; ++q)
                        r[q] = _mm256_fmadd_ps(sh[q], xr, r[q]);
                }
            }
        });
    while (window < count)
        flush();
}

template <bool Stereo>
__attribute__((target("avx2,fma"))) void pitchedBlockAvx2(const PitchedSource& s, int64_t a,
                                                          int32_t count, float* left,
                                                          float* right) noexcept
{
    if (s.pitch > 1.0)
    {
        if (scatterReadable(s, a, count))
            scatteredBlockAvx2<Stereo>(s, a, count, left, right);
        else
            pitchedBlockPortable(s, a, count, left, right);
        return;
    }
    const PhaseTable& table = phaseTable();
    eachPhaseOutput(
        s, a, count, left, right,
        [&](int64_t first, int32_t row, float step, float& l, float& r)
            __attribute__((target("avx2,fma"))) {
                const __m256 t = _mm256_set1_ps(step);
                __m256 taps[4];
                for (int32_t g = 0; g < 4; ++g)
                    taps[g] = _mm256_fmadd_ps(_mm256_loadu_ps(table.steps[row] + 8 * g), t,
                                              _mm256_loadu_ps(table.rows[row] + 8 * g));
                // Four independent products per channel, summed as a tree.
                const auto dot = [&](const float* x) __attribute__((target("avx2,fma")))
                {
                    const __m256 p0 = _mm256_mul_ps(taps[0], _mm256_loadu_ps(x));
                    const __m256 p1 = _mm256_mul_ps(taps[1], _mm256_loadu_ps(x + 8));
                    const __m256 p2 = _mm256_fmadd_ps(taps[2], _mm256_loadu_ps(x + 16), p0);
                    const __m256 p3 = _mm256_fmadd_ps(taps[3], _mm256_loadu_ps(x + 24), p1);
                    return _mm256_add_ps(p2, p3);
                };
                const __m128 sums =
                    lanesSum2(dot(s.xl + first), Stereo ? dot(s.xr + first) : _mm256_setzero_ps());
                l = _mm_cvtss_f32(sums);
                if constexpr (Stereo)
                    r = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 1));
            });
}

// The sum of a register's two halves.
__attribute__((target("avx512f,avx2,fma"))) inline __m256 halves(__m512 v) noexcept
{
    return _mm256_add_ps(_mm512_castps512_ps256(v),
                         _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// Below unity, sixteen taps a register where the processor has AVX-512. (GCC 12 takes the
// undefined source registers inside the AVX-512 intrinsics for uninitialised values.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Sixteen outputs a register: the window is three registers a channel and the weights are
// shifted into it by two-source permutes.
template <bool Stereo>
__attribute__((target("avx512f,avx2,fma"))) void
scatteredBlockAvx512(const PitchedSource& s, int64_t a, int32_t count, float* left,
                     float* right) noexcept
{
    const ScatterRun run = scatterRun(s, a, count);
    const ScatterTable& table = scatterTable();
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512 w0 = _mm512_setzero_ps(), w1 = w0, w2 = w0;
    __m512 l0 = w0, l1 = w0, l2 = w0;
    __m512 r0 = w0, r1 = w0, r2 = w0;
    int32_t row0 = 0;
    float step0 = 0.0f;
    int64_t window = scatterPlace(run, run.jlo, row0, step0);
    const auto flush = [&]() __attribute__((target("avx512f,avx2,fma")))
    {
        const int64_t lo = std::max<int64_t>(0, -window);
        const int64_t hi = std::min<int64_t>(16, count - window);
        if (lo < hi)
        {
            const __mmask16 nonzero = _mm512_cmp_ps_mask(w0, _mm512_setzero_ps(), _CMP_NEQ_OQ);
            const __m512 lv = _mm512_maskz_div_ps(nonzero, l0, w0);
            const __m512 rv = Stereo ? _mm512_maskz_div_ps(nonzero, r0, w0) : _mm512_setzero_ps();
            if (lo == 0 && hi == 16)
            {
                _mm512_storeu_ps(left + window, lv);
                _mm512_storeu_ps(right + window, rv);
            }
            else
            {
                alignas(64) float bl[16], br[16];
                _mm512_store_ps(bl, lv);
                _mm512_store_ps(br, rv);
                storeWindowPart(bl, br, window, lo, hi, left, right);
            }
        }
        w0 = w1, w1 = w2, w2 = _mm512_setzero_ps();
        l0 = l1, l1 = l2, l2 = _mm512_setzero_ps();
        r0 = r1, r1 = r2, r2 = _mm512_setzero_ps();
        window += 16;
    };
    eachScatterInput<16>(
        run, window, flush,
        [&](int64_t j, int32_t o, int32_t row,
            float step) __attribute__((target("avx512f,avx2,fma"))) {
            const __m512 u = _mm512_set1_ps(step);
            const float* ra = table.rows[row];
            const float* rb = table.rows[row + 1];
            const __m512 a0 = _mm512_load_ps(ra), a1 = _mm512_load_ps(ra + 16);
            const __m512 k0 = _mm512_fmadd_ps(_mm512_sub_ps(_mm512_load_ps(rb), a0), u, a0);
            const __m512 k1 = _mm512_fmadd_ps(_mm512_sub_ps(_mm512_load_ps(rb + 16), a1), u, a1);
            // Lane l of the three window registers takes weight l - o, 16 + l - o and 32 + l - o.
            const __m512i shift = _mm512_sub_epi32(iota, _mm512_set1_epi32(o));
            const auto above = static_cast<__mmask16>(0xffffu << o);
            const __m512 s0 = _mm512_maskz_permutexvar_ps(above, shift, k0);
            const __m512 s1 =
                _mm512_permutex2var_ps(k0, _mm512_add_epi32(shift, _mm512_set1_epi32(16)), k1);
            const __m512 s2 =
                _mm512_maskz_permutexvar_ps(static_cast<__mmask16>(~above), shift, k1);
            w0 = _mm512_add_ps(w0, s0), w1 = _mm512_add_ps(w1, s1), w2 = _mm512_add_ps(w2, s2);
            // Inputs outside the data weigh in the sums without signal.
            if (j >= 0 && j < s.frames)
            {
                const __m512 xl = _mm512_set1_ps(s.xl[j]);
                l0 = _mm512_fmadd_ps(s0, xl, l0), l1 = _mm512_fmadd_ps(s1, xl, l1);
                l2 = _mm512_fmadd_ps(s2, xl, l2);
                if constexpr (Stereo)
                {
                    const __m512 xr = _mm512_set1_ps(s.xr[j]);
                    r0 = _mm512_fmadd_ps(s0, xr, r0), r1 = _mm512_fmadd_ps(s1, xr, r1);
                    r2 = _mm512_fmadd_ps(s2, xr, r2);
                }
            }
        });
    while (window < count)
        flush();
}

template <bool Stereo>
__attribute__((target("avx512f,avx2,fma"))) void
pitchedBlockAvx512(const PitchedSource& s, int64_t a, int32_t count, float* left,
                   float* right) noexcept
{
    if (s.pitch > 1.0)
    {
        if (scatterReadable(s, a, count))
            scatteredBlockAvx512<Stereo>(s, a, count, left, right);
        else
            pitchedBlockPortable(s, a, count, left, right);
        return;
    }
    const PhaseTable& table = phaseTable();
    eachPhaseOutput(
        s, a, count, left, right,
        [&](int64_t first, int32_t row, float step, float& l,
            float& r) __attribute__((target("avx512f,avx2,fma"))) {
            const __m512 t = _mm512_set1_ps(step);
            const __m512 t0 = _mm512_fmadd_ps(_mm512_loadu_ps(table.steps[row]), t,
                                              _mm512_loadu_ps(table.rows[row]));
            const __m512 t1 = _mm512_fmadd_ps(_mm512_loadu_ps(table.steps[row] + 16), t,
                                              _mm512_loadu_ps(table.rows[row] + 16));
            const auto dot = [&](const float* x) __attribute__((target("avx512f,avx2,fma")))
            {
                return _mm512_fmadd_ps(t1, _mm512_loadu_ps(x + 16),
                                       _mm512_mul_ps(t0, _mm512_loadu_ps(x)));
            };
            const __m128 sums = lanesSum2(halves(dot(s.xl + first)),
                                          Stereo ? halves(dot(s.xr + first)) : _mm256_setzero_ps());
            l = _mm_cvtss_f32(sums);
            if constexpr (Stereo)
                r = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 1));
        });
}

#pragma GCC diagnostic pop
#endif

// At 1 / period of unity pitch (an octave or two down) every period-th output has the same
// phase, and its data position is one sample on: each of those interleaved runs is the data
// through fixed taps, read like the unity mode.
void periodicBlock(const PitchedSource& s, int64_t a, int32_t count, float* left,
                   float* right) noexcept
{
    const int32_t period = s.phasePeriod;
    float taps[kSampleKernelTaps];
    float run[kNoiseBlock];
    for (int32_t c = 0; c < period && c < count; ++c)
    {
        const int32_t outputs = (count - c + period - 1) / period;
        int64_t n = 0;
        phaseTaps(pitchedPosition(s, a + c), n, taps);
        fixedTapBlock(taps, s.xl, s.frames, n - kTapCentre, outputs, run);
        for (int32_t q = 0; q < outputs; ++q)
            left[c + q * period] = run[q];
        if (s.xr != nullptr)
            fixedTapBlock(taps, s.xr, s.frames, n - kTapCentre, outputs, run);
        for (int32_t q = 0; q < outputs; ++q)
            right[c + q * period] = s.xr != nullptr ? run[q] : 0.0f;
    }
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

void flushNoiseState(NoiseVoice& noise) noexcept
{
    if (std::fabs(noise.bandPass.s1) < 1e-30)
        noise.bandPass.s1 = 0.0;
    if (std::fabs(noise.bandPass.s2) < 1e-30)
        noise.bandPass.s2 = 0.0;
}
} // namespace

const PalvoroNQ::SincTable& samplePlaybackKernel()
{
    static const PalvoroNQ::SincTable kernel = makePlaybackKernel();
    return kernel;
}

int32_t sampleKernelLevel(int32_t requested) noexcept
{
    const int32_t level =
        requested < 0 ? detectedKernelLevel() : std::min(requested, detectedKernelLevel());
    kernelLevel.store(level, std::memory_order_relaxed);
    return level;
}

const float* samplePhaseRow(int32_t row)
{
    return phaseTable().rows[std::clamp(row, 0, kSamplePhaseRows - 1)];
}

void renderSampleVoice(const NqVoice& v, int64_t i, double& left, double& right) noexcept
{
    left = 0.0;
    right = 0.0;
    const VoiceStartParams& p = v.params;
    const NqSampleData* data = p.sample;
    if (data == nullptr || data->frames == 0)
        return;
    const auto frames = static_cast<int64_t>(data->frames);
    const double pitch = std::max(p.pitch, 1e-12);
    const double pos = v.unityPitch ? static_cast<double>(i + v.readOffset) + v.fracOffset
                                    : (static_cast<double>(i) - p.start) * p.pitch + p.alignOffset;
    if (!readablePosition(pos))
        return;
    const double e = voiceEnvelope(v.envelope, pos / (pitch * p.sampleRate));
    if (e <= 0.0)
        return;
    const float* l = data->channelData[0].data();
    const float* r = v.stereo ? data->channelData[1].data() : nullptr;
    if (v.unityPitch)
    {
        const int64_t n = i + v.readOffset;
        left = tapSum(v.taps, l, frames, n) * e;
        if (r != nullptr)
            right = tapSum(v.taps, r, frames, n) * e;
        return;
    }
    float a = 0.0f, b = 0.0f;
    pitchedBlock(pitchedSource(v), i, 1, &a, &b);
    left = a * e;
    right = b * e;
}

void RoundRobinState::reset() noexcept
{
    std::fill(std::begin(counter), std::end(counter), 0);
    std::fill(std::begin(lastPick), std::end(lastPick), -1);
}

int32_t selectZones(const NqKitSlotView& slot, double v, int32_t zoneIndex[2],
                    double weight[2]) noexcept
{
    const double w = std::max(slot.velocityCrossfade, 0.0) * 0.5;
    int32_t n = 0;
    for (int32_t k = 0; k < slot.zoneCount && n < 2; ++k)
    {
        const NqZoneView& z = slot.zones[k];
        if (z.sampleCount <= 0)
            continue;
        const double b0 = z.velLow - 0.5;
        const double b1 = z.velHigh + 0.5;
        if (w > 0.0)
        {
            if (!(b0 - w <= v && v <= b1 + w))
                continue;
            double h = 1.0;
            // The lowest zone's edge at 1 and the highest zone's edge at 127 never fade.
            if (z.velLow >= 2 && v < b0 + w)
                h = std::min(std::sin(std::clamp((v - (b0 - w)) / (2.0 * w), 0.0, 1.0) *
                                      std::numbers::pi * 0.5),
                             1.0);
            if (z.velHigh < 127 && v > b1 - w)
                h = std::min(h, std::cos(std::clamp((v - (b1 - w)) / (2.0 * w), 0.0, 1.0) *
                                         std::numbers::pi * 0.5));
            if (h > 1e-6)
            {
                zoneIndex[n] = k;
                weight[n] = h;
                ++n;
            }
        }
        else if (b0 <= v && v <= b1)
        {
            zoneIndex[n] = k;
            weight[n] = 1.0;
            ++n;
        }
    }
    if (n > 0)
        return n;
    int32_t nearest = -1;
    double best = 0.0;
    for (int32_t k = 0; k < slot.zoneCount; ++k)
    {
        const NqZoneView& z = slot.zones[k];
        if (z.sampleCount <= 0)
            continue;
        const double d = v < z.velLow ? z.velLow - v : (v > z.velHigh ? v - z.velHigh : 0.0);
        if (nearest < 0 || d < best)
        {
            nearest = k;
            best = d;
        }
    }
    if (nearest < 0)
        return 0;
    zoneIndex[0] = nearest;
    weight[0] = 1.0;
    return 1;
}

int32_t chooseVariation(RoundRobinState& state, int32_t zoneIndex, int32_t count, bool random,
                        uint64_t r) noexcept
{
    if (count <= 1)
        return 0;
    const auto z = static_cast<std::size_t>(static_cast<uint32_t>(zoneIndex) %
                                            static_cast<uint32_t>(kNqRoundRobinZones));
    const auto c = static_cast<uint64_t>(count);
    int32_t i = 0;
    if (random)
    {
        i = static_cast<int32_t>(r % c);
        if (i == state.lastPick[z])
            i = static_cast<int32_t>((static_cast<uint64_t>(i) + ((r >> 32) % (c - 1)) + 1) % c);
    }
    else
    {
        i = static_cast<int32_t>(static_cast<uint32_t>(state.counter[z]) % c);
        state.counter[z] = static_cast<int32_t>((static_cast<uint64_t>(i) + 1) % c);
    }
    state.lastPick[z] = i;
    return i;
}

void startVoice(NqVoice& voice, const VoiceStartParams& p, uint64_t serial,
                uint64_t kitGeneration) noexcept
{
    voice.params = p;
    voice.active = true;
    voice.serial = serial;
    voice.kitGeneration = kitGeneration;
    voice.fadeStart = 0.0;
    voice.fadeLength = 0.0;
    voice.stereo = false;
    voice.unityPitch = false;
    voice.phasePeriod = 0;
    voice.envelope = NqEnvelope{p.attack, p.hold, p.decay, p.holdFull, p.decayNatural};
    initEnvelopeRun(voice.envelopeRun, voice.envelope, p.sampleRate);

    designFilterCascade(voice.filterL, p.sampleRate, p.highPassHz, p.lowPassHz, false);
    designFilterCascade(voice.filterR, p.sampleRate, p.highPassHz, p.lowPassHz, false);

    // Equal-power pan, unity at the centre, for one-channel sources; linear balance for
    // two-channel samples.
    const double pan = std::clamp(p.pan, -1.0, 1.0);
    const double theta = (pan + 1.0) * std::numbers::pi * 0.25;
    voice.panL = std::cos(theta) * p.gain * std::numbers::sqrt2;
    voice.panR = std::sin(theta) * p.gain * std::numbers::sqrt2;
    voice.balL = (pan > 0.0 ? 1.0 - pan : 1.0) * p.gain;
    voice.balR = (pan >= 0.0 ? 1.0 : pan + 1.0) * p.gain;

    voice.duration = envelopeDuration(voice.envelope);

    switch (p.source)
    {
    case kNqSourceTone:
        setupToneVoice(
            voice.tone,
            NqToneSettings{p.toneStartHz, p.toneEndHz, p.pitchTime, p.pitchCurve, p.toneDrive},
            p.sampleRate, p.pitch);
        voice.firstSample = ceilToSample(p.start);
        voice.endSample = endAfter(voice.duration, p.sampleRate, p.start);
        break;
    case kNqSourceNoise:
    {
        const double w = p.noiseWidthOct;
        const double bw = p.noiseFreqHz * (std::exp2(w * 0.5) - std::exp2(-w * 0.5));
        const double clickGain =
            std::clamp(p.sampleRate / (2.0 * std::numbers::pi * std::max(bw, 10.0)), 1.0, 200.0);
        NoiseVoice& noise = voice.noise;
        initNoiseVoice(noise, p.noiseSeed, p.sampleRate, p.noiseFreqHz * p.pitch, w, p.click,
                       clickGain);
        noise.start = p.start;
        noise.clickTime = ceilToSample(p.start);
        noise.envelope = voice.envelope;
        noise.envelopeRun = voice.envelopeRun;
        noise.clickEnvelope = voiceEnvelope(voice.envelope, 1.0 / p.sampleRate);
        voice.firstSample = noise.clickTime - kClickHalfWidth;
        const int64_t end = endAfter(voice.duration, p.sampleRate, p.start);
        voice.endSample = end > kNqEndlessVoice - 2 * kClickHalfWidth ? kNqEndlessVoice
                                                                      : end + 2 * kClickHalfWidth;
        break;
    }
    default:
    {
        // Sample (or an unknown source): without sample data the voice ends where it begins.
        const NqSampleData* data = p.source == kNqSourceSample ? p.sample : nullptr;
        const double l = std::max(p.pitch, 0.001);
        voice.stereo = data != nullptr && data->channels == 2 &&
                       data->channelData[1].size() >= data->channelData[0].size();
        voice.firstSample = ceilToSample(p.start - p.alignOffset / l);
        voice.endSample = voice.firstSample;
        if (data == nullptr || data->frames == 0)
            break;
        // Where the data plus the kernel's half-width (stretched when pitched up) has passed.
        voice.endSample = ceilToSample(
            (std::max(l, 1.0) * 16.0 + static_cast<double>(data->frames) - p.alignOffset) / l +
            p.start);
        voice.unityPitch = std::fabs(l - 1.0) < 1e-12;
        if (voice.unityPitch)
        {
            const double v = static_cast<double>(voice.firstSample) - p.start + p.alignOffset;
            const double whole = std::floor(v);
            voice.readOffset = floorToSample(whole) - voice.firstSample;
            voice.fracOffset = v - whole;
            kernelTaps(voice.fracOffset, voice.taps);
        }
        else if (p.pitch > 0.0)
        {
            const double period = std::round(1.0 / p.pitch);
            if (period >= 2.0 && period <= 16.0 && p.pitch * period == 1.0)
                voice.phasePeriod = static_cast<int32_t>(period);
        }
        break;
    }
    }
    voice.renderPos = std::max(voice.firstSample, p.now);

    // A noise voice that starts late runs its filters over the missed samples, so that they hold
    // what they would hold had it started on time.
    if (p.source == kNqSourceNoise)
    {
        double discarded[kNoiseBlock];
        for (int64_t i = voice.firstSample; i < voice.renderPos; i += kNoiseBlock)
            renderNoiseBlock(
                voice.noise, i,
                static_cast<int32_t>(std::min<int64_t>(voice.renderPos - i, kNoiseBlock)),
                discarded);
    }
}

void fadeOutVoice(NqVoice& voice, double at, double length) noexcept
{
    if (!voice.active)
        return;
    if (voice.fadeLength <= 0.0 || voice.fadeStart + voice.fadeLength > at + length)
    {
        voice.fadeStart = at;
        voice.fadeLength = std::max(length, 1.0);
    }
}

void NqVoices::prepare(double sampleRate)
{
    sampleRate_ = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    prepareToneNoiseTables();
    // Built (and the processor's kernels chosen) here, never on the audio thread.
    (void)samplePlaybackKernel();
    (void)phaseTable();
    (void)scatterTable();
    int32_t unset = -1;
    kernelLevel.compare_exchange_strong(unset, detectedKernelLevel(), std::memory_order_relaxed);
}

void NqVoices::reset() noexcept
{
    stopAll();
    serialCounter_ = 0;
    stoppedHitCounter_ = 0;
    resetRoundRobin();
}

void NqVoices::resetRoundRobin() noexcept
{
    for (RoundRobinState& r : roundRobin_)
        r.reset();
}

uint64_t NqVoices::hitSeed(const VoiceTriggerContext& c, int64_t hitPos) noexcept
{
    if (c.transportPlaying)
        return (static_cast<uint64_t>(c.projectPosition) +
                (static_cast<uint64_t>(hitPos) - static_cast<uint64_t>(c.chunkStart))) ^
               0x5deece66dULL;
    ++stoppedHitCounter_;
    return (stoppedHitCounter_ | (uint64_t{1} << 61)) * 2;
}

bool NqVoices::triggerVoices(const VoiceTriggerContext& c, double timeBase, int64_t hitPos,
                             double velocityCurve, double velocity, int64_t now,
                             NqMidiOutput* midi) noexcept
{
    const NqSettings& s = *c.settings;
    const double fs = c.sampleRate;
    const uint64_t m = hitSeed(c, hitPos);
    bool late = false;

    bool anySolo = false;
    for (int32_t j = 0; j < kNqLayerCount; ++j)
        anySolo = anySolo || (s.layers[j].enabled && s.layers[j].solo);

    for (int32_t j = 0; j < kNqLayerCount; ++j)
    {
        const NqLayerSettings& layer = s.layers[j];
        if (!layer.enabled || layer.mute || (anySolo && !layer.solo))
            continue;

        const uint64_t d =
            splitMix64(splitMix64(splitMix64(m) ^ c.humaniseSeed) ^ static_cast<uint64_t>(j));
        const double levelRand = unitSigned(splitMix64(d ^ 1)) * s.humaniseLevelDb;
        const double pitchRand = unitSigned(splitMix64(d ^ 2));
        // Phase-aligned layering keeps the exact onset; humanised timing would smear it.
        const double timeRand =
            (s.mode == 0 && s.phaseAlign) ? 0.0 : unitSigned(splitMix64(d ^ 3)) * s.humaniseTimeMs;
        const double start =
            (layer.nudgeMs + s.nudgeMs + timeRand) * fs * 0.001 + (c.lookahead + timeBase);
        const double gainDb = layer.levelDb -
                              (1.0 - std::clamp(velocityCurve, 0.0, 1.0)) * layer.velRangeDb +
                              levelRand;
        const double polarity = layer.invert ? -1.0 : 1.0;
        const double pitch =
            std::exp2(layer.tuneSemitones / 12.0 + pitchRand * s.humanisePitchCents / 1200.0);

        VoiceStartParams p;
        p.source = layer.source;
        p.start = start;
        p.now = now;
        p.sampleRate = fs;
        p.pan = layer.pan;
        p.highPassHz = layer.hpHz;
        p.lowPassHz = layer.lpHz;
        p.attack = layer.attackMs * 0.001;
        p.hold = layer.holdMs * 0.001;
        p.decay = layer.decayMs * 0.001;
        p.holdFull = layer.holdFull;
        p.decayNatural = layer.decayNatural;
        p.pitch = pitch;
        if (layer.source == kNqSourceTone || layer.source == kNqSourceNoise)
        {
            p.toneStartHz = layer.toneStartHz;
            p.toneEndHz = layer.toneEndHz;
            p.pitchTime = layer.pitchTimeMs * 0.001;
            p.pitchCurve = layer.pitchCurve;
            p.toneDrive = layer.toneDrive;
            p.noiseFreqHz = layer.noiseFreqHz;
            p.noiseWidthOct = layer.noiseWidthOct;
            p.click = layer.click;
        }

        if (layer.choke)
            chokeLayer(j, start);

        if (layer.source == kNqSourceTone || layer.source == kNqSourceNoise)
        {
            p.gain = std::pow(10.0, gainDb * 0.05) * polarity;
            p.noiseSeed = splitMix64(d ^ 5);
            late = allocateVoice(j, p, c.kitGeneration) || late;
        }
        else if (layer.source == kNqSourceSample && c.kit != nullptr && c.kit->slots[j].playable)
        {
            const NqKitSlotView& slot = c.kit->slots[j];
            int32_t zoneIndex[2] = {0, 0};
            double weight[2] = {0.0, 0.0};
            const int32_t n = selectZones(slot, velocity, zoneIndex, weight);
            const uint64_t r = splitMix64(d ^ 4);
            for (int32_t k = 0; k < n; ++k)
            {
                const NqZoneView& zone = slot.zones[zoneIndex[k]];
                const int32_t index =
                    chooseVariation(roundRobin_[j], zoneIndex[k], zone.sampleCount, slot.random, r);
                const NqZoneSample& zs = zone.samples[index];
                p.sample = zs.sample;
                p.alignOffset = zs.alignOffset;
                p.gain = std::pow(10.0, gainDb * 0.05) * polarity * zs.gain * weight[k];
                late = allocateVoice(j, p, c.kitGeneration) || late;
            }
        }
    }

    if (s.midiOut && midi != nullptr)
    {
        const int64_t t = floorToSample(timeBase + c.lookahead + s.nudgeMs * fs * 0.001);
        if (t < now)
            late = true;
        midi->scheduleMidiNote(std::max(t, now), velocity);
    }
    return late;
}

bool NqVoices::allocateVoice(int32_t layer, const VoiceStartParams& p,
                             uint64_t kitGeneration) noexcept
{
    NqVoice* pool = voices_[layer];
    int32_t oldestActive = -1;
    int32_t oldestSteady = -1; // oldest active voice that is not fading
    int32_t steadyCount = 0;
    int32_t firstInactive = -1;
    for (int32_t i = 0; i < kNqVoicesPerLayer; ++i)
    {
        const NqVoice& v = pool[i];
        if (!v.active)
        {
            if (firstInactive < 0)
                firstInactive = i;
            continue;
        }
        if (oldestActive < 0 || v.serial < pool[oldestActive].serial)
            oldestActive = i;
        if (v.fadeLength <= 0.0)
        {
            ++steadyCount;
            if (oldestSteady < 0 || v.serial < pool[oldestSteady].serial)
                oldestSteady = i;
        }
    }
    if (steadyCount > 7)
        fadeOutVoice(pool[oldestSteady], static_cast<double>(p.now),
                     std::max(p.sampleRate * 0.002, 1.0));

    int32_t target = firstInactive;
    if (target < 0)
    {
        target = oldestActive;
        pool[target].active = false;
    }
    startVoice(pool[target], p, ++serialCounter_, kitGeneration);

    double lead = 0.0;
    if (p.source == kNqSourceNoise)
        lead = kClickHalfWidth;
    else if (p.source == kNqSourceSample)
        lead = p.alignOffset / std::max(p.pitch, 0.001);
    return ceilToSample(p.start - lead) < p.now;
}

void NqVoices::chokeLayer(int32_t layer, double at) noexcept
{
    const double length = std::max(sampleRate_ * 0.01, 1.0);
    for (NqVoice& v : voices_[layer])
        if (v.active && v.params.start < at)
            fadeOutVoice(v, at, length);
}

void NqVoices::renderSynthetic(NqVoice& v, int64_t chunkStart, int64_t from, int64_t to,
                               double* left, double* right) noexcept
{
    const VoiceStartParams& p = v.params;
    double* y = scratch_;
    for (int64_t a = from; a < to; a += kNoiseBlock)
    {
        const auto n = static_cast<int32_t>(std::min<int64_t>(to - a, kNoiseBlock));
        if (p.source == kNqSourceTone)
        {
            renderToneBlock(v.tone, p.start, a, n, y);
            applyEnvelope(v.envelopeRun, v.envelope, p.start, p.sampleRate, a, n, y);
        }
        else
        {
            renderNoiseBlock(v.noise, a, n, y);
        }
        if (v.filterL.count > 0)
            for (int32_t m = 0; m < n; ++m)
                y[m] = processCascade(v.filterL, y[m]);
        if (v.fadeLength > 0.0)
            for (int32_t m = 0; m < n; ++m)
            {
                const double into = static_cast<double>(a + m) - v.fadeStart;
                if (into > 0.0)
                    y[m] *= 1.0 - into / v.fadeLength;
            }
        double* l = left + (a - chunkStart);
        if (right != nullptr)
        {
            double* r = right + (a - chunkStart);
            for (int32_t m = 0; m < n; ++m)
            {
                l[m] += y[m] * v.panL;
                r[m] += y[m] * v.panR;
            }
        }
        else
        {
            for (int32_t m = 0; m < n; ++m)
                l[m] += y[m] * p.gain;
        }
    }
}

void NqVoices::renderSampleRange(NqVoice& v, int64_t chunkStart, int64_t from, int64_t to,
                                 double* left, double* right) noexcept
{
    const VoiceStartParams& p = v.params;
    const NqSampleData* data = p.sample;
    if (data == nullptr || data->frames == 0 || from >= to)
        return;
    const auto frames = static_cast<int64_t>(data->frames);
    const float* xl = data->channelData[0].data();
    const float* xr = v.stereo ? data->channelData[1].data() : nullptr;
    const double pitch = std::max(p.pitch, 1e-12);
    // The envelope's time zero is the start of the data, not the aligned onset.
    const double dataStart = p.start - p.alignOffset / pitch;
    const PitchedSource source = pitchedSource(v);

    for (int64_t a = from; a < to; a += kNoiseBlock)
    {
        const auto n = static_cast<int32_t>(std::min<int64_t>(to - a, kNoiseBlock));
        if (v.unityPitch)
        {
            const int64_t first = a + v.readOffset - kTapCentre;
            fixedTapBlock(v.taps, xl, frames, first, n, sampleL_);
            if (xr != nullptr)
                fixedTapBlock(v.taps, xr, frames, first, n, sampleR_);
        }
        else
        {
            pitchedBlock(source, a, n, sampleL_, sampleR_);
        }
        double* l = left + (a - chunkStart);
        double* r = right != nullptr ? right + (a - chunkStart) : nullptr;
        const bool filtered = v.filterL.count > 0;
        // The common case: past the attack of an endless envelope (Hold "Full" or Decay
        // "Natural") the gain is 1; without a fade or filters only the output gains remain.
        const bool endless = v.envelope.holdFull || v.envelope.decayNatural;
        const bool flat =
            endless && (static_cast<double>(a) - dataStart) / p.sampleRate >= v.envelope.attack;
        if (flat && v.fadeLength <= 0.0 && !filtered)
        {
            if (xr != nullptr && r != nullptr)
                for (int32_t m = 0; m < n; ++m)
                {
                    l[m] += sampleL_[m] * v.balL;
                    r[m] += sampleR_[m] * v.balR;
                }
            else if (xr != nullptr)
                for (int32_t m = 0; m < n; ++m)
                    l[m] += (static_cast<double>(sampleL_[m]) + sampleR_[m]) * 0.5 * p.gain;
            else if (r != nullptr)
                for (int32_t m = 0; m < n; ++m)
                {
                    l[m] += sampleL_[m] * v.panL;
                    r[m] += sampleL_[m] * v.panR;
                }
            else
                for (int32_t m = 0; m < n; ++m)
                    l[m] += sampleL_[m] * p.gain;
            continue;
        }

        double* gain = scratch_;
        for (int32_t m = 0; m < n; ++m)
            gain[m] = 1.0;
        if (!flat)
            applyEnvelope(v.envelopeRun, v.envelope, dataStart, p.sampleRate, a, n, gain);
        // The fade applies after the filters, the envelope before them.
        double* fade = fade_;
        for (int32_t m = 0; m < n; ++m)
            fade[m] = 1.0;
        if (v.fadeLength > 0.0)
            for (int32_t m = 0; m < n; ++m)
            {
                const double into = static_cast<double>(a + m) - v.fadeStart;
                if (into > 0.0)
                    fade[m] = 1.0 - into / v.fadeLength;
            }

        if (xr != nullptr)
        {
            for (int32_t m = 0; m < n; ++m)
            {
                double yl = sampleL_[m] * gain[m];
                double yr = sampleR_[m] * gain[m];
                if (filtered)
                {
                    yl = processCascade(v.filterL, yl);
                    yr = processCascade(v.filterR, yr);
                }
                yl *= fade[m];
                yr *= fade[m];
                if (r != nullptr)
                {
                    l[m] += yl * v.balL;
                    r[m] += yr * v.balR;
                }
                else
                {
                    // A mono bus hears both channels; pan does not apply, as for mono sources.
                    l[m] += (yl + yr) * 0.5 * p.gain;
                }
            }
            continue;
        }
        for (int32_t m = 0; m < n; ++m)
        {
            double y = sampleL_[m] * gain[m];
            if (filtered)
                y = processCascade(v.filterL, y);
            y *= fade[m];
            if (r != nullptr)
            {
                l[m] += y * v.panL;
                r[m] += y * v.panR;
            }
            else
            {
                l[m] += y * p.gain;
            }
        }
    }
}

void NqVoices::render(int64_t chunkStart, int32_t count, double* left, double* right) noexcept
{
    const int64_t chunkEnd = chunkStart + count;
    for (int32_t layer = 0; layer < kNqLayerCount; ++layer)
    {
        int32_t active = 0;
        for (NqVoice& v : voices_[layer])
        {
            if (!v.active)
                continue;
            const VoiceStartParams& p = v.params;
            const int64_t from = std::max(v.renderPos, chunkStart);
            int64_t to = std::min(v.endSample, chunkEnd);
            // A fade that completes in this chunk ends the voice at its first sample past the
            // fade.
            bool faded = false;
            if (v.fadeLength > 0.0)
                for (int64_t i = from; i < to; ++i)
                    if (static_cast<double>(i) - v.fadeStart >= v.fadeLength)
                    {
                        faded = true;
                        to = i;
                        break;
                    }
            if (p.source == kNqSourceTone || p.source == kNqSourceNoise)
                renderSynthetic(v, chunkStart, from, to, left, right);
            else
                renderSampleRange(v, chunkStart, from, to, left, right);
            if (faded)
            {
                v.active = false;
                continue;
            }
            // Only a loop that ran moves the position: a voice that starts after this chunk
            // keeps its start for the next one.
            if (to > from)
                v.renderPos = to;
            flushCascadeState(v.filterL);
            flushCascadeState(v.filterR);
            if (p.source == kNqSourceNoise)
                flushNoiseState(v.noise);
            if (v.renderPos < v.endSample)
                ++active;
            else
                v.active = false;
        }
        activeCount_[layer] = active;
    }
}

void NqVoices::stopAll() noexcept
{
    for (auto& pool : voices_)
        for (NqVoice& v : pool)
            v.active = false;
    std::fill(std::begin(activeCount_), std::end(activeCount_), 0);
}

void NqVoices::stopVoicesStartingAfter(int64_t now) noexcept
{
    for (auto& pool : voices_)
        for (NqVoice& v : pool)
            if (v.active && v.params.start > static_cast<double>(now))
                v.active = false;
}

void NqVoices::fadeKitGeneration(uint64_t generation, double at, double length) noexcept
{
    for (auto& pool : voices_)
        for (NqVoice& v : pool)
            if (v.active && v.params.source == kNqSourceSample && v.kitGeneration == generation)
                fadeOutVoice(v, at, length);
}

bool NqVoices::hasSampleVoicesOf(uint64_t generation) const noexcept
{
    for (const auto& pool : voices_)
        for (const NqVoice& v : pool)
            if (v.active && v.params.source == kNqSourceSample && v.kitGeneration == generation)
                return true;
    return false;
}

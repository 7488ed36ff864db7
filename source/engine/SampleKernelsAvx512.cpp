// The AVX-512 forms of the playback kernels, chosen at run time on processors that have them.
#include "engine/SampleKernels.h"

#include <algorithm>

#if defined(__x86_64__)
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

namespace
{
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
} // namespace

namespace
{
// Below unity, sixteen outputs at a time: their places found in two registers of positions,
// each output's taps blended from its phase row and step in registers and multiplied into the
// data, and the sixteen sums of products reduced together by a tree of shuffles, so that no
// output pays a horizontal sum of its own.
using Group16 = PhaseGroup<16>;

// The sixteen products of one output's taps (a row plus its steps times the step between rows)
// with its data, in the two halves of a register, for each channel.
struct Partials
{
    __m512 l, r;
};

template <bool Stereo>
__attribute__((target("avx512f,avx2,fma"))) inline Partials
phasePartials(const PhaseRow& row, float step, const float* xl, const float* xr) noexcept
{
    const __m512 t = _mm512_set1_ps(step);
    const __m512 t0 = _mm512_fmadd_ps(_mm512_loadu_ps(row.steps), t, _mm512_loadu_ps(row.taps));
    const __m512 t1 =
        _mm512_fmadd_ps(_mm512_loadu_ps(row.steps + 16), t, _mm512_loadu_ps(row.taps + 16));
    const auto dot = [&](const float* x) __attribute__((target("avx512f,avx2,fma")))
    {
        return _mm512_fmadd_ps(t1, _mm512_loadu_ps(x + 16), _mm512_mul_ps(t0, _mm512_loadu_ps(x)));
    };
    return Partials{dot(xl), Stereo ? dot(xr) : _mm512_setzero_ps()};
}

// Two registers of partial sums to one: each level adds the halves, the quarters, then pairs
// and neighbours of two registers' lanes.
template <int32_t Level>
__attribute__((target("avx512f,avx2,fma"))) inline __m512 fold(__m512 a, __m512 b) noexcept
{
    if constexpr (Level == 0)
        return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xee));
    else if constexpr (Level == 1)
        return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x88), _mm512_shuffle_f32x4(a, b, 0xdd));
    else
        return _mm512_add_ps(_mm512_shuffle_ps(a, b, 0x88), _mm512_shuffle_ps(a, b, 0xdd));
}

template <int32_t Level, bool Stereo>
__attribute__((target("avx512f,avx2,fma"))) inline Partials fold(const Partials& a,
                                                                 const Partials& b) noexcept
{
    return Partials{fold<Level>(a.l, b.l), Stereo ? fold<Level>(a.r, b.r) : a.r};
}

template <bool Stereo>
__attribute__((target("avx512f,avx2,fma"))) void group16(const PitchedSource& s,
                                                         const PhaseTable& table, const Group16& g,
                                                         float* left, float* right) noexcept
{
    const auto* rows = reinterpret_cast<const char*>(table.rows);
    const auto* xl = reinterpret_cast<const char*>(s.xl);
    // One-channel data reads no right channel (and offsets no null pointer).
    const auto* xr = reinterpret_cast<const char*>(Stereo ? s.xr : s.xl);
    const auto one = [&](int32_t q) __attribute__((target("avx512f,avx2,fma")))
    {
        return phasePartials<Stereo>(*reinterpret_cast<const PhaseRow*>(rows + g.row[q]), g.step[q],
                                     reinterpret_cast<const float*>(xl + g.first[q]),
                                     reinterpret_cast<const float*>(xr + g.first[q]));
    };
    const auto two = [&](int32_t q) __attribute__((target("avx512f,avx2,fma")))
    {
        return fold<0, Stereo>(one(q), one(q + 1));
    };
    const auto four = [&](int32_t q) __attribute__((target("avx512f,avx2,fma")))
    {
        return fold<1, Stereo>(two(q), two(q + 2));
    };
    const auto eight = [&](int32_t q) __attribute__((target("avx512f,avx2,fma")))
    {
        return fold<2, Stereo>(four(q), four(q + 4));
    };
    const Partials all = fold<2, Stereo>(eight(0), eight(8));
    // Lane 4i + j now holds output i + 4j.
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    _mm512_storeu_ps(left, _mm512_permutexvar_ps(order, all.l));
    _mm512_storeu_ps(right, Stereo ? _mm512_permutexvar_ps(order, all.r) : _mm512_setzero_ps());
}
} // namespace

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
    eachPhaseGroup<16>(
        s, table, a, count, left, right,
        [&](int64_t i0, Group16 & g)
            __attribute__((target("avx512f,avx2,fma"))) { return planPhaseGroup(s, i0, g); },
        [&](const Group16& g, float* l, float* r)
            __attribute__((target("avx512f,avx2,fma"))) { group16<Stereo>(s, table, g, l, r); },
        [&](int64_t first, int32_t row, float step, float& l, float& r)
            __attribute__((target("avx512f,avx2,fma"))) {
                const Partials p = phasePartials<Stereo>(table.rows[row], step, s.xl + first,
                                                         (Stereo ? s.xr : s.xl) + first);
                const __m128 sums = lanesSum2(halves(p.l), halves(p.r));
                l = _mm_cvtss_f32(sums);
                if constexpr (Stereo)
                    r = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 1));
            });
}

template void pitchedBlockAvx512<false>(const PitchedSource&, int64_t, int32_t, float*,
                                        float*) noexcept;
template void pitchedBlockAvx512<true>(const PitchedSource&, int64_t, int32_t, float*,
                                       float*) noexcept;

#pragma GCC diagnostic pop
#endif

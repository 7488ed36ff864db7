// The AVX2 with FMA forms of the playback kernels, chosen at run time on processors that have
// them (the build targets baseline x86-64).
#include "engine/SampleKernels.h"

#include <algorithm>

#if defined(__x86_64__)
// Turns source samples into output samples by sums of products with 32 weights, eight outputs at a
// time where it can. fixedTapsAvx2 uses one set of taps for the whole block: out[m] sums taps[k] *
// base[m + k], so base must be readable for count + kSampleKernelTaps - 1 floats and must not
// overlap out. pitchedBlockAvx2 picks between two paths by pitch. Above 1.0 each input is
// scattered over the outputs it reaches and divided by the summed weights; otherwise each output
// gathers its own inputs with taps blended from a phase table. Both pitched paths write left and
// right, with zeros on the right for one-channel vector output.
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
    // The remainder steps down in width: a count of 45 takes one pass of 32, one of 8 here and
    // five single outputs below.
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

namespace
{
// Eight outputs a register: the window is five registers a channel and the weights are shifted
// into it by a permute of each weight register and a blend with its neighbour.
template <bool Stereo>
__attribute__((target("avx2,fma"))) void scatteredBlockAvx2(const PitchedSource& s, int64_t a,
                                                            int32_t count, float* left,
                                                            float* right) noexcept
{
    // Four registers hold the 32 weights of an input; shifted by up to seven lanes they reach lane
    // 38, which needs a fifth.
    constexpr int32_t kRegs = 5;
    const ScatterRun run = scatterRun(s, a, count);
    const ScatterTable& table = scatterTable();
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256 w[kRegs], l[kRegs], r[kRegs];
    for (int32_t q = 0; q < kRegs; ++q)
        w[q] = l[q] = r[q] = _mm256_setzero_ps();
    int32_t row0 = 0;
    float step0 = 0.0f;
    // window is the output index of lane 0 of w[0]. It can be negative, because the first inputs
    // may also weigh on outputs before the block. Only the position is wanted here, not the row
    // and step.
    int64_t window = scatterPlace(run, run.jlo, row0, step0);
    // Finishes the oldest eight outputs, then moves the window on by eight. It must run only once
    // no later input can still add to w[0], since those sums are dropped afterwards.
    const auto flush = [&]() __attribute__((target("avx2,fma")))
    {
        // Lanes lo to hi - 1 fall inside the block. With count 20, window -5 gives 5 to 8 and
        // window 16 gives 0 to 4; window -8 gives an empty range, so nothing is stored but the
        // registers still shift.
        const int64_t lo = std::max<int64_t>(0, -window);
        const int64_t hi = std::min<int64_t>(8, count - window);
        if (lo < hi)
        {
            // An output that no weight reached would be 0 / 0; the mask turns that NaN into
            // silence.
            const __m256 nonzero = _mm256_cmp_ps(w[0], _mm256_setzero_ps(), _CMP_NEQ_OQ);
            const __m256 lv = _mm256_and_ps(nonzero, _mm256_div_ps(l[0], w[0]));
            const __m256 rv =
                Stereo ? _mm256_and_ps(nonzero, _mm256_div_ps(r[0], w[0])) : _mm256_setzero_ps();
            // A whole register is stored directly only when all eight lanes lie in the block;
            // otherwise it would write outside left and right.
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
            // The permute reads only the low three bits of each index, so the shift wraps. For o =
            // 3 the indices -3, -2, -1, 0 to 4 select weights 5, 6, 7, 0 to 4. The lanes below o
            // then hold wrapped weights, which the blend replaces with those of the previous
            // register. This relies on o being 0 to 7.
            const __m256i shift = _mm256_sub_epi32(iota, _mm256_set1_epi32(o));
            const __m256 below =
                _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(o), iota));
            __m256 prev = _mm256_setzero_ps();
            __m256 sh[kRegs];
            for (int32_t q = 0; q < 4; ++q)
            {
                // Weights are interpolated between two neighbouring rows, so row + 1 must exist
                // too, and the aligned loads need rows on 32-byte boundaries.
                const __m256 ka = _mm256_load_ps(table.rows[row] + 8 * q);
                const __m256 k = _mm256_fmadd_ps(
                    _mm256_sub_ps(_mm256_load_ps(table.rows[row + 1] + 8 * q), ka), u, ka);
                const __m256 p = _mm256_permutevar8x32_ps(k, shift);
                sh[q] = _mm256_blendv_ps(p, prev, below);
                prev = p;
            }
            // The last o weights spill into the fifth register; with o = 0 it stays zero.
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
    // Outputs still in the window after the last input are complete, so they are written out here.
    while (window < count)
        flush();
}

// Below unity, eight outputs at a time, as in the AVX-512 form: places found in registers of
// positions, taps blended in registers, and the eight sums of products reduced together.
using Group8 = PhaseGroup<8>;

// One output's taps times its data, as eight partial sums a channel.
struct Partials
{
    __m256 l, r;
};

// Blends the taps as row.taps + step * row.steps, then multiplies them with 32 consecutive floats
// from xl and, for stereo, xr. The lanes are left unsummed so that group8 can reduce eight outputs
// together.
template <bool Stereo>
__attribute__((target("avx2,fma"))) inline Partials
phasePartials(const PhaseRow& row, float step, const float* xl, const float* xr) noexcept
{
    const __m256 t = _mm256_set1_ps(step);
    __m256 taps[4];
    for (int32_t g = 0; g < 4; ++g)
        taps[g] = _mm256_fmadd_ps(_mm256_loadu_ps(row.steps + 8 * g), t,
                                  _mm256_loadu_ps(row.taps + 8 * g));
    // Two independent chains of products per channel.
    const auto dot = [&](const float* x) __attribute__((target("avx2,fma")))
    {
        const __m256 p0 = _mm256_mul_ps(taps[0], _mm256_loadu_ps(x));
        const __m256 p1 = _mm256_mul_ps(taps[1], _mm256_loadu_ps(x + 8));
        const __m256 p2 = _mm256_fmadd_ps(taps[2], _mm256_loadu_ps(x + 16), p0);
        const __m256 p3 = _mm256_fmadd_ps(taps[3], _mm256_loadu_ps(x + 24), p1);
        return _mm256_add_ps(p2, p3);
    };
    return Partials{dot(xl), Stereo ? dot(xr) : _mm256_setzero_ps()};
}

// Eight registers of partial sums, one an output, to one register of their sums in order.
__attribute__((target("avx2,fma"))) inline __m256 sum8(const __m256* v) noexcept
{
    // Two levels of hadd work within each 128-bit half, so a holds the low-half sums of v[0] to
    // v[3] followed by their high-half sums. The permutes pair low with low and high with high,
    // and the add gives the totals in order 0 to 7.
    const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
    const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}

template <bool Stereo>
__attribute__((target("avx2,fma"))) void group8(const PitchedSource& s, const PhaseTable& table,
                                                const Group8& g, float* left, float* right) noexcept
{
    // g.row and g.first are added to char pointers, so they are byte offsets, not indices: a start
    // at float 10 is an offset of 40.
    const auto* rows = reinterpret_cast<const char*>(table.rows);
    const auto* xl = reinterpret_cast<const char*>(s.xl);
    // One-channel data reads no right channel (and offsets no null pointer).
    const auto* xr = reinterpret_cast<const char*>(Stereo ? s.xr : s.xl);
    __m256 l[8], r[8];
    for (int32_t q = 0; q < 8; ++q)
    {
        const Partials p =
            phasePartials<Stereo>(*reinterpret_cast<const PhaseRow*>(rows + g.row[q]), g.step[q],
                                  reinterpret_cast<const float*>(xl + g.first[q]),
                                  reinterpret_cast<const float*>(xr + g.first[q]));
        l[q] = p.l;
        r[q] = p.r;
    }
    _mm256_storeu_ps(left, sum8(l));
    _mm256_storeu_ps(right, Stereo ? sum8(r) : _mm256_setzero_ps());
}
} // namespace

// A pitch of exactly 1.0 takes the phase path. The scatter path runs only if scatterReadable
// accepts the block; if not, the portable kernel produces it.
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
    // The three callables plan a group of eight, compute a planned group, and compute a single
    // output.
    eachPhaseGroup<8>(
        s, table, a, count, left, right,
        [&](int64_t i0, Group8 & g)
            __attribute__((target("avx2,fma"))) { return planPhaseGroup(s, i0, g); },
        [&](const Group8& g, float* l, float* r)
            __attribute__((target("avx2,fma"))) { group8<Stereo>(s, table, g, l, r); },
        [&](int64_t first, int32_t row, float step, float& l, float& r)
            __attribute__((target("avx2,fma"))) {
                // Here first and row are plain indices, unlike the byte offsets in a group.
                const Partials p = phasePartials<Stereo>(table.rows[row], step, s.xl + first,
                                                         (Stereo ? s.xr : s.xl) + first);
                const __m128 sums = lanesSum2(p.l, p.r);
                l = _mm_cvtss_f32(sums);
                // The right sum sits in lane 1 and is moved to lane 0 to be read; the one-channel
                // form leaves r untouched.
                if constexpr (Stereo)
                    r = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 1));
            });
}

// The template body is visible only in this source file, so callers elsewhere link against these
// two instantiations.
template void pitchedBlockAvx2<false>(const PitchedSource&, int64_t, int32_t, float*,
                                      float*) noexcept;
template void pitchedBlockAvx2<true>(const PitchedSource&, int64_t, int32_t, float*,
                                     float*) noexcept;
#endif

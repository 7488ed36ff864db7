// The tables of the playback kernels, their portable forms and the checked reads near the
// data's ends.
#include "engine/SampleKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
PalvoroNQ::SincTable makePlaybackKernel()
{
    PalvoroNQ::SincTable t;
    PalvoroNQ::buildSincTable(t, kPlaybackHalfWidth, 0.9, 8.0);
    return t;
}

PhaseTable makePhaseTable()
{
    PhaseTable t{};
    for (int32_t i = 0; i < kSamplePhaseRows; ++i)
        kernelTaps(static_cast<double>(i) / 512.0, t.rows[i].taps);
    for (int32_t i = 0; i + 1 < kSamplePhaseRows; ++i)
        for (int32_t k = 0; k < kSampleKernelTaps; ++k)
            t.rows[i].steps[k] = t.rows[i + 1].taps[k] - t.rows[i].taps[k];
    return t;
}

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

// Below unity pitch: the phase-table taps at data position pos, shared by both channels.
inline void phaseTaps(double pos, int64_t& n, float* taps) noexcept
{
    const double nf = std::floor(pos);
    n = static_cast<int64_t>(nf);
    const double f = pos - nf;
    const auto p = std::min(static_cast<int32_t>(f * 512.0), 511);
    const auto t = static_cast<float>(f * 512.0 - p);
    const float* a = phaseTable().rows[p].taps;
    const float* b = phaseTable().rows[p + 1].taps;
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
} // namespace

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

const PhaseTable& phaseTable()
{
    static const PhaseTable table = makePhaseTable();
    return table;
}

const ScatterTable& scatterTable()
{
    static const ScatterTable table = makeScatterTable();
    return table;
}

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

namespace
{
// Below unity the portable form reads four outputs at a time, as the AVX forms read eight or
// sixteen, in four-float vectors that every target's compiler keeps in one register where the
// processor has one (SSE2 on every x86-64): no intrinsics, no fused multiply-add.
using Lanes4 = float __attribute__((vector_size(16)));
using Group4 = PhaseGroup<4>;

inline Lanes4 load4(const float* p) noexcept
{
    Lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The places of outputs i0 .. i0 + 3, true when all their taps lie inside the data; a position
// at or above 15 is floored by truncation, without a call to the library.
inline bool planGroup4(const PitchedSource& s, int64_t i0, Group4& g) noexcept
{
    const auto end = static_cast<double>(s.frames - (kSampleKernelTaps - kTapCentre) + 1);
    for (int32_t q = 0; q < 4; ++q)
    {
        const double pos = pitchedPosition(s, i0 + q);
        if (!(pos >= kTapCentre && pos < end))
            return false;
        const auto whole = static_cast<int32_t>(pos);
        const double f = (pos - whole) * 512.0;
        const int32_t row = std::min(static_cast<int32_t>(f), kSamplePhaseRows - 2);
        g.first[q] = static_cast<uint32_t>(whole - kTapCentre) * sizeof(float);
        g.row[q] = static_cast<uint32_t>(row) * sizeof(PhaseRow);
        g.step[q] = static_cast<float>(f - row);
    }
    return true;
}

// One output's taps (a row plus its steps times the step between rows) times its data, as four
// partial sums a channel.
struct Partials4
{
    Lanes4 l, r;
};

template <bool Stereo>
inline Partials4 phasePartials4(const PhaseRow& row, float step, const float* xl,
                                const float* xr) noexcept
{
    const Lanes4 t = {step, step, step, step};
    Lanes4 taps[8];
    for (int32_t g = 0; g < 8; ++g)
        taps[g] = load4(row.taps + 4 * g) + load4(row.steps + 4 * g) * t;
    const auto dot = [&](const float* x)
    {
        Lanes4 a0 = taps[0] * load4(x), a1 = taps[1] * load4(x + 4);
        for (int32_t g = 2; g < 8; g += 2)
        {
            a0 += taps[g] * load4(x + 4 * g);
            a1 += taps[g + 1] * load4(x + 4 * g + 4);
        }
        return a0 + a1;
    };
    return Partials4{dot(xl), Stereo ? dot(xr) : Lanes4{}};
}

// Four vectors of partial sums, one an output, to one vector of their sums in order.
inline Lanes4 sum4(const Lanes4& v0, const Lanes4& v1, const Lanes4& v2, const Lanes4& v3) noexcept
{
    const Lanes4 s01 =
        __builtin_shufflevector(v0, v1, 0, 4, 1, 5) + __builtin_shufflevector(v0, v1, 2, 6, 3, 7);
    const Lanes4 s23 =
        __builtin_shufflevector(v2, v3, 0, 4, 1, 5) + __builtin_shufflevector(v2, v3, 2, 6, 3, 7);
    return __builtin_shufflevector(s01, s23, 0, 1, 4, 5) +
           __builtin_shufflevector(s01, s23, 2, 3, 6, 7);
}

template <bool Stereo>
void phaseBlockPortable(const PitchedSource& s, int64_t a, int32_t count, float* left,
                        float* right) noexcept
{
    const PhaseTable& table = phaseTable();
    // One-channel data reads no right channel (and offsets no null pointer).
    const float* xr = Stereo ? s.xr : s.xl;
    eachPhaseGroup<4>(
        s, table, a, count, left, right,
        [&](int64_t i0, Group4& g) { return planGroup4(s, i0, g); },
        [&](const Group4& g, float* l, float* r)
        {
            const auto* rows = reinterpret_cast<const char*>(table.rows);
            Partials4 p[4];
            for (int32_t q = 0; q < 4; ++q)
                p[q] = phasePartials4<Stereo>(*reinterpret_cast<const PhaseRow*>(rows + g.row[q]),
                                              g.step[q], s.xl + g.first[q] / sizeof(float),
                                              xr + g.first[q] / sizeof(float));
            const Lanes4 sl = sum4(p[0].l, p[1].l, p[2].l, p[3].l);
            const Lanes4 sr = Stereo ? sum4(p[0].r, p[1].r, p[2].r, p[3].r) : Lanes4{};
            std::memcpy(l, &sl, sizeof sl);
            std::memcpy(r, &sr, sizeof sr);
        },
        [&](int64_t first, int32_t row, float step, float& l, float& r)
        {
            const Partials4 p =
                phasePartials4<Stereo>(table.rows[row], step, s.xl + first, xr + first);
            l = (p.l[0] + p.l[2]) + (p.l[1] + p.l[3]);
            if constexpr (Stereo)
                r = (p.r[0] + p.r[2]) + (p.r[1] + p.r[3]);
        });
}

// Above unity the portable form scatters like the vector forms, into plain arrays over the whole
// run that the compiler vectorises as far as the target goes, and divides once at the end.
inline constexpr int32_t kScatterPad = kSampleKernelTaps; // outputs an input weighs before the run

template <bool Stereo>
inline void scatterInput(const float* __restrict ka, const float* __restrict kb, float step,
                         float xl, float xr, float* __restrict w, float* __restrict l,
                         float* __restrict r) noexcept
{
    for (int32_t n = 0; n < kSampleKernelTaps; ++n)
    {
        const float k = ka[n] + (kb[n] - ka[n]) * step;
        w[n] += k;
        l[n] += k * xl;
        if constexpr (Stereo)
            r[n] += k * xr;
    }
}

template <bool Stereo>
void scatteredBlockPortable(const PitchedSource& s, int64_t a, int32_t count, float* left,
                            float* right) noexcept
{
    const ScatterRun run = scatterRun(s, a, count);
    const ScatterTable& table = scatterTable();
    alignas(16) float w[kNoiseBlock + 2 * kScatterPad] = {};
    alignas(16) float l[kNoiseBlock + 2 * kScatterPad] = {};
    alignas(16) float r[kNoiseBlock + 2 * kScatterPad] = {};
    for (int64_t j = run.jlo; j <= run.jhi; ++j)
    {
        int32_t row = 0;
        float step = 0.0f;
        const int64_t first = scatterPlace<false>(run, j, row, step);
        // An input whose weights reach no output of the run (rounding at the run's ends).
        if (first < -kScatterPad || first > count)
            continue;
        // Inputs outside the data weigh in the sums without signal.
        const bool signal = j >= 0 && j < s.frames;
        const auto at = static_cast<std::size_t>(first + kScatterPad);
        scatterInput<Stereo>(table.rows[row], table.rows[row + 1], step, signal ? s.xl[j] : 0.0f,
                             Stereo && signal ? s.xr[j] : 0.0f, w + at, l + at, r + at);
    }
    for (int32_t m = 0; m < count; ++m)
    {
        const float wm = w[m + kScatterPad];
        left[m] = wm != 0.0f ? l[m + kScatterPad] / wm : 0.0f;
        right[m] = Stereo && wm != 0.0f ? r[m + kScatterPad] / wm : 0.0f;
    }
}
} // namespace

// Outputs a .. a + count - 1 of a pitched voice (right 0 for one-channel data).
void pitchedBlockPortable(const PitchedSource& s, int64_t a, int32_t count, float* left,
                          float* right) noexcept
{
    if (s.pitch <= 1.0)
    {
        if (s.xr != nullptr)
            phaseBlockPortable<true>(s, a, count, left, right);
        else
            phaseBlockPortable<false>(s, a, count, left, right);
        return;
    }
    if (count <= kNoiseBlock && scatterReadable(s, a, count))
    {
        if (s.xr != nullptr)
            scatteredBlockPortable<true>(s, a, count, left, right);
        else
            scatteredBlockPortable<false>(s, a, count, left, right);
        return;
    }
    for (int32_t m = 0; m < count; ++m)
    {
        const double pos = pitchedPosition(s, a + m);
        left[m] = right[m] = 0.0f;
        if (readablePosition(pos))
            pitchedReadChecked(s, pos, left[m], right[m]);
    }
}

namespace
{
// out[q * Period + c] = runs[c * stride + q]: the interleaved runs back in output order, with the
// period known to the compiler so that the common ones become shuffles.
template <int32_t Period>
void interleaveRuns(const float* runs, int32_t stride, int32_t count, float* out) noexcept
{
    int32_t m = 0;
    for (int32_t q = 0; m + Period <= count; ++q, m += Period)
        for (int32_t c = 0; c < Period; ++c)
            out[m + c] = runs[c * stride + q];
    for (int32_t c = 0; m < count; ++c, ++m)
        out[m] = runs[c * stride + m / Period];
}

void interleaveRuns(int32_t period, const float* runs, int32_t stride, int32_t count,
                    float* out) noexcept
{
    switch (period)
    {
    case 2:
        interleaveRuns<2>(runs, stride, count, out);
        return;
    case 4:
        interleaveRuns<4>(runs, stride, count, out);
        return;
    default:
        for (int32_t m = 0; m < count; ++m)
            out[m] = runs[(m % period) * stride + m / period];
    }
}
} // namespace

// At 1 / period of unity pitch (an octave or two down) every period-th output has the same
// phase, and its data position is one sample on: each of those interleaved runs is the data
// through fixed taps, read like the unity mode, and the runs are then woven together.
void periodicBlock(const PitchedSource& s, int64_t a, int32_t count, float* left,
                   float* right) noexcept
{
    const int32_t period = std::clamp(s.phasePeriod, 1, kMaxPhasePeriod);
    const int32_t stride = (count + period - 1) / period;
    float taps[kMaxPhasePeriod][kSampleKernelTaps];
    int64_t first[kMaxPhasePeriod] = {};
    for (int32_t c = 0; c < period && c < count; ++c)
    {
        int64_t n = 0;
        phaseTaps(pitchedPosition(s, a + c), n, taps[c]);
        first[c] = n - kTapCentre;
    }
    float runs[kNoiseBlock + kMaxPhasePeriod]; // period * stride < count + period
    const auto channel = [&](const float* x, float* out)
    {
        for (int32_t c = 0; c < period && c < count; ++c)
            fixedTapBlock(taps[c], x, s.frames, first[c], (count - c + period - 1) / period,
                          runs + c * stride);
        interleaveRuns(period, runs, stride, count, out);
    };
    channel(s.xl, left);
    if (s.xr != nullptr)
        channel(s.xr, right);
    else
        std::fill(right, right + count, 0.0f);
}

const PalvoroNQ::SincTable& samplePlaybackKernel()
{
    static const PalvoroNQ::SincTable kernel = makePlaybackKernel();
    return kernel;
}

const float* samplePhaseRow(int32_t row)
{
    return phaseTable().rows[std::clamp(row, 0, kSamplePhaseRows - 1)].taps;
}

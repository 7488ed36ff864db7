/*
 * Measures audio for display in three independent parts: a true peak interpolated between samples,
 * time slices of the input level, and a short capture that compares the dry signal with the
 * layers. The true peak reads a filter table that is built and folded once into process-wide
 * statics, which resetTruePeak brings into being before audio runs. Slices gather sample by sample
 * in addMeterSlice until dropMeterSlices removes them. A capture goes from startScopeCapture
 * through scopeSample, whose last sample runs analyseScopeCapture and so publishes the record.
 */
#include "engine/OutputMeters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace
{

// Sums the power series, making each term from the one before by q / k², so no factorial is
// formed. For x = 5, q is 6.25 and the terms run 1, 6.25, 9.77 and on.
double besselI0(double x) noexcept
{
    double sum = 1.0;
    double term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k <= 200; ++k)
    {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        // A term this small no longer changes a double sum; the limit of 200 rounds only bounds
        // the loop.
        if (term < 1e-17 * sum)
            break;
    }
    return sum;
}

std::array<double, kNqTruePeakPhases * kNqTruePeakTaps> buildTruePeakTable() noexcept
{
    std::array<double, kNqTruePeakPhases * kNqTruePeakTaps> table{};
    const double i0Beta = besselI0(5.0);
    for (int p = 0; p < kNqTruePeakPhases; ++p)
    {
        double sum = 0.0;
        for (int k = 0; k < kNqTruePeakTaps; ++k)
        {
            // Distance from tap k to the wanted point, which lies (p + 1) / 4 of a sample after
            // tap 23. For p = 0, taps 23 and 24 get 0.25 and -0.75. The fraction keeps x away from
            // 0.
            const double x = 23.0 - k + (p + 1) / 4.0;
            const double sinc =
                x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            // This is x / 24. As |x| is at most 23.75, the window stays inside its support at both
            // ends.
            const double u = 4.0 * x / 96.0;
            const double w = besselI0(5.0 * std::sqrt(std::max(0.0, 1.0 - u * u))) / i0Beta;
            table[static_cast<std::size_t>(p * kNqTruePeakTaps + k)] = sinc * w;
            sum += sinc * w;
        }
        // Each phase is scaled to sum to 1, so a constant input interpolates to its own value.
        for (int k = 0; k < kNqTruePeakTaps; ++k)
            table[static_cast<std::size_t>(p * kNqTruePeakTaps + k)] /= sum;
    }
    return table;
}

float toDb(double x) noexcept
{
    // The floor meets the curve, since 1e-10 is -200 dB. Zero, negative and NaN input also give
    // -200.
    return x > 1e-10 ? static_cast<float>(20.0 * std::log10(x)) : -200.0f;
}

} // namespace

const double* truePeakTable() noexcept
{
    static const auto table = buildTruePeakTable();
    return table.data();
}

namespace
{
// The table folded on its symmetry (phase 1 mirrors itself, phase 0 mirrors phase 2), so that a
// step is three dot products of 24 on the sums and differences of mirrored history values.
struct FoldedTruePeak
{
    alignas(16) double centre[24]; // phase 1 on h[k] + h[47 - k]
    alignas(16) double even[24];   // (phase 2 + phase 0) / 2 on the same sums
    alignas(16) double odd[24];    // (phase 2 - phase 0) / 2 on h[k] - h[47 - k]
};

FoldedTruePeak foldTruePeak() noexcept
{
    const double* t = truePeakTable();
    const double* p0 = t;
    const double* p1 = t + kNqTruePeakTaps;
    const double* p2 = t + 2 * kNqTruePeakTaps;
    FoldedTruePeak f{};
    for (int k = 0; k < 24; ++k)
    {
        // The mirrored taps are equal but for rounding; averaging them makes the symmetry exact.
        f.centre[k] = 0.5 * (p1[k] + p1[47 - k]);
        f.even[k] = 0.25 * (p2[k] + p0[k] + p2[47 - k] + p0[47 - k]);
        // Mirroring swaps phases 0 and 2, hence the reversed signs on the 47 - k terms.
        f.odd[k] = 0.25 * (p2[k] - p0[k] - p2[47 - k] + p0[47 - k]);
    }
    return f;
}

const FoldedTruePeak& foldedTruePeak() noexcept
{
    static const FoldedTruePeak folded = foldTruePeak();
    return folded;
}
} // namespace

void truePeakStep(TruePeakDetector& d, double x) noexcept
{
    // Both copies must be written. At position 47 the value goes to 47 and 95, position wraps to
    // 0, and the window history[0 .. 47] ends with x.
    d.history[d.position] = x;
    d.history[d.position + kNqTruePeakTaps] = x;
    d.position = (d.position + 1) % kNqTruePeakTaps;
    // history[position .. position + 47] now runs from the oldest value to x.
    const double* h = d.history + d.position;
    d.centre = h[kNqTruePeakTaps - 1 - 24];
    // Must precede the update of currentMax below, or the earlier step's maximum is lost.
    d.previousMax = d.currentMax;
    const FoldedTruePeak& f = foldedTruePeak();
    // Four independent partial sums per product, so that the additions do not wait on each
    // other.
    double c[4] = {}, e[4] = {}, o[4] = {};
    for (int k = 0; k < 24; k += 4)
        for (int j = 0; j < 4; ++j)
        {
            const double sum = h[k + j] + h[47 - k - j];
            const double diff = h[k + j] - h[47 - k - j];
            c[j] += f.centre[k + j] * sum;
            e[j] += f.even[k + j] * sum;
            o[j] += f.odd[k + j] * diff;
        }
    const double y1 = (c[0] + c[1]) + (c[2] + c[3]);
    const double ye = (e[0] + e[1]) + (e[2] + e[3]);
    const double yo = (o[0] + o[1]) + (o[2] + o[3]);
    // ye - yo restores phase 0 and ye + yo phase 2, since even and odd hold half their sum and
    // half their difference.
    d.currentMax = std::max({std::fabs(ye - yo), std::fabs(y1), std::fabs(ye + yo)});
}

namespace
{
#if defined(__GNUC__) && defined(__x86_64__)
#define PALVORO_TRUE_PEAK_AVX2 1
// Forced inlining puts the shared loop body inside each wrapper below, so it is compiled for that
// wrapper's instruction set.
#define PALVORO_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define PALVORO_TRUE_PEAK_AVX2 0
#define PALVORO_ALWAYS_INLINE inline
#endif

// The engine's path: the same steps over a whole chunk, the products running across samples
// rather than taps, so that they vectorise.
PALVORO_ALWAYS_INLINE double truePeakChunk(TruePeakDetector& d, const double* x, int32_t n) noexcept
{
    constexpr int32_t kPiece = 256;
    constexpr int32_t kBack = kNqTruePeakTaps - 1;
    // Holds 47 earlier values, then up to 256 new ones, so the window of sample i is buffer[i .. i
    // + 47]. The copy from history starts at position + 1 because the oldest of its 48 values has
    // left the window by the first new sample.
    double buffer[kBack + kPiece];
    double y1[kPiece], ye[kPiece], yo[kPiece];
    const FoldedTruePeak& f = foldedTruePeak();
    // The 47 values before the chunk, oldest first.
    std::copy(d.history + d.position + 1, d.history + d.position + 1 + kBack, buffer);
    double peak = 0.0;
    // Starting from the detector's values makes a chunk of one sample hand the old currentMax on
    // to previousMax.
    double last = d.currentMax, beforeLast = d.previousMax;
    for (int32_t a = 0; a < n; a += kPiece)
    {
        const int32_t m = std::min(kPiece, n - a);
        std::copy(x + a, x + a + m, buffer + kBack);
        std::fill_n(y1, m, 0.0);
        std::fill_n(ye, m, 0.0);
        std::fill_n(yo, m, 0.0);
        // Each tap pair adds into one running sum here, against four partial sums in truePeakStep,
        // so the two can differ in the last bits.
        for (int32_t k = 0; k < 24; ++k)
        {
            const double c = f.centre[k], e = f.even[k], o = f.odd[k];
            const double* low = buffer + k;
            const double* high = buffer + kBack - k;
            for (int32_t i = 0; i < m; ++i)
            {
                const double sum = low[i] + high[i];
                const double diff = low[i] - high[i];
                y1[i] += c * sum;
                ye[i] += e * sum;
                yo[i] += o * diff;
            }
        }
        for (int32_t i = 0; i < m; ++i)
        {
            const double y =
                std::max({std::fabs(ye[i] - yo[i]), std::fabs(y1[i]), std::fabs(ye[i] + yo[i])});
            peak = std::max({peak, std::fabs(buffer[23 + i]), y});
            beforeLast = last;
            last = y;
        }
        // Moves the last 47 values to the front for the next piece. The ranges overlap when m is
        // below 47, which a forward copy towards lower addresses allows.
        std::copy(buffer + m, buffer + m + kBack, buffer);
    }
    // The detector as if it had taken the chunk's samples one by one.
    const int32_t from = std::max(0, n - kNqTruePeakTaps);
    // Only the last 48 samples can remain in the history, so position skips the others. For n =
    // 100, from is 52 and position moves by 4, then the loop writes 48 values and returns it
    // there.
    d.position = (d.position + from % kNqTruePeakTaps) % kNqTruePeakTaps;
    for (int32_t j = from; j < n; ++j)
    {
        d.history[d.position] = x[j];
        d.history[d.position + kNqTruePeakTaps] = x[j];
        d.position = (d.position + 1) % kNqTruePeakTaps;
    }
    // An empty chunk returns 0 and leaves the detector unchanged.
    if (n > 0)
    {
        d.centre = d.history[d.position + kNqTruePeakTaps - 1 - 24];
        d.currentMax = last;
        d.previousMax = beforeLast;
    }
    return peak;
}

double truePeakChunkPlain(TruePeakDetector& d, const double* x, int32_t n) noexcept
{
    return truePeakChunk(d, x, n);
}

#if PALVORO_TRUE_PEAK_AVX2
__attribute__((target("avx2"))) double truePeakChunkAvx2(TruePeakDetector& d, const double* x,
                                                         int32_t n) noexcept
{
    return truePeakChunk(d, x, n);
}
#endif

using TruePeakChunkFunction = double (*)(TruePeakDetector&, const double*, int32_t) noexcept;

// Chosen once, with the tables (never first on the audio thread).
TruePeakChunkFunction chooseTruePeakChunk() noexcept
{
#if PALVORO_TRUE_PEAK_AVX2
    // Fills in the processor data that the query below reads.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return truePeakChunkAvx2;
#endif
    return truePeakChunkPlain;
}

TruePeakChunkFunction truePeakChunkFunction() noexcept
{
    static const TruePeakChunkFunction f = chooseTruePeakChunk();
    return f;
}
} // namespace

double truePeakBlock(TruePeakDetector& d, const double* x, int32_t n) noexcept
{
    return truePeakChunkFunction()(d, x, n);
}

void resetTruePeak(TruePeakDetector& d) noexcept
{
    // Built here (prepare, reset), never first on the audio thread.
    (void)foldedTruePeak();
    (void)truePeakChunkFunction();
    d = TruePeakDetector{};
}

// Keeps length, which is a setting. The extreme minimum and maximum let the first sample of a
// slice replace both.
void clearMeterSlices(NqMeterSlices& s) noexcept
{
    s.count = 0;
    s.first = 0;
    s.building = 0;
    s.buildMin = 1e9f;
    s.buildMax = -1e9f;
    s.buildDetector = 0.0;
}

void addMeterSlice(NqMeterSlices& s, int64_t t, double x, double detector, double maskDb) noexcept
{
    // Only the first sample's t is kept; slice i is taken to start at first + i * length, so
    // samples must arrive without gaps.
    if (s.count == 0 && s.building == 0)
        s.first = t;
    const auto v = static_cast<float>(x);
    s.buildMin = std::min(s.buildMin, v);
    s.buildMax = std::max(s.buildMax, v);
    s.buildDetector = std::max(s.buildDetector, detector);
    if (++s.building < s.length)
        return;
    // A full store loses its oldest slice, which also moves first forward, and the new one takes
    // index 127.
    if (s.count == kNqMeterSliceCapacity)
        dropMeterSlices(s, 1);
    // The mask level is that of the slice's last sample, while the other values cover the whole
    // slice.
    s.slices[s.count++] = {s.buildMin, s.buildMax, toDb(s.buildDetector),
                           static_cast<float>(maskDb)};
    s.building = 0;
    s.buildMin = 1e9f;
    s.buildMax = -1e9f;
    s.buildDetector = 0.0;
}

void dropMeterSlices(NqMeterSlices& s, int32_t n) noexcept
{
    n = std::clamp(n, 0, s.count);
    if (n == 0)
        return;
    std::copy(s.slices + n, s.slices + s.count, s.slices);
    s.count -= n;
    // Keeps first true for the remaining slices, or for the one being built if none remain.
    // Dropping 3 slices of 120 samples adds 360.
    s.first += static_cast<int64_t>(n) * s.length;
}

void resetScope(NqScope& scope) noexcept
{
    scope.working = NqScopeRecord{};
    scope.published = NqScopeRecord{};
    scope.capturing = false;
    scope.start = 0;
    scope.taken = 0;
}

void startScopeCapture(NqScope& scope, double sampleRate, int32_t lookahead,
                       double timeBase) noexcept
{
    NqScopeRecord& w = scope.working;
    // One millisecond before the hit, then ten after it, within capacity. At 44100 Hz this is 44 +
    // 441 = 485 samples; at 48000 Hz 48 + 480 is cut to 512.
    w.pre = static_cast<int32_t>(std::min<long>(std::lround(sampleRate * 0.001), 64));
    w.length = static_cast<int32_t>(
        std::min<long>(std::lround(sampleRate * 0.01) + w.pre, kNqScopeCapacity));
    // A capture that starts before the current chunk keeps zeros where it was not filled, never
    // the previous hit's values.
    std::fill(std::begin(w.dry), std::end(w.dry), 0.0f);
    std::fill(std::begin(w.layers), std::end(w.layers), 0.0f);
    // Places the hit's output at index pre of the record.
    scope.start = static_cast<int64_t>(std::floor(lookahead + timeBase)) - w.pre;
    scope.taken = 0;
    scope.capturing = w.length > 0;
}

void scopeSample(NqScope& scope, double sampleRate, int64_t t, double dry, double layers) noexcept
{
    if (!scope.capturing)
        return;
    NqScopeRecord& w = scope.working;
    const int64_t index = t - scope.start;
    if (index < 0)
        return;
    if (index < w.length)
    {
        w.dry[index] = static_cast<float>(dry);
        w.layers[index] = static_cast<float>(layers);
        ++scope.taken;
    }
    // Also ends the capture if t jumps past the last index; values not filled stay 0.
    if (index >= w.length - 1)
    {
        scope.capturing = false;
        analyseScopeCapture(scope, sampleRate);
    }
}

double scopeCorrelation(const NqScopeRecord& r, int32_t lag) noexcept
{
    // The bounds keep k and k + lag both inside the record. With length 512, lag 48 uses k from 0
    // to 463 and lag -48 from 48 to 511.
    const int32_t from = std::max(0, -lag);
    const int32_t to = std::min(r.length, r.length - lag);
    // Four partial sums of each kind, so that the additions do not wait on each other.
    double cross[4] = {}, dryEnergy[4] = {}, layerEnergy[4] = {};
    int32_t k = from;
    for (; k + 4 <= to; k += 4)
        for (int32_t j = 0; j < 4; ++j)
        {
            const double a = r.dry[k + j];
            const double b = r.layers[k + j + lag];
            cross[j] += a * b;
            dryEnergy[j] += a * a;
            layerEnergy[j] += b * b;
        }
    for (; k < to; ++k)
    {
        const double a = r.dry[k];
        const double b = r.layers[k + lag];
        cross[0] += a * b;
        dryEnergy[0] += a * a;
        layerEnergy[0] += b * b;
    }
    const double c = (cross[0] + cross[1]) + (cross[2] + cross[3]);
    const double ed = (dryEnergy[0] + dryEnergy[1]) + (dryEnergy[2] + dryEnergy[3]);
    const double el = (layerEnergy[0] + layerEnergy[1]) + (layerEnergy[2] + layerEnergy[3]);
    // Silence on either side, or no overlap at all, counts as no correlation and avoids dividing
    // by zero.
    if (ed == 0.0 || el == 0.0)
        return 0.0;
    return c / std::sqrt(ed * el);
}

void analyseScopeCapture(NqScope& scope, double sampleRate) noexcept
{
    NqScopeRecord& w = scope.working;
    const auto maxLag = static_cast<int32_t>(std::max(std::lround(sampleRate * 0.001), 1L));
    int32_t best = -maxLag;
    double bestR = scopeCorrelation(w, best);
    for (int32_t lag = -maxLag + 1; lag <= maxLag; ++lag)
    {
        const double r = scopeCorrelation(w, lag);
        // Compares magnitudes, so inverted layers are found too. On a tie the lower lag stays.
        if (std::fabs(r) > std::fabs(bestR))
        {
            best = lag;
            bestR = r;
        }
    }
    const double a = std::fabs(scopeCorrelation(w, best - 1));
    const double b = std::fabs(bestR);
    const double c = std::fabs(scopeCorrelation(w, best + 1));
    const double d = a - 2.0 * b + c;
    // Vertex of the parabola through the three magnitudes. For 0.8, 0.9 and 0.6, d is -0.4 and the
    // shift -0.25, towards the larger neighbour. The clamp matters at the ends of the search,
    // where a neighbour outside it may exceed the best.
    const double shift = std::fabs(d) > 1e-12 ? std::clamp((a - c) * 0.5 / d, -0.5, 0.5) : 0.0;
    w.offset = static_cast<float>(best + shift);
    w.correlation = static_cast<float>(b);
    w.polarity = bestR > 0.0 ? 1 : (bestR < 0.0 ? -1 : 0);
    // Counts on from the published record, so each finished capture gets a new number until
    // resetScope returns it to 0.
    w.seq = scope.published.seq + 1;
    scope.published = w;
}

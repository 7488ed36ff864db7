#include "engine/OutputMeters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace
{

double besselI0(double x) noexcept
{
    double sum = 1.0;
    double term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k <= 200; ++k)
    {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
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
            const double x = 23.0 - k + (p + 1) / 4.0;
            const double sinc =
                x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double u = 4.0 * x / 96.0;
            const double w = besselI0(5.0 * std::sqrt(std::max(0.0, 1.0 - u * u))) / i0Beta;
            table[static_cast<std::size_t>(p * kNqTruePeakTaps + k)] = sinc * w;
            sum += sinc * w;
        }
        for (int k = 0; k < kNqTruePeakTaps; ++k)
            table[static_cast<std::size_t>(p * kNqTruePeakTaps + k)] /= sum;
    }
    return table;
}

float toDb(double x) noexcept
{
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
        f.centre[k] = 0.5 * (p1[k] + p1[47 - k]);
        f.even[k] = 0.25 * (p2[k] + p0[k] + p2[47 - k] + p0[47 - k]);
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

void resetTruePeak(TruePeakDetector& d) noexcept
{
    (void)foldedTruePeak(); // built here (prepare, reset), never first on the audio thread
    d = TruePeakDetector{};
}

void truePeakStep(TruePeakDetector& d, double x) noexcept
{
    d.history[d.position] = x;
    d.history[d.position + kNqTruePeakTaps] = x;
    d.position = (d.position + 1) % kNqTruePeakTaps;
    // history[position .. position + 47] now runs from the oldest value to x.
    const double* h = d.history + d.position;
    d.centre = h[kNqTruePeakTaps - 1 - 24];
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
    d.currentMax = std::max({std::fabs(ye - yo), std::fabs(y1), std::fabs(ye + yo)});
}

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
    if (s.count == 0 && s.building == 0)
        s.first = t;
    const auto v = static_cast<float>(x);
    s.buildMin = std::min(s.buildMin, v);
    s.buildMax = std::max(s.buildMax, v);
    s.buildDetector = std::max(s.buildDetector, detector);
    if (++s.building < s.length)
        return;
    if (s.count == kNqMeterSliceCapacity)
        dropMeterSlices(s, 1);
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
    w.pre = static_cast<int32_t>(std::min<long>(std::lround(sampleRate * 0.001), 64));
    w.length = static_cast<int32_t>(
        std::min<long>(std::lround(sampleRate * 0.01) + w.pre, kNqScopeCapacity));
    // A capture that starts before the current chunk keeps zeros where it was not filled, never
    // the previous hit's values.
    std::fill(std::begin(w.dry), std::end(w.dry), 0.0f);
    std::fill(std::begin(w.layers), std::end(w.layers), 0.0f);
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
    if (index >= w.length - 1)
    {
        scope.capturing = false;
        analyseScopeCapture(scope, sampleRate);
    }
}

double scopeCorrelation(const NqScopeRecord& r, int32_t lag) noexcept
{
    const int32_t from = std::max(0, -lag);
    const int32_t to = std::min(r.length, r.length - lag);
    double cross = 0.0, dryEnergy = 0.0, layerEnergy = 0.0;
    for (int32_t k = from; k < to; ++k)
    {
        const double a = r.dry[k];
        const double b = r.layers[k + lag];
        cross += a * b;
        dryEnergy += a * a;
        layerEnergy += b * b;
    }
    if (dryEnergy == 0.0 || layerEnergy == 0.0)
        return 0.0;
    return cross / std::sqrt(dryEnergy * layerEnergy);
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
    const double shift = std::fabs(d) > 1e-12 ? std::clamp((a - c) * 0.5 / d, -0.5, 0.5) : 0.0;
    w.offset = static_cast<float>(best + shift);
    w.correlation = static_cast<float>(b);
    w.polarity = bestR > 0.0 ? 1 : (bestR < 0.0 ? -1 : 0);
    w.seq = scope.published.seq + 1;
    scope.published = w;
}

/*
 * Tabulates a sinc kernel shaped by a Kaiser window and reads float buffers at fractional
 * positions through it. besselI0 supplies the window while a table is built; after that the table
 * is only looked up. sincRead takes one interpolated kernel value per neighbouring sample and
 * divides by the sum of the weights, and sincShiftBuffer repeats that read for a whole buffer
 * through the shared default table.
 */
#include "engine/WindowedSinc.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace PalvoroNQ
{

// Each term is the previous one times q / k², so no factorial is formed: for x = 2, q is 1 and the
// sum runs 1 + 1 + 0.25 + 0.0278 + ..., about 2.2796.
double besselI0(double x) noexcept
{
    const double q = x * x * 0.25;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 200; ++k)
    {
        term = term * q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < 1e-17 * sum)
            break;
    }
    return sum;
}

void buildSincTable(SincTable& t, std::int32_t zeroCrossings, double cutoff, double beta)
{
    const std::int32_t n = std::max<std::int32_t>(zeroCrossings, 0);
    const std::size_t points = static_cast<std::size_t>(n) * kSincTableResolution;
    t.zeroCrossings = n;
    t.table.assign(points + 2, 0.0f);
    const double i0Beta = besselI0(beta);
    for (std::size_t i = 0; i < points; ++i)
    {
        const double x = static_cast<double>(i) / kSincTableResolution;
        // At distance 0 the quotient sin(a) / a would be 0 / 0; its limit is 1, which leaves the
        // cutoff itself.
        double s = cutoff;
        if (x != 0.0)
        {
            const double a = cutoff * std::numbers::pi * x;
            s = cutoff * std::sin(a) / a;
        }
        // n is above 0 here: with n = 0 there are no points and the loop body never runs.
        const double r = x / n;
        const double w = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
        t.table[i] = static_cast<float>(s * w);
    }
}

SincTable makeDefaultSincTable()
{
    SincTable t;
    buildSincTable(t, 32, 0.95, 9.0);
    return t;
}

const SincTable& defaultSincTable()
{
    static const SincTable table = makeDefaultSincTable();
    return table;
}

double sincKernelAt(const SincTable& t, double d) noexcept
{
    const double p = std::fabs(d) * kSincTableResolution;
    const std::size_t size = t.table.size();
    // Also rejects NaN and distances too large to become an index.
    if (!(p < static_cast<double>(size)) || size < 2)
        return 0.0;
    const auto i = static_cast<std::size_t>(p);
    if (i + 1 >= size)
        return 0.0;
    const double a = t.table[i];
    const double b = t.table[i + 1];
    return a + (b - a) * (p - static_cast<double>(i));
}

double sincRead(const float* samples, std::int64_t count, double x, double ratio,
                const SincTable& t) noexcept
{
    const double r = ratio > 1.0 ? ratio : 1.0;
    const double reach = t.zeroCrossings * r;
    // Beyond the buffer by more than the kernel's reach every weight meets silence; this also
    // keeps non-finite or huge positions from becoming indices.
    if (!std::isfinite(x) || !std::isfinite(reach) || x + reach < 0.0 ||
        x - reach > static_cast<double>(count))
        return 0.0;
    // For x = 10.25, ratio 1 and 32 zero crossings, the taps run from -21 to 42, 64 in all. A
    // sample exactly at the lower reach is left out, as its weight is 0 anyway.
    const auto hi = static_cast<std::int64_t>(std::floor(x + reach));
    const auto lo = static_cast<std::int64_t>(std::floor(x - reach)) + 1;
    if (hi < lo)
        return 0.0;
    double acc = 0.0;
    double weights = 0.0;
    const double inv = 1.0 / r;
    for (std::int64_t j = lo; j <= hi; ++j)
    {
        const double w = sincKernelAt(t, (x - static_cast<double>(j)) * inv);
        weights += w;
        if (j >= 0 && j < count)
            acc += w * samples[j];
    }
    return weights != 0.0 ? acc / weights : 0.0;
}

std::vector<float> sincShiftBuffer(const std::vector<float>& input, double shift,
                                   std::int32_t count)
{
    std::vector<float> out;
    if (count <= 0)
        return out;
    out.resize(static_cast<std::size_t>(count));
    const SincTable& t = defaultSincTable();
    const auto n = static_cast<std::int64_t>(input.size());
    // A shift of 3 puts input[0] at out[3]. Even a shift of 0 filters slightly, because a cutoff
    // below 1 leaves weight on the neighbouring samples.
    for (std::int32_t i = 0; i < count; ++i)
        out[static_cast<std::size_t>(i)] =
            static_cast<float>(sincRead(input.data(), n, static_cast<double>(i) - shift, 1.0, t));
    return out;
}

} // namespace PalvoroNQ

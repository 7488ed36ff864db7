/*
 * Converts one parameter between its plain and normalized value, and turns a normalized value into
 * display text. The ParamSpec passed in selects the curve and the range; nothing here keeps state.
 * The two conversions must stay inverse to each other for each kind, since settings and host
 * values pass through both. The text path goes through specToPlain, so the display follows the
 * same curve.
 */
#include "model/ParamTable.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace PalvoroNQ
{
namespace
{
// v limited to lo..hi; a not-a-number gives lo, like clamp01.
double limit(double v, double lo, double hi) noexcept
{
    return v > hi ? hi : (v >= lo ? v : lo);
}

// Gives the fixed text for an end of the range, or null to make formatParamValue print the number.
// The ends have a tolerance of 1e-9, so a value that rounding moved slightly off 0 or 1 still
// reads as the end.
const char* endText(const ParamSpec& spec, double x) noexcept
{
    switch (spec.textStyle)
    {
    case ParamTextStyle::OffAtMin:
        return isNormalizedOff(x) ? "Off" : nullptr;
    case ParamTextStyle::OffAtMax:
        return isNormalizedOn(x) ? "Off" : nullptr;
    case ParamTextStyle::FullAtMax:
        return isNormalizedOn(x) ? "Full" : nullptr;
    case ParamTextStyle::NaturalAtMax:
        return isNormalizedOn(x) ? "Natural" : nullptr;
    case ParamTextStyle::MinusInfAtMin:
        return isNormalizedOff(x) ? "-inf" : nullptr;
    case ParamTextStyle::Plain:
        break;
    }
    return nullptr;
}
} // namespace

double specToNormalized(const ParamSpec& spec, double v) noexcept
{
    double x = 0.0;
    switch (spec.kind)
    {
    case ParamKind::Linear:
        if (spec.max > spec.min)
            x = (limit(v, spec.min, spec.max) - spec.min) / (spec.max - spec.min);
        break;
    case ParamKind::Logarithmic:
        // The logarithm needs a positive minimum; otherwise x stays 0. With 20 to 20000, 200 gives
        // log(10) / log(1000) = 1/3.
        if (spec.min > 0.0 && spec.max > spec.min)
            x = std::log(limit(v, spec.min, spec.max) / spec.min) / std::log(spec.max / spec.min);
        break;
    // Spends more of the travel on small values and, unlike the logarithm, allows a minimum of 0:
    // in 0 to 2000, 500 maps to sqrt(0.25) = 0.5.
    case ParamKind::Square:
        if (spec.max > spec.min)
            x = std::sqrt((limit(v, spec.min, spec.max) - spec.min) / (spec.max - spec.min));
        break;
    case ParamKind::List:
    {
        const int32_t n = spec.count;
        if (n > 1)
        {
            // Rounding comes before limiting, so the index is whole and in range; entry 3 of 5
            // becomes 3 / 4 = 0.75.
            const double i = limit(std::round(v), 0.0, static_cast<double>(n - 1));
            x = i / static_cast<double>(n - 1);
        }
        break;
    }
    case ParamKind::Integer:
        if (spec.max > spec.min)
        {
            const double r = limit(std::round(v), spec.min, spec.max);
            x = (r - spec.min) / (spec.max - spec.min);
        }
        break;
    case ParamKind::Toggle:
        x = v >= 0.5 ? 1.0 : 0.0;
        break;
    }
    return clamp01(x);
}

double specToPlain(const ParamSpec& spec, double normalized) noexcept
{
    const double x = clamp01(normalized);
    switch (spec.kind)
    {
    case ParamKind::Linear:
        return spec.min + (spec.max - spec.min) * x;
    case ParamKind::Logarithmic:
        return spec.min * std::pow(spec.max / spec.min, x);
    case ParamKind::Square:
        return spec.min + (spec.max - spec.min) * x * x;
    case ParamKind::List:
    {
        const int32_t n = spec.count;
        if (n <= 0)
            return 0.0;
        // Each entry owns an equal 1/n of the travel: with 5 entries 0.75 gives 3.75, cut to 3. An
        // x of 1 gives n itself, hence the cap at n - 1.
        const auto i = static_cast<int32_t>(static_cast<double>(n) * x);
        return static_cast<double>(i < n - 1 ? i : n - 1);
    }
    case ParamKind::Integer:
    {
        const auto lo = static_cast<int64_t>(spec.min);
        const auto hi = static_cast<int64_t>(spec.max);
        const int64_t d = hi - lo;
        if (d <= 0)
            return static_cast<double>(lo);
        // The same equal shares over d + 1 whole numbers: for 1 to 16, 0.6 gives 16 * 0.6 = 9.6,
        // cut to 9, so the value is 10.
        const auto i = static_cast<int64_t>(static_cast<double>(d + 1) * x);
        return static_cast<double>(lo + (i < d ? i : d));
    }
    case ParamKind::Toggle:
        return x >= 0.5 ? 1.0 : 0.0;
    }
    return 0.0;
}

std::size_t formatParamValue(const ParamSpec& spec, double normalized, char* out,
                             std::size_t size) noexcept
{
    if (out == nullptr || size == 0)
        return 0;
    const double x = clamp01(normalized);
    if (const char* text = endText(spec, x))
    {
        // Cuts the text to leave room for the end zero: "Full" in 4 bytes becomes "Ful" and 3 is
        // returned.
        const std::size_t n = std::strlen(text) < size ? std::strlen(text) : size - 1;
        std::memcpy(out, text, n);
        out[n] = '\0';
        return n;
    }
    // Plain values are finite (x is limited to 0..1), so the text stays short; 64 bytes hold
    // every row's widest value.
    const int precision = spec.precision < 0 ? 0 : (spec.precision > 12 ? 12 : spec.precision);
    const int written = std::snprintf(out, size, "%.*f", precision, specToPlain(spec, x));
    if (written < 0)
    {
        out[0] = '\0';
        return 0;
    }
    // snprintf returns the length the whole text would have had, so a cut text must report size -
    // 1 instead.
    const auto n = static_cast<std::size_t>(written);
    return n < size ? n : size - 1;
}

std::string formatParamValue(const ParamSpec& spec, double normalized)
{
    char text[64];
    const std::size_t n = formatParamValue(spec, normalized, text, sizeof text);
    return std::string(text, n);
}

} // namespace PalvoroNQ

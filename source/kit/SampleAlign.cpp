/*
 * Finds where a template sits in a sample by normalised correlation, over whole lags first and
 * then in eighths of a sample. alignSampleToTemplate searches one analysis signal, flips its sign
 * in place and searches again, so the better of the two matches gives the polarity. The template
 * is checked beforehand because the correlation loops read raw pointers without bounds checks.
 */
#include "kit/SampleAlign.h"

#include "engine/DspHelpers.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace PalvoroNQ
{

namespace
{

constexpr double kOutside = -2.0; // score of a fine position whose window leaves the signal

double dotProduct(const float* a, const float* b, std::int64_t n) noexcept
{
    double sum = 0.0;
    for (std::int64_t k = 0; k < n; ++k)
        sum += static_cast<double>(a[k]) * static_cast<double>(b[k]);
    return sum;
}

// Divides by the window's energy alone, so the result lies in -1..1 provided the copy has unit
// energy. A near-silent window scores 0.
double normalisedAt(std::span<const float> x, std::int64_t lag, const float* copy,
                    std::int64_t m) noexcept
{
    const float* window = x.data() + lag;
    const double energy = dotProduct(window, window, m);
    return energy > 1e-24 ? dotProduct(window, copy, m) / std::sqrt(energy) : 0.0;
}

} // namespace

bool isTemplateUsable(const PreparedTemplate& prepared) noexcept
{
    if (prepared.length < 9)
        return false;
    for (const std::vector<float>& copy : prepared.shifted)
        if (copy.size() < static_cast<std::size_t>(prepared.length))
            return false;
    return true;
}

double correlateWithTemplate(std::span<const float> x, std::int64_t lagLow, std::int64_t lagHigh,
                             const PreparedTemplate& prepared, std::int64_t lower,
                             std::int64_t upper, double& score, double centre) noexcept
{
    score = 0.0;
    if (!isTemplateUsable(prepared))
        return centre;
    const std::int64_t m = prepared.length;
    const auto size = static_cast<std::int64_t>(x.size());
    lower = std::max<std::int64_t>(lower, 0);
    upper = std::min(upper, size - 1);
    // The margin of 2 leaves room for the fine search, whose windows start at n - 1 to n + 1. With
    // lower 0, upper 19 and m 9, lags run 2..8 and the last fine window ends at 17.
    const std::int64_t a = std::max(lagLow, lower + 2);
    const std::int64_t z = std::min(lagHigh, upper - m - 2);
    if (z < a)
        return centre;

    const float* copy0 = prepared.shifted[0].data();
    const auto at = [&](std::int64_t i)
    { return static_cast<double>(x[static_cast<std::size_t>(i)]); };
    double energy = dotProduct(x.data() + a, x.data() + a, m);
    double best = -2.0;
    std::int64_t n = a;
    for (std::int64_t i = a; i <= z; ++i)
    {
        if (i > a)
        {
            // Adds the square that enters the window and drops the one that leaves. Rounding after
            // a loud passage can push the total below 0, hence the fresh sum.
            energy += at(i + m - 1) * at(i + m - 1) - at(i - 1) * at(i - 1);
            if (energy < 0.0)
                energy = dotProduct(x.data() + i, x.data() + i, m);
        }
        const double c =
            energy > 1e-24 ? dotProduct(x.data() + i, copy0, m) / std::sqrt(energy) : 0.0;
        if (c > best)
        {
            best = c;
            n = i;
        }
    }

    double y[17];
    for (int w = 0; w < 17; ++w)
    {
        // w / 8 picks the whole lag and w % 8 the shifted copy: w = 8 is lag n itself, w = 11
        // stands for n + 3/8.
        const std::int64_t q = n - 1 + w / 8;
        if (q < lower || q + m - 1 > upper)
        {
            y[w] = kOutside;
            continue;
        }
        y[w] = normalisedAt(x, q, prepared.shifted[static_cast<std::size_t>(w % 8)].data(), m);
    }
    int f = 0;
    for (int w = 1; w < 16; ++w)
        if (y[w] > y[f])
            f = w;
    double s = 0.0;
    if (y[16] > y[f])
        f = 16; // one whole sample on: the coarse search's own lag, taken unrefined
    else if (f >= 1 && f <= 15 && y[f - 1] > kOutside && y[f + 1] > kOutside)
    {
        // Vertex of the parabola through three neighbouring scores, in steps of an eighth: 0.80,
        // 0.90, 0.86 give d = -0.14 and s = 0.21.
        const double d = y[f - 1] - 2.0 * y[f] + y[f + 1];
        if (std::fabs(d) > 1e-15)
            s = std::clamp((y[f - 1] - y[f + 1]) * 0.5 / d, -0.5, 0.5);
    }
    // A NaN in y[0] keeps f at 0, since comparisons with it are false; score is still 0 here.
    if (!std::isfinite(y[f]))
        return centre;
    score = y[f];
    return static_cast<double>(n - 1) + (f + s) / 8.0;
}

SampleAlignment alignSampleToTemplate(const NqSampleData& sample, const NqRuntimeModel* model)
{
    SampleAlignment result;
    result.offset = sample.onset;
    if (model == nullptr || !isTemplateUsable(model->preparedTemplate) || sample.frames == 0)
        return result;

    std::vector<float> x =
        analysisSignal(sample.channelData[0], sample.channelData[1], sample.targetRate);
    const auto n = static_cast<std::int64_t>(x.size());
    const std::int64_t w = std::lround(sample.targetRate * 0.003);
    // The lag that lays the template's onset on the sample's. Onset 200 and template onset 48.5
    // give 151.5, so at 48 kHz (w = 144) the whole lags 7..295 are searched.
    const double centre = sample.onset - model->templateOnset;
    const auto g = static_cast<std::int64_t>(std::floor(centre));
    const PreparedTemplate& t = model->preparedTemplate;

    double scorePlus = 0.0;
    const double offsetPlus =
        correlateWithTemplate(x, g - w, g + w, t, 0, n - 1, scorePlus, centre);
    for (float& v : x)
        v = -v;
    double scoreMinus = 0.0;
    const double offsetMinus =
        correlateWithTemplate(x, g - w, g + w, t, 0, n - 1, scoreMinus, centre);

    result.correlation = std::max(scorePlus, scoreMinus);
    if (result.correlation >= 0.3)
    {
        const bool plus = scorePlus >= scoreMinus;
        result.offset = plus ? offsetPlus : offsetMinus;
        result.polarity = plus ? 1 : -1;
    }
    else
    {
        result.offset = centre;
    }
    return result;
}

} // namespace PalvoroNQ

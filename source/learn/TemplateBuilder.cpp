/*
 * Turns a set of captured hits into one averaged onset waveform. Each usable capture is first
 * resampled so its fractional onset falls on index `pre`, then two passes compare the resampled
 * waveforms with their average, shift each one by the lag that matches best, and rebuild the
 * average. Both stages move waveforms through the same windowed-sinc reader, and captures that are
 * null, too short or not finite drop out before any averaging.
 */
#include "learn/TemplateBuilder.h"

#include "engine/WindowedSinc.h"

#include <algorithm>
#include <cmath>

namespace PalvoroNQ
{

namespace
{

// out[i] = sincRead(src, count, i + offset, 1, table) for i < length. Every read shares the
// fractional position, so the kernel weights are computed once.
void readShifted(const float* src, std::int64_t count, double offset, std::int32_t length,
                 const SincTable& table, float* out)
{
    const double base = std::floor(offset);
    const double frac = offset - base;
    const double reach = table.zeroCrossings;
    // These are the integer k with |frac - k| inside the kernel's reach. With 8 zero crossings and
    // offset -0.25, base is -1 and frac 0.75, so k runs from -7 to 8, 16 taps.
    const auto kLo = static_cast<std::int64_t>(std::floor(frac - reach)) + 1;
    const auto kHi = static_cast<std::int64_t>(std::floor(frac + reach));
    std::vector<double> w;
    double sum = 0.0;
    for (std::int64_t k = kLo; k <= kHi; ++k)
    {
        w.push_back(sincKernelAt(table, frac - static_cast<double>(k)));
        sum += w.back();
    }
    const auto b = static_cast<std::int64_t>(base);
    const auto taps = static_cast<std::int64_t>(w.size());
    const double* wk = w.data();
    auto checked = [&](std::int32_t i)
    {
        const std::int64_t first = i + b + kLo;
        double acc = 0.0;
        for (std::int64_t k = 0; k < taps; ++k)
        {
            const std::int64_t j = first + k;
            if (j >= 0 && j < count)
                acc += wk[k] * src[j];
        }
        // Dividing by the full weight sum gives a constant input unity gain. The sum is not
        // reduced when taps fall off the data, so missing samples count as zeros there.
        out[i] = sum != 0.0 ? static_cast<float>(acc / sum) : 0.0f;
    };
    // Outputs whose taps all lie inside the data: [inLo, inHi).
    const std::int64_t inLo = std::clamp<std::int64_t>(-(b + kLo), 0, length);
    // The last tap must stay at or below count - 1. With count 100, 16 taps, b 0 and kLo -7, the
    // range is [7, 92): output 91 reads samples 84 to 99. The lower clamp leaves the range empty
    // when the data is shorter than the kernel.
    const std::int64_t inHi = std::clamp<std::int64_t>(count - taps - b - kLo + 1, inLo, length);
    std::int32_t i = 0;
    for (; i < inLo; ++i)
        checked(i);
    // Four at a time inside: each output keeps its own sum in tap order, as the checked form adds
    // them, so the values are the same, without one long chain of dependent additions.
    for (; i + 4 <= inHi; i += 4)
    {
        const float* s = src + (i + b + kLo);
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        for (std::int64_t k = 0; k < taps; ++k)
        {
            a0 += wk[k] * s[k];
            a1 += wk[k] * s[k + 1];
            a2 += wk[k] * s[k + 2];
            a3 += wk[k] * s[k + 3];
        }
        const double acc[4] = {a0, a1, a2, a3};
        for (int q = 0; q < 4; ++q)
            out[i + q] = sum != 0.0 ? static_cast<float>(acc[q] / sum) : 0.0f;
    }
    // Takes the up to three inside outputs left over from the groups of four, then those whose
    // taps run past the end.
    for (; i < length; ++i)
        checked(i);
}

} // namespace

std::int32_t learnCaptureSampleCount(const NqLearnCapture& c) noexcept
{
    return std::clamp(c.sampleCount, 0, kNqLearnCaptureSamples);
}

std::int32_t learnCapturePreRoll(const NqLearnCapture& c) noexcept
{
    // The bound is the clamped count, not the raw field, so the range stays valid for std::clamp.
    return std::clamp(c.preRoll, 0, learnCaptureSampleCount(c));
}

double learnCaptureFraction(const NqLearnCapture& c) noexcept
{
    const double f = c.onsetFraction;
    return std::isfinite(f) && f >= 0.0 && f <= 1.0 ? f : 0.0;
}

void averageWaveforms(const std::vector<std::vector<float>>& waveforms, std::int32_t length,
                      std::vector<float>& average)
{
    average.assign(static_cast<std::size_t>(std::max(length, 0)), 0.0f);
    // With no waveforms this is 0, but the loop then does not run and the average stays all zeros.
    // A waveform shorter than `length` still counts in the divisor.
    const auto k = static_cast<float>(waveforms.size());
    for (const std::vector<float>& w : waveforms)
        for (std::size_t j = 0; j < average.size() && j < w.size(); ++j)
            average[j] += w[j] / k;
}

double templateCorrelation(const std::vector<float>& average, const std::vector<float>& w,
                           std::int32_t start, std::int32_t window, std::int32_t shift)
{
    const auto n = static_cast<std::int64_t>(w.size());
    double dot = 0.0, energy = 0.0;
    for (std::int64_t m = start; m < static_cast<std::int64_t>(start) + window; ++m)
    {
        const std::int64_t q = m + shift;
        const double x =
            (q >= 0 && q < n) ? static_cast<double>(w[static_cast<std::size_t>(q)]) : 0.0;
        const double a = (m >= 0 && m < static_cast<std::int64_t>(average.size()))
                             ? static_cast<double>(average[static_cast<std::size_t>(m)])
                             : 0.0;
        dot += a * x;
        energy += x * x;
    }
    // The average's own energy is left out: it is the same for every shift, so the ranking holds,
    // but the result is not confined to -1..1.
    return energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
}

std::vector<float> alignHitsToTemplate(const std::vector<const NqLearnCapture*>& captures,
                                       std::int32_t pre, std::int32_t length, double rate)
{
    if (length <= 0 || pre < 0 || pre >= length || !(rate > 0.0) || !std::isfinite(rate))
        return {};
    const SincTable& table = defaultSincTable();
    std::vector<std::vector<float>> waves;
    for (const NqLearnCapture* c : captures)
    {
        if (c == nullptr)
            continue;
        const std::int32_t count = learnCaptureSampleCount(*c);
        const std::int32_t preRoll = learnCapturePreRoll(*c);
        // Requires the whole part from the onset on; a pre-roll shorter than `pre` is accepted and
        // its missing lead-in reads as zeros.
        if (static_cast<std::int64_t>(count) < static_cast<std::int64_t>(preRoll) + length - pre)
            continue;
        // One value that is not a number would spread over the kernel's reach into the average.
        if (!std::all_of(c->samples, c->samples + count, [](float v) { return std::isfinite(v); }))
            continue;
        // With pre 32, pre-roll 64 and fraction 0.25, s is -32.25, so output 32 reads the capture
        // at 64.25, its onset.
        const double s = pre - (preRoll + learnCaptureFraction(*c));
        std::vector<float> w(static_cast<std::size_t>(length));
        readShifted(c->samples, count, -s, length, table, w.data());
        waves.push_back(std::move(w));
    }
    if (waves.empty())
        return {};

    std::vector<float> average;
    averageWaveforms(waves, length, average);
    // Matching uses the first 5 ms from the onset and lags up to 0.5 ms either way: at 48000 Hz,
    // 240 samples and 24 lags.
    const auto win = static_cast<std::int32_t>(
        std::min<long>(std::lround(rate * 0.005), static_cast<long>(length - pre)));
    const auto S = static_cast<std::int32_t>(std::max(1L, std::lround(rate * 0.0005)));
    std::vector<float> shifted(static_cast<std::size_t>(length));
    for (int pass = 0; pass < 2; ++pass)
    {
        // Every waveform of the pass against the average as it stood at the pass's start.
        for (std::vector<float>& w : waves)
        {
            const double c0 = templateCorrelation(average, w, pre, win, 0);
            std::int32_t best = 0;
            double bestC = c0;
            for (std::int32_t k = -S; k <= S; ++k)
            {
                const double c = templateCorrelation(average, w, pre, win, k);
                // Strictly greater, starting from the unshifted score, so a tie with lag 0 leaves
                // the waveform in place.
                if (c > bestC)
                {
                    bestC = c;
                    best = k;
                }
            }
            double delta = 0.0;
            // A best lag at the edge of the search may not be a true peak, so it gets no
            // sub-sample refinement.
            if (best > -S && best < S)
            {
                const double a = templateCorrelation(average, w, pre, win, best - 1);
                const double b = templateCorrelation(average, w, pre, win, best + 1);
                // Vertex of the parabola through three neighbouring scores. For 0.8, 1.0, 0.9, d
                // is -0.3 and delta about 0.17, towards the higher neighbour.
                const double d = a + b - 2.0 * bestC;
                if (std::fabs(d) > 1e-15)
                    delta = std::clamp(0.5 * (a - b) / d, -0.5, 0.5);
            }
            const double F = best + delta;
            if (std::fabs(F) > 1e-6)
            {
                // A positive F reads later samples, the same sign as the correlation's shift. The
                // separate buffer is needed because each output reads neighbouring inputs; after
                // the swap the old waveform's storage serves as the next scratch.
                readShifted(w.data(), length, F, length, table, shifted.data());
                w.swap(shifted);
            }
        }
        // Rebuilt after all waveforms have moved, so the second pass matches against a sharper
        // reference and the returned average includes its shifts.
        averageWaveforms(waves, length, average);
    }
    return average;
}

} // namespace PalvoroNQ

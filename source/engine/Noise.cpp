#include "engine/Noise.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/Random.h"

using PalvoroNQ::buildSincTable;
using PalvoroNQ::sincKernelAt;
using PalvoroNQ::SincTable;

namespace
{
struct ClickKernel
{
    SincTable table;
    double norm = 1.0;

    ClickKernel()
    {
        buildSincTable(table, kClickHalfWidth, 0.85, 10.06);
        double sum = 0.0;
        for (int32_t d = -kClickHalfWidth; d <= kClickHalfWidth; ++d)
            sum += sincKernelAt(table, static_cast<double>(d));
        norm = sum != 0.0 ? 1.0 / sum : 0.0;
    }
};

const ClickKernel& clickKernel()
{
    static const ClickKernel kernel;
    return kernel;
}
} // namespace

const SincTable& clickKernelTable()
{
    return clickKernel().table;
}

double clickKernelNorm()
{
    return clickKernel().norm;
}

void prepareToneNoiseTables()
{
    (void)clickKernel();
}

void initNoiseVoice(NoiseVoice& noise, uint64_t seed, double sampleRate, double centreHz,
                    double widthOct, double click, double clickGain) noexcept
{
    noise.seed = seed;
    noise.sampleRate = sampleRate;
    noise.clickAmount = std::clamp(click, 0.0, 1.0);
    noise.clickGain = clickGain;
    noise.bandPass =
        PalvoroNQ::designBiquad(PalvoroNQ::kBiquadBandPassOctaves, sampleRate, centreHz, widthOct);
    std::fill(std::begin(noise.ring), std::end(noise.ring), 0.0f);
    noise.writePos = 0;
    // prepare built the table; the voice keeps a pointer so that rendering never asks again.
    const SincTable& table = clickKernelTable();
    noise.clickTable = &table;
    noise.clickNorm = clickKernelNorm();
    double sum = 0.0;
    double taps[kClickTaps];
    for (int32_t j = 0; j < kClickTaps; ++j)
    {
        taps[j] = sincKernelAt(table, static_cast<double>(j - kClickHalfWidth));
        sum += taps[j];
    }
    for (int32_t j = 0; j < kClickTaps; ++j)
        noise.fir[j] = static_cast<float>(sum != 0.0 ? taps[j] / sum : 0.0);
}

double renderNoiseVoice(NoiseVoice& v, int64_t i) noexcept
{
    double n = 0.0;
    if (i + kClickHalfWidth >= v.clickTime)
    {
        const double e =
            envelopeStep(v.envelopeRun, v.envelope,
                         (static_cast<double>(i + kClickHalfWidth) - v.start) / v.sampleRate);
        const uint64_t index = static_cast<uint64_t>(i - v.clickTime + kClickHalfWidth);
        n = e * unitSigned(splitMix64((index * 0x9e3779b97f4a7c15ULL) ^ v.seed));
    }
    double c = 0.0;
    const double distance = std::fabs(static_cast<double>(i) - v.start);
    if (distance < kClickHalfWidth)
        c = sincKernelAt(*v.clickTable, distance) * v.clickNorm * v.clickEnvelope;

    const float in = static_cast<float>((1.0 - v.clickAmount) * n);
    v.ring[v.writePos] = in;
    v.ring[v.writePos + kClickTaps] = in;
    v.writePos = (v.writePos + 1) % kClickTaps;
    // ring[writePos + j] runs from the oldest stored input (j = 0) to the newest (j = 128). The
    // kernel is symmetric, so tap j and tap 128 - j share one product. The sum starts at the
    // middle tap and adds the pairs in order, as renderNoiseBlock does, so that both forms give
    // the same values.
    const float* r = v.ring + v.writePos;
    const float* h = v.fir;
    constexpr int32_t last = kClickTaps - 1;
    double y = static_cast<double>(h[kClickHalfWidth]) * r[kClickHalfWidth];
    for (int32_t j = 0; j < kClickHalfWidth; ++j)
        y += static_cast<double>(h[j]) * (static_cast<double>(r[j]) + r[last - j]);

    const double x = v.clickGain * v.clickAmount * c + y;
    return PalvoroNQ::processBiquad(v.bandPass, x);
}

void renderNoiseBlock(NoiseVoice& v, int64_t i0, int32_t n, double* out) noexcept
{
    n = std::clamp(n, 0, kNoiseBlock);
    if (n == 0)
        return;
    constexpr int32_t history = kClickTaps - 1;
    // x[0 .. 127] are the last 128 inputs (oldest first), x[128 + m] the input of sample m.
    double x[history + kNoiseBlock];
    for (int32_t j = 0; j < history; ++j)
        x[j] = v.ring[v.writePos + 1 + j];
    const double noiseShare = 1.0 - v.clickAmount;
    for (int32_t m = 0; m < n; ++m)
    {
        const int64_t i = i0 + m;
        double noise = 0.0;
        if (i + kClickHalfWidth >= v.clickTime)
        {
            NqEnvelopeRun& run = v.envelopeRun;
            if (run.left > 0)
            {
                --run.left;
                run.value *= run.step;
            }
            else
            {
                (void)envelopeStep(run, v.envelope,
                                   (static_cast<double>(i + kClickHalfWidth) - v.start) /
                                       v.sampleRate);
            }
            const uint64_t index = static_cast<uint64_t>(i - v.clickTime + kClickHalfWidth);
            noise = run.value * unitSigned(splitMix64((index * 0x9e3779b97f4a7c15ULL) ^ v.seed));
        }
        x[history + m] = static_cast<float>(noiseShare * noise);
    }

    // y[m] = sum over j of fir[j] x[m + j]. The kernel is symmetric, so taps j and 128 - j share
    // one product; the sums run along the block (four taps per pass), which vectorises.
    double h[kClickHalfWidth + 1];
    for (int32_t j = 0; j <= kClickHalfWidth; ++j)
        h[j] = v.fir[j];
    double y[kNoiseBlock];
    for (int32_t m = 0; m < n; ++m)
        y[m] = h[kClickHalfWidth] * x[m + kClickHalfWidth];
    static_assert(kClickHalfWidth % 4 == 0);
    for (int32_t j = 0; j < kClickHalfWidth; j += 4)
    {
        const double h0 = h[j], h1 = h[j + 1], h2 = h[j + 2], h3 = h[j + 3];
        const double* a = x + j;
        const double* b = x + history - j;
        for (int32_t m = 0; m < n; ++m)
            y[m] = (((y[m] + h0 * (a[m] + b[m])) + h1 * (a[m + 1] + b[m - 1])) +
                    h2 * (a[m + 2] + b[m - 2])) +
                   h3 * (a[m + 3] + b[m - 3]);
    }

    const double clickScale = v.clickGain * v.clickAmount;
    PalvoroNQ::Biquad& bp = v.bandPass;
    for (int32_t m = 0; m < n; ++m)
    {
        double c = 0.0;
        const double distance = std::fabs(static_cast<double>(i0 + m) - v.start);
        if (distance < kClickHalfWidth)
            c = sincKernelAt(*v.clickTable, distance) * v.clickNorm * v.clickEnvelope;
        out[m] = PalvoroNQ::processBiquad(bp, clickScale * c + y[m]);
    }

    // The ring again holds the last 129 inputs, oldest at the new write position.
    v.writePos = static_cast<int32_t>((v.writePos + n) % kClickTaps);
    for (int32_t j = 0, p = v.writePos; j < kClickTaps; ++j)
    {
        const auto value = static_cast<float>(x[n - 1 + j]);
        v.ring[p] = value;
        v.ring[p + kClickTaps] = value;
        if (++p == kClickTaps)
            p = 0;
    }
}


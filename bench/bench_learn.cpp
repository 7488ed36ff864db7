// The learn analysis on 200 captures at 48 kHz with features: every relabel runs it again on the
// user-interface thread, so it should take well under 100 ms.
#include "learn/LearnAnalysis.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace
{

// 160 drum hits and 40 quieter bleed hits of another band shape, each 50 ms of a decaying sine.
std::vector<NqLearnCapture> captures()
{
    std::vector<NqLearnCapture> out(200);
    std::uint32_t rng = 1;
    auto jitter = [&]
    {
        rng = rng * 1664525u + 1013904223u;
        return static_cast<double>(rng >> 8) / 8388608.0 - 1.0;
    };
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        NqLearnCapture& c = out[i];
        const bool bleed = i % 5 == 4;
        c.flags = kNqCaptureFeatures | kNqCaptureScored;
        c.levelDb = static_cast<float>((bleed ? -32.0 : -12.0) + 2.0 * jitter());
        c.decayMs = static_cast<float>(80.0 + 10.0 * jitter());
        c.windowLength = 360;
        for (std::size_t b = 0; b < PalvoroNQ::kHitBandCount; ++b)
        {
            const double shape = 8.0 * std::sin(0.7 * static_cast<double>(b));
            c.features[b] = static_cast<float>((bleed ? -shape : shape) + jitter());
        }
        c.features[PalvoroNQ::kHitFeatureLevel] = c.levelDb;
        c.features[PalvoroNQ::kHitFeatureRise] = 1.0f;
        c.sampleCount = 2400;
        c.preRoll = 240;
        c.onsetFraction = static_cast<float>(0.5 + 0.4 * jitter());
        const double amp = std::pow(10.0, c.levelDb / 20.0);
        for (int j = 0; j < 2400; ++j)
        {
            const double t = (j - 240 - c.onsetFraction) / 48000.0;
            if (t >= 0.0)
                c.samples[j] = static_cast<float>(amp * std::exp(-t / 0.08) *
                                                  std::sin(2.0 * std::numbers::pi * 70.0 * t));
        }
    }
    return out;
}

void BM_AnalyseLearnHits200(benchmark::State& state)
{
    const std::vector<NqLearnCapture> c = captures();
    const std::vector<std::int32_t> labels(c.size(), -1);
    for (auto _ : state)
    {
        PalvoroNQ::LearnResult r = PalvoroNQ::analyseLearnHits(c, labels, 48000.0);
        benchmark::DoNotOptimize(r.threshold);
    }
}
BENCHMARK(BM_AnalyseLearnHits200)->Unit(benchmark::kMillisecond);

} // namespace

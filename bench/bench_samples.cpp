// Real-time factor of the engine with four Sample layers, each hit playing a 0.4 s stereo sample
// (eight hits per second, gate and MIDI on, stereo 48 kHz): "rtf" is seconds of audio processed
// per second of CPU. The goal at unity pitch is above 400. The pitched rows (Tune in cents, and
// unity Tune with Humanise Pitch, which detunes every hit) are judged against the unity row:
// up-pitch at +0.5 and +1 st within 3x its time, +12 st within 5x, down-pitch within 2x. The
// row with the layers off is the engine's own share of each row (detector, gate, MIDI). The rows
// with a kernel form of 0 (portable) or 1 (AVX2 with FMA) run that form where the processor has
// a better one (-1: the best it has).
#include "SampleKit.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace
{

void BM_EngineFourSampleLayers(benchmark::State& state)
{
    const double tune = static_cast<double>(state.range(0)) / 100.0;
    const bool layersOn = state.range(2) != 0;
    const auto form = static_cast<int32_t>(state.range(3));
    if (sampleKernelLevel(form) != form && form >= 0)
    {
        state.SkipWithError("the processor lacks this kernel form");
        sampleKernelLevel(-1);
        return;
    }
    NqSettings s = benchtracks::fourSampleLayerSettings();
    s.humanisePitchCents = static_cast<double>(state.range(1));
    for (NqLayerSettings& layer : s.layers)
    {
        layer.enabled = layersOn;
        layer.tuneSemitones = tune;
    }

    benchtracks::SampleLayerRun run(s);
    int64_t voices = 0, chunks = 0;
    for (auto _ : state)
    {
        run.playTrack(
            [&](const NqEngine& engine, const float* out)
            {
                for (int32_t layer = 0; layer < kNqLayerCount; ++layer)
                    voices += engine.activeVoices(layer);
                ++chunks;
                benchmark::DoNotOptimize(out);
            });
        benchmark::ClobberMemory();
    }
    const double audioSeconds = static_cast<double>(benchtracks::SampleLayerRun::kSeconds) *
                                static_cast<double>(state.iterations());
    state.counters["rtf"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["hits_per_s"] = static_cast<double>(run.engine.totalHits()) / audioSeconds;
    state.counters["voices"] = static_cast<double>(voices) / static_cast<double>(chunks);
    sampleKernelLevel(-1);
}
BENCHMARK(BM_EngineFourSampleLayers)
    ->ArgNames({"tune_cents", "humanise_cents", "layers", "form"})
    ->Args({0, 0, 1, -1})
    ->Args({50, 0, 1, -1})
    ->Args({100, 0, 1, -1})
    ->Args({700, 0, 1, -1})
    ->Args({1200, 0, 1, -1})
    ->Args({-100, 0, 1, -1})
    ->Args({-1200, 0, 1, -1})
    ->Args({0, 10, 1, -1})
    ->Args({0, 0, 0, -1})
    ->Args({0, 0, 1, 1})
    ->Args({100, 0, 1, 1})
    ->Args({-100, 0, 1, 1})
    ->Args({-1200, 0, 1, 1})
    ->Args({0, 0, 1, 0})
    ->Args({100, 0, 1, 0})
    ->Args({-100, 0, 1, 0})
    ->Args({-1200, 0, 1, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace

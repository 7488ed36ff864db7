// Real-time factor of the engine with four Sample layers, each hit playing a 0.4 s stereo sample
// (eight hits per second, gate and MIDI on, stereo 48 kHz): "rtf" is seconds of audio processed
// per second of CPU. The goal at unity pitch is above 400. The pitched rows (Tune in cents, and
// unity Tune with Humanise Pitch, which detunes every hit) are judged against the unity row:
// up-pitch at +0.5 and +1 st within 3x its time, +12 st within 5x, down-pitch within 2x. The
// row with the layers off is the engine's own share of each row (detector, gate, MIDI). The rows
// with a kernel form of 0 (portable) or 1 (AVX2 with FMA) run that form where the processor has
// a better one (-1: the best it has).
#include "DrumTracks.h"
#include "engine/NqEngine.h"
#include "kit/KitLoader.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace
{

using benchtracks::kFs;
constexpr int32_t kBlock = 512;

std::shared_ptr<NqSampleData> stereoSample(double seconds)
{
    auto s = std::make_shared<NqSampleData>();
    s->targetRate = s->sourceRate = kFs;
    s->channels = 2;
    const auto n = static_cast<std::size_t>(seconds * kFs);
    for (int c = 0; c < 2; ++c)
    {
        std::vector<float>& x = s->channelData[static_cast<std::size_t>(c)];
        x.resize(n);
        for (std::size_t i = 0; i < n; ++i)
        {
            const double t = static_cast<double>(i) / kFs;
            x[i] = static_cast<float>(0.7 * std::exp(-t / 0.1) *
                                      std::sin(2.0 * std::numbers::pi * (55.0 + 10.0 * c) * t));
        }
    }
    s->frames = n;
    s->onset = 12.5;
    return s;
}

PalvoroNQ::KitRuntime* fourSampleSlots(const std::shared_ptr<NqSampleData>& sample)
{
    auto* kit = new PalvoroNQ::KitRuntime();
    kit->generation = 1;
    kit->sampleRate = kFs;
    for (PalvoroNQ::KitRuntimeSlot& slot : kit->slots)
    {
        slot.present = true;
        slot.sampleCount = 1;
        PalvoroNQ::VelocityZone zone;
        zone.samples.push_back(PalvoroNQ::ZoneSample{sample, 1.0f, sample->onset, 1});
        slot.zones.push_back(zone);
    }
    kit->buildView();
    return kit;
}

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
    NqSettings s;
    s.humanisePitchCents = static_cast<double>(state.range(1));
    for (NqLayerSettings& layer : s.layers)
    {
        layer.enabled = layersOn;
        layer.source = kNqSourceSample;
        layer.tuneSemitones = tune;
        layer.holdFull = true; // the whole sample plays
        layer.decayNatural = true;
    }
    s.gate = true;
    s.midiOut = true;

    NqEngine engine;
    engine.prepare(kFs, kBlock);
    engine.setSettings(s, 1);
    engine.kitBox().push(fourSampleSlots(stereoSample(0.4)));

    const std::size_t seconds = 4;
    const std::vector<float> left = benchtracks::kickTrack(seconds * 48000, 1.0, /*bleed=*/false);
    const std::vector<float> right = benchtracks::kickTrack(seconds * 48000, 0.9, /*bleed=*/false);
    std::vector<float> outL(kBlock), outR(kBlock);
    NqMidiEventBuffer midi;
    NqTransport transport;
    transport.valid = true;
    transport.playing = true;
    int64_t voices = 0, chunks = 0;
    for (auto _ : state)
    {
        for (std::size_t pos = 0; pos + kBlock <= left.size(); pos += kBlock)
        {
            const float* in[2] = {left.data() + pos, right.data() + pos};
            float* out[2] = {outL.data(), outR.data()};
            transport.position = static_cast<int64_t>(pos);
            engine.process(in, out, 2, nullptr, 0, kBlock, transport, midi);
            for (int32_t layer = 0; layer < kNqLayerCount; ++layer)
                voices += engine.activeVoices(layer);
            ++chunks;
        }
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    const double audioSeconds =
        static_cast<double>(seconds) * static_cast<double>(state.iterations());
    state.counters["rtf"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["hits_per_s"] = static_cast<double>(engine.totalHits()) / audioSeconds;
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

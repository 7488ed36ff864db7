// Real-time factor of the engine on a stereo 48 kHz drum signal: the counter "rtf" is seconds of
// audio processed per second of CPU (above 200 means under 0.5 % of one core).
#include "DrumTracks.h"
#include "engine/NqEngine.h"
#include "protocol/NqUiSnapshot.h"
#include "engine/Voices.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace
{

using benchtracks::kFs;
constexpr int32_t kBlock = 512;

// Eight hits per second with varied levels, bleed-like quieter hits between them, faint noise.
std::vector<float> drumTrack(std::size_t samples, double gain)
{
    return benchtracks::kickTrack(samples, gain, /*bleed=*/true);
}

// A learned model of the track's kick: a 5 ms template and valid statistics, so that every
// hit is aligned and scored.
std::unique_ptr<NqRuntimeModel> kickModel()
{
    PalvoroNQ::LearnedModel m;
    m.valid = true;
    m.fingerprintWindow = 360;
    for (std::size_t b = 0; b < PalvoroNQ::kHitFeatureCount; ++b)
    {
        m.target.mean[b] = 0.0f;
        m.target.sd[b] = 6.0f;
    }
    m.target.count = 16;
    m.templateRate = kFs;
    m.templateValues.resize(240);
    double e = 0.0;
    for (std::size_t j = 0; j < m.templateValues.size(); ++j)
    {
        const double n = static_cast<double>(j);
        const double v = std::exp(-n / 1500.0) * std::sin(2.0 * std::numbers::pi * 60.0 * n / kFs);
        m.templateValues[j] = static_cast<float>(v);
        e += v * v;
    }
    for (float& v : m.templateValues)
        v = static_cast<float>(v / std::sqrt(e));
    return PalvoroNQ::runtimeModelForRate(m, kFs, 1);
}

// Layers C and D sound like A and B (a tone and a noise burst with finite decays), so that four
// layers play each hit.
void fourLayers(NqSettings& s)
{
    s.layers[2] = s.layers[0];
    s.layers[2].toneStartHz = 180.0;
    s.layers[2].toneEndHz = 90.0;
    s.layers[3] = s.layers[1];
    s.layers[3].noiseFreqHz = 8000.0;
}

// Takes every capture, as an empty learn queue would.
struct CountingSink : NqLearnSink
{
    bool pushCapture(const NqLearnCapture& c) noexcept override
    {
        benchmark::DoNotOptimize(c.samples[0]);
        ++count;
        return true;
    }
    int64_t count = 0;
};

// editorOpen: every meter and the scope run, and a meter block is written each fs/60 samples
// (and whenever 32 slices wait), as the processor does. learn: every candidate is captured.
void runEngine(benchmark::State& state, const NqSettings& settings, bool withModel = false,
               bool editorOpen = false, bool learn = false)
{
    NqEngine engine;
    engine.prepare(kFs, kBlock);
    engine.setSettings(settings, 1);
    engine.setEditorOpen(editorOpen);
    auto snapshot = std::make_unique<NqUiSnapshot>();
    const auto period = static_cast<int64_t>(kFs / 60.0);
    int64_t counter = 0;
    auto sendSnapshot = [&]
    {
        std::memset(static_cast<void*>(snapshot.get()), 0, sizeof(NqUiSnapshot));
        engine.finishUiSnapshot(engine.writeUiSnapshot(*snapshot));
        benchmark::DoNotOptimize(snapshot.get());
    };
    if (withModel)
        PalvoroNQ::pushRuntimeModel(engine.modelBox(), kickModel());
    CountingSink sink;
    std::vector<NqLearnCapture> blocks(kNqLearnBlockCount);
    if (learn)
    {
        engine.setLearnTargets(&sink, blocks.data());
        engine.setLearnRequested(true);
    }
    const std::size_t seconds = 4;
    const std::vector<float> left = drumTrack(seconds * 48000, 1.0);
    const std::vector<float> right = drumTrack(seconds * 48000, 0.9);
    std::vector<float> outL(kBlock), outR(kBlock);
    NqMidiEventBuffer midi;
    NqTransport transport;
    transport.valid = true;
    transport.playing = true;
    int64_t hitsBefore = 0;
    for (auto _ : state)
    {
        for (std::size_t pos = 0; pos + kBlock <= left.size(); pos += kBlock)
        {
            const float* in[2] = {left.data() + pos, right.data() + pos};
            float* out[2] = {outL.data(), outR.data()};
            transport.position = static_cast<int64_t>(pos);
            engine.process(in, out, 2, nullptr, 0, kBlock, transport, midi);
            if (!editorOpen)
                continue;
            counter += kBlock;
            while (engine.meterSlicesWaiting() >= kNqUiMaxSlices)
                sendSnapshot();
            if (counter >= period)
            {
                counter %= period;
                sendSnapshot();
            }
        }
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    hitsBefore = engine.totalHits();
    const double audioSeconds =
        static_cast<double>(seconds) * static_cast<double>(state.iterations());
    state.counters["rtf"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["hits_per_s"] = static_cast<double>(hitsBefore) / audioSeconds;
    if (learn)
        state.counters["captures_per_s"] = static_cast<double>(sink.count) / audioSeconds;
}

void BM_EngineDetectionPath(benchmark::State& state)
{
    NqSettings s;
    for (auto& layer : s.layers)
        layer.enabled = false;
    s.gate = false;
    s.midiOut = false;
    runEngine(state, s);
}
BENCHMARK(BM_EngineDetectionPath)->Unit(benchmark::kMillisecond);

void BM_EngineDetectionWithLearnedModel(benchmark::State& state)
{
    NqSettings s;
    for (auto& layer : s.layers)
        layer.enabled = false;
    runEngine(state, s, true);
}
BENCHMARK(BM_EngineDetectionWithLearnedModel)->Unit(benchmark::kMillisecond);

// Learn on: every candidate, the bleed between the hits included, becomes a capture.
void BM_EngineLearnCapturing(benchmark::State& state)
{
    NqSettings s;
    runEngine(state, s, false, false, true);
}
BENCHMARK(BM_EngineLearnCapturing)->Unit(benchmark::kMillisecond);

// The whole engine: four sounding layers (tone and noise), gate and MIDI on.
void BM_EngineFourLayersGateMidi(benchmark::State& state)
{
    NqSettings s;
    fourLayers(s);
    s.gate = true;
    s.midiOut = true;
    runEngine(state, s);
}
BENCHMARK(BM_EngineFourLayersGateMidi)->Unit(benchmark::kMillisecond);

// The same with the editor closed (0) and open (1), side by side in one run: the open figure
// should stay within 15 % of the closed one.
void BM_EngineFourLayersGateMidiEditor(benchmark::State& state)
{
    NqSettings s;
    fourLayers(s);
    s.gate = true;
    s.midiOut = true;
    runEngine(state, s, false, state.range(0) != 0);
}
BENCHMARK(BM_EngineFourLayersGateMidiEditor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_EngineFourLayersGateMidiLearnedModel(benchmark::State& state)
{
    NqSettings s;
    fourLayers(s);
    s.gate = true;
    s.midiOut = true;
    runEngine(state, s, true);
}
BENCHMARK(BM_EngineFourLayersGateMidiLearnedModel)->Unit(benchmark::kMillisecond);

// The voices alone (what the four-layer case adds to detection): the same four layers, a hit
// every 6000 samples at a fractional onset, rendered in 512-sample chunks into a stereo sum.
void BM_VoicesFourLayers(benchmark::State& state)
{
    NqSettings s;
    fourLayers(s);
    auto voices = std::make_unique<NqVoices>();
    voices->prepare(kFs);
    voices->reset();
    VoiceTriggerContext context;
    context.settings = &s;
    context.sampleRate = kFs;
    context.transportPlaying = true;
    std::vector<double> left(kBlock), right(kBlock);
    const int64_t length = 4 * 48000;
    for (auto _ : state)
    {
        voices->reset();
        for (int64_t pos = 0; pos + kBlock <= length; pos += kBlock)
        {
            context.projectPosition = pos;
            context.chunkStart = pos;
            for (int64_t hit = (pos + 5999) / 6000 * 6000; hit < pos + kBlock; hit += 6000)
                voices->triggerVoices(context, static_cast<double>(hit) + 0.37, hit, 0.8, 100.0,
                                      pos, nullptr);
            std::fill(left.begin(), left.end(), 0.0);
            std::fill(right.begin(), right.end(), 0.0);
            voices->render(pos, kBlock, left.data(), right.data());
            benchmark::DoNotOptimize(left.data());
        }
        benchmark::ClobberMemory();
    }
    state.counters["rtf"] = benchmark::Counter(4.0 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoicesFourLayers)->Unit(benchmark::kMillisecond);

} // namespace

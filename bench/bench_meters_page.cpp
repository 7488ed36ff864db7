// The page's meter read on a full accumulation: 4,096 slice frames and gate gains, 512 hits and
// a scope of 512 values each. Times the meter object alone and the object written as the reply
// text the page receives, and reports that text's size ("answer_bytes"). The goal is under 2 ms
// a call for the written answer.

#include "plugin/MeterSnapshot.h"
#include "ui/MeterInfo.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{

// `frames` slices and gate gains, `hits` hits, a scope when asked.
PalvoroNQ::MeterSnapshot snapshot(std::size_t frames, std::size_t hits, bool scope)
{
    PalvoroNQ::MeterSnapshot m;
    m.fresh = true;
    m.last.format = kNqUiSnapshotFormat;
    m.last.sampleRate = 48000.0f;
    m.last.sliceSeconds = 256.0f / 48000.0f;
    m.last.now = 48000 * 60;
    m.firstSlice = m.last.now - static_cast<std::int64_t>(frames) * 256;
    m.gateFirst = m.firstSlice / 256;
    for (std::size_t i = 0; i < frames; ++i)
    {
        const float x = static_cast<float>(i);
        m.detectorFrames.push_back({-0.3f * std::sin(x * 0.01f), 0.31f * std::cos(x * 0.013f),
                                    -20.0f + 10.0f * std::sin(x * 0.002f), -41.25f});
        m.gateGains.push_back(0.5f + 0.5f * std::sin(x * 0.005f));
    }
    for (std::size_t i = 0; i < hits; ++i)
    {
        HitRecord h;
        h.onset = m.firstSlice + static_cast<std::int64_t>(i) * 2048;
        h.onsetFraction = 0.37f;
        h.levelDb = -7.3f;
        h.velocity = 101.0f;
        h.score = 0.81f;
        h.shift = 0.3f;
        h.correlation = 0.97f;
        h.flags = 0x21;
        m.hits.push_back(h);
    }
    m.scopeFresh = scope;
    for (int i = 0; scope && i < kNqUiScopeCapacity; ++i)
    {
        m.scopeOriginal.push_back(std::sin(static_cast<float>(i) / 6.0f));
        m.scopeLayers.push_back(0.9f * std::sin(static_cast<float>(i) / 6.1f));
    }
    m.inPeakLeft = m.inPeakRight = -4.2f;
    return m;
}

PalvoroNQ::MeterSnapshot fullSnapshot()
{
    return snapshot(PalvoroNQ::kMaxMeterFrames, PalvoroNQ::kMaxMeterHits, true);
}

void BM_MeterObject(benchmark::State& state)
{
    const PalvoroNQ::MeterSnapshot m = fullSnapshot();
    for (auto _ : state)
        benchmark::DoNotOptimize(PalvoroNQ::nqMetersJson(m, -1));
}
BENCHMARK(BM_MeterObject)->Unit(benchmark::kMicrosecond);

void writtenAnswer(benchmark::State& state, const PalvoroNQ::MeterSnapshot& m)
{
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        // As the bridge writes a reply: compact, strict UTF-8.
        const std::string text = PalvoroNQ::nqMetersJson(m, -1).dump(
            -1, ' ', false, nlohmann::json::error_handler_t::strict);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_MeterAnswerWritten(benchmark::State& state)
{
    writtenAnswer(state, fullSnapshot());
}
BENCHMARK(BM_MeterAnswerWritten)->Unit(benchmark::kMicrosecond);

// What a poll at every animation frame usually carries: about 3 slices (256 samples at 48 kHz
// in 16.7 ms), a hit now and then, no new scope.
void BM_MeterAnswerWrittenOneFrame(benchmark::State& state)
{
    writtenAnswer(state, snapshot(3, 1, false));
}
BENCHMARK(BM_MeterAnswerWrittenOneFrame)->Unit(benchmark::kMicrosecond);

} // namespace

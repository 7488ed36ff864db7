// Building a kit of about 100 MB of 24-bit stereo WAV files at 44.1 kHz for a 48 kHz engine:
// cold (every sample read, hashed, decoded, resampled and analysed) and warm (read and hashed,
// the prepared samples taken from the cache). The goal for warm is under 1 s.
#include "engine/NqEngine.h"
#include "kit/KitLoader.h"
#include "model/KitState.h"
#include "kit/SampleCache.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// At 44.1 kHz a file holds 9.9 * 44100 = 436,590 frames of 6 bytes, so the 40 files carry
// 104,781,600 bytes of audio.
constexpr int kFiles = 40;
constexpr double kSeconds = 9.9;

// Appends the low n bytes of v, least significant first as WAV needs; higher bits are dropped, so
// 0x0102 with n = 2 gives 02 01.
void put(std::vector<std::uint8_t>& b, std::uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A 24-bit stereo file: a decaying partial over noise, different for every file.
std::vector<std::uint8_t> wav24(int seed)
{
    const auto frames = static_cast<std::size_t>(kSeconds * 44100.0);
    std::vector<std::uint8_t> data;
    data.reserve(frames * 6);
    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_real_distribution<double> noise(-0.01, 0.01);
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c)
        {
            const double t = static_cast<double>(f) / 44100.0;
            const double v = 0.6 * std::exp(-t / 2.0) *
                                 std::sin(2.0 * std::numbers::pi * (50.0 + seed + 3 * c) * t) +
                             noise(random);
            // The peak stays near 0.61, so nothing clips. The cast keeps a negative value's two's
            // complement bits: -0.5 becomes -4194304 and is written as 00 00 C0.
            put(data, static_cast<std::uint64_t>(std::llround(v * 8388607.0)), 3);
        }
    std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36. Six-byte frames keep the data length even, so no pad byte is
    // needed.
    put(out, 36 + data.size(), 4);
    for (char c : std::string("WAVEfmt "))
        out.push_back(static_cast<std::uint8_t>(c));
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, 2, 2);
    put(out, 44100, 4);
    put(out, 44100 * 6, 4);
    put(out, 6, 2);
    put(out, 24, 2);
    for (char c : std::string("data"))
        out.push_back(static_cast<std::uint8_t>(c));
    put(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The files, written once per process; a kit of four layers of ten samples naming them.
const std::string& kitText()
{
    static const std::string text = []
    {
        const fs::path dir = fs::temp_directory_path() / "palvoro-bench-kit";
        fs::create_directories(dir);
        PalvoroNQ::KitState kit;
        for (int i = 0; i < kFiles; ++i)
        {
            const fs::path file = dir / ("s" + std::to_string(i) + ".wav");
            // A file already there is kept whatever it holds, so a change to wav24 or kSeconds
            // shows only once the directory has been deleted.
            if (!fs::exists(file))
            {
                const std::vector<std::uint8_t> bytes = wav24(i);
                std::ofstream(file, std::ios::binary)
                    .write(reinterpret_cast<const char*>(bytes.data()),
                           static_cast<std::streamsize>(bytes.size()));
            }
            // Files are dealt out in turn: 0, 4, ... 36 go to the first layer, and all ten share
            // its single zone.
            PalvoroNQ::KitLayer& layer = kit[static_cast<std::size_t>(i % 4)];
            layer.present = true;
            if (layer.zones.empty())
                layer.zones.push_back(PalvoroNQ::KitZone{});
            layer.zones[0].samples.push_back(PalvoroNQ::KitSampleRef{file.string(), "", 0, 0.0});
        }
        return PalvoroNQ::serializeKitState(kit);
    }();
    return text;
}

void loadKit(benchmark::State& state, bool warm)
{
    // Fetched before the timed loop, so that writing the files is never measured.
    const std::string& text = kitText();
    NqMailbox<NqEngineKit> box;
    PalvoroNQ::KitLoader loader(box);
    // The cache outlives a single benchmark, so both cases start by emptying it.
    PalvoroNQ::SampleCache::instance().clearForTesting();
    PalvoroNQ::KitLoadStatus status;
    // This untimed load fills the cache for the timed ones.
    if (warm)
        (void)loader.loadKitRuntime(text, 48000.0, nullptr, status);
    std::uint64_t bytes = 0;
    for (auto _ : state)
    {
        if (!warm)
        {
            state.PauseTiming();
            PalvoroNQ::SampleCache::instance().clearForTesting();
            state.ResumeTiming();
        }
        auto kit = loader.loadKitRuntime(text, 48000.0, nullptr, status);
        benchmark::DoNotOptimize(kit.get());
        // A failed sample would skip work and make the load look faster than it is, so it voids
        // the result.
        for (const auto& slot : status.slots)
            if (slot.failed != 0)
                state.SkipWithError("a sample failed to load");
        // Counts the audio bytes alone, without the 44-byte headers.
        bytes +=
            static_cast<std::uint64_t>(kFiles) * static_cast<std::uint64_t>(kSeconds * 44100.0) * 6;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    PalvoroNQ::SampleCache::instance().clearForTesting();
}

void BM_KitLoadCold(benchmark::State& state)
{
    loadKit(state, false);
}
// Wall time also counts waiting for the disk and work on other threads, which the main thread's
// CPU time would miss.
BENCHMARK(BM_KitLoadCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_KitLoadWarm(benchmark::State& state)
{
    loadKit(state, true);
}
BENCHMARK(BM_KitLoadWarm)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

// readWav decode speed on a 10-second 48 kHz file held in memory, in bytes of file per second.

#include "kit/WavReader.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace
{

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

void putText(std::vector<std::uint8_t>& out, const char* text)
{
    while (*text)
        out.push_back(std::uint8_t(*text++));
}

std::vector<std::uint8_t> makeWav(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits)
{
    constexpr std::uint32_t rate = 48000;
    constexpr std::uint32_t frames = rate * 10;
    const std::uint32_t align = channels * (bits / 8u);
    const std::uint32_t dataBytes = frames * align;
    std::vector<std::uint8_t> file;
    file.reserve(44 + dataBytes);
    putText(file, "RIFF");
    put(file, 36 + dataBytes, 4);
    putText(file, "WAVEfmt ");
    put(file, 16, 4);
    put(file, tag, 2);
    put(file, channels, 2);
    put(file, rate, 4);
    put(file, rate * align, 4);
    put(file, align, 2);
    put(file, bits, 2);
    putText(file, "data");
    put(file, dataBytes, 4);
    std::mt19937 random(3);
    for (std::uint32_t i = 0; i < dataBytes; ++i)
        file.push_back(std::uint8_t(random()));
    if (tag == 3) // keep float samples in range so the decode is the common path
        for (std::size_t i = 44 + 3; i < file.size(); i += 4)
            file[i] = 0x3E;
    return file;
}

void decode(benchmark::State& state, std::uint16_t tag, std::uint16_t channels, std::uint16_t bits)
{
    const std::vector<std::uint8_t> file = makeWav(tag, channels, bits);
    PalvoroNQ::WavData wav;
    std::string error;
    for (auto _ : state)
    {
        if (!PalvoroNQ::readWav(file, wav, error))
        {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(wav.channelData[0].data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.size()));
}

void BM_ReadWav24BitStereo(benchmark::State& state)
{
    decode(state, 1, 2, 24);
}
BENCHMARK(BM_ReadWav24BitStereo)->Unit(benchmark::kMicrosecond);

void BM_ReadWav16BitStereo(benchmark::State& state)
{
    decode(state, 1, 2, 16);
}
BENCHMARK(BM_ReadWav16BitStereo)->Unit(benchmark::kMicrosecond);

void BM_ReadWavFloat32Stereo(benchmark::State& state)
{
    decode(state, 3, 2, 32);
}
BENCHMARK(BM_ReadWavFloat32Stereo)->Unit(benchmark::kMicrosecond);

} // namespace

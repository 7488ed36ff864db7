// readWav decode speed on a 10-second 48 kHz file held in memory, in bytes of file per second:
// Google Benchmark's counters, then one line of MB/s (10^6 bytes of file a second) per format.

#include "kit/WavReader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

// Appends the low bytes of value, lowest first: 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// Stops at the terminating zero without writing it, so a chunk name takes exactly its four
// characters.
void putText(std::vector<std::uint8_t>& out, const char* text)
{
    while (*text)
        out.push_back(std::uint8_t(*text++));
}

// Builds a 44-byte header followed by ten seconds of random sample bytes. Tag 1 means integer PCM
// and 3 means float. For 24-bit stereo a frame is 2 * 3 = 6 bytes, so the data is 2,880,000 bytes
// and the file 2,880,044.
std::vector<std::uint8_t> makeWav(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits)
{
    constexpr std::uint32_t rate = 48000;
    constexpr std::uint32_t frames = rate * 10;
    const std::uint32_t align = channels * (bits / 8u);
    const std::uint32_t dataBytes = frames * align;
    std::vector<std::uint8_t> file;
    file.reserve(44 + dataBytes);
    putText(file, "RIFF");
    // The RIFF size counts what follows it: 36 bytes of the remaining header plus the data.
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
    // A fixed seed gives the same file in every run. For the integer formats any byte pattern is a
    // valid sample.
    std::mt19937 random(3);
    for (std::uint32_t i = 0; i < dataBytes; ++i)
        file.push_back(std::uint8_t(random()));
    // Samples are little-endian, so byte 3 of each holds the sign and the upper exponent bits. The
    // first one is at 44 + 3 = 47. With 0x3E there, whatever the other bytes are, the value lies
    // from 0.125 to just under 0.5, so infinities and NaNs cannot occur.
    if (tag == 3) // keep float samples in range so the decode is the common path
        for (std::size_t i = 44 + 3; i < file.size(); i += 4)
            file[i] = 0x3E;
    return file;
}

// The file is built before the loop, so only readWav is timed.
void decode(benchmark::State& state, std::uint16_t tag, std::uint16_t channels, std::uint16_t bits)
{
    const std::vector<std::uint8_t> file = makeWav(tag, channels, bits);
    PalvoroNQ::WavData wav;
    std::string error;
    for (auto _ : state)
    {
        if (!PalvoroNQ::readWav(file, wav, error))
        {
            // SkipWithError only marks the run as failed; the break is what leaves the loop before
            // channelData is touched.
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(wav.channelData[0].data());
    }
    // Counts the whole file, header included, as printDecodeSpeed does, so both figures have the
    // same basis.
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

// The best of a few whole decodes, so that one slow run (a page fault, a preemption) does not
// set the figure.
void printDecodeSpeed(const char* name, std::uint16_t tag, std::uint16_t channels,
                      std::uint16_t bits)
{
    const std::vector<std::uint8_t> file = makeWav(tag, channels, bits);
    PalvoroNQ::WavData wav;
    std::string error;
    double best = 1e30;
    for (int run = 0; run < 10; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = PalvoroNQ::readWav(file, wav, error);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // Checked after the clock has been read, so it adds nothing to the time. A refused file
        // ends this format's runs with a message in place of a speed.
        if (!ok)
        {
            std::printf("readWav %s: refused (%s)\n", name, error.c_str());
            return;
        }
        benchmark::DoNotOptimize(wav.channelData[0].data());
        best = std::min(best, took.count());
    }
    // Bytes to megabytes, then divided by the best time: 2,880,044 bytes in 0.002 s print as 1440
    // MB/s.
    std::printf("readWav decode speed for %s: %.0f MB/s\n", name,
                static_cast<double>(file.size()) / 1e6 / best);
}

} // namespace

// The three summary lines come after the registered benchmarks and are printed whichever of those
// a filter selects.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printDecodeSpeed("24-bit stereo", 1, 2, 24);
    printDecodeSpeed("16-bit stereo", 1, 2, 16);
    printDecodeSpeed("32-bit float stereo", 3, 2, 32);
    return 0;
}

#pragma once

// Validates and decodes a WAV file held in memory: 16, 24 and 32-bit integer PCM and 32 and 64-bit
// floating-point data (plain or extensible), at most 10 seconds, first two channels kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace PalvoroNQ
{

struct WavData
{
    double sampleRate = 0.0;
    std::int32_t channels = 0;     // channels kept: 1 for mono, else 2
    std::int32_t fileChannels = 0; // channels the file declares
    std::int32_t bitsPerSample = 0;
    bool isFloat = false;
    // First and second channel, each one value per frame; the second is empty for mono. Integer
    // data is scaled to full scale 1.0, floating-point data kept as stored.
    std::array<std::vector<float>, 2> channelData;

    bool operator==(const WavData&) const = default;
};

// Sample rates outside this range are refused: a corrupt header would otherwise make the
// resampler of the kit loader size its buffers from an absurd ratio.
inline constexpr std::uint32_t kMinWavSampleRate = 1000;
inline constexpr std::uint32_t kMaxWavSampleRate = 768000;
inline constexpr double kMaxWavSeconds = 10.0;

// On success fills `out` and returns true. On failure resets `out`, sets `error` to the reason
// (a text the page shows to the user) and returns false. Reads no byte outside `bytes`.
bool readWav(std::span<const std::uint8_t> bytes, WavData& out, std::string& error);

inline bool readWav(const void* data, std::size_t length, WavData& out, std::string& error)
{
    return readWav(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length),
                   out, error);
}

} // namespace PalvoroNQ

/*
 * Gives a test a throwaway profile folder and builds the WAV bytes to put in it. While a
 * TempProfile lives it is registered as the profile service, so code that asks the service for the
 * profile folder gets the temporary one. Samples start as float vectors from clickSamples, are
 * packed by wavFile through put, and reach the disk through writeFile. The byte builders touch no
 * files and use no randomness, so equal arguments give equal bytes and digests within a test run.
 */
#pragma once

// Fixtures for the kit tests: a temporary user folder and WAV files built in code.

#include "core/UserFolder.h"
#include "kit/Sha256.h"
#include "platform/Profile.h"

#include "support/Portable.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kitfixtures
{

namespace fs = std::filesystem;

// A fresh profile folder for the test's lifetime; the user folder is <profile>/Documents/PalvoroWJ.
class TempProfile final : public PalvoroNQ::platform::ProfileService
{
  public:
    explicit TempProfile(bool withProfile = true) : withProfile_(withProfile)
    {
        std::random_device device;
        root_ = fs::temp_directory_path() /
                ("palvoro-kit-" + std::to_string(device()) + "-" + std::to_string(device()));
        fs::create_directories(root_);
        // The destructor sets the service back to null, not to an earlier one, so lifetimes of two
        // instances must not overlap.
        PalvoroNQ::platform::setProfileService(this);
    }
    ~TempProfile() override
    {
        PalvoroNQ::platform::setProfileService(nullptr);
        // The error code overload keeps a failed removal from throwing out of the destructor; the
        // folder may then stay behind.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A copy would delete the same folder and clear the registration while the first is still in
    // use.
    TempProfile(const TempProfile&) = delete;
    TempProfile& operator=(const TempProfile&) = delete;

    std::string profileFolder() const override
    {
        return withProfile_ ? PalvoroNQ::pathToUtf8(root_) : std::string();
    }
    std::string localAppDataFolder() const override { return {}; }

    fs::path root() const { return root_; }
    // Only the root is created up front; this folder and the legacy one are mere paths until
    // something writes there.
    fs::path user() const { return root_ / "Documents" / "PalvoroWJ"; }
    fs::path legacy() const { return root_ / "Documents" / "PalvoroNQ"; }

  private:
    bool withProfile_;
    fs::path root_;
};

using Bytes = std::vector<std::uint8_t>;

inline void writeFile(const fs::path& path, const Bytes& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const fs::path& path, const std::string& text)
{
    writeFile(path, Bytes(text.begin(), text.end()));
}

inline std::string readText(const fs::path& path)
{
    // A file that cannot be opened reads as empty text, just like an empty one.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends the low n bytes of v, lowest first: 48000 (0xBB80) with n = 4 gives 80 BB 00 00. n must
// not exceed 8.
inline void put(Bytes& b, std::uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A WAV file of the channels (all of one length) as 32-bit floats, or as 16 or 24-bit PCM.
inline Bytes wavFile(const std::vector<std::vector<float>>& channels, std::uint32_t rate,
                     int bits = 32)
{
    const auto count = static_cast<std::uint16_t>(channels.size());
    // The first channel sets the length, so no other may be shorter.
    const std::size_t frames = channels.empty() ? 0 : channels[0].size();
    const int bytesPer = bits / 8;
    Bytes data;
    for (std::size_t f = 0; f < frames; ++f)
        for (const auto& channel : channels)
        {
            const float v = channel[f];
            if (bits == 32)
            {
                std::uint32_t word = 0;
                std::memcpy(&word, &v, 4);
                put(data, word, 4);
            }
            else
            {
                const double scale = bits == 16 ? 32767.0 : 8388607.0;
                const double clamped = v > 1.0f ? 1.0 : (v < -1.0f ? -1.0 : v);
                // At 16 bits 0.8 becomes 26214, and -1 becomes -32767. The unsigned cast below
                // keeps the two's complement bytes, so -32767 is stored as 01 80.
                const auto q = static_cast<std::int64_t>(std::llround(clamped * scale));
                put(data, static_cast<std::uint64_t>(q), bytesPer);
            }
        }
    Bytes out = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own 8-byte header: 64 mono 16-bit frames hold 128 data bytes,
    // giving 164 here and a 172-byte file.
    put(out, 4 + 8 + 16 + 8 + data.size(), 4);
    for (char c : std::string("WAVEfmt "))
        out.push_back(static_cast<std::uint8_t>(c));
    put(out, 16, 4);
    // Format tag 3 is IEEE float, 1 is integer PCM.
    put(out, bits == 32 ? 3 : 1, 2);
    put(out, count, 2);
    put(out, rate, 4);
    put(out, std::uint64_t(rate) * count * bytesPer, 4);
    put(out, count * bytesPer, 2);
    put(out, static_cast<std::uint64_t>(bits), 2);
    for (char c : std::string("data"))
        out.push_back(static_cast<std::uint8_t>(c));
    put(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A short decaying click: silence, then a peak of `peak` at `onset`, falling over `length`.
inline std::vector<float> clickSamples(std::size_t frames, std::size_t onset, float peak = 0.8f,
                                       double decaySamples = 400.0)
{
    std::vector<float> x(frames, 0.0f);
    for (std::size_t i = onset; i < frames; ++i)
    {
        const double t = static_cast<double>(i - onset);
        // The cosine is 1 at t = 0, so the onset sample is exactly the peak. An onset at or past
        // the end leaves pure silence.
        x[i] = static_cast<float>(peak * std::exp(-t / decaySamples) *
                                  std::cos(2.0 * 3.14159265358979 * t / 90.0));
    }
    return x;
}

inline std::string digestOf(const Bytes& bytes)
{
    return PalvoroNQ::sha256Hex(bytes.data(), bytes.size());
}

// A 16-bit 48 kHz mono click of `frames` frames.
inline Bytes sampleBytes(float peak, std::size_t frames = 64)
{
    // Different peaks make files with different digests, unless they round to the same 16-bit
    // values.
    return wavFile({clickSamples(frames, 4, peak)}, 48000, 16);
}

using portable::inChildWithFileSizeLimit;

} // namespace kitfixtures

/*
 * Walks the chunks of a RIFF/WAVE buffer, checks the format they declare and converts the samples
 * to float. The walk only notes the format fields and where the data lies; most checks and the
 * decoding come after it, so the fmt and data chunks may appear in either order. Each failure
 * leaves through refuse, which resets the output. One template, decodeFrames, serves the five
 * encodings, with a small decoder type for each.
 */
#include "kit/WavReader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace PalvoroNQ
{
namespace
{

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Larger magnitudes (and NaN) are taken for corrupt data, not sound.
constexpr double kMaxMagnitude = 1000000.0;

std::uint16_t readU16(const std::uint8_t* p) noexcept
{
    return std::uint16_t(p[0] | (p[1] << 8));
}

std::uint32_t readU32(const std::uint8_t* p) noexcept
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

std::uint64_t readU64(const std::uint8_t* p) noexcept
{
    return std::uint64_t(readU32(p)) | (std::uint64_t(readU32(p + 4)) << 32);
}

bool hasId(const std::uint8_t* p, const char* id) noexcept
{
    return std::memcmp(p, id, 4) == 0;
}

float sanitized(double value) noexcept
{
    // Written as <= so that NaN, for which the comparison is false, also becomes 0; infinity does
    // too.
    return std::fabs(value) <= kMaxMagnitude ? float(value) : 0.0f;
}

struct Pcm16
{
    float operator()(const std::uint8_t* p) const noexcept
    {
        // Passing through int16_t gives the sign: 0x8000 becomes -32768 and so -1.0, while 0x7FFF
        // ends just below 1.0.
        return float(double(std::int16_t(readU16(p))) * (1.0 / 32768.0));
    }
};

struct Pcm24
{
    float operator()(const std::uint8_t* p) const noexcept
    {
        // Placed in the top three bytes, then shifted down arithmetically to extend the sign.
        const std::int32_t value =
            std::int32_t((std::uint32_t(p[0]) << 8) | (std::uint32_t(p[1]) << 16) |
                         (std::uint32_t(p[2]) << 24)) >>
            8;
        // The bytes 00 00 80 give -8388608 and so -1.0.
        return float(double(value) * (1.0 / 8388608.0));
    }
};

struct Pcm32
{
    float operator()(const std::uint8_t* p) const noexcept
    {
        // The scaling is done in double, which holds each 32-bit integer exactly, so rounding
        // happens just once, in the cast to float.
        return float(double(std::int32_t(readU32(p))) * (1.0 / 2147483648.0));
    }
};

struct Float32
{
    float operator()(const std::uint8_t* p) const noexcept
    {
        return sanitized(double(std::bit_cast<float>(readU32(p))));
    }
};

struct Float64
{
    float operator()(const std::uint8_t* p) const noexcept
    {
        return sanitized(std::bit_cast<double>(readU64(p)));
    }
};

// Needs the kept channels sized to at least `frames` values beforehand, and `data` holding frames
// * stride bytes. Channels past the second are stepped over by the stride.
template <typename Decode>
void decodeFrames(const std::uint8_t* data, std::size_t frames, std::size_t stride,
                  std::size_t bytesPerSample, WavData& out, Decode decode) noexcept
{
    float* first = out.channelData[0].data();
    if (out.channels == 1)
    {
        for (std::size_t j = 0; j < frames; ++j)
            first[j] = decode(data + j * stride);
        return;
    }
    float* second = out.channelData[1].data();
    for (std::size_t j = 0; j < frames; ++j)
    {
        const std::uint8_t* frame = data + j * stride;
        first[j] = decode(frame);
        second[j] = decode(frame + bytesPerSample);
    }
}

bool refuse(WavData& out, std::string& error, std::string message)
{
    out = WavData{};
    error = std::move(message);
    return false;
}

} // namespace

bool readWav(std::span<const std::uint8_t> bytes, WavData& out, std::string& error)
{
    out = WavData{};
    const std::uint8_t* file = bytes.data();
    const std::uint64_t length = bytes.size();

    if (length < 12 || !hasId(file, "RIFF") || !hasId(file + 8, "WAVE"))
        return refuse(out, error, "not a RIFF/WAVE file");
    if (length < 20)
        return refuse(out, error, "no fmt chunk");

    std::uint16_t formatTag = 0;
    std::uint16_t channelCount = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    bool haveData = false;
    std::uint64_t dataStart = 0;
    std::uint64_t dataSize = 0;

    // Every header read lies wholly inside the buffer: the first because length >= 20, each later
    // one because the walk stops when its eight bytes do not fit.
    std::uint64_t header = 12;
    for (;;)
    {
        const std::uint8_t* chunk = file + header;
        const std::uint64_t body = header + 8;
        const std::uint64_t size = readU32(chunk + 4);
        const std::uint64_t available = length - body;

        if (hasId(chunk, "fmt "))
        {
            if (size < 16 || available < 16)
                return refuse(out, error, "truncated fmt chunk");
            const std::uint8_t* fmt = file + body;
            formatTag = readU16(fmt);
            channelCount = readU16(fmt + 2);
            sampleRate = readU32(fmt + 4);
            blockAlign = readU16(fmt + 12);
            bitsPerSample = readU16(fmt + 14);
            if (formatTag == kFormatExtensible)
            {
                if (size < 40 || available < 40)
                    return refuse(out, error, "truncated WAVE_FORMAT_EXTENSIBLE");
                // The extensible form keeps the real format code in the first two bytes of its
                // sub-format field, at offset 24; from here on it is handled like a plain one.
                formatTag = readU16(fmt + 24);
            }
        }
        else if (hasId(chunk, "data"))
        {
            haveData = true;
            dataStart = body;
            // A data chunk that claims more than the buffer holds is cut to what is there.
            dataSize = std::min(size, available);
        }

        if (size > length)
            break;
        // Chunks are padded to an even length: a chunk of 5 bytes with its body at 20 puts the
        // next header at 26.
        const std::uint64_t next = body + size + (size & 1);
        if (next + 8 > length)
            break;
        header = next;
    }

    // formatTag is still 0 when no fmt chunk was met; a declared tag of 0 gives the same message.
    if (formatTag == 0)
        return refuse(out, error, "no fmt chunk");
    if (!haveData)
        return refuse(out, error, "no data chunk");
    if (channelCount == 0 || sampleRate < kMinWavSampleRate || sampleRate > kMaxWavSampleRate)
        return refuse(out, error, "invalid channel count or sample rate");

    const bool pcm = formatTag == kFormatPcm &&
                     (bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32);
    const bool floating = formatTag == kFormatFloat && (bitsPerSample == 32 || bitsPerSample == 64);
    if (!pcm && !floating)
        return refuse(out, error,
                      "unsupported WAV encoding (format " + std::to_string(formatTag) + ", " +
                          std::to_string(bitsPerSample) + " bit)");

    const std::uint64_t bytesPerSample = bitsPerSample / 8u;
    const std::uint64_t frameBytes = std::uint64_t(channelCount) * bytesPerSample;
    // A block align smaller than one frame would make frames overlap and could let the last one
    // run past the data. A larger one is taken as padding: 24-bit stereo needs 6 bytes, and an
    // align of 8 skips 2 after each frame.
    if (blockAlign != 0 && blockAlign < frameBytes)
        return refuse(out, error, "invalid block align");
    const std::uint64_t stride = blockAlign == 0 ? frameBytes : blockAlign;

    // stride is at least 2 here, so the division is defined, and a partial frame at the end is
    // dropped: 10 bytes at a stride of 4 give 2 frames.
    const std::uint64_t frames = dataSize / stride;
    if (frames == 0)
        return refuse(out, error, "empty data chunk");
    // At 44100 Hz, 441000 frames pass and 441001 are refused.
    if (double(frames) > double(sampleRate) * kMaxWavSeconds + 0.5)
        return refuse(out, error, "longer than 10 s");

    out.channels = channelCount == 1 ? 1 : 2;
    for (std::int32_t c = 0; c < out.channels; ++c)
        out.channelData[std::size_t(c)].resize(frames);

    const std::uint8_t* data = file + dataStart;
    const std::size_t n = std::size_t(frames);
    const std::size_t step = std::size_t(stride);
    const std::size_t width = std::size_t(bytesPerSample);
    // The checks above leave five combinations, so the third branch can only be 32-bit PCM and the
    // last only 64-bit float.
    if (formatTag == kFormatPcm && bitsPerSample == 16)
        decodeFrames(data, n, step, width, out, Pcm16{});
    else if (formatTag == kFormatPcm && bitsPerSample == 24)
        decodeFrames(data, n, step, width, out, Pcm24{});
    else if (formatTag == kFormatPcm)
        decodeFrames(data, n, step, width, out, Pcm32{});
    else if (bitsPerSample == 32)
        decodeFrames(data, n, step, width, out, Float32{});
    else
        decodeFrames(data, n, step, width, out, Float64{});

    out.sampleRate = double(sampleRate);
    out.fileChannels = channelCount;
    out.bitsPerSample = bitsPerSample;
    out.isFloat = formatTag == kFormatFloat;
    return true;
}

} // namespace PalvoroNQ

/*
 * Tests readWav on WAV files assembled in memory, so every byte of the input is known and the
 * decoded floats can be compared exactly. The sample helpers turn numbers into little-endian
 * bytes, WavBuilder wraps them into chunks, and take() returns the finished file with its size
 * field set. From there a file goes through decode(), which expects success and hands back the
 * record, or refusal(), which expects failure and hands back the text. The last test instead cuts
 * and mutates a few seed files and checks through expectSound() that whatever comes out is
 * consistent.
 */
#include "kit/WavReader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

using namespace PalvoroNQ;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Writes the lowest byte first and drops what lies above byteCount, which is how negative samples
// get their two's complement form: -2 in two bytes becomes FE FF. byteCount may be at most 8,
// since a shift by 64 or more is undefined.
void appendLittleEndian(Bytes& out, std::uint64_t value, int byteCount)
{
    for (int i = 0; i < byteCount; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// The caller picks byteCount to match the encoding; only integers may be written narrower than
// their type, because cutting the bit pattern of a float would leave a different number.
template <typename T> Bytes samples(std::initializer_list<T> values, int byteCount)
{
    Bytes out;
    for (T v : values)
    {
        std::uint64_t bits = 0;
        // Floating-point samples are stored as their bit patterns, since a conversion to an
        // integer would turn 0.25 into 0. Integers are widened through a signed 64-bit type first,
        // so that the sign fills the upper bits before the low bytes are taken.
        if constexpr (std::is_same_v<T, float>)
            bits = std::bit_cast<std::uint32_t>(v);
        else if constexpr (std::is_same_v<T, double>)
            bits = std::bit_cast<std::uint64_t>(v);
        else
            bits = std::uint64_t(std::int64_t(v));
        appendLittleEndian(out, bits, byteCount);
    }
    return out;
}

Bytes pcm16(std::initializer_list<int> v)
{
    return samples(v, 2);
}
Bytes pcm24(std::initializer_list<int> v)
{
    return samples(v, 3);
}
Bytes pcm32(std::initializer_list<long long> v)
{
    return samples(v, 4);
}
Bytes float32(std::initializer_list<float> v)
{
    return samples(v, 4);
}
Bytes float64(std::initializer_list<double> v)
{
    return samples(v, 8);
}

// Builds a WAV file chunk by chunk; the RIFF size is filled in by take().
struct WavBuilder
{
    // Chunks are appended after these 12 bytes; the four zeros at offset 4 hold the place of the
    // size.
    Bytes bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};

    // A chunk whose header declares `declaredSize` (default: the body's size); a pad byte follows
    // an odd-sized body unless a size is declared.
    WavBuilder& chunk(std::string_view id, const Bytes& body,
                      std::optional<std::uint32_t> declaredSize = std::nullopt)
    {
        // The id is copied as it stands, so it must be exactly four characters, with a space
        // filling up a shorter one as in "cue ".
        bytes.insert(bytes.end(), id.begin(), id.end());
        // Only the header takes the declared size; the body is written whole either way. Declaring
        // 1000 over a 6-byte body therefore gives a chunk that runs past the end of the file.
        appendLittleEndian(bytes, declaredSize.value_or(std::uint32_t(body.size())), 4);
        bytes.insert(bytes.end(), body.begin(), body.end());
        // The pad byte is not counted in the size: a body of {1, 2, 3} is declared as 3 but takes
        // 4 bytes, and a reader that steps by 3 would look for the next header one byte too early.
        if (!declaredSize && body.size() % 2 == 1)
            bytes.push_back(0);
        return *this;
    }

    // Gives the 16 bytes of a plain format body (2 + 2 + 4 + 4 + 2 + 2), which the tests also cut,
    // extend or declare shorter.
    static Bytes fmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                         std::uint16_t bits, std::optional<std::uint16_t> blockAlign)
    {
        // The default is the packed frame, so two 16-bit channels give 4. bits / 8 rounds down,
        // giving 2 for 20 bits and 0 for 4 bits, which is why the tests with those depths pass
        // their own block align.
        const std::uint16_t align = blockAlign.value_or(std::uint16_t(channels * (bits / 8)));
        Bytes body;
        appendLittleEndian(body, tag, 2);
        appendLittleEndian(body, channels, 2);
        appendLittleEndian(body, rate, 4);
        // The byte rate keeps only its low 32 bits: a rate of 0xFFFFFFFF with align 2 is stored as
        // 0xFFFFFFFE.
        appendLittleEndian(body, std::uint64_t(rate) * align, 4);
        appendLittleEndian(body, align, 2);
        appendLittleEndian(body, bits, 2);
        return body;
    }

    WavBuilder& fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                    std::uint16_t bits, std::optional<std::uint16_t> blockAlign = std::nullopt)
    {
        return chunk("fmt ", fmtBody(tag, channels, rate, bits, blockAlign));
    }

    // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes carry the real tag.
    WavBuilder& extensible(std::uint16_t subTag, std::uint16_t channels, std::uint32_t rate,
                           std::uint16_t bits)
    {
        Bytes body = fmtBody(0xFFFE, channels, rate, bits, std::nullopt);
        // The extension is 2 + 4 + 2 + 14 = 22 bytes after this field, which makes the whole body
        // 16 + 2 + 22 = 40 bytes.
        appendLittleEndian(body, 22, 2);   // extension size
        appendLittleEndian(body, bits, 2); // valid bits
        appendLittleEndian(body, 3, 4);    // channel mask
        appendLittleEndian(body, subTag, 2);
        // These 14 bytes complete the 16-byte sub-format that begins with subTag.
        const std::uint8_t guidRest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        body.insert(body.end(), guidRest, guidRest + 14);
        return chunk("fmt ", body);
    }

    WavBuilder& data(const Bytes& frames) { return chunk("data", frames); }

    Bytes take()
    {
        // The RIFF size leaves out the id and the size field themselves, hence the 8. It cannot
        // wrap below zero because bytes starts with 12 entries; a builder without chunks yields 4.
        // Bytes added to the returned copy later are not counted.
        const std::uint32_t riffSize = std::uint32_t(bytes.size() - 8);
        for (int i = 0; i < 4; ++i)
            bytes[4 + std::size_t(i)] = std::uint8_t(riffSize >> (8 * i));
        return bytes;
    }
};

// A failed read is recorded together with the reader's text and the test goes on with whatever the
// record holds. The fatal ASSERT_ macros are not an option here, as they need a function that
// returns void.
WavData decode(const Bytes& file)
{
    WavData out;
    std::string error;
    EXPECT_TRUE(readWav(file, out, error)) << error;
    return out;
}

// Both outputs start out filled, so a refusal that leaves either of them untouched is caught: the
// record by the comparison below, the text by the caller's comparison.
std::string refusal(const Bytes& file)
{
    WavData out;
    out.sampleRate = 1.0; // must be reset by the refusal
    out.channelData[0] = {1.0f};
    std::string error = "previous text";
    EXPECT_FALSE(readWav(file, out, error));
    EXPECT_EQ(out, WavData{});
    return error;
}

// Zero bytes are zero samples in 16-bit PCM, so the size alone matters: 480001 mono frames are
// 960002 bytes.
Bytes silence16(std::size_t frames, int channels = 1)
{
    return Bytes(frames * std::size_t(channels) * 2, 0);
}

// Works on its own copy, and index must lie within the file. Indices 3 and 11 are the last letters
// of "RIFF" and "WAVE".
Bytes withByte(Bytes file, std::size_t index, std::uint8_t value)
{
    file[index] = value;
    return file;
}

// count must not exceed the size; the full size is allowed and gives a plain copy.
Bytes firstBytes(const Bytes& bytes, std::size_t count)
{
    return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(count));
}

} // namespace

TEST(WavReader, RefusalsCarryTheirExactTexts)
{
    // Eight bytes of valid samples, so that a case using them is refused for its format and not
    // for want of data.
    const Bytes tone = pcm16({1, 2, 3, 4});
    struct Case
    {
        const char* name;
        Bytes file;
        std::string error;
    };
    // Several cases break more than one rule and so pin down which refusal comes first. A bare
    // RIFF header lacks both chunks but reports the missing fmt, and a fmt cut by the end of the
    // file reports the cut although no data follows. In the cut extensible case 12 + 8 + 30 bytes
    // keep 30 of the 40 body bytes that the header declares. The 3-byte data chunk holds no whole
    // 4-byte frame and so counts as empty.
    const Case cases[] = {
        {"11 bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, "not a RIFF/WAVE file"},
        {"empty buffer", {}, "not a RIFF/WAVE file"},
        {"RIFX", withByte(WavBuilder{}.fmt(1, 1, 48000, 16).data(tone).take(), 3, 'X'),
         "not a RIFF/WAVE file"},
        {"WAVF", withByte(WavBuilder{}.fmt(1, 1, 48000, 16).data(tone).take(), 11, 'F'),
         "not a RIFF/WAVE file"},
        {"only the RIFF header", WavBuilder{}.take(), "no fmt chunk"},
        {"data without fmt", WavBuilder{}.data(tone).take(), "no fmt chunk"},
        {"fmt with tag 0", WavBuilder{}.fmt(0, 1, 48000, 16).data(tone).take(), "no fmt chunk"},
        {"fmt without data", WavBuilder{}.fmt(1, 1, 48000, 16).take(), "no data chunk"},
        {"fmt declared 14 bytes",
         WavBuilder{}.chunk("fmt ", WavBuilder::fmtBody(1, 1, 48000, 16, {}), 14).data(tone).take(),
         "truncated fmt chunk"},
        {"fmt cut by the end of the file",
         WavBuilder{}
             .chunk("fmt ", firstBytes(WavBuilder::fmtBody(1, 1, 48000, 16, {}), 12), 16)
             .take(),
         "truncated fmt chunk"},
        {"extensible of 18 bytes",
         []
         {
             // The tag announces an extension, but the body ends after a zero extension size at 16
             // + 2 = 18 bytes, so there is no sub-format to read the real tag from.
             Bytes body = WavBuilder::fmtBody(0xFFFE, 1, 48000, 16, {});
             appendLittleEndian(body, 0, 2);
             return WavBuilder{}.chunk("fmt ", body).data(pcm16({1})).take();
         }(),
         "truncated WAVE_FORMAT_EXTENSIBLE"},
        {"extensible declared whole but cut by the end of the file",
         firstBytes(WavBuilder{}.extensible(3, 1, 48000, 32).take(), 12 + 8 + 30),
         "truncated WAVE_FORMAT_EXTENSIBLE"},
        {"no channels", WavBuilder{}.fmt(1, 0, 48000, 16, 2).data(tone).take(),
         "invalid channel count or sample rate"},
        {"rate 0", WavBuilder{}.fmt(1, 1, 0, 16).data(tone).take(),
         "invalid channel count or sample rate"},
        {"rate 999", WavBuilder{}.fmt(1, 1, 999, 16).data(tone).take(),
         "invalid channel count or sample rate"},
        {"rate 768001", WavBuilder{}.fmt(1, 1, 768001, 16).data(tone).take(),
         "invalid channel count or sample rate"},
        {"rate 4294967295", WavBuilder{}.fmt(1, 1, 0xFFFFFFFF, 16).data(tone).take(),
         "invalid channel count or sample rate"},
        {"8-bit PCM", WavBuilder{}.fmt(1, 1, 48000, 8).data(tone).take(),
         "unsupported WAV encoding (format 1, 8 bit)"},
        {"20-bit PCM", WavBuilder{}.fmt(1, 1, 48000, 20, 3).data(tone).take(),
         "unsupported WAV encoding (format 1, 20 bit)"},
        {"16-bit float", WavBuilder{}.fmt(3, 1, 48000, 16).data(tone).take(),
         "unsupported WAV encoding (format 3, 16 bit)"},
        {"ADPCM", WavBuilder{}.fmt(2, 1, 48000, 4, 1).data(tone).take(),
         "unsupported WAV encoding (format 2, 4 bit)"},
        {"extensible A-law", WavBuilder{}.extensible(6, 1, 48000, 8).data(tone).take(),
         "unsupported WAV encoding (format 6, 8 bit)"},
        {"block align below the frame", WavBuilder{}.fmt(1, 2, 48000, 16, 2).data(tone).take(),
         "invalid block align"},
        {"3 bytes of 4-byte frames", WavBuilder{}.fmt(1, 2, 48000, 16).data({1, 2, 3}).take(),
         "empty data chunk"},
        {"empty data", WavBuilder{}.fmt(1, 1, 48000, 16).data({}).take(), "empty data chunk"},
        {"480,001 frames at 48 kHz",
         WavBuilder{}.fmt(1, 1, 48000, 16).data(silence16(480001)).take(), "longer than 10 s"},
        {"441,001 frames at 44.1 kHz",
         WavBuilder{}.fmt(1, 1, 44100, 16).data(silence16(441001)).take(), "longer than 10 s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.file), c.error) << c.name;
}

// The accepted side of the limits whose refused side stands in the test above: 480000 frames at 48
// kHz pass while 480001 do not, and rates 1000 and 768000 pass while 999 and 768001 do not.
TEST(WavReader, LengthAndRateLimitsAreInclusive)
{
    struct Case
    {
        const char* name;
        std::uint32_t rate;
        std::size_t frames;
    };
    const Case cases[] = {
        {"10 s at 48 kHz", 48000, 480000},
        {"10 s at 44.1 kHz", 44100, 441000},
        {"lowest rate", 1000, 10000},
        {"highest rate", 768000, 1},
    };
    for (const Case& c : cases)
    {
        const WavData wav =
            decode(WavBuilder{}.fmt(1, 1, c.rate, 16).data(silence16(c.frames)).take());
        EXPECT_EQ(wav.sampleRate, double(c.rate)) << c.name;
        EXPECT_EQ(wav.channelData[0].size(), c.frames) << c.name;
    }
}

// Samples are divided by 2^(bits - 1), so the most negative value becomes exactly -1 and the most
// positive stays one step short of 1. Comparing for equality is sound because dividing by a power
// of two adds no rounding as long as the value fits a float's 24 significant bits.
TEST(WavReader, IntegerPcmScalesToFullScale)
{
    const WavData mono16 =
        decode(WavBuilder{}.fmt(1, 1, 44100, 16).data(pcm16({-32768, 16384, 32767, 0, -1})).take());
    EXPECT_EQ(mono16.channels, 1);
    EXPECT_EQ(mono16.fileChannels, 1);
    EXPECT_EQ(mono16.bitsPerSample, 16);
    EXPECT_FALSE(mono16.isFloat);
    EXPECT_EQ(mono16.sampleRate, 44100.0);
    EXPECT_EQ(mono16.channelData[0],
              (std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768.0f, 0.0f, -1.0f / 32768.0f}));
    // A mono file leaves the second channel empty and does not copy the first into it.
    EXPECT_TRUE(mono16.channelData[1].empty());

    // 0x800000 is the bytes 00 00 80.
    const WavData mono24 = decode(
        WavBuilder{}.fmt(1, 1, 48000, 24).data(pcm24({-8388608, 4194304, 8388607, -1})).take());
    EXPECT_EQ(mono24.bitsPerSample, 24);
    EXPECT_EQ(mono24.channelData[0],
              (std::vector<float>{-1.0f, 0.5f, float(8388607.0 / 8388608.0), -1.0f / 8388608.0f}));

    const WavData mono32 = decode(WavBuilder{}
                                      .fmt(1, 1, 48000, 32)
                                      .data(pcm32({-2147483648ll, 1073741824, 2147483647, -2}))
                                      .take());
    EXPECT_EQ(mono32.bitsPerSample, 32);
    // The largest 32-bit sample needs 31 significant bits, so as a float it rounds up to 1.0; the
    // expected value is computed in double and then narrowed to round the same way.
    EXPECT_EQ(mono32.channelData[0],
              (std::vector<float>{-1.0f, 0.5f, float(2147483647.0 / 2147483648.0),
                                  float(-2.0 / 2147483648.0)}));
}

// Values are kept without clamping to full scale, so 1.5 survives, but a magnitude above 1e6 or a
// value that is not finite turns into 0. The limit itself is kept. A NaN left in the result would
// fail the comparison, since NaN is not equal to itself.
TEST(WavReader, FloatDataKeptButCorruptValuesBecomeZero)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const WavData f32 = decode(WavBuilder{}
                                   .fmt(3, 1, 48000, 32)
                                   .data(float32({1.5f, 1e7f, inf, -inf, nan, -nan, -0.25f, 1e6f}))
                                   .take());
    EXPECT_TRUE(f32.isFloat);
    EXPECT_EQ(f32.bitsPerSample, 32);
    EXPECT_EQ(f32.channelData[0],
              (std::vector<float>{1.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -0.25f, 1e6f}));

    const double dinf = std::numeric_limits<double>::infinity();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    // With 1000000.0 kept and 1000000.5 zeroed, the limit is tested from both sides. The values
    // that are kept are narrowed to float, so 0.1 comes back as 0.1f.
    const WavData f64 =
        decode(WavBuilder{}
                   .fmt(3, 1, 48000, 64)
                   .data(float64({0.1, 1000000.0, 1000000.5, -1e300, dinf, dnan, -3.0}))
                   .take());
    EXPECT_EQ(f64.bitsPerSample, 64);
    EXPECT_EQ(f64.channelData[0], (std::vector<float>{0.1f, 1e6f, 0.0f, 0.0f, 0.0f, 0.0f, -3.0f}));
}

// The same container is read once as float and once as integer, which only the sub-format tag
// decides; the outer tag is the same in both files.
TEST(WavReader, ExtensibleTakesTheTagOfItsSubFormat)
{
    const WavData flt =
        decode(WavBuilder{}.extensible(3, 2, 96000, 32).data(float32({0.25f, -0.5f})).take());
    EXPECT_TRUE(flt.isFloat);
    EXPECT_EQ(flt.channels, 2);
    EXPECT_EQ(flt.channelData[0], std::vector<float>{0.25f});
    EXPECT_EQ(flt.channelData[1], std::vector<float>{-0.5f});

    const WavData pcm =
        decode(WavBuilder{}.extensible(1, 1, 48000, 24).data(pcm24({4194304})).take());
    EXPECT_FALSE(pcm.isFloat);
    EXPECT_EQ(pcm.channelData[0], std::vector<float>{0.5f});
}

TEST(WavReader, KeepsTheFirstTwoOfManyChannels)
{
    // Two frames of six channels; channel k of frame j holds (j * 6 + k + 1) * 2^16.
    Bytes frames;
    // The shift puts the number into the top byte of the 24-bit sample, so a wrong stride or
    // channel offset shows up as a wrong small number. The largest, 12 * 65536, stays far below
    // the sign bit.
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 6; ++k)
            appendLittleEndian(frames, std::uint64_t((j * 6 + k + 1) << 16), 3);
    const WavData wav = decode(WavBuilder{}.fmt(1, 6, 48000, 24).data(frames).take());
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.fileChannels, 6);
    // One step of the top byte after scaling, 1/128. Frame 1 starts at 1 * 6 + 0 + 1 = 7, hence 7
    // in the first channel and 8 in the second.
    const float unit = 65536.0f / 8388608.0f;
    EXPECT_EQ(wav.channelData[0], (std::vector<float>{1 * unit, 7 * unit}));
    EXPECT_EQ(wav.channelData[1], (std::vector<float>{2 * unit, 8 * unit}));
}

TEST(WavReader, BlockAlignSetsTheFrameStride)
{
    // A block align of 0 is accepted and means packed frames, here 4 bytes, so 8 bytes give two
    // frames. A nonzero value below the frame size is refused instead, as the refusal table shows.
    const WavData packed =
        decode(WavBuilder{}.fmt(1, 2, 48000, 16, 0).data(pcm16({1, 2, 3, 4})).take());
    EXPECT_EQ(packed.channelData[0].size(), 2u);
    EXPECT_EQ(packed.channelData[1][1], 4.0f / 32768.0f);

    // Stride 8: four bytes of samples, four skipped, per frame; the trailing partial frame is
    // ignored.
    const WavData padded = decode(WavBuilder{}
                                      .fmt(1, 2, 48000, 16, 8)
                                      .data(pcm16({1, 2, 99, 99, 3, 4, 99, 99, 5, 6}))
                                      .take());
    // The 20 bytes hold two strides of 8 and a rest of 4. The samples 5 and 6 are complete, but
    // their frame is not a whole stride, so they are dropped.
    EXPECT_EQ(padded.channelData[0], (std::vector<float>{1.0f / 32768, 3.0f / 32768}));
    EXPECT_EQ(padded.channelData[1], (std::vector<float>{2.0f / 32768, 4.0f / 32768}));
}

TEST(WavReader, WalksChunksWithPadBytesAndReplacements)
{
    struct Case
    {
        const char* name;
        Bytes file;
        std::vector<float> first;
    };
    const float q = 1.0f / 32768;
    // Chunks may come in any order and the last fmt and data win, so the format is judged only
    // after the walk: the 8-bit fmt that is replaced later would be refused by itself. Its
    // replacement has two channels, which sends sample 4 to the second one and leaves {3 * q} in
    // the first. The size 0xFFFFFFFF would wrap a 32-bit position, and the walk must end there
    // with the data already found.
    const Case cases[] = {
        {"odd chunk before fmt is padded",
         WavBuilder{}.chunk("LIST", {1, 2, 3}).fmt(1, 1, 48000, 16).data(pcm16({5})).take(),
         {5 * q}},
        {"odd data chunk is padded before the next chunk",
         WavBuilder{}.fmt(1, 1, 48000, 16).data({7, 0, 9}).chunk("cue ", {0, 0, 0, 0}).take(),
         {7 * q}},
        {"fmt after data",
         WavBuilder{}.data(pcm16({3, 4})).fmt(1, 1, 48000, 16).take(),
         {3 * q, 4 * q}},
        {"later fmt replaces the earlier one",
         WavBuilder{}.fmt(1, 1, 48000, 8).data(pcm16({3, 4})).fmt(1, 2, 48000, 16).take(),
         {3 * q}},
        {"later data replaces the earlier one",
         WavBuilder{}.fmt(1, 1, 48000, 16).data(pcm16({1})).data(pcm16({2, 3})).take(),
         {2 * q, 3 * q}},
        {"data cut short keeps its whole frames",
         WavBuilder{}.fmt(1, 1, 48000, 16).chunk("data", pcm16({1, 2, 3}), 1000).take(),
         {1 * q, 2 * q, 3 * q}},
        {"odd data cut short drops the partial frame",
         []
         {
             // Four bytes of samples plus the one appended below make 5 under a declared 1000. Two
             // whole frames are kept and the last byte is dropped.
             Bytes file =
                 WavBuilder{}.fmt(1, 1, 48000, 16).chunk("data", pcm16({1, 2}), 1000).take();
             file.push_back(0x40);
             return file;
         }(),
         {1 * q, 2 * q}},
        {"chunk larger than the file ends the walk",
         WavBuilder{}
             .fmt(1, 1, 48000, 16)
             .data(pcm16({6}))
             .chunk("junk", {1, 2}, 0xFFFFFFFF)
             .take(),
         {6 * q}},
        {"trailing bytes shorter than a header are ignored",
         []
         {
             Bytes file = WavBuilder{}.fmt(1, 1, 48000, 16).data(pcm16({8})).take();
             // A chunk header takes 8 bytes, so these 5 cannot form one and must not be read as
             // such.
             file.insert(file.end(), {'L', 'I', 'S', 'T', 0});
             return file;
         }(),
         {8 * q}},
    };
    for (const Case& c : cases)
    {
        WavData out;
        std::string error;
        ASSERT_TRUE(readWav(c.file, out, error)) << c.name << ": " << error;
        EXPECT_EQ(out.channelData[0], c.first) << c.name;
    }
}

namespace
{

// Holds the refusals whose text is fixed. The unsupported encoding text carries the format and bit
// depth and is matched by its beginning instead. A new refusal in the reader has to be added here,
// or the mutation test fails when it comes up.
const std::set<std::string>& knownErrors()
{
    static const std::set<std::string> texts = {
        "not a RIFF/WAVE file", "no fmt chunk",
        "truncated fmt chunk",  "truncated WAVE_FORMAT_EXTENSIBLE",
        "no data chunk",        "invalid channel count or sample rate",
        "invalid block align",  "empty data chunk",
        "longer than 10 s"};
    return texts;
}

// The reader's whole contract on arbitrary bytes: a known refusal with a reset record, or a
// record whose every value is finite and in range.
void expectSound(const Bytes& file, const char* what, std::size_t index)
{
    // A fatal assertion leaves only this function, so the caller's loop goes on with the next
    // file; what and index tell which one failed.
    WavData out;
    std::string error;
    if (!readWav(file, out, error))
    {
        ASSERT_EQ(out, WavData{}) << what << " " << index;
        if (!knownErrors().count(error))
        {
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test.
            ASSERT_EQ(error.rfind("unsupported WAV encoding (format ", 0), 0u)
                << what << " " << index << ": " << error;
        }
        return;
    }
    ASSERT_TRUE(out.channels == 1 || out.channels == 2) << what << " " << index;
    ASSERT_GE(out.sampleRate, 1000.0);
    ASSERT_LE(out.sampleRate, 768000.0);
    const std::size_t frames = out.channelData[0].size();
    ASSERT_GT(frames, 0u);
    // The half frame is slack for the floating-point product: at 44100 Hz the bound is 441000.5,
    // which admits 441000 frames and not 441001.
    ASSERT_LE(double(frames), out.sampleRate * 10 + 0.5);
    ASSERT_EQ(out.channelData[1].size(), out.channels == 2 ? frames : 0u);
    // The comparison is false for NaN as well as for infinity, so it covers finiteness and range
    // at once.
    for (const auto& channel : out.channelData)
        for (float v : channel)
            ASSERT_TRUE(std::fabs(v) <= 1e6f) << what << " " << index;
}

} // namespace

TEST(WavReader, SurvivesEveryTruncationAndRandomMutations)
{
    // The seeds differ in the paths they reach: a padded chunk before fmt, an extensible header
    // with a sample over the limit, 64-bit float with a trailing odd chunk, and six channels with
    // a stride of 20 for 18-byte frames. The 45 data bytes of the last one are two strides and 5
    // bytes over.
    const std::vector<Bytes> seeds = {
        WavBuilder{}
            .chunk("LIST", {1, 2, 3})
            .fmt(1, 2, 44100, 16)
            .data(pcm16({1, -2, 3, -4}))
            .take(),
        WavBuilder{}.extensible(3, 2, 48000, 32).data(float32({0.5f, -0.5f, 1e9f, 2.0f})).take(),
        WavBuilder{}.fmt(3, 1, 96000, 64).data(float64({0.25, -1.0})).chunk("cue ", {9}).take(),
        WavBuilder{}.fmt(1, 6, 48000, 24, 20).data(Bytes(45, 0x80)).take(),
    };
    // Both ends are included, so the empty file and the uncut seed are checked too.
    for (const Bytes& seed : seeds)
        for (std::size_t cut = 0; cut <= seed.size(); ++cut)
            expectSound(firstBytes(seed, cut), "truncation", cut);

    // The fixed seed makes a failing round repeatable. The standard fixes the output of mt19937
    // but not that of its distributions, so taking remainders keeps the mutations the same across
    // standard libraries.
    std::mt19937 random(12345);
    const std::uint8_t interesting[] = {0x00, 0x01, 0x02, 0x03, 0x07, 0x08, 0x10,
                                        0x18, 0x20, 0x40, 0x7F, 0x80, 0xFE, 0xFF};
    for (std::size_t round = 0; round < 20000; ++round)
    {
        Bytes file = seeds[round % seeds.size()];
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e)
        {
            // The remainder needs a file that is not empty. That holds because the shrinking edit
            // keeps at least one byte.
            const std::size_t at = random() % file.size();
            switch (random() % 3)
            {
            case 0:
                file[at] = interesting[random() % sizeof interesting];
                break;
            case 1:
                file[at] = std::uint8_t(random());
                break;
            default:
                // at lies below the size, so this only ever shortens the file or leaves it as it
                // is. Edits that follow land in what remains.
                file.resize(at + 1);
                break;
            }
        }
        // A copy of exactly its size, so that a read past the end is seen by the sanitizer
        // rather than landing in the spare capacity the shrinking edits leave.
        expectSound(Bytes(file.begin(), file.end()), "mutation", round);
    }
}

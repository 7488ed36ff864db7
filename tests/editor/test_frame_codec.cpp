// The frames between the plug-in and its browser helper: round trips, streams cut anywhere,
// lengths, types and bodies the reader must refuse, and random damage (run under ASan+UBSan).

#include "webbridge/FrameCodec.h"
#include "webbridge/FrameSocket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace
{

using webbridge::EncodeFrame;
using webbridge::Frame;
using webbridge::FrameDecoder;
using webbridge::FrameType;
using Status = FrameDecoder::Status;

// The values sit at the edges of their fields: the largest 32-bit id, -3 beside 2147483647, empty
// text and multi-byte characters. The PageMessage text passes its length, because the literal
// alone would end at the NUL and lose two of its three bytes. The initialisers are positional, so
// they depend on the order of Frame's fields.
std::vector<Frame> sampleFrames()
{
    return {
        {FrameType::InitScript, "window.x = 1;"},
        {FrameType::Navigate, "/tmp/P\xc3\xa4lvoro Test.vst3/Contents/Resources/index.html"},
        {FrameType::Evaluate, "document.title", 7},
        {FrameType::Evaluate, "", 0},
        {FrameType::Echo, "{\"id\":1,\"method\":\"f\"}"},
        {FrameType::Title, "\xe2\x82\xac \xf0\x9f\x8e\xb5"},
        {FrameType::Size, {}, 0, -3, 2147483647},
        {FrameType::Visible, {}, 0, 0, 0, true},
        {FrameType::Visible, {}, 0, 0, 0, false},
        {FrameType::Scale, {}, 0, 0, 0, false, 1.5},
        {FrameType::Ready, {}},
        {FrameType::PageMessage, std::string("a\0b", 3)},
        {FrameType::Result, "{\"a\":[1,2]}", 4294967295u, 0, 0, true},
        {FrameType::Result, "", 3, 0, 0, false},
    };
}

// Drains the decoder until Next gives something other than a frame. `last` is the status that
// ended the loop, so it is never Status::Frame on return, and frames read before an error are
// still in the result. One Frame object is reused, so a value Next left over from an earlier frame
// would show up in the comparisons.
std::vector<Frame> decodeAll(FrameDecoder& d, Status& last)
{
    std::vector<Frame> out;
    Frame f;
    while ((last = d.Next(f)) == Status::Frame)
        out.push_back(f);
    return out;
}

// Builds a frame by hand, without EncodeFrame, so that a test can pair any type byte with any
// body. The length is little-endian and counts the type byte too: seven bytes under type 6 give 08
// 00 00 00 06 and then the body.
std::string frameWithBody(std::uint8_t type, const std::string& body)
{
    std::string out;
    const auto n = static_cast<std::uint32_t>(body.size() + 1);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.push_back(static_cast<char>(type));
    return out + body;
}

TEST(FrameCodec, RoundTripsEveryType)
{
    const auto frames = sampleFrames();
    std::string stream;
    for (const auto& f : frames)
        stream += EncodeFrame(f);
    FrameDecoder d;
    d.Append(stream.data(), stream.size());
    Status last{};
    EXPECT_EQ(decodeAll(d, last), frames);
    EXPECT_EQ(last, Status::NeedMore);
    EXPECT_FALSE(d.HasPartial());

    // A NaN scale keeps its bits (the receiver decides what to do with it).
    FrameDecoder n;
    // NaN is unequal to itself, so this frame would fail the vector comparison above and is
    // decoded apart from the samples.
    const auto bytes = EncodeFrame({FrameType::Scale, {}, 0, 0, 0, false, std::nan("")});
    n.Append(bytes.data(), bytes.size());
    Frame f;
    ASSERT_EQ(n.Next(f), Status::Frame);
    EXPECT_TRUE(std::isnan(f.number));
}

TEST(FrameCodec, EveryCutOfAStreamWaitsForTheRest)
{
    const auto frames = sampleFrames();
    std::string stream;
    // Each entry is the stream's length just after a frame was added, which is the offset where
    // that frame ends.
    std::vector<std::size_t> ends;
    for (const auto& f : frames)
        ends.push_back((stream += EncodeFrame(f)).size());
    for (std::size_t cut = 0; cut <= stream.size(); ++cut)
    {
        FrameDecoder d;
        d.Append(stream.data(), cut);
        Status last{};
        const auto got = decodeAll(d, last);
        std::size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= cut)
            ++whole;
        ASSERT_EQ(last, Status::NeedMore) << cut;
        ASSERT_EQ(got.size(), whole) << cut;
        // A partial frame is left when the cut lies past the last whole frame's end: at ends[0]
        // there is none, one byte later there is. With no whole frame there is no ends[whole - 1]
        // to look up, and a single byte already counts as partial.
        EXPECT_EQ(d.HasPartial(), whole == 0 ? cut > 0 : cut > ends[whole - 1]) << cut;
        // The rest arrives one byte at a time.
        std::vector<Frame> all = got;
        // The same decoder goes on from the cut, so a frame split there must come out once,
        // neither lost nor repeated.
        for (std::size_t i = cut; i < stream.size(); ++i)
        {
            d.Append(stream.data() + i, 1);
            for (const auto& f : decodeAll(d, last))
                all.push_back(f);
        }
        ASSERT_EQ(all, frames) << cut;
    }
}

TEST(FrameCodec, RefusesBadLengthsTypesAndBodies)
{
    // The second row's header reads as 0x10000001 and the third's as 0xffffffff. No byte follows
    // either, so the refusal cannot wait for a type or a body.
    struct Case
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"zero length", std::string(4, '\0')},
        {"over the cap, seen from the header alone", std::string("\x01\x00\x00\x10", 4)},
        {"largest length", std::string("\xff\xff\xff\xff", 4)},
        {"type 0", frameWithBody(0, "")},
        {"type 9", frameWithBody(9, "x")},
        {"type 63", frameWithBody(63, "")},
        {"type 67", frameWithBody(67, "")},
        {"type 255", frameWithBody(255, "")},
        {"size with 7 bytes", frameWithBody(6, std::string(7, '\0'))},
        {"size with 9 bytes", frameWithBody(6, std::string(9, '\0'))},
        {"visibility 2", frameWithBody(7, "\x02")},
        {"visibility without a byte", frameWithBody(7, "")},
        {"scale with 4 bytes", frameWithBody(8, std::string(4, '\0'))},
        {"ready with a body", frameWithBody(64, "x")},
        {"evaluation without its id", frameWithBody(3, "ab")},
        {"result flag 2", frameWithBody(66, std::string("\x01\x00\x00\x00\x02", 5))},
        {"result without its flag", frameWithBody(66, std::string(4, '\0'))},
        {"text with a stray continuation byte", frameWithBody(65, "a\x80")},
        {"text cut inside a character", frameWithBody(65, "\xc3")},
        {"overlong slash", frameWithBody(65, "\xc0\xaf")},
        {"surrogate", frameWithBody(65, "\xed\xa0\x80")},
        {"beyond Unicode", frameWithBody(65, "\xf4\x90\x80\x80")},
        {"0xff", frameWithBody(5, "\xff")},
    };
    for (const auto& c : cases)
    {
        FrameDecoder d;
        // A good frame first: it is still delivered.
        const std::string good = EncodeFrame({FrameType::Ready, {}});
        // Both pieces are buffered before the first Next, so the good frame must come out although
        // bad bytes already lie behind it.
        d.Append(good.data(), good.size());
        d.Append(c.bytes.data(), c.bytes.size());
        Frame f;
        ASSERT_EQ(d.Next(f), Status::Frame) << c.name;
        EXPECT_EQ(d.Next(f), Status::Error) << c.name;
        // The link stays broken.
        d.Append(good.data(), good.size());
        EXPECT_EQ(d.Next(f), Status::Error) << c.name;
        EXPECT_TRUE(d.Failed()) << c.name;
    }

    // A lower cap of the decoder's own; the cap itself is allowed.
    FrameDecoder small(8);
    // The cap is compared with the length field, which counts the type byte: seven x's make 8 and
    // pass, eight make 9.
    const std::string eight = frameWithBody(5, std::string(7, 'x'));
    const std::string nine = frameWithBody(5, std::string(8, 'x'));
    small.Append(eight.data(), eight.size());
    Frame f;
    EXPECT_EQ(small.Next(f), Status::Frame);
    // Just the four length bytes go in, so an oversized frame is refused before any of its body is
    // stored.
    small.Append(nine.data(), 4);
    EXPECT_EQ(small.Next(f), Status::Error);
}

TEST(FrameCodec, RandomDamageNeverBreaksTheReader)
{
    std::string stream;
    for (const auto& f : sampleFrames())
        stream += EncodeFrame(f);
    // The seed is constant and the engine's sequence is set by the standard, so a failing round
    // comes back on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round)
    {
        std::string bytes = stream;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e)
        {
            const std::size_t at = rng() % bytes.size();
            switch (rng() % 3)
            {
            case 0:
                bytes[at] = static_cast<char>(rng());
                break;
            case 1:
                bytes.erase(at, 1 + rng() % 8);
                break;
            default:
                bytes.insert(at, 1, static_cast<char>(rng()));
                break;
            }
            // An erase can take the last bytes away, and the next edit computes `rng() %
            // bytes.size()`, which must not divide by zero.
            if (bytes.empty())
                bytes = "x";
        }
        FrameDecoder d;
        std::size_t fed = 0;
        Status last = Status::NeedMore;
        while (fed < bytes.size() && last != Status::Error)
        {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 40, bytes.size() - fed);
            d.Append(bytes.data() + fed, n);
            fed += n;
            Frame f;
            while ((last = d.Next(f)) == Status::Frame)
            {
                // Damage may still leave well-formed frames, so no particular status is expected.
                // What must hold is that text handed out is valid UTF-8.
                ASSERT_TRUE(webbridge::IsValidUtf8(f.text.data(), f.text.size()));
            }
        }
    }
}

// A large frame's buffer is given back once it is read; small ones keep theirs between frames.
TEST(FrameCodec, TheDecoderGivesALargeFramesBufferBack)
{
    FrameDecoder d;
    const std::string big = EncodeFrame({FrameType::PageMessage, std::string(8 << 20, 'x')});
    for (std::size_t at = 0; at < big.size(); at += 65536)
        d.Append(big.data() + at, std::min<std::size_t>(65536, big.size() - at));
    // The frame has been appended but not read, so the decoder has to hold all of it at this
    // point.
    EXPECT_GE(d.Reserved(), big.size());
    Frame f;
    ASSERT_EQ(d.Next(f), Status::Frame);
    EXPECT_EQ(f.text.size(), 8u << 20);
    EXPECT_LT(d.Reserved(), 1u << 20);
    const std::string small = EncodeFrame({FrameType::PageMessage, "hello"});
    d.Append(small.data(), small.size());
    ASSERT_EQ(d.Next(f), Status::Frame);
    EXPECT_EQ(f.text, "hello");
}

// The send queue holds at most its bound of encoded bytes (a frame alone always fits); what a
// socket takes leaves the count.
TEST(FrameCodec, TheSendQueueIsBounded)
{
    webbridge::FrameSendQueue queue(1000);
    const Frame frame{FrameType::Evaluate, std::string(295, 'x'), 1}; // 304 bytes encoded
    EXPECT_TRUE(queue.Push(frame));
    EXPECT_TRUE(queue.Push(frame));
    EXPECT_TRUE(queue.Push(frame));
    EXPECT_EQ(queue.Bytes(), 912u);
    // A frame here takes 4 bytes of length, 1 of type, 4 of id and 295 of text. Three make 912; a
    // fourth would make 1216, over the bound of 1000, and the refusal leaves the count alone.
    EXPECT_FALSE(queue.Push(frame));
    EXPECT_EQ(queue.Bytes(), 912u);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Nobody reads the other end: the queue empties because the kernel's socket buffer takes all
    // 912 bytes.
    EXPECT_TRUE(queue.Flush(pair[0]));
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Bytes(), 0u);
    // Over the bound by itself, but accepted because the queue is empty. The small frame after it
    // is then refused.
    EXPECT_TRUE(queue.Push({FrameType::Evaluate, std::string(5000, 'y'), 1}));
    EXPECT_FALSE(queue.Push(frame));
    queue.Clear();
    EXPECT_EQ(queue.Bytes(), 0u);
    ::close(pair[0]);
    ::close(pair[1]);
}

} // namespace

/*
 * Pins down the byte format of saved state and checks how its readers behave on damaged input. A
 * blob is a magic and a version, then a marker, a chunk count and the chunks, each with id,
 * version, length and payload. Written blobs are compared with literal bytes, and hand-built ones
 * are fed to the readers, so writer and reader are not judged only by each other. The case tables
 * share one rule: what was read whole before the damage is kept, and the rest is dropped. The last
 * test cuts and alters a full blob, handing it over in heap buffers of its exact size.
 */
#include "model/InstanceMeta.h"
#include "core/StateContainer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace PalvoroNQ;

namespace PalvoroNQ
{
// Readable failures: the chunk's code and its payload size.
void PrintTo(const StateChunk& chunk, std::ostream* os)
{
    *os << fourCharCodeText(chunk.id) << " v" << chunk.version << " (" << chunk.bytes.size()
        << " bytes)";
}
} // namespace PalvoroNQ

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Gives a braced list a type, so that it can stand inside the test macros, where a bare list's
// commas would split the arguments.
Bytes payload(std::initializer_list<std::uint8_t> bytes)
{
    return Bytes(bytes);
}

// A chunk list written by hand, so that the reader is not only checked against its own writer.
struct BlobBuilder
{
    // Each call appends here, so the order of the calls is the order of the bytes; nothing is
    // patched afterwards.
    StateWriter w;

    // Writes 16 bytes. The count is taken as given and never compared with the chunks added later,
    // which lets a case claim 3 and deliver 2.
    BlobBuilder& header(std::uint32_t magic, std::uint32_t version, std::uint32_t count)
    {
        w.putU32(magic);
        w.putU32(version);
        w.putU32(kStateMarker);
        w.putU32(count);
        return *this;
    }
    BlobBuilder& chunk(std::uint32_t id, std::uint32_t version, const Bytes& bytes)
    {
        return chunkClaiming(id, version, static_cast<std::uint32_t>(bytes.size()), bytes);
    }
    // Writes the length field apart from the real payload, so that a chunk can claim 100 bytes and
    // bring 2. chunk() is the honest form, with both equal.
    BlobBuilder& chunkClaiming(std::uint32_t id, std::uint32_t version, std::uint32_t length,
                               const Bytes& bytes)
    {
        w.putU32(id);
        w.putU32(version);
        w.putU32(length);
        w.putBytes(bytes);
        return *this;
    }
    // For starts that header() cannot produce, such as a marker in the wrong byte order.
    BlobBuilder& raw(const Bytes& bytes)
    {
        w.putBytes(bytes);
        return *this;
    }
    // Returns the bytes by value, so they outlive the temporary builder at the head of a chain.
    Bytes take() { return w.take(); }
};

// The reader gets exactly `size` bytes on the heap, so that a read past them is caught by the
// address sanitizer instead of landing in a larger vector's spare capacity.
struct ExactBuffer
{
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;

    // `n` must not exceed bytes.size(), as that many bytes are copied. A smaller `n` gives a
    // truncated blob whose allocation ends at the cut.
    ExactBuffer(const Bytes& bytes, std::size_t n) : data(new std::uint8_t[n ? n : 1]), size(n)
    {
        // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
        if (n > 0)
            std::memcpy(data.get(), bytes.data(), n);
    }
};

} // namespace

// Compares with literal bytes, because a round trip alone would still pass if writer and reader
// changed the format together. The blob is 44 bytes: 16 of header, 12 of chunk header and 16 of
// payload.
TEST(StateContainer, ProcessorBlobWithOneParamChunkHasPinnedBytes)
{
    const StateChunk parm = makeIdValueChunk(kChunkParams, 1, {{1, 1.0f}});
    const Bytes blob = writeStateContainer(kProcessorStateMagic, kStateVersion, {parm});

    const Bytes expected = {
        0x31, 0x51, 0x4E, 0x50, // "PNQ1", stored reversed
        0x01, 0x00, 0x00, 0x00, // version
        0x58, 0x51, 0x4E, 0x50, // "PNQX"
        0x01, 0x00, 0x00, 0x00, // one chunk
        0x4D, 0x52, 0x41, 0x50, // "PARM"
        0x01, 0x00, 0x00, 0x00, // chunk version
        0x10, 0x00, 0x00, 0x00, // 16 payload bytes
        0x01, 0x00, 0x00, 0x00, // one pair
        0x01, 0x00, 0x00, 0x00, // id 1
        0x00, 0x00, 0x80, 0x3F, // 1.0f
        0x00, 0x00, 0x00, 0x00, // no trailing bytes
    };
    EXPECT_EQ(blob, expected);

    std::uint32_t version = 0;
    std::vector<StateChunk> chunks;
    ASSERT_TRUE(readStateContainer(blob, kProcessorStateMagic, version, chunks));
    EXPECT_EQ(version, 1u);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], parm);
    std::vector<IdValuePair> pairs;
    EXPECT_TRUE(readIdValueChunk(chunks[0], pairs));
    EXPECT_EQ(pairs, (std::vector<IdValuePair>{{1, 1.0f}}));

    // The controller's blob differs only in its magic, and neither reads as the other.
    const Bytes controllerBlob = writeStateContainer(kControllerStateMagic, kStateVersion, {});
    // Stored low byte first, so the last letter of the magic comes first: the two kinds of blob
    // already differ in byte 0, 0x47 against 0x31.
    EXPECT_EQ(Bytes(controllerBlob.begin(), controllerBlob.begin() + 4),
              payload({0x47, 0x51, 0x4E, 0x50}));
    EXPECT_FALSE(readStateContainer(controllerBlob, kProcessorStateMagic, version, chunks));
}

// The double begins at offset 12, after three 4-byte values, so neither side may align it to 8.
// Any padding would shift every byte after it.
TEST(StateContainer, WriterEncodesLittleEndianWithoutPadding)
{
    StateWriter w;
    w.putU32(0x04030201u);
    w.putU32(static_cast<std::uint32_t>(-2));
    w.putF32(-0.0f);
    w.putF64(1.0);
    w.putString("hé");
    w.putString("");
    w.putU8(0xAB);
    w.putBytes(payload({1, 2, 3, 4, 5}));
    const Bytes expected = {
        0x01, 0x02, 0x03, 0x04,                         // u32
        0xFE, 0xFF, 0xFF, 0xFF,                         // -2 as two's complement
        0x00, 0x00, 0x00, 0x80,                         // -0.0f keeps its sign bit
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, // 1.0 as double
        0x03, 0x00, 0x00, 0x00, 'h',  0xC3, 0xA9,       // byte length, not characters
        0x00, 0x00, 0x00, 0x00,                         // empty string
        0xAB, 1,    2,    3,    4,    5,                // one byte, then raw bytes
    };
    EXPECT_EQ(w.bytes(), expected);

    StateReader r(w.bytes());
    std::uint32_t u = 0;
    std::int32_t i = 0;
    // The outputs start with values other than the expected ones, so a read that returned true
    // without storing anything would show.
    float f = 1.0f;
    double d = 0.0;
    std::string s, empty = "x";
    std::uint8_t b = 0;
    std::uint8_t raw[2] = {};
    Bytes tail;
    // && runs from left to right, so the reads follow the order of the writes. The second argument
    // of getString is the largest length allowed, and a length equal to it passes: 3 for "hé", 0
    // for the empty string. The five raw bytes are then taken as 2 read, 1 skipped and 2 read.
    EXPECT_TRUE(r.getU32(u) && r.getI32(i) && r.getF32(f) && r.getF64(d) && r.getString(s, 3) &&
                r.getString(empty, 0) && r.getU8(b) && r.getBytes(raw, 2) && r.skip(1) &&
                r.getBytes(tail, 2));
    EXPECT_EQ(u, 0x04030201u);
    EXPECT_EQ(i, -2);
    // -0.0f equals 0.0f in a comparison, so only the sign bit shows that it survived.
    EXPECT_TRUE(std::signbit(f));
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(s, "hé");
    EXPECT_EQ(empty, "");
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 2);
    EXPECT_EQ(tail, payload({4, 5}));
    EXPECT_EQ(r.position(), expected.size());
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(r.ok());

    EXPECT_EQ(fourCharCodeText(kStateMarker), "PNQX");
    EXPECT_EQ(fourCharCodeText(kChunkKit), "KIT ");
    // The highest byte comes first: 0x00 and 0x7F cannot be printed and become '?', 0x41 and 0x42
    // are "A" and "B".
    EXPECT_EQ(fourCharCodeText(0x00417F42u), "?A?B");
}

TEST(StateContainer, ReaderFailureIsStickyAndLeavesOutputsUnchanged)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        std::size_t maxLength;
    };
    // Each case fails for its own reason. In the second all three bytes are there, and only the
    // maximum of 2 refuses them. In the third the maximum is SIZE_MAX, so only the comparison with
    // the remaining bytes can refuse the length.
    const std::vector<Case> cases = {
        // The length field says 4 but only 3 bytes follow it.
        {"string one byte longer than what remains", {0x04, 0, 0, 0, 'a', 'b', 'c'}, 1024},
        {"string longer than its maximum", {0x03, 0, 0, 0, 'a', 'b', 'c'}, 2},
        {"string length near 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}, SIZE_MAX},
        {"string length field cut", {0x01, 0, 0}, 1024},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StateReader r(c.bytes);
        std::string text = "keep";
        EXPECT_FALSE(r.getString(text, c.maxLength));
        EXPECT_EQ(text, "keep");
        EXPECT_FALSE(r.ok());
        // The four length bytes could be read in most of these cases, yet a failed string read
        // gives them back: it moves past both parts or neither.
        EXPECT_EQ(r.position(), 0u);

        // Bytes remain, but nothing reads any more.
        std::uint8_t b = 7;
        std::uint32_t u = 7;
        float f = 7.0f;
        double d = 7.0;
        std::vector<std::uint8_t> buffer = {7};
        EXPECT_FALSE(r.getU8(b));
        EXPECT_FALSE(r.getU32(u));
        EXPECT_FALSE(r.getF32(f));
        EXPECT_FALSE(r.getF64(d));
        // Even a request for zero bytes fails once the reader has failed, so callers may make a
        // run of reads and check ok() at the end.
        EXPECT_FALSE(r.getBytes(buffer, 0));
        EXPECT_FALSE(r.skip(0));
        EXPECT_EQ(b, 7);
        EXPECT_EQ(u, 7u);
        EXPECT_EQ(f, 7.0f);
        EXPECT_EQ(d, 7.0);
        EXPECT_EQ(buffer, Bytes{7});
    }

    // Each read needs its whole width: a short read does not consume the bytes that are there.
    const Bytes three = {1, 2, 3};
    StateReader r(three);
    double d = 5.0;
    EXPECT_FALSE(r.getF64(d));
    EXPECT_EQ(d, 5.0);
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(r.remaining(), 3u);

    // A null pointer counts as no bytes whatever size is claimed with it, so the 10 is ignored.
    StateReader none(nullptr, 10);
    std::uint8_t b = 0;
    EXPECT_EQ(none.remaining(), 0u);
    EXPECT_FALSE(none.getU8(b));
}

TEST(StateContainer, ReadsBlobsAsTheirHeaderAndChunksAllow)
{
    const Bytes a = {1, 2, 3};
    // A chunk without payload is valid and must neither end the list nor be left out.
    const Bytes b = {};
    const Bytes c = {9, 9};
    const std::uint32_t idA = fourCharCode("AAAA");
    const std::uint32_t idB = fourCharCode("BBBB");
    const std::uint32_t idC = fourCharCode("CCCC");

    struct Case
    {
        const char* name;
        Bytes blob;
        bool ok;
        std::vector<StateChunk> chunks;
        std::uint32_t version; // checked when ok
    };
    // 57 bytes: 16 of header, then chunks of 15, 12 and 14. The cut cases below count their
    // offsets from this layout.
    const Bytes full = BlobBuilder()
                           .header(kProcessorStateMagic, 1, 3)
                           .chunk(idA, 1, a)
                           .chunk(idB, 1, b)
                           .chunk(idC, 1, c)
                           .take();
    // Only a blob under 8 bytes or a different magic is refused. After that the read succeeds and
    // keeps the version, and any damage merely ends the chunk list. The cut at 16 + 12 + 3 + 10
    // leaves the second chunk its id, its version and two bytes of its length, so only the first
    // chunk remains.
    const std::vector<Case> cases = {
        {"empty", {}, false, {}, 0},
        {"3 bytes", {0x31, 0x51, 0x4E}, false, {}, 0},
        {"7 bytes with the right magic", {0x31, 0x51, 0x4E, 0x50, 1, 0, 0}, false, {}, 0},
        {"other magic",
         BlobBuilder().header(kControllerStateMagic, 1, 1).chunk(idA, 1, a).take(),
         false,
         {},
         0},
        {"8 bytes with the right magic", {0x31, 0x51, 0x4E, 0x50, 5, 0, 0, 0}, true, {}, 5},
        {"marker cut", {0x31, 0x51, 0x4E, 0x50, 1, 0, 0, 0, 0x58, 0x51}, true, {}, 1},
        {"marker in the wrong byte order keeps the version",
         BlobBuilder()
             .raw({0x31, 0x51, 0x4E, 0x50, 9, 0, 0, 0, 'P', 'N', 'Q', 'X', 1, 0, 0, 0})
             .chunk(idA, 1, a)
             .take(),
         true,
         {},
         9},
        {"marker without count",
         {0x31, 0x51, 0x4E, 0x50, 1, 0, 0, 0, 0x58, 0x51, 0x4E, 0x50},
         true,
         {},
         1},
        {"no chunks", writeStateContainer(kProcessorStateMagic, 1, {}), true, {}, 1},
        {"three chunks, one of them empty", full, true, {{idA, 1, a}, {idB, 1, b}, {idC, 1, c}}, 1},
        {"count 3, two chunks complete",
         BlobBuilder().header(kProcessorStateMagic, 1, 3).chunk(idA, 1, a).chunk(idB, 1, b).take(),
         true,
         {{idA, 1, a}, {idB, 1, b}},
         1},
        {"last chunk's payload cut",
         Bytes(full.begin(), full.end() - 1),
         true,
         {{idA, 1, a}, {idB, 1, b}},
         1},
        {"cut inside a chunk's length field",
         Bytes(full.begin(), full.begin() + 16 + 12 + 3 + 10),
         true,
         {{idA, 1, a}},
         1},
        {"too-long chunk drops itself and all after it",
         BlobBuilder()
             .header(kProcessorStateMagic, 1, 3)
             .chunk(idA, 1, a)
             .chunkClaiming(idB, 1, 100, c)
             .chunk(idC, 1, c)
             .take(),
         true,
         {{idA, 1, a}},
         1},
        {"length near 4 GiB",
         BlobBuilder()
             .header(kProcessorStateMagic, 1, 2)
             .chunk(idA, 1, a)
             .chunkClaiming(idB, 1, 0xFFFFFFFFu, c)
             .take(),
         true,
         {{idA, 1, a}},
         1},
        {"count above what follows",
         BlobBuilder().header(kProcessorStateMagic, 1, 0xFFFFFFFFu).chunk(idA, 1, a).take(),
         true,
         {{idA, 1, a}},
         1},
        {"count below what follows ignores the rest",
         BlobBuilder().header(kProcessorStateMagic, 1, 1).chunk(idA, 1, a).chunk(idB, 1, b).take(),
         true,
         {{idA, 1, a}},
         1},
        {"other versions read alike",
         BlobBuilder().header(kProcessorStateMagic, 2, 2).chunk(idA, 7, a).chunk(idB, 0, b).take(),
         true,
         {{idA, 7, a}, {idB, 0, b}},
         2},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        // A value that no case uses, to show that a refused blob leaves the caller's version as it
        // was.
        std::uint32_t version = 12345;
        std::vector<StateChunk> chunks = {{idC, 1, c}}; // emptied by every read
        EXPECT_EQ(readStateContainer(tc.blob, kProcessorStateMagic, version, chunks), tc.ok);
        EXPECT_EQ(chunks, tc.chunks);
        EXPECT_EQ(version, tc.ok ? tc.version : 12345u);
    }

    // On its own, the chunk reader reports a wrong marker.
    std::vector<StateChunk> chunks;
    // Offset 8 is just past magic and version, where the marker starts. Starting at 9 misses it by
    // one byte. readStateContainer accepts such a blob with no chunks, so only this direct call
    // can tell a bad marker from an empty list.
    EXPECT_FALSE(readStateChunks(full.data() + 9, full.size() - 9, chunks));
    EXPECT_TRUE(readStateChunks(full.data() + 8, full.size() - 8, chunks));
    EXPECT_EQ(chunks.size(), 3u);
}

// A blob with too many chunks is still accepted: the first 4096 are kept in order and the other
// 904 dropped without an error.
TEST(StateContainer, TakesAtMost4096Chunks)
{
    std::vector<StateChunk> written;
    // The id tells the chunks apart; the payload byte repeats every 256, so 4095 carries 255.
    for (std::uint32_t i = 0; i < 5000; ++i)
        written.push_back({i, 1, {static_cast<std::uint8_t>(i)}});
    const Bytes blob = writeStateContainer(kProcessorStateMagic, 1, written);

    std::uint32_t version = 0;
    std::vector<StateChunk> chunks;
    ASSERT_TRUE(readStateContainer(blob, kProcessorStateMagic, version, chunks));
    ASSERT_EQ(chunks.size(), 4096u);
    EXPECT_EQ(chunks.front(), written.front());
    EXPECT_EQ(chunks.back(), written[4095]);
}

TEST(StateContainer, LookupFindsTheFirstChunkWithTheId)
{
    const std::vector<StateChunk> chunks = {
        {kChunkMeta, 1, {1}}, {kChunkParams, 1, {2}}, {kChunkMeta, 1, {3}}};
    const StateChunk* meta = findStateChunk(chunks, kChunkMeta);
    ASSERT_NE(meta, nullptr);
    // Compares addresses, not contents: the result points into the caller's vector, so it is valid
    // only while that vector is left unchanged.
    EXPECT_EQ(meta, &chunks[0]);
    EXPECT_EQ(findStateChunk(chunks, kChunkKit), nullptr);
    EXPECT_EQ(findStateChunk({}, kChunkMeta), nullptr);
}

TEST(StateContainer, IdValuePayloadKeepsThePairsReadBeforeAFailure)
{
    // Ids out of order, the largest id and a negative zero: pairs must come back in their written
    // order with ids and values untouched.
    const std::vector<IdValuePair> five = {
        {100, 0.5f}, {101, -0.0f}, {7, 1e-30f}, {0xFFFFFFFFu, 1.0f}, {3, 0.25f}};
    const Bytes written = makeIdValueChunk(kChunkParams, 1, five).bytes;
    ASSERT_EQ(written.size(), 4u + 5 * 8 + 4);

    // Sets the count apart from the number of pairs written, and takes the trailing length with
    // its bytes as raw input, so each can contradict the payload. Pair i is (i, i as float), which
    // firstPairs rebuilds as the expectation.
    auto withCount = [](std::uint32_t count, std::uint32_t pairsPresent, Bytes trailer)
    {
        StateWriter w;
        w.putU32(count);
        for (std::uint32_t i = 0; i < pairsPresent; ++i)
        {
            w.putU32(i);
            w.putF32(static_cast<float>(i));
        }
        w.putBytes(trailer);
        return w.take();
    };
    auto firstPairs = [](std::uint32_t n)
    {
        std::vector<IdValuePair> pairs;
        for (std::uint32_t i = 0; i < n; ++i)
            pairs.push_back({i, static_cast<float>(i)});
        return pairs;
    };

    struct Case
    {
        const char* name;
        Bytes bytes;
        bool ok;
        std::vector<IdValuePair> pairs;
    };
    // A false result does not mean an empty list. Cut at 4 + 32 + 6 bytes, the fifth pair has its
    // id but only half its value, so four pairs are kept. With the trailing length missing, all
    // five are. A count above 65,536 is refused before any pair is read.
    const std::vector<Case> cases = {
        {"written pairs", written, true, five},
        {"no pairs", makeIdValueChunk(kChunkParams, 1, {}).bytes, true, {}},
        {"empty payload", {}, false, {}},
        {"count cut", {1, 0, 0}, false, {}},
        {"cut in the middle of the fifth pair",
         Bytes(written.begin(), written.begin() + 4 + 4 * 8 + 6),
         false,
         {five.begin(), five.begin() + 4}},
        {"fifth pair's value missing",
         Bytes(written.begin(), written.begin() + 4 + 4 * 8 + 4),
         false,
         {five.begin(), five.begin() + 4}},
        {"trailing length missing", Bytes(written.begin(), written.end() - 4), false, five},
        {"trailing length cut", Bytes(written.begin(), written.end() - 1), false, five},
        {"trailing bytes are read and dropped", withCount(2, 2, {3, 0, 0, 0, 'x', 'y', 'z'}), true,
         firstPairs(2)},
        {"trailing length beyond the payload", withCount(2, 2, {4, 0, 0, 0, 'x', 'y', 'z'}), false,
         firstPairs(2)},
        {"65,536 pairs", withCount(65536, 65536, {0, 0, 0, 0}), true, firstPairs(65536)},
        // The limit is on the count, even where the payload holds every pair.
        {"65,537 pairs", withCount(65537, 65537, {0, 0, 0, 0}), false, {}},
        {"count near 4 GiB", withCount(0xFFFFFFFFu, 1, {0, 0, 0, 0}), false, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<IdValuePair> pairs = {{42, 42.0f}}; // emptied by every read
        EXPECT_EQ(readIdValueChunk(StateChunk{kChunkParams, 1, c.bytes}, pairs), c.ok);
        // Must be an ASSERT, since the loop below indexes both lists by the size of the first.
        ASSERT_EQ(pairs.size(), c.pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i)
        {
            EXPECT_EQ(pairs[i].id, c.pairs[i].id);
            // Bit patterns, so that -0.0f and denormals count.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(pairs[i].value),
                      std::bit_cast<std::uint32_t>(c.pairs[i].value));
        }
    }
}

// Every truncation of valid blobs, and random byte flips, through every reader of this format.
// Meaningful under the address sanitizer, which sees any read past the exact-size buffers.
TEST(StateContainer, HostileBlobsNeverReadOutsideTheirBytes)
{
    InstanceMeta meta{3, "Snare \xC3\xA9 top", 0x0102030405060708ull, true};
    // One chunk of each kind the readers meet, with an empty payload last. The pair chunk takes 12
    // + 32 bytes, so it ends at offset 60 of the blob.
    std::vector<StateChunk> chunks = {
        makeIdValueChunk(kChunkParams, 1, {{100, 0.5f}, {101, 0.25f}, {210, 1.0f}}),
        {kChunkMeta, 1, writeInstanceMeta(meta)},
        {kChunkKit, 1, Bytes{'{', '}'}},
        {kChunkFingerprint, 1, {}},
    };
    const Bytes blob = writeStateContainer(kProcessorStateMagic, kStateVersion, chunks);

    // Holds what must be true of any input, valid or not: results never larger than the bytes they
    // came from. The answers of the pair and meta readers are ignored, because damaged payloads
    // may be refused or accepted.
    auto readEverything = [](const std::uint8_t* data, std::size_t size)
    {
        std::uint32_t version = 0;
        std::vector<StateChunk> read;
        const bool ok = readStateContainer(data, size, kProcessorStateMagic, version, read);
        EXPECT_LE(read.size(), kMaxStateChunks);
        std::size_t used = 16;
        for (const auto& chunk : read)
        {
            used += 12 + chunk.bytes.size();
            // Each payload on its own exact buffer too.
            const ExactBuffer payload(chunk.bytes, chunk.bytes.size());
            const StateChunk copy{chunk.id, chunk.version, chunk.bytes};
            std::vector<IdValuePair> pairs;
            readIdValueChunk(copy, pairs);
            // A pair takes 8 bytes of payload, so more pairs than that would have come from
            // outside it.
            EXPECT_LE(pairs.size() * 8, chunk.bytes.size());
            InstanceMeta m;
            readInstanceMeta(payload.data.get(), payload.size, m);
            EXPECT_LE(m.label.size(), chunk.bytes.size());
        }
        // `used` starts at the 16 header bytes, which a blob without chunks need not have; a cut
        // of 3 bytes would fail the check for no reason.
        if (!read.empty())
        {
            EXPECT_LE(used, size);
        }
        // The meta reader on the raw bytes as well: its own lengths are as hostile here.
        InstanceMeta m;
        readInstanceMeta(data, size, m);
        return std::make_pair(ok, read);
    };

    // Includes the full size, so the undamaged blob takes the same path as its cuts.
    for (std::size_t n = 0; n <= blob.size(); ++n)
    {
        SCOPED_TRACE(n);
        const ExactBuffer cut(blob, n);
        const auto [ok, read] = readEverything(cut.data.get(), cut.size);
        // Magic and version fill the first 8 bytes; from there on a cut only costs chunks.
        EXPECT_EQ(ok, n >= 8);
        // A truncation keeps exactly the chunks that lie wholly inside it.
        std::size_t expected = 0;
        // `end` is the offset where the current chunk stops. At n = 59 the first chunk, ending at
        // 60, does not fit and none is expected; at n = 60 one is.
        for (std::size_t end = 16; expected < chunks.size(); ++expected)
        {
            end += 12 + chunks[expected].bytes.size();
            if (end > n)
                break;
        }
        ASSERT_EQ(read.size(), n >= 16 ? expected : 0u);
        for (std::size_t i = 0; i < read.size(); ++i)
            EXPECT_EQ(read[i], chunks[i]);
    }

    // A fixed seed, so that a failing round comes up again when the test is repeated on the same
    // system.
    std::mt19937 random(20261221u);
    std::uniform_int_distribution<std::size_t> position(0, blob.size() - 1);
    std::uniform_int_distribution<int> flips(1, 4);
    std::uniform_int_distribution<int> value(0, 255);
    for (int round = 0; round < 20000; ++round)
    {
        Bytes mutated = blob;
        // The | 1 keeps the mask from being zero, so each flip changes the byte it hits: a drawn 0
        // becomes 1.
        for (int f = flips(random); f > 0; --f)
            mutated[position(random)] ^= static_cast<std::uint8_t>(value(random) | 1);
        const ExactBuffer buffer(mutated, mutated.size());
        // The returned pair is dropped, because an altered blob has no known right answer; only
        // the limits checked inside and the address sanitizer judge it.
        readEverything(buffer.data.get(), buffer.size);
        // Stops at the first bad round and names it, instead of repeating similar failures through
        // the remaining rounds.
        if (HasFailure())
        {
            ADD_FAILURE() << "round " << round;
            break;
        }
    }
}

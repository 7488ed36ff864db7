// The controller's fold of meter blocks into the page's record and its learn capture list:
// synthetic blocks built word by word, damaged and truncated ones, the hand-over to the page,
// and the receiver reached through the controller's own interfaces.
#include "host/HostMessage.h"
#include "host/TestHost.h"
#include "plugin/MeterSnapshot.h"
#include "plugin/PalvoroNQController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace PalvoroNQ;

namespace
{

// Slice positions are counted in samples, so the next slice stands 120 further on: a block of 10
// slices from 1000 is continued at 1000 + 10 * 120 = 2200.
constexpr std::int64_t kSlice = 120; // 2.5 ms at 48 kHz
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();

// A meter block written word by word, little-endian, the rest zero.
class Block
{
  public:
    // The starting block is one the fold accepts and that adds nothing: counts are zero and the
    // level words stand at -200, the resting value of the snapshot's peaks. Left at zero they
    // would count as peaks of 0 and raise every held level. The loop relies on the level words
    // standing in one run.
    Block()
    {
        i32(NqUiWord::kFormat, kNqUiSnapshotFormat);
        f32(NqUiWord::kSampleRate, 48000.0f);
        f32(NqUiWord::kSliceSeconds, static_cast<float>(kSlice) / 48000.0f);
        for (int w = NqUiWord::kInPeak; w <= NqUiWord::kDetectorPeak; ++w)
            f32(w, -200.0f);
    }

    // Writes at byte 4 * word without a range check, so the word index has to stay below a quarter
    // of the block size. The value goes through an unsigned type before the shifts, so -2 becomes
    // the bytes FE FF FF FF. Returning the block lets calls be chained, and a later call
    // overwrites what an earlier one wrote to the same word.
    Block& i32(int word, std::int32_t v)
    {
        const auto u = static_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b)
            bytes[static_cast<std::size_t>(4 * word + b)] = static_cast<std::uint8_t>(u >> (8 * b));
        return *this;
    }
    // Carries the bit pattern over rather than the number, so NaN and infinity arrive in the block
    // exactly as given.
    Block& f32(int word, float v)
    {
        std::int32_t bits = 0;
        std::memcpy(&bits, &v, sizeof v);
        return i32(word, bits);
    }
    // Takes two words, the low half first, so the word after the named one is overwritten too.
    Block& i64(int word, std::int64_t v)
    {
        i32(word, static_cast<std::int32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu));
        return i32(word + 1, static_cast<std::int32_t>(static_cast<std::uint64_t>(v) >> 32));
    }
    // n slices from engine sample `first`; slice i of the block has minimum -(base + i).
    Block& slices(std::int64_t first, int n, float base = 0.0f)
    {
        i64(NqUiWord::kFirstSlice, first);
        i32(NqUiWord::kSliceCount, n);
        // The count word above keeps n as claimed while at most 32 slices are written. A block can
        // so claim 40 slices and carry 32, and the loop does not run on into the words behind the
        // arrays.
        for (int i = 0; i < std::min(n, 32); ++i)
        {
            f32(NqUiWord::kSliceMin + i, -(base + static_cast<float>(i)));
            f32(NqUiWord::kSliceMax + i, base + static_cast<float>(i));
            f32(NqUiWord::kSliceDetector + i, -60.0f + static_cast<float>(i));
            f32(NqUiWord::kSliceMask + i, -80.0f);
        }
        return *this;
    }
    // Gate values are numbered one by one, not in samples: value i has the index first + i and the
    // gain base + i, which shows in a joined list where each value came from.
    Block& gate(std::int64_t first, int m, float base = 0.0f)
    {
        i64(NqUiWord::kGateFirst, first);
        i32(NqUiWord::kGateCount, m);
        for (int i = 0; i < std::min(m, 32); ++i)
            f32(NqUiWord::kGateGains + i, base + static_cast<float>(i));
        return *this;
    }
    // Sets the number of listed records, not the separate kHits word that feeds the running total,
    // so list and total can be tested apart. Each record takes 10 words, with the onset in the
    // first two and the velocity in the fifth. Onsets rise by one, which makes every record
    // recognisable.
    Block& hits(int n, std::int64_t firstOnset = 1000)
    {
        i32(NqUiWord::kHitCount, n);
        for (int j = 0; j < std::min(n, 16); ++j)
        {
            i64(NqUiWord::kHitRecords + 10 * j, firstOnset + j);
            f32(NqUiWord::kHitRecords + 10 * j + 4, 100.0f); // velocity
        }
        return *this;
    }
    // The layers get the negated value, so a fold that mixed up the two curves would fail the
    // tests. The sequence word is 1 in each block made here, so two scopes in a row differ in
    // length and values but not in that number.
    Block& scope(int length, float value)
    {
        i32(NqUiWord::kScopeSeq, 1);
        i32(NqUiWord::kScopeLength, length);
        for (int i = 0; i < std::min(length, 512); ++i)
        {
            f32(NqUiWord::kScopeOriginal + i, value);
            f32(NqUiWord::kScopeLayers + i, -value);
        }
        return *this;
    }

    // Initialised before the constructor body runs, so the setters called there already find a
    // buffer of full size. It is public so that tests can copy, shorten or damage the raw bytes.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kNqUiSnapshotBytes, 0);
};

// Folds the bytes from a buffer of exactly their size, so that a read past it shows under ASan.
bool fold(MeterSnapshot& meters, const std::vector<std::uint8_t>& bytes, float* rate = nullptr)
{
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    // The fold writes the rate through a reference. Both arms of the conditional below are float
    // variables, so a caller's own variable is written directly, and this one takes the rate when
    // the caller passed none.
    float ignored = 0.0f;
    return foldMeterBlock(meters, exact.get(), bytes.size(), rate ? *rate : ignored);
}
bool fold(MeterSnapshot& meters, const Block& block, float* rate = nullptr)
{
    return fold(meters, block.bytes, rate);
}

// Reads a word back from the stored block at the offset the builder used, which holds because the
// snapshot keeps the block's byte layout. Copying the bytes avoids any demand on alignment. The
// result matches the written value on a little-endian machine.
std::int32_t lastWord(const MeterSnapshot& meters, int word)
{
    std::int32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(&meters.last) + 4 * word, sizeof v);
    return v;
}

// The level fields rest at -200 and not at 0, so each is compared by itself, while the stored
// block has to be all zero bytes.
bool isDefault(const MeterSnapshot& m)
{
    const NqUiSnapshot zero{};
    return !m.fresh && !m.scopeFresh && std::memcmp(&m.last, &zero, sizeof zero) == 0 &&
           m.detectorFrames.empty() && m.hits.empty() && m.gateGains.empty() &&
           m.scopeOriginal.empty() && m.scopeLayers.empty() && m.firstSlice == 0 &&
           m.gateFirst == 0 && m.inPeakLeft == -200.0f && m.inPeakRight == -200.0f &&
           m.outPeakLeft == -200.0f && m.outPeakRight == -200.0f && m.truePeak == -200.0f &&
           m.detectorPeak == -200.0f && m.hitTotal == 0 && m.lateTotal == 0;
}

TEST(MeterFold, BlocksOfAnotherSizeOrFormatChangeNothing)
{
    std::vector<std::uint8_t> cut = Block().slices(0, 32).bytes;
    cut.pop_back();
    // A block one byte short, two other format numbers and an empty one. The first three carry 32
    // slices, so a fold that began before its checks were done would leave frames behind.
    const std::vector<std::vector<std::uint8_t>> refused = {
        cut,
        Block().slices(0, 32).i32(NqUiWord::kFormat, 1).bytes,
        Block().slices(0, 32).i32(NqUiWord::kFormat, 3).bytes,
        {},
    };
    for (const auto& bytes : refused)
    {
        MeterSnapshot meters;
        // 7 is a rate none of the blocks carries, so finding it again proves that a refused block
        // did not write the rate either.
        float rate = 7.0f;
        EXPECT_FALSE(fold(meters, bytes, &rate));
        EXPECT_TRUE(isDefault(meters)) << "not even fresh";
        EXPECT_EQ(rate, 7.0f);
    }
    MeterSnapshot meters;
    float rate = 7.0f;
    // A null pointer with a full size passes a check of the size alone, so the pointer has to be
    // tested as well before anything is read.
    EXPECT_FALSE(foldMeterBlock(meters, nullptr, kNqUiSnapshotBytes, rate));
    EXPECT_TRUE(isDefault(meters));

    // A longer block is taken, its first 5,616 bytes kept.
    std::vector<std::uint8_t> longer = Block().slices(0, 1).bytes;
    // The added bytes are 0xAB and not zero, so that they would show up if they got into the
    // stored block.
    longer.resize(longer.size() + 100, 0xAB);
    EXPECT_TRUE(fold(meters, longer, &rate));
    EXPECT_TRUE(meters.fresh);
    EXPECT_EQ(rate, 48000.0f);
    EXPECT_EQ(std::memcmp(&meters.last, longer.data(), kNqUiSnapshotBytes), 0);
}

TEST(MeterFold, SlicesJoinWhileContinuousAndRestartAfterAGap)
{
    // At most 32 slices of a block count: two blocks claiming 40 add 64 frames.
    {
        MeterSnapshot meters;
        fold(meters, Block().slices(4800, 40));
        // The second block starts at 4800 + 32 * 120 = 8640, right after the slices the first one
        // really carried. Had the fold gone by the claimed 40, it would expect 9600 here and start
        // the history again.
        fold(meters, Block().slices(4800 + 32 * kSlice, 40, 100.0f));
        ASSERT_EQ(meters.detectorFrames.size(), 64u);
        EXPECT_EQ(meters.firstSlice, 4800);
        // Frame 33 is slice 1 of the second block: minimum -(100 + 1), maximum 101, detector -60 +
        // 1 = -59 and the fixed mask of -80.
        EXPECT_EQ(meters.detectorFrames[33], (MeterFrame{-101.0f, 101.0f, -59.0f, -80.0f}));
    }
    // 5,000 frames: the newest 4,096 stay, the first one 904 slice lengths later.
    {
        MeterSnapshot meters;
        std::int64_t position = 240;
        int sent = 0;
        while (sent < 5000)
        {
            const int n = std::min(32, 5000 - sent);
            // The number of slices sent so far is the base, so each frame's maximum is its place
            // in the whole run, 0 to 4999. Of 5,000 frames 904 have to go, hence 904 at the front
            // and a start moved to 240 + 904 * 120 = 108720. The last block has 8 slices, as 156 *
            // 32 = 4992.
            fold(meters, Block().slices(position, n, static_cast<float>(sent)));
            position += n * kSlice;
            sent += n;
        }
        ASSERT_EQ(meters.detectorFrames.size(), 4096u);
        EXPECT_EQ(meters.firstSlice, 240 + 904 * kSlice);
        EXPECT_EQ(meters.detectorFrames.front().maximum, 904.0f);
        EXPECT_EQ(meters.detectorFrames.back().maximum, 4999.0f);
    }
    // A lost block or an engine reset: the held frames would sit at wrong positions, so they go.
    struct Case
    {
        const char* name;
        std::int64_t secondFirst;
        std::size_t frames;
        std::int64_t firstSlice;
    };
    // After the first block the history ends at 1000 + 10 * 120 = 2200, and a second block joins
    // when it starts exactly there. The others start at 6040, 0 and 2260. Each of them leaves just
    // its own 10 frames, with the history start moved to its first slice, whether that lies ahead
    // or behind.
    const Case cases[] = {
        {"continuous", 1000 + 10 * kSlice, 20, 1000},
        {"a block lost", 1000 + 42 * kSlice, 10, 1000 + 42 * kSlice},
        {"engine reset", 0, 10, 0},
        {"half a slice off", 1000 + 10 * kSlice + 60, 10, 1000 + 10 * kSlice + 60},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MeterSnapshot meters;
        fold(meters, Block().slices(1000, 10));
        fold(meters, Block().slices(c.secondFirst, 10, 50.0f));
        EXPECT_EQ(meters.detectorFrames.size(), c.frames);
        EXPECT_EQ(meters.firstSlice, c.firstSlice);
        // The last frame comes from the second block in every case, joined or restarted: 50 + 9.
        EXPECT_EQ(meters.detectorFrames.back().maximum, 59.0f);
    }
    // A block without slices leaves them, whatever its first-slice word says.
    MeterSnapshot meters;
    fold(meters, Block().slices(1000, 10));
    fold(meters, Block().slices(999999, 0));
    // This joins at 2200 because the empty block before it moved neither the frames nor their
    // start. Had 999999 been taken as a position, one frame would be left instead of 11.
    fold(meters, Block().slices(1000 + 10 * kSlice, 1));
    EXPECT_EQ(meters.detectorFrames.size(), 11u);

    // With none held, such a block still says where the history starts, and the next slices
    // that continue from there join it.
    MeterSnapshot empty;
    fold(empty, Block().slices(7680, 0));
    EXPECT_TRUE(empty.detectorFrames.empty());
    EXPECT_EQ(empty.firstSlice, 7680);
    // The start follows the latest empty block backwards as well, from 7680 to 2400, so it is
    // replaced and not kept at the highest value.
    fold(empty, Block().slices(2400, 0));
    EXPECT_EQ(empty.firstSlice, 2400);
    fold(empty, Block().slices(2400, 4));
    EXPECT_EQ(empty.detectorFrames.size(), 4u);
    EXPECT_EQ(empty.firstSlice, 2400);
}

TEST(MeterFold, GateHistoryHitsAndScope)
{
    MeterSnapshot meters;
    fold(meters, Block().gate(50, 40));
    // Of the 40 values claimed before, 32 were taken, so the history ends at index 50 + 32 = 82
    // and these 10 join it.
    fold(meters, Block().gate(82, 10, 100.0f));
    EXPECT_EQ(meters.gateGains.size(), 42u);
    EXPECT_EQ(meters.gateFirst, 50);
    // Values lost in between: the history starts again.
    fold(meters, Block().gate(200, 5, 300.0f));
    EXPECT_EQ(meters.gateGains, (std::vector<float>{300, 301, 302, 303, 304}));
    EXPECT_EQ(meters.gateFirst, 200);
    // More than 4,096 push out the oldest.
    std::int64_t index = 205;
    for (int i = 0; i < 130; ++i, index += 32)
        fold(meters, Block().gate(index, 32));
    EXPECT_EQ(meters.gateGains.size(), 4096u);
    // 5 values were held and 130 * 32 = 4160 came in, 69 more than fit. The start therefore moves
    // from 200 to 269, which is the end index 4365 less 4096.
    EXPECT_EQ(meters.gateFirst, index - 4096);

    // 20 hit records claimed: 16 are there; the list stops at 512.
    fold(meters, Block().hits(20));
    ASSERT_EQ(meters.hits.size(), 16u);
    EXPECT_EQ(meters.hits[15].onset, 1015);
    EXPECT_EQ(meters.hits[15].velocity, 100.0f);
    // With 16 records held, the blocks i = 0 to 30 fill the list to 16 + 31 * 16 = 512 and the
    // remaining 9 are dropped. Here the newest records give way, while the frame and gate
    // histories lose their oldest, so the last onset is 5000 + 480 + 15 = 5495.
    for (int i = 0; i < 40; ++i)
        fold(meters, Block().hits(16, 5000 + 16 * i));
    EXPECT_EQ(meters.hits.size(), 512u);
    EXPECT_EQ(meters.hits.back().onset, 5000 + 16 * 30 + 15) << "later records are dropped";

    // Each scope replaces the last; a block without one leaves it.
    fold(meters, Block().scope(300, 0.5f));
    fold(meters, Block().scope(100, 0.25f));
    fold(meters, Block().scope(0, 0.75f));
    EXPECT_TRUE(meters.scopeFresh);
    EXPECT_EQ(meters.scopeOriginal, std::vector<float>(100, 0.25f));
    EXPECT_EQ(meters.scopeLayers, std::vector<float>(100, -0.25f));
    // A claimed length of 700 is cut to the 512 values a block has for each curve.
    fold(meters, Block().scope(700, 1.0f));
    EXPECT_EQ(meters.scopeOriginal.size(), 512u);
}

TEST(MeterFold, PeaksAndCountsSinceTheLastHandOver)
{
    MeterSnapshot meters;
    fold(meters, Block()
                     .f32(NqUiWord::kInPeak, -6.0f)
                     .f32(NqUiWord::kTruePeak, -1.0f)
                     .i32(NqUiWord::kHits, 3)
                     .i32(NqUiWord::kLateHits, 1));
    // The second block is lower on the left input and higher elsewhere, which tells a held maximum
    // from the latest value: -6 stays although -12 came after it. The word after kInPeak or
    // kOutPeak is the right channel.
    fold(meters, Block()
                     .f32(NqUiWord::kInPeak, -12.0f)
                     .f32(NqUiWord::kInPeak + 1, kNanF)
                     .f32(NqUiWord::kOutPeak + 1, -3.0f)
                     .f32(NqUiWord::kDetectorPeak, -20.0f)
                     .i32(NqUiWord::kHits, 2)
                     .i32(NqUiWord::kLateHits, -5));
    EXPECT_EQ(meters.inPeakLeft, -6.0f);
    EXPECT_EQ(meters.inPeakRight, -200.0f) << "a damaged level is no peak";
    EXPECT_EQ(meters.outPeakLeft, -200.0f);
    EXPECT_EQ(meters.outPeakRight, -3.0f);
    EXPECT_EQ(meters.truePeak, -1.0f);
    EXPECT_EQ(meters.detectorPeak, -20.0f);
    EXPECT_EQ(meters.hitTotal, 5);
    EXPECT_EQ(meters.lateTotal, 1) << "a negative count adds nothing";
    // A single one of these added to the 5 already held would overflow 32 bits. The total has to
    // stop at the largest value and stay there through the further blocks.
    for (int i = 0; i < 3; ++i)
        fold(meters, Block().i32(NqUiWord::kHits, std::numeric_limits<std::int32_t>::max()));
    EXPECT_EQ(meters.hitTotal, std::numeric_limits<std::int32_t>::max());
}

TEST(MeterFold, HandOverKeepsTheLastBlockWithoutItsHistories)
{
    MeterSnapshot meters;
    const Block block = Block()
                            .slices(960, 8)
                            .gate(4, 8)
                            .hits(2)
                            .scope(64, 0.5f)
                            .f32(NqUiWord::kOutPeak, -4.0f)
                            .i32(NqUiWord::kHits, 2)
                            .i32(NqUiWord::kFlags, 0x41)
                            .i32(NqUiWord::kModelId, 9);
    fold(meters, block);

    // The first hand-over takes the histories, peaks and counts with it and leaves the stored
    // block in place, so the page still has flags and model id when no new block has come.
    const MeterSnapshot first = handOverMeterSnapshot(meters);
    EXPECT_TRUE(first.fresh);
    EXPECT_EQ(first.detectorFrames.size(), 8u);
    EXPECT_EQ(first.hits.size(), 2u);
    EXPECT_EQ(first.scopeOriginal.size(), 64u);
    EXPECT_EQ(first.outPeakLeft, -4.0f);
    EXPECT_EQ(std::memcmp(&first.last, block.bytes.data(), kNqUiSnapshotBytes), 0);

    const MeterSnapshot second = handOverMeterSnapshot(meters);
    // What stays behind is the same block with its four list counts set to 0. The slice, gate, hit
    // and scope words themselves remain, but with a count of 0 they are not taken for new data a
    // second time.
    Block repeated = block;
    repeated.i32(NqUiWord::kSliceCount, 0)
        .i32(NqUiWord::kGateCount, 0)
        .i32(NqUiWord::kHitCount, 0)
        .i32(NqUiWord::kScopeLength, 0);
    MeterSnapshot expected;
    std::memcpy(&expected.last, repeated.bytes.data(), kNqUiSnapshotBytes);
    EXPECT_FALSE(second.fresh);
    EXPECT_FALSE(second.scopeFresh);
    EXPECT_TRUE(second.detectorFrames.empty() && second.hits.empty() && second.gateGains.empty());
    EXPECT_TRUE(second.scopeOriginal.empty() && second.scopeLayers.empty());
    EXPECT_EQ(second.outPeakLeft, -200.0f);
    EXPECT_EQ(second.hitTotal, 0);
    EXPECT_EQ(std::memcmp(&second.last, &expected.last, kNqUiSnapshotBytes), 0);
    EXPECT_EQ(lastWord(second, NqUiWord::kFlags), 0x41);
    EXPECT_EQ(lastWord(second, NqUiWord::kModelId), 9);

    // The slices of the next block after a hand-over start a history of their own.
    fold(meters, Block().slices(960 + 100 * kSlice, 4));
    // With nothing held there is nothing to continue: the history starts at this block's 960 + 100
    // * 120 = 12960, not at the 1920 where the handed-over one ended.
    EXPECT_EQ(handOverMeterSnapshot(meters).firstSlice, 960 + 100 * kSlice);
}

TEST(MeterFold, DamagedCountsLengthsAndPositionsAddNothingUnsafe)
{
    constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
    constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
    struct Case
    {
        const char* name;
        // Held by value, because the chained setters return a reference to a temporary block that
        // is gone once the table is built.
        Block block;
        std::size_t frames, gains, hits, scope;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The slice length is the rate times the slice seconds and counts from 1 to 1,000,000 samples;
    // outside that, or when it is no finite number, the slices are dropped. A run whose end does
    // not fit in 64 bits is dropped too: 8 slices from the largest value less 100 would end 860
    // beyond it. The most negative start is accepted, since its end still fits.
    const Case cases[] = {
        {"negative counts", Block().slices(0, -1).gate(0, -5).hits(-3).scope(-7, 1.0f), 0, 0, 0, 0},
        {"huge counts", Block().slices(0, kMax32).gate(0, kMax32).hits(kMax32).scope(kMax32, 1.0f),
         32, 32, 16, 512},
        {"slice length 0", Block().slices(0, 8).f32(NqUiWord::kSliceSeconds, 0.0f), 0, 0, 0, 0},
        {"negative slice length", Block().slices(0, 8).f32(NqUiWord::kSliceSeconds, -0.0025f), 0, 0,
         0, 0},
        {"slice length not a number", Block().slices(0, 8).f32(NqUiWord::kSliceSeconds, kNanF), 0,
         0, 0, 0},
        {"infinite rate", Block().slices(0, 8).f32(NqUiWord::kSampleRate, inf), 0, 0, 0, 0},
        {"slice of 1,000,001 samples",
         Block().slices(0, 8).f32(NqUiWord::kSliceSeconds, 1000001.0f / 48000.0f), 0, 0, 0, 0},
        {"slice of 1,000,000 samples",
         Block().slices(0, 8).f32(NqUiWord::kSliceSeconds, 1000000.0f / 48000.0f), 8, 0, 0, 0},
        {"slice of 1 sample", Block().slices(0, 8).f32(NqUiWord::kSliceSeconds, 1.0f / 48000.0f), 8,
         0, 0, 0},
        {"slices past the last position", Block().slices(kMax64 - 100, 8), 0, 0, 0, 0},
        {"gate past the last index", Block().gate(kMax64 - 3, 8), 0, 0, 0, 0},
        {"most negative positions",
         Block()
             .slices(std::numeric_limits<std::int64_t>::min(), 8)
             .gate(std::numeric_limits<std::int64_t>::min(), 8),
         8, 8, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MeterSnapshot meters;
        // Twice, so that the continuity test runs on what the first block left.
        EXPECT_TRUE(fold(meters, c.block));
        EXPECT_TRUE(fold(meters, c.block));
        EXPECT_EQ(meters.detectorFrames.size(), c.frames) << "restarted, not appended";
        EXPECT_EQ(meters.gateGains.size(), c.gains);
        // The same block twice does not continue itself, so frames and gains restart at one
        // block's worth and the scope is replaced. Hits have no continuity test and add up: with
        // huge counts 16 + 16 = 32.
        EXPECT_EQ(meters.hits.size(), 2 * c.hits);
        EXPECT_EQ(meters.scopeOriginal.size(), c.scope);
    }

    // Held positions near the end of the range: the continuity test itself must not overflow.
    MeterSnapshot meters;
    // These 32 slices end 960 samples below the largest position, so they are accepted and held
    // when the block at 0 arrives.
    fold(meters, Block().slices(kMax64 - 40 * kSlice, 32));
    fold(meters, Block().slices(0, 8));
    EXPECT_EQ(meters.detectorFrames.size(), 8u);
    EXPECT_EQ(meters.firstSlice, 0);
}

TEST(MeterFold, MutatedAndTruncatedBlocksKeepEveryListBounded)
{
    const Block base = Block().slices(480, 32).gate(2, 32).hits(16).scope(512, 0.5f);
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(20261226);
    // One snapshot goes through all rounds, so each damaged block meets whatever the earlier ones
    // left, including odd positions.
    MeterSnapshot meters;
    for (int round = 0; round < 3000; ++round)
    {
        std::vector<std::uint8_t> bytes = base.bytes;
        const int flips = 1 + static_cast<int>(random() % 24);
        for (int i = 0; i < flips; ++i)
        {
            // Mostly the header and count words, where damage changes what is read.
            const std::size_t at = random() % 4 == 0 ? random() % bytes.size() : random() % 1504;
            bytes[at] = static_cast<std::uint8_t>(random());
        }
        // About one block in eight is cut to a random length below the full size, possibly 0, and
        // so has to be refused.
        if (random() % 8 == 0)
            bytes.resize(random() % bytes.size());
        if (fold(meters, bytes))
        {
            EXPECT_TRUE(meters.fresh);
        }
        ASSERT_LE(meters.detectorFrames.size(), kMaxMeterFrames);
        ASSERT_LE(meters.gateGains.size(), kMaxMeterGateGains);
        ASSERT_LE(meters.hits.size(), kMaxMeterHits);
        ASSERT_LE(meters.scopeOriginal.size(), 512u);
        ASSERT_EQ(meters.scopeOriginal.size(), meters.scopeLayers.size());
        // Between two hand-overs lie 100 rounds of up to 16 hits each, enough to run into the
        // limit of 512; the hand-over then lets the lists fill from empty again.
        if (round % 100 == 99)
            handOverMeterSnapshot(meters);
    }
}

// ---- The receiver, through the controller's own interfaces ----------------------------------

// A capture block of `size` bytes, its samples area filled with `fill`.
std::vector<std::uint8_t> learnBlock(std::int32_t format, std::uint8_t fill,
                                     std::size_t size = kNqLearnCaptureBytes,
                                     float sampleRate = 48000.0f)
{
    std::vector<std::uint8_t> bytes(size, fill);
    NqLearnCapture header;
    header.format = format;
    header.sampleRate = sampleRate;
    // Copies the header over the fill, but no more than the block holds, so a size smaller than
    // the header does not write past the buffer. The fill stays in the samples area and tells
    // later which block was kept.
    std::memcpy(bytes.data(), &header, std::min(size, offsetof(NqLearnCapture, samples)));
    return bytes;
}

class ControllerReceiver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The pointer takes over the reference the new object starts with, without adding one. The
        // controller is made directly, not through the bundle, so that tests can look at its lists
        // and mutexes.
        controller = owned(new PalvoroNQController());
        ASSERT_EQ(controller->initialize(nullptr), kResultOk);
    }
    void TearDown() override { controller->terminate(); }

    // Each block in a buffer of exactly its size, all handed over in one call.
    void receive(DataExchangeUserContextID context,
                 const std::vector<std::vector<std::uint8_t>>& blocks)
    {
        // Keeps the buffers alive until the call below has returned. When this vector grows it
        // moves the pointers and not the arrays, so addresses already in the list stay valid.
        std::vector<std::unique_ptr<std::uint8_t[]>> storage;
        std::vector<DataExchangeBlock> list;
        for (const auto& bytes : blocks)
        {
            storage.emplace_back(new std::uint8_t[bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), storage.back().get());
            // An empty block is passed as a null pointer with size 0. The block id is the list's
            // size before this entry is added, so ids count up from 0.
            list.push_back({bytes.empty() ? nullptr : storage.back().get(),
                            static_cast<uint32>(bytes.size()), static_cast<uint32>(list.size())});
        }
        controller->onDataExchangeBlocksReceived(context, static_cast<uint32>(list.size()),
                                                 list.data(), false);
    }

    IPtr<PalvoroNQController> controller;
};

TEST_F(ControllerReceiver, AnswersAsADataExchangeReceiverOnTheUserInterfaceThread)
{
    FUnknownPtr<IDataExchangeReceiver> receiver(static_cast<IEditController*>(controller.get()));
    ASSERT_TRUE(receiver);
    // Each interface base has its own address within the object, so equal addresses prove that the
    // query returned the right base and not merely some non-null pointer.
    EXPECT_EQ(static_cast<void*>(receiver.getInterface()),
              static_cast<void*>(static_cast<IDataExchangeReceiver*>(controller.get())));
    FUnknownPtr<IEditController> back(receiver.getInterface());
    EXPECT_TRUE(back) << "and the other interfaces from there";
    for (const uint32 context : {0u, 1u})
    {
        // Starts as true, so the check below passes only if the controller itself writes false.
        TBool background = true;
        receiver->queueOpened(context, context ? 16520 : 5616, background);
        EXPECT_FALSE(background);
        receiver->queueClosed(context);
    }
}

TEST_F(ControllerReceiver, LearnBlocksAreKeptUpTo512WithTheirLabels)
{
    // Two of the seven are kept, 0x11 and 0x44. The others have another format, are one byte
    // short, are empty, or carry a rate of 0 or NaN. The one that is 8 bytes too long is taken
    // with its surplus cut off.
    receive(1, {learnBlock(1, 0x11),
                learnBlock(2, 0x22),
                learnBlock(1, 0x33, kNqLearnCaptureBytes - 1),
                {},
                learnBlock(1, 0x44, kNqLearnCaptureBytes + 8),
                learnBlock(1, 0x45, kNqLearnCaptureBytes, 0.0f),
                learnBlock(1, 0x46, kNqLearnCaptureBytes, std::nanf(""))});
    // A meter block on the learn queue is no capture, and a capture on the meter queue no meter.
    receive(1, {Block().bytes});
    receive(0, {learnBlock(1, 0x55)});
    {
        // The inner scope ends the lock before the next blocks are received. The mutex is not
        // recursive, so it must not be locked a second time by the thread that still holds it.
        std::lock_guard<std::mutex> lock(controller->learnMutex);
        ASSERT_EQ(controller->learnCaptures.size(), 2u);
        const auto lastByte = [](const NqLearnCapture& c)
        { return reinterpret_cast<const std::uint8_t*>(&c)[kNqLearnCaptureBytes - 1]; };
        EXPECT_EQ(lastByte(controller->learnCaptures[0]), 0x11);
        EXPECT_EQ(lastByte(controller->learnCaptures[1]), 0x44);
        EXPECT_EQ(controller->learnCaptures[1].sampleRate, 48000.0f);
        // A capture enters with the label -1, and the two lists have to stay of equal length
        // because a label belongs to the capture at the same index.
        EXPECT_EQ(controller->learnLabels, (std::vector<std::int32_t>{-1, -1}));
    }
    EXPECT_FALSE(controller->takeMeterSnapshot().fresh);

    // With 2 captures held, 510 of these 520 fit.
    std::vector<std::vector<std::uint8_t>> many(520, learnBlock(1, 0x66));
    receive(1, many);
    std::lock_guard<std::mutex> lock(controller->learnMutex);
    EXPECT_EQ(controller->learnCaptures.size(), 512u);
    EXPECT_EQ(controller->learnLabels.size(), 512u);
}

TEST_F(ControllerReceiver, HostileLearnBlocksAreDroppedWithoutReadingPastThem)
{
    std::mt19937 random(7);
    const std::vector<std::uint8_t> base = learnBlock(1, 0);
    std::vector<std::vector<std::uint8_t>> blocks;
    for (int i = 0; i < 200; ++i)
    {
        std::vector<std::uint8_t> bytes = base;
        // The format word or the rate.
        bytes[random() % 2 ? random() % 4 : 24 + random() % 4] =
            static_cast<std::uint8_t>(random());
        bytes.resize(random() % 2 ? bytes.size() : random() % bytes.size());
        blocks.push_back(std::move(bytes));
    }
    receive(1, blocks);
    // The expected number is worked out from the bytes, since a changed byte need not spoil a
    // block: the lowest byte of the rate moves 48000 by less than 1, while another top byte can
    // make it negative or far too large. With 200 blocks the limit of 512 plays no part.
    std::size_t expected = 0;
    for (const auto& b : blocks)
    {
        if (b.size() < kNqLearnCaptureBytes)
            continue;
        std::int32_t format = 0;
        float rate = 0.0f;
        std::memcpy(&format, b.data(), 4);
        std::memcpy(&rate, b.data() + 24, 4);
        expected += format == 1 && std::isfinite(rate) && rate >= 1000.0f && rate <= 1e6f;
    }
    std::lock_guard<std::mutex> lock(controller->learnMutex);
    EXPECT_EQ(controller->learnCaptures.size(), expected);
    EXPECT_EQ(controller->learnLabels.size(), expected);
}

TEST_F(ControllerReceiver, MeterBlocksFoldAndTheSampleRateIsKept)
{
    receive(0, {Block().slices(0, 4).bytes,
                Block().slices(4 * kSlice, 4).f32(NqUiWord::kSampleRate, 48000.0f).bytes});
    // Neither the context nor the format fits, although the position would continue the history.
    // Were it folded, 12 frames would be held instead of 8.
    receive(5, {Block().slices(8 * kSlice, 4).i32(NqUiWord::kFormat, 1).bytes});
    {
        std::lock_guard<std::mutex> lock(controller->meterMutex);
        EXPECT_EQ(controller->meterSampleRate, 48000.0f);
    }
    const MeterSnapshot taken = controller->takeMeterSnapshot();
    EXPECT_TRUE(taken.fresh);
    EXPECT_EQ(taken.detectorFrames.size(), 8u);
    const MeterSnapshot again = controller->takeMeterSnapshot();
    EXPECT_FALSE(again.fresh);
    EXPECT_TRUE(again.detectorFrames.empty());
    std::lock_guard<std::mutex> lock(controller->meterMutex);
    EXPECT_EQ(controller->meterSampleRate, 48000.0f) << "a hand-over keeps the rate";
}

// Builds the message form of a queue call, with the context, block size and block id as integer
// attributes. Without data the binary attribute is left out altogether, which gives the case of a
// block message that carries no block.
IPtr<IMessage> queueMessage(const char* id, std::int64_t context,
                            const std::vector<std::uint8_t>* data = nullptr,
                            std::int64_t blockSize = 0)
{
    IPtr<IMessage> message = owned(new nqhost::Message());
    message->setMessageID(id);
    message->getAttributes()->setInt("userContextID", context);
    message->getAttributes()->setInt("blockSize", blockSize);
    message->getAttributes()->setInt("blockID", 0);
    if (data)
        message->getAttributes()->setBinary("data", data->data(),
                                            static_cast<uint32>(data->size()));
    return message;
}

TEST_F(ControllerReceiver, MessagesOfTheFallbackReachTheReceiverFirst)
{
    IConnectionPoint* connection = controller.get();
    const std::vector<std::uint8_t> meter = Block().slices(0, 3).bytes;
    const std::vector<std::uint8_t> capture = learnBlock(1, 0x77);
    EXPECT_EQ(connection->notify(
                  queueMessage(DataExchangeMessages::kQueueOpened, 0, nullptr, kNqUiSnapshotBytes)),
              kResultOk);
    EXPECT_EQ(connection->notify(queueMessage(DataExchangeMessages::kQueueOpened, 1, nullptr,
                                              kNqLearnCaptureBytes)),
              kResultOk);
    EXPECT_EQ(connection->notify(queueMessage(DataExchangeMessages::kBlock, 0, &meter)), kResultOk);
    EXPECT_EQ(connection->notify(queueMessage(DataExchangeMessages::kBlock, 1, &capture)),
              kResultOk);
    // Damaged ones are taken and change nothing.
    const std::vector<std::uint8_t> cut(meter.begin(), meter.begin() + 100);
    EXPECT_EQ(connection->notify(queueMessage(DataExchangeMessages::kBlock, 0, &cut)), kResultOk);
    EXPECT_EQ(connection->notify(queueMessage(DataExchangeMessages::kBlock, 0)), kResultOk);
    // Other messages go on to the base, which knows none of them.
    EXPECT_EQ(connection->notify(queueMessage("Something.Else", 0)), kResultFalse);

    // The three frames are those of the one whole meter block; the cut one and the one without
    // data added none.
    EXPECT_EQ(controller->takeMeterSnapshot().detectorFrames.size(), 3u);
    std::lock_guard<std::mutex> lock(controller->learnMutex);
    EXPECT_EQ(controller->learnCaptures.size(), 1u);
}

// Through the built bundle in the test host: the processor's queues reach the controller.
TEST(ControllerReceiverHosted, QueuesOpenWithTheControllerAsReceiver)
{
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.startProcessing(48000.0, 512), kResultOk);
    using Call = nqhost::DataExchangeHost::OpenCall;
    std::vector<Call> calls = plugin.dataExchange().openCalls();
    // Sorted by context so that the checks do not depend on the order in which the queues were
    // opened.
    std::sort(calls.begin(), calls.end(),
              [](const Call& a, const Call& b) { return a.userContextID < b.userContextID; });
    // Stops the test here on another count, as the lines below index both entries.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].userContextID, 0u);
    EXPECT_EQ(calls[0].blockSize, 5616u);
    EXPECT_EQ(calls[1].userContextID, 1u);
    EXPECT_EQ(calls[1].blockSize, 16520u);
    for (const Call& call : calls)
    {
        EXPECT_TRUE(call.receiverAsked);
        EXPECT_FALSE(call.dispatchOnBackground);
    }
}

} // namespace

/*
 * Pins the binary form of an instance's meta record and the rules for its drum type and label. The
 * record helper builds bytes by hand, independently of the writer, so the reader can be given
 * lengths and values the writer would not produce. Reading is all or nothing: a record that is
 * refused leaves the caller's old one untouched, while an out-of-range drum type is limited and
 * accepted. The drum table and the label limit are separate functions and are checked on their
 * own.
 */
#include "model/InstanceMeta.h"
#include "core/StateContainer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace PalvoroNQ;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// A record written field by field, so that lengths and flags can lie.
Bytes record(std::int32_t drumType, const std::string& label, std::uint64_t seed, int keep,
             std::uint32_t claimedLength = UINT32_MAX)
{
    // UINT32_MAX as claimedLength means "use the true length", so that one value cannot itself be
    // claimed. A negative keep leaves the last byte out.
    StateWriter w;
    w.putU32(static_cast<std::uint32_t>(drumType));
    w.putU32(claimedLength == UINT32_MAX ? static_cast<std::uint32_t>(label.size())
                                         : claimedLength);
    w.putBytes(label.data(), label.size());
    w.putU32(static_cast<std::uint32_t>(seed & 0xFFFFFFFFu));
    w.putU32(static_cast<std::uint32_t>(seed >> 32));
    if (keep >= 0)
        w.putU8(static_cast<std::uint8_t>(keep));
    return w.take();
}

Bytes cut(const Bytes& bytes, std::size_t size)
{
    // The size must not exceed the number of bytes, or the end iterator would lie outside the
    // vector.
    return Bytes(bytes.begin(), bytes.begin() + size);
}

} // namespace

TEST(InstanceMeta, RecordsHavePinnedBytes)
{
    // Drum type 4, label length 4, no label, seed 4 + 4 and the keep byte 1 make 17 bytes, all
    // zero for a default record.
    EXPECT_EQ(writeInstanceMeta(InstanceMeta{}), Bytes(17, 0));

    const InstanceMeta meta{3, "ab", 0x0102030405060708ull, true};
    const Bytes expected = {
        0x03, 0x00, 0x00, 0x00, // drum type
        0x02, 0x00, 0x00, 0x00, // label length
        'a',  'b',              // label, no terminator
        0x08, 0x07, 0x06, 0x05, // seed, low 32 bits
        0x04, 0x03, 0x02, 0x01, // seed, high 32 bits
        0x01,                   // keep detection
    };
    EXPECT_EQ(writeInstanceMeta(meta), expected);

    // 1024 bytes is the longest label a record may carry, so the third record sits right on the
    // reader's limit.
    for (const InstanceMeta& m :
         {InstanceMeta{}, meta, InstanceMeta{7, std::string(1024, 'x'), ~0ull, false}})
    {
        // The target starts with values unlike those in the records, so a field the reader failed
        // to set would show.
        InstanceMeta read{5, "previous", 1, true};
        EXPECT_TRUE(readInstanceMeta(writeInstanceMeta(m), read));
        EXPECT_EQ(read, m);
    }
}

TEST(InstanceMeta, ReadingKeepsThePreviousRecordUnlessTheWholeRecordIsThere)
{
    // This record has 4 + 4 + 5 + 4 + 4 + 1 = 22 bytes. The cuts below count from its start: 10
    // ends after two label bytes, 15 after two bytes of the seed's low half, and 20 one byte short
    // of the end of the high half. Cutting just the last byte is accepted, and keepDetection then
    // reads as off.
    const Bytes full = record(3, "Snare", 0x0102030405060708ull, 1);
    struct Case
    {
        const char* name;
        Bytes bytes;
        bool ok;
        InstanceMeta expected; // when ok
    };
    // The length near 4 GiB guards the bounds check itself. In 32 bits 0xFFFFFFFE + 8 wraps round
    // to 6, so adding an offset to the length before comparing could make it look as if it fitted.
    const std::vector<Case> cases = {
        {"whole record", full, true, {3, "Snare", 0x0102030405060708ull, true}},
        {"without the keep byte",
         cut(full, full.size() - 1),
         true,
         {3, "Snare", 0x0102030405060708ull, false}},
        {"any keep byte but 0 is on", record(1, "", 0, 2), true, {1, "", 0, true}},
        {"bytes after the keep byte are ignored",
         [&]
         {
             Bytes b = full;
             b.insert(b.end(), {0xFF, 0xFF, 0xFF});
             return b;
         }(),
         true,
         {3, "Snare", 0x0102030405060708ull, true}},
        {"drum type 9 is limited to 7", record(9, "", 0, 0), true, {7, "", 0, false}},
        {"drum type -1 is limited to 0", record(-1, "", 0, 0), true, {0, "", 0, false}},
        {"drum type INT_MIN is limited to 0", record(INT_MIN, "", 0, 0), true, {0, "", 0, false}},
        {"label of 1,024 bytes",
         record(0, std::string(1024, 'L'), 9, 0),
         true,
         {0, std::string(1024, 'L'), 9, false}},
        {"label of 1,025 bytes", record(0, std::string(1025, 'L'), 9, 0), false, {}},
        {"label length beyond the record", record(0, "ab", 9, 1, 100), false, {}},
        {"label length near 4 GiB", record(0, "ab", 9, 1, 0xFFFFFFFFu - 1), false, {}},
        {"empty", {}, false, {}},
        {"cut in the drum type", cut(full, 3), false, {}},
        {"cut in the label", cut(full, 10), false, {}},
        {"cut in the seed's low half", cut(full, 8 + 5 + 2), false, {}},
        {"cut in the seed's high half", cut(full, 8 + 5 + 7), false, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const InstanceMeta previous{5, "previous", 77, true};
        // Comparing against a full previous record shows that nothing is written before the whole
        // input has been accepted. A seed or label taken over early would differ.
        InstanceMeta meta = previous;
        EXPECT_EQ(readInstanceMeta(c.bytes, meta), c.ok);
        EXPECT_EQ(meta, c.ok ? c.expected : previous);
    }
}

TEST(InstanceMeta, DrumTypesOutsideTheTableAreOther)
{
    const char* names[] = {"Other", "Kick", "Snare", "Tom 1", "Tom 2", "Tom 3", "Tom 4", "Tom 5"};
    for (std::int32_t type = 0; type < kDrumTypeCount; ++type)
        EXPECT_STREQ(drumTypeInfo(type).name, names[type]);

    // 8 is the first type past the table, and 0 is the real entry for Other that the rest must
    // match.
    for (std::int32_t type : {0, -1, 8, 12, INT_MAX, INT_MIN})
    {
        SCOPED_TRACE(type);
        const DrumTypeInfo& info = drumTypeInfo(type);
        EXPECT_STREQ(info.name, "Other");
        // The parameters' own defaults.
        EXPECT_EQ(info.midiNote, 36);
        EXPECT_EQ(info.detectHighPassHz, 20.0);
        EXPECT_EQ(info.detectLowPassHz, 20000.0);
    }
    const DrumTypeInfo& kick = drumTypeInfo(static_cast<std::int32_t>(DrumType::Kick));
    // The note is 36 for Kick and for Other alike, so the two filter frequencies are what tells
    // the entries apart.
    EXPECT_EQ(kick.midiNote, 36);
    EXPECT_EQ(kick.detectHighPassHz, 30.0);
    EXPECT_EQ(kick.detectLowPassHz, 300.0);

    // Clamping differs from the table lookup: 12 becomes 7, the last type, whereas
    // drumTypeInfo(12) gives Other. Swapping the order of the two would change the result.
    EXPECT_EQ(clampDrumType(12), 7);
    EXPECT_EQ(clampDrumType(-3), 0);
    EXPECT_EQ(clampDrumType(4), 4);
}

TEST(InstanceMeta, LabelIsCutToWholeCharactersWithin64Bytes)
{
    // The prefixes put the cut at byte 64 before, inside or after a multi-byte character. After 63
    // letters a 2-byte character would end at byte 65, so it is dropped whole and 63 bytes remain.
    // After 61 letters a 3-byte one ends exactly at 64 and stays.
    const std::string a62(62, 'a'), a63(63, 'a'), a64(64, 'a'), a61(61, 'a');
    const std::string e = "\xC3\xA9";            // 2 bytes
    const std::string euro = "\xE2\x82\xAC";     // 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E"; // 4 bytes
    struct Case
    {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"short text unchanged", "Kick " + e, "Kick " + e},
        {"64 bytes unchanged", a62 + e, a62 + e},
        {"100 ASCII bytes keep 64", std::string(100, 'x'), std::string(64, 'x')},
        {"2-byte character across the cut", a63 + e + "zz", a63},
        {"3-byte character across the cut", a62 + euro + "zz", a62},
        {"3-byte character ending at the cut", a61 + euro + "zz", a61 + euro},
        {"4-byte character across the cut", a61 + clef, a61},
        {"4-byte character across the cut, one byte in", a63 + clef, a63},
        {"character right after the cut", a64 + e, a64},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(limitLabel(c.text), c.expected);
    }
}

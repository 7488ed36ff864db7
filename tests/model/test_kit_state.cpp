/*
 * Holds the JSON form of the four kit slots to its exact text and to the reader's tolerance for
 * bad input. The writer puts out what is stored, apart from replacing invalid UTF-8, while the
 * reader limits numbers, drops unusable samples and zones, and treats mistyped members as absent.
 * Text that is refused leaves all four slots empty. Tests therefore start from slots with old
 * content, so leftovers show up. Tables cover single rules, and seeded random runs cover round
 * trips and damaged text.
 */
#include "model/KitState.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

using namespace PalvoroNQ;
using json = nlohmann::json;

namespace PalvoroNQ
{
// Failure messages show slots as their JSON text.
void PrintTo(const KitLayer& layer, std::ostream* os)
{
    *os << serializeKitLayer(layer).dump();
}
// GoogleTest finds PrintTo through the namespace of the argument's type, so both overloads must
// live in PalvoroNQ. A reference has no serializer used here by itself, so it is wrapped in a
// layer and its part of the JSON is picked out again.
void PrintTo(const KitSampleRef& ref, std::ostream* os)
{
    KitLayer layer;
    layer.zones.push_back(KitZone{1, 127, {ref}});
    *os << serializeKitLayer(layer)["zones"][0]["samples"][0].dump();
}
} // namespace PalvoroNQ

namespace
{

// The keys are in alphabetical order and there is no "kit" key, since an empty kit is left out.
// Any change to this text changes the stored format.
const std::string kEmptySlot =
    R"({"name":"","present":false,"roundRobin":"cycle","velocityCrossfade":0.0,"zones":[]})";

KitSampleRef ref(const std::string& file, const std::string& sha256 = "", std::uint64_t size = 0,
                 double gainDb = 0.0)
{
    return KitSampleRef{file, sha256, size, gainDb};
}

KitSampleRef sampleFile(const std::string& file)
{
    return ref(file);
}

KitZone zoneOf(std::int32_t velLow, std::int32_t velHigh, std::vector<KitSampleRef> samples = {})
{
    return KitZone{velLow, velHigh, std::move(samples)};
}

// A present layer with one zone holding `ref`.
KitLayer oneZone(std::int32_t velLow, std::int32_t velHigh,
                 KitSampleRef sample = sampleFile("a.wav"))
{
    // present is set here because a default layer is not present, whereas the reader takes a layer
    // with usable zones as present unless the text says otherwise.
    KitLayer layer;
    layer.present = true;
    layer.zones.push_back(zoneOf(velLow, velHigh, {sample}));
    return layer;
}

KitLayer withName(KitLayer layer, const std::string& name)
{
    layer.name = name;
    return layer;
}

// Slots with some content, so that every test sees whether the reader emptied them first.
KitState dirtyState()
{
    KitState state;
    for (KitLayer& layer : state)
        layer = withName(oneZone(3, 9), "old");
    return state;
}

// What every slot the reader produces must satisfy.
void expectInvariants(const KitState& state, const std::string& context)
{
    for (const KitLayer& layer : state)
    {
        EXPECT_GE(layer.velocityCrossfade, 0.0) << context;
        EXPECT_LE(layer.velocityCrossfade, 64.0) << context;
        // The rule runs one way. A slot without zones must not be present, but a slot with zones
        // may still be switched off.
        if (layer.zones.empty())
        {
            EXPECT_FALSE(layer.present) << context;
        }
        for (const KitZone& zone : layer.zones)
        {
            EXPECT_GE(zone.velLow, 1) << context;
            EXPECT_LE(zone.velLow, zone.velHigh) << context;
            EXPECT_LE(zone.velHigh, 127) << context;
            EXPECT_FALSE(zone.samples.empty()) << context;
            for (const KitSampleRef& ref : zone.samples)
            {
                // A sample needs a file or a hash to be found by. One of the two is enough.
                EXPECT_FALSE(ref.file.empty() && ref.sha256.empty()) << context;
                EXPECT_GE(ref.gainDb, -60.0) << context;
                EXPECT_LE(ref.gainDb, 24.0) << context;
            }
        }
    }
}

} // namespace

TEST(KitStateWriter, FourEmptySlotsHaveTheirExactText)
{
    const std::string text = serializeKitState(KitState{});
    // "version" comes after "layers" because the keys are sorted, not because of the order in
    // which they are written.
    EXPECT_EQ(text, R"({"format":"palvoronq.kit-state","layers":[)" + kEmptySlot + "," +
                        kEmptySlot + "," + kEmptySlot + "," + kEmptySlot + R"(],"version":1})");

    KitState back = dirtyState();
    EXPECT_TRUE(parseKitState(text, back));
    EXPECT_EQ(back, KitState{});
}

TEST(KitStateWriter, LayerTextIsCompactSortedRawUtf8)
{
    KitLayer layer;
    layer.present = true;
    layer.name = "Caisse claire \xC3\xA9t\xC3\xA9";
    layer.kit = "kits/Rock/kit.json#Snare";
    layer.random = true;
    layer.velocityCrossfade = 12.5;
    // 18446744073709551615 is the largest 64-bit unsigned value. A double holds 53 significant
    // bits, so the size keeps its last digits only if it is written as an integer. The second zone
    // has a hash and no file, and the empty file is still written.
    layer.zones = {
        zoneOf(1, 64, {ref("samples/s\xE2\x82\xAC.wav", "00ff", 18446744073709551615ull, -3.0)}),
        zoneOf(65, 127, {ref("", "ab")})};
    EXPECT_EQ(serializeKitLayer(layer).dump(),
              R"({"kit":"kits/Rock/kit.json#Snare","name":"Caisse claire été","present":true,)"
              R"("roundRobin":"random","velocityCrossfade":12.5,"zones":[)"
              R"({"samples":[{"file":"samples/s€.wav","gainDb":-3.0,"sha256":"00ff",)"
              R"("size":18446744073709551615}],"velHigh":64,"velLow":1},)"
              R"({"samples":[{"file":"","gainDb":0.0,"sha256":"ab","size":0}],"velHigh":127,)"
              R"("velLow":65}]})");

    // Written as stored: no clamp, no drop, "kit" left out only when empty.
    KitLayer odd;
    // Limits belong to the reader. These values break three of its rules, a crossfade above 64,
    // velocities outside 1 to 127 and a zone without samples, and the writer still shows them
    // unchanged.
    odd.present = true;
    odd.velocityCrossfade = 99.0;
    odd.zones = {zoneOf(0, 500)};
    EXPECT_EQ(serializeKitLayer(odd).dump(),
              R"({"name":"","present":true,"roundRobin":"cycle","velocityCrossfade":99.0,)"
              R"("zones":[{"samples":[],"velHigh":500,"velLow":0}]})");
}

TEST(KitStateReader, WholeTextTable)
{
    const std::string layer = R"({"name":"L","zones":[{"samples":[{"file":"a.wav"}]}]})";
    const KitLayer L = withName(oneZone(1, 127), "L");
    // Builds the text of a layer array whose names run A, B, C, so the expected slots can be told
    // apart by name.
    const auto layers = [&](int count)
    {
        std::string list;
        for (int i = 0; i < count; ++i)
            list += (i ? "," : "") + std::string(R"({"name":")") + char('A' + i) +
                    R"(","zones":[{"samples":[{"file":"a.wav"}]}]})";
        return "[" + list + "]";
    };
    // Builds the expected slots from at most four names. There is no check on the index, so a
    // fifth name would write outside the state.
    const auto named = [&](std::initializer_list<const char*> names)
    {
        KitState state;
        std::size_t i = 0;
        for (const char* n : names)
            state[i++] = withName(oneZone(1, 127), n);
        return state;
    };

    struct Case
    {
        const char* name;
        std::string text;
        bool ok;
        KitState expected;
    };
    // A numeric version is cut to a whole number and refused when it is above 1: 1.9 counts as 1
    // and passes, 2.0 does not. Values too large for an integer must also count as above 1 and not
    // wrap into the accepted range. Empty text is a valid empty state, but a single blank is
    // refused. An expected {L} means L in slot A and three empty slots.
    const Case cases[] = {
        {"empty text", "", true, {}},
        {"array", "[" + layer + "]", false, {}},
        {"does not parse", R"({"layers":[)", false, {}},
        {"not JSON", "kit", false, {}},
        {"blank only", " ", false, {}},
        {"comments are not JSON", R"({/* c */"layers":[)" + layer + "]}", false, {}},
        {"version 2 refuses valid layers", R"({"version":2,"layers":[)" + layer + "]}", false, {}},
        {"version 2.0", R"({"version":2.0,"layers":[)" + layer + "]}", false, {}},
        {"version 1e300", R"({"version":1e300,"layers":[)" + layer + "]}", false, {}},
        {"version above int64",
         R"({"version":99999999999999999999,"layers":[)" + layer + "]}",
         false,
         {}},
        {"version 0", R"({"version":0,"layers":[)" + layer + "]}", true, {L}},
        {"version -7", R"({"version":-7,"layers":[)" + layer + "]}", true, {L}},
        {"version -1e300", R"({"version":-1e300,"layers":[)" + layer + "]}", true, {L}},
        {"version 1.9 truncates to 1", R"({"version":1.9,"layers":[)" + layer + "]}", true, {L}},
        {"version missing", R"({"layers":[)" + layer + "]}", true, {L}},
        {"version mistyped counts as absent",
         R"({"version":"2","layers":[)" + layer + "]}",
         true,
         {L}},
        {"six layers fill four slots", R"({"layers":)" + layers(6) + "}", true,
         named({"A", "B", "C", "D"})},
        {"two layers leave C and D empty", R"({"layers":)" + layers(2) + "}", true,
         named({"A", "B"})},
        {"layers empty", R"({"layers":[]})", true, {}},
        {"layers an object", R"({"layers":{"a":)" + layer + "}}", true, {}},
        {"non-object layer leaves its slot empty",
         R"({"layers":[5,)" + layer + "]}",
         true,
         {KitLayer{}, L}},
        {"any format", R"({"format":"something else","layers":[)" + layer + "]}", true, {L}},
        {"mistyped format", R"({"format":[1],"layers":[)" + layer + "]}", true, {L}},
        {"keys in any order",
         R"({"layers":[)" + layer + R"(],"version":1,"format":"x"})",
         true,
         {L}},
        {"number overflow", R"({"layers":[{"velocityCrossfade":1e400}]})", false, {}},
        {"CRLF and blanks", "{\r\n  \"layers\" : [ " + layer + " ]\r\n}\r\n", true, {L}},
    };
    for (const Case& c : cases)
    {
        // The expected state of each refused case is the empty one, so the old content must be
        // gone on failure as well.
        KitState out = dirtyState();
        EXPECT_EQ(parseKitState(c.text, out), c.ok) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(KitStateReader, LayerTable)
{
    const KitLayer notPresent{};
    KitLayer twoSamples = oneZone(1, 127, ref("", "d1"));
    // The order matters: the hash-only sample comes first, as in the text, and the two unusable
    // entries between them leave no gap.
    twoSamples.zones[0].samples.push_back(sampleFile("b.wav"));
    KitLayer keptButAbsent = oneZone(1, 127);
    keptButAbsent.present = false;
    KitLayer random = oneZone(1, 127);
    random.random = true;
    KitLayer crossfade64 = oneZone(1, 127);
    crossfade64.velocityCrossfade = 64.0;
    KitLayer crossfadeHalf = oneZone(1, 127);
    crossfadeHalf.velocityCrossfade = 0.5;
    // Zones are neither sorted nor merged, so 50 to 127 stays ahead of the overlapping 1 to 60.
    KitLayer overlapping = oneZone(50, 127);
    overlapping.zones.push_back(zoneOf(1, 60, {sampleFile("a.wav")}));
    const auto gain = [](double db) { return oneZone(1, 127, ref("a.wav", "", 0, db)); };
    const auto size = [](std::uint64_t bytes) { return oneZone(1, 127, ref("a.wav", "", bytes)); };

    struct Case
    {
        const char* name;
        std::string text;
        KitLayer expected;
    };
    // A layer object with one zone made of `zoneMembers` (its samples [{"file":"a.wav"}] unless
    // they are given) and the further layer members `layerMembers`.
    const auto z = [](const std::string& zoneMembers, const std::string& layerMembers = "")
    {
        // The default sample is added when the text has no "samples" member, because a zone
        // without samples is dropped and would hide the member under test. An empty zoneMembers
        // must not leave a leading comma, which would not parse.
        std::string zone = zoneMembers;
        if (zone.find("\"samples\"") == std::string::npos)
            zone += std::string(zone.empty() ? "" : ",") + R"("samples":[{"file":"a.wav"}])";
        return "{" + layerMembers + (layerMembers.empty() ? "" : ",") + R"("zones":[{)" + zone +
               "}]}";
    };
    // A size beyond the 64-bit range stops here. Converting 1e300 directly to an integer would be
    // undefined in C++.
    const std::uint64_t maxSize = std::numeric_limits<std::uint64_t>::max();
    // velLow is limited first and velHigh is then raised to at least velLow. For 20 and 10 the
    // zone becomes 20 to 20. For true and false the values 1 and 0 become 1 to 1. A string or null
    // counts as absent and gives the default, 1 for velLow and 127 for velHigh, and a zone left
    // with no usable sample is dropped.
    const Case cases[] = {
        {"empty object", "{}", notPresent},
        {"not an object", "[1,2]", notPresent},
        {"defaults", z(""), oneZone(1, 127)},
        {"velLow 0 becomes 1", z(R"("velLow":0)"), oneZone(1, 127)},
        {"velLow 200 becomes 127", z(R"("velLow":200)"), oneZone(127, 127)},
        {"velHigh below velLow becomes velLow", z(R"("velLow":20,"velHigh":10)"), oneZone(20, 20)},
        {"velHigh 300 becomes 127", z(R"("velHigh":300)"), oneZone(1, 127)},
        {"velLow 1e300", z(R"("velLow":1e300)"), oneZone(127, 127)},
        {"velLow -1e300", z(R"("velLow":-1e300)"), oneZone(1, 127)},
        {"velLow -5.0", z(R"("velLow":-5.0)"), oneZone(1, 127)},
        {"velLow 5.9 truncates", z(R"("velLow":5.9,"velHigh":99.99)"), oneZone(5, 99)},
        {"velLow huge unsigned", z(R"("velLow":18446744073709551615)"), oneZone(127, 127)},
        {"velLow huge negative", z(R"("velLow":-9223372036854775808)"), oneZone(1, 127)},
        {"velLow true counts as 1", z(R"("velLow":true,"velHigh":false)"), oneZone(1, 1)},
        {"velLow string counts as absent", z(R"("velLow":"7","velHigh":null)"), oneZone(1, 127)},
        {"gainDb -100 becomes -60", z(R"("samples":[{"file":"a.wav","gainDb":-100}])"), gain(-60)},
        {"gainDb 30 becomes 24", z(R"("samples":[{"file":"a.wav","gainDb":30}])"), gain(24)},
        {"gainDb -1e308", z(R"("samples":[{"file":"a.wav","gainDb":-1e308}])"), gain(-60)},
        {"gainDb fraction", z(R"("samples":[{"file":"a.wav","gainDb":-2.25}])"), gain(-2.25)},
        {"gainDb huge unsigned", z(R"("samples":[{"file":"a.wav","gainDb":18446744073709551615}])"),
         gain(24)},
        {"gainDb string", z(R"("samples":[{"file":"a.wav","gainDb":"6"}])"), gain(0)},
        {"size -1 becomes 0", z(R"("samples":[{"file":"a.wav","size":-1}])"), size(0)},
        {"size 12.7 truncates", z(R"("samples":[{"file":"a.wav","size":12.7}])"), size(12)},
        {"size 1e300 becomes the largest", z(R"("samples":[{"file":"a.wav","size":1e300}])"),
         size(maxSize)},
        {"size uint64 max exact", z(R"("samples":[{"file":"a.wav","size":18446744073709551615}])"),
         size(maxSize)},
        {"size string", z(R"("samples":[{"file":"a.wav","size":"12"}])"), size(0)},
        {"crossfade 100 becomes 64", z("", R"("velocityCrossfade":100)"), crossfade64},
        {"crossfade -5 becomes 0", z("", R"("velocityCrossfade":-5)"), oneZone(1, 127)},
        {"crossfade fraction", z("", R"("velocityCrossfade":0.5)"), crossfadeHalf},
        {"crossfade object", z("", R"("velocityCrossfade":{})"), oneZone(1, 127)},
        {"sha256 only stays, neither is dropped",
         z(R"("samples":[{"sha256":"d1"},{"size":5},{"file":"","sha256":""},{"file":"b.wav"}])"),
         twoSamples},
        {"mistyped file and sha256 count as absent",
         z(R"("samples":[{"file":1,"sha256":["x"]},{"file":"a.wav"}])"), oneZone(1, 127)},
        {"zone whose samples were all dropped", z(R"("samples":[{"gainDb":1}])"), notPresent},
        {"zone without samples", z(R"("samples":[])"), notPresent},
        {"samples not an array", z(R"("samples":{"file":"a.wav"})"), notPresent},
        {"non-object elements are skipped",
         R"({"zones":[1,"x",null,[],{"samples":[2,"a.wav",{"file":"a.wav"}]}]})", oneZone(1, 127)},
        {"zones not an array", R"({"present":true,"zones":{"samples":[]}})", notPresent},
        {"zones unsorted and overlapping kept in order",
         R"({"zones":[{"velLow":50,"samples":[{"file":"a.wav"}]},)"
         R"({"velHigh":60,"samples":[{"file":"a.wav"}]}]})",
         overlapping},
        {"present false keeps its zones", z("", R"("present":false)"), keptButAbsent},
        {"present mistyped counts as absent", z("", R"("present":0)"), oneZone(1, 127)},
        {"Random reads as in turn", z("", R"("roundRobin":"Random")"), oneZone(1, 127)},
        {"random", z("", R"("roundRobin":"random")"), random},
        {"roundRobin mistyped", z("", R"("roundRobin":true)"), oneZone(1, 127)},
        {"name and kit mistyped", z("", R"("name":5,"kit":false)"), oneZone(1, 127)},
        {"name and kit", z("", R"("name":"N","kit":"kits/x/kit.json#N")"),
         []
         {
             KitLayer l = withName(oneZone(1, 127), "N");
             l.kit = "kits/x/kit.json#N";
             return l;
         }()},
    };
    for (const Case& c : cases)
    {
        // Parsing with exceptions off returns a discarded value on bad text. The check stops on a
        // typing slip in the table, which the layer reader would otherwise take for a case of its
        // own.
        const json value = json::parse(c.text, nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << c.name;
        // The old zone runs from 3 to 4, a range no expected layer has, so a zone that survived
        // the read cannot be mistaken for a new one.
        KitLayer out = withName(oneZone(3, 4), "old");
        parseKitLayer(value, out);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(KitStateReader, ValuesBuiltInCodeAreReadSafelyToo)
{
    // Kit files hand over parsed values, but a value made in code can hold what no text can.
    json layer = {{"velocityCrossfade", std::numeric_limits<double>::quiet_NaN()},
                  {"zones",
                   {{{"velLow", std::numeric_limits<double>::infinity()},
                     {"velHigh", std::numeric_limits<double>::quiet_NaN()},
                     {"samples",
                      {{{"file", "a.wav"},
                        {"size", std::int64_t(-4)},
                        {"gainDb", -std::numeric_limits<double>::infinity()}}}}}}}};
    KitLayer out;
    parseKitLayer(layer, out);
    // Infinity goes to the nearest limit: velLow to 127 and the gain to -60. NaN has no nearest
    // limit, so the crossfade ends at 0 and velHigh at 127. The size of -4 becomes 0.
    EXPECT_EQ(out, oneZone(127, 127, ref("a.wav", "", 0, -60.0)));
}

TEST(KitStateRoundTrip, SlotsMeetingTheInvariantsSurviveUnchanged)
{
    // The seed is fixed and the generator's sequence is laid down by the C++ standard. Taking
    // remainders of it, in place of the library's distributions, makes the rounds the same with
    // every standard library.
    std::mt19937_64 random(2024);
    const auto pick = [&](std::uint64_t n) { return random() % n; };
    // Shifting out 11 of 64 bits leaves 53, which a double holds exactly. Times 2 to the power -53
    // this gives values from 0 up to but not including 1.
    const auto unit = [&] { return double(random() >> 11) * 0x1.0p-53; };
    // Quote, backslash and tab need escaping in JSON, and the other pieces cover UTF-8 characters
    // of two, three and four bytes.
    const std::string pieces[] = {
        "kick", "/",  "Snare 01", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\xA5\x81",
        "\"",   "\\", "\t",       "#",        "..",           ""};
    const auto text = [&]
    {
        std::string s;
        for (std::uint64_t i = pick(5); i > 0; --i)
            s += pieces[pick(std::size(pieces))];
        return s;
    };

    for (int round = 0; round < 300; ++round)
    {
        KitState state;
        for (KitLayer& layer : state)
        {
            if (pick(4) == 0)
                continue; // an empty slot
            layer.name = text();
            layer.kit = pick(2) ? text() : "";
            layer.random = pick(2) == 1;
            // Whole values run from 0 to 64 and so can hit the upper limit, which the fractional
            // branch stays below.
            layer.velocityCrossfade = pick(3) == 0 ? double(pick(65)) : unit() * 64.0;
            for (std::uint64_t z = 1 + pick(3); z > 0; --z)
            {
                KitZone zone;
                zone.velLow = std::int32_t(1 + pick(127));
                // The span is chosen so that velHigh never passes 127. With velLow = 127 the
                // choice is pick(1), which is 0. With velLow = 1 it is at most 126, giving 127.
                zone.velHigh = zone.velLow + std::int32_t(pick(std::uint64_t(128 - zone.velLow)));
                for (std::uint64_t s = 1 + pick(3); s > 0; --s)
                {
                    KitSampleRef ref;
                    ref.file = text();
                    ref.sha256 = pick(2) ? std::string(64, "0123456789abcdef"[pick(16)]) : "";
                    // The reader drops a sample that has neither, so without this the state would
                    // not come back equal.
                    if (ref.file.empty() && ref.sha256.empty())
                        ref.file = "x.wav";
                    // A third of the sizes use all 64 bits, where a detour through double would
                    // lose digits.
                    ref.size = pick(3) == 0 ? random() : pick(3) == 0 ? 0 : pick(100000000);
                    // 84 is the width of the range from -60 to 24 dB. Whole steps of 0 to 84 can
                    // reach both ends.
                    ref.gainDb = pick(4) == 0 ? -60.0 + double(pick(85)) : -60.0 + unit() * 84.0;
                    zone.samples.push_back(ref);
                }
                layer.zones.push_back(zone);
            }
            // This is set after the zones because present is allowed just for a slot that has
            // some. The empty slots skipped above stay not present.
            layer.present = pick(5) != 0; // a slot with zones may still be switched off
        }
        const std::string written = serializeKitState(state);
        KitState back = dirtyState();
        ASSERT_TRUE(parseKitState(written, back)) << written;
        // Doubles are compared exactly, so the text must carry enough digits to restore each
        // value. Writing the result again must then give the same text.
        ASSERT_EQ(back, state) << written;
        ASSERT_EQ(serializeKitState(back), written);
    }
}

TEST(KitStateWriter, InvalidUtf8IsReplacedAndTheRestKept)
{
    struct Case
    {
        const char* name;
        std::string in;
        std::string out;
    };
    // This is U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // A sequence that starts correctly and is cut short becomes one replacement: E2 82 gives one.
    // Bytes that cannot belong to a valid sequence are replaced singly, so E0 80 AF gives three.
    // Some literals are split in two because a hex escape takes in every hex digit that follows,
    // and the b after FF would become part of the escape.
    const Case cases[] = {
        {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\xA5\x81z",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\xA5\x81z"},
        {"stray byte",
         "a\xFF"
         "b",
         "a" + r + "b"},
        {"lone continuation", "\x80", r},
        {"overlong form", "\xC0\xAF", r + r},
        {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"cut at the end", "ok\xE2\x82", "ok" + r},
        {"cut before ASCII",
         "\xE2\x82"
         "A",
         r + "A"},
        {"cut four-byte form",
         "\xF0\x9F\xA5"
         "!",
         r + "!"},
        {"Latin-1 text", "caf\xE9", "caf" + r},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validUtf8(c.in), c.out) << c.name;

    KitState state;
    // Every kind of text in a slot gets a bad byte here: file and hash on this line, name and kit
    // on the next two. A field the writer passed on unchanged would make the dump throw.
    state[1] = oneZone(1, 127, ref("samples/caf\xE9.wav", "\xFF", 7));
    state[1].name = "Snare \xC3";
    state[1].kit = "kits/\x80/kit.json#Snare";
    std::string text;
    ASSERT_NO_THROW(text = serializeKitState(state));
    KitState back;
    ASSERT_TRUE(parseKitState(text, back)) << text;
    EXPECT_EQ(back[1].name, "Snare " + r);
    EXPECT_EQ(back[1].kit, "kits/" + r + "/kit.json#Snare");
    ASSERT_EQ(back[1].zones.size(), 1u);
    // The damage stays local: the characters round each bad byte, the size of 7 and the zone are
    // as before.
    EXPECT_EQ(back[1].zones[0].samples[0], ref("samples/caf" + r + ".wav", r, 7));
    EXPECT_TRUE(back[1].present);

    // A kit file dumps the layer object itself, with the library's strict default.
    EXPECT_NO_THROW((void)serializeKitLayer(state[1]).dump(2));
}

TEST(KitStateReader, SurvivesEveryTruncationAndRandomMutations)
{
    // Slots 0 and 2 are filled and 1 and 3 left empty, so the damage below falls on full and empty
    // layers, on optional keys and on a multi-byte character.
    KitState seed;
    seed[0] = withName(oneZone(10, 90, ref("samples/kick.wav", std::string(64, 'a'), 1234, -6.5)),
                       "Kick \xC3\xA9");
    seed[0].velocityCrossfade = 8.0;
    seed[2] = oneZone(1, 127, ref("", "ff"));
    seed[2].random = true;
    seed[2].kit = "kits/Rock/kit.json#Snare";
    const std::string valid = serializeKitState(seed);

    // Whatever the text, reading must not throw, and refused text must leave empty slots. Accepted
    // text may give any content, as long as it meets the invariants and survives being written and
    // read again.
    const auto check = [](const std::string& text, const std::string& context)
    {
        KitState out = dirtyState();
        bool ok = false;
        // ASSERT returns from this lambda alone, so after one failing text the loops go on to the
        // next. The context string tells which text it was.
        ASSERT_NO_THROW(ok = parseKitState(text, out)) << context;
        if (!ok)
        {
            EXPECT_EQ(out, KitState{}) << context;
        }
        expectInvariants(out, context);
        KitState again;
        ASSERT_TRUE(parseKitState(serializeKitState(out), again)) << context;
        EXPECT_EQ(again, out) << context;
    };

    // The loop includes both ends: a cut at 0 gives the empty text, and a cut at the full size
    // gives the undamaged one.
    for (std::size_t cut = 0; cut <= valid.size(); ++cut)
        check(valid.substr(0, cut), "cut at " + std::to_string(cut));

    std::mt19937 random(99);
    // The tokens aim at type changes and number limits. 18446744073709551616 is one above the
    // largest 64-bit unsigned value, so it cannot be held as an integer.
    const std::string tokens[] = {"0",
                                  "-1",
                                  "1e300",
                                  "-1e300",
                                  "true",
                                  "null",
                                  "\"\"",
                                  "[]",
                                  "{}",
                                  "\"x\"",
                                  "2",
                                  "300",
                                  "-5.0",
                                  ",",
                                  "\xFF",
                                  "\\u0000",
                                  "18446744073709551616",
                                  "9e18"};
    for (int round = 0; round < 5000; ++round)
    {
        std::string text = valid;
        // Up to three edits build on each other, so a later one may hit bytes that an earlier one
        // put in.
        for (int edits = 1 + int(random() % 3); edits > 0; --edits)
        {
            const std::size_t at = random() % text.size();
            switch (random() % 3)
            {
            case 0:
                text[at] = char(random());
                break;
            case 1:
                // erase stops at the end of the string by itself, so the length needs no limit
                // here.
                text.erase(at, 1 + random() % 8);
                break;
            default:
                text.insert(at, tokens[random() % std::size(tokens)]);
                break;
            }
            // Erasing can remove everything. The next edit takes a remainder by text.size(), which
            // would divide by zero on an empty string.
            if (text.empty())
                text = "{";
        }
        check(text, "mutation " + std::to_string(round));
    }

    // Deep nesting must not exhaust the stack of a loader thread.
    check(std::string(100000, '[') + std::string(100000, ']'), "deep array");
    // Here the depth sits where sample objects are expected, inside layers and zones that are
    // otherwise well formed. Code that used one stack frame per level, in parsing, reading or
    // freeing the value, would need 50,000 of them.
    check(R"({"layers":[{"zones":[{"samples":)" + std::string(50000, '[') +
              std::string(50000, ']') + "}]}]}",
          "deep samples");
}

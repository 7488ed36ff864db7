/*
 * Pins down the parameter set from three sides: the numeric ids, the table that describes each id,
 * and the host parameter objects built from both. An id maps to a dense index, the index selects a
 * spec, and the spec drives the conversion between normalized and plain values and their texts.
 * The object tests then repeat the same values through the VST 3 parameter interface, where list
 * names and typed text are added. Ids, ranges and defaults are written out as literals, so a
 * change to the table needs a matching change here.
 */
#include "model/NqSettingsMapping.h"
#include "model/ParamTable.h"
#include "plugin/ParamObjects.h"

#include "pluginterfaces/base/ustring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace PalvoroNQ;
using Steinberg::Vst::ParameterInfo;

namespace
{
// Joins the entries with a bar so that a whole list compares as one string. A spec without a list
// gives an empty string, which is what such rows hold in their last column.
std::string listTexts(const ParamSpec& s)
{
    std::string out;
    for (int32_t i = 0; s.listTexts != nullptr && i < s.count; ++i)
        out += (i ? "|" : "") + std::string(s.listTexts[i]);
    return out;
}

// The SDK's UString wraps a writable buffer, hence the const_cast; the text is just read here.
// Both sides hold 128 characters, the size of String128.
std::string toAscii(const Steinberg::Vst::String128 text)
{
    char out[128];
    Steinberg::UString(const_cast<Steinberg::char16*>(text), 128).toAscii(out, 128);
    return out;
}
} // namespace

// ---- Ids ------------------------------------------------------------------------------------

TEST(ParamIds, DenseIndexOfValidAndInvalidIds)
{
    // The dense index closes the gaps between the id groups. Groups 1, 100, 200 and 300 take 3 +
    // 12 + 13 + 6 = 34 places, the four layers take 4 * 24 = 96 from index 34 on, and group 400
    // comes last at 130 to 135. Ids just outside a group, and those between two layers such as
    // 1024 to 1063, must give -1 and not a neighbour's index.
    const std::pair<ParamID, int32_t> cases[] = {
        {1, 0},     {3, 2},     {100, 3},   {111, 14},  {200, 15},        {212, 27},
        {300, 28},  {305, 33},  {1000, 34}, {1023, 57}, {1064, 58},       {1215, 129},
        {400, 130}, {405, 135}, {0, -1},    {4, -1},    {99, -1},         {112, -1},
        {213, -1},  {306, -1},  {399, -1},  {406, -1},  {999, -1},        {1024, -1},
        {1063, -1}, {1216, -1}, {1255, -1}, {1256, -1}, {0xFFFFFFFFu, -1}};
    for (const auto& [id, index] : cases)
        EXPECT_EQ(paramIndexFor(id), index) << id;
}

TEST(ParamIds, WalkOrderVisitsEveryIndexOnceInTableOrder)
{
    // Walk order and dense index have to agree, because the table and the host's parameter
    // container are both addressed by this position. Note that the layers come before the 400
    // group, so the order is not ascending by id.
    std::vector<ParamID> ids;
    forEachParamId([&](ParamID id) { ids.push_back(id); });
    ASSERT_EQ(ids.size(), 136u);
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(ids[15], 200u);
    EXPECT_EQ(ids[34], 1000u);
    EXPECT_EQ(ids[58], 1064u);
    EXPECT_EQ(ids[129], 1215u);
    EXPECT_EQ(ids.back(), 405u);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(paramIndexFor(ids[i]), static_cast<int32_t>(i)) << ids[i];
}

TEST(ParamIds, LayerIdsEncodeAndDecode)
{
    // A layer id is 1000 + 64 * layer + slot, so layer 1, slot 2 is 1066. Slots run from 0 to 23,
    // which leaves 40 unused ids after each layer's block.
    EXPECT_EQ(layerParamId(0, 0), 1000u);
    EXPECT_EQ(layerParamId(1, 2), 1066u);
    EXPECT_EQ(layerParamId(3, 23), 1215u);
    EXPECT_STREQ(layerLetter(0), "A");
    EXPECT_STREQ(layerLetter(3), "D");
    EXPECT_STREQ(layerLetter(4), "");
    EXPECT_STREQ(layerLetter(-1), "");

    int32_t layer = -1, slot = -1;
    // 1142 - 1000 = 142 = 2 * 64 + 14. Decoding must reject slots past 23 as well as layers past
    // 3: 1024 would be slot 24 of the first layer, and 1256 slot 0 of a fifth.
    ASSERT_TRUE(decodeLayerParamId(1142, layer, slot));
    EXPECT_EQ(layer, 2);
    EXPECT_EQ(slot, 14);
    for (ParamID bad : {999u, 1024u, 1063u, 1256u, 1u, 405u})
        EXPECT_FALSE(decodeLayerParamId(bad, layer, slot)) << bad;
}

TEST(ParamIds, Predicates)
{
    // Collects the ids by walking the full set, so an id that wrongly enters or leaves a group
    // fails the comparison, not just the ids someone thought to list.
    std::set<ParamID> nonAutomatable, transient, notPreset, learned;
    forEachParamId(
        [&](ParamID id)
        {
            if (isNonAutomatableParamId(id))
                nonAutomatable.insert(id);
            if (isTransientParamId(id))
                transient.insert(id);
            if (!isPresetParamId(id))
                notPreset.insert(id);
            if (isLearnedParamId(id))
                learned.insert(id);
        });
    // Besides three global ids this holds slots 1 and 14 of each layer, the source and the solo
    // switch: 3 + 2 * 4 = 11 ids. The flag test further down relies on the same number, as 136 -
    // 11 = 125.
    EXPECT_EQ(nonAutomatable,
              (std::set<ParamID>{2, 3, 109, 1001, 1014, 1065, 1078, 1129, 1142, 1193, 1206}));
    EXPECT_EQ(transient, (std::set<ParamID>{2, 3, 1014, 1078, 1142, 1206}));
    // The transient ids plus the bypass, which is therefore not part of a preset although it is
    // not transient.
    EXPECT_EQ(notPreset, (std::set<ParamID>{1, 2, 3, 1014, 1078, 1142, 1206}));
    EXPECT_EQ(learned, (std::set<ParamID>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
                                          111, 300, 301}));
    // An unknown id must answer false everywhere. For isPresetParamId that means it cannot simply
    // be the negation of a list of exceptions; it also has to check that the id exists.
    for (ParamID bad : {0u, 4u, 999u, 1024u, 1256u})
    {
        EXPECT_FALSE(isNonAutomatableParamId(bad)) << bad;
        EXPECT_FALSE(isTransientParamId(bad)) << bad;
        EXPECT_FALSE(isPresetParamId(bad)) << bad;
    }
}

// ---- Table ----------------------------------------------------------------------------------

struct Row
{
    // One expected table row. For a list, max is the last entry's index, so the number of texts is
    // max + 1; lists holds those texts joined by bars, as listTexts returns them.
    ParamID id;
    const char* name;
    const char* unit;
    ParamKind kind;
    double min, max, defaultValue;
    int32_t precision;
    ParamTextStyle style;
    const char* lists;
};

TEST(ParamTable, EveryGlobalRowAndTheLayerBlock)
{
    using K = ParamKind;
    using S = ParamTextStyle;
    const K Lin = K::Linear, Log = K::Logarithmic, Sq = K::Square;
    const S P = S::Plain;
    // Covers the 40 global parameters and layer A in full, but just chosen slots of B, C and D.
    // The rest of those blocks is compared with A in the next test. Where a style names an end
    // text, the default may sit on that end: Detect HP starts at 20, its minimum, and so begins as
    // Off.
    const Row rows[] = {
        {1, "Bypass", "", K::Toggle, 0, 1, 0, 0, P, ""},
        {2, "Listen", "", K::List, 0, 4, 0, 0, P, "Mix|Original|Samples|Detector|Removed"},
        {3, "Listen Match", "", K::Toggle, 0, 1, 1, 0, P, ""},
        {100, "Detect Threshold", "dB", Lin, -80, 0, -30, 1, P, ""},
        {101, "Detect Retrigger", "ms", Log, 5, 500, 40, 1, P, ""},
        {102, "Detect Adaptive Depth", "dB", Lin, 0, 40, 12, 1, S::OffAtMin, ""},
        {103, "Detect Adaptive Release", "ms", Log, 10, 2000, 200, 0, P, ""},
        {104, "Detect Attack Sensitivity", "dB", Lin, 0, 24, 6, 1, P, ""},
        {105, "Detect HP", "Hz", Log, 20, 2000, 20, 0, S::OffAtMin, ""},
        {106, "Detect LP", "Hz", Log, 100, 20000, 20000, 0, S::OffAtMax, ""},
        {107, "Detect Slope", "", K::List, 0, 1, 0, 0, P, "12 dB/oct|24 dB/oct"},
        {108, "Detect Bleed Rejection", "%", Lin, 0, 100, 50, 0, S::OffAtMin, ""},
        {109, "Sidechain Mode", "", K::List, 0, 2, 0, 0, P, "Off|Key|Veto"},
        {110, "Veto Margin", "dB", Lin, 0, 30, 6, 1, P, ""},
        {111, "Lookahead", "ms", Lin, 0, 50, 10, 1, P, ""},
        {200, "Mode", "", K::List, 0, 1, 0, 0, P, "Layer|Replace"},
        {201, "Original Level", "dB", Lin, -60, 6, 0, 1, S::OffAtMin, ""},
        {202, "Samples Level", "dB", Lin, -60, 12, 0, 1, S::OffAtMin, ""},
        {203, "Phase Align", "", K::Toggle, 0, 1, 1, 0, P, ""},
        {204, "Nudge", "ms", Lin, -5, 5, 0, 3, P, ""},
        {205, "Output Gain", "dB", Lin, -24, 24, 0, 1, P, ""},
        {206, "Humanise Level", "dB", Lin, 0, 6, 0, 1, P, ""},
        {207, "Humanise Pitch", "cents", Lin, 0, 100, 0, 0, P, ""},
        {208, "Humanise Time", "ms", Lin, 0, 5, 0, 2, P, ""},
        {209, "MIDI Out", "", K::Toggle, 0, 1, 0, 0, P, ""},
        {210, "MIDI Note", "", K::Integer, 0, 127, 36, 0, P, ""},
        {211, "MIDI Channel", "", K::Integer, 1, 16, 10, 0, P, ""},
        {212, "MIDI Note Length", "ms", Log, 5, 500, 20, 0, P, ""},
        {300, "Vel In Low", "dB", Lin, -80, 0, -40, 1, P, ""},
        {301, "Vel In High", "dB", Lin, -80, 0, -6, 1, P, ""},
        {302, "Vel Curve", "%", Lin, -100, 100, 0, 0, P, ""},
        {303, "Vel Out Low", "", K::Integer, 1, 127, 1, 0, P, ""},
        {304, "Vel Out High", "", K::Integer, 1, 127, 127, 0, P, ""},
        {305, "Vel Window", "ms", Log, 0.5, 20, 3, 1, P, ""},
        {400, "Gate", "", K::Toggle, 0, 1, 0, 0, P, ""},
        {401, "Gate Range", "dB", Lin, -90, 0, -90, 1, S::MinusInfAtMin, ""},
        {402, "Gate Attack", "ms", Log, 0.05, 50, 1, 2, P, ""},
        {403, "Gate Hold", "ms", Sq, 0, 2000, 100, 0, P, ""},
        {404, "Gate Release", "ms", Log, 5, 4000, 150, 0, P, ""},
        {405, "Gate Ring Hold", "", K::Toggle, 0, 1, 1, 0, P, ""},
        // One layer block; defaults of A, then the slots where B, C and D differ below.
        {1000, "A Enabled", "", K::Toggle, 0, 1, 1, 0, P, ""},
        {1001, "A Source", "", K::List, 0, 2, 1, 0, P, "Sample|Tone|Noise"},
        {1002, "A Level", "dB", Lin, -60, 12, -6, 1, P, ""},
        {1003, "A Pan", "%", Lin, -100, 100, 0, 0, P, ""},
        {1004, "A Tune", "st", Lin, -24, 24, 0, 2, P, ""},
        {1005, "A Attack", "ms", Sq, 0, 50, 0, 1, P, ""},
        {1006, "A Hold", "ms", Sq, 0, 2000, 0, 0, S::FullAtMax, ""},
        {1007, "A Decay", "ms", Log, 5, 5000, 350, 0, S::NaturalAtMax, ""},
        {1008, "A HP", "Hz", Log, 20, 20000, 20, 0, S::OffAtMin, ""},
        {1009, "A LP", "Hz", Log, 20, 20000, 20000, 0, S::OffAtMax, ""},
        {1010, "A Vel Range", "dB", Lin, 0, 48, 24, 1, P, ""},
        {1011, "A Invert", "", K::Toggle, 0, 1, 0, 0, P, ""},
        {1012, "A Nudge", "ms", Lin, -5, 5, 0, 3, P, ""},
        {1013, "A Mute", "", K::Toggle, 0, 1, 0, 0, P, ""},
        {1014, "A Solo", "", K::Toggle, 0, 1, 0, 0, P, ""},
        {1015, "A Choke", "", K::Toggle, 0, 1, 1, 0, P, ""},
        {1016, "A Tone Start", "Hz", Log, 20, 2000, 110, 1, P, ""},
        {1017, "A Tone End", "Hz", Log, 20, 2000, 52, 1, P, ""},
        {1018, "A Pitch Time", "ms", Log, 1, 500, 45, 1, P, ""},
        {1019, "A Pitch Curve", "%", Lin, -100, 100, 50, 0, P, ""},
        {1020, "A Tone Drive", "%", Lin, 0, 100, 0, 0, P, ""},
        {1021, "A Noise Freq", "Hz", Log, 200, 16000, 4000, 0, P, ""},
        {1022, "A Noise Width", "oct", Lin, 0.1, 6, 1.5, 2, P, ""},
        {1023, "A Click", "%", Lin, 0, 100, 50, 0, P, ""},
        {1064, "B Enabled", "", K::Toggle, 0, 1, 1, 0, P, ""},
        {1065, "B Source", "", K::List, 0, 2, 2, 0, P, "Sample|Tone|Noise"},
        {1066, "B Level", "dB", Lin, -60, 12, -12, 1, P, ""},
        {1070, "B Hold", "ms", Sq, 0, 2000, 0, 0, S::FullAtMax, ""},
        {1071, "B Decay", "ms", Log, 5, 5000, 8, 0, S::NaturalAtMax, ""},
        {1079, "B Choke", "", K::Toggle, 0, 1, 0, 0, P, ""},
        {1128, "C Enabled", "", K::Toggle, 0, 1, 0, 0, P, ""},
        {1129, "C Source", "", K::List, 0, 2, 0, 0, P, "Sample|Tone|Noise"},
        {1130, "C Level", "dB", Lin, -60, 12, 0, 1, P, ""},
        {1134, "C Hold", "ms", Sq, 0, 2000, 2000, 0, S::FullAtMax, ""},
        {1199, "D Decay", "ms", Log, 5, 5000, 5000, 0, S::NaturalAtMax, ""},
        {1215, "D Click", "%", Lin, 0, 100, 50, 0, P, ""},
    };
    for (const Row& r : rows)
    {
        const ParamSpec& s = findParamSpec(r.id);
        SCOPED_TRACE(r.name);
        EXPECT_EQ(s.id, static_cast<int32_t>(r.id));
        EXPECT_EQ(s.name, r.name);
        EXPECT_STREQ(s.unit, r.unit);
        EXPECT_EQ(s.kind, r.kind);
        EXPECT_DOUBLE_EQ(s.min, r.min);
        EXPECT_DOUBLE_EQ(s.max, r.max);
        EXPECT_DOUBLE_EQ(s.defaultValue, r.defaultValue);
        EXPECT_EQ(s.precision, r.precision);
        EXPECT_EQ(s.textStyle, r.style);
        EXPECT_EQ(listTexts(s), r.lists);
        // Only lists carry a count. Listen has max 4 and so 5 texts, while a toggle or an integer
        // keeps 0 even though it moves in steps too.
        EXPECT_EQ(s.count, r.kind == K::List ? static_cast<int32_t>(r.max) + 1 : 0);
    }
}

TEST(ParamTable, LayerBlocksShareTheirRowsButNamesAndDefaults)
{
    // Slot by slot, layer A is the reference for the others. Defaults are left out of this loop
    // because they do differ: slot 2, the level, is -6 in A and -12 in B.
    for (int32_t slot = 0; slot < kLayerSlotCount; ++slot)
    {
        const ParamSpec& a = findParamSpec(layerParamId(0, slot));
        for (int32_t layer = 1; layer < kLayerCount; ++layer)
        {
            const ParamSpec& s = findParamSpec(layerParamId(layer, slot));
            // The layer letter is a single character, so dropping the first one from "A Level" and
            // putting "B" in front gives "B Level".
            EXPECT_EQ(s.name, std::string(layerLetter(layer)) + a.name.substr(1));
            EXPECT_STREQ(s.unit, a.unit);
            EXPECT_EQ(s.kind, a.kind);
            EXPECT_EQ(s.min, a.min);
            EXPECT_EQ(s.max, a.max);
            EXPECT_EQ(s.precision, a.precision);
            EXPECT_EQ(s.textStyle, a.textStyle);
        }
    }
    // C and D are the same disabled sample layer.
    for (int32_t slot = 0; slot < kLayerSlotCount; ++slot)
        EXPECT_EQ(findParamSpec(layerParamId(2, slot)).defaultValue,
                  findParamSpec(layerParamId(3, slot)).defaultValue);
}

TEST(ParamTable, TableHoldsEveryIdOnceAndUnknownIdsGetTheDefaultSpec)
{
    const auto& table = paramSpecTable();
    std::set<int32_t> ids;
    for (std::size_t i = 0; i < table.size(); ++i)
    {
        // A spec's position in the table equals its dense index, so an entry inserted in the wrong
        // place fails here even if its contents are right.
        EXPECT_EQ(paramIndexFor(static_cast<ParamID>(table[i].id)), static_cast<int32_t>(i));
        ids.insert(table[i].id);
    }
    EXPECT_EQ(ids.size(), 136u);

    // A lookup with an unknown id still returns a usable spec, with a range of 0 to 1, linear
    // mapping and empty texts. Callers can recognise it by id 0, which no real parameter has.
    for (ParamID bad : {0u, 999u, 1024u, 1256u})
    {
        const ParamSpec& s = findParamSpec(bad);
        EXPECT_EQ(s.id, 0);
        EXPECT_EQ(s.name, "");
        EXPECT_STREQ(s.unit, "");
        EXPECT_EQ(s.kind, ParamKind::Linear);
        EXPECT_EQ(s.min, 0.0);
        EXPECT_EQ(s.max, 1.0);
        EXPECT_EQ(s.precision, 1);
        EXPECT_EQ(s.listTexts, nullptr);
        EXPECT_EQ(paramSpecFor(bad).id, 0);
    }
}

// ---- Mapping and value texts ----------------------------------------------------------------

TEST(ParamMapping, ValueTextsAndPlainValues)
{
    struct Case
    {
        const char* what;
        ParamID id;
        double normalized;
        double plain;
        const char* text;
    };
    const double nan = std::nan("");
    // A logarithmic value is min * (max / min)^x, so Detect LP at 0.5 is 100 * sqrt(200), about
    // 1414; a square one is max * x^2 for a minimum of 0, so Gate Hold at 0.5 is 500. End texts
    // depend on the normalized value lying within 1e-9 of the end, not on the rounded plain value:
    // at 1.1e-9 Detect HP prints "20", at 1e-9 "Off". Lists and toggles print their number here;
    // names are added by the parameter objects.
    const Case cases[] = {
        {"Detect LP middle", 106, 0.5, 100.0 * std::sqrt(200.0), "1414"},
        {"Detect LP top end", 106, 1.0, 20000, "Off"},
        {"Detect LP just below the end", 106, 0.99999, 19998.94, "19999"},
        {"Detect HP bottom end", 105, 0.0, 20, "Off"},
        {"Detect HP at 1e-9", 105, 1e-9, 20, "Off"},
        {"Detect HP just above 1e-9", 105, 1.1e-9, 20, "20"},
        {"Detect LP at 0.999999999", 106, 0.999999999, 20000, "Off"},
        {"Detect LP just below 0.999999999", 106, 0.999999998, 20000, "20000"},
        {"Adaptive Depth just above 1e-9", 102, 1.1e-9, 0, "0.0"},
        {"Gate Range at 1e-9", 401, 1e-9, -90, "-inf"},
        {"Gate Range just above 1e-9", 401, 2e-9, -90, "-90.0"},
        {"A Hold at 0.999999999", 1006, 0.999999999, 2000, "Full"},
        {"A Hold just below 0.999999999", 1006, 0.999999998, 2000, "2000"},
        {"A Decay at 0.999999999", 1007, 0.999999999, 5000, "Natural"},
        {"A Decay just below 0.999999999", 1007, 0.999999998, 5000, "5000"},
        {"Detect HP top", 105, 1.0, 2000, "2000"},
        {"Adaptive Depth off", 102, 0.0, 0, "Off"},
        {"Bleed Rejection off", 108, 0.0, 0, "Off"},
        {"Samples Level off", 202, 0.0, -60, "Off"},
        {"Gate Range -inf", 401, 0.0, -90, "-inf"},
        {"Gate Range just above", 401, 0.01, -89.1, "-89.1"},
        {"Gate Hold square", 403, 0.5, 500, "500"},
        {"A Hold full", 1006, 1.0, 2000, "Full"},
        {"A Hold below full", 1006, 0.9999999, 2000, "2000"},
        {"B Decay natural", 1071, 1.0, 5000, "Natural"},
        {"Detect Threshold default", 100, 0.625, -30, "-30.0"},
        {"Nudge precision 3", 204, 0.5, 0, "0.000"},
        {"Gate Attack precision 2", 402, 0.0, 0.05, "0.05"},
        {"Detect Retrigger default", 101, std::log(8.0) / std::log(100.0), 40, "40.0"},
        {"Vel Window log", 305, 0.5, std::sqrt(10.0), "3.2"},
        {"normalized above 1 is the top", 100, 7.0, 0, "0.0"},
        {"normalized below 0 is the bottom", 100, -3.0, -80, "-80.0"},
        {"normalized nan is the bottom", 100, nan, -80, "-80.0"},
        {"nan at an end text", 106, nan, 100, "100"},
        {"Listen 0.5", 2, 0.5, 2, "2"},
        {"Listen 0.99", 2, 0.99, 4, "4"},
        {"Listen 1", 2, 1.0, 4, "4"},
        {"Listen above 1", 2, 1.5, 4, "4"},
        {"Listen below 0", 2, -0.5, 0, "0"},
        {"MIDI Channel 0", 211, 0.0, 1, "1"},
        {"MIDI Channel 0.5", 211, 0.5, 9, "9"},
        {"MIDI Channel 1", 211, 1.0, 16, "16"},
        {"MIDI Note 1", 210, 1.0, 127, "127"},
        {"toggle at half", 1, 0.5, 1, "1"},
        {"toggle below half", 1, 0.4999, 0, "0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ParamSpec& s = findParamSpec(c.id);
        // The tolerance is there because some expected values are rounded, such as 19998.94 for
        // Detect LP at 0.99999. The text is compared exactly.
        EXPECT_NEAR(specToPlain(s, c.normalized), c.plain, 0.01);
        EXPECT_EQ(formatParamValue(s, c.normalized), c.text);
    }
}

TEST(ParamMapping, NormalizedEndsAndClamps)
{
    const double nan = std::nan("");
    struct End
    {
        double x;
        bool on, off;
    };
    // The ends are narrow bands: on from 0.999999999 up, off from 1e-9 down, and neither in
    // between. A NaN compares false with everything, so a bare x <= 1e-9 test would not report it
    // as off.
    const End ends[] = {
        {1.0, true, false},  {0.999999999, true, false}, {0.999999998, false, false},
        {1.5, true, false},  {0.5, false, false},        {1.1e-9, false, false},
        {1e-9, false, true}, {0.0, false, true},         {-1.0, false, true},
        {nan, false, true}, // a not-a-number is never the top end, always the bottom
    };
    for (const End& e : ends)
    {
        EXPECT_EQ(isNormalizedOn(e.x), e.on) << e.x;
        EXPECT_EQ(isNormalizedOff(e.x), e.off) << e.x;
    }

    // A NaN has to come out as 0, and infinities as the end on their side, so that later mapping
    // works on a number from 0 to 1.
    const std::pair<double, double> clamps[] = {{0.3, 0.3},       {0.0, 0.0},     {1.0, 1.0},
                                                {1.0000001, 1.0}, {-0.0001, 0.0}, {HUGE_VAL, 1.0},
                                                {-HUGE_VAL, 0.0}, {nan, 0.0}};
    for (const auto& [x, expected] : clamps)
        EXPECT_EQ(clamp01(x), expected) << x;

    EXPECT_EQ(clampInt(5, 1, 16), 5);
    EXPECT_EQ(clampInt(0, 1, 16), 1);
    EXPECT_EQ(clampInt(17, 1, 16), 16);
    EXPECT_EQ(clampInt(INT32_MIN, 1, 16), 1);
}

TEST(ParamMapping, PlainToNormalized)
{
    struct Case
    {
        const char* what;
        ParamID id;
        double plain;
        double normalized;
    };
    // Steps are rounded first and then scaled: channel 9.5 becomes 10, and (10 - 1) / 15 = 0.6;
    // Listen 1.6 becomes entry 2 of 0 to 4, which is 0.5. For the logarithmic kind, 40 in the
    // range 5 to 500 gives ln(8) / ln(100). Values outside the range end at 0 or 1, and a NaN
    // gives 0 for each kind tried.
    const Case cases[] = {
        {"MIDI Channel 10", 211, 10, 0.6},
        {"MIDI Channel rounds halves up", 211, 9.5, 0.6},
        {"MIDI Channel below range", 211, -4, 0.0},
        {"MIDI Channel above range", 211, 99, 1.0},
        {"Listen rounds", 2, 1.6, 0.5},
        {"Listen above range", 2, 9, 1.0},
        {"Listen below range", 2, -1, 0.0},
        {"Detect Retrigger default", 101, 40, std::log(8.0) / std::log(100.0)},
        {"Detect Retrigger below range", 101, 1, 0.0},
        {"Detect Retrigger above range", 101, 1e9, 1.0},
        {"Gate Hold square root", 403, 500, 0.5},
        {"Gate Hold above range", 403, 1e6, 1.0},
        {"Threshold below range", 100, -1000, 0.0},
        {"Threshold above range", 100, 5, 1.0},
        {"toggle at half", 1, 0.5, 1.0},
        {"toggle below half", 1, 0.49, 0.0},
        {"nan, linear", 100, std::nan(""), 0.0},
        {"nan, log", 101, std::nan(""), 0.0},
        {"nan, square", 403, std::nan(""), 0.0},
        {"nan, list", 2, std::nan(""), 0.0},
        {"nan, integer", 211, std::nan(""), 0.0},
        {"infinity", 101, HUGE_VAL, 1.0},
        {"minus infinity", 101, -HUGE_VAL, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(specToNormalized(findParamSpec(c.id), c.plain), c.normalized, 1e-12);
    }
}

TEST(ParamMapping, EveryParameterRoundTripsAndStaysInRange)
{
    for (const ParamSpec& s : paramSpecTable())
    {
        SCOPED_TRACE(s.name);
        // 1/64 is exact in binary, so the additions do not drift and the loop really reaches 1.0
        // as its last of 65 points.
        for (double x = 0.0; x <= 1.0; x += 1.0 / 64.0)
        {
            const double plain = specToPlain(s, x);
            EXPECT_GE(plain, s.min);
            // There is no tolerance on the range, so a power that rounds to a hair above the
            // maximum must be cut back.
            EXPECT_LE(plain, s.max);
            const double back = specToNormalized(s, plain);
            EXPECT_GE(back, 0.0);
            EXPECT_LE(back, 1.0);
            // Continuous kinds must give back x itself. With steps many x share one plain value,
            // so x cannot be recovered and the plain value is compared instead.
            if (s.kind == ParamKind::Linear || s.kind == ParamKind::Logarithmic ||
                s.kind == ParamKind::Square)
            {
                EXPECT_NEAR(back, x, 1e-12);
            }
            else
            {
                EXPECT_EQ(specToPlain(s, back), plain); // steps map back to themselves
            }
        }
        EXPECT_DOUBLE_EQ(specToPlain(s, 0.0), s.min);
        // The tolerance scales with the maximum. Where that is 0, as for Detect Threshold, it
        // becomes 0 as well and the top has to be exact.
        EXPECT_NEAR(specToPlain(s, 1.0), s.max, 1e-12 * s.max);
    }
}

TEST(ParamMapping, TextBufferIsBoundedAndAlwaysTerminated)
{
    const ParamSpec& lp = findParamSpec(106);
    char small[4];
    // The result is the number of characters stored without the terminator, not the length the
    // full text would need: "1414" in four bytes gives "141" and 3, where snprintf would return 4.
    // A size of zero writes nothing, so a null buffer is allowed with it.
    EXPECT_EQ(formatParamValue(lp, 0.5, small, sizeof small), 3u);
    EXPECT_STREQ(small, "141");
    char tiny[2];
    EXPECT_EQ(formatParamValue(lp, 1.0, tiny, sizeof tiny), 1u);
    EXPECT_STREQ(tiny, "O");
    EXPECT_EQ(formatParamValue(lp, 0.5, nullptr, 0), 0u);
}

// ---- Host parameter objects -----------------------------------------------------------------

class ParamObjects : public ::testing::Test
{
  protected:
    // Runs before each test, so every test gets a newly filled container. ASSERT_NE inside the
    // lambda leaves just that call and the walk goes on, but a fatal failure in SetUp still keeps
    // the test body from running.
    void SetUp() override
    {
        forEachParamId([this](ParamID id) { ASSERT_NE(createParameter(container, id), nullptr); });
    }
    // Dereferences the lookup directly, so it may be used only with ids that SetUp has registered.
    Steinberg::Vst::Parameter& param(ParamID id) { return *container.getParameter(id); }

    std::string text(ParamID id, double normalized)
    {
        Steinberg::Vst::String128 out{};
        param(id).toString(normalized, out);
        return toAscii(out);
    }

    // Passes on the object's own verdict; normalized is of use only when the result is true.
    bool fromText(ParamID id, const char* typed, double& normalized)
    {
        Steinberg::UString128 t(typed);
        return param(id).fromString(t, normalized);
    }

    Steinberg::Vst::ParameterContainer container;
};

TEST_F(ParamObjects, RegisteredInWalkOrderWithDefaultsOfTheMapping)
{
    ASSERT_EQ(container.getParameterCount(), 136);
    for (int32_t i = 0; i < 136; ++i)
    {
        const ParameterInfo& info = container.getParameterByIndex(i)->getInfo();
        // The container keeps registration order, so index i must be the i-th id of the walk. The
        // current value must also equal the default right after creation.
        EXPECT_EQ(info.id, paramIdsInWalkOrder()[static_cast<std::size_t>(i)]);
        EXPECT_NEAR(info.defaultNormalizedValue, defaultNormalized(info.id), 1e-12) << info.id;
        EXPECT_EQ(container.getParameterByIndex(i)->getNormalized(), info.defaultNormalizedValue);
    }
    // The SDK's range parameter would have stored the linear (40 - 5) / 495.
    EXPECT_NEAR(param(101).getInfo().defaultNormalizedValue, std::log(8.0) / std::log(100.0),
                1e-12);
    // ln(8) / ln(100) is about 0.4515, whereas the linear formula would give 35 / 495, about 0.07,
    // and a host resetting the parameter would land far from 40 ms.
    EXPECT_NEAR(param(101).getNormalized(), 0.4515, 1e-4);
}

TEST_F(ParamObjects, FlagsStepsAndUnits)
{
    int automatable = 0;
    for (int32_t i = 0; i < 136; ++i)
    {
        const ParameterInfo& info = container.getParameterByIndex(i)->getInfo();
        const ParamSpec& s = findParamSpec(info.id);
        SCOPED_TRACE(s.name);
        automatable += (info.flags & ParameterInfo::kCanAutomate) ? 1 : 0;
        // Written as an equality for each id, so it requires the bypass flag on id 1 and forbids
        // it on the others.
        EXPECT_EQ((info.flags & ParameterInfo::kIsBypass) != 0, info.id == 1u);
        EXPECT_EQ((info.flags & ParameterInfo::kIsList) != 0, s.kind == ParamKind::List);
        // Unit 0 is the root unit in VST 3, so the layers are not grouped into units of their own.
        EXPECT_EQ(info.unitId, 0);
        EXPECT_EQ(info.shortTitle[0], 0);
        EXPECT_EQ(toAscii(info.title), s.name);
        EXPECT_EQ(toAscii(info.units), s.unit);
        // VST 3 counts the steps between states, not the states: five list entries make 4 steps,
        // channels 1 to 16 make 15, a toggle makes 1, and 0 stands for a continuous parameter.
        const int32_t steps = s.kind == ParamKind::Toggle    ? 1
                              : s.kind == ParamKind::List    ? s.count - 1
                              : s.kind == ParamKind::Integer ? static_cast<int32_t>(s.max - s.min)
                                                             : 0;
        EXPECT_EQ(info.stepCount, steps);
    }
    EXPECT_EQ(automatable, 125);
}

TEST_F(ParamObjects, ValueTextsOfEachKind)
{
    // Unlike formatParamValue, the objects show the entry name for a list and On or Off for a
    // toggle. The other kinds give the same text by both routes.
    EXPECT_EQ(text(106, 0.5), "1414");
    EXPECT_EQ(text(106, 1.0), "Off");
    EXPECT_EQ(text(401, 0.0), "-inf");
    EXPECT_EQ(text(1006, 1.0), "Full");
    EXPECT_EQ(text(1007, 1.0), "Natural");
    EXPECT_EQ(text(2, 0.5), "Samples");
    EXPECT_EQ(text(2, 0.99), "Removed");
    EXPECT_EQ(text(2, 1.0), "Removed");
    EXPECT_EQ(text(211, 0.0), "1");
    EXPECT_EQ(text(211, 0.5), "9");
    EXPECT_EQ(text(211, 1.0), "16");
    EXPECT_EQ(text(1, 1.0), "On");
    EXPECT_EQ(text(1, 0.0), "Off");
    // A toggle reads on from 0.5 up, as the engine does.
    EXPECT_EQ(text(1, 0.5), "On");
    // Values outside 0..1 show the nearest end instead of indexing outside the list.
    EXPECT_EQ(text(2, -0.5), "Mix");
    EXPECT_EQ(text(2, std::nan("")), "Mix");
    EXPECT_EQ(text(2, 3.0), "Removed");
    EXPECT_EQ(text(211, -1.0), "1");
    EXPECT_EQ(text(211, 5.0), "16");
    // Detect LP has its Off at the top, so a value below 0 shows the plain minimum and no end
    // text.
    EXPECT_EQ(text(106, -2.0), "100");
}

TEST_F(ParamObjects, TypedTextToValue)
{
    struct Case
    {
        ParamID id;
        const char* typed;
        bool accepted;
        double normalized;
    };
    // Typed numbers are plain values and are clamped into the range: channel 9 gives (9 - 1) / 15.
    // End texts are not generally understood, as "Off" is refused for Detect LP, while "-inf"
    // works for Gate Range. Lists want an entry's name. Toggles take numbers as well as On and
    // Off, with "OFF" accepted too, but the whole word must match, so "O" and "Onward" fail.
    const Case cases[] = {
        {106, "1414.2136", true, 0.5},
        {106, "99999", true, 1.0}, // above the range: top
        {106, "-5", true, 0.0},    // below the range: bottom
        {101, "40", true, std::log(8.0) / std::log(100.0)},
        {401, "-inf", true, 0.0},
        {106, "Off", false, 0.0},
        {2, "Samples", true, 0.5},
        {2, "Removed", true, 1.0},
        {2, "Nope", false, 0.0},
        {211, "9", true, 8.0 / 15.0},
        {211, "99", true, 1.0},
        {211, "-3", true, 0.0},
        {211, "x", false, 0.0},
        {1, "1", true, 1.0},
        {1, "7", true, 1.0},
        {1, "-2", true, 0.0},
        {1, "On", true, 1.0},
        {1, "Off", true, 0.0},
        {1, "OFF", true, 0.0},
        {1, "Onward", false, 0.0},
        {1, "O", false, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(findParamSpec(c.id).name) + " <- " + c.typed);
        // Starts outside the valid range, so an accepted text whose result was never stored fails
        // the comparison. For refused texts the normalized column is a mere filler.
        double v = -1.0;
        EXPECT_EQ(fromText(c.id, c.typed, v), c.accepted);
        if (c.accepted)
        {
            EXPECT_NEAR(v, c.normalized, 1e-6);
        }
    }
}

TEST_F(ParamObjects, HostileTextNeverGivesAValueOutsideTheRange)
{
    // A lone surrogate makes the SDK's text conversion throw.
    const Steinberg::char16 loneSurrogate[] = {u'1', 0xDC00, u'2', 0};
    forEachParamId(
        [&](ParamID id)
        {
            SCOPED_TRACE(findParamSpec(id).name);
            // Whether these texts are accepted is left open, because it may differ by kind; what
            // counts is that an accepted one gives a value from 0 to 1. A number parser may well
            // turn "nan" or "inf" into a real NaN or infinity, which has to be caught after
            // parsing.
            for (const char* typed : {"nan", "-nan", "inf", "-inf", "1e308", "", " ", "0x10"})
            {
                double v = 0.25;
                if (fromText(id, typed, v))
                {
                    EXPECT_GE(v, 0.0) << typed;
                    EXPECT_LE(v, 1.0) << typed;
                }
            }
            double v = 0.25;
            // An exception must not travel out of the object into the host, so it has to be
            // handled inside fromString. The result is not looked at here; for a null text, the
            // next check requires false.
            EXPECT_NO_THROW(param(id).fromString(loneSurrogate, v));
            EXPECT_FALSE(param(id).fromString(nullptr, v));
            // The host may pass normalized values outside 0 to 1, so toPlain has to clamp, NaN
            // included, and the plain value must then convert back to a value within 0 to 1.
            for (double x : {-1.0, 2.0, std::nan(""), HUGE_VAL})
            {
                const double plain = param(id).toPlain(x);
                EXPECT_GE(plain, findParamSpec(id).min) << x;
                EXPECT_LE(plain, findParamSpec(id).max) << x;
                const double back = param(id).toNormalized(plain);
                EXPECT_GE(back, 0.0) << x;
                EXPECT_LE(back, 1.0) << x;
            }
        });
}

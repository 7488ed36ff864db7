/*
 * Checks how normalized parameter values, each stored as a float from 0 to 1, turn into an
 * NqSettings and back. Hand-written tables pair parameter ids with settings fields, and the
 * helpers and several tests loop over those tables, so one test first proves that the tables cover
 * each parameter exactly once. Most tests start from a float array of defaults, overwrite a few
 * entries, call settingsFromParameters and compare fields. The last part replaces the global
 * operator new and delete to count heap allocations while settings are built.
 */
#include "model/NqSettingsMapping.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

using namespace PalvoroNQ;

namespace
{
using Values = std::array<float, kParamCount>;

// Returns a reference, so tests both read and overwrite entries through it. The id must belong to
// a real parameter, because the index from paramIndexFor is used without a bounds check.
float& at(Values& v, ParamID id)
{
    return v[static_cast<std::size_t>(paramIndexFor(id))];
}

// Narrowing to float is part of what is tested: a default of 0.6 is stored as about 0.60000002,
// and the mapping has to cope with that.
Values defaultValues()
{
    Values v{};
    forEachParamId([&](ParamID id) { at(v, id) = static_cast<float>(defaultNormalized(id)); });
    return v;
}

// Which field each parameter feeds, written out independently of the code under test. `scale`
// turns the plain value into the field's unit (0.01 for percentages kept as fractions).
struct DoubleField
{
    ParamID id;
    double NqSettings::*field;
    double scale;
};
// Has no scale, since the number of a step goes into the field as it is.
struct IntField
{
    ParamID id;
    int32_t NqSettings::*field;
};
// Flags are on from a normalized 0.5 upwards, as the comparisons in EveryFieldReadsItsOwnParameter
// show.
struct BoolField
{
    ParamID id;
    bool NqSettings::*field;
};
// Holds a slot instead of an id, so one row serves all layers. layerParamId joins layer and slot
// into an id: slot 7 is 1007 in the first layer and 1071 in the second.
struct LayerDoubleField
{
    int32_t slot;
    double NqLayerSettings::*field;
    double scale;
};
struct LayerIntField
{
    int32_t slot;
    int32_t NqLayerSettings::*field;
};
struct LayerBoolField
{
    int32_t slot;
    bool NqLayerSettings::*field;
};

// A new parameter needs a row in one of these tables, otherwise CoversEveryParameterOnce finds a
// count of 0 for it. Ids 108 and 302 are the two percentages here, so 50 % is expected as 0.5 in
// the field.
const DoubleField kDoubles[] = {
    {100, &NqSettings::detectThresholdDb, 1},
    {101, &NqSettings::detectRetriggerMs, 1},
    {102, &NqSettings::detectAdaptiveDepthDb, 1},
    {103, &NqSettings::detectAdaptiveReleaseMs, 1},
    {104, &NqSettings::detectAttackSensitivityDb, 1},
    {105, &NqSettings::detectHpHz, 1},
    {106, &NqSettings::detectLpHz, 1},
    {108, &NqSettings::detectBleedRejection, 0.01},
    {110, &NqSettings::vetoMarginDb, 1},
    {111, &NqSettings::lookaheadMs, 1},
    {201, &NqSettings::originalLevelDb, 1},
    {202, &NqSettings::samplesLevelDb, 1},
    {204, &NqSettings::nudgeMs, 1},
    {205, &NqSettings::outputGainDb, 1},
    {206, &NqSettings::humaniseLevelDb, 1},
    {207, &NqSettings::humanisePitchCents, 1},
    {208, &NqSettings::humaniseTimeMs, 1},
    {212, &NqSettings::midiNoteLengthMs, 1},
    {300, &NqSettings::velInLowDb, 1},
    {301, &NqSettings::velInHighDb, 1},
    {302, &NqSettings::velCurve, 0.01},
    {305, &NqSettings::velWindowMs, 1},
    {401, &NqSettings::gateRangeDb, 1},
    {402, &NqSettings::gateAttackMs, 1},
    {403, &NqSettings::gateHoldMs, 1},
    {404, &NqSettings::gateReleaseMs, 1},
};
const IntField kInts[] = {
    {2, &NqSettings::listen},          {107, &NqSettings::detectSlope},
    {109, &NqSettings::sidechainMode}, {200, &NqSettings::mode},
    {210, &NqSettings::midiNote},      {211, &NqSettings::midiChannel},
    {303, &NqSettings::velOutLow},     {304, &NqSettings::velOutHigh},
};
const BoolField kBools[] = {
    {1, &NqSettings::bypass},    {3, &NqSettings::listenMatch}, {203, &NqSettings::phaseAlign},
    {209, &NqSettings::midiOut}, {400, &NqSettings::gate},      {405, &NqSettings::gateRingHold},
};
// The slots in the three layer tables together run from 0 to 23 without gaps or repeats, which
// gives 24 parameters per layer.
const LayerDoubleField kLayerDoubles[] = {
    {2, &NqLayerSettings::levelDb, 1},        {3, &NqLayerSettings::pan, 0.01},
    {4, &NqLayerSettings::tuneSemitones, 1},  {5, &NqLayerSettings::attackMs, 1},
    {6, &NqLayerSettings::holdMs, 1},         {7, &NqLayerSettings::decayMs, 1},
    {8, &NqLayerSettings::hpHz, 1},           {9, &NqLayerSettings::lpHz, 1},
    {10, &NqLayerSettings::velRangeDb, 1},    {12, &NqLayerSettings::nudgeMs, 1},
    {16, &NqLayerSettings::toneStartHz, 1},   {17, &NqLayerSettings::toneEndHz, 1},
    {18, &NqLayerSettings::pitchTimeMs, 1},   {19, &NqLayerSettings::pitchCurve, 0.01},
    {20, &NqLayerSettings::toneDrive, 0.01},  {21, &NqLayerSettings::noiseFreqHz, 1},
    {22, &NqLayerSettings::noiseWidthOct, 1}, {23, &NqLayerSettings::click, 0.01},
};
const LayerIntField kLayerInts[] = {{1, &NqLayerSettings::source}};
const LayerBoolField kLayerBools[] = {
    {0, &NqLayerSettings::enabled}, {11, &NqLayerSettings::invert}, {13, &NqLayerSettings::mute},
    {14, &NqLayerSettings::solo},   {15, &NqLayerSettings::choke},
};

// Relative for large values and absolute for small ones: 20000 Hz may differ by 0.2, while an
// expected 0 may differ by 0.00001. Without the floor of 1.0, an expected 0 would demand an exact
// match.
double tolerance(double expected)
{
    return 1e-5 * std::max(1.0, std::fabs(expected));
}

// Compares every field: exactly for flags and steps, within float-storage rounding for the rest.
void expectSettingsNear(const NqSettings& actual, const NqSettings& expected)
{
    for (const auto& f : kDoubles)
        EXPECT_NEAR(actual.*f.field, expected.*f.field, tolerance(expected.*f.field)) << f.id;
    for (const auto& f : kInts)
        EXPECT_EQ(actual.*f.field, expected.*f.field) << f.id;
    for (const auto& f : kBools)
        EXPECT_EQ(actual.*f.field, expected.*f.field) << f.id;
    for (int32_t layer = 0; layer < kLayerCount; ++layer)
    {
        const NqLayerSettings& a = actual.layers[static_cast<std::size_t>(layer)];
        const NqLayerSettings& e = expected.layers[static_cast<std::size_t>(layer)];
        for (const auto& f : kLayerDoubles)
            EXPECT_NEAR(a.*f.field, e.*f.field, tolerance(e.*f.field))
                << layerParamId(layer, f.slot);
        for (const auto& f : kLayerInts)
            EXPECT_EQ(a.*f.field, e.*f.field) << layerParamId(layer, f.slot);
        for (const auto& f : kLayerBools)
            EXPECT_EQ(a.*f.field, e.*f.field) << layerParamId(layer, f.slot);
        // These two flags have no parameter of their own and so no table row. They come from the
        // hold and decay parameters standing at their top end, which is why they are compared by
        // hand.
        EXPECT_EQ(a.holdFull, e.holdFull) << layer;
        EXPECT_EQ(a.decayNatural, e.decayNatural) << layer;
    }
}
} // namespace

TEST(SettingsFieldTable, CoversEveryParameterOnce)
{
    // Guards the test's own table: each id must be listed exactly once.
    std::array<int, kParamCount> seen{};
    // Counts by index rather than by id, because ids have gaps while indices fill the array.
    const auto mark = [&](ParamID id) { ++seen[static_cast<std::size_t>(paramIndexFor(id))]; };
    for (const auto& f : kDoubles)
        mark(f.id);
    for (const auto& f : kInts)
        mark(f.id);
    for (const auto& f : kBools)
        mark(f.id);
    for (int32_t layer = 0; layer < kLayerCount; ++layer)
    {
        for (const auto& f : kLayerDoubles)
            mark(layerParamId(layer, f.slot));
        for (const auto& f : kLayerInts)
            mark(layerParamId(layer, f.slot));
        for (const auto& f : kLayerBools)
            mark(layerParamId(layer, f.slot));
    }
    // A 0 means a parameter is missing from the tables, a 2 that it is listed twice. The walk
    // order turns the index back into an id for the failure message.
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], 1) << paramIdsInWalkOrder()[i];
}

TEST(Settings, LayerDefaults)
{
    // No parameter values are involved here, so the plain defaults can be compared exactly.
    const NqSettings s;
    const NqLayerSettings& a = s.layers[0];
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.source, 1);
    EXPECT_EQ(a.levelDb, -6.0);
    EXPECT_TRUE(a.choke);
    EXPECT_EQ(a.holdMs, 0.0);
    EXPECT_FALSE(a.holdFull);
    EXPECT_EQ(a.decayMs, 350.0);
    EXPECT_FALSE(a.decayNatural);

    const NqLayerSettings& b = s.layers[1];
    EXPECT_TRUE(b.enabled);
    EXPECT_EQ(b.source, 2);
    EXPECT_EQ(b.levelDb, -12.0);
    EXPECT_FALSE(b.choke);
    EXPECT_EQ(b.decayMs, 8.0);
    EXPECT_FALSE(b.holdFull);
    EXPECT_FALSE(b.decayNatural);

    // The last two layers must equal a bare NqLayerSettings: disabled, with both end flags set.
    // Only the first two have defaults of their own.
    EXPECT_EQ(s.layers[2], NqLayerSettings{});
    EXPECT_EQ(s.layers[3], NqLayerSettings{});
    EXPECT_FALSE(s.layers[2].enabled);
    EXPECT_TRUE(s.layers[2].holdFull);
    EXPECT_TRUE(s.layers[2].decayNatural);
    // Layer numbers outside the valid range, above or below, give the bare defaults too.
    EXPECT_EQ(layerDefaults(7), NqLayerSettings{});
    EXPECT_EQ(layerDefaults(-1), NqLayerSettings{});
}

TEST(Settings, DefaultNormalizedValues)
{
    // Worked examples: -30 dB in a range of -80 to 0 is 50 / 80 = 0.625, and channel 10 of 1 to 16
    // is 9 / 15 = 0.6. Logarithmic ranges divide logarithms: 350 ms is 70 times the 5 ms minimum,
    // in a range that spans a factor of 1000. The last two ids belong to no parameter and give 0.
    const std::pair<ParamID, double> cases[] = {
        {100, 0.625},
        {111, 0.2},
        {3, 1.0},
        {1, 0.0},
        {211, 0.6},
        {2, 0.0},
        {101, std::log(8.0) / std::log(100.0)},
        {1007, std::log(70.0) / std::log(1000.0)}, // A Decay 350 ms
        {1006, 0.0},                               // A Hold 0 ms
        {1134, 1.0},                               // C Hold full
        {1199, 1.0},                               // D Decay natural
        {1001, 0.5},                               // A Source Tone
        {1065, 1.0},                               // B Source Noise
        {108, 0.5},
        {302, 0.5},
        {1003, 0.5},  // Pan 0
        {1019, 0.75}, // Pitch Curve 50 %
        {0, 0.0},
        {1024, 0.0},
    };
    for (const auto& [id, expected] : cases)
        EXPECT_NEAR(defaultNormalized(id), expected, 1e-12) << id;
}

TEST(Settings, DefaultsRoundTripThroughFloatStorageForEveryId)
{
    // The end flags survive storage because a normalized 1.0 is exact in float, while the hold and
    // decay defaults of the first two layers lie below it.
    const NqSettings s = settingsFromParameters(defaultValues());
    expectSettingsNear(s, NqSettings{});
    EXPECT_FALSE(s.layers[0].holdFull);
    EXPECT_FALSE(s.layers[1].decayNatural);
    EXPECT_TRUE(s.layers[2].holdFull);
    EXPECT_TRUE(s.layers[3].decayNatural);
}

TEST(Settings, AtomicValuesGiveTheSameSettings)
{
    const Values plain = defaultValues();
    std::array<std::atomic<float>, kParamCount> atomics;
    for (std::size_t i = 0; i < plain.size(); ++i)
        atomics[i].store(plain[i] * 0.5f + 0.2f, std::memory_order_relaxed);
    // Copied from the atomics rather than computed again, so both calls get identical floats and
    // the results can be compared exactly.
    Values copy{};
    for (std::size_t i = 0; i < plain.size(); ++i)
        copy[i] = atomics[i].load(std::memory_order_relaxed);
    EXPECT_EQ(settingsFromParameters(atomics), settingsFromParameters(copy));
}

// Every parameter gets its own value, so that a field reading a neighbour's parameter shows.
TEST(Settings, EveryFieldReadsItsOwnParameter)
{
    Values v{};
    // The tables add up to 136 parameters, and 37 shares no factor with 136, so i * 37 % 136 takes
    // each value from 0 to 135 once. Neighbours end up about 0.25 or 0.66 apart. The range 0.05 to
    // 0.95 stays clear of both ends, where filters snap and the hold and decay flags switch on.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(0.05 + 0.9 * static_cast<double>((i * 37) % 136) / 135.0);
    const NqSettings s = settingsFromParameters(v);
    // Starts from the same stored float as the code under test, so float rounding cancels out and
    // the tolerance can be as tight as 1e-9.
    const auto plain = [&](ParamID id) { return specToPlain(findParamSpec(id), at(v, id)); };

    for (const auto& f : kDoubles)
    {
        const double expected = plain(f.id) * f.scale;
        EXPECT_NEAR(s.*f.field, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << f.id;
        // The way back is compared with the stored float, which catches an id whose reading and
        // writing directions use different fields.
        EXPECT_NEAR(settingsToNormalized(s, f.id), at(v, f.id), 1e-6) << f.id;
    }
    for (const auto& f : kInts)
        EXPECT_EQ(s.*f.field, static_cast<int32_t>(plain(f.id))) << f.id;
    for (const auto& f : kBools)
        EXPECT_EQ(s.*f.field, at(v, f.id) >= 0.5f) << f.id;
    for (int32_t layer = 0; layer < kLayerCount; ++layer)
    {
        const NqLayerSettings& l = s.layers[static_cast<std::size_t>(layer)];
        for (const auto& f : kLayerDoubles)
        {
            const ParamID id = layerParamId(layer, f.slot);
            const double expected = plain(id) * f.scale;
            EXPECT_NEAR(l.*f.field, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << id;
            EXPECT_NEAR(settingsToNormalized(s, id), at(v, id), 1e-6) << id;
        }
        for (const auto& f : kLayerInts)
        {
            const ParamID id = layerParamId(layer, f.slot);
            EXPECT_EQ(l.*f.field, static_cast<int32_t>(plain(id))) << id;
        }
        for (const auto& f : kLayerBools)
        {
            const ParamID id = layerParamId(layer, f.slot);
            EXPECT_EQ(l.*f.field, at(v, id) >= 0.5f) << id;
        }
    }
}

TEST(Settings, EveryStepValueSurvivesFloatStorage)
{
    // Lists and integers: each value through its normalized float and back.
    for (const auto& f : kInts)
    {
        const ParamSpec& spec = findParamSpec(f.id);
        // Walks the whole range of the parameter, both ends included. Many steps are not exact in
        // float, such as 9 / 15 for channel 10, so the mapping must still land on the right step
        // when the stored value is slightly off.
        for (auto value = static_cast<int32_t>(spec.min); value <= static_cast<int32_t>(spec.max);
             ++value)
        {
            Values v = defaultValues();
            at(v, f.id) = static_cast<float>(specToNormalized(spec, value));
            EXPECT_EQ(settingsFromParameters(v).*f.field, value) << spec.name;
        }
    }
    for (int32_t layer = 0; layer < kLayerCount; ++layer)
    {
        const ParamID id = layerParamId(layer, LayerSlot::kSource);
        for (int32_t source = 0; source < 3; ++source)
        {
            // Starts afresh from the defaults each time, so only this one parameter differs.
            Values v = defaultValues();
            at(v, id) = static_cast<float>(specToNormalized(findParamSpec(id), source));
            EXPECT_EQ(settingsFromParameters(v).layers[static_cast<std::size_t>(layer)].source,
                      source);
        }
    }
    // Toggles: both states.
    for (const auto& f : kBools)
        for (bool on : {false, true})
        {
            Values v = defaultValues();
            at(v, f.id) = on ? 1.0f : 0.0f;
            EXPECT_EQ(settingsFromParameters(v).*f.field, on) << f.id;
        }
}

TEST(Settings, FilterEndsAreExact)
{
    Values v = defaultValues();
    // Just above normalized 0 in float storage, but still the bottom end: exactly 20 Hz.
    at(v, 105) = 1e-10f;
    at(v, layerParamId(1, LayerSlot::kHp)) = 1e-10f;
    at(v, 106) = 1.0f;
    at(v, layerParamId(2, LayerSlot::kLp)) = 1.0f;
    NqSettings s = settingsFromParameters(v);
    EXPECT_EQ(s.detectHpHz, 20.0);
    EXPECT_EQ(s.layers[1].hpHz, 20.0);
    EXPECT_EQ(s.detectLpHz, 20000.0);
    EXPECT_EQ(s.layers[2].lpHz, 20000.0);

    at(v, 105) = 0.0f;
    s = settingsFromParameters(v);
    EXPECT_EQ(s.detectHpHz, 20.0);

    // 1e-9 itself is still the bottom end; the next step up follows the mapping.
    at(v, 105) = 1e-9f;
    // Within 1e-6 of the end and yet strictly above 20: this pins how narrow the snapping zone is.
    at(v, layerParamId(3, LayerSlot::kHp)) = 2e-9f;
    s = settingsFromParameters(v);
    EXPECT_EQ(s.detectHpHz, 20.0);
    EXPECT_GT(s.layers[3].hpHz, 20.0);
    EXPECT_NEAR(s.layers[3].hpHz, 20.0, 1e-6);

    // Away from the ends the mapping applies.
    at(v, 105) = 0.5f;
    at(v, 106) = 0.5f;
    s = settingsFromParameters(v);
    // Halfway on a logarithmic scale is the geometric mean: the root of 20 * 2000 is 200, and the
    // root of 100 * 20000 is about 1414.2136.
    EXPECT_NEAR(s.detectHpHz, 200.0, 1e-3);
    EXPECT_NEAR(s.detectLpHz, 1414.2136, 1e-3);
}

TEST(Settings, HoldAndDecayFlags)
{
    struct Case
    {
        const char* what;
        float normalized;
        bool flag;
    };
    const Case cases[] = {
        {"just below the top end", 0.9999999f, false},
        {"at the top end", 1.0f, true},
        {"middle", 0.5f, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Values v = defaultValues();
        at(v, layerParamId(0, LayerSlot::kHold)) = c.normalized;
        at(v, layerParamId(3, LayerSlot::kDecay)) = c.normalized;
        const NqSettings s = settingsFromParameters(v);
        EXPECT_EQ(s.layers[0].holdFull, c.flag);
        EXPECT_EQ(s.layers[3].decayNatural, c.flag);
        // The time follows the mapping in every case, the end included.
        EXPECT_NEAR(s.layers[0].holdMs, 2000.0 * c.normalized * c.normalized, 1e-3);
        EXPECT_NEAR(s.layers[3].decayMs, 5.0 * std::pow(1000.0, c.normalized), 1e-2);
    }
}

TEST(Settings, HoldAndDecayTimesWithoutTheirFlagStayBelowTheEnd)
{
    NqSettings s;
    s.layers[0].holdMs = 2000.0;
    s.layers[0].holdFull = false;
    s.layers[1].decayMs = 5000.0;
    s.layers[1].decayNatural = false;
    s.layers[2].holdMs = 10.0; // the flag wins over the time
    // The longest time without its flag would map to 1.0 and read back with the flag on. Capping
    // it at 0.999999, which is still below 1 as a float, keeps the two states apart.
    EXPECT_EQ(settingsToNormalized(s, layerParamId(0, LayerSlot::kHold)), 0.999999);
    EXPECT_EQ(settingsToNormalized(s, layerParamId(1, LayerSlot::kDecay)), 0.999999);
    EXPECT_EQ(settingsToNormalized(s, layerParamId(2, LayerSlot::kHold)), 1.0);
    // The cap must not show to the user: 2000 * 0.999999 squared is about 1999.996, which is
    // displayed as 2000.
    EXPECT_EQ(formatParamValue(findParamSpec(layerParamId(0, LayerSlot::kHold)), 0.999999), "2000");
}

TEST(Settings, PercentagesBecomeFractions)
{
    Values v = defaultValues();
    at(v, layerParamId(0, LayerSlot::kPan)) = 0.0f;
    at(v, layerParamId(1, LayerSlot::kPan)) = 1.0f;
    at(v, 108) = 1.0f;
    at(v, 302) = 0.0f;
    const NqSettings s = settingsFromParameters(v);
    // Exact comparison works at the ends, since -100 % and 100 % scale to exactly -1 and 1.
    EXPECT_EQ(s.layers[0].pan, -1.0);
    EXPECT_EQ(s.layers[1].pan, 1.0);
    EXPECT_EQ(s.detectBleedRejection, 1.0);
    EXPECT_EQ(s.velCurve, -1.0);
}

TEST(Settings, OutOfRangeAndNotANumberValuesStayInRange)
{
    Values v{};
    // NaN fails every ordered comparison, so a simple clamp can let it through. The expected
    // results are those of normalized 0: the minimum of each range.
    v.fill(std::nanf(""));
    NqSettings s = settingsFromParameters(v);
    EXPECT_EQ(s.detectThresholdDb, -80.0);
    EXPECT_EQ(s.midiChannel, 1);
    EXPECT_EQ(s.listen, 0);
    EXPECT_FALSE(s.bypass);

    // Above 1 counts as the top end, so it also switches on the flag that only the end sets.
    v.fill(5.0f);
    s = settingsFromParameters(v);
    EXPECT_EQ(s.detectThresholdDb, 0.0);
    EXPECT_EQ(s.midiChannel, 16);
    EXPECT_EQ(s.listen, 4);
    EXPECT_TRUE(s.layers[0].holdFull);

    v.fill(-5.0f);
    s = settingsFromParameters(v);
    // The lowest high velocity is 1, not 0, so this shows the minimum of the parameter itself
    // being applied.
    EXPECT_EQ(s.velOutHigh, 1);
    EXPECT_EQ(s.layers[0].source, 0);
    EXPECT_EQ(s.detectHpHz, 20.0);
}

TEST(Settings, InvalidIdsMapToZero)
{
    const NqSettings s;
    // These ids fall just outside or between the valid groups: 1024 follows the last slot of the
    // first layer, and 1256 is where a fifth layer would begin.
    for (ParamID id : {0u, 4u, 999u, 1024u, 1256u})
        EXPECT_EQ(settingsToNormalized(s, id), 0.0) << id;
}

#ifndef PALVORO_SANITIZED
namespace
{
// Both atomics are constant-initialized, so operator new can read them even when other static
// objects allocate before main.
std::atomic<bool> countAllocations{false};
std::atomic<int> allocations{0};
} // namespace

// Replaces the allocator for the whole test program, and the standard array form ends up here as
// well. Counting is off except inside the measured section, so other tests leave the counter
// alone.
void* operator new(std::size_t size)
{
    if (countAllocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, yet operator new has to return a
    // valid pointer for size 0. Hence at least one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Must pair with the malloc above: memory from the replaced operator new has to go back through
// free.
void operator delete(void* p) noexcept
{
    std::free(p);
}
// The sized form is replaced too, because compilers may call it directly. free needs no size, so
// it is ignored.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

TEST(Settings, BuildingSettingsDoesNotAllocate)
{
    paramSpecTable(); // built once on the user-interface thread before any audio runs
    std::array<std::atomic<float>, kParamCount> values;
    const Values defaults = defaultValues();
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i].store(defaults[i], std::memory_order_relaxed);

    // Reset first, then start counting. Everything the measured calls need, such as the spec table
    // and the input arrays, has to exist by this point.
    allocations = 0;
    countAllocations = true;
    const NqSettings s = settingsFromParameters(values);
    const NqSettings t = settingsFromParameters(defaults);
    // Summing the results and checking the sum later keeps the calls in the loop from being
    // dropped as unused.
    double sum = 0.0;
    forEachParamId([&](ParamID id) { sum += settingsToNormalized(s, id) + defaultNormalized(id); });
    // Counting stops before the first assertion, since the test framework may allocate for its own
    // work.
    countAllocations = false;
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(s, t);
    EXPECT_GT(sum, 0.0);
}
#endif

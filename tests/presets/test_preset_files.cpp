// The controller's preset files end to end: what a save writes, what a load applies and reports
// to the host, the loaded-preset record, hostile files, and the factory presets as they load.
#include "support/preset_fixtures.h"

#include "core/UserFolder.h"
#include "kit/KitFile.h"
#include "kit/SampleIndex.h"
#include "kit/Sha256.h"
#include "model/NqSettingsMapping.h"
#include "model/ParamTable.h"
#include "presets/FactoryPresets.h"
#include "presets/PresetFormat.h"
#include "ui/UiSize.h"
#include "update/UpdateFiles.h"

#include "protocol/NqMessages.h"
#include "public.sdk/source/vst/vstparameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace PalvoroNQ;
using namespace presettest;
using Kind = nqhost::ComponentHandler::Kind;

namespace
{

constexpr ParamID kSoloIds[] = {1014, 1078, 1142, 1206};

// A value every stepped parameter can hold exactly, and that differs from the default.
double offDefault(PalvoroNQController& controller, ParamID id)
{
    const ParameterInfo& info = controller.getParameterObject(id)->getInfo();
    const double def = info.defaultNormalizedValue;
    if (info.stepCount > 0)
        return def > 0.5 ? 0.0 : 1.0;
    return def < 0.5 ? 0.7331 : 0.2113;
}

std::string presetText(const std::vector<std::string>& body)
{
    std::string text = std::string(kPresetHeader) + "\n";
    for (const std::string& line : body)
        text += line + "\n";
    return text;
}

KitLayer singleSample(const std::string& file, const std::string& digest)
{
    KitLayer layer;
    layer.present = true;
    layer.name = fs::path(file).stem().string();
    layer.zones.push_back({1, 127, {{file, digest, 0, 0.0}}});
    return layer;
}

KitLayer kitLayer(const fs::path& kitJson, const std::string& name)
{
    KitFile kit;
    std::string error;
    EXPECT_TRUE(readKitFile(kitJson, kit, error)) << error;
    for (const KitLayer& layer : kit.layers)
        if (layer.name == name)
            return layer;
    ADD_FAILURE() << "no layer " << name;
    return {};
}

class PresetFiles : public ::testing::Test
{
  protected:
    fs::path file(const std::string& name) const
    {
        return profile.root / (name + kPresetExtension);
    }

    bool save(const std::string& name)
    {
        return wiring.controller->writePresetFile(pathToUtf8(file(name)), name);
    }
    bool load(const std::string& name)
    {
        return wiring.controller->readPresetFile(pathToUtf8(file(name)), name);
    }
    bool loadText(const std::string& text)
    {
        writeText(file("case"), text);
        return load("case");
    }

    double value(ParamID id) { return wiring.controller->getParamNormalized(id); }
    double plain(ParamID id) { return specToPlain(findParamSpec(id), value(id)); }

    ScratchProfile profile;
    Wiring wiring;
};

TEST_F(PresetFiles, ADefaultControllerSavesHeaderAndTheParametersInFixedOrder)
{
    ASSERT_TRUE(save("Default"));
    const std::vector<std::string> all = lines(fileText(file("Default")));
    ASSERT_EQ(all.size(), 130u);
    EXPECT_EQ(all[0], "# PalvoroNQ preset");
    for (std::size_t i = 0; i < presetParamIds().size(); ++i)
    {
        const ParamID id = presetParamIds()[i];
        EXPECT_EQ(all[i + 1], std::to_string(id) + "=" + formatPresetValue(defaultNormalized(id)));
    }
    EXPECT_EQ(all.back().rfind("405=", 0), 0u);
    EXPECT_EQ(wiring.controller->loadedPresetName, "Default");
    EXPECT_EQ(wiring.controller->presetSnapshot.size(), 129u);
}

TEST_F(PresetFiles, ValuesAndSlotsComeBackAndTheHostSeesEachLineThenOneSetKit)
{
    PalvoroNQController& c = *wiring.controller;
    const fs::path kitJson =
        writeFixtureKit(profile.documents() / "kits" / "Funk#1", {"Kick", "Snare|Top"});
    std::map<ParamID, double> saved;
    for (const ParamID id : presetParamIds())
    {
        saved[id] = offDefault(c, id);
        c.setParamNormalized(id, saved[id]);
    }
    c.kitState[0] = singleSample("samples/Tom C#2.wav", std::string(64, 'a'));
    c.kitState[1] = kitLayer(kitJson, "Snare|Top");
    const KitState slots = c.kitState;
    ASSERT_TRUE(save("Round"));
    const std::string text = fileText(file("Round"));
    EXPECT_NE(text.find("\nkit.A=samples/Tom C#2.wav|" + std::string(64, 'a') + "\n"),
              std::string::npos);
    std::string kitDigest;
    std::uint64_t size = 0;
    ASSERT_TRUE(hashFile(kitJson, kitDigest, size));
    EXPECT_NE(text.find("\nkit.B=kits/Funk#1/kit.json#Snare|Top|" + kitDigest + "\n"),
              std::string::npos);

    for (const ParamID id : presetParamIds())
        c.setParamNormalized(id, defaultNormalized(id));
    c.kitState = KitState{};
    c.setParamNormalized(ParamIds::kListen, 0.5);
    for (const ParamID id : kSoloIds)
        c.setParamNormalized(id, 1.0);
    c.loadedPresetName.clear();
    wiring.clearRecords();

    ASSERT_TRUE(load("Round"));
    for (const auto& [id, v] : saved)
        EXPECT_NEAR(value(id), v, 1e-9) << id;
    EXPECT_EQ(c.kitState, slots);
    EXPECT_EQ(value(ParamIds::kListen), 0.5);
    for (const ParamID id : kSoloIds)
        EXPECT_EQ(value(id), 1.0) << id;

    // Begin, perform and end for each line in the file's order, then one SetKit. (A Lookahead
    // change also restarts the component, which is no edit.)
    const auto all = wiring.handler->calls();
    ASSERT_EQ(wiring.spy->count(NqMessages::kSetKit), 1);
    const std::size_t beforeKit = wiring.spy->messages.back().handlerCallsBefore;
    std::vector<nqhost::ComponentHandler::Call> calls;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].kind == Kind::BeginEdit || all[i].kind == Kind::PerformEdit ||
            all[i].kind == Kind::EndEdit)
        {
            EXPECT_LT(i, beforeKit);
            calls.push_back(all[i]);
        }
    ASSERT_EQ(calls.size(), 3 * presetParamIds().size());
    for (std::size_t i = 0; i < presetParamIds().size(); ++i)
    {
        const ParamID id = presetParamIds()[i];
        EXPECT_EQ(calls[3 * i].kind, Kind::BeginEdit);
        EXPECT_EQ(calls[3 * i].id, id);
        EXPECT_EQ(calls[3 * i + 1].kind, Kind::PerformEdit);
        EXPECT_NEAR(calls[3 * i + 1].value, saved[id], 1e-9);
        EXPECT_EQ(calls[3 * i + 2].kind, Kind::EndEdit);
    }
    KitState sent;
    ASSERT_TRUE(parseKitState(wiring.spy->messages.back().json, sent));
    EXPECT_EQ(sent, slots);

    EXPECT_EQ(c.loadedPresetName, "Round");
    EXPECT_NEAR(c.presetSnapshotValue(1000), saved[1000], 1e-7);
}

// A link planted at a file the plug-in replaces, or at the fixed temporary name earlier writers
// used beside it, as an unpacked archive or another program may leave one: the file it points to
// stays as it was and the target becomes a file of its own.
TEST_F(PresetFiles, EveryReplacingWriteReplacesALinkAndNeverWritesThroughOne)
{
    struct Row
    {
        const char* name;
        fs::path target;
        std::function<void()> write;
    };
    const Row rows[] = {
        {"a preset save", file("Mine"), [&] { EXPECT_TRUE(save("Mine")); }},
        {"the factory marker", profile.presets() / kFactoryPresetMarker,
         [&] { installFactoryPresets(profile.presets(), kFactoryPresetVersion); }},
        {"the copy switch", profile.documents() / "copy-samples.txt",
         [] { PalvoroNQController::writeCopySamplesFlag(false); }},
        {"an update file", profile.documents() / "update-settings.txt",
         [&]
         {
             EXPECT_TRUE(writeTextFile(pathToUtf8(profile.documents() / "update-settings.txt"),
                                       "palvoronq-update-settings 1\n"));
         }},
        {"the sample index", profile.documents() / "sample-index.txt",
         [&]
         {
             SampleIndex::instance().resetForTesting();
             SampleIndex::instance().add(std::string(64, 'a'), profile.documents() / "a.wav");
             SampleIndex::instance().resetForTesting();
         }},
        {"the editor's size", profile.documents() / "ui-size.txt",
         [] { writeUiSizeFile(UiSizeState{}); }},
    };
    const fs::path outside = profile.root / "outside.txt";
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        writeText(outside, "keep me");
        fs::create_directories(row.target.parent_path());
        fs::remove(row.target);
        fs::create_symlink(outside, row.target);
        fs::path fixedTemporary = row.target;
        fixedTemporary += ".tmp-" + std::to_string(portable::processId());
        fs::remove(fixedTemporary);
        fs::create_symlink(outside, fixedTemporary);
        row.write();
        EXPECT_EQ(fileText(outside), "keep me");
        EXPECT_FALSE(fs::is_symlink(row.target));
        EXPECT_TRUE(fs::is_regular_file(row.target));
        EXPECT_FALSE(fileText(row.target).empty());
        fs::remove(fixedTemporary);
    }
}

TEST_F(PresetFiles, APipeInAPresetsPlaceIsRefusedWithoutWaiting)
{
    ASSERT_TRUE(portable::makeNamedPipe(file("pipe")));
    EXPECT_FALSE(load("pipe"));
    EXPECT_TRUE(wiring.controller->loadedPresetName.empty());
}

TEST_F(PresetFiles, TheSnapshotHoldsWhatTheFileLeftOutAndDefaultsForTheRest)
{
    PalvoroNQController& c = *wiring.controller;
    c.setParamNormalized(ParamIds::kDetectLp, 0.25);
    c.setParamNormalized(ParamIds::kListen, 0.75);
    ASSERT_TRUE(loadText(presetText({"105=0.5"})));
    EXPECT_FLOAT_EQ(static_cast<float>(c.presetSnapshotValue(ParamIds::kDetectHp)), 0.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(c.presetSnapshotValue(ParamIds::kDetectLp)), 0.25f);
    EXPECT_EQ(c.presetSnapshotValue(ParamIds::kListen), defaultNormalized(ParamIds::kListen));
    EXPECT_EQ(c.presetSnapshotValue(999), 0.0);
    EXPECT_EQ(c.presetSnapshot.size(), 129u);

    c.clearPresetNameIfMatches("other");
    EXPECT_EQ(c.loadedPresetName, "case");
    c.clearPresetNameIfMatches("case");
    EXPECT_TRUE(c.loadedPresetName.empty());
    EXPECT_TRUE(c.presetSnapshot.empty());
}

TEST_F(PresetFiles, KitLinesAreWrittenOnlyAsTheyCanBeReadBack)
{
    PalvoroNQController& c = *wiring.controller;
    KitLayer layer = singleSample("samples/kick.wav", "");
    layer.kit = "kits/K/kit.json#x\n105=1";
    c.kitState[0] = layer;
    c.kitState[1] = singleSample("samples/a\r.wav", "");
    c.kitState[2] = singleSample("samples/hat.wav", "ab\n105=1");
    // A kit reference that would read back as a sample path is written as the sample it plays.
    KitLayer picked = singleSample("samples/tom.wav", "cd");
    picked.kit = "kits/gone.txt#Tom";
    c.kitState[3] = picked;
    ASSERT_TRUE(save("Broken"));
    const std::string text = fileText(file("Broken"));
    EXPECT_EQ(lines(text).size(), 132u);
    EXPECT_NE(text.find("\nkit.C=samples/hat.wav|\n"), std::string::npos);
    EXPECT_NE(text.find("\nkit.D=samples/tom.wav|cd\n"), std::string::npos);
    EXPECT_EQ(text.find("kit.A"), std::string::npos);
    EXPECT_EQ(text.find("kit.B"), std::string::npos);
}

// One-line files against a default controller with a known record and slot D filled.
TEST_F(PresetFiles, HostileLinesApplyOnlyWhatTheyMay)
{
    const fs::path funk = writeFixtureKit(profile.documents() / "kits" / "Funk#1", {"Snare"});
    std::string funkDigest;
    std::uint64_t size = 0;
    ASSERT_TRUE(hashFile(funk, funkDigest, size));
    const KitLayer funkSnare = kitLayer(funk, "Snare");

    struct Case
    {
        const char* name;
        std::string text;
        bool keepDetection = false;
        bool applies = false;
        std::map<ParamID, double> values = {}; // what the applied lines set
        int slot = -1;                         // the slot a kit line changes
        KitLayer layer = {};
    };
    const std::string bad = "\xff\xfe";
    const std::vector<Case> cases = {
        {"header only", presetText({}), false, false},
        {"no header", "105=0.5\n", false, true, {{105, 0.5}}},
        {"CR LF",
         "# PalvoroNQ preset\r\n105=0.5\r\n106=0.25\r\n",
         false,
         true,
         {{105, 0.5}, {106, 0.25}}},
        {"Listen", presetText({"2=1"}), false, false},
        {"A Solo", presetText({"1014=1"}), false, false},
        {"Bypass", presetText({"1=1"}), false, false},
        {"keep detection", presetText({"100=0.9", "301=0.9", "302=0.9"}), true, true, {{302, 0.9}}},
        {"above 1", presetText({"105=1.5"}), false, true, {{105, 1.0}}},
        {"below 0", presetText({"105=-2"}), false, true, {{105, 0.0}}},
        {"nan", presetText({"105=nan"}), false, false},
        {"infinite", presetText({"105=1e999"}), false, false},
        {"empty value", presetText({"105="}), false, true, {{105, 0.0}}},
        {"leading blank", presetText({"105= 0.5"}), false, true, {{105, 0.5}}},
        {"trailing text", presetText({"105=0.5abc"}), false, true, {{105, 0.5}}},
        {"repeated id", presetText({"105=0.1", "105=0.3"}), false, true, {{105, 0.3}}},
        {"wrapping id", presetText({"4294967396=1"}), false, false},
        {"negative id", presetText({"-1=1"}), false, false},
        {"signed id", presetText({"+105=1"}), false, false},
        {"blank before id", presetText({" 105=1"}), false, false},
        {"unknown id", presetText({"999=1"}), false, false},
        {"no '='", presetText({"105"}), false, false},
        {"layer E", presetText({"kit.E=samples/x.wav|"}), false, false},
        {"four-character key", presetText({"kit.=samples/x.wav"}), false, false},
        {"empty reference", presetText({"kit.A="}), false, false},
        {"empty reference and digest", presetText({"kit.A=|"}), false, false},
        {"reference not UTF-8", presetText({"kit.A=samples/" + bad + ".wav|"}), false, false},
        {"missing sample with digest",
         presetText({"kit.A=samples/missing.wav|abc"}),
         false,
         true,
         {},
         0,
         singleSample("samples/missing.wav", "abc")},
        {"digest only", presetText({"kit.A=|abc"}), false, true, {}, 0, singleSample("", "abc")},
        {"'#' in a sample",
         presetText({"kit.A=samples/Tom C#2.wav|"}),
         false,
         true,
         {},
         0,
         singleSample("samples/Tom C#2.wav", "")},
        {"'|' in a sample",
         presetText({"kit.A=samples/a|b.wav|d"}),
         false,
         true,
         {},
         0,
         singleSample("samples/a|b.wav", "d")},
        {"'#' in a kit folder",
         presetText({"kit.B=kits/Funk#1/kit.json#Snare|"}),
         false,
         true,
         {},
         1,
         funkSnare},
        {"moved kit found by digest",
         presetText({"kit.B=kits/Gone/kit.json#Snare|" + funkDigest}),
         false,
         true,
         {},
         1,
         funkSnare},
        {"missing kit without digest", presetText({"kit.B=kits/Gone/kit.json#Snare|"}), false,
         false},
        {"missing layer", presetText({"kit.B=kits/Funk#1/kit.json#Tom|"}), false, false},
        {"kit line and value",
         presetText({"kit.B=kits/Gone/kit.json#Snare|", "105=0.5"}),
         false,
         true,
         {{105, 0.5}}},
    };

    PalvoroNQController& c = *wiring.controller;
    for (const Case& k : cases)
    {
        for (const ParamID id : presetParamIds())
            c.setParamNormalized(id, defaultNormalized(id));
        c.kitState = KitState{};
        c.kitState[3] = singleSample("samples/d.wav", "");
        c.meta.keepDetection = k.keepDetection;
        c.loadedPresetName = "Before";
        const KitState slotsBefore = c.kitState;
        wiring.clearRecords();

        EXPECT_EQ(loadText(k.text), k.applies) << k.name;
        std::map<ParamID, double> edited;
        for (const auto& call : wiring.handler->calls())
            if (call.kind == Kind::PerformEdit)
                edited[call.id] = call.value;
        EXPECT_EQ(edited.size(), k.values.size()) << k.name;
        for (const auto& [id, v] : k.values)
        {
            EXPECT_NEAR(edited[id], v, 1e-12) << k.name;
            EXPECT_NEAR(value(id), v, 1e-12) << k.name;
        }
        KitState slotsAfter = slotsBefore;
        if (k.slot >= 0)
            slotsAfter[static_cast<std::size_t>(k.slot)] = k.layer;
        EXPECT_EQ(c.kitState, slotsAfter) << k.name;
        EXPECT_EQ(wiring.spy->count(NqMessages::kSetKit), k.slot >= 0 ? 1 : 0) << k.name;
        EXPECT_EQ(c.loadedPresetName, k.applies ? "case" : "Before") << k.name;
    }
    c.meta.keepDetection = false;

    EXPECT_FALSE(wiring.controller->readPresetFile(pathToUtf8(profile.root / "none"), "x"));
    EXPECT_FALSE(wiring.controller->readPresetFile(pathToUtf8(profile.root), "x"));
}

// Every cut of a valid file and random changes to it: nothing but preset parameters changes,
// every value stays within 0..1, and nothing crashes (the sanitizer build runs this too).
TEST_F(PresetFiles, TruncatedAndMutatedFilesStayHarmless)
{
    PalvoroNQController& c = *wiring.controller;
    const fs::path kitJson = writeFixtureKit(profile.documents() / "kits" / "Funk", {"Kick"});
    for (const ParamID id : presetParamIds())
        c.setParamNormalized(id, offDefault(c, id));
    c.kitState[0] = singleSample("samples/Tom C#2.wav", std::string(64, 'b'));
    c.kitState[1] = kitLayer(kitJson, "Kick");
    ASSERT_TRUE(save("Valid"));
    const std::string valid = fileText(file("Valid"));

    c.setParamNormalized(ParamIds::kBypass, 1.0);
    c.setParamNormalized(ParamIds::kListen, 0.5);
    c.setParamNormalized(ParamIds::kListenMatch, 0.0);
    for (const ParamID id : kSoloIds)
        c.setParamNormalized(id, 1.0);
    const auto check = [&](const std::string& what)
    {
        for (const auto& call : wiring.handler->calls())
        {
            if (call.kind == Kind::PerformEdit)
            {
                ASSERT_TRUE(isPresetParamId(call.id)) << what;
            }
        }
        forEachParamId(
            [&](ParamID id)
            {
                const double v = value(id);
                ASSERT_TRUE(v >= 0.0 && v <= 1.0) << what << " id " << id;
            });
        ASSERT_EQ(value(ParamIds::kBypass), 1.0) << what;
        ASSERT_EQ(value(ParamIds::kListen), 0.5) << what;
        ASSERT_EQ(value(ParamIds::kListenMatch), 0.0) << what;
        for (const ParamID id : kSoloIds)
            ASSERT_EQ(value(id), 1.0) << what;
        // The slots stay something the page and the processor can take.
        const std::string sent = serializeKitState(c.kitState);
        KitState back;
        ASSERT_TRUE(parseKitState(sent, back)) << what;
        wiring.clearRecords();
    };

    for (std::size_t cut = 0; cut <= valid.size(); ++cut)
    {
        loadText(valid.substr(0, cut));
        check("cut at " + std::to_string(cut));
    }
    std::mt19937 random(20261226);
    const char interesting[] = {'\n', '\r', '=', '|', '#', '\0', '.', '-', 'e', '9', '\xff', 'k'};
    for (int round = 0; round < 400; ++round)
    {
        std::string text = valid;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i)
        {
            const std::size_t at = random() % text.size();
            switch (random() % 3)
            {
            case 0:
                text[at] = interesting[random() % sizeof interesting];
                break;
            case 1:
                text.insert(at, 1, static_cast<char>(random() % 256));
                break;
            default:
                text.erase(at, 1 + random() % 16);
                break;
            }
        }
        loadText(text);
        check("mutation " + std::to_string(round));
    }
}

// ---- Factory presets as they load --------------------------------------------------------------

ParamID idOfTitle(const std::string& title)
{
    ParamID found = 0;
    forEachParamId(
        [&](ParamID id)
        {
            if (findParamSpec(id).name == title)
                found = id;
        });
    EXPECT_NE(found, 0u) << title;
    return found;
}

TEST_F(PresetFiles, EachFactoryPresetGivesItsPlainValuesAndDefaultsElsewhere)
{
    struct Row
    {
        const char* name;
        std::vector<std::pair<const char*, double>> values; // plain values
    };
    const std::vector<std::pair<const char*, double>> kickBand = {{"Detect HP", 30},
                                                                  {"Detect LP", 300}};
    const auto with = [](std::vector<std::pair<const char*, double>> a,
                         const std::vector<std::pair<const char*, double>>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Row> rows = {
        {"Kick/Sub + Click", kickBand},
        {"Kick/Click Only", with(kickBand, {{"A Enabled", 0}, {"B Level", -8}, {"B Click", 70}})},
        {"Kick/Deep Sub", with(kickBand, {{"A Level", -4},
                                          {"A Decay", 600},
                                          {"A Tone Start", 90},
                                          {"A Tone End", 45},
                                          {"A Pitch Time", 60},
                                          {"A Tone Drive", 20},
                                          {"B Enabled", 0}})},
        {"Kick/Replace", with(kickBand, {{"Mode", 1}, {"C Enabled", 1}})},
        {"Snare/Crack",
         {{"MIDI Note", 38},
          {"Detect HP", 150},
          {"A Source", 2},
          {"A Level", -8},
          {"A Decay", 40},
          {"A Noise Freq", 5000},
          {"A Noise Width", 2},
          {"A Click", 60},
          {"A Choke", 0},
          {"B Enabled", 0}}},
        {"Snare/Fat Body",
         {{"MIDI Note", 38},
          {"Detect HP", 150},
          {"A Level", -8},
          {"A Decay", 180},
          {"A Tone Start", 215},
          {"A Tone End", 190},
          {"A Pitch Time", 20},
          {"A Tone Drive", 25},
          {"A Choke", 0},
          {"B Level", -14},
          {"B Decay", 120},
          {"B Noise Freq", 3500},
          {"B Noise Width", 2.5},
          {"B Click", 30}}},
        {"Toms/Tone Reinforce",
         {{"MIDI Note", 47},
          {"Detect HP", 80},
          {"Detect LP", 400},
          {"A Level", -8},
          {"A Decay", 400},
          {"A Tone Start", 135},
          {"A Tone End", 110},
          {"A Pitch Time", 30},
          {"A Tone Drive", 10},
          {"B Enabled", 0}}},
        {"Utility/MIDI Only",
         {{"A Enabled", 0}, {"B Enabled", 0}, {"MIDI Out", 1}, {"Samples Level", -60}}},
        {"Kick/Drum Gate", with(kickBand, {{"Detect Bleed Rejection", 25},
                                           {"A Enabled", 0},
                                           {"B Enabled", 0},
                                           {"Gate", 1},
                                           {"Gate Release", 100}})},
        {"Snare/Drum Gate",
         {{"MIDI Note", 38},
          {"Detect HP", 150},
          {"Detect Bleed Rejection", 25},
          {"A Enabled", 0},
          {"B Enabled", 0},
          {"Gate", 1},
          {"Gate Hold", 120}}},
        {"Toms/Drum Gate",
         {{"MIDI Note", 47},
          {"Detect HP", 80},
          {"Detect LP", 400},
          {"Sidechain Mode", 2},
          {"A Enabled", 0},
          {"B Enabled", 0},
          {"Gate", 1},
          {"Gate Hold", 300},
          {"Gate Release", 250}}},
    };
    installFactoryPresets(profile.presets(), 0);
    PalvoroNQController& c = *wiring.controller;
    for (const Row& row : rows)
    {
        c.resetParamsToDefaults();
        wiring.clearRecords();
        const fs::path path = profile.presets() / (std::string(row.name) + kPresetExtension);
        ASSERT_TRUE(c.readPresetFile(pathToUtf8(path), row.name)) << row.name;
        std::map<ParamID, double> expected;
        for (const auto& [title, v] : row.values)
            expected[idOfTitle(title)] = v;
        for (const ParamID id : presetParamIds())
        {
            const auto it = expected.find(id);
            if (it == expected.end())
                EXPECT_NEAR(value(id), defaultNormalized(id), 1e-9) << row.name << " id " << id;
            else
                EXPECT_NEAR(plain(id), it->second, 1e-6 * std::max(1.0, std::fabs(it->second)))
                    << row.name << " " << findParamSpec(id).name;
        }
        EXPECT_EQ(wiring.spy->count(NqMessages::kSetKit), 0) << row.name;
        EXPECT_EQ(c.loadedPresetName, row.name);
    }
}

TEST_F(PresetFiles, SnareCrackIsANoiseLayerBuiltFromTheSampleLayerDefaults)
{
    installFactoryPresets(profile.presets(), 0);
    PalvoroNQController& c = *wiring.controller;
    ASSERT_TRUE(c.readPresetFile(
        pathToUtf8(profile.presets() / "Snare" / ("Crack" + std::string(kPresetExtension))),
        "Snare/Crack"));
    const auto a = [](int slot) { return layerParamId(0, slot); };
    EXPECT_EQ(plain(a(LayerSlot::kSource)), 2.0);
    EXPECT_EQ(plain(a(LayerSlot::kHold)), 0.0);
    EXPECT_FALSE(isNormalizedOn(value(a(LayerSlot::kHold)))); // 0 ms, not "Full"
    EXPECT_NEAR(plain(a(LayerSlot::kDecay)), 40.0, 1e-6);
    EXPECT_FALSE(isNormalizedOn(value(a(LayerSlot::kDecay)))); // not "Natural"
    EXPECT_EQ(plain(a(LayerSlot::kChoke)), 0.0);
    // Everything the builder does not set is a Sample layer's default (layer C's), not A's.
    for (const int slot :
         {LayerSlot::kPan, LayerSlot::kTune, LayerSlot::kAttack, LayerSlot::kHp, LayerSlot::kLp,
          LayerSlot::kVelRange, LayerSlot::kInvert, LayerSlot::kNudge, LayerSlot::kMute,
          LayerSlot::kToneStart, LayerSlot::kToneEnd, LayerSlot::kPitchTime, LayerSlot::kPitchCurve,
          LayerSlot::kToneDrive})
        EXPECT_NEAR(value(a(slot)), defaultNormalized(layerParamId(2, slot)), 1e-9) << slot;
}

TEST_F(PresetFiles, KickReplaceTurnsLayerCOnWithoutASample)
{
    installFactoryPresets(profile.presets(), 0);
    PalvoroNQController& c = *wiring.controller;
    wiring.clearRecords();
    ASSERT_TRUE(c.readPresetFile(
        pathToUtf8(profile.presets() / "Kick" / ("Replace" + std::string(kPresetExtension))),
        "Kick/Replace"));
    EXPECT_EQ(plain(ParamIds::kMode), 1.0);
    EXPECT_EQ(plain(layerParamId(2, LayerSlot::kEnabled)), 1.0);
    EXPECT_EQ(plain(layerParamId(2, LayerSlot::kSource)), 0.0);
    EXPECT_EQ(c.kitState, KitState{});
    EXPECT_EQ(wiring.spy->count(NqMessages::kSetKit), 0);
}

} // namespace

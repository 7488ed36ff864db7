// The editor page's own functions on the plug-in's controller, served through the headless
// browser host: argument reading, binding order, meta, the stored size, base64, meters and
// information from synthetic meter blocks. (The desktop's services behind them, dialogs, links,
// keys and an open editor's size, are in test_nq_bindings_desktop.)

#include "support/BindingsFixture.h"
#include "support/EditorFunctions.h"

#include "core/Base64.h"
#include "plugin/MeterSnapshot.h"
#include "ui/EditorServices.h"
#include "ui/UiSize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using namespace Steinberg;
using namespace bindingsfixture;

// ---- Arguments ---------------------------------------------------------------------------

TEST(NqBindingsArguments, ReadersTakeTheirTypesAndSaturatePageNumbers)
{
    using PalvoroNQ::boolArg;
    using PalvoroNQ::flagArg;
    using PalvoroNQ::intArg;
    using PalvoroNQ::stringArg;
    const double inf = std::numeric_limits<double>::infinity();
    // One argument with what three readers make of it. The default of 7 is no row's number, so a 7
    // under intValue means that the argument was not taken as a number.
    struct Row
    {
        const char* name;
        json arg;
        std::int32_t intValue; // intArg with default 7
        std::int32_t flagValue;
        bool boolValue; // boolArg with default true
    };
    // Converting an out-of-range double to an integer is undefined in C++, so the large rows need
    // a clamp before the cast. 1ull << 40 is held by the JSON library as an unsigned integer, not
    // a double, and has to saturate as well. Booleans are not numbers to intArg, while flagArg
    // turns them into 1 and 0.
    const Row rows[] = {
        {"integer", 5, 5, 5, true},
        {"fraction truncated", 2.9, 2, 2, true},
        {"negative fraction toward zero", -2.9, -2, -2, true},
        {"zero", 0, 0, 0, false},
        {"1e20", 1e20, 2147483647, 2147483647, true},
        {"-1e20", -1e20, -2147483647 - 1, -2147483647 - 1, true},
        {"infinity", inf, 2147483647, 2147483647, true},
        {"unsigned beyond", 1ull << 40, 2147483647, 2147483647, true},
        {"boolean", true, 7, 1, true},
        {"false", false, 7, 0, false},
        {"string", "3", 7, 0, true},
        {"null", nullptr, 7, 0, true},
        {"object", json::object(), 7, 0, true},
    };
    for (const Row& r : rows)
    {
        const json p = json::array({r.arg});
        EXPECT_EQ(intArg(p, 0, 7), r.intValue) << r.name;
        EXPECT_EQ(flagArg(p, 0), r.flagValue) << r.name;
        EXPECT_EQ(boolArg(p, 0, true), r.boolValue) << r.name;
    }
    // Past the end, and parameters that are not an array.
    EXPECT_EQ(intArg(json::array({1}), 1, 7), 7);
    // A key named "0" does not stand in for the first position: parameters that are an object give
    // the default.
    EXPECT_EQ(intArg(json::object({{"0", 1}}), 0, 7), 7);
    EXPECT_EQ(flagArg(json(), 0), 0);
    EXPECT_EQ(stringArg(json::array({"x", 1}), 0), "x");
    EXPECT_EQ(stringArg(json::array({"x", 1}), 1), "");
    EXPECT_EQ(stringArg(json("x"), 0), "");
}

TEST(NqBindingsArguments, PageCallsReadTheirArguments)
{
    Fixture f;
    EXPECT_EQ(f.call("setDrumType", {2.9}), json(true));
    EXPECT_EQ(f.controller->meta.drumType, 2);
    // A string is not refused: it reads as the default 0, so the type stored by the call before is
    // replaced and the answer is still true.
    EXPECT_EQ(f.call("setDrumType", {"5"}), json(true));
    EXPECT_EQ(f.controller->meta.drumType, 0);

    struct Layer
    {
        const char* params;
        std::int32_t selected;
    };
    // (Infinities never arrive as page text: the bridge does not read 1e400; the readers' own
    // table covers them.)
    for (const Layer& row : {Layer{"[7]", 3}, Layer{"[-2]", 0}, Layer{"[1e20]", 3},
                             Layer{"[-1e20]", 0}, Layer{"[2.5]", 2}, Layer{"{}", 0}})
    {
        // Set to 1 before each row because no row expects 1, so a call that changed nothing would
        // be noticed. The index is truncated and then held within 0 to 3: 2.5 gives 2, 7 gives 3
        // and -2 gives 0.
        f.controller->selectedLayer = 1;
        EXPECT_EQ(f.callRaw("setSelectedLayer", row.params), json(true)) << row.params;
        EXPECT_EQ(f.controller->selectedLayer, row.selected) << row.params;
    }

    EXPECT_EQ(f.call("setKeepDetection", {1}), json(true));
    // "yes" is neither a number nor a boolean, so it reads as false, and the answer shows the
    // value that was taken.
    EXPECT_EQ(f.call("setKeepDetection", {"yes"}), json(false));
    EXPECT_EQ(f.call("setInstanceLabel", {"Kick In"}), json(true));
    EXPECT_EQ(f.controller->meta.label, "Kick In");

    // Starts from false, so that the call without an argument is seen to turn the flag on.
    PalvoroNQController::writeCopySamplesFlag(false);
    EXPECT_EQ(f.call("setCopySamples"), json(true));
    EXPECT_TRUE(PalvoroNQController::readCopySamplesFlag());
    EXPECT_EQ(f.call("setCopySamples", {false}), json(false));

    // Surplus arguments, a layer past the last one and a negative argument are all answered
    // instead of failing the call.
    EXPECT_EQ(f.call("getPluginVersion", {1, "x"}), json("1.0.0.0"));
    EXPECT_EQ(f.call("clearLayerSample", {9}), json(true));
    EXPECT_TRUE(f.call("getResetValue", {-1})->is_number());
}

TEST(NqBindingsArguments, ResultObjectCarriesOnlyFailureTexts)
{
    EXPECT_EQ(PalvoroNQ::okErrorResult(true, "ignored"), json({{"ok", true}}));
    EXPECT_EQ(PalvoroNQ::okErrorResult(false, ""), json({{"ok", false}}));
    // 0xFF occurs nowhere in UTF-8 and the JSON library throws by default when it writes such
    // text, so the byte is replaced by U+FFFD, which is EF BF BD.
    EXPECT_EQ(PalvoroNQ::okErrorResult(false, "bad \xff path"),
              json({{"ok", false}, {"error", "bad \xEF\xBF\xBD path"}}));
}

TEST(NqBindingsLearn, LearnFunctionsAnswerTheRunsStatus)
{
    Fixture f;
    EXPECT_EQ(f.call("learnStatus"), json({{"active", false}, {"analysed", false}, {"count", 0}}));
    EXPECT_EQ(f.call("learnStart"), json(true));
    EXPECT_EQ((*f.call("learnStatus"))["active"], true);
    // No argument: hit -1, which no run has, and still the status.
    EXPECT_EQ((*f.call("learnRelabel"))["active"], true);
    // Stopping answers with the status object, not with a boolean as starting does.
    const json stopped = *f.call("learnStop");
    EXPECT_EQ(stopped["active"], false);
    EXPECT_EQ(stopped["count"], 0);
    // The run ended with a count of 0, so applying is refused, while forgetting and cancelling
    // answer true even with no run active.
    EXPECT_EQ(f.call("learnApply"), json(false));
    EXPECT_EQ(f.call("learnForget"), json(true));
    EXPECT_EQ(f.call("learnCancel"), json(true));
}

// The names in the order their stubs reach the page.
TEST(NqBindingsOrder, FunctionsAreBoundInTableOrder)
{
    Fixture f;
    // The comparison covers order as well as names, so a function that is added or moved must be
    // added or moved in the expected list too.
    EXPECT_EQ(editorfixtures::stubFunctionNames(f.web->texts(HeadlessWebview::Op::AddInitScript)),
              editorfixtures::kEditorFunctionNames);
}

// ---- Size functions without an open editor -----------------------------------------------

TEST(NqBindingsSize, WithoutAnOpenEditorTheStoredSizeIsAnsweredAndChangesAreRefused)
{
    Fixture f;
    // The size is stored on the controller and no view exists, so the values below must come from
    // that stored state.
    PalvoroNQ::storeUiSize(f.controller.get(), {PalvoroNQ::kUiModeFixed, 1.25, 1400, 820});
    const json size = *f.call("getUiSize");
    EXPECT_EQ(size["resizable"], false);
    EXPECT_EQ(size["fitScale"], 2.0);
    EXPECT_EQ(size["mode"], "fixed");
    EXPECT_EQ(size["scale"], 1.25);
    EXPECT_EQ(size["autoScale"], 1.25);
    EXPECT_EQ(size["width"], 1400);
    EXPECT_EQ(size["height"], 820);
    EXPECT_EQ(size["maxWidth"], PalvoroNQ::maxLogicalWidth(1.25));
    EXPECT_EQ(size["kind"], "reflow");
    EXPECT_EQ(size["presets"], json({0.75, 1.0, 1.25, 1.5, 1.75, 2.0}));
    EXPECT_EQ(size["minWidth"], 1180);
    EXPECT_EQ(size["defaultHeight"], 780);

    // "auto" and 1.5 are well formed and are refused here for want of an open editor; the empty
    // and null parameters carry no scale at all.
    for (const json& p : {json::array({"auto"}), json::array({1.5}), json::array(), json()})
        EXPECT_EQ(f.call("setUiScale", p), json(false)) << p;
    for (const json& p : {json::array({1500.5, 900.4}), json::array({100001, 900}),
                          json::array({1500}), json::array({"1500", 900})})
        EXPECT_EQ(f.call("setWindowSize", p), json(false)) << p;
}

// ---- Base64 --------------------------------------------------------------------------------

TEST(NqBindingsBase64, DecodesDigitsAndSkipsEverythingElse)
{
    using Bytes = std::vector<std::uint8_t>;
    // Each digit adds six bits and a byte leaves once eight are there. "aGk" gives 18 bits, so
    // 0x68 and 0x69 come out and two bits are dropped; "a" alone gives six bits and no byte. "="
    // does not end the text, and "-" is skipped, not read as a digit of the URL alphabet.
    const std::pair<const char*, Bytes> rows[] = {
        {"aGk=", {0x68, 0x69}},
        {"a G\r\nk=", {0x68, 0x69}},
        {"aGk", {0x68, 0x69}},
        {"a", {}},
        {"", {}},
        {"TWFu", {'M', 'a', 'n'}},
        {"T!W*F-u", {'M', 'a', 'n'}},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
        {"=a=G=k=", {0x68, 0x69}},
    };
    for (const auto& [text, bytes] : rows)
        EXPECT_EQ(PalvoroNQ::base64Decode(text), bytes) << text;
}

// ---- Meters and information ----------------------------------------------------------------

NqUiSnapshot block()
{
    NqUiSnapshot b{};
    b.format = kNqUiSnapshotFormat;
    b.sampleRate = 48000.0f;
    b.sliceSeconds = 256.0f / 48000.0f;
    b.lookahead = 64;
    // The peaks are in decibels, so a zero left by the initialiser would be louder than the -6.5 a
    // test looks for. -200 is the value the meters report when there is no signal.
    for (float* p : {&b.inPeakDb[0], &b.inPeakDb[1], &b.outPeakDb[0], &b.outPeakDb[1],
                     &b.truePeakDb, &b.detectorPeakDb})
        *p = -200.0f;
    return b;
}

// Folds one block into the controller's meters under their mutex, which is released on return,
// before a test polls. ASSERT_TRUE returns from this helper alone, so a refused block fails the
// test without stopping its body.
void deliver(PalvoroNQController& c, const NqUiSnapshot& b)
{
    std::lock_guard<std::mutex> lock(c.meterMutex);
    float rate = 0.0f;
    ASSERT_TRUE(PalvoroNQ::foldMeterBlock(c.meters, &b, sizeof b, rate));
}

TEST(NqBindingsMeters, BeforeAnyBlock)
{
    Fixture f;
    // Before the first block the lists are present but empty and the four layers are there, while
    // "scope" is absent altogether.
    const json m = *f.call("getNqMeters");
    EXPECT_EQ(m["fresh"], false);
    EXPECT_EQ(m["fs"], 0.0);
    EXPECT_EQ(m["in"], json({-200.0, -200.0}));
    EXPECT_EQ(m["tp"], -200.0);
    EXPECT_EQ(m["hits"], 0);
    EXPECT_EQ(m["armed"], -1);
    for (const char* list : {"smin", "smax", "sdet", "smask", "sgate", "hitList"})
        EXPECT_EQ(m[list], json::array()) << list;
    EXPECT_FALSE(m.contains("scope"));
    EXPECT_EQ(m["layers"].size(), 4u);
}

TEST(NqBindingsMeters, BlocksBetweenTwoPollsAndTheStalePollAfter)
{
    Fixture f;
    const float inLeft[] = {-20.0f, -6.5f, -12.0f};
    const int hits[] = {2, 0, 1};
    // The values differ per block so that each way of folding shows: hits add up to 2 + 0 + 1 = 3,
    // the peak is the middle block's -6.5, and flags, totalHits and now are the last block's.
    for (int i = 0; i < 3; ++i)
    {
        NqUiSnapshot b = block();
        b.flags = 0x400 + i;
        b.inPeakDb[0] = inLeft[i];
        b.hits = hits[i];
        b.lateHits = 1;
        b.totalHits = 10 + i;
        b.now = 4096 * (i + 1);
        b.sliceCount = 2;
        // Two slices of 256 samples make 512, so each block starts where the one before ended and
        // the joined list keeps the first block's start, 0.
        b.firstSlice = 512 * i;
        for (int s = 0; s < 2; ++s)
        {
            // Runs 0, -0.1 and so on to -0.5 over the six slices, so the last entry of "smin" also
            // shows that they were joined in order.
            b.sliceMin[s] = -0.1f * static_cast<float>(2 * i + s);
            b.sliceMax[s] = 0.25f;
            b.sliceDetectorDb[s] = -30.0f;
            b.sliceMaskDb[s] = -60.0f;
        }
        b.slotState[2] = 5;
        b.sampleRefs[2] = 3;
        // The middle block alone carries a hit and a scope capture, so both have to outlast a
        // later block that has neither.
        if (i == 1)
        {
            b.hitCount = 1;
            b.hitRecords[0].onset = 480;
            b.hitRecords[0].onsetFraction = 0.25f;
            b.hitRecords[0].levelDb = -9.0f;
            b.hitRecords[0].velocity = 100.0f;
            // The top bit makes this negative as an int32_t. The page must get the unsigned
            // 2147483649, as checked below.
            b.hitRecords[0].flags = static_cast<int32_t>(0x80000001u);
            b.scopeSeq = 7;
            b.scopeLength = 3;
            b.scopePre = 1;
            b.scopeCorrelation = 0.5f;
            b.scopePolarity = -1;
            b.scopeOriginal[1] = 0.5f;
            b.scopeLayers[2] = -0.25f;
        }
        deliver(*f.controller, b);
    }
    // The armed layer is read from the controller, not from a block; it is -1 until one is set.
    f.controller->recordArm = 1;

    const json m = *f.call("getNqMeters");
    EXPECT_EQ(m["fresh"], true);
    EXPECT_EQ(m["hits"], 3);
    EXPECT_EQ(m["late"], 3);
    EXPECT_EQ(m["in"][0], -6.5);
    EXPECT_EQ(m["flags"], 0x402);
    EXPECT_EQ(m["totalHits"], 12);
    EXPECT_EQ(m["now"], 3 * 4096);
    EXPECT_EQ(m["armed"], 1);
    EXPECT_EQ(m["fs"], 48000.0);
    EXPECT_EQ(m["layers"][2],
              json({{"active", 0}, {"missing", 0}, {"polarity", 0}, {"samples", 3}, {"state", 5}}));
    EXPECT_EQ(m["firstSlice"], 0);
    ASSERT_EQ(m["smin"].size(), 6u);
    for (const char* list : {"smax", "sdet", "smask"})
        EXPECT_EQ(m[list].size(), 6u) << list;
    EXPECT_FLOAT_EQ(m["smin"][5].get<float>(), -0.5f);
    ASSERT_EQ(m["hitList"].size(), 1u);
    // The whole onset and its fraction arrive as one number: 480 + 0.25.
    EXPECT_EQ(m["hitList"][0][0], 480.25);
    EXPECT_EQ(m["hitList"][0][2], 100.0);
    EXPECT_EQ(m["hitList"][0][6], 0x80000001u);
    ASSERT_TRUE(m.contains("scope"));
    // The scope's words come from the last block, which repeats the capture's.
    EXPECT_EQ(m["scope"]["orig"], json({0.0, 0.5, 0.0}));
    EXPECT_EQ(m["scope"]["layers"], json({0.0, 0.0, -0.25}));

    // Nothing arrived since: the last block again, with nothing to add.
    const json stale = *f.call("getNqMeters");
    // The first poll used up what had been gathered: sums are back at 0, peaks at -200 and lists
    // empty, while the sample rate and the flags stay known.
    EXPECT_EQ(stale["fresh"], false);
    EXPECT_EQ(stale["fs"], 48000.0);
    EXPECT_EQ(stale["flags"], 0x402);
    EXPECT_EQ(stale["hits"], 0);
    EXPECT_EQ(stale["in"], json({-200.0, -200.0}));
    EXPECT_EQ(stale["det"], -200.0);
    for (const char* list : {"smin", "sgate", "hitList"})
        EXPECT_EQ(stale[list], json::array()) << list;
    EXPECT_FALSE(stale.contains("scope"));
}

TEST(NqBindingsInfo, ModelAndSlotsKeyByKey)
{
    Fixture f;
    json info = *f.call("getNqInfo");
    EXPECT_EQ(info["learned"], false);
    EXPECT_EQ(info["model"]["template"], false);
    // A model without a coupling answers null, which the page can tell from a measured 0.
    EXPECT_EQ(info["model"]["coupling"], nullptr);
    EXPECT_EQ(info["copySamples"], true);
    EXPECT_EQ(info["userFolder"], PalvoroNQ::documentsFolder());
    EXPECT_EQ(info["kit"][0]["present"], false);

    PalvoroNQ::LearnedModel& model = f.controller->learnedModel;
    model.valid = true;
    model.hasCoupling = true;
    model.coupling = -12.5f;
    // 960 samples at 48000 per second are the 20 ms expected as "windowMs".
    model.fingerprintWindow = 960;
    model.sampleRate = 48000.0;
    PalvoroNQ::KitLayer& layer = f.controller->kitState[1];
    layer.present = true;
    layer.random = true;
    layer.name = "Snare";
    // The page gets totals, not the zones themselves: two zones with 3 and 1 samples are reported
    // as 2 and 4.
    layer.zones.resize(2);
    layer.zones[0].samples.resize(3);
    layer.zones[1].samples.resize(1);
    f.controller->selectedLayer = 1;
    f.controller->loadedPresetName = "Tight";
    info = *f.call("getNqInfo");
    EXPECT_EQ(info["learned"], true);
    EXPECT_EQ(info["model"]["hasTarget"], true);
    EXPECT_EQ(info["model"]["coupling"], -12.5);
    EXPECT_EQ(info["model"]["windowMs"], 20.0);
    EXPECT_EQ(info["kit"][1], json({{"kit", ""},
                                    {"name", "Snare"},
                                    {"present", true},
                                    {"roundRobin", "random"},
                                    {"samples", 4},
                                    {"zones", 2}}));
    EXPECT_EQ(info["selectedLayer"], 1);
    EXPECT_EQ(info["presetName"], "Tight");
}

// A profile folder whose name is not UTF-8.
class BadNameProfile final : public PalvoroNQ::platform::ProfileService
{
  public:
    // The folder's text is handed back byte for byte, invalid bytes included.
    explicit BadNameProfile(std::string root) : root(std::move(root)) {}
    std::string profileFolder() const override { return root; }
    std::string localAppDataFolder() const override { return {}; }
    std::string root;
};

TEST(NqBindingsInfo, TextsThatAreNotUtf8AreStillAnswered)
{
    Fixture f;
    f.controller->meta.label = "Kick \xC3";
    f.controller->loadedPresetName = "Pre\xFFset";
    f.controller->kitState[0].name = "A\x80";
    // A profile text with a byte no UTF-8 holds, as the system may hand it over.
    const std::string root = PalvoroNQ::pathToUtf8(f.profile.root()) + "/bad\xFE";
    BadNameProfile bad(root);
    PalvoroNQ::platform::setProfileService(&bad);
    const std::optional<json> info = f.call("getNqInfo");
    // Put back before the ASSERT, which returns from the test on failure and would otherwise leave
    // the service set to `bad`, a local that ends with the test.
    PalvoroNQ::platform::setProfileService(&f.profile);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["label"], "Kick \xEF\xBF\xBD");
    EXPECT_EQ((*info)["presetName"], "Pre\xEF\xBF\xBDset");
    EXPECT_EQ((*info)["kit"][0]["name"], "A\xEF\xBF\xBD");
    // The root ends in the four bytes "bad\xFE", so "bad" starts at size - 4. The replacement is
    // longer than the byte it stands for, but it comes after that point and does not move it.
    EXPECT_EQ((*info)["userFolder"].get<std::string>().find("bad\xEF\xBF\xBD"), root.size() - 4);
    // What is stored stays as it was.
    EXPECT_EQ(f.controller->meta.label, "Kick \xC3");
    EXPECT_EQ(f.controller->loadedPresetName, "Pre\xFFset");
}

} // namespace

// The editor's size record: the scale and size rules, frames on a monitor, ui-size.txt, the UISZ
// payload, the process-wide registry, and the controller's state blob that carries the record.
#include "core/StateContainer.h"
#include "host/HostStreams.h"
#include "plugin/PalvoroNQController.h"
#include "support/ProfileOverride.h"
#include "ui/UiSize.h"

#include "support/Portable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace PalvoroNQ;

namespace
{

using Bytes = std::vector<std::uint8_t>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A profile folder of the test's own inside the tests' profile, so that tests running at once
// never share a ui-size.txt.
class OwnProfile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const std::optional<std::string> previous = ProfileOverride::current();
        const std::filesystem::path base =
            previous ? std::filesystem::path(*previous) : std::filesystem::temp_directory_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = base / ("ui-size-" + std::string(info->name()) + "-" +
                         std::to_string(portable::processId()));
        profile.emplace(folder);
    }
    void TearDown() override { profile.reset(); }

    std::filesystem::path filePath() const { return folder / "Documents/PalvoroWJ/ui-size.txt"; }
    void writeFile(const std::string& text) const
    {
        std::filesystem::create_directories(filePath().parent_path());
        std::ofstream(filePath(), std::ios::binary) << text;
    }
    std::string fileBytes() const
    {
        std::ifstream in(filePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path folder;
    std::optional<ProfileOverride> profile;
};

using UiSizeFile = OwnProfile;
using UiSizeRegistryTest = OwnProfile;
using ControllerUiState = OwnProfile;

TEST(UiSizeRules, ScalesAreWholeHundredthsInTheirModesRange)
{
    struct Case
    {
        double in, autoScale, fixedScale;
    };
    const Case cases[] = {
        {1.004, 1.0, 1.0},   {0.745, 0.75, 0.75}, {3.3, 3.25, 2.0}, {2.5, 2.5, 2.0},
        {1.256, 1.26, 1.26}, {0.5, 0.75, 0.75},   {kNan, 1.0, 1.0}, {kInf, 1.0, 1.0},
        {-kInf, 1.0, 1.0},   {0.0, 1.0, 1.0},     {-1.0, 1.0, 1.0}, {1e300, 3.25, 2.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_DOUBLE_EQ(sanitizeUiScale(c.in), c.autoScale);
        EXPECT_DOUBLE_EQ(sanitizeFixedUiScale(c.in), c.fixedScale);
    }

    struct StateCase
    {
        UiSizeState in, out;
    };
    const StateCase states[] = {
        {{0, 3.0, 1320, 780}, {0, 3.0, 1320, 780}},  {{1, 3.0, 1320, 780}, {1, 2.0, 1320, 780}},
        {{7, 3.0, 100, 9000}, {0, 3.0, 1180, 2400}}, // an unknown mode is auto, with its rule
        {{-1, kNan, -5, 0}, {0, 1.0, 1180, 720}},    {{1, 1.5, 5000, 719}, {1, 1.5, 3840, 720}},
    };
    for (const StateCase& c : states)
        EXPECT_EQ(sanitizeUiSize(c.in), c.out) << c.in.mode << " " << c.in.scale;
}

TEST(UiSizeRules, FramesOnAFullHdMonitor)
{
    struct Case
    {
        const char* name;
        UiSizeState state;
        double autoScale;
        std::int32_t workWidth, workHeight;
        UiFrameSize frame;
    };
    const Case cases[] = {
        // 1800 x 960 available: the scale shrinks to fit 1180 x 720, the height to what fits.
        {"auto at 1.5", {0, 1.0, 1320, 780}, 1.5, 1920, 1080, {1.33, 1320, 721, 1756, 959}},
        // The scale stays; the size cannot shrink below the minimum, so the frame overhangs.
        {"fixed at 2.0", {1, 2.0, 1320, 780}, 1.0, 1920, 1080, {2.0, 1180, 720, 2360, 1440}},
        {"auto at 1.0 fits", {0, 2.0, 1320, 780}, 1.0, 1920, 1080, {1.0, 1320, 780, 1320, 780}},
        {"fixed ignores the auto scale",
         {1, 1.25, 1400, 820},
         3.0,
         1920,
         1080,
         {1.25, 1400, 768, 1750, 960}},
        // No monitor information: only the pixel maximum limits the logical size.
        {"no work area", {0, 1.0, 3840, 2400}, 2.0, 0, 0, {2.0, 1920, 1200, 3840, 2400}},
        {"no work area, small", {0, 1.0, 1320, 780}, 3.25, -5, 0, {3.25, 1181, 738, 3838, 2399}},
        // A tiny monitor: the scale never goes below 0.75.
        {"tiny monitor", {0, 1.0, 1320, 780}, 1.0, 300, 200, {0.75, 1180, 720, 885, 540}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const UiFrameSize frame = frameForState(c.state, c.autoScale, c.workWidth, c.workHeight);
        EXPECT_NEAR(frame.scale, c.frame.scale, 1e-12);
        EXPECT_EQ(frame.logicalWidth, c.frame.logicalWidth);
        EXPECT_EQ(frame.logicalHeight, c.frame.logicalHeight);
        EXPECT_EQ(frame.pixelWidth, c.frame.pixelWidth);
        EXPECT_EQ(frame.pixelHeight, c.frame.pixelHeight);
    }

    EXPECT_NEAR(fitScaleFor(1920, 1080), 1.33, 1e-12);
    EXPECT_NEAR(fitScaleFor(0, 0), 3.25, 1e-12) << "no information: the pixel maximum";
    EXPECT_NEAR(fitScaleFor(500, 500), 0.32, 1e-12);
    EXPECT_EQ(maxLogicalWidth(1.5), 2560);
    EXPECT_EQ(maxLogicalHeight(1.5), 1600);
    EXPECT_EQ(maxLogicalWidth(0.75), 3840);
    EXPECT_EQ(availableUiExtent(100), 1);
    EXPECT_EQ(availableUiExtent(0), 0);
    // 0.29 x 100 is a hair below 29 in doubles; the tolerance keeps the step.
    EXPECT_NEAR(floorToHundredth(0.29), 0.29, 1e-12);
    EXPECT_NEAR(floorToHundredth(0.2999), 0.29, 1e-12);
}

TEST(UiSizeRules, FileLinesParseOnlyWhenWholeAndInRange)
{
    struct Case
    {
        std::string line;
        std::optional<UiSizeState> state; // none: refused, the state unchanged
    };
    const Case cases[] = {
        {"fixed 150 1400 900", UiSizeState{1, 1.5, 1400, 900}},
        {"auto 80 100 99999", UiSizeState{0, 0.8, 1180, 2400}},
        {"fixed 300 1320 780\r", UiSizeState{1, 2.0, 1320, 780}},
        {"  auto\t125  1500 900 trailing words", UiSizeState{0, 1.25, 1500, 900}},
        {"fixed 100000 1 100000", UiSizeState{1, 2.0, 1180, 2400}},
        {"fixed 150 1400", std::nullopt},
        {"Fixed 150 1400 900", std::nullopt},
        {"fixed 0 1400 900", std::nullopt},
        {"fixed 100001 1400 900", std::nullopt},
        {"fixed 150 1400x 900", std::nullopt},
        {"fixed -150 1400 900", std::nullopt},
        {"fixed 150 1400 99999999999999999999999", std::nullopt},
        {"fixed 1.5 1400 900", std::nullopt},
        {"fixed 150 1400 0x3", std::nullopt},
        {std::string("fixed 150 1400\0x 900", 20), std::nullopt},
        {"fixed\v150 1400 900 1", std::nullopt},
        {"", std::nullopt},
        {"\r\n\t ", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.line));
        const UiSizeState before{1, 1.75, 2000, 1000};
        UiSizeState state = before;
        EXPECT_EQ(parseUiSizeText(c.line, state), c.state.has_value());
        EXPECT_EQ(state, c.state.value_or(before));
    }

    EXPECT_EQ(formatUiSizeLine({1, 1.25, 1500, 900}), "fixed 125 1500 900\n");
    EXPECT_EQ(formatUiSizeLine({5, 9.0, 10, 10000}), "auto 325 1180 2400\n");
    EXPECT_EQ(formatUiSizeLine({0, kNan, 1320, 780}), "auto 100 1320 780\n");
}

TEST_F(UiSizeFile, WrittenLineReadsBackAndDamagedFilesGiveTheDefaults)
{
    EXPECT_EQ(readUiSizeFile(), UiSizeState{}) << "no file yet";
    writeUiSizeFile({1, 1.25, 1400, 820});
    EXPECT_EQ(fileBytes(), portable::withSystemLineEnds("fixed 125 1400 820\n"));
    EXPECT_EQ(readUiSizeFile(), (UiSizeState{1, 1.25, 1400, 820}));

    struct Case
    {
        std::string text;
        UiSizeState state;
    };
    const Case cases[] = {
        {"fixed 150 1400 900\r\n", {1, 1.5, 1400, 900}},
        {"auto 200 2000 1200", {0, 2.0, 2000, 1200}}, // no line end
        {"", {}},
        {"\nfixed 150 1400 900\n", {}}, // only the first line counts
        {"fixed 150\n1400 900\n", {}},
        {std::string(1 << 20, 'x') + " 1 1 1\n", {}},
        {std::string("\0\0\0\0", 4), {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
        writeFile(c.text);
        EXPECT_EQ(readUiSizeFile(), c.state);
    }

    // A folder where the file should be: reading gives the defaults, writing does nothing.
    std::filesystem::remove(filePath());
    std::filesystem::create_directories(filePath());
    EXPECT_EQ(readUiSizeFile(), UiSizeState{});
    writeUiSizeFile({1, 1.5, 1400, 900});
    EXPECT_TRUE(std::filesystem::is_directory(filePath()));

    // A pipe there: the defaults at once, without waiting for a writer (Windows' folders hold no
    // pipes).
    std::filesystem::remove_all(filePath());
    if (portable::kHasNamedPipes)
    {
        ASSERT_TRUE(portable::makeNamedPipe(filePath()));
        EXPECT_EQ(readUiSizeFile(), UiSizeState{});
    }
}

TEST_F(UiSizeFile, WithoutAProfileThereIsNoFile)
{
    // The profile is USERPROFILE, else HOME.
    const portable::ScopedEnv noProfile("USERPROFILE", std::nullopt), noHome("HOME", std::nullopt);
    EXPECT_EQ(uiSizeFilePath(), "");
    EXPECT_EQ(readUiSizeFile(), UiSizeState{});
    writeUiSizeFile({1, 1.5, 1400, 900}); // nothing to write to, and no failure
}

Bytes payload(std::uint32_t mode, std::uint32_t percent, std::uint32_t width, std::uint32_t height)
{
    StateWriter writer;
    for (std::uint32_t v : {mode, percent, width, height})
        writer.putU32(v);
    return writer.take();
}

TEST(UiSizeChunk, PayloadsReadOnlyWithAValidModeAndPositiveValues)
{
    EXPECT_EQ(writeUiSizeChunk({1, 1.25, 1400, 820}), payload(1, 125, 1400, 820));
    EXPECT_EQ(writeUiSizeChunk({3, 9.0, 1, 99999}), payload(0, 325, 1180, 2400));
    EXPECT_EQ(writeUiSizeChunk(UiSizeState{}).size(), kUiSizeChunkBytes);

    const std::uint32_t minusOne = 0xFFFFFFFFu;
    const std::uint32_t mostNegative = 0x80000000u;
    struct Case
    {
        const char* name;
        Bytes bytes;
        std::optional<UiSizeState> state;
    };
    Bytes longer = payload(0, 150, 1500, 900);
    longer.insert(longer.end(), {1, 2, 3});
    Bytes shorter = payload(0, 150, 1500, 900);
    shorter.pop_back();
    const Case cases[] = {
        {"fixed, clamped", payload(1, 300, 100, 5000), UiSizeState{1, 2.0, 1180, 2400}},
        {"auto", payload(0, 150, 1500, 900), UiSizeState{0, 1.5, 1500, 900}},
        {"longer", longer, UiSizeState{0, 1.5, 1500, 900}},
        {"largest values", payload(0, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF),
         UiSizeState{0, 3.25, 3840, 2400}},
        {"15 bytes", shorter, std::nullopt},
        {"empty", {}, std::nullopt},
        {"mode 2", payload(2, 150, 1500, 900), std::nullopt},
        {"mode -1", payload(minusOne, 150, 1500, 900), std::nullopt},
        {"percent 0", payload(0, 0, 1500, 900), std::nullopt},
        {"percent -1", payload(0, minusOne, 1500, 900), std::nullopt},
        {"width 0", payload(0, 150, 0, 900), std::nullopt},
        {"width negative", payload(1, 150, mostNegative, 900), std::nullopt},
        {"height -1", payload(1, 150, 1500, minusOne), std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const UiSizeState before{1, 1.75, 2000, 1000};
        UiSizeState state = before;
        // Each payload in a buffer of exactly its size, so that a read past it shows under ASan.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        EXPECT_EQ(readUiSizeChunk(c.bytes.empty() ? nullptr : exact.get(), c.bytes.size(), state),
                  c.state.has_value());
        EXPECT_EQ(state, c.state.value_or(before));
    }
    UiSizeState state;
    EXPECT_FALSE(readUiSizeChunk(nullptr, 16, state));
}

// Distinct addresses to key the registry with; only their addresses are used.
const PalvoroNQController* fakeController(int i)
{
    static char storage[4];
    return reinterpret_cast<const PalvoroNQController*>(&storage[i]);
}
NqEditorView* fakeView(int i)
{
    static char storage[4];
    return reinterpret_cast<NqEditorView*>(&storage[i]);
}

TEST_F(UiSizeRegistryTest, EntriesLiveFromRegistrationToEraseAndFallBackToTheFile)
{
    UiSizeRegistry& registry = UiSizeRegistry::instance();
    const PalvoroNQController* a = fakeController(0);
    const PalvoroNQController* b = fakeController(1);
    UiSizeState state;

    // Unregistered: nothing is kept, and the file is read on every call.
    EXPECT_FALSE(registry.copyEntry(a, state));
    registry.store(a, {1, 1.5, 1400, 900});
    registry.setView(a, fakeView(0));
    EXPECT_EQ(registry.findView(a), nullptr);
    EXPECT_EQ(uiSizeFor(a), UiSizeState{});
    writeFile("fixed 150 1400 900\n");
    EXPECT_EQ(uiSizeFor(a), (UiSizeState{1, 1.5, 1400, 900}));
    writeFile("auto 125 1500 800\n");
    EXPECT_EQ(uiSizeFor(a), (UiSizeState{0, 1.25, 1500, 800}));

    // Registration takes the file's state; a second one changes nothing, whatever the file says.
    registerUiSize(a);
    ASSERT_TRUE(registry.copyEntry(a, state));
    EXPECT_EQ(state, (UiSizeState{0, 1.25, 1500, 800}));
    registry.setView(a, fakeView(0));
    writeFile("fixed 200 2000 1000\n");
    registerUiSize(a);
    EXPECT_EQ(uiSizeFor(a), (UiSizeState{0, 1.25, 1500, 800}));
    EXPECT_EQ(registry.findView(a), fakeView(0));

    // Stores are sanitised and keep the view; entries are separate per controller.
    registerUiSize(b);
    storeUiSize(a, {1, 3.0, 100, 100});
    EXPECT_EQ(uiSizeFor(a), (UiSizeState{1, 2.0, 1180, 720}));
    EXPECT_EQ(uiSizeFor(b), (UiSizeState{1, 2.0, 2000, 1000}));
    EXPECT_EQ(registry.findView(a), fakeView(0));
    EXPECT_EQ(registry.findView(b), nullptr);

    // Only the view that is attached can be detached.
    registry.detachView(a, fakeView(1));
    EXPECT_EQ(registry.findView(a), fakeView(0));
    registry.detachView(a, fakeView(0));
    EXPECT_EQ(registry.findView(a), nullptr);

    unregisterUiSize(a);
    EXPECT_FALSE(registry.copyEntry(a, state));
    EXPECT_EQ(uiSizeFor(a), (UiSizeState{1, 2.0, 2000, 1000})) << "the file again";
    unregisterUiSize(b);
    unregisterUiSize(b);
    EXPECT_FALSE(registry.copyEntry(b, state));
}

// ---- The controller's state blob ------------------------------------------------------------

Bytes saveState(PalvoroNQController& controller)
{
    auto stream = nqhost::MemoryStream::create();
    EXPECT_EQ(controller.getState(stream.get()), Steinberg::kResultOk);
    return stream->bytes();
}

void loadState(PalvoroNQController& controller, const Bytes& bytes)
{
    auto stream = nqhost::MemoryStream::create(bytes);
    EXPECT_EQ(controller.setState(stream.get()), Steinberg::kResultOk);
}

TEST_F(ControllerUiState, FreshStateHoldsSizeViewAndPresetInOrderAndReadsBack)
{
    writeFile("fixed 125 1400 820\n");
    Steinberg::IPtr<PalvoroNQController> controller = Steinberg::owned(new PalvoroNQController());
    ASSERT_EQ(controller->initialize(nullptr), Steinberg::kResultOk);

    const Bytes blob = saveState(*controller);
    std::uint32_t version = 0;
    std::vector<StateChunk> chunks;
    ASSERT_TRUE(readStateContainer(blob, kControllerStateMagic, version, chunks));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].id, kChunkUiSize);
    EXPECT_EQ(chunks[0].bytes, payload(1, 125, 1400, 820)) << "the size the registry took";
    EXPECT_EQ(chunks[1].id, kChunkView);
    EXPECT_EQ(chunks[1].bytes, Bytes(4, 0));
    EXPECT_EQ(chunks[2].id, kChunkPreset);
    EXPECT_EQ(chunks[2].bytes, Bytes(8, 0));
    for (const StateChunk& chunk : chunks)
        EXPECT_EQ(chunk.version, 1u);

    loadState(*controller, blob);
    EXPECT_EQ(saveState(*controller), blob);

    // A project's size replaces the registered one; damaged payloads are ignored.
    const auto withSize = [](const Bytes& size) {
        return writeStateContainer(kControllerStateMagic, 1, {{kChunkUiSize, 1, size}});
    };
    loadState(*controller, withSize(payload(0, 150, 2000, 1000)));
    EXPECT_EQ(uiSizeFor(controller.get()), (UiSizeState{0, 1.5, 2000, 1000}));
    for (const Bytes& damaged : {payload(2, 150, 1500, 900), payload(0, 0, 1500, 900),
                                 payload(0, 150, 0xFFFFFFFF, 900), Bytes(15, 1)})
        loadState(*controller, withSize(damaged));
    EXPECT_EQ(uiSizeFor(controller.get()), (UiSizeState{0, 1.5, 2000, 1000}));

    // After terminate the controller's size comes from the file again.
    controller->terminate();
    EXPECT_EQ(uiSizeFor(controller.get()), (UiSizeState{1, 1.25, 1400, 820}));
}

} // namespace

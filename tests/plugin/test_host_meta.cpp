// The controller's meta setters, end to end: the record goes to the processor in one message,
// the project is marked changed, and a drum type sets its parameters afterwards, which reach the
// processor as edits. The setters are C++ calls on the controller object, so processor and
// controller run in-process here, wired as a host wires them. Also the one-time copy of the
// earlier user folder, which the controller's initialize runs in the loaded bundle.
#include "support/InProcessPlugin.h"
#include "support/ProfileOverride.h"
#include "host/TestHost.h"
#include "model/InstanceMeta.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/PalvoroNQProcessor.h"
#include "model/ParamIds.h"
#include "model/ParamTable.h"
#include "core/StateContainer.h"
#include "core/UserFolder.h"

#include "pluginterfaces/vst/ivstmessage.h"
#include "protocol/NqMessages.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace PalvoroNQ;
using nqhost::ComponentHandler;
using Kind = nqhost::ComponentHandler::Kind;

namespace
{

using WiringOptions = inproc::PairOptions;

// The controller's messages pass the recorder on their way to the processor, and the processor's
// state is read into the controller, as a host does after creating them.
class Wiring : public inproc::PluginPair
{
  public:
    explicit Wiring(WiringOptions options = {}) : PluginPair(asHostDoes(options)) {}

    // The edits the controller reported, handed to the processor in its next block.
    void deliverEdits()
    {
        std::array<std::pair<ParamID, double>, ComponentHandler::kMaxPending> edits{};
        const int n = handler->takePendingEdits(edits);
        for (int i = 0; i < n; ++i)
            block.inputChanges().add(edits[static_cast<std::size_t>(i)].first, 0,
                                     edits[static_cast<std::size_t>(i)].second);
        block.fillInputs(0.0);
        ASSERT_EQ(processor->process(block.prepare()), kResultOk);
        block.finish();
    }

    // The META record of the processor's state blob.
    std::optional<InstanceMeta> processorStateMeta()
    {
        auto state = nqhost::MemoryStream::create();
        if (processor->getState(state.get()) != kResultOk)
            return std::nullopt;
        std::uint32_t version = 0;
        std::vector<StateChunk> chunks;
        InstanceMeta meta;
        const StateChunk* chunk = nullptr;
        if (!readStateContainer(state->bytes(), kProcessorStateMagic, version, chunks) ||
            (chunk = findStateChunk(chunks, kChunkMeta)) == nullptr ||
            !readInstanceMeta(chunk->bytes, meta))
            return std::nullopt;
        return meta;
    }

    std::optional<InstanceMeta> sentMeta(std::size_t index) const
    {
        InstanceMeta meta;
        if (index >= recorder->messages.size() ||
            !readInstanceMeta(recorder->messages[index].binary(NqMessages::kMeta), meta))
            return std::nullopt;
        return meta;
    }

    nqhost::ProcessBlock block{{2}, {2}, 64};

  private:
    static WiringOptions asHostDoes(WiringOptions options)
    {
        options.readProcessorState = true;
        options.activate = true;
        return options;
    }
};

constexpr ParamID kDrumParams[] = {ParamIds::kMidiNote, ParamIds::kDetectHp, ParamIds::kDetectLp};
constexpr std::uint64_t kControllerSeed = 0x0102030405060708ull;

// What the controller's record holds before a setter runs: everything unlike the defaults, so
// that a setter that sends a partial or stale record shows.
void giveControllerAKnownRecord(PalvoroNQController& controller)
{
    controller.meta = InstanceMeta{4, "Tom rack", kControllerSeed, true};
}

TEST(MetaSetters, DrumTypeSendsTheRecordThenSetsItsParameters)
{
    struct Case
    {
        std::int32_t type;
        std::int32_t stored;
        bool setsParams;
        double note, highPassHz, lowPassHz; // plain values, when setsParams
    };
    const Case cases[] = {
        {1, 1, true, 36, 30, 300}, {2, 2, true, 38, 150, 20000}, {3, 3, true, 50, 120, 600},
        {7, 7, true, 41, 50, 300}, {9, 7, true, 41, 50, 300},    {0, 0, false, 0, 0, 0},
        {-1, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("type " + std::to_string(c.type));
        Wiring w;
        const std::uint64_t processorSeed = w.processor->metaForTesting().seed;
        ASSERT_NE(processorSeed, kControllerSeed);
        giveControllerAKnownRecord(*w.controller);
        // Values no drum type gives, so that type "Other" changing them would show.
        for (ParamID id : kDrumParams)
            w.controller->setParamAndNotify(id, 0.25);
        w.deliverEdits();
        w.handler->clear();

        w.controller->setMetaDrumType(c.type);

        EXPECT_EQ(w.controller->meta, (InstanceMeta{c.stored, "Tom rack", kControllerSeed, true}));
        ASSERT_EQ(w.recorder->messages.size(), 1u);
        EXPECT_EQ(w.recorder->messages[0].id, NqMessages::kSetMeta);
        EXPECT_EQ(w.sentMeta(0), w.controller->meta) << "the whole record, seed included";
        EXPECT_EQ(w.recorder->messages[0].handlerCallsBefore, 0u) << "parameters change after it";

        std::vector<ComponentHandler::Call> expected = {{Kind::SetDirty, 0, 0.0, 1}};
        for (ParamID id : kDrumParams)
        {
            const double value = w.controller->getParamNormalized(id);
            if (c.setsParams)
            {
                expected.push_back({Kind::BeginEdit, id});
                expected.push_back({Kind::PerformEdit, id, value});
                expected.push_back({Kind::EndEdit, id});
            }
            else
            {
                EXPECT_EQ(value, 0.25) << id;
            }
        }
        EXPECT_EQ(w.handler->calls(), expected);
        if (c.setsParams)
        {
            const auto plain = [&](ParamID id)
            { return specToPlain(findParamSpec(id), w.controller->getParamNormalized(id)); };
            EXPECT_NEAR(plain(ParamIds::kMidiNote), c.note, 1e-6);
            EXPECT_NEAR(plain(ParamIds::kDetectHp), c.highPassHz, 1e-6 * c.highPassHz);
            EXPECT_NEAR(plain(ParamIds::kDetectLp), c.lowPassHz, 1e-6 * c.lowPassHz);
        }

        w.deliverEdits();
        for (ParamID id : kDrumParams)
            EXPECT_NEAR(w.processor->parameterValue(id), w.controller->getParamNormalized(id), 1e-6)
                << id;
        EXPECT_EQ(w.processorStateMeta(), (InstanceMeta{c.stored, "Tom rack", processorSeed, true}))
            << "the processor keeps its own seed";
    }
}

TEST(MetaSetters, KeepDetectionAndLabelSendTheRecordAndChangeNoParameter)
{
    const std::string euro = "\xE2\x82\xAC";     // 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E"; // 4 bytes
    std::string euros, clefs;
    for (int i = 0; i < 23; ++i)
        euros += euro;
    for (int i = 0; i < 17; ++i)
        clefs += clef;
    const std::string longEuros = euros + "a";       // 70 bytes, byte 64 inside a character
    const std::string longClefs = "a" + clefs + "b"; // 70 bytes, byte 64 inside a character
    const std::string hundred(100, 'x');

    struct Case
    {
        const char* name;
        std::function<void(PalvoroNQController&)> set;
        InstanceMeta expected; // seed 0 here: the controller's seed is checked apart
    };
    const Case cases[] = {
        {"keep off", [](auto& c) { c.setMetaKeepDetection(false); }, {4, "Tom rack", 0, false}},
        {"keep on", [](auto& c) { c.setMetaKeepDetection(true); }, {4, "Tom rack", 0, true}},
        {"short label", [](auto& c) { c.setMetaLabel("Snare top"); }, {4, "Snare top", 0, true}},
        {"empty label", [](auto& c) { c.setMetaLabel(""); }, {4, "", 0, true}},
        {"100 bytes",
         [&](auto& c) { c.setMetaLabel(hundred); },
         {4, hundred.substr(0, 64), 0, true}},
        {"3-byte characters",
         [&](auto& c) { c.setMetaLabel(longEuros); },
         {4, euros.substr(0, 63), 0, true}},
        {"4-byte characters",
         [&](auto& c) { c.setMetaLabel(longClefs); },
         {4, longClefs.substr(0, 61), 0, true}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Wiring w;
        const std::uint64_t processorSeed = w.processor->metaForTesting().seed;
        giveControllerAKnownRecord(*w.controller);

        c.set(*w.controller);

        InstanceMeta expected = c.expected;
        expected.seed = kControllerSeed;
        EXPECT_EQ(w.controller->meta, expected);
        ASSERT_EQ(w.recorder->messages.size(), 1u);
        EXPECT_EQ(w.recorder->messages[0].id, NqMessages::kSetMeta);
        EXPECT_EQ(w.sentMeta(0), expected);
        EXPECT_EQ(w.handler->calls(),
                  (std::vector<ComponentHandler::Call>{{Kind::SetDirty, 0, 0.0, 1}}));
        expected.seed = processorSeed;
        EXPECT_EQ(w.processorStateMeta(), expected);
    }
}

TEST(MetaSetters, MissingMessageObjectPeerOrHandlerCostsOnlyWhatIsMissing)
{
    struct Case
    {
        const char* name;
        WiringOptions options;
        bool messageArrives;
        bool dirtyRecorded;
    };
    const Case cases[] = {
        {"no message object", {.hostContext = false}, false, true},
        {"not connected", {.connect = false}, false, true},
        {"no handler", {.componentHandler = false}, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Wiring w(c.options);
        w.controller->setMetaDrumType(1);
        w.controller->setMetaLabel("Kick in");
        EXPECT_EQ(w.recorder->messages.size(), c.messageArrives ? 2u : 0u);
        EXPECT_EQ(w.handler->count(Kind::SetDirty), c.dirtyRecorded ? 2 : 0);
        EXPECT_EQ(w.handler->count(Kind::PerformEdit), c.options.componentHandler ? 3 : 0);
        // The controller's own record and parameters change whatever the host lacks.
        EXPECT_EQ(w.controller->meta.drumType, 1);
        EXPECT_EQ(w.controller->meta.label, "Kick in");
        EXPECT_NEAR(specToPlain(findParamSpec(ParamIds::kMidiNote),
                                w.controller->getParamNormalized(ParamIds::kMidiNote)),
                    36.0, 1e-6);
        const std::optional<InstanceMeta> processorMeta = w.processorStateMeta();
        ASSERT_TRUE(processorMeta);
        EXPECT_EQ(processorMeta->drumType, c.messageArrives ? 1 : 0);
        EXPECT_EQ(processorMeta->label, c.messageArrives ? "Kick in" : "");
    }
}

// ---- The one-time copy at the controller's start --------------------------------------------

// A fresh profile folder for one test, the old value put back afterwards.
class TemporaryProfile : public ProfileOverride
{
  public:
    TemporaryProfile()
        : ProfileOverride(std::filesystem::temp_directory_path() /
                          ("palvoro-meta-" + std::to_string(portable::processId())))
    {
    }
};

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostMetaStart, ControllerInitializeCopiesTheEarlierFolderOnce)
{
    TemporaryProfile profile;
    const std::filesystem::path earlier = profile.folder / "Documents" / "PalvoroNQ";
    const std::filesystem::path user = profile.folder / "Documents" / "PalvoroWJ";
    std::filesystem::create_directories(earlier);
    std::ofstream(earlier / "ui-size.txt") << "auto 1.25 1320 780\n";

    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    {
        nqhost::Plugin plugin(module);
        ASSERT_TRUE(plugin.ok()) << plugin.error();
        EXPECT_EQ(portable::fromSystemLineEnds(fileText(user / "ui-size.txt")),
                  "auto 1.25 1320 780\n");
        EXPECT_TRUE(std::filesystem::exists(user / kLegacyCopyMarkerName));
    }

    // A later start finds the marker and copies nothing again.
    std::ofstream(earlier / "ui-size.txt") << "fixed 2.0 1320 780\n";
    std::filesystem::remove(user / "ui-size.txt");
    nqhost::Plugin again(module);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(std::filesystem::exists(user / "ui-size.txt"));
}

} // namespace

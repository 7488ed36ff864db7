// Files an earlier version of the plug-in wrote (tests/support/golden/) read back to the same
// parameters, meta record, slots, model, editor size, view and preset record, and what was read
// from them is written as the same bytes again. Where the host's interfaces reach, through the
// loaded bundle; the records the controller and processor keep besides parameters only show
// in-process.
#include "support/golden/GoldenState.h"
#include "support/golden/GoldenWriter.h"

#include "core/StateContainer.h"
#include "core/UserFolder.h"
#include "protocol/NqUiSnapshot.h"
#include "host/TestHost.h"
#include "kit/KitFile.h"
#include "model/NqSettingsMapping.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/PalvoroNQProcessor.h"
#include "protocol/NqMessages.h"
#include "support/Portable.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace PalvoroNQ;
using golden::Bytes;

namespace
{

Bytes fixture(const std::string& name)
{
    const Bytes bytes = golden::readBytes(golden::folder() / name);
    EXPECT_FALSE(bytes.empty()) << name << " is missing";
    return bytes;
}

// The value the controller holds for a parameter of the processor's blob.
double storedValue(ParamID id)
{
    return isTransientParamId(id) ? defaultNormalized(id) : golden::paramValue(id);
}

std::vector<StateChunk> chunksOf(const Bytes& blob, std::uint32_t magic)
{
    std::uint32_t version = 0;
    std::vector<StateChunk> chunks;
    EXPECT_TRUE(readStateContainer(blob, magic, version, chunks));
    return chunks;
}

// The model as the files hold it: golden::model(), whose template is a cosine the C library
// computes, with the template values the file was written with (C libraries differ in the last
// places near the cosine's zeros), which must still be that cosine.
// A fixture's text in the system's line ends.
Bytes systemText(const Bytes& text)
{
    const std::string bytes = portable::withSystemLineEnds(std::string(text.begin(), text.end()));
    return Bytes(bytes.begin(), bytes.end());
}

LearnedModel writtenModel(const StateChunk& tmpl)
{
    LearnedModel model = golden::model();
    constexpr std::size_t kValuesAt = 8 + 4; // the rate (f64), then the count (u32)
    EXPECT_EQ(tmpl.bytes.size(), kValuesAt + 4 * model.templateValues.size());
    if (tmpl.bytes.size() != kValuesAt + 4 * model.templateValues.size())
        return model;
    for (std::size_t i = 0; i < model.templateValues.size(); ++i)
    {
        float value = 0.0f;
        std::memcpy(&value, tmpl.bytes.data() + kValuesAt + 4 * i, sizeof value);
        EXPECT_NEAR(value, model.templateValues[i], 1e-6f) << i;
        model.templateValues[i] = value;
    }
    return model;
}

} // namespace

// Run by hand, once, to make the files (see GoldenState.h); never part of the suite.
TEST(GoldenState, DISABLED_WriteFixtures)
{
    golden::writeGoldenFixtures(golden::folder());
}

TEST(GoldenState, BlobsReadBackThroughTheBundleAndWriteTheSameBytes)
{
    const Bytes processorBlob = fixture("processor.pnq1");
    const Bytes controllerBlob = fixture("controller.pnqg");
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();

    auto processorState = nqhost::MemoryStream::create(processorBlob);
    ASSERT_EQ(plugin.loadProcessorState(*processorState), kResultOk);
    EXPECT_EQ(plugin.saveProcessorState()->bytes(), processorBlob);
    processorState->rewind();
    ASSERT_EQ(plugin.controller()->setComponentState(processorState.get()), kResultOk);
    for (const ParamID id : paramIdsInWalkOrder())
        EXPECT_EQ(plugin.controller()->getParamNormalized(id), storedValue(id)) << id;

    auto controllerState = nqhost::MemoryStream::create(controllerBlob);
    ASSERT_EQ(plugin.loadControllerState(*controllerState), kResultOk);
    EXPECT_EQ(plugin.saveControllerState()->bytes(), controllerBlob);

    // The restored model is the one the engine scores and aligns with, as the meter block says.
    plugin.dataExchange().recordDeliveries = true;
    ASSERT_EQ(plugin.startProcessing(48000.0, 512), kResultOk);
    auto open = plugin.createMessage(NqMessages::kEditorOpen);
    open->getAttributes()->setInt(NqMessages::kOpen, 1);
    ASSERT_EQ(plugin.processorConnection()->notify(open.get()), kResultOk);
    nqhost::ProcessBlock block({2}, {2}, 512);
    for (int i = 0; i < 4; ++i)
    {
        block.fillInputs(0.0);
        ASSERT_EQ(plugin.process(block), kResultOk);
    }
    plugin.dataExchange().deliver();
    const auto& deliveries = plugin.dataExchange().deliveries;
    ASSERT_FALSE(deliveries.empty());
    ASSERT_EQ(deliveries.back().bytes.size(), sizeof(NqUiSnapshot));
    NqUiSnapshot snapshot;
    std::memcpy(&snapshot, deliveries.back().bytes.data(), sizeof snapshot);
    EXPECT_NE(snapshot.flags & kNqUiModelValid, 0);
    EXPECT_NE(snapshot.flags & kNqUiModelHasTemplate, 0);
}

TEST(GoldenState, BlobsReadBackToTheSameRecords)
{
    const Bytes processorBlob = fixture("processor.pnq1");
    const Bytes controllerBlob = fixture("controller.pnqg");
    const std::vector<StateChunk> chunks = chunksOf(processorBlob, kProcessorStateMagic);
    const StateChunk* fprt = findStateChunk(chunks, kChunkFingerprint);
    const StateChunk* tmpl = findStateChunk(chunks, kChunkTemplate);
    ASSERT_TRUE(fprt != nullptr && tmpl != nullptr);
    const LearnedModel model = writtenModel(*tmpl);

    IPtr<PalvoroNQController> controller = owned(new PalvoroNQController());
    ASSERT_EQ(controller->initialize(nullptr), kResultOk);
    auto stream = nqhost::MemoryStream::create(processorBlob);
    ASSERT_EQ(controller->setComponentState(stream.get()), kResultOk);
    EXPECT_EQ(controller->meta, golden::meta());
    EXPECT_EQ(controller->kitState, golden::slots());
    EXPECT_EQ(controller->learnedModel, model);
    EXPECT_EQ(controller->fprtBytes, fprt->bytes);
    EXPECT_EQ(controller->tmplBytes, tmpl->bytes);

    stream = nqhost::MemoryStream::create(controllerBlob);
    ASSERT_EQ(controller->setState(stream.get()), kResultOk);
    EXPECT_EQ(uiSizeFor(controller.get()), golden::uiSize());
    EXPECT_EQ(controller->selectedLayer, golden::kSelectedLayer);
    EXPECT_EQ(controller->loadedPresetName, golden::kPresetName);
    EXPECT_EQ(controller->presetSnapshot, golden::presetSnapshot());
    controller->terminate();

    IPtr<PalvoroNQProcessor> processor = owned(new PalvoroNQProcessor());
    stream = nqhost::MemoryStream::create(processorBlob);
    ASSERT_EQ(processor->setState(stream.get()), kResultOk);
    EXPECT_EQ(processor->metaForTesting(), golden::meta());
    KitState kit;
    ASSERT_TRUE(parseKitState(processor->kitStateForTesting(), kit));
    EXPECT_EQ(kit, golden::slots());
    const std::shared_ptr<const NqRuntimeModel> runtime = processor->runtimeModelForTesting();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->model, model);
    for (const ParamID id : paramIdsInWalkOrder())
        EXPECT_EQ(processor->parameterValue(id), static_cast<float>(storedValue(id))) << id;
}

TEST(GoldenState, PresetAndKitReadBackAndWriteTheSameBytes)
{
    const Bytes presetFile = fixture(std::string(golden::kPresetName) + kPresetExtension);
    const Bytes kitFile = fixture("kits/Golden/kit.json");
    kitfixtures::TempProfile profile;
    const golden::fs::path user = profile.user();
    golden::writeSamples(user);
    kitfixtures::writeFile(user / "kits" / "Golden" / "kit.json", kitFile);

    KitFile kit;
    std::string error;
    ASSERT_TRUE(readKitFile(user / "kits" / "Golden" / "kit.json", kit, error)) << error;
    EXPECT_EQ(kit.name, golden::kKitName);
    ASSERT_EQ(kit.layers.size(), 2u);
    EXPECT_EQ(kit.layers[0], golden::kitLayer(0));
    EXPECT_EQ(kit.layers[1], golden::kitLayer(1));
    KitState saved;
    saved[0] = kit.layers[0];
    saved[1] = kit.layers[1];
    ASSERT_TRUE(writeKitFolder(user / "kits" / "Again", golden::kKitName, saved, error)) << error;
    // Text files are written with the system's line ends; the fixtures hold '\n'.
    EXPECT_EQ(golden::readBytes(user / "kits" / "Again" / "kit.json"), systemText(kitFile));

    IPtr<PalvoroNQController> controller = owned(new PalvoroNQController());
    ASSERT_EQ(controller->initialize(nullptr), kResultOk);
    const golden::fs::path presetPath =
        golden::folder() / (std::string(golden::kPresetName) + kPresetExtension);
    ASSERT_TRUE(controller->readPresetFile(pathToUtf8(presetPath), golden::kPresetName));
    EXPECT_EQ(controller->kitState, golden::slots());
    for (const ParamID id : paramIdsInWalkOrder())
    {
        // A preset holds its values as text of nine digits, which gives each float back.
        const double expected =
            isPresetParamId(id) ? golden::paramValue(id) : defaultNormalized(id);
        EXPECT_EQ(static_cast<float>(controller->getParamNormalized(id)),
                  static_cast<float>(expected))
            << id;
    }
    EXPECT_EQ(controller->loadedPresetName, golden::kPresetName);
    EXPECT_EQ(controller->presetSnapshot, golden::presetSnapshot());
    const golden::fs::path again = user / "presets" / "Again.palvoronqpreset";
    golden::fs::create_directories(again.parent_path());
    ASSERT_TRUE(controller->writePresetFile(pathToUtf8(again), "Again"));
    EXPECT_EQ(golden::readBytes(again), systemText(presetFile));
    controller->terminate();
}

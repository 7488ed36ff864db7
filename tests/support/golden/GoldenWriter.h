#pragma once

// The generator of the golden state files (see GoldenState.h for how it is run). It drives the
// plug-in as a user would, so that every file is what the code of the day writes: the
// controller saves the kit, loads it back into the layers, writes the preset and its own state;
// the loaded bundle's processor takes the seed from a state, then the meta record, the slots and
// the model as the controller's messages, and every parameter as host automation.

#include "support/golden/GoldenState.h"

#include "host/TestHost.h"
#include "plugin/PalvoroNQController.h"
#include "core/StateContainer.h"
#include "core/UserFolder.h"

#include "pluginterfaces/vst/ivstmessage.h"
#include "protocol/NqMessages.h"

#include <gtest/gtest.h>

#include <utility>

namespace golden
{

inline void writeGoldenFixtures(const fs::path& out)
{
    using namespace PalvoroNQ;
    using namespace Steinberg;
    using namespace Steinberg::Vst;

    kitfixtures::TempProfile profile;
    const fs::path user = profile.user();
    for (const Sample& s : samples())
        kitfixtures::writeFile(user / "samples" / s.name, s.bytes);

    // The controller: the kit, the slots, the preset and its own blob.
    IPtr<PalvoroNQController> controller = owned(new PalvoroNQController());
    ASSERT_EQ(controller->initialize(nullptr), kResultOk);
    controller->kitState = pickedSlots();
    std::string error;
    ASSERT_TRUE(controller->saveUserKit(kKitName, error)) << error;
    const fs::path kitFile = user / "kits" / kKitName / "kit.json";
    ASSERT_TRUE(controller->loadKitIntoLayers(pathToUtf8(kitFile), error)) << error;
    controller->kitState[2] = singleSampleLayer();
    ASSERT_EQ(controller->kitState, slots());
    for (const ParamID id : paramIdsInWalkOrder())
        controller->setParamNormalized(id, paramValue(id));
    const fs::path preset = user / "presets" / (std::string(kPresetName) + kPresetExtension);
    fs::create_directories(preset.parent_path());
    ASSERT_TRUE(controller->writePresetFile(pathToUtf8(preset), kPresetName));
    ASSERT_EQ(controller->presetSnapshot, presetSnapshot());
    controller->selectedLayer = kSelectedLayer;
    storeUiSize(controller.get(), uiSize());
    ASSERT_EQ(uiSizeFor(controller.get()), uiSize());
    auto controllerBlob = nqhost::MemoryStream::create();
    ASSERT_EQ(controller->getState(controllerBlob.get()), kResultOk);
    controller->terminate();

    // The processor, in the loaded bundle.
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    auto seeded = nqhost::MemoryStream::create(
        writeStateContainer(kProcessorStateMagic, kStateVersion,
                            {{kChunkMeta, kStateChunkVersion, writeInstanceMeta(meta())}}));
    ASSERT_EQ(plugin.loadProcessorState(*seeded), kResultOk);
    const auto send = [&](const char* id, std::vector<std::pair<const char*, Bytes>> binaries)
    {
        IPtr<IMessage> message = plugin.createMessage(id);
        ASSERT_TRUE(message);
        for (const auto& [name, bytes] : binaries)
            message->getAttributes()->setBinary(name, bytes.data(),
                                                static_cast<uint32>(bytes.size()));
        ASSERT_EQ(plugin.processorConnection()->notify(message), kResultOk);
    };
    const std::string kitText = serializeKitState(slots());
    send(NqMessages::kSetMeta, {{"meta", writeInstanceMeta(meta())}});
    send(NqMessages::kSetKit, {{"json", Bytes(kitText.begin(), kitText.end())}});
    send(NqMessages::kSetModel,
         {{"fprt", writeFingerprint(model())}, {"tmpl", writeTemplate(model())}});
    ASSERT_EQ(plugin.startProcessing(48000.0, 512), kResultOk);
    nqhost::ProcessBlock block({2}, {2}, 512);
    block.fillInputs(0.0);
    for (const ParamID id : paramIdsInWalkOrder())
        block.inputChanges().add(id, 0, paramValue(id));
    ASSERT_EQ(plugin.process(block), kResultOk);
    auto processorBlob = plugin.saveProcessorState();
    ASSERT_TRUE(processorBlob);
    std::uint32_t version = 0;
    std::vector<StateChunk> chunks;
    ASSERT_TRUE(readStateContainer(processorBlob->bytes(), kProcessorStateMagic, version, chunks));
    for (const std::uint32_t id :
         {kChunkParams, kChunkMeta, kChunkKit, kChunkFingerprint, kChunkTemplate})
        ASSERT_NE(findStateChunk(chunks, id), nullptr) << fourCharCodeText(id);
    plugin.terminate();

    kitfixtures::writeFile(out / "processor.pnq1", processorBlob->bytes());
    kitfixtures::writeFile(out / "controller.pnqg", controllerBlob->bytes());
    kitfixtures::writeFile(out / (std::string(kPresetName) + kPresetExtension), readBytes(preset));
    kitfixtures::writeFile(out / "kits" / kKitName / "kit.json", readBytes(kitFile));
}

} // namespace golden

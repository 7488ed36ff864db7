// The meter block's processor half: while the editor is open, the engine's flags and words
// (NqEngineMeters.cpp) with the host's flags and the kit loader's status, sent to the controller
// at the page's rate.
#include "plugin/PalvoroNQProcessor.h"

#include "engine/NqEngine.h"
#include "kit/KitLoader.h"
#include "protocol/NqUiSnapshot.h"

#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <cstring>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace PalvoroNQ
{

void PalvoroNQProcessor::sendMeterSnapshots(bool editorIsOpen, int32 numSamples,
                                            bool sidechainInUse,
                                            const ProcessContext* context) noexcept
{
    if (!editorIsOpen)
    {
        engine->discardMeters();
        return;
    }
    snapshotCounter += numSamples;
    // Each block carries 32 slices: a backlog goes out at once rather than being lost.
    while (engine->meterSlicesWaiting() >= kNqUiMaxSlices)
        sendUiSnapshot(sidechainInUse, context);
    if (snapshotCounter >= snapshotPeriod)
    {
        snapshotCounter %= snapshotPeriod;
        sendUiSnapshot(sidechainInUse, context);
    }
}

void PalvoroNQProcessor::readKitStatus(NqUiKitStatus& status) noexcept
{
    // The audio thread's one lock: the loader holds its mutex only for short copies.
    status = kitLoader ? uiKitStatus(kitLoader->readStatus()) : NqUiKitStatus{};
}

void PalvoroNQProcessor::sendUiSnapshot(bool sidechainInUse, const ProcessContext* context) noexcept
{
    DataExchangeBlock block = uiQueue.getCurrentOrNewBlock();
    if (block.data != nullptr && block.size < static_cast<uint32>(kNqUiSnapshotBytes))
    {
        uiQueue.discardCurrentBlock();
        block.data = nullptr;
    }
    if (block.data == nullptr)
    {
        engine->finishUiSnapshot(0);
        return;
    }
    // An aggregate of plain values: the zeroed bytes are the block with every word 0.
    std::memset(block.data, 0, sizeof(NqUiSnapshot));
    auto* snapshot = static_cast<NqUiSnapshot*>(block.data);
    snapshot->format = kNqUiSnapshotFormat;

    int32_t flags = 0;
    if (context != nullptr)
    {
        flags |= kNqUiProcessContext;
        if ((context->state & ProcessContext::kPlaying) != 0)
            flags |= kNqUiTransportPlaying;
        if ((context->state & ProcessContext::kRecording) != 0)
            flags |= kNqUiTransportRecording;
    }
    if (sidechainInUse)
        flags |= kNqUiSidechainInUse;
    flags |= engine->uiSnapshotFlags();

    NqUiKitStatus status;
    readKitStatus(status);
    if (status.requestPending)
        flags |= kNqUiKitRequestPending;
    snapshot->flags = flags;

    const int32_t slices = engine->writeUiSnapshot(*snapshot);
    snapshot->learnSent = learnSent.load(std::memory_order_relaxed);
    snapshot->learnDropped = learnDropped.load(std::memory_order_relaxed);
    snapshot->kitGeneration = status.kitGeneration;
    snapshot->modelId = status.modelId;
    for (int32_t layer = 0; layer < 4; ++layer)
    {
        snapshot->slotState[layer] = status.slotState[layer];
        snapshot->sampleRefs[layer] = status.sampleRefs[layer];
        snapshot->missingRefs[layer] = status.missingRefs[layer];
        snapshot->polarity[layer] = status.polarity[layer];
    }
    uiQueue.sendCurrentBlock();
    engine->finishUiSnapshot(slices);
}

} // namespace PalvoroNQ

// The controller's side of data exchange: meter blocks folded for the page, learn captures kept
// for the learn run. Blocks come from the host's IDataExchangeHandler or, without one, as
// messages through notify; both reach onDataExchangeBlocksReceived on the user-interface thread.
#include "plugin/PalvoroNQController.h"

#include <cstring>
#include <utility>

namespace PalvoroNQ
{

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{
constexpr DataExchangeUserContextID kLearnContext = 1;
} // namespace

tresult PLUGIN_API PalvoroNQController::notify(IMessage* message)
{
    if (dataExchangeReceiver.onMessage(message))
        return kResultOk;
    return EditControllerEx1::notify(message);
}

void PLUGIN_API PalvoroNQController::queueOpened(DataExchangeUserContextID /*userContextID*/,
                                                 uint32 /*blockSize*/,
                                                 TBool& dispatchOnBackgroundThread)
{
    dispatchOnBackgroundThread = false;
}

void PLUGIN_API PalvoroNQController::queueClosed(DataExchangeUserContextID /*userContextID*/) {}

void PLUGIN_API PalvoroNQController::onDataExchangeBlocksReceived(
    DataExchangeUserContextID userContextID, uint32 numBlocks, DataExchangeBlock* blocks,
    TBool /*onBackgroundThread*/)
{
    if (blocks == nullptr)
        return;
    if (userContextID == kLearnContext)
        receiveLearnBlocks(numBlocks, blocks);
    else
        receiveMeterBlocks(numBlocks, blocks);
}

void PalvoroNQController::receiveLearnBlocks(uint32 numBlocks, const DataExchangeBlock* blocks)
{
    std::lock_guard<std::mutex> lock(learnMutex);
    for (uint32 i = 0; i < numBlocks; ++i)
    {
        const DataExchangeBlock& block = blocks[i];
        if (block.data == nullptr || block.size < kNqLearnCaptureBytes)
            continue;
        // The list stops at 512 until the learn run empties it; the page sees the count stop.
        if (learnCaptures.size() >= kMaxLearnCaptures)
            continue;
        NqLearnCapture capture;
        std::memcpy(&capture, block.data, sizeof capture);
        // A rate the analysis cannot divide by is as damaged as another format.
        if (capture.format != kNqLearnCaptureFormat || !learnCaptureRateUsable(capture.sampleRate))
            continue;
        learnCaptures.push_back(capture);
        learnLabels.push_back(kLearnLabelUnmarked);
    }
}

void PalvoroNQController::receiveMeterBlocks(uint32 numBlocks, const DataExchangeBlock* blocks)
{
    std::lock_guard<std::mutex> lock(meterMutex);
    for (uint32 i = 0; i < numBlocks; ++i)
    {
        if (!foldMeterBlock(meters, blocks[i].data, blocks[i].size, meterSampleRate))
            continue;
        if (pendingAutoInvert && meters.last.modelId != modelIdAtApply)
            applySampleLayerPolarity(meters.last);
    }
}

MeterSnapshot PalvoroNQController::takeMeterSnapshot()
{
    std::lock_guard<std::mutex> lock(meterMutex);
    ++meterReads;
    return handOverMeterSnapshot(meters);
}

} // namespace PalvoroNQ

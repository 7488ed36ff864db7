// The data-exchange interfaces between a processor, its host and its edit controller: the
// processor fills fixed-size blocks on the audio thread and the host hands them to the
// controller. The installed SDK copy predates them; a full SDK brings its own declarations,
// which are then used instead. Binary layout and ids are what hosts implement.
#pragma once

#if __has_include("pluginterfaces/vst/ivstdataexchange.h")
#include "pluginterfaces/vst/ivstdataexchange.h"
#define PALVORO_SDK_HAS_DATA_EXCHANGE 1
#else
#define PALVORO_SDK_HAS_DATA_EXCHANGE 0

#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"

namespace Steinberg
{
namespace Vst
{

using DataExchangeQueueID = uint32;
using DataExchangeBlockID = uint32;
using DataExchangeUserContextID = uint32;

static constexpr DataExchangeQueueID InvalidDataExchangeQueueID = kMaxInt32;
static constexpr DataExchangeBlockID InvalidDataExchangeBlockID = kMaxInt32;

#include "pluginterfaces/base/falignpush.h"
struct DataExchangeBlock
{
    // The block's memory, owned by whoever handed the block out.
    void* data;
    uint32 size;
    DataExchangeBlockID blockID;
};
#include "pluginterfaces/base/falignpop.h"

// Implemented by the host, reached through the host context. openQueue and closeQueue run on
// the user-interface thread (after connecting, around activation); lockBlock and freeBlock on
// the audio thread.
class IDataExchangeHandler : public FUnknown
{
  public:
    virtual tresult PLUGIN_API openQueue(IAudioProcessor* processor, uint32 blockSize,
                                         uint32 numBlocks, uint32 alignment,
                                         DataExchangeUserContextID userContextID,
                                         DataExchangeQueueID* outID) = 0;
    virtual tresult PLUGIN_API closeQueue(DataExchangeQueueID queueID) = 0;
    virtual tresult PLUGIN_API lockBlock(DataExchangeQueueID queueId, DataExchangeBlock* block) = 0;
    virtual tresult PLUGIN_API freeBlock(DataExchangeQueueID queueId, DataExchangeBlockID blockID,
                                         TBool sendToController) = 0;

    static const FUID iid;
};

DECLARE_CLASS_IID(IDataExchangeHandler, 0x36D551BD, 0x6FF54F08, 0xB48E830D, 0x8BD5A03B)

// Implemented by the edit controller, queried by the host.
class IDataExchangeReceiver : public FUnknown
{
  public:
    virtual void PLUGIN_API queueOpened(DataExchangeUserContextID userContextID, uint32 blockSize,
                                        TBool& dispatchOnBackgroundThread) = 0;
    virtual void PLUGIN_API queueClosed(DataExchangeUserContextID userContextID) = 0;
    virtual void PLUGIN_API onDataExchangeBlocksReceived(DataExchangeUserContextID userContextID,
                                                         uint32 numBlocks,
                                                         DataExchangeBlock* blocks,
                                                         TBool onBackgroundThread) = 0;

    static const FUID iid;
};

DECLARE_CLASS_IID(IDataExchangeReceiver, 0x45A759DC, 0x84FA4907, 0xABCB6175, 0x2FC786B6)

} // namespace Vst
} // namespace Steinberg

#endif

namespace Steinberg
{
namespace Vst
{
// The ids of the messages that carry the queues when the host has no IDataExchangeHandler.
namespace DataExchangeMessages
{
inline constexpr const char* kQueueOpened =
    "DataExchange.QueueOpened"; // userContextID, blockSize, poll
inline constexpr const char* kQueueClosed = "DataExchange.QueueClosed"; // userContextID
inline constexpr const char* kBlock = "DataExchange.Block"; // userContextID, blockID, data
// From the controller: deliver the waiting blocks now (sent on its timer when the processor
// has no run loop of its own to drain on).
inline constexpr const char* kPoll = "DataExchange.Poll";
} // namespace DataExchangeMessages
} // namespace Vst
} // namespace Steinberg

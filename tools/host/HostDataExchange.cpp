/*
 * Passes blocks of bytes from a processor to a controller through up to eight queues, each with
 * its own storage, block states and ring of sent block numbers. openQueue sets up all the memory,
 * so that lockBlock and freeBlock only touch atomics. A sent block's number goes into the ring and
 * is published by the written counter; deliver() reads up to that counter, calls the receiver and
 * makes the block free again. setController has to come before openQueue if the receiver is to
 * hear of the opening.
 */
#include "host/HostDataExchange.h"

#include <algorithm>
#include <cstring>

namespace nqhost
{

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{
// A block goes from free to locked in lockBlock, to sent in freeBlock and back to free in
// deliver(); one freed without sending goes straight from locked to free. Free must stay 0, the
// value that fresh states start with.
enum : std::uint8_t
{
    kFree,
    kLocked,
    kSent,
};
} // namespace

DataExchangeHost::DataExchangeHost()
{
    FUNKNOWN_CTOR;
}
DataExchangeHost::~DataExchangeHost() = default;

IMPLEMENT_REFCOUNT(DataExchangeHost)

tresult PLUGIN_API DataExchangeHost::queryInterface(const TUID iid, void** obj)
{
    QUERY_INTERFACE(iid, obj, IDataExchangeHandler_iid, IDataExchangeHandler)
    QUERY_INTERFACE(iid, obj, FUnknown::iid, IDataExchangeHandler)
    *obj = nullptr;
    return kNoInterface;
}

void DataExchangeHost::setController(FUnknown* controller)
{
    // Cleared first, so a null controller or one without the interface leaves no receiver from
    // before.
    receiver = nullptr;
    void* object = nullptr;
    // queryInterface has already added a reference, and owned() takes it over without adding
    // another.
    if (controller != nullptr &&
        controller->queryInterface(IDataExchangeReceiver_iid, &object) == kResultOk && object)
        receiver = owned(static_cast<IDataExchangeReceiver*>(object));
}

DataExchangeHost::Queue* DataExchangeHost::queue(DataExchangeQueueID id)
{
    // Closed queues count as unknown, so closing twice or locking after a close ends in
    // kInvalidArgument.
    if (id >= static_cast<DataExchangeQueueID>(kMaxQueues) || !queues[id].open)
        return nullptr;
    return &queues[id];
}

int DataExchangeHost::openQueueCount() const
{
    return static_cast<int>(
        std::count_if(queues.begin(), queues.end(), [](const Queue& q) { return q.open; }));
}

tresult PLUGIN_API DataExchangeHost::openQueue(IAudioProcessor* processor, uint32 blockSize,
                                               uint32 numBlocks, uint32 alignment,
                                               DataExchangeUserContextID userContextID,
                                               DataExchangeQueueID* outID)
{
    // The processor is checked but not kept. A block may have at most 64 << 20 = 67,108,864 bytes,
    // and a queue at most 4096 blocks.
    if (processor == nullptr || outID == nullptr || blockSize == 0 || numBlocks == 0 ||
        numBlocks > 4096 || blockSize > (64u << 20))
        return kInvalidArgument;
    auto free = std::find_if(queues.begin(), queues.end(), [](const Queue& q) { return !q.open; });
    if (free == queues.end())
        return kOutOfMemory;
    Queue& q = *free;
    // An alignment of 0 becomes 1, which keeps the divisions below valid.
    const std::size_t align = std::clamp<std::size_t>(alignment, 1, 4096);
    q.userContextID = userContextID;
    q.blockSize = blockSize;
    q.numBlocks = numBlocks;
    // Rounds up so that every block starts aligned: 100 bytes at alignment 64 give (100 + 63) / 64
    // = 2, so a stride of 128.
    q.stride = (blockSize + align - 1) / align * align;
    // The extra align bytes leave room for moving the base forward by up to align - 1. The vector
    // must not be resized later, as base points into it.
    q.storage.assign(q.stride * numBlocks + align, 0);
    auto address = reinterpret_cast<std::uintptr_t>(q.storage.data());
    address = (address + align - 1) / align * align;
    q.base = reinterpret_cast<std::byte*>(address);
    q.states = std::make_unique<std::atomic<std::uint8_t>[]>(numBlocks);
    q.ring = std::make_unique<std::atomic<uint32>[]>(numBlocks);
    // A slot can be used again after a close, so both ring positions start over.
    q.written.store(0);
    q.read = 0;
    q.open = true;
    *outID = static_cast<DataExchangeQueueID>(free - queues.begin());

    // Keeps the alignment as it was asked for, not the clamped one.
    OpenCall call{userContextID, blockSize, numBlocks, alignment, false, false};
    if (receiver)
    {
        TBool background = false;
        receiver->queueOpened(userContextID, blockSize, background);
        call.receiverAsked = true;
        // The answer is only recorded; deliver() makes its calls on its own thread whatever it
        // says.
        call.dispatchOnBackground = background != 0;
    }
    opens.push_back(call);
    return kResultOk;
}

// The delivery must come while the queue is open and its storage exists, since deliver() skips
// closed queues. It empties the other open queues too. A block still locked is not delivered, and
// its pointer ends with the storage.
tresult PLUGIN_API DataExchangeHost::closeQueue(DataExchangeQueueID queueID)
{
    Queue* q = queue(queueID);
    if (q == nullptr)
        return kInvalidArgument;
    // Blocks sent before the close still reach the controller.
    deliver();
    q->open = false;
    q->storage = {};
    q->states.reset();
    q->ring.reset();
    ++closes;
    if (receiver)
        receiver->queueClosed(q->userContextID);
    return kResultOk;
}

tresult PLUGIN_API DataExchangeHost::lockBlock(DataExchangeQueueID queueId,
                                               DataExchangeBlock* block)
{
    Queue* q = queue(queueId);
    if (q == nullptr || block == nullptr)
        return kInvalidArgument;
    // The acquire pairs with the release in deliver(), so the receiver is done with a block before
    // it is handed out again. Load and store are separate steps, which relies on one thread at a
    // time locking blocks of a queue.
    for (uint32 i = 0; i < q->numBlocks; ++i)
        if (q->states[i].load(std::memory_order_acquire) == kFree)
        {
            q->states[i].store(kLocked, std::memory_order_relaxed);
            // Changes the size told to the caller and nothing else; stride and delivered size stay
            // those of the queue.
            const uint32 reported = reportedBlockSize.load(std::memory_order_relaxed);
            *block = {q->base + q->stride * i, reported != 0 ? reported : q->blockSize, i};
            return kResultOk;
        }
    failedLocks_.fetch_add(1, std::memory_order_relaxed);
    *block = {nullptr, 0, InvalidDataExchangeBlockID};
    return kOutOfMemory;
}

tresult PLUGIN_API DataExchangeHost::freeBlock(DataExchangeQueueID queueId,
                                               DataExchangeBlockID blockID, TBool sendToController)
{
    Queue* q = queue(queueId);
    // Only a locked block can be freed, so a second free of the same block is refused.
    if (q == nullptr || blockID >= q->numBlocks ||
        q->states[blockID].load(std::memory_order_relaxed) != kLocked)
        return kInvalidArgument;
    if (!sendToController)
    {
        q->states[blockID].store(kFree, std::memory_order_release);
        return kResultOk;
    }
    q->states[blockID].store(kSent, std::memory_order_relaxed);
    const std::uint64_t w = q->written.load(std::memory_order_relaxed);
    // With 4 blocks, w = 5 goes to slot 1. No unread entry is overwritten, as a block is in the
    // ring at most once and there is a slot for each.
    q->ring[w % q->numBlocks].store(blockID, std::memory_order_relaxed);
    // The release makes the block's bytes, its state and the ring entry visible to deliver()
    // before the new count.
    q->written.store(w + 1, std::memory_order_release);
    return kResultOk;
}

int DataExchangeHost::deliver()
{
    int delivered = 0;
    for (Queue& q : queues)
    {
        if (!q.open)
            continue;
        // Read once per queue, so blocks sent during this loop wait for the next call.
        const std::uint64_t end = q.written.load(std::memory_order_acquire);
        for (; q.read < end; ++q.read)
        {
            const uint32 id = q.ring[q.read % q.numBlocks].load(std::memory_order_relaxed);
            DataExchangeBlock block{q.base + q.stride * id, q.blockSize, id};
            if (recordDeliveries)
            {
                const auto* bytes = static_cast<const std::uint8_t*>(block.data);
                deliveries.push_back({q.userContextID, {bytes, bytes + block.size}});
            }
            if (receiver)
                receiver->onDataExchangeBlocksReceived(q.userContextID, 1, &block, false);
            // Comes after the copy and the receiver's call, because the audio thread may lock and
            // overwrite the block from this moment.
            q.states[id].store(kFree, std::memory_order_release);
            ++delivered;
        }
    }
    return delivered;
}

} // namespace nqhost

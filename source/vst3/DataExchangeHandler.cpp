/*
 * Carries fixed-size blocks from the audio thread to the edit controller, through the host's
 * exchange queue when that opens and otherwise through a ring whose blocks go out as messages.
 * Connecting collects the host's interfaces, activation opens one of the two paths, and close ends
 * whichever is open. The caller holds one block at a time, fills it, and then sends or discards
 * it, with the same calls on both paths. On the fallback path sending only queues a block number;
 * a timer, a poll message or the closing of the queue drains the ring.
 */
#include "vst3/DataExchangeHandler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace Steinberg
{
namespace Vst
{

// Passes timer ticks on to the owner through a plain reference, so closeFallback stops the timer
// before it destroys this object.
class DataExchangeHandler::DrainCallback : public ITimerCallback
{
  public:
    explicit DrainCallback(DataExchangeHandler& owner) : owner(owner) {}
    void onTimer(Timer* /*timer*/) override { owner.deliverPending(); }

  private:
    DataExchangeHandler& owner;
};

namespace
{
// The alignment must equal the one given to operator new in openFallback; releasing with another
// is undefined behaviour.
void freeAligned(std::byte* p)
{
    ::operator delete (p, std::align_val_t{64});
}
} // namespace

DataExchangeHandler::DataExchangeHandler(IAudioProcessor* processor, ConfigCallback callback)
    : processor(processor), callback(std::move(callback))
{
}

DataExchangeHandler::~DataExchangeHandler()
{
    close();
}

void DataExchangeHandler::onConnect(IConnectionPoint* other, FUnknown* hostContext)
{
    peer = other;
    // Cleared first, so that a new connection with a null or lesser context keeps nothing from the
    // previous host.
    host = nullptr;
    hostApplication = nullptr;
    runLoop = nullptr;
    if (hostContext == nullptr)
        return;
    void* object = nullptr;
    // queryInterface hands over a reference already counted; owned adopts it without adding a
    // second one, which would never be released.
    if (hostContext->queryInterface(IDataExchangeHandler_iid, &object) == kResultOk && object)
        host = owned(static_cast<IDataExchangeHandler*>(object));
    object = nullptr;
    if (hostContext->queryInterface(IHostApplication::iid, &object) == kResultOk && object)
        hostApplication = owned(static_cast<IHostApplication*>(object));
    object = nullptr;
    if (hostContext->queryInterface(Linux::IRunLoop_iid, &object) == kResultOk && object)
        runLoop = owned(static_cast<Linux::IRunLoop*>(object));
}

void DataExchangeHandler::onDisconnect(IConnectionPoint* /*other*/)
{
    // Closing comes before the pointers are dropped: it needs the host to close its queue, and the
    // peer and message maker for the last messages.
    close();
    peer = nullptr;
    host = nullptr;
    hostApplication = nullptr;
    runLoop = nullptr;
}

void DataExchangeHandler::onActivate(const ProcessSetup& setup, bool forceUseMessageHandling)
{
    // A second activation without a deactivation between them starts from a closed state, and a
    // refused configuration leaves it closed.
    close();
    Config config;
    if (!callback || !callback(config, setup))
        return;
    if (config.blockSize == 0 || config.numBlocks == 0 || config.numBlocks > kMaxBlocks)
        return;
    // Stored before either path opens, because openFallback and the block calls read their sizes
    // from it.
    current = config;
    if (host && !forceUseMessageHandling)
    {
        DataExchangeQueueID id = InvalidDataExchangeQueueID;
        // Both the result and the id must be good; otherwise the fallback is opened with the same
        // configuration.
        if (host->openQueue(processor, config.blockSize, config.numBlocks, config.alignment,
                            config.userContextID, &id) == kResultOk &&
            id != InvalidDataExchangeQueueID)
        {
            queueID = id;
            hostQueueOpen = true;
            return;
        }
    }
    openFallback();
}

void DataExchangeHandler::onDeactivate()
{
    close();
}

void DataExchangeHandler::close()
{
    if (hostQueueOpen)
    {
        // A block locked but never sent goes back to the host undelivered, before its queue is
        // closed.
        if (currentBlock.blockID != InvalidDataExchangeBlockID)
            host->freeBlock(queueID, currentBlock.blockID, false);
        host->closeQueue(queueID);
        hostQueueOpen = false;
        queueID = InvalidDataExchangeQueueID;
    }
    closeFallback();
    currentBlock = {nullptr, 0, InvalidDataExchangeBlockID};
}

IPtr<IMessage> DataExchangeHandler::newMessage(const char* id)
{
    if (!hostApplication)
        return nullptr;
    // createInstance takes its ids as non-const arrays, hence the local copy, which serves as both
    // class id and interface id.
    TUID iid;
    std::memcpy(iid, IMessage::iid, sizeof(TUID));
    void* object = nullptr;
    if (hostApplication->createInstance(iid, iid, &object) != kResultOk || object == nullptr)
        return nullptr;
    IPtr<IMessage> message = owned(static_cast<IMessage*>(object));
    message->setMessageID(id);
    return message;
}

bool DataExchangeHandler::openFallback()
{
    // Without a peer and a maker of messages nothing could ever reach the controller.
    if (!peer || !hostApplication)
        return false;
    // The requested alignment is rounded up to a power of two, capped at 64 and raised to at least
    // that of max_align_t: 24 becomes 32, 100 becomes 128 and then 64.
    const std::size_t align = std::max<std::size_t>(
        alignof(std::max_align_t),
        std::min<std::size_t>(std::bit_ceil(std::max<uint32>(current.alignment, 1)), 64));
    // Rounds the block size up to a multiple of the alignment, so that each block starts aligned:
    // size 100 with alignment 32 gives 131 / 32 = 4, times 32 = 128.
    stride = (current.blockSize + align - 1) / align * align;
    const std::size_t bytes = stride * current.numBlocks;
    storage = {static_cast<std::byte*>(::operator new (bytes, std::align_val_t{64})), freeAligned};
    // The whole block is sent whatever the caller filled, so zeroing keeps leftover heap contents
    // out of the first messages.
    std::memset(storage.get(), 0, bytes);
    states = std::make_unique<std::atomic<std::uint8_t>[]>(current.numBlocks);
    ring = std::make_unique<std::atomic<uint32>[]>(current.numBlocks);
    for (uint32 i = 0; i < current.numBlocks; ++i)
        states[i].store(kFree, std::memory_order_relaxed);
    ringWrite.store(0, std::memory_order_relaxed);
    ringRead.store(0, std::memory_order_relaxed);
    nextSearch = 0;
    fallbackOpen = true;

    // Where timers need a run loop and the host gave none, no timer is made, and "poll" set to 1
    // below tells the controller to ask for the blocks itself.
    if (runLoop || !timerNeedsRunLoop())
    {
        drainCallback = std::make_unique<DrainCallback>(*this);
        drainTimer = owned(Timer::create(drainCallback.get(), kDrainIntervalMs, runLoop.get()));
    }
    if (IPtr<IMessage> message = newMessage(DataExchangeMessages::kQueueOpened))
    {
        if (IAttributeList* attributes = message->getAttributes())
        {
            attributes->setInt("userContextID", current.userContextID);
            attributes->setInt("blockSize", current.blockSize);
            attributes->setInt("poll", drainTimer ? 0 : 1);
        }
        peer->notify(message);
    }
    return true;
}

void DataExchangeHandler::closeFallback()
{
    if (!fallbackOpen)
        return;
    if (drainTimer)
    {
        drainTimer->stop();
        drainTimer = nullptr;
    }
    drainCallback.reset();
    // Blocks sent before the deactivation still reach the controller, then the queue closes.
    deliverPending();
    // Cleared only after the last drain, since deliverPending does nothing once this is false.
    fallbackOpen = false;
    if (IPtr<IMessage> message = newMessage(DataExchangeMessages::kQueueClosed))
    {
        if (IAttributeList* attributes = message->getAttributes())
            attributes->setInt("userContextID", current.userContextID);
        peer->notify(message);
    }
    storage.reset();
    states.reset();
    ring.reset();
}

// Returns the same block until it is sent or discarded. When none can be had, the result has null
// data and the invalid id, and nothing waits.
DataExchangeBlock DataExchangeHandler::getCurrentOrNewBlock() noexcept
{
    if (currentBlock.blockID != InvalidDataExchangeBlockID)
        return currentBlock;
    if (hostQueueOpen)
    {
        DataExchangeBlock block{nullptr, 0, InvalidDataExchangeBlockID};
        if (host->lockBlock(queueID, &block) == kResultOk && block.data != nullptr &&
            block.blockID != InvalidDataExchangeBlockID)
            currentBlock = block;
        return currentBlock;
    }
    if (!fallbackOpen)
        return currentBlock;
    // Blocks come back in the order they were sent, so the search starts after the last one.
    for (uint32 k = 0; k < current.numBlocks; ++k)
    {
        // With 4 blocks and nextSearch at 3 the order tried is 3, 0, 1, 2.
        const uint32 i = (nextSearch + k) % current.numBlocks;
        // The acquire pairs with the release store in deliverPending, so the block is not
        // rewritten before its delivery has finished.
        if (states[i].load(std::memory_order_acquire) == kFree)
        {
            states[i].store(kLocked, std::memory_order_relaxed);
            nextSearch = (i + 1) % current.numBlocks;
            currentBlock = {storage.get() + stride * i, current.blockSize, i};
            break;
        }
    }
    return currentBlock;
}

bool DataExchangeHandler::sendCurrentBlock() noexcept
{
    if (currentBlock.blockID == InvalidDataExchangeBlockID)
        return false;
    const DataExchangeBlockID id = currentBlock.blockID;
    // Forgotten before the hand-over, so the next request takes a new block even when the host
    // reports a failure.
    currentBlock = {nullptr, 0, InvalidDataExchangeBlockID};
    if (hostQueueOpen)
        return host->freeBlock(queueID, id, true) == kResultOk;
    states[id].store(kQueued, std::memory_order_relaxed);
    const std::uint64_t w = ringWrite.load(std::memory_order_relaxed);
    // The ring cannot overrun: a block is queued at most once until it is freed, so numBlocks
    // slots suffice. The counters only grow, and the remainder picks the slot.
    ring[w % current.numBlocks].store(id, std::memory_order_relaxed);
    // The release publishes both the slot and the block's bytes: a drain that sees w + 1 also sees
    // what was written before it.
    ringWrite.store(w + 1, std::memory_order_release);
    return true;
}

bool DataExchangeHandler::discardCurrentBlock() noexcept
{
    if (currentBlock.blockID == InvalidDataExchangeBlockID)
        return false;
    const DataExchangeBlockID id = currentBlock.blockID;
    currentBlock = {nullptr, 0, InvalidDataExchangeBlockID};
    if (hostQueueOpen)
        return host->freeBlock(queueID, id, false) == kResultOk;
    states[id].store(kFree, std::memory_order_release);
    return true;
}

bool DataExchangeHandler::onMessage(IMessage* message)
{
    // Other messages return false, so that the caller can handle them itself.
    if (message == nullptr || message->getMessageID() == nullptr ||
        std::strcmp(message->getMessageID(), DataExchangeMessages::kPoll) != 0)
        return false;
    deliverPending();
    return true;
}

// Returns the number of messages handed to the peer, which can be lower than the number of blocks
// taken from the ring. ringRead has no ordering of its own, so one drain must run at a time.
uint32 DataExchangeHandler::deliverPending()
{
    if (!fallbackOpen)
        return 0;
    uint32 delivered = 0;
    // The end is read once, so blocks queued during the drain wait for the next one and the loop
    // stays bounded.
    const std::uint64_t end = ringWrite.load(std::memory_order_acquire);
    for (std::uint64_t r = ringRead.load(std::memory_order_relaxed); r < end; ++r)
    {
        const uint32 id = ring[r % current.numBlocks].load(std::memory_order_relaxed);
        if (IPtr<IMessage> message = newMessage(DataExchangeMessages::kBlock))
        {
            if (IAttributeList* attributes = message->getAttributes())
            {
                attributes->setInt("userContextID", current.userContextID);
                attributes->setInt("blockID", id);
                attributes->setBinary("data", storage.get() + stride * id, current.blockSize);
                peer->notify(message);
                ++delivered;
            }
        }
        // Freed even when no message could be made: that block is dropped, not retried, and the
        // ring keeps moving. This must follow notify and the read of the slot, since the audio
        // thread may reuse both from here on.
        states[id].store(kFree, std::memory_order_release);
        ringRead.store(r + 1, std::memory_order_relaxed);
    }
    return delivered;
}

} // namespace Vst
} // namespace Steinberg

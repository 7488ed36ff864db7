// The processor's side of one data-exchange queue. With a host IDataExchangeHandler the blocks
// are the host's; without one they are preallocated here, filled on the audio thread, queued
// without a lock and drained on the user-interface thread into IMessages to the controller, whose
// DataExchangeReceiverHandler turns them back into the receiver's calls.
//
// Threads: construction, onConnect, onDisconnect, onActivate, onDeactivate, onMessage and
// deliverPending on the user-interface thread, never during process(); getCurrentOrNewBlock,
// sendCurrentBlock and discardCurrentBlock on the audio thread, where they neither allocate nor
// lock (the host's lockBlock and freeBlock are the host's business).
#pragma once

#include "vst3/DataExchange.h"
#include "vst3/Timer.h"

#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace Steinberg
{
namespace Vst
{

class DataExchangeHandler
{
  public:
    struct Config
    {
        uint32 blockSize = 0;
        uint32 numBlocks = 0;
        uint32 alignment = 32;
        DataExchangeUserContextID userContextID = 0;
    };
    // Asked at every activation; false leaves the queue closed.
    using ConfigCallback = std::function<bool(Config& config, const ProcessSetup& setup)>;

    // How often the message path drains on the host's run loop (on Windows on a timer of the
    // activating thread).
    static constexpr uint32 kDrainIntervalMs = 10;
    // More blocks than this are refused (a queue is a handful of blocks in flight).
    static constexpr uint32 kMaxBlocks = 1024;

    DataExchangeHandler(IAudioProcessor* processor, ConfigCallback callback);
    ~DataExchangeHandler();
    DataExchangeHandler(const DataExchangeHandler&) = delete;
    DataExchangeHandler& operator=(const DataExchangeHandler&) = delete;

    // After the processor connected to its controller: keeps the peer, and takes the host's
    // IDataExchangeHandler, IHostApplication and Linux::IRunLoop from the host context.
    void onConnect(IConnectionPoint* other, FUnknown* hostContext);
    // Closes the queue and forgets the peer and the host's objects.
    void onDisconnect(IConnectionPoint* other);
    // Opens the queue: the host's when it has one and opens it (unless forced to messages), else
    // the message path. Reopens when already open.
    void onActivate(const ProcessSetup& setup, bool forceUseMessageHandling = false);
    void onDeactivate();

    // Audio thread. The block being filled, or a new one; a block with null data when none is
    // free (or the queue is closed).
    DataExchangeBlock getCurrentOrNewBlock() noexcept;
    // Hands the current block to the controller; false when there is none or the host refused.
    bool sendCurrentBlock() noexcept;
    // Gives the current block back unsent.
    bool discardCurrentBlock() noexcept;

    // The processor's notify offers every message: true when it was the poll request, after the
    // waiting blocks were delivered.
    bool onMessage(IMessage* message);
    // Delivers every waiting block of the message path now; returns how many went out.
    uint32 deliverPending();

    bool isOpen() const { return hostQueueOpen || fallbackOpen; }
    bool usesMessages() const { return fallbackOpen; }
    // The message path drains on a timer (else on the controller's poll).
    bool drainsOnTimer() const { return drainTimer != nullptr; }
    const Config& config() const { return current; }

  private:
    class DrainCallback;

    void close();
    bool openFallback();
    void closeFallback();
    IPtr<IMessage> newMessage(const char* id);

    enum BlockState : std::uint8_t
    {
        kFree,
        kLocked,
        kQueued,
    };

    IAudioProcessor* processor;
    ConfigCallback callback;
    Config current;

    IPtr<IConnectionPoint> peer;
    IPtr<IDataExchangeHandler> host;
    IPtr<IHostApplication> hostApplication;
    IPtr<Linux::IRunLoop> runLoop;

    bool hostQueueOpen = false;
    DataExchangeQueueID queueID = InvalidDataExchangeQueueID;

    // The message path: numBlocks blocks of blockSize bytes each (rounded up to the alignment),
    // one state per block, and a ring of the queued blocks' indices in the order they were sent.
    // The audio thread moves a block from free to locked to queued (or back to free); the
    // user-interface thread from queued to free. The ring never holds more than numBlocks.
    bool fallbackOpen = false;
    std::size_t stride = 0;
    std::unique_ptr<std::byte, void (*)(std::byte*)> storage{nullptr, nullptr};
    std::unique_ptr<std::atomic<std::uint8_t>[]> states;
    std::unique_ptr<std::atomic<uint32>[]> ring;
    std::atomic<std::uint64_t> ringWrite{0}; // audio thread
    std::atomic<std::uint64_t> ringRead{0};  // user-interface thread
    uint32 nextSearch = 0;                   // audio thread

    IPtr<Timer> drainTimer;
    std::unique_ptr<DrainCallback> drainCallback;

    // Audio thread.
    DataExchangeBlock currentBlock{nullptr, 0, InvalidDataExchangeBlockID};
};

} // namespace Vst
} // namespace Steinberg

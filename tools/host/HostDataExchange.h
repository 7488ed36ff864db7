// The host's IDataExchangeHandler: queues opened by the processor (user-interface thread),
// blocks locked and freed on the audio thread without allocating or locking, and blocks freed
// with sendToController delivered to the controller's IDataExchangeReceiver on the
// user-interface thread, in the order they were sent, when the test pumps the run loop.
#pragma once

#include "vst3/DataExchange.h"

#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nqhost
{

class DataExchangeHost : public Steinberg::Vst::IDataExchangeHandler
{
  public:
    static constexpr int kMaxQueues = 8;

    DataExchangeHost();
    virtual ~DataExchangeHost();

    // The controller that receives the blocks (asked for IDataExchangeReceiver); null: none.
    void setController(Steinberg::FUnknown* controller);

    // User-interface thread: hands every sent block to the receiver; returns how many.
    int deliver();

    struct OpenCall
    {
        Steinberg::uint32 userContextID = 0;
        Steinberg::uint32 blockSize = 0;
        Steinberg::uint32 numBlocks = 0;
        Steinberg::uint32 alignment = 0;
        bool receiverAsked = false;        // the controller offered IDataExchangeReceiver
        bool dispatchOnBackground = false; // its queueOpened answer
        bool operator==(const OpenCall&) const = default;
    };
    std::vector<OpenCall> openCalls() const { return opens; }
    int closeCalls() const { return closes; }
    int openQueueCount() const;
    // Blocks a lockBlock could not hand out (every block in use).
    std::int64_t failedLocks() const { return failedLocks_.load(); }
    // When not 0, lockBlock reports blocks of this size (a host that hands out less than was
    // asked for).
    std::atomic<Steinberg::uint32> reportedBlockSize{0};
    // Keep a copy of every delivered block (user-interface thread).
    bool recordDeliveries = false;
    struct Delivery
    {
        Steinberg::uint32 userContextID;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Delivery> deliveries;

    Steinberg::tresult PLUGIN_API openQueue(Steinberg::Vst::IAudioProcessor* processor,
                                            Steinberg::uint32 blockSize,
                                            Steinberg::uint32 numBlocks,
                                            Steinberg::uint32 alignment,
                                            Steinberg::Vst::DataExchangeUserContextID userContextID,
                                            Steinberg::Vst::DataExchangeQueueID* outID) override;
    Steinberg::tresult PLUGIN_API closeQueue(Steinberg::Vst::DataExchangeQueueID queueID) override;
    Steinberg::tresult PLUGIN_API lockBlock(Steinberg::Vst::DataExchangeQueueID queueId,
                                            Steinberg::Vst::DataExchangeBlock* block) override;
    Steinberg::tresult PLUGIN_API freeBlock(Steinberg::Vst::DataExchangeQueueID queueId,
                                            Steinberg::Vst::DataExchangeBlockID blockID,
                                            Steinberg::TBool sendToController) override;

    DECLARE_FUNKNOWN_METHODS

  private:
    struct Queue
    {
        bool open = false;
        Steinberg::uint32 userContextID = 0;
        Steinberg::uint32 blockSize = 0;
        Steinberg::uint32 numBlocks = 0;
        std::size_t stride = 0;
        std::vector<std::uint8_t> storage; // sized at open, never grown afterwards
        std::byte* base = nullptr;         // aligned start inside storage
        std::unique_ptr<std::atomic<std::uint8_t>[]> states;
        std::unique_ptr<std::atomic<Steinberg::uint32>[]> ring;
        std::atomic<std::uint64_t> written{0};
        std::uint64_t read = 0;
    };
    Queue* queue(Steinberg::Vst::DataExchangeQueueID id);

    std::array<Queue, kMaxQueues> queues;
    Steinberg::IPtr<Steinberg::Vst::IDataExchangeReceiver> receiver;
    std::vector<OpenCall> opens;
    int closes = 0;
    std::atomic<std::int64_t> failedLocks_{0};
};

} // namespace nqhost

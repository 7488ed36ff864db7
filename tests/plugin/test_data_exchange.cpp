// Data exchange in process: the processor's handler against the test host's IDataExchangeHandler
// and against the message path, the controller's receiver handler, and damaged messages.
#include "engine/NqEngine.h"
#include "protocol/NqUiSnapshot.h"
#include "host/HostDataExchange.h"
#include "host/HostObjects.h"
#include "host/HostProcess.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/PalvoroNQProcessor.h"
#include "protocol/NqMessages.h"
#include "vst3/DataExchangeHandler.h"
#include "vst3/DataExchangeReceiverHandler.h"
#include "vst3/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace std::chrono_literals;

namespace
{

// Records the receiver calls a host (or the message path) makes.
class RecordingReceiver : public IDataExchangeReceiver
{
  public:
    struct Opened
    {
        uint32 context, blockSize;
        bool operator==(const Opened&) const = default;
    };
    std::vector<Opened> opened;
    std::vector<uint32> closed;
    std::vector<std::pair<uint32, std::vector<std::uint8_t>>> blocks;
    int calls = 0;

    void PLUGIN_API queueOpened(DataExchangeUserContextID context, uint32 blockSize,
                                TBool& background) override
    {
        opened.push_back({context, blockSize});
        background = false;
    }
    void PLUGIN_API queueClosed(DataExchangeUserContextID context) override
    {
        closed.push_back(context);
    }
    void PLUGIN_API onDataExchangeBlocksReceived(DataExchangeUserContextID context,
                                                 uint32 numBlocks, DataExchangeBlock* received,
                                                 TBool /*background*/) override
    {
        ++calls;
        for (uint32 i = 0; i < numBlocks; ++i)
        {
            const auto* p = static_cast<const std::uint8_t*>(received[i].data);
            blocks.push_back({context, {p, p + received[i].size}});
        }
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        QUERY_INTERFACE(iid, obj, IDataExchangeReceiver_iid, IDataExchangeReceiver)
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IDataExchangeReceiver)
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// The controller end of the connection: every message goes to the receiver handler first.
class ControllerPeer : public IConnectionPoint
{
  public:
    explicit ControllerPeer(IDataExchangeReceiver* receiver) : handler(receiver) {}
    DataExchangeReceiverHandler handler;
    int unhandled = 0;
    tresult PLUGIN_API connect(IConnectionPoint*) override { return kResultOk; }
    tresult PLUGIN_API disconnect(IConnectionPoint*) override { return kResultOk; }
    tresult PLUGIN_API notify(IMessage* message) override
    {
        if (!handler.onMessage(message))
            ++unhandled;
        return kResultOk;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        QUERY_INTERFACE(iid, obj, IConnectionPoint::iid, IConnectionPoint)
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

bool smallQueue(DataExchangeHandler::Config& config, const ProcessSetup&)
{
    config = {100, 4, 32, 7};
    return true;
}

struct Fixture
{
    explicit Fixture(bool hostHandler, bool runLoopInContext)
        : processor(owned(new PalvoroNQ::PalvoroNQProcessor())),
          runLoop(owned(new nqhost::RunLoop())), exchange(owned(new nqhost::DataExchangeHost())),
          context(owned(new nqhost::HostContext(runLoopInContext ? runLoop.get() : nullptr,
                                                hostHandler ? exchange.get() : nullptr))),
          peer(&receiver), handler(static_cast<IAudioProcessor*>(processor.get()), smallQueue)
    {
        exchange->setController(&receiver);
        runLoop->setIdle([this] { return exchange->deliver(); });
        handler.onConnect(&peer, context.get());
        handler.onActivate(ProcessSetup{});
    }
    ~Fixture()
    {
        handler.onDeactivate();
        exchange->setController(nullptr);
        runLoop->setIdle({});
    }
    // Fills and sends one block whose bytes all equal `value`; false when none was free.
    bool send(std::uint8_t value)
    {
        DataExchangeBlock b = handler.getCurrentOrNewBlock();
        if (b.data == nullptr)
            return false;
        std::memset(b.data, value, b.size);
        return handler.sendCurrentBlock();
    }

    IPtr<PalvoroNQ::PalvoroNQProcessor> processor;
    IPtr<nqhost::RunLoop> runLoop;
    IPtr<nqhost::DataExchangeHost> exchange;
    IPtr<nqhost::HostContext> context;
    RecordingReceiver receiver;
    ControllerPeer peer;
    DataExchangeHandler handler;
};

std::vector<std::uint8_t> filled(std::uint8_t value)
{
    return std::vector<std::uint8_t>(100, value);
}

} // namespace

TEST(DataExchange, BothPathsGiveTheReceiverTheSameCalls)
{
    struct Case
    {
        const char* name;
        bool hostHandler;
        bool runLoop;
        bool messages;
    };
    for (const Case& c : {Case{"host handler", true, true, false},
                          Case{"messages drained on the run loop", false, true, true},
                          Case{"messages drained when polled", false, false, true}})
    {
        SCOPED_TRACE(c.name);
        Fixture f(c.hostHandler, c.runLoop);
        ASSERT_TRUE(f.handler.isOpen());
        EXPECT_EQ(f.handler.usesMessages(), c.messages);
        EXPECT_EQ(f.receiver.opened, (std::vector<RecordingReceiver::Opened>{{7, 100}}));
        // On Windows the queue drains on a timer of this thread without a host run loop too.
        const bool polled = c.messages && !c.runLoop && timerNeedsRunLoop();
        EXPECT_EQ(f.peer.handler.needsPoll(), polled);

        // Four blocks in flight fill the queue: the fifth finds none, and a discarded block
        // goes back unsent.
        for (std::uint8_t v = 1; v <= 4; ++v)
            ASSERT_TRUE(f.send(v));
        EXPECT_FALSE(f.send(9));
        EXPECT_EQ(f.receiver.calls, 0); // nothing before the user-interface thread runs

        if (!polled)
            f.runLoop->pumpUntil([&] { return f.receiver.blocks.size() >= 4; }, 5000ms);
        else
        {
            IPtr<IMessage> poll = owned(new HostMessage());
            poll->setMessageID(DataExchangeMessages::kPoll);
            EXPECT_TRUE(f.handler.onMessage(poll));
        }
        ASSERT_EQ(f.receiver.blocks.size(), 4u);
        EXPECT_EQ(f.receiver.calls, 4);
        for (std::uint8_t v = 1; v <= 4; ++v)
            EXPECT_EQ(f.receiver.blocks[v - 1u], std::make_pair(uint32{7}, filled(v)));

        // Free again; a discarded block is never delivered.
        DataExchangeBlock b = f.handler.getCurrentOrNewBlock();
        ASSERT_NE(b.data, nullptr);
        EXPECT_EQ(f.handler.getCurrentOrNewBlock().data, b.data); // the same until sent
        EXPECT_TRUE(f.handler.discardCurrentBlock());
        EXPECT_TRUE(f.send(5));
        f.handler.onDeactivate(); // a sent block still arrives before the close
        EXPECT_EQ(f.receiver.blocks.back(), std::make_pair(uint32{7}, filled(5)));
        EXPECT_EQ(f.receiver.blocks.size(), 5u);
        EXPECT_EQ(f.receiver.closed, std::vector<uint32>{7});
        EXPECT_FALSE(f.handler.isOpen());
        EXPECT_EQ(f.handler.getCurrentOrNewBlock().data, nullptr);
        EXPECT_EQ(f.peer.unhandled, 0);
    }
}

TEST(DataExchange, MessagePathWithoutAPeerOrHostStaysClosed)
{
    IPtr<PalvoroNQ::PalvoroNQProcessor> processor = owned(new PalvoroNQ::PalvoroNQProcessor());
    DataExchangeHandler handler(processor.get(), smallQueue);
    handler.onActivate(ProcessSetup{});
    EXPECT_FALSE(handler.isOpen());
    EXPECT_EQ(handler.getCurrentOrNewBlock().data, nullptr);
    EXPECT_FALSE(handler.sendCurrentBlock());
}

TEST(DataExchange, DamagedMessagesCallNothing)
{
    RecordingReceiver receiver;
    DataExchangeReceiverHandler handler(&receiver);
    auto message = [](const char* id, std::vector<std::pair<const char*, int64>> ints,
                      const void* data = nullptr, uint32 size = 0)
    {
        IPtr<IMessage> m = owned(new HostMessage());
        m->setMessageID(id);
        for (auto& [name, value] : ints)
            m->getAttributes()->setInt(name, value);
        if (data != nullptr)
            m->getAttributes()->setBinary("data", data, size);
        return m;
    };
    const std::uint8_t bytes[3] = {1, 2, 3};
    using namespace DataExchangeMessages;

    // A block before its queue opened, and openings with missing or impossible values.
    EXPECT_TRUE(
        handler.onMessage(message(kBlock, {{"userContextID", 0}, {"blockID", 0}}, bytes, 3)));
    EXPECT_TRUE(handler.onMessage(message(kQueueOpened, {{"blockSize", 10}})));
    EXPECT_TRUE(
        handler.onMessage(message(kQueueOpened, {{"userContextID", -1}, {"blockSize", 10}})));
    EXPECT_TRUE(
        handler.onMessage(message(kQueueOpened, {{"userContextID", 1ll << 32}, {"blockSize", 1}})));
    EXPECT_TRUE(
        handler.onMessage(message(kQueueOpened, {{"userContextID", 0}, {"blockSize", -5}})));
    EXPECT_TRUE(receiver.opened.empty());

    EXPECT_TRUE(
        handler.onMessage(message(kQueueOpened, {{"userContextID", 0}, {"blockSize", 10}})));
    ASSERT_EQ(receiver.opened.size(), 1u);
    // Blocks without data, without or with a damaged id, for another context.
    EXPECT_TRUE(handler.onMessage(message(kBlock, {{"userContextID", 0}, {"blockID", 0}})));
    EXPECT_TRUE(handler.onMessage(message(kBlock, {{"userContextID", 0}}, bytes, 3)));
    EXPECT_TRUE(
        handler.onMessage(message(kBlock, {{"userContextID", 0}, {"blockID", -3}}, bytes, 3)));
    EXPECT_TRUE(
        handler.onMessage(message(kBlock, {{"userContextID", 5}, {"blockID", 0}}, bytes, 3)));
    EXPECT_TRUE(handler.onMessage(message(kBlock, {{"blockID", 0}}, bytes, 3)));
    EXPECT_EQ(receiver.calls, 0);
    // A short block is passed with its own size: the receiver judges it.
    EXPECT_TRUE(
        handler.onMessage(message(kBlock, {{"userContextID", 0}, {"blockID", 2}}, bytes, 3)));
    ASSERT_EQ(receiver.blocks.size(), 1u);
    EXPECT_EQ(receiver.blocks[0].second, std::vector<std::uint8_t>(bytes, bytes + 3));

    // Other messages are not data exchange's; a poll is the processor's, not the receiver's.
    EXPECT_FALSE(handler.onMessage(message(NqMessages::kSetKit, {})));
    EXPECT_FALSE(handler.onMessage(message(kPoll, {})));
    EXPECT_FALSE(handler.onMessage(nullptr));
    EXPECT_TRUE(handler.onMessage(message(kQueueClosed, {{"userContextID", 0}})));
    EXPECT_EQ(receiver.closed, std::vector<uint32>{0});
    EXPECT_TRUE(
        handler.onMessage(message(kBlock, {{"userContextID", 0}, {"blockID", 0}}, bytes, 3)));
    EXPECT_EQ(receiver.calls, 1);
}

// ---- The processor's two queues on both paths ------------------------------------------------

namespace
{

enum class Path
{
    Host,       // the host's IDataExchangeHandler
    RunLoop,    // messages, drained on the processor's run-loop timer
    Controller, // messages, drained when the controller's timer polls
};

// The processor's drain timers on the message path, one for each queue (meters and learning).
constexpr std::size_t kDrainTimers = 2;

// Whether the processor drains its message path on a timer of its own. On Windows every
// user-interface thread has timers (SetTimer), so a processor whose host context offers no run
// loop drains on its own timer too, and the controller never polls.
bool drainsOnTimer(Path path)
{
    return path == Path::RunLoop || (path == Path::Controller && !timerNeedsRunLoop());
}

// Set up for 512-sample blocks at 48 kHz, active, and told the editor is open, so that its
// meter queue runs.
void activateWithEditorOpen(PalvoroNQ::PalvoroNQProcessor& processor)
{
    ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
    EXPECT_EQ(processor.setupProcessing(setup), kResultOk);
    EXPECT_EQ(processor.setActive(true), kResultOk);
    IPtr<IMessage> open = owned(new HostMessage());
    open->setMessageID(NqMessages::kEditorOpen);
    open->getAttributes()->setInt(NqMessages::kOpen, 1);
    EXPECT_EQ(processor.notify(open), kResultOk);
}

// One block of a signal with a hit every 4,800 samples; `t` is the signal's position.
void processHitBlock(PalvoroNQ::PalvoroNQProcessor& processor, nqhost::ProcessBlock& block,
                     int64_t& t)
{
    for (int32 i = 0; i < 512; ++i)
    {
        const int64_t n = (t + i) % 4800;
        const float x = n < 400 ? static_cast<float>(0.7 * std::exp(-n / 80.0) *
                                                     std::sin(0.13 * static_cast<double>(n)))
                                : 0.0f;
        block.input(0, 0)[i] = x;
        block.input(0, 1)[i] = 0.5f * x;
    }
    processor.process(block.prepare());
    block.finish();
    t += 512;
}

// The real processor in this process, connected to a recording controller end.
struct ProcessorRig
{
    explicit ProcessorRig(Path path)
        : path(path), runLoop(owned(new nqhost::RunLoop())),
          exchange(owned(new nqhost::DataExchangeHost())),
          context(owned(new nqhost::HostContext(path == Path::Controller ? nullptr : runLoop.get(),
                                                path == Path::Host ? exchange.get() : nullptr))),
          peer(&receiver), processor(owned(new PalvoroNQ::PalvoroNQProcessor())),
          block({2}, {2}, 512)
    {
        exchange->setController(&receiver);
        processor->engineForTesting().setHumaniseSeed(12345); // the noise layer repeats
        EXPECT_EQ(processor->initialize(context.get()), kResultOk);
        EXPECT_EQ(processor->connect(&peer), kResultOk);
        activateWithEditorOpen(*processor);
    }
    ~ProcessorRig()
    {
        processor->setActive(false);
        processor->disconnect(&peer);
        processor->terminate();
        exchange->setController(nullptr);
    }

    // Audio thread: one block with a hit every 4,800 samples.
    void process() { processHitBlock(*processor, block, t); }

    // User-interface thread: whatever brings the waiting blocks to the receiver on this path.
    void deliver()
    {
        switch (path)
        {
        case Path::Host:
            exchange->deliver();
            break;
        case Path::RunLoop:
            ASSERT_TRUE(runLoop->fireAllTimers(kDrainTimers));
            break;
        case Path::Controller:
        {
            if (drainsOnTimer(path))
            {
                EXPECT_FALSE(peer.handler.needsPoll());
                ASSERT_TRUE(runLoop->fireAllTimers(kDrainTimers));
                break;
            }
            ASSERT_TRUE(peer.handler.needsPoll());
            IPtr<IMessage> poll = owned(new HostMessage());
            poll->setMessageID(DataExchangeMessages::kPoll);
            EXPECT_EQ(processor->notify(poll), kResultOk);
            break;
        }
        }
    }

    // The meter blocks received, without the kit loader's status (words 26-47, flag 0x100): the
    // loader works on its own thread, and when it finishes does not depend on the path.
    std::vector<std::vector<std::uint8_t>> meterBlocks() const
    {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& [context, bytes] : receiver.blocks)
            if (context == 0)
            {
                std::vector<std::uint8_t> b = bytes;
                if (b.size() >= sizeof(NqUiSnapshot))
                {
                    b[4 * NqUiWord::kFlags + 1] &= static_cast<std::uint8_t>(~0x01); // 0x100
                    std::fill_n(b.begin() + 4 * NqUiWord::kKitGeneration, 4 * 22, 0);
                }
                out.push_back(std::move(b));
            }
        return out;
    }

    Path path;
    IPtr<nqhost::RunLoop> runLoop;
    IPtr<nqhost::DataExchangeHost> exchange;
    IPtr<nqhost::HostContext> context;
    RecordingReceiver receiver;
    ControllerPeer peer;
    IPtr<PalvoroNQ::PalvoroNQProcessor> processor;
    nqhost::ProcessBlock block;
    int64_t t = 0;
};

int64_t firstSliceOf(const std::vector<std::uint8_t>& b)
{
    int64_t v = 0;
    std::memcpy(&v, b.data() + 24, 8);
    return v;
}

int32_t sliceCountOf(const std::vector<std::uint8_t>& b)
{
    int32_t v = 0;
    std::memcpy(&v, b.data() + 20, 4);
    return v;
}

} // namespace

// The kit loader's words (26, 27, 32-47 and flag 0x100 of word 1) follow the loader's own
// thread, whose builds may end before or after any given block.
bool onlyKitStatusDiffers(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                          std::size_t word)
{
    if (word == 26 || word == 27 || (word >= 32 && word <= 47))
        return true;
    if (word != 1)
        return false;
    std::uint32_t x = 0, y = 0;
    std::memcpy(&x, a.data() + 4, 4);
    std::memcpy(&y, b.data() + 4, 4);
    return ((x ^ y) & ~0x100u) == 0;
}

TEST(ProcessorDataExchange, EveryPathOpensBothQueuesAndDeliversTheSameBytes)
{
    std::vector<std::vector<std::uint8_t>> reference;
    for (Path path : {Path::Host, Path::RunLoop, Path::Controller})
    {
        SCOPED_TRACE(static_cast<int>(path));
        ProcessorRig rig(path);
        EXPECT_EQ(rig.receiver.opened,
                  (std::vector<RecordingReceiver::Opened>{{0, 5616}, {1, 16520}}));
        EXPECT_EQ(rig.processor->uiQueueForTesting().usesMessages(), path != Path::Host);
        EXPECT_EQ(rig.processor->uiQueueForTesting().drainsOnTimer(), drainsOnTimer(path));
        if (path == Path::RunLoop && timerNeedsRunLoop())
        {
            EXPECT_EQ(rig.runLoop->timerCount(), kDrainTimers);
        }
        for (int i = 0; i < 200; ++i)
        {
            rig.process();
            if (i % 3 == 2) // a few blocks wait each time
                rig.deliver();
        }
        rig.deliver();
        const auto blocks = rig.meterBlocks();
        ASSERT_EQ(blocks.size(), 128u); // 102,400 samples / 800
        if (reference.empty())
            reference = blocks;
        else
            for (std::size_t b = 0; b < blocks.size(); ++b)
                for (std::size_t w = 0; w < 1404; ++w)
                    if (std::memcmp(blocks[b].data() + 4 * w, reference[b].data() + 4 * w, 4) !=
                            0 &&
                        !onlyKitStatusDiffers(blocks[b], reference[b], w))
                    {
                        ADD_FAILURE() << "block " << b << " word " << w;
                        b = blocks.size();
                        break;
                    }
        EXPECT_EQ(rig.peer.unhandled, 0);
    }
}

TEST(ProcessorDataExchange, TerminateWithoutDeactivatingClosesTheQueues)
{
    for (Path path : {Path::Host, Path::RunLoop})
    {
        SCOPED_TRACE(static_cast<int>(path));
        ProcessorRig rig(path);
        rig.process();
        EXPECT_EQ(rig.processor->terminate(), kResultOk);
        EXPECT_FALSE(rig.processor->uiQueueForTesting().isOpen());
        EXPECT_EQ(rig.exchange->openQueueCount(), 0);
        if (path == Path::RunLoop)
        {
            EXPECT_EQ(rig.receiver.closed, (std::vector<uint32>{0, 1}));
            EXPECT_EQ(rig.runLoop->timerCount(), 0u); // the drain timers are gone
            // and so are Windows' (timers of this thread)
            EXPECT_EQ(rig.runLoop->countSystemTimers(100ms), 0u);
        }
    }
}

TEST(ProcessorDataExchangeThreaded, AudioOnItsOwnThreadOnEveryPath)
{
    for (Path path : {Path::Host, Path::RunLoop, Path::Controller})
    {
        SCOPED_TRACE(static_cast<int>(path));
        ProcessorRig rig(path);
        std::atomic<bool> running{true};
        std::atomic<int> processed{0};
        std::thread audio(
            [&]
            {
                while (running.load())
                {
                    rig.process();
                    processed.fetch_add(1);
                }
            });
        while (processed.load() < 400)
        {
            // Windows' drain timers call back when due, as the host's pump dispatches them.
            if (path != Path::Host && !timerNeedsRunLoop())
                rig.runLoop->pump();
            else
                rig.deliver();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        running = false;
        audio.join();
        rig.deliver();
        const auto blocks = rig.meterBlocks();
        ASSERT_GT(blocks.size(), 10u);
        // Blocks arrive whole and in order: each one's slices start where the previous ones
        // ended, or later when the queue was full meanwhile.
        for (std::size_t i = 1; i < blocks.size(); ++i)
            EXPECT_GE(firstSliceOf(blocks[i]),
                      firstSliceOf(blocks[i - 1]) + 120 * sliceCountOf(blocks[i - 1]));
    }
}

// ---- Processor and controller together ---------------------------------------------------------

namespace
{

// The real processor and controller in this process, connected as a host connects them. On the
// controller path only the controller's context has a run loop, so its timer asks the processor.
struct PairRig
{
    explicit PairRig(Path path)
        : path(path), runLoop(owned(new nqhost::RunLoop())),
          exchange(owned(new nqhost::DataExchangeHost())),
          processorContext(
              owned(new nqhost::HostContext(path == Path::RunLoop ? runLoop.get() : nullptr,
                                            path == Path::Host ? exchange.get() : nullptr))),
          controllerContext(owned(new nqhost::HostContext(
              runLoop.get(), path == Path::Host ? exchange.get() : nullptr))),
          processor(owned(new PalvoroNQ::PalvoroNQProcessor())),
          controller(owned(new PalvoroNQ::PalvoroNQController())), block({2}, {2}, 512)
    {
        processor->engineForTesting().setHumaniseSeed(777);
        EXPECT_EQ(processor->initialize(processorContext.get()), kResultOk);
        EXPECT_EQ(controller->initialize(controllerContext.get()), kResultOk);
        exchange->setController(static_cast<IEditController*>(controller.get()));
        EXPECT_EQ(processor->connect(controller.get()), kResultOk);
        EXPECT_EQ(controller->connect(processor.get()), kResultOk);
        activateWithEditorOpen(*processor);
    }
    ~PairRig()
    {
        processor->setActive(false);
        processor->disconnect(controller.get());
        controller->disconnect(processor.get());
        exchange->setController(nullptr);
        controller->terminate();
        processor->terminate();
    }

    void process() { processHitBlock(*processor, block, t); }

    // The host delivers; a run loop fires its timers (the processor's drain or the controller's
    // poll, whichever is registered; on Windows the processor's drains and the controller's
    // timer, all on this thread).
    void deliver()
    {
        if (path == Path::Host)
            exchange->deliver();
        else
            ASSERT_TRUE(runLoop->fireAllTimers(kDrainTimers + 1));
    }

    Path path;
    IPtr<nqhost::RunLoop> runLoop;
    IPtr<nqhost::DataExchangeHost> exchange;
    IPtr<nqhost::HostContext> processorContext, controllerContext;
    IPtr<PalvoroNQ::PalvoroNQProcessor> processor;
    IPtr<PalvoroNQ::PalvoroNQController> controller;
    nqhost::ProcessBlock block;
    int64_t t = 0;
};

void expectSameRecords(const PalvoroNQ::MeterSnapshot& a, const PalvoroNQ::MeterSnapshot& b)
{
    EXPECT_EQ(a.fresh, b.fresh);
    // The kit loader works on its own thread: its status (words 26-47, flag 0x100) depends on
    // when it finished, not on the path.
    NqUiSnapshot la = a.last, lb = b.last;
    for (NqUiSnapshot* l : {&la, &lb})
    {
        l->flags &= ~kNqUiKitRequestPending;
        std::memset(reinterpret_cast<char*>(l) + 4 * NqUiWord::kKitGeneration, 0, 4 * 22);
    }
    EXPECT_EQ(std::memcmp(&la, &lb, sizeof la), 0);
    EXPECT_TRUE(a.detectorFrames == b.detectorFrames);
    ASSERT_EQ(a.hits.size(), b.hits.size());
    for (std::size_t i = 0; i < a.hits.size(); ++i)
        EXPECT_EQ(std::memcmp(&a.hits[i], &b.hits[i], sizeof(HitRecord)), 0);
    EXPECT_EQ(a.firstSlice, b.firstSlice);
    EXPECT_EQ(a.gateGains, b.gateGains);
    EXPECT_EQ(a.gateFirst, b.gateFirst);
    EXPECT_EQ(a.scopeFresh, b.scopeFresh);
    EXPECT_EQ(a.scopeOriginal, b.scopeOriginal);
    EXPECT_EQ(a.scopeLayers, b.scopeLayers);
    EXPECT_EQ(a.inPeakLeft, b.inPeakLeft);
    EXPECT_EQ(a.outPeakRight, b.outPeakRight);
    EXPECT_EQ(a.truePeak, b.truePeak);
    EXPECT_EQ(a.detectorPeak, b.detectorPeak);
    EXPECT_EQ(a.hitTotal, b.hitTotal);
    EXPECT_EQ(a.lateTotal, b.lateTotal);
}

} // namespace

TEST(ControllerDataExchange, EveryPathGivesTheControllerTheSameMeterRecords)
{
    std::vector<PalvoroNQ::MeterSnapshot> reference;
    for (Path path : {Path::Host, Path::RunLoop, Path::Controller})
    {
        SCOPED_TRACE(static_cast<int>(path));
        PairRig rig(path);
        EXPECT_EQ(rig.processor->uiQueueForTesting().usesMessages(), path != Path::Host);
        EXPECT_EQ(rig.processor->uiQueueForTesting().drainsOnTimer(), drainsOnTimer(path));
        if (path == Path::Host)
        {
            const auto calls = rig.exchange->openCalls();
            ASSERT_EQ(calls.size(), 2u);
            for (const auto& c : calls)
            {
                EXPECT_TRUE(c.receiverAsked);
                EXPECT_FALSE(c.dispatchOnBackground); // the controller wants the UI thread
            }
        }
        std::vector<PalvoroNQ::MeterSnapshot> records;
        for (int i = 0; i < 120; ++i)
        {
            rig.process();
            if (i % 4 == 3)
                rig.deliver();
            if (i % 40 == 39) // the page reads now and then
                records.push_back(rig.controller->takeMeterSnapshot());
        }
        ASSERT_EQ(records.size(), 3u);
        EXPECT_TRUE(records[0].fresh);
        EXPECT_GT(records[0].detectorFrames.size(), 100u);
        EXPECT_GT(records[0].hitTotal, 0);
        if (reference.empty())
            reference = std::move(records);
        else
            for (std::size_t r = 0; r < records.size(); ++r)
            {
                SCOPED_TRACE(r);
                expectSameRecords(records[r], reference[r]);
            }
    }
}

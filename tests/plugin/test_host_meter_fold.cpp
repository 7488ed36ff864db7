// The meter record the page reads, from a real run: processor and controller in-process with the
// test host's context, the editor opened by the controller's own message, blocks delivered by the
// host's data exchange or carried as messages. Both paths must give the controller one record.
#include "host/HostDataExchange.h"
#include "host/TestHost.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/PalvoroNQProcessor.h"
#include "core/StateContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace PalvoroNQ;

namespace
{

constexpr double kFs = 48000.0;
constexpr int32 kBlock = 512;
constexpr std::int64_t kHitAt = 10000;

// A decaying 1 kHz burst at `at`.
float burst(std::int64_t n, std::int64_t at)
{
    if (n < at)
        return 0.0f;
    const double k = static_cast<double>(n - at);
    return static_cast<float>(0.8 * std::exp(-k / 240.0) *
                              std::sin(2.0 * std::numbers::pi * 1000.0 * k / kFs));
}

class MeterRun
{
  public:
    explicit MeterRun(bool hostHandler) : hostHandler(hostHandler)
    {
        runLoop = owned(new nqhost::RunLoop());
        exchange = owned(new nqhost::DataExchangeHost());
        host =
            owned(new nqhost::HostContext(runLoop.get(), hostHandler ? exchange.get() : nullptr));
        processor = owned(new PalvoroNQProcessor());
        controller = owned(new PalvoroNQController());
        EXPECT_EQ(processor->initialize(host.get()), kResultOk);
        EXPECT_EQ(controller->initialize(host.get()), kResultOk);
        giveProcessorTheSeed(42);
        exchange->setController(static_cast<IEditController*>(controller.get()));
        EXPECT_EQ(controller->connect(processor.get()), kResultOk);
        EXPECT_EQ(processor->connect(controller.get()), kResultOk);
        ProcessSetup setup{kRealtime, kSample32, kBlock, kFs};
        EXPECT_EQ(processor->setupProcessing(setup), kResultOk);
        EXPECT_EQ(processor->setActive(true), kResultOk);
        controller->sendEditorOpen(true);
    }
    ~MeterRun()
    {
        processor->setActive(false);
        exchange->setController(nullptr);
        controller->disconnect(processor.get());
        processor->disconnect(controller.get());
        controller->terminate();
        processor->terminate();
    }

    // The humanise seed is drawn per instance; both runs play the same with the same one.
    void giveProcessorTheSeed(std::uint64_t seed)
    {
        auto saved = nqhost::MemoryStream::create();
        ASSERT_EQ(processor->getState(saved.get()), kResultOk);
        std::uint32_t version = 0;
        std::vector<StateChunk> chunks;
        ASSERT_TRUE(readStateContainer(saved->bytes(), kProcessorStateMagic, version, chunks));
        for (StateChunk& chunk : chunks)
            if (chunk.id == kChunkMeta)
                chunk.bytes = writeInstanceMeta(InstanceMeta{0, "", seed, false});
        auto load = nqhost::MemoryStream::create(
            writeStateContainer(kProcessorStateMagic, version, chunks));
        ASSERT_EQ(processor->setState(load.get()), kResultOk);
        ASSERT_EQ(processor->metaForTesting().seed, seed);
    }

    // One block of input, then whatever the host or the message path delivers.
    void process()
    {
        for (int32 i = 0; i < kBlock; ++i)
            block.input(0, 0)[i] = block.input(0, 1)[i] = burst(t + i, kHitAt);
        ASSERT_EQ(processor->process(block.prepare()), kResultOk);
        block.finish();
        t += kBlock;
        exchange->deliver();
        // On the message path: the processor's two drain timers and the controller's one (on
        // Windows SetTimer timers of this thread, which a pump dispatches when they are due).
        ASSERT_TRUE(runLoop->fireAllTimers(hostHandler ? 0 : 3));
    }

    bool hostHandler;
    IPtr<nqhost::RunLoop> runLoop;
    IPtr<nqhost::DataExchangeHost> exchange;
    IPtr<nqhost::HostContext> host;
    IPtr<PalvoroNQProcessor> processor;
    IPtr<PalvoroNQController> controller;
    nqhost::ProcessBlock block{{2}, {2}, kBlock};
    std::int64_t t = 0;
};

bool sameHits(const std::vector<HitRecord>& a, const std::vector<HitRecord>& b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(HitRecord)) == 0);
}

TEST(HostMeterFold, BothPathsGiveTheControllerOneRecordWithThePlantedHit)
{
    std::vector<MeterSnapshot> taken;
    for (const bool hostHandler : {true, false})
    {
        SCOPED_TRACE(hostHandler ? "host handler" : "messages");
        MeterRun run(hostHandler);
        for (int i = 0; i < 60; ++i)
            run.process();
        taken.push_back(run.controller->takeMeterSnapshot());
        const MeterSnapshot& m = taken.back();

        ASSERT_TRUE(m.fresh);
        EXPECT_EQ(m.last.format, 2);
        EXPECT_EQ(m.last.now, run.t);
        // Every slice since the editor opened, joined without a gap: 60 blocks of 512 samples.
        EXPECT_EQ(m.firstSlice, 0);
        EXPECT_EQ(m.detectorFrames.size(), static_cast<std::size_t>(60 * kBlock / 120));
        ASSERT_EQ(m.hits.size(), 1u);
        EXPECT_NEAR(static_cast<double>(m.hits[0].onset), static_cast<double>(kHitAt), 8.0);
        EXPECT_EQ(m.hitTotal, 1);
        EXPECT_NEAR(m.inPeakLeft, 20.0 * std::log10(0.8), 0.5);
        EXPECT_TRUE(m.scopeFresh);
        EXPECT_EQ(m.scopeOriginal.size(), 512u);
        {
            std::lock_guard<std::mutex> lock(run.controller->meterMutex);
            EXPECT_EQ(run.controller->meterSampleRate, 48000.0f);
        }

        // The next read without a new block: the last levels, none of the histories.
        const MeterSnapshot again = run.controller->takeMeterSnapshot();
        EXPECT_FALSE(again.fresh);
        EXPECT_EQ(again.last.now, run.t);
        EXPECT_EQ(again.last.sliceCount, 0);
        EXPECT_TRUE(again.detectorFrames.empty() && again.hits.empty());
    }

    const MeterSnapshot& a = taken[0];
    const MeterSnapshot& b = taken[1];
    // Word by word, but for what the kit loader's own thread reports, which follows its timing.
    const auto words = [](const NqUiSnapshot& s)
    {
        std::vector<std::uint32_t> w(kNqUiSnapshotWords);
        std::memcpy(w.data(), &s, sizeof s);
        w[NqUiWord::kFlags] &= ~static_cast<std::uint32_t>(kNqUiKitRequestPending);
        std::fill(w.begin() + NqUiWord::kKitGeneration, w.begin() + NqUiWord::kSliceMin, 0u);
        return w;
    };
    EXPECT_EQ(words(a.last), words(b.last));
    EXPECT_EQ(a.detectorFrames, b.detectorFrames);
    EXPECT_EQ(a.firstSlice, b.firstSlice);
    EXPECT_EQ(a.gateGains, b.gateGains);
    EXPECT_EQ(a.gateFirst, b.gateFirst);
    EXPECT_TRUE(sameHits(a.hits, b.hits));
    EXPECT_EQ(a.scopeOriginal, b.scopeOriginal);
    EXPECT_EQ(a.scopeLayers, b.scopeLayers);
    EXPECT_EQ(a.outPeakLeft, b.outPeakLeft);
    EXPECT_EQ(a.truePeak, b.truePeak);
    EXPECT_EQ(a.detectorPeak, b.detectorPeak);
}

} // namespace

// Meter blocks through the test host on the built bundle: the block layout with a planted hit,
// the cadence, the queues the processor opens, and what a full queue loses.
#include "protocol/NqUiSnapshot.h"
#include "host/TestHost.h"
#include "protocol/NqMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

constexpr double kFs = 48000.0;

// A decaying 1 kHz burst at `at`.
float burst(int64_t n, int64_t at)
{
    if (n < at)
        return 0.0f;
    const double k = static_cast<double>(n - at);
    return static_cast<float>(0.8 * std::exp(-k / 240.0) *
                              std::sin(2.0 * std::numbers::pi * 1000.0 * k / kFs));
}

std::uint32_t word(const std::vector<std::uint8_t>& bytes, int index)
{
    std::uint32_t w = 0;
    std::memcpy(&w, bytes.data() + 4 * index, 4);
    return w;
}

float floatWord(const std::vector<std::uint8_t>& bytes, int index)
{
    float f = 0.0f;
    std::memcpy(&f, bytes.data() + 4 * index, 4);
    return f;
}

NqUiSnapshot asSnapshot(const std::vector<std::uint8_t>& bytes)
{
    NqUiSnapshot s{};
    std::memcpy(static_cast<void*>(&s), bytes.data(), sizeof s);
    return s;
}

class HostMeters : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(module.ok()) << module.error();
        start(512);
    }

    void start(int32 maxBlock)
    {
        plugin.reset();
        plugin = std::make_unique<nqhost::Plugin>(module);
        ASSERT_TRUE(plugin->ok()) << plugin->error();
        plugin->dataExchange().recordDeliveries = true;
        ASSERT_EQ(plugin->startProcessing(kFs, maxBlock), kResultOk);
        block = std::make_unique<nqhost::ProcessBlock>(std::vector<int32>{2}, std::vector<int32>{2},
                                                       maxBlock);
        t = 0;
    }

    void setEditorOpen(bool open)
    {
        auto message = plugin->createMessage(NqMessages::kEditorOpen);
        message->getAttributes()->setInt(NqMessages::kOpen, open ? 1 : 0);
        ASSERT_EQ(plugin->processorConnection()->notify(message.get()), kResultOk);
    }

    // One process call of n samples with hits at `hits`; returns the meter blocks it sent
    // (delivered right after unless `deliver` is false).
    std::vector<NqUiSnapshot> process(int32 n, const std::vector<int64_t>& hits = {},
                                      bool deliver = true)
    {
        block->setNumSamples(n);
        for (int32 i = 0; i < n; ++i)
        {
            float x = 0.0f;
            for (int64_t h : hits)
                x += burst(t + i, h);
            block->input(0, 0)[i] = x;
            block->input(0, 1)[i] = x;
        }
        EXPECT_EQ(plugin->process(*block), kResultOk);
        t += n;
        std::vector<NqUiSnapshot> out;
        if (!deliver)
            return out;
        const std::size_t before = meterBlocks().size();
        plugin->dataExchange().deliver();
        const auto all = meterBlocks();
        for (std::size_t i = before; i < all.size(); ++i)
            out.push_back(asSnapshot(all[i]));
        return out;
    }

    std::vector<std::vector<std::uint8_t>> meterBlocks()
    {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& d : plugin->dataExchange().deliveries)
            if (d.userContextID == 0)
                out.push_back(d.bytes);
        return out;
    }

    nqhost::Module module;
    std::unique_ptr<nqhost::Plugin> plugin;
    std::unique_ptr<nqhost::ProcessBlock> block;
    int64_t t = 0;
};

} // namespace

TEST_F(HostMeters, ProcessorOpensAMeterQueueAndALearnQueue)
{
    const std::vector<nqhost::DataExchangeHost::OpenCall> calls =
        plugin->dataExchange().openCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].userContextID, 0u);
    EXPECT_EQ(calls[0].blockSize, 5616u);
    EXPECT_EQ(calls[0].numBlocks, 8u);
    EXPECT_EQ(calls[0].alignment, 32u);
    EXPECT_EQ(calls[1].userContextID, 1u);
    EXPECT_EQ(calls[1].blockSize, 16520u);
    EXPECT_EQ(calls[1].numBlocks, 32u);
    for (const auto& c : calls)
    {
        // The controller was told, and asked for delivery on the user-interface thread.
        EXPECT_TRUE(c.receiverAsked);
        EXPECT_FALSE(c.dispatchOnBackground);
    }
    EXPECT_EQ(plugin->dataExchange().openQueueCount(), 2);
    plugin->stopProcessing();
    EXPECT_EQ(plugin->dataExchange().openQueueCount(), 0);
    EXPECT_EQ(plugin->dataExchange().closeCalls(), 2);
}

TEST_F(HostMeters, BlockLayoutWithAPlantedHit)
{
    setEditorOpen(true);
    std::vector<std::vector<std::uint8_t>> raw;
    for (int i = 0; i < 60; ++i)
        process(512, {10000});
    raw = meterBlocks();
    ASSERT_GT(raw.size(), 30u);

    // The block that carries the hit.
    const std::vector<std::uint8_t>* withHit = nullptr;
    for (const auto& b : raw)
        if (word(b, 212) > 0)
            withHit = &b;
    ASSERT_NE(withHit, nullptr);
    const std::vector<std::uint8_t>& b = *withHit;
    ASSERT_EQ(b.size(), 5616u);
    EXPECT_EQ(word(b, 0), 2u);
    EXPECT_EQ(floatWord(b, 2), 48000.0f);
    EXPECT_EQ(word(b, 3), 480u); // 10 ms lookahead
    EXPECT_FLOAT_EQ(floatWord(b, 4), 120.0f / 48000.0f);
    // "now" as int64, low word first: the end of a 512-sample block.
    const std::uint64_t now = word(b, 8) | (static_cast<std::uint64_t>(word(b, 9)) << 32);
    EXPECT_EQ(now % 512, 0u);
    EXPECT_GT(now, 10000u);
    EXPECT_EQ(word(b, 179), 0u);
    EXPECT_EQ(word(b, 213), 0u);
    EXPECT_EQ(word(b, 212), 1u);
    EXPECT_EQ(word(b, 18), 1u); // hits
    EXPECT_EQ(word(b, 21), 1u); // total hits
    EXPECT_GE(floatWord(b, 23), 1.0f);
    // The hit record at word 214: onset (int64) near the planted hit, accepted.
    std::int64_t onset = 0;
    std::memcpy(&onset, b.data() + 4 * 214, 8);
    EXPECT_NEAR(static_cast<double>(onset), 10000.0, 8.0);
    EXPECT_EQ(word(b, 214 + 8) & 1u, 1u);
    EXPECT_EQ(floatWord(b, 214 + 4), floatWord(b, 23)); // the record's velocity
    // Peaks in dB: the burst's 0.8 on both inputs; the true peak at or above the output peaks.
    EXPECT_NEAR(floatWord(b, 10), 20.0 * std::log10(0.8), 0.5);
    EXPECT_EQ(floatWord(b, 10), floatWord(b, 11));
    EXPECT_GE(floatWord(b, 14), std::max(floatWord(b, 12), floatWord(b, 13)) - 1e-4f);
    EXPECT_GT(floatWord(b, 15), -40.0f);

    // Slices follow each other without gaps, and the scope of the hit goes out once.
    int scopes = 0;
    for (std::size_t i = 0; i < raw.size(); ++i)
    {
        const NqUiSnapshot s = asSnapshot(raw[i]);
        EXPECT_EQ(s.format, 2);
        if (i > 0)
        {
            const NqUiSnapshot p = asSnapshot(raw[i - 1]);
            EXPECT_EQ(s.firstSlice, p.firstSlice + 120 * p.sliceCount) << i;
        }
        if (s.scopeSeq != 0)
        {
            EXPECT_EQ(s.scopeSeq, 1);
            EXPECT_EQ(s.scopePre, 48);
            if (s.scopeLength != 0)
            {
                ++scopes;
                EXPECT_EQ(s.scopeLength, 512);
                EXPECT_GT(std::fabs(s.scopeOriginal[100]) + std::fabs(s.scopeOriginal[200]), 0.0f);
            }
        }
    }
    EXPECT_EQ(scopes, 1);
}

TEST_F(HostMeters, CadenceAt48kHzWith512SampleBlocks)
{
    // Closed: nothing.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(process(512).empty());

    // Open: one block per 800 samples, never two in one call of 512.
    setEditorOpen(true);
    const int64_t opened = t;
    int sent = 0;
    std::vector<int64_t> sentAt;
    for (int i = 0; i < 75; ++i) // 38,400 samples
    {
        const auto blocks = process(512);
        EXPECT_LE(blocks.size(), 1u);
        for (const NqUiSnapshot& s : blocks)
        {
            ++sent;
            sentAt.push_back(s.now);
        }
    }
    EXPECT_EQ(sent, 48); // 38,400 / 800
    ASSERT_FALSE(sentAt.empty());
    EXPECT_EQ(sentAt.front(), opened + 1024); // one period (800) later, at the end of a call

    // Reopened after a while (and closed in the middle of a slice): the first block one period
    // later, its slices all recorded since the reopening.
    process(300);
    setEditorOpen(false);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(process(512).empty());
    setEditorOpen(true);
    const int64_t reopened = t;
    EXPECT_TRUE(process(512).empty());
    const auto first = process(512);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_GE(first[0].firstSlice, reopened);
    EXPECT_LT(first[0].firstSlice, reopened + 120);
    EXPECT_EQ(first[0].sliceCount, 8); // 1024 samples of 120
}

TEST_F(HostMeters, WaitingSlicesGoOutBackToBack)
{
    start(8192);
    setEditorOpen(true);
    // 8,192 samples are 68 slices: two full blocks at once, then the timed one.
    const auto blocks = process(8192);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].sliceCount, 32);
    EXPECT_EQ(blocks[1].sliceCount, 32);
    EXPECT_EQ(blocks[2].sliceCount, 4);
    EXPECT_EQ(blocks[0].firstSlice, 0);
    EXPECT_EQ(blocks[1].firstSlice, 32 * 120);
    EXPECT_EQ(blocks[2].firstSlice, 64 * 120);
}

TEST_F(HostMeters, AFullQueueLosesItsBlocksSlicesAndHits)
{
    setEditorOpen(true);
    std::vector<NqUiSnapshot> before;
    for (int i = 0; i < 10; ++i)
        for (const NqUiSnapshot& s : process(512))
            before.push_back(s);
    ASSERT_FALSE(before.empty());
    const NqUiSnapshot last = before.back();

    // Nobody takes the blocks: eight fill the queue, the rest find none (with a hit among them).
    const int64_t failedBefore = plugin->dataExchange().failedLocks();
    for (int i = 0; i < 40; ++i)
        process(512, i % 5 == 0 ? std::vector<int64_t>{t + 100} : std::vector<int64_t>{}, false);
    EXPECT_GT(plugin->dataExchange().failedLocks(), failedBefore);
    const auto queued = process(512, {}, true); // the eight, then this call's
    ASSERT_GE(queued.size(), 8u);
    const auto after = process(512);
    std::vector<NqUiSnapshot> all = queued;
    all.insert(all.end(), after.begin(), after.end());

    // The eight waiting blocks continue the slices; what follows them shows the gap.
    EXPECT_EQ(all[0].firstSlice, last.firstSlice + 120 * last.sliceCount);
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(all[i].firstSlice, all[i - 1].firstSlice + 120 * all[i - 1].sliceCount);
    const NqUiSnapshot& resumed = all[8];
    EXPECT_GT(resumed.firstSlice, all[7].firstSlice + 120 * all[7].sliceCount);
    // Hits of the lost blocks are gone; the totals still count them.
    int reported = 0;
    for (const NqUiSnapshot& s : all)
        reported += s.hitCount;
    EXPECT_LT(reported, resumed.totalHits);
    EXPECT_GE(resumed.totalHits, 6);
}

TEST_F(HostMeters, AShortBlockGoesBackUnsent)
{
    setEditorOpen(true);
    plugin->dataExchange().reportedBlockSize = 5615;
    for (int i = 0; i < 40; ++i) // far more blocks than the queue holds
        EXPECT_TRUE(process(512).empty());
    EXPECT_EQ(plugin->dataExchange().failedLocks(), 0); // every short block was given back
    plugin->dataExchange().reportedBlockSize = 0;
    const auto blocks = process(512);
    ASSERT_EQ(blocks.size(), 1u);
    // The slices of the refused blocks went with them: nothing from the start is left over.
    EXPECT_GT(blocks[0].firstSlice, t - 2000);
    EXPECT_LE(blocks[0].sliceCount, 16);
}

TEST_F(HostMeters, ClosingTheEditorForgetsGateValuesToo)
{
    block->inputChanges().add(400, 0, 1.0); // Gate on
    setEditorOpen(true);
    for (int i = 0; i < 30; ++i)
        process(512, {1000, 9000});
    ASSERT_GT(meterBlocks().size(), 10u);
    bool gateSeen = false;
    for (const auto& b : meterBlocks())
        gateSeen = gateSeen || asSnapshot(b).gateCount > 0;
    ASSERT_TRUE(gateSeen);
    process(300, {t + 50});
    setEditorOpen(false);
    for (int i = 0; i < 10; ++i)
        process(512);
    setEditorOpen(true);
    const int64_t reopened = t;
    process(512);
    const auto first = process(512);
    ASSERT_EQ(first.size(), 1u);
    // Gate-history slices count output samples less the lookahead (480).
    ASSERT_GT(first[0].gateCount, 0);
    EXPECT_GE(first[0].gateFirst, (reopened - 480) / 120);
}

TEST(HostMetersThreaded, BothPathsWithAudioOnItsOwnThread)
{
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    for (bool hostHandler : {true, false})
    {
        SCOPED_TRACE(hostHandler ? "host handler" : "messages");
        nqhost::PluginOptions options;
        options.dataExchange = hostHandler;
        nqhost::Plugin plugin(module, options);
        ASSERT_TRUE(plugin.ok()) << plugin.error();
        plugin.dataExchange().recordDeliveries = true;
        auto open = plugin.createMessage(NqMessages::kEditorOpen);
        open->getAttributes()->setInt(NqMessages::kOpen, 1);
        ASSERT_EQ(plugin.processorConnection()->notify(open.get()), kResultOk);
        ASSERT_EQ(plugin.startProcessing(kFs, 512), kResultOk);
        nqhost::ProcessBlock block({2}, {2}, 512);
        int64_t t = 0;
        plugin.startAudioThread(block,
                                [&](nqhost::ProcessBlock& b)
                                {
                                    for (int32 i = 0; i < b.maxSamples(); ++i)
                                        b.input(0, 0)[i] = b.input(0, 1)[i] =
                                            burst((t + i) % 6000, 0);
                                    t += b.maxSamples();
                                });
        plugin.runLoop().pumpUntil([&] { return plugin.audioBlocks() >= 300; },
                                   std::chrono::milliseconds(20000));
        plugin.stopAudioThread();
        plugin.runLoop().pumpFor(std::chrono::milliseconds(20));
        if (hostHandler)
            EXPECT_GT(plugin.dataExchange().deliveries.size(), 20u);
        else
            EXPECT_TRUE(plugin.dataExchange().deliveries.empty());
    }
}

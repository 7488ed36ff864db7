// The audio thread allocates nothing after setupProcessing. This program replaces the global
// operator new and delete (and exports them, so that the loaded bundle's allocations land here
// too); while a thread is armed, every allocation it makes is counted.
#include "engine/NqEngine.h"
#include "host/KitWait.h"
#include "host/TestHost.h"
#include "model/KitState.h"
#include "model/LearnedModel.h"
#include "protocol/NqMessages.h"
#include "support/KitFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <numbers>
#include <vector>

namespace
{
std::atomic<long> gArmedAllocations{0};
thread_local bool tArmed = false;

void* allocate(std::size_t size)
{
    if (tArmed)
        gArmedAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align)
{
    if (tArmed)
        gArmedAllocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded))
        return p;
    throw std::bad_alloc();
}

// Counts this thread's allocations while alive.
struct Armed
{
    Armed() { tArmed = true; }
    ~Armed() { tArmed = false; }
};
} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return operator new(size, std::nothrow);
}
void* operator new(std::size_t size, std::align_val_t align)
{
    return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align)
{
    return allocateAligned(size, align);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

namespace
{

using namespace Steinberg;
using namespace Steinberg::Vst;

constexpr double kFs = 48000.0;

// A drum-like test signal: decaying bursts every 125 ms with varying levels, plus faint noise.
float drumSample(int64_t t)
{
    const int64_t period = 6000;
    const int64_t k = t / period;
    const int64_t n = t % period;
    const double level = 0.2 + 0.6 * static_cast<double>((k * 37) % 10) / 10.0;
    const double burst = level * std::exp(-static_cast<double>(n) / 1500.0) *
                         std::sin(2.0 * std::numbers::pi * 90.0 * static_cast<double>(n) / kFs);
    const double noise = 1e-3 * std::sin(static_cast<double>(t) * 12.9898);
    return static_cast<float>(burst + noise);
}

// Runs one engine chunk in place over l and r with the counter armed; returns the allocations
// it made.
long processArmed(NqEngine& engine, std::vector<float>& l, std::vector<float>& r, int32_t length,
                  const NqTransport& transport, NqMidiEventBuffer& midi)
{
    const float* in[2] = {l.data(), r.data()};
    float* out[2] = {l.data(), r.data()};
    const long before = gArmedAllocations.load();
    {
        Armed armed;
        engine.process(in, out, 2, nullptr, 0, length, transport, midi);
    }
    return gArmedAllocations.load() - before;
}

// A learned model that aligns and scores every hit: a 5 ms template and valid statistics.
PalvoroNQ::LearnedModel scoringModel()
{
    PalvoroNQ::LearnedModel m;
    m.valid = true;
    m.fingerprintWindow = 360;
    for (size_t b = 0; b < PalvoroNQ::kHitFeatureCount; ++b)
    {
        m.target.mean[b] = 0.0f;
        m.target.sd[b] = 6.0f;
    }
    m.target.count = 12;
    m.release = 80.0f;
    m.templateRate = 44100.0; // resampled to the engine's rate
    m.templateValues.resize(220);
    double e = 0.0;
    for (size_t j = 0; j < m.templateValues.size(); ++j)
    {
        const double v =
            std::exp(-static_cast<double>(j) / 80.0) *
            std::sin(2.0 * std::numbers::pi * 90.0 * static_cast<double>(j) / 44100.0 + 0.5);
        m.templateValues[j] = static_cast<float>(v);
        e += v * v;
    }
    for (float& v : m.templateValues)
        v = static_cast<float>(v / std::sqrt(e));
    return m;
}

#ifdef PALVORO_SANITIZED
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "operator new is the sanitizer's here"
// The runs below still check memory use under the sanitizers; only the count is left out.
constexpr bool kCounting = false;
#else
#define SKIP_UNDER_SANITIZERS() (void)0
constexpr bool kCounting = true;
#endif

// The audio thread's block set-up: counting armed from its first block on, the drum signal on
// both channels of the main input from sample `t` on.
std::function<void(nqhost::ProcessBlock&)> armedDrumFeed(int64_t& t)
{
    return [&t](nqhost::ProcessBlock& b)
    {
        tArmed = true;
        for (int32 i = 0; i < b.maxSamples(); ++i)
            b.input(0, 0)[i] = b.input(0, 1)[i] = drumSample(t + i);
        t += b.maxSamples();
    };
}

TEST(AllocationCount, TheCounterSeesThisProgramAndTheBundle)
{
    SKIP_UNDER_SANITIZERS();
    const long before = gArmedAllocations.load();
    {
        Armed armed;
        auto* p = new std::vector<int>(10);
        delete p;
    }
    EXPECT_GT(gArmedAllocations.load(), before);

    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    const long beforeState = gArmedAllocations.load();
    {
        Armed armed;
        auto stream = plugin.saveProcessorState(); // the bundle builds its blob with new
        ASSERT_TRUE(stream);
    }
    EXPECT_GT(gArmedAllocations.load(), beforeState);
}

TEST(AllocationCount, HostedAudioThreadAllocatesNothing)
{
    SKIP_UNDER_SANITIZERS();
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();

    auto editor = plugin.createMessage(NqMessages::kEditorOpen);
    editor->getAttributes()->setInt(NqMessages::kOpen, 1);
    ASSERT_EQ(plugin.processorConnection()->notify(editor.get()), kResultOk);
    ASSERT_EQ(plugin.startProcessing(kFs, 512), kResultOk);

    nqhost::ProcessBlock block({2, 2}, {2}, 512);
    block.context().state |= ProcessContext::kPlaying;
    int64_t t = 0;
    int64_t blockIndex = 0;
    const long before = gArmedAllocations.load();
    plugin.startAudioThread(
        block,
        [&](nqhost::ProcessBlock& b)
        {
            tArmed = true; // from here on everything this thread does is counted
            for (int32 i = 0; i < b.maxSamples(); ++i)
            {
                const float x = drumSample(t + i);
                b.input(0, 0)[i] = x;
                b.input(0, 1)[i] = 0.9f * x;
                b.input(1, 0)[i] = 0.1f * x;
                b.input(1, 1)[i] = 0.1f * x;
            }
            t += b.maxSamples();
            ++blockIndex;
            // Parameter changes every block, lookahead changes now and then.
            b.inputChanges().add(100, 0, 0.55 + 0.1 * std::sin(0.1 * blockIndex));
            b.inputChanges().add(302, 0, 0.5 + 0.4 * std::sin(0.05 * blockIndex));
            if (blockIndex % 40 == 0)
                b.inputChanges().add(111, 0, (blockIndex / 40) % 2 ? 0.3 : 0.2);
            if (blockIndex % 60 == 0)
                b.inputChanges().add(109, 0, (blockIndex / 60) % 3 * 0.5);
            if (blockIndex == 1)
            {
                // Four sounding layers (C tone, D noise), the gate and MIDI notes.
                b.inputChanges().add(1128, 0, 1.0);
                b.inputChanges().add(1129, 0, 0.5);
                b.inputChanges().add(1192, 0, 1.0);
                b.inputChanges().add(1193, 0, 1.0);
                b.inputChanges().add(400, 0, 1.0);
                b.inputChanges().add(209, 0, 1.0);
            }
            if (blockIndex % 75 == 0)
                b.inputChanges().add(211, 0, (blockIndex / 75) % 2 ? 0.2 : 0.6); // MIDI Channel
            // The output stage's modes: Mode, every Listen mode with Listen Match on and off,
            // Bypass on and off (each lasting long enough for its ramp) and the gate off and on.
            if (blockIndex % 30 == 0)
            {
                const int64_t step = blockIndex / 30;
                b.inputChanges().add(200, 0, step % 2 ? 1.0 : 0.0);
                b.inputChanges().add(2, 0, static_cast<double>(step % 5) / 4.0);
                b.inputChanges().add(3, 0, (step / 5) % 2 ? 0.0 : 1.0);
                b.inputChanges().add(1, 0, step % 7 == 3 ? 1.0 : 0.0);
                b.inputChanges().add(400, 0, step % 4 == 2 ? 0.0 : 1.0);
            }
        });

    // The user-interface thread meanwhile: kit and model messages (learned models and empty
    // ones), editor toggles.
    const PalvoroNQ::LearnedModel learned = scoringModel();
    const std::vector<std::uint8_t> fprt = PalvoroNQ::writeFingerprint(learned);
    const std::vector<std::uint8_t> tmpl = PalvoroNQ::writeTemplate(learned);
    for (int round = 0; round < 30; ++round)
    {
        auto model = plugin.createMessage(NqMessages::kSetModel);
        if (round % 3 != 2)
        {
            model->getAttributes()->setBinary(NqMessages::kFingerprint, fprt.data(),
                                              static_cast<uint32>(fprt.size()));
            model->getAttributes()->setBinary(NqMessages::kTemplate, tmpl.data(),
                                              static_cast<uint32>(tmpl.size()));
        }
        ASSERT_EQ(plugin.processorConnection()->notify(model.get()), kResultOk);
        auto kit = plugin.createMessage(NqMessages::kSetKit);
        const char json[] = "{}";
        kit->getAttributes()->setBinary(NqMessages::kKitJson, json, 2);
        ASSERT_EQ(plugin.processorConnection()->notify(kit.get()), kResultOk);
        auto open = plugin.createMessage(NqMessages::kEditorOpen);
        open->getAttributes()->setInt(NqMessages::kOpen, round % 5 == 4 ? 0 : 1);
        ASSERT_EQ(plugin.processorConnection()->notify(open.get()), kResultOk);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (plugin.audioBlocks() < 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t blocks = plugin.stopAudioThread();
    EXPECT_GE(blocks, 1000);
    EXPECT_EQ(gArmedAllocations.load() - before, 0);
}

TEST(AllocationCount, OpenEditorMetersAllocateNothingOnEveryDeliveryPath)
{
    SKIP_UNDER_SANITIZERS();
    struct Case
    {
        const char* name;
        bool hostHandler;
        bool runLoop;
    };
    // Without a run loop nothing drains the message path: its queue stays full.
    for (const Case& c : {Case{"host handler", true, true}, Case{"messages", false, true},
                          Case{"messages never drained", false, false}})
    {
        SCOPED_TRACE(c.name);
        nqhost::Module module;
        ASSERT_TRUE(module.ok()) << module.error();
        nqhost::PluginOptions options;
        options.dataExchange = c.hostHandler;
        options.runLoopInContext = c.runLoop;
        nqhost::Plugin plugin(module, options);
        ASSERT_TRUE(plugin.ok()) << plugin.error();
        auto editor = plugin.createMessage(NqMessages::kEditorOpen);
        editor->getAttributes()->setInt(NqMessages::kOpen, 1);
        ASSERT_EQ(plugin.processorConnection()->notify(editor.get()), kResultOk);
        ASSERT_EQ(plugin.startProcessing(kFs, 512), kResultOk);

        nqhost::ProcessBlock block({2}, {2}, 512);
        int64_t t = 0;
        const long before = gArmedAllocations.load();
        plugin.startAudioThread(block, armedDrumFeed(t));
        // Delivered for a while, then left to fill (every lock fails), then delivered again. Each
        // phase lasts a number of audio blocks, not a time, so a busy machine changes nothing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto runUntil = [&](int64_t blocks, bool deliver)
        {
            while (plugin.audioBlocks() < blocks && std::chrono::steady_clock::now() < deadline)
            {
                if (deliver)
                    plugin.runLoop().pumpFor(std::chrono::milliseconds(5));
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        runUntil(70, true);
        runUntil(140, false);
        runUntil(210, true);
        const int64_t blocks = plugin.stopAudioThread();
        EXPECT_GT(blocks, 200);
        EXPECT_EQ(gArmedAllocations.load() - before, 0);
        if (c.hostHandler)
        {
            EXPECT_GT(plugin.dataExchange().failedLocks(), 0); // the queue was full meanwhile
        }
    }
}

TEST(AllocationCount, HostedLearnAllocatesNothing)
{
    // Captures of every candidate, forced closes (clusters of hits 5.3 ms apart), a learn queue
    // nobody empties for a while, and Learn switched off while captures are open.
    SKIP_UNDER_SANITIZERS();
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.startProcessing(kFs, 512), kResultOk);
    auto learn = [&](int on)
    {
        auto m = plugin.createMessage(NqMessages::kLearn);
        m->getAttributes()->setInt(NqMessages::kOn, on);
        ASSERT_EQ(plugin.processorConnection()->notify(m.get()), kResultOk);
    };
    learn(1); // the blocks are made here, before the audio thread runs

    nqhost::ProcessBlock block({2}, {2}, 512);
    int64_t t = 0;
    int64_t blockIndex = 0;
    const long before = gArmedAllocations.load();
    plugin.startAudioThread(block,
                            [&](nqhost::ProcessBlock& b)
                            {
                                tArmed = true;
                                for (int32 i = 0; i < b.maxSamples(); ++i)
                                {
                                    const int64_t n = (t + i) % 12000;
                                    double x = drumSample(t + i);
                                    if (n < 12 * 254)
                                        x += 0.3 * std::exp(-static_cast<double>(n % 254) / 20.0) *
                                             std::sin(0.4 * static_cast<double>(n % 254));
                                    b.input(0, 0)[i] = b.input(0, 1)[i] = static_cast<float>(x);
                                }
                                t += b.maxSamples();
                                if (++blockIndex == 1)
                                    b.inputChanges().add(101, 0, 0.0); // Detect Retrigger 5 ms
                                if (blockIndex % 50 == 0)
                                    b.inputChanges().add(111, 0, (blockIndex / 50) % 2 ? 0.0 : 0.2);
                            });

    for (int round = 0; round < 40; ++round)
    {
        if (round % 10 == 9)
        {
            learn(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            learn(1);
        }
        // Half of the time nobody takes the blocks and the queue runs full.
        if (round % 20 < 10)
            plugin.dataExchange().deliver();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (plugin.audioBlocks() < 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    plugin.stopAudioThread();
    EXPECT_EQ(gArmedAllocations.load() - before, 0);
    EXPECT_GT(plugin.dataExchange().failedLocks(), 0) << "the queue ran full";
}

TEST(AllocationCount, EngineChunksWithHitsAndKitChangesAllocateNothing)
{
    SKIP_UNDER_SANITIZERS();
    struct Kit : NqEngineKit
    {
    };
    NqEngine engine;
    engine.prepare(kFs, 256);
    NqSettings s;
    s.midiOut = true;
    s.gate = true;
    s.layers[2].enabled = true;
    s.layers[2].source = 1;
    s.layers[3].enabled = true;
    s.layers[3].source = 2;
    engine.setSettings(s, 1);
    engine.setEditorOpen(true);

    std::vector<float> l(256), r(256);
    NqMidiEventBuffer midi;
    NqTransport transport;
    transport.valid = true;
    transport.playing = true;
    long counted = 0;
    int64_t t = 0;
    int aligned = 0, scored = 0;
    const PalvoroNQ::LearnedModel learned = scoringModel();
    for (int chunk = 0; chunk < 4000; ++chunk)
    {
        if (chunk % 500 == 0)
            PalvoroNQ::pushRuntimeModel(engine.modelBox(),
                                        PalvoroNQ::runtimeModelForRate(learned, kFs, 1 + chunk));
        if (chunk % 50 == 0)
        {
            auto* kit = new Kit();
            kit->sampleRate = chunk % 150 == 0 ? 44100.0 : kFs; // some for a stale rate
            kit->generation = static_cast<uint64_t>(chunk + 1);
            engine.kitBox().push(kit);
        }
        if (chunk % 300 == 0)
        {
            s.lookaheadMs = chunk % 600 == 0 ? 10.0 : 20.0;
            engine.setSettings(s, 1);
        }
        for (size_t i = 0; i < l.size(); ++i)
        {
            l[i] = drumSample(t + static_cast<int64_t>(i));
            r[i] = l[i];
        }
        transport.position = t;
        counted += processArmed(engine, l, r, 256, transport, midi);
        t += 256;
        for (int32_t i = 0; i < engine.recentHitCount(); ++i)
        {
            aligned += engine.recentHit(i).correlation != 0.0f; // the alignment ran
            scored += engine.recentHit(i).score != 0.0f;
        }
        engine.clearMeterAccumulators();
    }
    EXPECT_EQ(counted, 0);
    EXPECT_GT(engine.totalHits(), 100);
    // The model was at work: hits were aligned to its template and scored.
    EXPECT_GT(aligned, 100);
    EXPECT_GT(scored, 100);
}

// The output stage's paths: every Listen mode with Listen Match on and off, both Modes, Bypass
// switched on and off while hits play (its ramp running across chunks) and the gate switched
// off and on, with a scoring model and sounding layers throughout.
TEST(AllocationCount, OutputModesBypassAndGateSwitchesAllocateNothing)
{
    NqEngine engine;
    engine.prepare(kFs, 256);
    NqSettings s;
    s.midiOut = true;
    s.layers[2].enabled = true;
    s.layers[2].source = 1;
    s.layers[3].enabled = true;
    s.layers[3].source = 2;
    engine.setEditorOpen(true);
    PalvoroNQ::pushRuntimeModel(engine.modelBox(),
                                PalvoroNQ::runtimeModelForRate(scoringModel(), kFs, 1));

    struct Step
    {
        int32_t mode, listen;
        bool listenMatch, bypass, gate;
    };
    std::vector<Step> steps;
    for (int32_t listen = 0; listen < 5; ++listen)
        for (int32_t match = 0; match < 2; ++match)
            steps.push_back({listen % 2, listen, match == 1, false, match == 0});
    steps.push_back({1, 0, true, true, true});   // Bypass on, ramping over two chunks
    steps.push_back({1, 0, true, false, false}); // and off again, the gate off with it
    steps.push_back({0, 4, false, true, true});
    steps.push_back({0, 4, false, false, true});

    std::vector<float> l(256), r(256);
    NqMidiEventBuffer midi;
    NqTransport transport;
    transport.valid = true;
    transport.playing = true;
    long counted = 0;
    int64_t t = 0;
    bool rampSeen = false, gateOn = false, gateOff = false;
    constexpr int kChunksPerStep = 120; // 0.64 s: several hits each
    for (const Step& step : steps)
    {
        s.mode = step.mode;
        s.listen = step.listen;
        s.listenMatch = step.listenMatch;
        s.bypass = step.bypass;
        s.gate = step.gate;
        engine.setSettings(s, 1);
        const int64_t hitsBefore = engine.totalHits();
        for (int chunk = 0; chunk < kChunksPerStep; ++chunk)
        {
            for (size_t i = 0; i < l.size(); ++i)
            {
                l[i] = drumSample(t + static_cast<int64_t>(i));
                r[i] = 0.8f * l[i];
            }
            transport.position = t;
            counted += processArmed(engine, l, r, 256, transport, midi);
            t += 256;
            const double mix = engine.output().bypassMix();
            rampSeen = rampSeen || (mix > 0.0 && mix < 1.0);
            (engine.gateActive() ? gateOn : gateOff) = true;
            engine.clearMeterAccumulators();
        }
        EXPECT_GT(engine.totalHits(), hitsBefore + 2)
            << "mode " << step.mode << ", listen " << step.listen;
    }
    EXPECT_EQ(kCounting ? counted : 0L, 0L);
    EXPECT_TRUE(rampSeen);
    EXPECT_TRUE(gateOn);
    EXPECT_TRUE(gateOff);
}

// Templates as long as a model may hold, with scoring on every hit. At 48 kHz the longest
// (65,536 values) reaches far beyond the lookahead: every hit asks for the alignment, which
// finds no stretch to search and keeps the refined onset. At the highest rate the processor
// accepts and the longest lookahead, 45 ms is the longest template the alignment can use; its
// stretch (template plus search window) outgrows the 25 ms and 8192 samples of the search
// alone, so only the room the engine keeps for the longest template spares an allocation.
TEST(AllocationCount, LongTemplatesNeverMakeTheAlignmentAllocate)
{
    struct Case
    {
        const char* name;
        double fs;
        double lookaheadMs;
        std::size_t templateValues;
        bool aligns;
    } cases[] = {
        {"65,536 values at 48 kHz", 48000.0, 10.0, PalvoroNQ::kMaxTemplateValues, false},
        {"45,000 values at 1 MHz, 50 ms lookahead", 1.0e6, 50.0, 45000, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A burst every 125 ms and a template of its own waveform from its onset on.
        const auto period = static_cast<int64_t>(c.fs * 0.125);
        const auto burst = [&](int64_t n, double level)
        {
            const double x = static_cast<double>(n) / c.fs;
            return level * std::exp(-x / 0.03) * std::sin(2.0 * std::numbers::pi * 90.0 * x);
        };
        const auto signal = [&](int64_t t)
        {
            const int64_t k = t / period;
            const double level = 0.3 + 0.5 * static_cast<double>((k * 37) % 10) / 10.0;
            return static_cast<float>(burst(t % period, level) +
                                      1e-4 * std::sin(static_cast<double>(t) * 12.9898));
        };
        PalvoroNQ::LearnedModel m = scoringModel();
        m.templateRate = c.fs;
        m.templateValues.resize(c.templateValues);
        for (std::size_t j = 0; j < m.templateValues.size(); ++j)
            m.templateValues[j] = static_cast<float>(burst(static_cast<int64_t>(j), 1.0));

        constexpr int32_t kChunk = 4096;
        NqEngine engine;
        engine.prepare(c.fs, kChunk);
        NqSettings s;
        s.lookaheadMs = c.lookaheadMs;
        s.detectBleedRejection = 0.5; // scoring decides as well
        s.detectThresholdDb = -30.0;
        s.layers[2].enabled = true;
        s.layers[2].source = 1;
        engine.setSettings(s, 1);
        engine.setEditorOpen(true);
        PalvoroNQ::pushRuntimeModel(engine.modelBox(), PalvoroNQ::runtimeModelForRate(m, c.fs, 1));

        std::vector<float> l(kChunk), r(kChunk);
        NqMidiEventBuffer midi;
        NqTransport transport;
        long counted = 0;
        int64_t t = 0;
        int hits = 0, aligned = 0, scored = 0;
        while (t < period * 6)
        {
            for (std::size_t i = 0; i < l.size(); ++i)
                l[i] = r[i] = signal(t + static_cast<int64_t>(i));
            counted += processArmed(engine, l, r, kChunk, transport, midi);
            t += kChunk;
            for (int32_t i = 0; i < engine.recentHitCount(); ++i)
            {
                ++hits;
                aligned += engine.recentHit(i).correlation != 0.0f; // the alignment ran
                scored += engine.recentHit(i).score != 0.0f;
            }
            engine.clearMeterAccumulators();
        }
        ASSERT_NE(engine.currentModel(), nullptr);
        EXPECT_EQ(engine.currentModel()->preparedTemplate.length,
                  static_cast<int32_t>(c.templateValues));
        EXPECT_EQ(kCounting ? counted : 0L, 0L);
        EXPECT_GE(hits, 5);
        EXPECT_EQ(scored, hits);
        if (c.aligns)
            EXPECT_EQ(aligned, hits);
        else
            EXPECT_EQ(aligned, 0);
    }
}

TEST(AllocationCount, HostedSampleVoicesAcrossRealKitChangesAllocateNothing)
{
    SKIP_UNDER_SANITIZERS();
    // Sample files the bundle's loader reads (absolute paths: the bundle keeps its own profile).
    kitfixtures::TempProfile folder;
    std::vector<std::string> files;
    for (int k = 0; k < 4; ++k)
    {
        std::vector<float> left = kitfixtures::clickSamples(9600, 40 + 30 * k, 0.5f, 2000.0);
        std::vector<float> right = kitfixtures::clickSamples(9600, 50 + 30 * k, 0.4f, 1500.0);
        const auto path = folder.root() / ("s" + std::to_string(k) + ".wav");
        kitfixtures::writeFile(path, k % 2 ? kitfixtures::wavFile({left}, 44100, 24)
                                           : kitfixtures::wavFile({left, right}, 48000, 16));
        files.push_back(path.string());
    }
    const auto kitText = [&](int round)
    {
        PalvoroNQ::KitState kit;
        for (int layer = 0; layer < 2; ++layer)
        {
            PalvoroNQ::KitLayer& slot = kit[static_cast<std::size_t>(layer)];
            slot.present = true;
            slot.random = round % 2 == 1;
            slot.velocityCrossfade = 16.0;
            const auto ref = [&](int k) {
                return PalvoroNQ::KitSampleRef{files[static_cast<std::size_t>((k + round) % 4)], "",
                                               0, -3.0};
            };
            slot.zones.push_back(PalvoroNQ::KitZone{1, 80, {ref(layer), ref(layer + 1)}});
            slot.zones.push_back(PalvoroNQ::KitZone{81, 127, {ref(layer + 2)}});
        }
        return PalvoroNQ::serializeKitState(kit);
    };

    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.startProcessing(kFs, 512), kResultOk);
    nqhost::ProcessBlock block({2}, {2}, 512);
    // Layers A and B play samples, one of them pitched, with MIDI and the gate on.
    const std::pair<ParamID, double> values[] = {{1000, 1.0}, {1001, 0.0}, {1064, 1.0}, {1065, 0.0},
                                                 {1068, 0.7}, {400, 1.0},  {209, 1.0}};
    for (const auto& [id, value] : values)
        block.inputChanges().add(id, 0, value);
    const auto sendKit = [&](int round)
    {
        const std::string text = kitText(round);
        auto kit = plugin.createMessage(NqMessages::kSetKit);
        kit->getAttributes()->setBinary(NqMessages::kKitJson, text.data(),
                                        static_cast<uint32>(text.size()));
        ASSERT_EQ(plugin.processorConnection()->notify(kit.get()), kResultOk);
    };
    sendKit(0);
    NqUiSnapshot last{};
    ASSERT_TRUE(nqhost::waitForKit(plugin, block, 30.0, &last));
    ASSERT_EQ(last.slotState[0], 5);

    auto editor = plugin.createMessage(NqMessages::kEditorOpen);
    editor->getAttributes()->setInt(NqMessages::kOpen, 1);
    ASSERT_EQ(plugin.processorConnection()->notify(editor.get()), kResultOk);
    plugin.dataExchange().recordDeliveries = true;
    int64_t t = 0;
    const long before = gArmedAllocations.load();
    plugin.startAudioThread(block, armedDrumFeed(t));
    // New kits while voices of the old ones play, fade and retire.
    for (int round = 1; round < 25; ++round)
    {
        sendKit(round);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        plugin.dataExchange().deliver();
    }
    // Under load the loader may not have built any of those kits by block 1,500: run on until a
    // meter block shows a later kit built, and then long enough for the engine to take it and
    // for the old kit's voices to fade and retire, so the count covers a real kit change.
    auto laterKitSeen = [&, next = std::size_t{0}]() mutable
    {
        const auto& deliveries = plugin.dataExchange().deliveries;
        bool seen = false;
        for (; next < deliveries.size(); ++next)
        {
            NqUiSnapshot s;
            if (deliveries[next].bytes.size() < sizeof s)
                continue;
            std::memcpy(static_cast<void*>(&s), deliveries[next].bytes.data(), sizeof s);
            seen = seen || s.kitGeneration > last.kitGeneration;
        }
        return seen;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int64_t untilBlock = -1; // known once a later kit shows
    while (std::chrono::steady_clock::now() < deadline &&
           (untilBlock < 0 || plugin.audioBlocks() < std::max<int64_t>(1500, untilBlock)))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        plugin.dataExchange().deliver();
        if (untilBlock < 0 && laterKitSeen())
            untilBlock = plugin.audioBlocks() + 300;
    }
    EXPECT_GE(plugin.stopAudioThread(), 1500);
    EXPECT_EQ(gArmedAllocations.load() - before, 0);

    // The meter blocks show later kits and sounding sample voices.
    plugin.dataExchange().deliver();
    int32_t voices = 0;
    int32_t generation = 0;
    for (const auto& d : plugin.dataExchange().deliveries)
    {
        NqUiSnapshot s;
        std::memcpy(static_cast<void*>(&s), d.bytes.data(), sizeof s);
        voices = std::max(voices, s.activeVoices[0] + s.activeVoices[1]);
        generation = std::max(generation, s.kitGeneration);
    }
    EXPECT_GT(voices, 0);
    EXPECT_GT(generation, last.kitGeneration);
}

} // namespace

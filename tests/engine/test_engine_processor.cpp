// The processor in-process, where its effect on the engine and its own records is the point:
// messages, state restore of the meta record and the model, kits across setupProcessing, and
// the chunks a long host block runs in.
#include "engine/NqEngine.h"
#include "model/LearnedModel.h"
#include "plugin/PalvoroNQProcessor.h"
#include "core/StateContainer.h"

#include "host/HostProcess.h"
#include "host/HostStreams.h"
#include "protocol/NqMessages.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;
using PalvoroNQ::PalvoroNQProcessor;

namespace
{

class Processor : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        processor = owned(new PalvoroNQProcessor());
        ASSERT_EQ(processor->initialize(nullptr), kResultOk);
        setup(48000.0);
        ASSERT_EQ(processor->setActive(true), kResultOk);
    }
    void TearDown() override
    {
        processor->setActive(false);
        processor->terminate();
    }

    void setup(double rate)
    {
        ProcessSetup s{kRealtime, kSample32, 512, rate};
        ASSERT_EQ(processor->setupProcessing(s), kResultOk);
    }

    tresult send(const char* id, const char* key, const std::vector<std::uint8_t>& bytes)
    {
        auto message = owned(new HostMessage());
        message->setMessageID(id);
        if (key != nullptr)
            message->getAttributes()->setBinary(key, bytes.data(),
                                                static_cast<uint32>(bytes.size()));
        return processor->notify(message);
    }

    void processSilence(int32 n = 256, float first = 0.0f)
    {
        std::vector<float> l(static_cast<size_t>(n), 0.0f), r(static_cast<size_t>(n), 0.0f);
        l[0] = r[0] = first;
        float* ch[2] = {l.data(), r.data()};
        AudioBusBuffers in{}, out{};
        in.numChannels = out.numChannels = 2;
        in.channelBuffers32 = ch;
        out.channelBuffers32 = ch;
        ProcessData data{};
        data.numSamples = n;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &in;
        data.outputs = &out;
        data.symbolicSampleSize = kSample32;
        ASSERT_EQ(processor->process(data), kResultOk);
    }

    NqEngine& engine() { return processor->engineForTesting(); }

    IPtr<PalvoroNQProcessor> processor;
};

TEST_F(Processor, SetMetaTakesEverythingButTheSeed)
{
    const std::uint64_t seed = processor->metaForTesting().seed;
    EXPECT_EQ(engine().humaniseSeed(), seed);
    PalvoroNQ::InstanceMeta incoming;
    incoming.drumType = 2;
    incoming.label = "Snare top";
    incoming.seed = 12345;
    incoming.keepDetection = true;
    ASSERT_EQ(send(NqMessages::kSetMeta, NqMessages::kMeta, PalvoroNQ::writeInstanceMeta(incoming)),
              kResultOk);
    processSilence();
    const PalvoroNQ::InstanceMeta meta = processor->metaForTesting();
    EXPECT_EQ(meta.drumType, 2);
    EXPECT_EQ(meta.label, "Snare top");
    EXPECT_TRUE(meta.keepDetection);
    EXPECT_EQ(meta.seed, seed);
    EXPECT_EQ(engine().drumType(), 2); // the new drum type reached the engine

    // A malformed record changes nothing.
    ASSERT_EQ(send(NqMessages::kSetMeta, NqMessages::kMeta, {1, 2, 3}), kResultOk);
    EXPECT_EQ(processor->metaForTesting(), meta);
    EXPECT_EQ(send("PalvoroNQ.Unknown", nullptr, {}), kResultFalse);
    EXPECT_EQ(processor->notify(nullptr), kInvalidArgument);
}

TEST_F(Processor, StateWithoutMetaKeepsTheMetaAndReseedsTheEngine)
{
    const PalvoroNQ::InstanceMeta before = processor->metaForTesting();
    engine().setHumaniseSeed(7); // as if something had changed it
    std::vector<PalvoroNQ::StateChunk> chunks = {
        {PalvoroNQ::kChunkKit, 1, {'{', '}'}},
    };
    auto stream = nqhost::MemoryStream::create(
        PalvoroNQ::writeStateContainer(PalvoroNQ::kProcessorStateMagic, 1, chunks));
    ASSERT_EQ(processor->setState(stream), kResultOk);
    EXPECT_EQ(processor->metaForTesting(), before);
    EXPECT_EQ(engine().humaniseSeed(), before.seed);
    EXPECT_EQ(processor->kitStateForTesting(), "{}");

    // Without a KIT chunk the kit text becomes empty.
    chunks.clear();
    auto empty = nqhost::MemoryStream::create(
        PalvoroNQ::writeStateContainer(PalvoroNQ::kProcessorStateMagic, 1, chunks));
    ASSERT_EQ(processor->setState(empty), kResultOk);
    EXPECT_EQ(processor->kitStateForTesting(), "");
}

TEST_F(Processor, StateWithMetaRestoresAllFourFieldsAndReachesTheEngine)
{
    PalvoroNQ::InstanceMeta saved;
    saved.drumType = 5;
    saved.label = "Floor tom";
    saved.seed = 0x0123456789ABCDEFull;
    saved.keepDetection = true;
    auto blob = [](const std::vector<std::uint8_t>& meta)
    {
        std::vector<PalvoroNQ::StateChunk> chunks = {{PalvoroNQ::kChunkMeta, 1, meta}};
        return nqhost::MemoryStream::create(
            PalvoroNQ::writeStateContainer(PalvoroNQ::kProcessorStateMagic, 1, chunks));
    };
    ASSERT_EQ(processor->setState(blob(PalvoroNQ::writeInstanceMeta(saved))), kResultOk);
    EXPECT_EQ(processor->metaForTesting(), saved); // the seed too, unlike SetMeta
    EXPECT_EQ(engine().humaniseSeed(), saved.seed);
    processSilence();
    EXPECT_EQ(engine().drumType(), 5);

    // A malformed META leaves the record as it was.
    ASSERT_EQ(processor->setState(blob({9, 9, 9})), kResultOk);
    EXPECT_EQ(processor->metaForTesting(), saved);
    EXPECT_EQ(engine().humaniseSeed(), saved.seed);
}

TEST_F(Processor, SetModelBuildsTheRuntimeModelAndHandsTheEngineItsOwn)
{
    PalvoroNQ::LearnedModel m;
    m.valid = true;
    m.fingerprintWindow = 360;
    m.templateRate = 48000.0;
    m.templateValues.assign(240, 0.0f);
    m.templateValues[3] = 1.0f;
    const auto fprt = PalvoroNQ::writeFingerprint(m);
    const auto tmpl = PalvoroNQ::writeTemplate(m);

    auto message = owned(new HostMessage());
    message->setMessageID(NqMessages::kSetModel);
    message->getAttributes()->setBinary(NqMessages::kFingerprint, fprt.data(),
                                        static_cast<uint32>(fprt.size()));
    message->getAttributes()->setBinary(NqMessages::kTemplate, tmpl.data(),
                                        static_cast<uint32>(tmpl.size()));
    ASSERT_EQ(processor->notify(message), kResultOk);
    const auto shared = processor->runtimeModelForTesting();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->generation, 1u);
    processSilence();
    ASSERT_NE(engine().currentModel(), nullptr);
    EXPECT_NE(engine().currentModel(), shared.get()); // its own instance
    EXPECT_EQ(engine().currentModel()->generation, 1u);
    EXPECT_TRUE(engine().currentModel()->model.valid);

    // A rate change rebuilds it at the new rate with the next generation.
    processor->setActive(false);
    setup(96000.0);
    processor->setActive(true);
    processSilence();
    EXPECT_EQ(engine().currentModel()->generation, 2u);
    EXPECT_EQ(engine().currentModel()->preparedTemplate.length, 480);

    // Two empty blobs: no shared model, an empty one for the engine, the counter still grows.
    ASSERT_EQ(send(NqMessages::kSetModel, nullptr, {}), kResultOk);
    EXPECT_FALSE(processor->runtimeModelForTesting());
    EXPECT_EQ(processor->modelCounterForTesting(), 3u);
    processSilence();
    EXPECT_EQ(engine().currentModel()->generation, 0u);
    EXPECT_FALSE(engine().currentModel()->model.valid);
}

struct CountedKit : NqEngineKit
{
    CountedKit(std::atomic<int>& freed, double rate) : freed(freed) { sampleRate = rate; }
    ~CountedKit() override { freed.fetch_add(1); }
    std::atomic<int>& freed;
};

TEST_F(Processor, SetupAtTheSameRateKeepsTheKitAndANewRateRetiresIt)
{
    // The test is the only producer of kits here.
    processor->stopKitLoaderForTesting();
    std::atomic<int> freed{0};
    engine().kitBox().push(new CountedKit(freed, 48000.0));
    processSilence();
    ASSERT_NE(engine().currentKit(), nullptr);
    processor->setActive(false);
    setup(48000.0);
    processor->setActive(true);
    processSilence();
    EXPECT_NE(engine().currentKit(), nullptr);

    processor->setActive(false);
    setup(44100.0);
    EXPECT_EQ(engine().currentKit(), nullptr);
    // A kit the loader built for the old rate, arriving late, is not played either.
    engine().kitBox().push(new CountedKit(freed, 48000.0));
    processor->setActive(true);
    processSilence();
    EXPECT_EQ(engine().currentKit(), nullptr);
    engine().kitBox().freeRetired();
    EXPECT_EQ(freed.load(), 2);
}

TEST_F(Processor, SetKitReplacesTheTextAndEmptiesItWithoutTheAttribute)
{
    ASSERT_EQ(send(NqMessages::kSetKit, NqMessages::kKitJson, {'{', '"', 'a', '"', ':', '1', '}'}),
              kResultOk);
    EXPECT_EQ(processor->kitStateForTesting(), "{\"a\":1}");
    ASSERT_EQ(send(NqMessages::kSetKit, nullptr, {}), kResultOk);
    EXPECT_EQ(processor->kitStateForTesting(), "");
    // A missing SetMeta record is a malformed one: nothing changes.
    const PalvoroNQ::InstanceMeta before = processor->metaForTesting();
    ASSERT_EQ(send(NqMessages::kSetMeta, nullptr, {}), kResultOk);
    EXPECT_EQ(processor->metaForTesting(), before);
}

TEST_F(Processor, EditorOpenKeepsTheHitListWhileOpen)
{
    auto message = owned(new HostMessage());
    message->setMessageID(NqMessages::kEditorOpen);
    message->getAttributes()->setInt(NqMessages::kOpen, 1);
    ASSERT_EQ(processor->notify(message), kResultOk);
    // One click, analysed within a block shorter than the meter period (a meter block would
    // take the list).
    processSilence(700, 0.5f);
    EXPECT_EQ(engine().recentHitCount(), 1);
    // A message without its attribute counts as closed: the list is dropped.
    ASSERT_EQ(send(NqMessages::kEditorOpen, nullptr, {}), kResultOk);
    processSilence();
    EXPECT_EQ(engine().recentHitCount(), 0);
}

// An event list that notes, for every event the processor adds, how far the engine's sample
// clock had come: the processor adds the notes of a chunk right after running it.
class ChunkEndRecorder : public nqhost::EventList
{
  public:
    explicit ChunkEndRecorder(const NqEngine& engine) : engine(engine) {}
    tresult PLUGIN_API addEvent(Event& e) override
    {
        added.push_back({e.sampleOffset, e.type, engine.now()});
        return nqhost::EventList::addEvent(e);
    }
    struct Added
    {
        int32 offset;
        uint16 type;
        int64_t chunkEnd;
    };
    std::vector<Added> added;

  private:
    const NqEngine& engine;
};

// Clicks whose notes (480 later) fall into each chunk of a 10,000-sample block run in chunks of
// 4096; those at 3700 and 7900 are detected in one chunk and sound in the next, the last at 8380
// in the third chunk. Returns every event the processor added, its offset made absolute.
std::vector<ChunkEndRecorder::Added> notesOfClicks(PalvoroNQProcessor& processor, int32 maxBlock,
                                                   int32 hostBlock)
{
    processor.setActive(false);
    ProcessSetup s{kRealtime, kSample32, maxBlock, 48000.0};
    EXPECT_EQ(processor.setupProcessing(s), kResultOk);
    EXPECT_EQ(processor.setActive(true), kResultOk);

    constexpr int32 n = 10000;
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    float level = 0.3f;
    for (int32 at : {1000, 3700, 5800, 7900})
    {
        l[static_cast<size_t>(at)] = r[static_cast<size_t>(at)] = level;
        level += 0.1f;
    }
    std::vector<ChunkEndRecorder::Added> all;
    for (int32 start = 0; start < n; start += hostBlock)
    {
        float* ch[2] = {l.data() + start, r.data() + start};
        AudioBusBuffers in{}, out{};
        in.numChannels = out.numChannels = 2;
        in.channelBuffers32 = ch;
        out.channelBuffers32 = ch;
        nqhost::ParameterChanges changes;
        changes.add(PalvoroNQ::ParamIds::kMidiOut, 0, 1.0);
        ChunkEndRecorder events(processor.engineForTesting());
        ProcessData data{};
        data.numSamples = std::min(hostBlock, n - start);
        data.numInputs = data.numOutputs = 1;
        data.inputs = &in;
        data.outputs = &out;
        data.symbolicSampleSize = kSample32;
        data.inputParameterChanges = &changes;
        data.outputEvents = &events;
        EXPECT_EQ(processor.process(data), kResultOk);
        for (ChunkEndRecorder::Added a : events.added)
        {
            a.offset += start;
            all.push_back(a);
        }
    }
    EXPECT_EQ(processor.engineForTesting().now(), n);
    return all;
}

TEST_F(Processor, LongBlockRunsAs4096And4096And1808WithTheNotesOfEachChunk)
{
    // The same notes at the same samples as when the host sends short blocks.
    const std::vector<ChunkEndRecorder::Added> reference = notesOfClicks(*processor, 500, 500);
    const std::vector<ChunkEndRecorder::Added> added = notesOfClicks(*processor, 4096, 10000);
    ASSERT_EQ(added.size(), reference.size());
    for (size_t i = 0; i < added.size(); ++i)
    {
        EXPECT_EQ(added[i].offset, reference[i].offset) << i;
        EXPECT_EQ(added[i].type, reference[i].type) << i;
    }

    // Every event lies within the chunk that made it, and the chunks end at 4096, 8192, 10000.
    const std::vector<int64_t> ends = {4096, 8192, 10000};
    std::vector<int32> onsIn(ends.size(), 0);
    std::vector<int32> onOffsets;
    std::set<int64_t> seen;
    for (const ChunkEndRecorder::Added& a : added)
    {
        SCOPED_TRACE(a.offset);
        seen.insert(a.chunkEnd);
        const auto chunk =
            static_cast<size_t>(std::find(ends.begin(), ends.end(), a.chunkEnd) - ends.begin());
        ASSERT_LT(chunk, ends.size()) << "a chunk ended at " << a.chunkEnd;
        EXPECT_GE(a.offset, chunk == 0 ? 0 : ends[chunk - 1]);
        EXPECT_LT(a.offset, ends[chunk]);
        if (a.type == Event::kNoteOnEvent)
        {
            ++onsIn[chunk];
            onOffsets.push_back(a.offset);
        }
    }
    EXPECT_EQ(seen, std::set<int64_t>(ends.begin(), ends.end()));
    EXPECT_EQ(onsIn, (std::vector<int32>{1, 2, 1}));
    const std::vector<int32> expected = {1480, 4180, 6280, 8380};
    ASSERT_EQ(onOffsets.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(onOffsets[i], expected[i], 2) << i;
}

} // namespace

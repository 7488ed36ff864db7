// The kit loader on its own thread, with a mailbox that the test empties as the audio thread
// would, and the processor's wiring of it.
#include "support/KitFixtures.h"

#include "engine/NqEngine.h"
#include "kit/KitLoader.h"
#include "kit/SampleCache.h"
#include "kit/SampleIndex.h"
#include "kit/Sha256.h"
#include "plugin/PalvoroNQProcessor.h"

#include "protocol/NqMessages.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

using namespace PalvoroNQ;
using namespace kitfixtures;

namespace
{

using Mailbox = NqMailbox<NqEngineKit>;

// Polls until `done` holds; false after ten seconds (a stuck worker).
template <class F> bool waitFor(F done)
{
    // The steady clock isn't moved by changes to the system time. The condition is tested before
    // the deadline, so one that already holds returns at once without sleeping.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Blocks the worker inside a build until the test opens it.
class Gate
{
  public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Set under the lock and announced before waiting, so the test can't miss it even if it
        // starts to wait later. Neither flag is ever cleared: once opened, the gate lets later
        // calls straight through.
        reached_ = true;
        changed_.notify_all();
        // The predicate covers spurious wake-ups and the notification for `reached_`, which uses
        // the same condition variable. It also returns at once if the gate was opened first.
        changed_.wait(lock, [this] { return open_; });
    }
    void waitUntilReached()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return reached_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

KitSampleRef refTo(const std::string& file)
{
    return KitSampleRef{file, "", 0, 0.0};
}

// Entry i fills slot i with one zone over the full velocity range. An empty entry adds a zone
// without samples, which serves to skip a slot: {{}, {}, {x}} puts x into slot 2. There must be no
// more entries than slots.
std::string kitText(std::vector<std::vector<KitSampleRef>> layers)
{
    KitState state;
    for (std::size_t i = 0; i < layers.size(); ++i)
    {
        state[i].present = true;
        state[i].name = "layer";
        state[i].zones.push_back(KitZone{1, 127, layers[i]});
    }
    return serializeKitState(state);
}

// Looks without taking: the mailbox still owns the kit, and a later build may replace and free it.
// Use the pointer only while the worker is idle or held at a gate. The cast relies on the loader
// posting KitRuntime objects.
const KitRuntime* pendingKit(Mailbox& box)
{
    return static_cast<const KitRuntime*>(box.pending.load());
}

// Besides its own checks, each test here is a leak test: the number of living kits must return to
// what it was at the start.
class KitLoaderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        SampleCache::instance().clearForTesting();
        SampleIndex::instance().resetForTesting();
        // Counted from a baseline rather than from zero, so kits held elsewhere in the process
        // don't matter.
        baseline = KitRuntime::liveCount();
    }
    void TearDown() override
    {
        // The order matters: the loader goes first, so that its worker can't post another kit
        // after the drain, and only then are the kits left in the mailbox freed and counted.
        loader.reset();
        box.drain();
        SampleCache::instance().clearForTesting();
        SampleIndex::instance().resetForTesting();
        EXPECT_EQ(KitRuntime::liveCount(), baseline);
    }

    // A sample file below the user folder; returns its stored path text.
    std::string sample(const std::string& relative, std::size_t onset = 50)
    {
        // The onset moves the click, so files with different onsets have different bytes and
        // digests, while equal onsets give equal files.
        writeFile(profile.user() / relative, wavFile({clickSamples(2000, onset)}, 44100));
        return relative;
    }
    KitLoadStatus status() const { return loader->readStatus(); }
    bool builtGeneration(std::uint64_t g) const
    {
        // Both fields come from one snapshot; two calls could mix the state before and after a
        // build. The generation alone isn't enough, since a kit can be out while a newer request
        // still waits.
        const KitLoadStatus s = status();
        return s.kitGeneration >= g && !s.loading;
    }

    TempProfile profile;
    Mailbox box;
    // Declared after the mailbox it refers to, so it is also destroyed first should TearDown not
    // have done it.
    std::unique_ptr<KitLoader> loader = std::make_unique<KitLoader>(box);
    std::int64_t baseline = 0;
};

// Two gates hold the worker at known points, so the merging is tested without relying on timing:
// the first build is held while two more requests arrive, and only the later of them may be built.
TEST_F(KitLoaderTest, ThreadedRequestsDuringABuildMergeIntoOneMoreBuild)
{
    Gate first, second;
    // The worker calls this for a reference during a build, so it can stop there by file name. The
    // names belong to no real file; a kit whose samples fail is still published.
    loader->setReferenceHookForTesting(
        [&](const KitSampleRef& ref)
        {
            if (ref.file == "hold-1")
                first.wait();
            if (ref.file == "hold-2")
                second.wait();
        });
    loader->requestLoad(kitText({{refTo("hold-1")}}), 48000.0, nullptr);
    first.waitUntilReached();
    loader->requestLoad(kitText({{refTo("b")}, {refTo("b")}}), 48000.0, nullptr);
    loader->requestLoad(kitText({{refTo("hold-2")}, {refTo("c")}, {refTo("c")}}), 48000.0, nullptr);
    // The first build is held at its gate, so it counts as loading but nothing has been published
    // yet.
    EXPECT_TRUE(status().loading);
    EXPECT_EQ(status().kitGeneration, 0u);

    first.open();
    second.waitUntilReached();
    // The first kit is out, with loading still true: a newer request waits.
    ASSERT_TRUE(waitFor([&] { return status().kitGeneration == 1; }));
    EXPECT_TRUE(status().loading);
    ASSERT_NE(pendingKit(box), nullptr);
    EXPECT_EQ(pendingKit(box)->generation, 1u);

    second.open();
    ASSERT_TRUE(waitFor([&] { return builtGeneration(2); }));
    // The requests have one, two and three layers, so a present slot 2 can only come from the
    // third.
    const KitLoadStatus s = status();
    EXPECT_EQ(s.kitGeneration, 2u); // the middle request was never built
    EXPECT_TRUE(s.slots[2].present);
    EXPECT_FALSE(s.slots[3].present);
    // The kit the audio thread never took was freed by the loader.
    ASSERT_NE(pendingKit(box), nullptr);
    EXPECT_EQ(pendingKit(box)->generation, 2u);
    EXPECT_EQ(KitRuntime::liveCount(), baseline + 1);
}

TEST_F(KitLoaderTest, ThreadedOneMissingSampleOfThree)
{
    // Different onsets give the two files different digests; with equal bytes the cache would hold
    // one entry and not the two expected below.
    const std::string a = sample("samples/a.wav", 40);
    const std::string b = sample("kits/k/b.wav", 90);
    loader->requestLoad(kitText({{refTo(a), refTo("samples/missing.wav"), refTo(b)}}), 48000.0,
                        nullptr);
    ASSERT_TRUE(waitFor([&] { return builtGeneration(1); }));
    const KitSlotStatus slot = status().slots[0];
    EXPECT_TRUE(slot.present);
    EXPECT_TRUE(slot.anyFailed);
    EXPECT_FALSE(slot.ok);
    EXPECT_EQ(slot.samples, 3);
    EXPECT_EQ(slot.failed, 1);
    EXPECT_EQ(slot.firstPolarity, 0); // no model: nothing decided it
    EXPECT_EQ(SampleCache::instance().stats().entries, 2u);

    const KitRuntime* kit = pendingKit(box);
    ASSERT_NE(kit, nullptr);
    ASSERT_EQ(kit->slots[0].zones.size(), 1u);
    // The failed reference leaves no gap: the third one, b, moves up to index 1. Indexes in a
    // built zone therefore don't match those in the kit text.
    EXPECT_EQ(kit->slots[0].zones[0].samples.size(), 2u);
    EXPECT_FALSE(kit->view.slots[0].playable);
    EXPECT_EQ(kit->view.slots[0].zones[0].sampleCount, 2);
    // The view holds plain pointers to samples that the kit's slots own, so it may not be used
    // after the kit is freed.
    EXPECT_EQ(kit->view.slots[0].zones[0].samples[1].sample,
              kit->slots[0].zones[0].samples[1].sample.get());
}

TEST_F(KitLoaderTest, ThreadedEmptyTextGivesFourEmptySlotsAndANewGeneration)
{
    // A real kit is loaded first, so the empty slots afterwards show that the old content was
    // replaced and not merely never set.
    loader->requestLoad(kitText({{refTo(sample("samples/a.wav"))}}), 48000.0, nullptr);
    ASSERT_TRUE(waitFor([&] { return builtGeneration(1); }));
    EXPECT_TRUE(status().slots[0].ok);
    loader->requestLoad("", 48000.0, nullptr);
    ASSERT_TRUE(waitFor([&] { return builtGeneration(2); }));
    for (const KitSlotStatus& slot : status().slots)
        EXPECT_FALSE(slot.present);
    EXPECT_EQ(pendingKit(box)->generation, 2u);
    EXPECT_EQ(pendingKit(box)->sampleRate, 48000.0);
}

TEST_F(KitLoaderTest, ThreadedRetiredKitsAreFreedWithoutAnyRequest)
{
    loader->requestLoad("", 0.0, nullptr); // 48 kHz for a rate not above 0
    ASSERT_TRUE(waitFor([&] { return builtGeneration(1); }));
    NqEngineKit* current = nullptr;
    // The test plays the audio thread: from here it holds the kit, and after retire() it may not
    // touch it, since the worker can free it at any moment.
    ASSERT_TRUE(box.takeInto(current));
    EXPECT_EQ(current->sampleRate, 48000.0);
    ASSERT_TRUE(box.retire(current));
    // The worker wakes on its own (every 200 ms) and frees it.
    EXPECT_TRUE(waitFor([&] { return KitRuntime::liveCount() == baseline; }));
}

// One reference throws a standard exception and another an int. A handler for std::exception alone
// would let the int leave the thread, which ends the process. Slot 2 must still load, though it
// comes after both.
TEST_F(KitLoaderTest, ThreadedAnExceptionFailsOnlyItsReference)
{
    const std::string a = sample("samples/a.wav");
    loader->setReferenceHookForTesting(
        [](const KitSampleRef& ref)
        {
            if (ref.file == "throws-bad-alloc")
                throw std::bad_alloc();
            if (ref.file == "throws-anything")
                throw 42;
        });
    loader->requestLoad(
        kitText({{refTo(a), refTo("throws-bad-alloc")}, {refTo("throws-anything")}, {refTo(a)}}),
        48000.0, nullptr);
    ASSERT_TRUE(waitFor([&] { return builtGeneration(1); }));
    EXPECT_EQ(status().slots[0].failed, 1);
    EXPECT_EQ(status().slots[0].samples, 2);
    EXPECT_EQ(status().slots[1].failed, 1);
    EXPECT_TRUE(status().slots[2].ok);
    // The worker is alive.
    loader->requestLoad("", 48000.0, nullptr);
    EXPECT_TRUE(waitFor([&] { return builtGeneration(2); }));
}

TEST_F(KitLoaderTest, ThreadedDestructionDuringABuildDropsIt)
{
    // Atomic because the worker counts while the test thread reads.
    std::atomic<int> seen{0};
    loader->setReferenceHookForTesting(
        [&](const KitSampleRef&)
        {
            ++seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    // At 20 ms for each of 50 references the full build takes about a second. The loader is
    // destroyed after the first, so a count below 50 shows that the worker checks for the stop
    // between references.
    std::vector<KitSampleRef> many(50, refTo("samples/none.wav"));
    loader->requestLoad(kitText({many}), 48000.0, nullptr);
    ASSERT_TRUE(waitFor([&] { return seen.load() > 0; }));
    loader.reset();
    EXPECT_LT(seen.load(), 50);
    EXPECT_EQ(box.pending.load(), nullptr);
}

// Meant to run many hand-overs against many requests, so that a thread sanitizer sees both sides
// of the mailbox and the status at work.
TEST_F(KitLoaderTest, ThreadedAudioThreadTakesKitsWhileRequestsArrive)
{
    const std::string a = sample("samples/a.wav");
    std::atomic<bool> run{true};
    std::atomic<std::uint64_t> newest{0};
    std::thread audio(
        [&]
        {
            NqEngineKit* current = nullptr;
            while (run.load())
            {
                // The engine's hand-over: take when the ring has room, retire the replaced kit.
                if (box.takeInto(current))
                    newest.store(current->generation);
                const KitLoadStatus s = loader->readStatus();
                (void)s;
            }
            // retire() fails while the ring is full. The last kit has to be offered until the
            // worker has made room; giving up would leave it alive and fail the count in TearDown.
            while (!box.retire(current))
                std::this_thread::yield();
        });
    // Requests merge, so the number of builds isn't known beforehand. The wait below therefore
    // compares the kit last taken with the loader's own generation and not with 40.
    for (int i = 0; i < 40; ++i)
        loader->requestLoad(i % 2 ? kitText({{refTo(a)}}) : std::string(), 48000.0, nullptr);
    ASSERT_TRUE(
        waitFor([&] { return builtGeneration(1) && newest.load() == status().kitGeneration; }));
    run.store(false);
    // Joined before the captured locals go out of scope; the thread uses them by reference.
    audio.join();
}

TEST_F(KitLoaderTest, ThreadedOneDecodePerDigestAndRateAcrossLoadersAndPaths)
{
    const std::string a = sample("samples/a.wav");
    fs::create_directories(profile.user() / "kits/k");
    // Same bytes under another path: the digest is equal, so the second loader must find the
    // decoded sample in the shared cache.
    fs::copy_file(profile.user() / a, profile.user() / "kits/k/copy.wav");
    Mailbox otherBox;
    {
        KitLoader other(otherBox);
        loader->requestLoad(kitText({{refTo(a)}}), 48000.0, nullptr);
        // The first build must be finished before the second starts, or both could decode and the
        // counts of one insert and one hit would depend on timing.
        ASSERT_TRUE(waitFor([&] { return builtGeneration(1); }));
        other.requestLoad(kitText({{refTo("kits/k/copy.wav")}}), 48000.0, nullptr);
        ASSERT_TRUE(waitFor([&] { return other.readStatus().kitGeneration == 1; }));
        EXPECT_EQ(SampleCache::instance().stats().inserts, 1u);
        EXPECT_EQ(SampleCache::instance().stats().hits, 1u);
        other.requestLoad(kitText({{refTo("kits/k/copy.wav")}}), 44100.0, nullptr);
        ASSERT_TRUE(waitFor([&] { return other.readStatus().kitGeneration == 2; }));
    }
    // TearDown drains only the fixture's mailbox; kits left in this one would count as leaked. The
    // inner block has already ended the loader that could post to it.
    otherBox.drain();
    const std::string digest =
        sha256Hex(readText(profile.user() / a).data(), readText(profile.user() / a).size());
    // A key is the digest and the rate in thousandths of a hertz: 44100 Hz gives "@44100000". The
    // new rate added a second entry and left the first in place.
    EXPECT_EQ(SampleCache::instance().keys(),
              (std::vector<std::string>{digest + "@44100000", digest + "@48000000"}));
}

// ---- the processor's loader ------------------------------------------------------------

using namespace Steinberg;
using namespace Steinberg::Vst;

// How many of this process's threads carry `name`, as debuggers and top -H show them.
int threadsNamed(const std::string& name)
{
    int count = 0;
    std::error_code ec;
    // Linux lists a process's threads here. Elsewhere the error code is set in place of an
    // exception, the loop doesn't run and the count is 0.
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec))
    {
        std::string comm = readText(task.path() / "comm");
        // The kernel ends the name with a line feed, which would make the comparison fail.
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        count += comm == name ? 1 : 0;
    }
    return count;
}

// Waits up to 10 s for `count` threads named as the loader is: a new thread names itself.
bool loaderThreadsBecome(int count)
{
    for (int i = 0; i < 10000 && threadsNamed(kKitLoaderThreadName) != count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counts again, so a number reached during the last sleep still passes.
    return threadsNamed(kKitLoaderThreadName) == count;
}

TEST_F(KitLoaderTest, ThreadedEachLoaderThreadShowsItsName)
{
    // Linux keeps 15 characters and a terminator for a thread's name; a longer one could never be
    // found by the comparison above.
    ASSERT_LE(std::strlen(kKitLoaderThreadName), 15u);
    // This one belongs to the fixture's own loader, so the second loader below makes two.
    EXPECT_TRUE(loaderThreadsBecome(1));
    {
        Mailbox otherBox;
        KitLoader other(otherBox);
        EXPECT_TRUE(loaderThreadsBecome(2));
    }
    EXPECT_TRUE(loaderThreadsBecome(1));
}

TEST(ProcessorKitLoader, ThreadedThreadThatCannotStartRefusesInitialize)
{
    auto processor = owned(new PalvoroNQProcessor());
    // The switch is static and affects every loader made in the process, so it is turned off right
    // after the one call it is meant for.
    KitLoader::failThreadStartForTesting(true);
    EXPECT_EQ(processor->initialize(nullptr), kResultFalse);
    KitLoader::failThreadStartForTesting(false);
    KitLoadStatus status;
    // After the refused start there is no loader to ask, and the calls that follow must cope with
    // that too.
    EXPECT_FALSE(processor->kitStatusForTesting(status));
    processor->requestKitReload(); // nothing to reload into, and no crash
    processor->terminate();
}

TEST(ProcessorKitLoader, ThreadedKitMessageBuildsAndTheEngineTakesIt)
{
    TempProfile profile;
    // This test doesn't use the fixture, so it resets the shared index itself, here and at the
    // end.
    SampleIndex::instance().resetForTesting();
    writeFile(profile.user() / "samples/k.wav", wavFile({clickSamples(2000, 30)}, 48000));
    auto processor = owned(new PalvoroNQProcessor());
    ASSERT_EQ(processor->initialize(nullptr), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, 512, 44100.0};
    // The sample rate has to be set before the kit message arrives, because the kit is built for
    // it.
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(processor->setActive(true), kResultOk);

    // Two entries without samples move the file to slot 2, which is the slot checked below.
    const std::string text = kitText({{}, {}, {refTo("samples/k.wav")}});
    auto message = owned(new HostMessage());
    message->setMessageID(NqMessages::kSetKit);
    message->getAttributes()->setBinary(NqMessages::kKitJson, text.data(),
                                        static_cast<uint32>(text.size()));
    ASSERT_EQ(processor->notify(message), kResultOk);

    KitLoadStatus status;
    ASSERT_TRUE(waitFor(
        [&]
        {
            processor->kitStatusForTesting(status);
            return !status.loading && status.slots[2].ok;
        }));
    std::vector<float> l(64, 0.0f), r(64, 0.0f);
    float* ch[2] = {l.data(), r.data()};
    AudioBusBuffers in{}, out{};
    in.numChannels = out.numChannels = 2;
    // Input and output share the same buffers, so the block is processed in place.
    in.channelBuffers32 = out.channelBuffers32 = ch;
    ProcessData data{};
    data.numSamples = 64;
    data.numInputs = data.numOutputs = 1;
    data.inputs = &in;
    data.outputs = &out;
    data.symbolicSampleSize = kSample32;
    // The engine takes a waiting kit while it processes a block; currentKit() is therefore read
    // only after this call.
    ASSERT_EQ(processor->process(data), kResultOk);
    const NqEngineKit* kit = processor->engineForTesting().currentKit();
    ASSERT_NE(kit, nullptr);
    EXPECT_EQ(kit->generation, status.kitGeneration);
    // The file was written at 48000 Hz, so this shows that the kit carries the rate of the setup
    // and not that of its sample.
    EXPECT_EQ(kit->sampleRate, 44100.0);
    EXPECT_TRUE(kit->view.slots[2].playable);
    processor->setActive(false);
    processor->terminate();
    SampleIndex::instance().resetForTesting();
}

} // namespace

/*
 * Builds playable kits away from the audio thread: a worker thread turns kit text into a
 * KitRuntime and hands it over through a mailbox. requestLoad() stores the wanted text, rate and
 * model and wakes run(), which has loadKitRuntime() parse the text and loadReference() read,
 * decode and align every sample. The finished kit goes into mailbox_.pending, and its report into
 * status_, which readStatus() copies and uiKitStatus() packs for the UI. mutex_ guards the request
 * and the status but is released during the build, so callers don't wait for file reads. Between
 * requests the worker frees retired kits.
 */
#include "kit/KitLoader.h"

#include "engine/DspHelpers.h"
#include "kit/SampleAlign.h"
#include "kit/SampleCache.h"
#include "kit/SampleIndex.h"
#include "kit/Sha256.h"
#include "kit/WavReader.h"
#include "platform/ThreadName.h"
#include "core/UserFolder.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

namespace PalvoroNQ
{

namespace
{
std::atomic<std::int64_t> liveKits{0};
std::atomic<bool> failThreadStart{false};

// Without a request the worker still wakes at this interval, so a retired kit is normally freed
// within about 200 ms of idling.
constexpr auto kRetireInterval = std::chrono::milliseconds(200);

// The deletion has to reach ~KitRuntime, or liveCount() would stay too high.
void deleteKit(NqEngineKit* kit)
{
    delete kit;
}
} // namespace

KitRuntime::KitRuntime()
{
    liveKits.fetch_add(1, std::memory_order_relaxed);
}

KitRuntime::~KitRuntime()
{
    liveKits.fetch_sub(1, std::memory_order_relaxed);
}

std::int64_t KitRuntime::liveCount() noexcept
{
    return liveKits.load(std::memory_order_relaxed);
}

// Flattens the slots into two arrays, one of zones and one of samples, and points the view into
// them. The generation and slots must be final before the call: the view holds raw pointers to
// data that the slots' samples own, and later changes to the slots don't show in it.
void KitRuntime::buildView()
{
    std::size_t zoneCount = 0, sampleCount = 0;
    for (const KitRuntimeSlot& slot : slots)
    {
        zoneCount += slot.zones.size();
        for (const VelocityZone& zone : slot.zones)
            sampleCount += zone.samples.size();
    }
    // Sized once, so that the pointers below stay valid.
    viewSamples_.clear();
    viewZones_.clear();
    viewSamples_.reserve(sampleCount);
    viewZones_.reserve(zoneCount);
    view = NqKitView{};
    view.generation = generation;
    for (std::size_t i = 0; i < slots.size(); ++i)
    {
        const KitRuntimeSlot& slot = slots[i];
        NqKitSlotView& out = view.slots[i];
        out.playable = slot.playable();
        out.random = slot.random;
        out.velocityCrossfade = slot.velocityCrossfade;
        // Data plus the current size is where the next push lands. With zones of 3 and 1 samples
        // in the first slot, the zones' sample pointers are at offsets 0 and 3, and the next
        // slot's zones begin at offset 2.
        out.zones = viewZones_.data() + viewZones_.size();
        out.zoneCount = static_cast<std::int32_t>(slot.zones.size());
        for (const VelocityZone& zone : slot.zones)
        {
            NqZoneView z;
            z.velLow = zone.velLow;
            z.velHigh = zone.velHigh;
            z.samples = viewSamples_.data() + viewSamples_.size();
            z.sampleCount = static_cast<std::int32_t>(zone.samples.size());
            for (const ZoneSample& s : zone.samples)
                viewSamples_.push_back(NqZoneSample{s.sample.get(), s.gain, s.alignOffset});
            viewZones_.push_back(z);
        }
    }
}

NqUiKitStatus uiKitStatus(const KitLoadStatus& status) noexcept
{
    NqUiKitStatus out;
    // Keeps only the low 32 bits, so generation 4294967297 would show as 1: compare these values
    // for equality, not for order.
    out.kitGeneration = static_cast<std::int32_t>(status.kitGeneration & 0xFFFFFFFFu);
    out.modelId = status.modelGeneration;
    for (std::size_t i = 0; i < kKitSlotCount; ++i)
    {
        const KitSlotStatus& slot = status.slots[i];
        out.slotState[i] = (slot.present ? kNqUiSlotPresent : 0) |
                           (slot.anyFailed ? kNqUiSlotSampleFailed : 0) |
                           (slot.ok ? kNqUiSlotPlayable : 0);
        out.sampleRefs[i] = slot.samples;
        out.missingRefs[i] = slot.failed;
        out.polarity[i] = slot.firstPolarity;
    }
    out.requestPending = status.loading;
    return out;
}

KitLoader::KitLoader(Mailbox& mailbox) : mailbox_(mailbox)
{
    if (failThreadStart.load(std::memory_order_relaxed))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "the kit loader's thread cannot start");
    worker_ = std::thread([this] { run(); });
}

KitLoader::~KitLoader()
{
    {
        // Set under the mutex, so the worker can't miss the stop between testing its condition and
        // going to sleep. stopping_ repeats it as an atomic that a running build reads without the
        // lock; the join still waits for the reference being loaded.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        stopping_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    model_.reset();
    text_.clear();
}

void KitLoader::failThreadStartForTesting(bool fail) noexcept
{
    failThreadStart.store(fail, std::memory_order_relaxed);
}

// The hook applies from the next build on, since run() copies it together with the request. A hook
// that throws makes that reference count as failed.
void KitLoader::setReferenceHookForTesting(std::function<void(const KitSampleRef&)> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    referenceHook_ = std::move(hook);
}

void KitLoader::requestLoad(std::string text, double sampleRate, Model model)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = std::move(text);
        // Zero, a negative rate and NaN all become 48000.
        sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
        model_.swap(model); // the previous model is released below, outside the mutex
        // There is one request slot, not a queue: if B and C arrive while A is being built, C
        // overwrites B and only C is built next.
        pending_ = true;
        status_.loading = true;
    }
    wake_.notify_all();
}

KitLoadStatus KitLoader::readStatus() const noexcept
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void KitLoader::freeRetiredKits()
{
    mailbox_.freeRetired(deleteKit);
}

void KitLoader::run()
{
    platform::nameThisThread(kKitLoaderThreadName);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;)
    {
        if (stop_)
            break;
        const auto deadline = std::chrono::steady_clock::now() + kRetireInterval;
        wake_.wait_until(lock, deadline, [this] { return stop_ || pending_; });
        if (stop_)
            break;
        if (!pending_)
        {
            lock.unlock();
            freeRetiredKits();
            lock.lock();
            continue;
        }

        std::string text = text_;
        const double rate = sampleRate_;
        Model model = model_;
        std::function<void(const KitSampleRef&)> hook = referenceHook_;
        // Cleared before the build, so that a request arriving meanwhile sets it again and gets
        // its own pass.
        pending_ = false;
        busy_ = true;
        lock.unlock();

        KitLoadStatus fresh;
        std::unique_ptr<KitRuntime> kit;
        bool built = false;
        try
        {
            buildHook_ = std::move(hook);
            kit = loadKitRuntime(text, rate, model.get(), fresh);
            built = true;
        }
        catch (...)
        {
            // Out of memory outside any one reference: no kit this time; the status keeps the
            // last kit's report.
        }
        buildHook_ = nullptr;
        if (built && !stopping_.load(std::memory_order_relaxed))
        {
            freeRetiredKits();
            // The exchange passes ownership of the new kit to the mailbox and returns the one
            // before it if nobody took it. That kit belongs to the worker again and is deleted
            // here.
            NqEngineKit* untaken =
                mailbox_.pending.exchange(kit.release(), std::memory_order_seq_cst);
            delete untaken;
            freeRetiredKits();
        }
        kit.reset();

        lock.lock();
        busy_ = false;
        if (built)
        {
            // Stays true when a newer request came in during the build, so the status doesn't
            // report idle too early.
            fresh.loading = pending_;
            status_ = fresh;
        }
        else
        {
            status_.loading = pending_;
        }
        wake_.notify_all();
        lock.unlock();
        text.clear();
        // Dropped without the lock, as this may be the model's last reference and its destruction
        // would hold up callers.
        model.reset();
        lock.lock();
    }
    lock.unlock();
    freeRetiredKits();
}

// Writes `out` only after every step has succeeded, so a false return leaves it as it was.
bool KitLoader::loadReference(const KitSampleRef& ref, double rate, const NqRuntimeModel* model,
                              ZoneSample& out)
{
    try
    {
        if (buildHook_)
            buildHook_(ref);
        const std::filesystem::path path = resolveSamplePath(ref);
        if (path.empty())
            return false;
        std::vector<std::uint8_t> bytes;
        if (!readWholeFile(path, bytes, kMaxHashedFileBytes))
            return false;
        const std::string digest = sha256Hex(bytes.data(), bytes.size());
        // Taken now because the buffer is emptied before makeSampleData() needs the size.
        const std::uint64_t fileSize = bytes.size();
        SampleCache& cache = SampleCache::instance();
        // The key is the content and the rate, not the path: equal files under two names can share
        // one decoded copy.
        std::shared_ptr<const NqSampleData> sample = cache.lookup(digest, rate);
        if (!sample)
        {
            WavData wav;
            std::string error;
            if (!readWav(bytes, wav, error))
                return false;
            std::vector<std::uint8_t>().swap(bytes); // the decoded copy is enough from here
            std::shared_ptr<NqSampleData> made = makeSampleData(wav, rate, digest, fileSize);
            if (!made)
                return false;
            sample = cache.insert(std::move(made));
        }
        // Computed for each reference even on a cache hit, because the result depends on the
        // model, which isn't part of the cache key.
        const SampleAlignment alignment = alignSampleToTemplate(*sample, model);
        out.sample = std::move(sample);
        out.gain = static_cast<float>(dbToGain(ref.gainDb));
        out.alignOffset = alignment.offset;
        out.polarity = alignment.polarity;
        return true;
    }
    catch (...)
    {
        // Whatever one reference throws (a 512 MiB file that finds no memory) fails only it: an
        // exception must never end the worker, which would end the host.
        return false;
    }
}

std::unique_ptr<KitRuntime> KitLoader::loadKitRuntime(const std::string& text, double rate,
                                                      const NqRuntimeModel* model,
                                                      KitLoadStatus& status)
{
    KitState state;
    parseKitState(text, state); // a refused text leaves four empty slots

    auto kit = std::make_unique<KitRuntime>();
    kit->sampleRate = rate;
    {
        // Locks mutex_ itself, so the caller must not hold it. A build that throws later has used
        // up its number, which leaves a gap.
        std::lock_guard<std::mutex> lock(mutex_);
        kit->generation = ++generationCounter_;
    }
    status = KitLoadStatus{};
    status.kitGeneration = kit->generation;
    status.modelGeneration = model != nullptr ? static_cast<std::int32_t>(model->generation) : 0;

    for (std::size_t i = 0; i < kKitSlotCount; ++i)
    {
        const KitLayer& layer = state[i];
        KitRuntimeSlot& slot = kit->slots[i];
        KitSlotStatus& report = status.slots[i];
        if (!layer.present)
            continue;
        slot.present = true;
        report.present = true;
        slot.random = layer.random;
        slot.velocityCrossfade = layer.velocityCrossfade;
        bool firstLoaded = true;
        for (const KitZone& zone : layer.zones)
        {
            VelocityZone built;
            built.velLow = zone.velLow;
            built.velHigh = zone.velHigh;
            for (const KitSampleRef& ref : zone.samples)
            {
                ++slot.sampleCount;
                ZoneSample sample;
                // After a stop the remaining references count as failed without being read. The
                // flag isn't cleared again, so run() sees it too and doesn't publish the
                // incomplete kit.
                if (!stopping_.load(std::memory_order_relaxed) &&
                    loadReference(ref, rate, model, sample))
                {
                    // Polarity of the first reference that loads, not the first listed: if the
                    // first file is missing, the second one's is reported.
                    if (firstLoaded)
                        report.firstPolarity = sample.polarity;
                    firstLoaded = false;
                    built.samples.push_back(std::move(sample));
                }
                else
                {
                    ++slot.failedCount;
                }
            }
            // A zone without any loaded sample is dropped, but its failures still count. Two zones
            // of two references, with the second zone's files missing, give 4 samples, 2 failed
            // and 1 zone.
            if (!built.samples.empty())
                slot.zones.push_back(std::move(built));
        }
        slot.anyFailed = slot.failedCount > 0;
        report.samples = slot.sampleCount;
        report.failed = slot.failedCount;
        report.anyFailed = slot.anyFailed;
        report.ok = slot.playable();
    }
    kit->buildView();
    return kit;
}

} // namespace PalvoroNQ

#pragma once

// The kit loader: one worker thread per processor that turns the kit-state text of the four
// layer slots into an immutable runtime kit (samples resolved, read, identified, decoded and
// prepared through the process-wide cache, aligned to the learned template) and hands it to the
// audio thread through the engine's kit mailbox.
//
// Threads: requestLoad, construction and destruction on the user-interface thread; readStatus
// on the audio thread (the engine's one lock: a short copy under the loader's mutex); the
// build on the worker, outside the mutex. Kits go to the audio thread only through the
// mailbox's pending pointer and come back through its ring; the worker frees them, and frees a
// published kit that the audio thread never took when it publishes the next one.

#include "engine/NqEngine.h"
#include "engine/NqRuntimeModel.h"
#include "engine/NqSampleData.h"
#include "protocol/NqUiSnapshot.h"
#include "model/KitState.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace PalvoroNQ
{

struct ZoneSample
{
    std::shared_ptr<const NqSampleData> sample;
    float gain = 1.0f;        // 10^(gainDb / 20) of the reference
    double alignOffset = 0.0; // data position that sounds on the hit's onset
    std::int32_t polarity = 1;
};

struct VelocityZone
{
    std::int32_t velLow = 1;
    std::int32_t velHigh = 127;
    std::vector<ZoneSample> samples; // at least one: zones without a loaded sample are dropped
};

struct KitRuntimeSlot
{
    bool present = false;
    bool anyFailed = false;
    std::int32_t sampleCount = 0; // references seen
    std::int32_t failedCount = 0; // references that did not load
    bool random = false;
    double velocityCrossfade = 0.0;
    std::vector<VelocityZone> zones;

    // What the voices require to play the slot.
    bool playable() const noexcept { return present && !anyFailed && !zones.empty(); }
};

// Built only by the loader, read only by the audio thread, freed only by the loader or the
// engine's teardown. `generation` and `sampleRate` live in the engine's part.
struct KitRuntime final : NqEngineKit
{
    KitRuntime();
    ~KitRuntime() override;
    KitRuntime(const KitRuntime&) = delete;
    KitRuntime& operator=(const KitRuntime&) = delete;

    std::array<KitRuntimeSlot, kKitSlotCount> slots;

    // Fills the engine's view from the slots; call once the slots are final.
    void buildView();

    // Kits alive in the process (tests watch the loader free them).
    static std::int64_t liveCount() noexcept;

  private:
    std::vector<NqZoneSample> viewSamples_;
    std::vector<NqZoneView> viewZones_;
};

struct KitSlotStatus
{
    bool present = false;
    bool anyFailed = false;
    bool ok = false; // present, no failed sample, at least one zone
    std::int32_t samples = 0;
    std::int32_t failed = 0;
    std::int32_t firstPolarity = 0; // of the slot's first loaded sample, 0 when none
};

struct KitLoadStatus
{
    std::uint64_t kitGeneration = 0;  // of the last kit built, 0 before the first
    std::int32_t modelGeneration = 0; // of the model that aligned it, 0 without one
    bool loading = false;             // a request waits that the last build did not include
    std::array<KitSlotStatus, kKitSlotCount> slots;
};
// The audio thread copies it out under the loader's mutex for every meter block: a byte copy,
// never an allocation.
static_assert(std::is_trivially_copyable_v<KitLoadStatus>);

// Words 26-47 and flag 0x100 of the meter block from a loader's status.
NqUiKitStatus uiKitStatus(const KitLoadStatus& status) noexcept;

// What the worker thread is called in debuggers and thread listings.
inline constexpr const char* kKitLoaderThreadName = "PalvoroKitLoad";

class KitLoader
{
  public:
    using Mailbox = NqMailbox<NqEngineKit>;
    using Model = std::shared_ptr<const NqRuntimeModel>;

    // Starts the worker at once; a thread that cannot start throws std::system_error.
    explicit KitLoader(Mailbox& mailbox);
    // Stops the worker (a build in progress ends early and is dropped) and joins it.
    ~KitLoader();
    KitLoader(const KitLoader&) = delete;
    KitLoader& operator=(const KitLoader&) = delete;

    // A new kit for this text at this rate (48 kHz for a rate not above 0), aligned to the
    // model's template when it has one. Requests that arrive during a build are merged: only the
    // last is built next.
    void requestLoad(std::string text, double sampleRate, Model model);

    // A copy of the status, taken under the mutex (audio thread: no allocation).
    KitLoadStatus readStatus() const noexcept;

    // Builds a kit from the text (worker thread, outside the mutex); fills `status`. Every
    // reference that cannot be resolved, read, decoded or prepared fails on its own, whatever it
    // throws, and the build goes on.
    std::unique_ptr<KitRuntime> loadKitRuntime(const std::string& text, double sampleRate,
                                               const NqRuntimeModel* model, KitLoadStatus& status);

    // Tests: runs before each reference is read; what it throws fails that reference.
    void setReferenceHookForTesting(std::function<void(const KitSampleRef&)> hook);
    // Tests: the next loaders fail to start their thread as a system without threads would.
    static void failThreadStartForTesting(bool fail) noexcept;

  private:
    void run();
    void freeRetiredKits();
    bool loadReference(const KitSampleRef& ref, double sampleRate, const NqRuntimeModel* model,
                       ZoneSample& out);

    Mailbox& mailbox_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool pending_ = false;
    bool busy_ = false;
    std::atomic<bool> stopping_{false}; // read between references of a build
    std::string text_;
    double sampleRate_ = 48000.0;
    Model model_;
    KitLoadStatus status_;
    std::uint64_t generationCounter_ = 0;
    std::function<void(const KitSampleRef&)> referenceHook_;
    std::function<void(const KitSampleRef&)> buildHook_; // the worker's copy during a build
    std::thread worker_;
};

} // namespace PalvoroNQ

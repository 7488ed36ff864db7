// The real-time half of the processor: one object per plug-in instance that turns a chunk of
// input audio into output audio, MIDI events and meter data, on the engine sample clock.
//
// Threads: prepare(), reset() and the kit/voice calls marked "processing stopped" run on the
// user-interface thread while the host does not process; process() runs on the audio thread and
// allocates nothing. The only values written from outside process() while it may run are the
// atomics below (learn request and targets, humanise seed) and the two mailboxes.
#pragma once

#include "engine/Detector.h"
#include "engine/DspHelpers.h"
#include "engine/HitAnalysis.h"
#include "engine/HitFingerprint.h"
#include "engine/LearnCapture.h"
#include "engine/MidiOutput.h"
#include "engine/NqGate.h"
#include "protocol/NqLearnCapture.h"
#include "engine/NqMailbox.h"
#include "engine/NqRuntimeModel.h"
#include "model/NqSettings.h"
#include "engine/OutputMeters.h"
#include "engine/OutputStage.h"
#include "engine/Voices.h"

#include <atomic>
#include <cstdint>
#include <vector>

// What the engine needs of a kit built by the kit loader: its generation, the rate its samples
// were prepared for, and the voices' view of its slots. The loader's kit derives from it; a kit
// reaches the engine only through the kit mailbox and goes back through its retire ring, so the
// audio thread never frees one.
struct NqEngineKit
{
    virtual ~NqEngineKit() = default;
    uint64_t generation = 0;
    double sampleRate = 0.0;
    NqKitView view;
};

struct NqUiSnapshot;

// The host transport of the current chunk.
struct NqTransport
{
    bool valid = false;
    bool playing = false;
    bool recording = false;
    int64_t position = 0; // project sample position of the chunk's first sample
};

class NqEngine
{
  public:
    NqEngine();
    ~NqEngine();
    NqEngine(const NqEngine&) = delete;
    NqEngine& operator=(const NqEngine&) = delete;

    // Processing stopped. The only place that allocates; also resets.
    void prepare(double sampleRate, int32_t maxBlockSize);
    // Processing stopped. The sample clock starts again at 0.
    void reset() noexcept;

    // Called by the processor's process() before the chunk calls: the engine applies the copy at
    // its next chunk.
    void setSettings(const NqSettings& settings, int32_t drumType) noexcept;
    void setEditorOpen(bool open) noexcept
    {
        // The true-peak detectors step only while the editor is open: what they still hold from
        // before it closed never came out since it reopened.
        if (open && !editorOpen_)
        {
            resetTruePeak(truePeakL_);
            resetTruePeak(truePeakR_);
        }
        editorOpen_ = open;
    }

    // Written by the processor's notify/setState while process() may run.
    void setHumaniseSeed(uint64_t seed) noexcept
    {
        humaniseSeed_.store(seed, std::memory_order_relaxed);
    }
    uint64_t humaniseSeed() const noexcept { return humaniseSeed_.load(std::memory_order_relaxed); }
    // The sink and blocks are stored before the request flag.
    void setLearnTargets(NqLearnSink* sink, NqLearnCapture* blocks) noexcept;
    void setLearnRequested(bool on) noexcept
    {
        learnRequested_.store(on, std::memory_order_release);
    }

    // One chunk of at most maxBlockSize samples. inputs/outputs: two channel pointers each, the
    // second null when channels is 1; sidechain: two pointers or null, with its channel count.
    // Empties and refills midiEvents with the chunk's notes.
    void process(const float* const* inputs, float* const* outputs, int32_t channels,
                 const float* const* sidechain, int32_t sidechainChannels, int32_t length,
                 const NqTransport& transport, NqMidiEventBuffer& midiEvents) noexcept;

    // Kits (the loader publishes into the mailbox on its own thread and frees retired kits).
    NqMailbox<NqEngineKit>& kitBox() noexcept { return kitBox_; }
    // Models (the processor pushes from the user-interface thread and frees retired ones).
    NqModelMailbox& modelBox() noexcept { return modelBox_; }
    const NqRuntimeModel* currentModel() const noexcept { return currentModel_; }
    // Processing stopped: every voice ends at once (a sample-rate change).
    void stopAllVoices() noexcept;
    // Processing stopped: the current and the previous kit go to the retire ring, each only
    // while the ring has room (a sample-rate change); a current kit that finds no room is set
    // aside as the previous kit, so that it never plays at the new rate.
    void retireKitsForRateChange() noexcept;

    // Read-only state for the processor, the meters and tests.
    double sampleRate() const noexcept { return sampleRate_; }
    int32_t maxBlockSize() const noexcept { return maxBlockSize_; }
    int64_t now() const noexcept { return now_; }
    int32_t lookahead() const noexcept { return lookahead_.lookaheadSamples; }
    bool learnActive() const noexcept { return learnActive_; }
    // Learn captures waiting for their samples or decay, oldest first, and the captures the sink
    // refused.
    int32_t openLearnCaptures() const noexcept { return captures_.openCount(); }
    const NqLearnCapture& openLearnCapture(int32_t i) const noexcept
    {
        return captures_.openCapture(i);
    }
    int64_t refusedLearnCaptures() const noexcept { return captures_.refused(); }
    bool gateActive() const noexcept { return gate_.active; }
    int32_t activeVoices(int32_t layer) const noexcept { return voices_.activeVoices(layer); }
    const NqVoices& voices() const noexcept { return voices_; }
    NqVoices& voicesForTesting() noexcept { return voices_; }
    const NqGate& gate() const noexcept { return gate_; }
    const NqOutputStage& output() const noexcept { return output_; }
    const NqMidiOutput& midi() const noexcept { return midi_; }
    int64_t meterSliceLength() const noexcept { return sliceLength_; }
    int64_t totalHits() const noexcept { return records_.totalHits; }
    int64_t totalLateHits() const noexcept { return records_.totalLateHits; }
    int32_t detections() const noexcept { return detections_; }
    int32_t candidateCount() const noexcept { return hitAnalysis_.candidateCount(); }
    const HitCandidate& candidate(int32_t i) const noexcept { return hitAnalysis_.candidate(i); }
    int32_t recentHitCount() const noexcept { return records_.recentHitCount; }
    const HitRecord& recentHit(int32_t i) const noexcept { return records_.recentHits[i]; }
    const SampleRing& keyRing() const noexcept { return keyRing_; }
    const SampleRing& vetoRing() const noexcept { return vetoRing_; }
    const SampleRing& filteredMainRing() const noexcept { return filteredMainRing_; }
    const SampleRing& rawMonoRing() const noexcept { return rawMonoRing_; }
    const EnvelopeDetector& detector() const noexcept { return detector_; }
    const PalvoroNQ::Biquad& inputHighPass() const noexcept { return inputHighPass_; }
    const BiquadCascade& keyFilter() const noexcept { return keyFilter_; }
    const BiquadCascade& vetoFilter() const noexcept { return vetoFilter_; }
    const NqSettings& settings() const noexcept { return settings_; }
    int32_t drumType() const noexcept { return drumType_; }
    bool sidechainPresent() const noexcept { return sidechainPresent_; }
    const NqEngineKit* currentKit() const noexcept { return currentKit_; }
    const NqEngineKit* previousKit() const noexcept { return previousKit_; }
    // Meter accumulators (cleared by the snapshot or while the editor is closed).
    void clearMeterAccumulators() noexcept;

    // The meter block's engine words (2-23, 28-31, slices, gate history, hits and the scope);
    // a scope capture goes out once per sequence number. Returns the number of slices written.
    int32_t writeUiSnapshot(NqUiSnapshot& snapshot) noexcept;
    // The block's flags the engine knows: Learn, the model's scoring and state, the gate.
    int32_t uiSnapshotFlags() const noexcept;
    // After each block, sent or not: the slices it covered (and up to 32 gate-history values)
    // are dropped, the peaks, counters, hit list and last velocity reset.
    void finishUiSnapshot(int32_t slicesWritten) noexcept;
    // The editor is closed: nothing waits for the page, not even the slice being built (the gate
    // history restarts by itself where its slices stop following each other).
    void discardMeters() noexcept;
    int32_t meterSlicesWaiting() const noexcept { return slices_.count; }
    const NqMeterSlices& meterSlices() const noexcept { return slices_; }
    const NqScope& scope() const noexcept { return scope_; }
    double truePeak() const noexcept { return truePeak_; }

    // The window of the hit features when the model has none: the lookahead minus 2.5 ms, at
    // most 40 ms.
    int32_t defaultFingerprintLength() const noexcept;

  private:
    void applySettings() noexcept;
    void updateDetector() noexcept;
    void takePendingUpdates() noexcept;
    void retireKit() noexcept;
    // What the hit analysis reads and acts on in the current chunk.
    HitAnalysisInputs hitAnalysisInputs() const noexcept;
    HitAnalysisOutputs hitAnalysisOutputs() noexcept;
    // The output stage's per-sample observer: output meters and the scope fill.
    static void observeOutput(void* engine, int32_t index, int64_t t,
                              const NqOutputSample& out) noexcept;

    NqSettings settings_;
    int32_t drumType_ = 0;
    bool settingsChanged_ = true;

    double sampleRate_ = 48000.0;
    int32_t maxBlockSize_ = 1024;
    int64_t now_ = 0;

    SampleRing filteredMainRing_;
    SampleRing keyRing_;
    SampleRing vetoRing_;
    SampleRing rawMonoRing_;

    PalvoroNQ::Biquad inputHighPass_;
    BiquadCascade keyFilter_;
    BiquadCascade vetoFilter_;
    EnvelopeDetector detector_;
    LookaheadDelay lookahead_;
    int32_t appliedLookahead_ = -1; // L of the last settings application

    std::vector<double> samplesL_, samplesR_, delayedDryL_, delayedDryR_, delayedKey_;

    NqHitAnalysis hitAnalysis_;
    NqVoices voices_;
    NqGate gate_;
    NqGateHistory gateHistory_;
    NqOutputStage output_;
    NqMidiOutput midi_;
    int64_t sliceLength_ = 120;

    VelocityMapping velocity_;
    int32_t velocityWindow_ = 144;

    NqMailbox<NqEngineKit> kitBox_;
    NqEngineKit* currentKit_ = nullptr;
    NqEngineKit* previousKit_ = nullptr;
    NqModelMailbox modelBox_;
    NqRuntimeModel* currentModel_ = nullptr;

    NqTransport transport_;
    int64_t blockStart_ = 0;
    bool wasPlaying_ = false;

    bool editorOpen_ = false;
    bool sidechainPresent_ = false;

    HitAnalysisRecords records_;
    int32_t detections_ = 0;
    float inputPeakL_ = 0.0f;
    float inputPeakR_ = 0.0f;
    double outputPeakL_ = 0.0;
    double outputPeakR_ = 0.0;
    double truePeak_ = 0.0;
    double detectorPeak_ = 0.0;             // linear
    std::vector<double> outputL_, outputR_; // the chunk's output for the true-peak meters
    TruePeakDetector truePeakL_;
    TruePeakDetector truePeakR_;
    bool chunkStereo_ = true;
    NqMeterSlices slices_;
    NqScope scope_;
    int32_t lastScopeSeqSent_ = 0;

    std::atomic<NqLearnSink*> learnSink_{nullptr};
    std::atomic<NqLearnCapture*> learnBlocks_{nullptr};
    std::atomic<bool> learnRequested_{false};
    bool learnActive_ = false;
    // The open captures, with the targets taken from the atomics when Learn becomes active.
    NqLearnCaptures captures_;

    std::atomic<uint64_t> humaniseSeed_{0};
};

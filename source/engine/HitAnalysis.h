// Hit analysis: the records a detection turns into, the onset measurements on the engine's
// sample rings, and the analysis of each candidate (NqHitAnalysis::analyzeHit), which the engine
// runs inside its sample loop with everything it reads and writes passed in.
//
// Threads: NqHitAnalysis::prepare() runs while processing is stopped and is its only allocation;
// everything else runs on the audio thread, is noexcept and allocates nothing for templates of
// normal length.
#pragma once

#include "engine/Detector.h"
#include "engine/HitFingerprint.h"
#include "engine/MidiOutput.h"
#include "engine/NqGate.h"
#include "engine/NqRuntimeModel.h"
#include "engine/OutputMeters.h"
#include "engine/Voices.h"
#include "model/NqSettings.h"
#include "protocol/HitRecord.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class NqLearnCaptures;

// How far the search for a start through a ringing has gone (HitAnalysis.cpp): its last place
// and its best whole-sample correlation there.
struct RingingSearch
{
    int64_t scanned = INT64_MIN;
    double best = 0.0;
};

// A detection waiting for its analysis (the engine keeps at most 32).
struct HitCandidate
{
    int64_t position = 0;   // engine sample of the detection
    int64_t due = 0;        // engine sample at which the analysis runs
    int64_t plannedDue = 0; // the due time the detection asked for, before the first look
    bool refined = false;   // onset refinement and alignment are done
    bool aligned = false;   // the onset comes from the template alignment
    bool windowSet = false;
    int64_t windowStart = 0;
    int64_t windowEnd = 0;
    int64_t windowDue = 0; // when the whole window and the template behind it have arrived
    double onset = 0.0;
    double onsetBeforeAlign = 0.0;
    double measureShift = 0.0; // level and fingerprint are read this many samples after onset
    double ncc = 0.0;
    bool startInRinging = false; // the first look matched the template through a ringing
    bool hitAhead = false;       // the detection came ahead of its hit, and the analysis waits
    RingingSearch ringingSearch;
};

inline constexpr int32_t kNqMaxCandidates = 32;

// The velocity mapping of accepted hits (levels in dB, curve -1..1, output 1..127).
struct VelocityMapping
{
    double inLowDb = -40.0;
    double inHighDb = -6.0;
    double curve = 0.0;
    int32_t outLow = 1;
    int32_t outHigh = 127;
};

// The curve's output W (0..1) and the velocity (1..127, not rounded) of a hit level.
struct VelocityResult
{
    double curveOutput = 0.0;
    double velocity = 1.0;
};

VelocityResult mapVelocity(const VelocityMapping& mapping, double levelDb) noexcept;

// The onset near detection position p on the filtered main signal, searched between the oldest
// safe sample b and now c, walking back at most maxBackSeconds to a quiet stretch; without one,
// the first rise clearly above the ringing before the hit, or, a little earlier, where the hit
// first leaves that ringing's own course or first brings highs the ringing has lost, and never
// after p (a hit can show in the highs before it clears the ringing in level); but where that
// rise is the ringing's own swell and the hit strikes with new highs at p, at the strike. A quiet
// stretch over an earlier hit's ringing ends where the hit, not that ringing, crosses a tenth
// of its peak. Single-precision magnitudes. When given, quietStart tells whether the onset is
// a clear start: after a quiet stretch, off the ringing's course, or where the hit strikes with
// highs the ringing lacks. A soft hit that swells out of silence and is detected further on than
// the walk back reaches starts where it leaves that silence, as after a quiet stretch. When given,
// shownAt receives, for a slow hit that began inside a short quiet stretch its first half-cycle
// made by cancelling the ringing, where it first crosses the tenth: it sounds as itself (level,
// fingerprint) only from there. Otherwise -1. A detection that came ahead of its hit, on an
// earlier hit's ringing under a tenth of what arrives within 10 ms after the search range, is
// refined around that hit instead.
double refineOnset(const SampleRing& ring, int64_t p, int64_t b, int64_t c, double sampleRate,
                   double maxBackSeconds, bool* quietStart = nullptr,
                   double* shownAt = nullptr) noexcept;

// Sub-sample alignment of the window F..G to a template given as eight unit-energy copies of
// `length` values, copy m delayed by m/8 sample. Returns the aligned onset and its correlation;
// without a usable template or window the refined onset r (correlation 0). The scratch holds
// the ring stretch searched; a longer stretch uses a temporary buffer of its own.
double alignHitToTemplate(const SampleRing& ring, int64_t F, int64_t G,
                          const float* const copies[8], int32_t length, int64_t b, int64_t c,
                          double& correlation, double r, float* scratch,
                          std::size_t scratchSize) noexcept;

inline constexpr int32_t kNqRecentHitCapacity = 64;

// What the analysis of the current chunk reads: the settings and their velocity mapping, the
// detector's rings, the runtime model and kit, the transport and the clock of the chunk.
struct HitAnalysisInputs
{
    const NqSettings* settings = nullptr;
    double sampleRate = 48000.0;
    int32_t lookahead = 0; // L, samples
    const VelocityMapping* velocity = nullptr;
    int32_t velocityWindow = 144;
    const SampleRing* filteredMain = nullptr;
    const SampleRing* key = nullptr;
    const SampleRing* veto = nullptr;
    bool sidechainPresent = false;
    const NqRuntimeModel* model = nullptr;
    bool learnActive = false;
    bool editorOpen = false;
    const std::atomic<uint64_t>* humaniseSeed = nullptr; // read when a hit triggers
    bool transportPlaying = false;
    int64_t projectPosition = 0;
    int64_t chunkStart = 0;
    const NqKitView* kit = nullptr;
    uint64_t kitGeneration = 0;
};

// The accepted hits' counters and the hit list of the meter block.
struct HitAnalysisRecords
{
    HitRecord recentHits[kNqRecentHitCapacity];
    int32_t recentHitCount = 0;
    int32_t hits = 0;
    int32_t lateHits = 0;
    int64_t totalHits = 0;
    int64_t totalLateHits = 0;
    float lastVelocity = 0.0f;
};

// What an analysed hit acts on: the detector's mask, the gate, the voices and MIDI, the scope,
// the records and, while Learn runs, the learn captures.
struct HitAnalysisOutputs
{
    EnvelopeDetector* detector = nullptr;
    NqGate* gate = nullptr;
    NqVoices* voices = nullptr;
    NqMidiOutput* midi = nullptr;
    NqScope* scope = nullptr;
    HitAnalysisRecords* records = nullptr;
    NqLearnCaptures* captures = nullptr;
};

// The detections waiting for their analysis, and the analysis with its own scratch.
class NqHitAnalysis
{
  public:
    // Processing stopped: the band tables and the alignment scratch for this rate.
    void prepare(double sampleRate);
    // Every waiting detection is dropped.
    void clearCandidates() noexcept { candidateCount_ = 0; }
    // The engine's clock restarts: waiting detections and the accepted hits before are dropped.
    void reset() noexcept
    {
        candidateCount_ = 0;
        acceptedCount_ = 0;
    }

    // A detection at sample t, analysed at sample due; none while 32 wait. The analysis takes a
    // first look as soon as the onset refinement's search range (2 ms after t) has arrived: a
    // hit that began so long before its detection that its note would be late at that due time
    // is analysed when its note is due instead, or at once.
    void addDetection(int64_t t, int64_t due) noexcept
    {
        if (candidateCount_ >= kNqMaxCandidates)
            return;
        HitCandidate& c = candidates_[candidateCount_++];
        c = HitCandidate{};
        c.position = t;
        c.due = std::min(t + firstLook_, due);
        c.plannedDue = due;
    }
    bool full() const noexcept { return candidateCount_ >= kNqMaxCandidates; }
    // Every candidate due at sample t is analysed.
    void analyzeDue(int64_t t, const HitAnalysisInputs& in, const HitAnalysisOutputs& out) noexcept
    {
        for (int32_t k = 0; k < candidateCount_;)
        {
            if (candidates_[k].due <= t)
            {
                const HitCandidate c = candidates_[k];
                candidates_[k] = candidates_[--candidateCount_];
                analyzeHit(c, t, in, out);
            }
            else
                ++k;
        }
    }
    // One candidate at sample t: it plays, is rejected, or waits again for later samples.
    void analyzeHit(HitCandidate c, int64_t t, const HitAnalysisInputs& in,
                    const HitAnalysisOutputs& out) noexcept;

    int32_t candidateCount() const noexcept { return candidateCount_; }
    const HitCandidate& candidate(int32_t i) const noexcept { return candidates_[i]; }

  private:
    bool putBack(const HitCandidate& c) noexcept;
    // The learned template's match through an earlier hit's ringing (see the .cpp).
    bool matchThroughRinging(const SampleRing& ring, int64_t from, RingingSearch& search,
                             int64_t to, double before, const float* const copies[8],
                             int32_t length, int64_t b, int64_t c, double fs, float hitPeak,
                             double& onset, double& correlation) noexcept;
    void rememberAccepted(double onset, double levelDb) noexcept;

    // The latest accepted hits, whose ringing a later hit may re-detect (a ring, in any order).
    static constexpr int32_t kAcceptedCapacity = 64;
    PalvoroNQ::EarlierHit accepted_[kAcceptedCapacity];
    int32_t acceptedCount_ = 0;
    int32_t acceptedNext_ = 0;

    HitCandidate candidates_[kNqMaxCandidates];
    int32_t candidateCount_ = 0;
    int64_t firstLook_ = 96; // the onset refinement's reach after the detection, samples
    PalvoroNQ::SpectralAnalyzer analyzer_;
    std::vector<float> alignScratch_;
    // The match through a ringing: the whitened signal and the template's eight whitened copies.
    SampleRing whitened_;
    std::vector<float> whitenedSignal_;
    std::vector<float> whitenedCopies_;
    int32_t whitenedLength_ = 0; // the longest template they hold
};

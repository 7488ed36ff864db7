// Learn captures: while Learn runs, every analysed candidate becomes one NqLearnCapture, built in
// place in one of the processor's eight blocks and handed to the sink once its samples are
// recorded and its decay is known (or earlier, cut, when Learn ends or a ninth capture starts).
//
// Threads: begin() and everything else run on the audio thread (the engine's process()); nothing
// here allocates or blocks. The object reads only what each call is given: the filtered main
// ring, the detector's fast envelope, the sample rate and the sample clock.
#pragma once

#include "engine/Detector.h"
#include "model/HitFeatures.h"
#include "protocol/HitRecord.h"
#include "protocol/NqLearnCapture.h"

#include <cstdint>

// What the hit analysis knows of one candidate when its capture starts.
struct LearnCaptureInput
{
    int64_t detectedPosition = 0; // engine sample of the detection
    double onset = 0.0;
    const HitRecord* record = nullptr;
    const PalvoroNQ::HitFeatures* features = nullptr;
    bool featuresComputed = false;
    bool scoreComputed = false;
    bool sidechainVeto = false; // the sidechain vetoes hits (it is present and in veto mode)
    double sidechainDb = -200.0;
    int32_t window = 0;
};

class NqLearnCaptures
{
  public:
    // Learn becomes active with these targets; true when both are there.
    bool begin(NqLearnSink* sink, NqLearnCapture* blocks) noexcept
    {
        sink_ = sink;
        blocks_ = blocks;
        return sink_ != nullptr && blocks_ != nullptr;
    }
    // The open captures are forgotten, not sent (a reset).
    void forget() noexcept { openCaptureCount_ = 0; }

    // A capture of the analysed candidate, its samples taken from `ring` up to sample `now`.
    void startLearnCapture(const LearnCaptureInput& in, int64_t now, const SampleRing& ring,
                           double sampleRate) noexcept;
    // Sample t has arrived in `ring`; `fastEnvelope` is the detector's fast envelope at t.
    void fillLearnCaptures(int64_t t, const SampleRing& ring, double fastEnvelope,
                           double sampleRate) noexcept;
    // Learn ends: every open capture goes to the sink, cut at sample `now`.
    void closeAllLearnCaptures(int64_t now, double sampleRate) noexcept;

    // Captures waiting for their samples or decay, oldest first, and the captures the sink
    // refused.
    int32_t openCount() const noexcept { return openCaptureCount_; }
    const NqLearnCapture& openCapture(int32_t i) const noexcept { return *openCaptures_[i].block; }
    int64_t refused() const noexcept { return learnRefused_; }

  private:
    struct OpenCapture
    {
        NqLearnCapture* block = nullptr;
        int64_t firstSample = 0;
        int64_t endSample = 0;
        double decayThreshold = 0.0;
        int64_t decayTimeout = 0;
        int64_t onsetSample = 0;
        bool complete = false;
        bool decaySettled = false;
    };

    void flushFinishedCaptures() noexcept;
    void closeLearnCapture(int32_t i, int64_t now, double sampleRate) noexcept;
    void removeOpenCapture(int32_t i) noexcept;

    NqLearnSink* sink_ = nullptr;
    NqLearnCapture* blocks_ = nullptr;
    OpenCapture openCaptures_[kNqLearnBlockCount];
    int32_t openCaptureCount_ = 0;
    int64_t learnRefused_ = 0;
};

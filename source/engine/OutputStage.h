// The output and listen stage: forms each output sample from the delayed original, the voices'
// sum and the gate, following Mode, the levels, Output Gain, Listen, Listen Match and Bypass,
// and runs the momentary loudness meters behind Listen Match. prepare() sets the rate; every
// per-sample and per-chunk function is noexcept and allocates nothing.
#pragma once

#include <cstdint>

struct NqGate;
struct NqGateHistory;

enum NqListenMode : int32_t
{
    kNqListenMix = 0,
    kNqListenOriginal = 1,
    kNqListenSamples = 2,
    kNqListenDetector = 3,
    kNqListenRemoved = 4,
};

// Momentary loudness (BS.1770 K-weighting, 400 ms window updated every 100 ms, no gating).
struct LoudnessMeter
{
    // Stage 1 high shelf, stage 2 high-pass; coefficients shared by both channels.
    double shelf[5] = {1.0, 0.0, 0.0, 0.0, 0.0}; // b0 b1 b2 a1 a2
    double highPass[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
    double state[2][4] = {}; // per channel: shelf s1 s2, high-pass s1 s2
    double blockSum = 0.0;
    int64_t blockLength = 4800;
    int64_t blockPos = 0;
    double ring[4] = {};
    int32_t ringPos = 0;
    double loudness = -200.0; // LUFS, -200 until known
};

void designKWeighting(LoudnessMeter& meter, double sampleRate) noexcept;
void resetLoudness(LoudnessMeter& meter) noexcept;
void processLoudness(LoudnessMeter& meter, double left, double right) noexcept;

// One output sample and what the engine's meters and scope read of it.
struct NqOutputSample
{
    double left = 0.0;
    double right = 0.0;
    double gateGain = 1.0; // the gate's gain at this sample (1 while the gate is not active)
};

class NqOutputStage
{
  public:
    void prepare(double sampleRate) noexcept;
    // Meters and level match cleared; the bypass ramp jumps to its target.
    void reset(bool bypassOn) noexcept;

    // The settings: mode 0 "Layer", 1 "Replace"; listen as NqListenMode.
    void applySettings(int32_t mode, double originalLevelDb, double samplesLevelDb,
                       double outputGainDb, int32_t listen, bool listenMatch, bool bypass) noexcept;

    // One sample at engine sample t: oL/oR the delayed original, sL/sR the voices' sum (a
    // one-channel bus passes its left values and stereoBus false), detector the detector signal
    // delayed by the lookahead. The gate is evaluated here while gate.active. editorOpen: the
    // page shows the loudness, so the meters run. chunkCount > 0 marks the chunk's last sample
    // (of a chunk of that many samples): the level match follows the loudness difference before
    // this sample's output.
    NqOutputSample processSample(int64_t t, double oL, double oR, double sL, double sR,
                                 double detector, bool stereoBus, NqGate& gate, bool editorOpen,
                                 int32_t chunkCount = 0) noexcept;
    // After the chunk's last sample: the level match update, unless the last sample already ran
    // it.
    void finishChunk(int32_t count) noexcept;

    // Hook for the engine's output meters and scope capture, called once per output sample.
    using SampleObserver = void (*)(void* context, int32_t index, int64_t t,
                                    const NqOutputSample& out);

    // The whole chunk: samples i = 0..count-1 at engine samples chunkStart + i from the engine's
    // chunk buffers (right-hand buffers ignored for a one-channel bus; outR may then be null),
    // then the observer, the gate history (when given, with the lookahead and the meter slice
    // length) and finishChunk. The gate's end-of-chunk rule (finishGateChunk) stays with the
    // caller, which knows the Gate parameter.
    void renderOutput(int64_t chunkStart, int32_t count, const double* dryL, const double* dryR,
                      const double* samplesL, const double* samplesR, const double* detector,
                      bool stereoBus, float* outL, float* outR, NqGate& gate, bool editorOpen,
                      NqGateHistory* history, int32_t lookahead, int64_t sliceLength,
                      SampleObserver observer, void* observerContext) noexcept;

    double originalGain() const noexcept { return originalGain_; }
    double samplesGain() const noexcept { return samplesGain_; }
    double outputGain() const noexcept { return outputGain_; }
    double bypassMix() const noexcept { return bypassMix_; }
    double matchOriginalDb() const noexcept { return matchOriginalDb_; }
    double matchSamplesDb() const noexcept { return matchSamplesDb_; }
    const LoudnessMeter& mixMeter() const noexcept { return mix_; }
    const LoudnessMeter& originalMeter() const noexcept { return original_; }
    const LoudnessMeter& samplesMeter() const noexcept { return samples_; }

  private:
    // renderOutput for "Mix" without meters and with the bypass ramp at rest (the usual case).
    void renderMix(int64_t chunkStart, int32_t count, const double* dryL, const double* dryR,
                   const double* samplesL, const double* samplesR, bool stereo, float* outL,
                   float* outR, NqGate& gate) noexcept;

    double sampleRate_ = 48000.0;
    double originalGain_ = 1.0;
    double samplesGain_ = 1.0;
    double outputGain_ = 1.0;
    int32_t listen_ = kNqListenMix;
    bool listenMatch_ = true;
    bool bypass_ = false;
    double bypassMix_ = 0.0;
    double bypassStep_ = 1.0 / 480.0;
    double matchOriginalDb_ = 0.0;
    double matchSamplesDb_ = 0.0;
    double matchOriginalGain_ = 1.0; // 10^(matchOriginalDb / 20), kept with it
    double matchSamplesGain_ = 1.0;
    double matchCoef_ = 4.1658e-4; // 1 - exp(-20 / sampleRate), per sample
    bool metersRan_ = false;       // the loudness meters ran in this chunk
    LoudnessMeter mix_;
    LoudnessMeter original_;
    LoudnessMeter samples_;
};

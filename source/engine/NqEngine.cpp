#include "engine/NqEngine.h"

#include "protocol/NqLearnCapture.h"
#include "engine/WindowedSinc.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kInputHighPassHz = 20.0;
constexpr double kInputHighPassQ = 0.70710678;
constexpr double kMaxLookaheadMs = 50.0;
} // namespace

NqEngine::NqEngine()
{
    resetTruePeak(truePeakL_); // builds the process-wide tables before any engine can process
    setupLookahead(lookahead_, sampleRate_, kMaxLookaheadMs);
}

NqEngine::~NqEngine()
{
    // The kit loader has stopped by now (the processor frees it first), and the processor no
    // longer pushes models, so nobody else touches the mailboxes.
    kitBox_.drain();
    PalvoroNQ::drainModelMailbox(modelBox_);
    delete currentKit_;
    delete previousKit_;
    delete currentModel_;
}

void NqEngine::prepare(double sampleRate, int32_t maxBlockSize)
{
    sampleRate_ = (sampleRate > 0.0 && std::isfinite(sampleRate)) ? sampleRate : 48000.0;
    maxBlockSize_ = std::max(1, maxBlockSize);

    const auto ringSize = static_cast<std::size_t>(8192.0 + std::floor(sampleRate_ / 4.0));
    filteredMainRing_.resize(ringSize);
    keyRing_.resize(ringSize);
    vetoRing_.resize(ringSize);
    rawMonoRing_.resize(ringSize);

    setupDetector(detector_, sampleRate_);
    voices_.prepare(sampleRate_);
    (void)PalvoroNQ::defaultSincTable(); // built here, never on the audio thread
    prepareGate(gate_, sampleRate_);
    hitAnalysis_.prepare(sampleRate_);
    setupLookahead(lookahead_, sampleRate_, kMaxLookaheadMs);
    output_.prepare(sampleRate_);
    inputHighPass_ = PalvoroNQ::designBiquad(PalvoroNQ::kBiquadHighPass, sampleRate_,
                                             kInputHighPassHz, kInputHighPassQ);

    const auto block = static_cast<std::size_t>(maxBlockSize_);
    samplesL_.assign(block, 0.0);
    samplesR_.assign(block, 0.0);
    delayedDryL_.assign(block, 0.0);
    delayedDryR_.assign(block, 0.0);
    delayedKey_.assign(block, 0.0);
    outputL_.assign(block, 0.0);
    outputR_.assign(block, 0.0);
    sliceLength_ = std::max<int64_t>(1, std::lround(sampleRate_ * 0.0025));
    slices_.length = sliceLength_;

    settingsChanged_ = true;
    appliedLookahead_ = -1;
    reset();
}

void NqEngine::reset() noexcept
{
    filteredMainRing_.clear();
    keyRing_.clear();
    vetoRing_.clear();
    rawMonoRing_.clear();
    resetDetector(detector_);
    resetGate(gate_, settings_.gate);
    resetGateHistory(gateHistory_);
    resetLookahead(lookahead_);
    inputHighPass_.s1 = inputHighPass_.s2 = 0.0;
    clearCascadeState(keyFilter_);
    clearCascadeState(vetoFilter_);
    output_.reset(settings_.bypass);
    voices_.reset();
    hitAnalysis_.reset();
    captures_.forget(); // forgotten, not sent
    midi_.reset();
    now_ = 0;
    resetTruePeak(truePeakL_);
    resetTruePeak(truePeakR_);
    resetScope(scope_);
    lastScopeSeqSent_ = 0;
    clearMeterSlices(slices_);
    clearMeterAccumulators();
}

// Callback for renderOutput, which gets the engine as a plain pointer, hence the cast. i is the
// index in the chunk and t the engine sample.
void NqEngine::observeOutput(void* engine, int32_t i, int64_t t, const NqOutputSample& o) noexcept
{
    NqEngine& e = *static_cast<NqEngine*>(engine);
    if (e.editorOpen_)
    {
        const double l = std::fabs(o.left);
        // In mono the right meter repeats the left one.
        const double r = e.chunkStereo_ ? std::fabs(o.right) : l;
        e.outputPeakL_ = std::max(e.outputPeakL_, l);
        e.outputPeakR_ = std::max(e.outputPeakR_, r);
        // The true-peak steps run over the whole chunk after it (truePeakBlock).
        const auto k = static_cast<std::size_t>(i);
        e.outputL_[k] = o.left;
        e.outputR_[k] = o.right;
    }
    if (e.scope_.capturing)
    {
        const auto k = static_cast<std::size_t>(i);
        // The scope gets the left channel only: the delayed dry signal and the rendered samples
        // with their output gain applied.
        scopeSample(e.scope_, e.sampleRate_, t, e.delayedDryL_[k],
                    e.samplesL_[k] * e.output_.samplesGain());
    }
}

// Only stores the values. The filters and the rest are set up at the start of the next chunk, so
// of several calls in between only the last one counts.
void NqEngine::setSettings(const NqSettings& settings, int32_t drumType) noexcept
{
    settings_ = settings;
    drumType_ = drumType;
    settingsChanged_ = true;
}

void NqEngine::setLearnTargets(NqLearnSink* sink, NqLearnCapture* blocks) noexcept
{
    // process reads both pointers when Learn switches on, so they must be set before Learn is
    // requested. A change made while Learn runs has no effect until it is started again.
    learnSink_.store(sink, std::memory_order_release);
    learnBlocks_.store(blocks, std::memory_order_release);
}

int32_t NqEngine::defaultFingerprintLength() const noexcept
{
    return PalvoroNQ::defaultFingerprintLength(sampleRate_, lookahead_.lookaheadSamples);
}

// Kept apart from applySettings because switching Learn also changes the effective threshold, and
// process then needs to refresh just the detector.
void NqEngine::updateDetector() noexcept
{
    DetectorParams p;
    p.thresholdDb = settings_.detectThresholdDb;
    p.effectiveThresholdDb = effectiveThresholdDb(p.thresholdDb, learnActive_);
    p.retriggerMs = settings_.detectRetriggerMs;
    p.adaptiveDepthDb = settings_.detectAdaptiveDepthDb;
    p.adaptiveReleaseMs = settings_.detectAdaptiveReleaseMs;
    p.attackSensitivityDb = settings_.detectAttackSensitivityDb;
    setDetectorParams(detector_, p);
}

void NqEngine::applySettings() noexcept
{
    settingsChanged_ = false;
    const NqSettings& s = settings_;
    const bool steep = s.detectSlope == 1;
    setupFilter(keyFilter_, sampleRate_, s.detectHpHz, s.detectLpHz, steep);
    setupFilter(vetoFilter_, sampleRate_, s.detectHpHz, s.detectLpHz, steep);

    setLookaheadMs(lookahead_, s.lookaheadMs);
    const int32_t L = lookahead_.lookaheadSamples;
    if (appliedLookahead_ >= 0 && L != appliedLookahead_)
    {
        // Everything planned against the old lookahead would land at the wrong time.
        hitAnalysis_.clearCandidates();
        voices_.stopVoicesStartingAfter(now_);
        midi_.lookaheadChanged();
    }
    appliedLookahead_ = L;

    updateDetector();

    configureGate(gate_, s.gateRangeDb, s.gateAttackMs, s.gateReleaseMs);
    applyGateSwitch(gate_, s.gate, now_, now_ > 0);

    output_.applySettings(s.mode, s.originalLevelDb, s.samplesLevelDb, s.outputGainDb, s.listen,
                          s.listenMatch, s.bypass);

    velocity_.inLowDb = s.velInLowDb;
    velocity_.inHighDb = s.velInHighDb;
    velocity_.curve = s.velCurve;
    velocity_.outLow = s.velOutLow;
    velocity_.outHigh = s.velOutHigh;
    velocityWindow_ =
        static_cast<int32_t>(std::max(1L, std::lround(s.velWindowMs * 0.001 * sampleRate_)));

    midi_.applySettings(s.midiOut, s.midiNote, s.midiChannel, s.midiNoteLengthMs, sampleRate_);
}

// Runs at the start of a chunk, so a kit or model does not change halfway through one. At most two
// kits are held: the current one and the replaced one whose voices are still fading.
void NqEngine::takePendingUpdates() noexcept
{
    // A model is taken only while the ring has room for the one it replaces; otherwise it stays
    // pending (neither lost nor freed here) until the producer has emptied the ring.
    modelBox_.takeInto(currentModel_);

    // A new kit waits while a replaced one still awaits retirement.
    if (previousKit_ != nullptr)
        return;
    NqEngineKit* k = kitBox_.takePending();
    if (k == nullptr)
        return;
    if (std::fabs(k->sampleRate - sampleRate_) > 1e-6)
    {
        // Built for another rate (the loader had not seen the last rate change): its samples
        // would play at the wrong pitch and length. Hand it back unplayed; should the ring be
        // full, keep it aside as the previous kit so that it is retired at the chunk's end.
        if (!kitBox_.retire(k))
            previousKit_ = k;
        return;
    }
    // The old kit must outlive the swap because its voices still read its samples. They fade over
    // 2 ms, 96 samples at 48 kHz, and retireKit lets go of the kit afterwards.
    previousKit_ = currentKit_;
    currentKit_ = k;
    if (previousKit_ != nullptr)
        voices_.fadeKitGeneration(previousKit_->generation, static_cast<double>(now_),
                                  std::max(sampleRate_ * 0.002, 1.0));
}

// The kit goes only when no voice plays it and the ring accepts it. If either fails the pointer
// stays and the next chunk tries again; until then takePendingUpdates takes no new kit.
void NqEngine::retireKit() noexcept
{
    if (previousKit_ != nullptr && !voices_.hasSampleVoicesOf(previousKit_->generation) &&
        kitBox_.retire(previousKit_))
        previousKit_ = nullptr;
}

void NqEngine::stopAllVoices() noexcept
{
    voices_.stopAll();
}

// Unlike retireKit, this does not check for voices still playing a kit, so they must have been
// stopped first, as stopAllVoices does.
void NqEngine::retireKitsForRateChange() noexcept
{
    if (kitBox_.retire(currentKit_))
        currentKit_ = nullptr;
    if (kitBox_.retire(previousKit_))
        previousKit_ = nullptr;
    // A full ring must not leave the old rate's kit playing: set aside as the replaced kit (no
    // voice plays it any more), it goes to the ring at the end of a chunk once there is room.
    if (currentKit_ != nullptr && previousKit_ == nullptr)
    {
        previousKit_ = currentKit_;
        currentKit_ = nullptr;
    }
}

HitAnalysisInputs NqEngine::hitAnalysisInputs() const noexcept
{
    HitAnalysisInputs in;
    in.settings = &settings_;
    in.sampleRate = sampleRate_;
    in.lookahead = lookahead_.lookaheadSamples;
    in.velocity = &velocity_;
    in.velocityWindow = velocityWindow_;
    in.filteredMain = &filteredMainRing_;
    in.key = &keyRing_;
    in.veto = &vetoRing_;
    in.sidechainPresent = sidechainPresent_;
    in.model = currentModel_;
    in.learnActive = learnActive_;
    in.editorOpen = editorOpen_;
    in.humaniseSeed = &humaniseSeed_;
    in.transportPlaying = transport_.valid && transport_.playing;
    in.projectPosition = transport_.position;
    in.chunkStart = blockStart_;
    in.kit = currentKit_ != nullptr ? &currentKit_->view : nullptr;
    in.kitGeneration = currentKit_ != nullptr ? currentKit_->generation : 0;
    return in;
}

HitAnalysisOutputs NqEngine::hitAnalysisOutputs() noexcept
{
    HitAnalysisOutputs out;
    out.detector = &detector_;
    out.gate = &gate_;
    out.voices = &voices_;
    out.midi = &midi_;
    out.scope = &scope_;
    out.records = &records_;
    out.captures = &captures_;
    return out;
}

void NqEngine::process(const float* const* inputs, float* const* outputs, int32_t channels,
                       const float* const* sidechain, int32_t sidechainChannels, int32_t length,
                       const NqTransport& transport, NqMidiEventBuffer& midiEvents) noexcept
{
    midiEvents.count = 0;
    if (length < 1)
        return;
    length = std::min(length, maxBlockSize_);

    takePendingUpdates();
    if (settingsChanged_)
        applySettings();

    transport_ = transport;
    blockStart_ = now_;
    if (transport.playing && !wasPlaying_)
        voices_.resetRoundRobin();
    wasPlaying_ = transport.playing;

    const bool learnWanted = learnRequested_.load(std::memory_order_acquire);
    if (learnWanted != learnActive_)
    {
        if (learnWanted)
        {
            learnActive_ = captures_.begin(learnSink_.load(std::memory_order_acquire),
                                           learnBlocks_.load(std::memory_order_acquire));
        }
        else
        {
            captures_.closeAllLearnCaptures(now_, sampleRate_);
            learnActive_ = false;
        }
        updateDetector();
    }

    midi_.beginChunk(midiEvents);

    sidechainPresent_ = sidechain != nullptr && sidechainChannels >= 1 && sidechain[0] != nullptr;
    const bool twoSidechain =
        sidechainPresent_ && sidechainChannels >= 2 && sidechain[1] != nullptr;
    const bool stereo = channels >= 2 && inputs[1] != nullptr && outputs[1] != nullptr;
    const int32_t mode = settings_.sidechainMode;
    const bool keyFromSidechain = sidechainPresent_ && mode == 1;
    const bool vetoFromSidechain = sidechainPresent_ && mode == 2;
    const int32_t L = lookahead_.lookaheadSamples;
    const float* in0 = inputs[0];
    const float* in1 = stereo ? inputs[1] : inputs[0];
    // Nothing the analysis reads changes within the chunk.
    const HitAnalysisInputs analysisIn = hitAnalysisInputs();
    const HitAnalysisOutputs analysisOut = hitAnalysisOutputs();

    for (int32_t i = 0; i < length; ++i)
    {
        const int64_t t = now_ + i;
        const double l = in0[i];
        const double r = in1[i];
        // One non-finite sample would stay in the filter states for good and end detection;
        // the analysis takes it as silence (the dry path passes what it was given).
        double mono = stereo ? (l + r) * 0.5 : l;
        if (!std::isfinite(mono))
            mono = 0.0;

        rawMonoRing_.at(t) = static_cast<float>(mono);
        filteredMainRing_.at(t) =
            static_cast<float>(PalvoroNQ::processBiquad(inputHighPass_, mono));

        double sc = 0.0;
        if (sidechainPresent_)
        {
            sc = twoSidechain ? (static_cast<double>(sidechain[0][i]) + sidechain[1][i]) * 0.5
                              : static_cast<double>(sidechain[0][i]);
            if (!std::isfinite(sc))
                sc = 0.0;
        }

        const double key = processCascade(keyFilter_, keyFromSidechain ? sc : mono);
        keyRing_.at(t) = static_cast<float>(key);
        vetoRing_.at(t) =
            vetoFromSidechain ? static_cast<float>(processCascade(vetoFilter_, sc)) : 0.0f;

        if (detectorStep(detector_, key, t) && !hitAnalysis_.full())
        {
            // A hit found under ringing is placed at its attack, a few milliseconds back.
            const int64_t p = detector_.detectionPosition;
            hitAnalysis_.addDetection(
                p, L > 0 ? std::max(t, p + L - std::lround(sampleRate_ * 0.0065)) : t);
            detections_ += 1;
        }

        hitAnalysis_.analyzeDue(t, analysisIn, analysisOut);

        if (learnActive_ && captures_.openCount() > 0)
            captures_.fillLearnCaptures(t, filteredMainRing_, detector_.fast, sampleRate_);

        double dl = 0.0, dr = 0.0;
        lookaheadStep(lookahead_, l, r, dl, dr);
        delayedDryL_[static_cast<std::size_t>(i)] = dl;
        delayedDryR_[static_cast<std::size_t>(i)] = dr;
        delayedKey_[static_cast<std::size_t>(i)] = keyRing_.at(t - L);

        if (editorOpen_)
        {
            inputPeakL_ = std::max(inputPeakL_, static_cast<float>(std::fabs(l)));
            inputPeakR_ = std::max(inputPeakR_, static_cast<float>(std::fabs(r)));
            detectorPeak_ = std::max(detectorPeak_, detector_.fast);
            addMeterSlice(slices_, t, mono, detector_.fast, maskLevelAt(detector_, t));
        }
    }

    // Subnormal guard, at the voice filters' cadence: after a hit and long silence these states
    // would sit near 1e-320, which some processors handle very slowly without flush-to-zero.
    if (std::fabs(inputHighPass_.s1) < 1e-30)
        inputHighPass_.s1 = 0.0;
    if (std::fabs(inputHighPass_.s2) < 1e-30)
        inputHighPass_.s2 = 0.0;
    flushCascadeState(keyFilter_);
    flushCascadeState(vetoFilter_);

    std::fill_n(samplesL_.begin(), length, 0.0);
    std::fill_n(samplesR_.begin(), length, 0.0);
    voices_.render(blockStart_, length, samplesL_.data(), stereo ? samplesR_.data() : nullptr);

    retireKit();

    chunkStereo_ = stereo;
    const bool observe = editorOpen_ || scope_.capturing;
    output_.renderOutput(blockStart_, length, delayedDryL_.data(), delayedDryR_.data(),
                         samplesL_.data(), samplesR_.data(), delayedKey_.data(), stereo, outputs[0],
                         stereo ? outputs[1] : nullptr, gate_, editorOpen_,
                         editorOpen_ ? &gateHistory_ : nullptr, L, sliceLength_,
                         observe ? &NqEngine::observeOutput : nullptr, this);
    if (editorOpen_)
    {
        truePeak_ = std::max(truePeak_, truePeakBlock(truePeakL_, outputL_.data(), length));
        if (stereo)
            truePeak_ = std::max(truePeak_, truePeakBlock(truePeakR_, outputR_.data(), length));
    }
    finishGateChunk(gate_, settings_.gate);

    midi_.emitMidiEvents(blockStart_, length, midiEvents);

    now_ += length;
}

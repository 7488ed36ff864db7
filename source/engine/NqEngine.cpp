#include "engine/NqEngine.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kInputHighPassHz = 20.0;
constexpr double kInputHighPassQ = 0.70710678;
constexpr double kMaxLookaheadMs = 50.0;

template <class T> void fillZero(std::vector<T>& v) noexcept
{
    std::fill(v.begin(), v.end(), T{});
}
} // namespace

NqEngine::NqEngine()
{
    setupLookahead(lookahead_, sampleRate_, kMaxLookaheadMs);
}

NqEngine::~NqEngine()
{
    // The kit loader has stopped by now (the processor frees it first), so nobody else touches
    // the mailbox.
    kitBox_.drain();
    delete currentKit_;
    delete previousKit_;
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
    setupLookahead(lookahead_, sampleRate_, kMaxLookaheadMs);
    inputHighPass_ = PalvoroNQ::designBiquad(PalvoroNQ::kBiquadHighPass, sampleRate_,
                                             kInputHighPassHz, kInputHighPassQ);

    const auto block = static_cast<std::size_t>(maxBlockSize_);
    samplesL_.assign(block, 0.0);
    samplesR_.assign(block, 0.0);
    delayedDryL_.assign(block, 0.0);
    delayedDryR_.assign(block, 0.0);
    delayedKey_.assign(block, 0.0);
    alignScratch_.assign(static_cast<std::size_t>(sampleRate_ * 0.025) + 8192, 0.0f);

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
    resetLookahead(lookahead_);
    inputHighPass_.s1 = inputHighPass_.s2 = 0.0;
    clearCascadeState(keyFilter_);
    clearCascadeState(vetoFilter_);
    candidateCount_ = 0;
    now_ = 0;
    clearMeterAccumulators();
}

void NqEngine::clearMeterAccumulators() noexcept
{
    recentHitCount_ = 0;
    hits_ = 0;
    lateHits_ = 0;
    detections_ = 0;
    lastVelocity_ = 0.0f;
    inputPeakL_ = 0.0f;
    inputPeakR_ = 0.0f;
}

void NqEngine::setSettings(const NqSettings& settings, int32_t drumType) noexcept
{
    settings_ = settings;
    drumType_ = drumType;
    settingsChanged_ = true;
}

void NqEngine::setLearnTargets(NqLearnSink* sink, NqLearnCapture* blocks) noexcept
{
    learnSink_.store(sink, std::memory_order_release);
    learnBlocks_.store(blocks, std::memory_order_release);
}

bool NqEngine::gateActive() const noexcept
{
    return false;
}

int32_t NqEngine::activeVoices(int32_t /*layer*/) const noexcept
{
    return 0;
}

int32_t NqEngine::defaultFingerprintLength() const noexcept
{
    const double fs = sampleRate_;
    const double L = lookahead_.lookaheadSamples;
    const long v = std::lround((L / fs - 0.0025) * fs);
    const auto top = static_cast<long>(0.04 * fs);
    return static_cast<int32_t>(std::clamp(v, 0L, top));
}

void NqEngine::updateDetector() noexcept
{
    DetectorParams p;
    p.thresholdDb = settings_.detectThresholdDb;
    p.effectiveThresholdDb = learnActive_ ? std::max(p.thresholdDb - 24.0, -70.0) : p.thresholdDb;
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
        candidateCount_ = 0;
    }
    appliedLookahead_ = L;

    updateDetector();

    velocity_.inLowDb = s.velInLowDb;
    velocity_.inHighDb = s.velInHighDb;
    velocity_.curve = s.velCurve;
    velocity_.outLow = s.velOutLow;
    velocity_.outHigh = s.velOutHigh;
    velocityWindow_ =
        static_cast<int32_t>(std::max(1L, std::lround(s.velWindowMs * 0.001 * sampleRate_)));
}

void NqEngine::takePendingUpdates() noexcept
{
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
    previousKit_ = currentKit_;
    currentKit_ = k;
}

void NqEngine::retireKit() noexcept
{
    if (previousKit_ != nullptr && kitBox_.retire(previousKit_))
        previousKit_ = nullptr;
}

void NqEngine::stopAllVoices() noexcept {}

void NqEngine::retireKitsForRateChange() noexcept
{
    if (kitBox_.retire(currentKit_))
        currentKit_ = nullptr;
    if (kitBox_.retire(previousKit_))
        previousKit_ = nullptr;
}

bool NqEngine::putBack(const HitCandidate& c) noexcept
{
    if (candidateCount_ >= kNqMaxCandidates)
        return false;
    candidates_[candidateCount_++] = c;
    return true;
}

void NqEngine::analyzeHit(const HitCandidate& c, int64_t t) noexcept
{
    const double fs = sampleRate_;
    const int32_t L = lookahead_.lookaheadSamples;
    const NqSettings& s = settings_;
    const int64_t oldest = t - static_cast<int64_t>(filteredMainRing_.size()) + 8;
    const int64_t p = c.position;

    int32_t flags = 0;
    double onset = static_cast<double>(p);
    double onsetBeforeAlign = onset;
    double correlation = 0.0;
    if (L > 0 && c.refined)
    {
        onset = c.onset;
        onsetBeforeAlign = c.onsetBeforeAlign;
        correlation = c.ncc;
        if (c.aligned)
            flags |= kHitAligned;
    }
    else if (L > 0)
    {
        onset = onsetBeforeAlign = refineOnset(filteredMainRing_, p, oldest, t, fs, 0.004);
        // Template alignment comes with the runtime model.
    }

    const auto hitPos = static_cast<int64_t>(std::floor(onset));

    // The feature window; without a model the features serve only Learn.
    const int32_t C = defaultFingerprintLength();
    const long fitLimit = std::max(0L, L - std::lround(fs * 0.0015));
    const bool featuresAllowed = L > 0 && C > 0 && C <= fitLimit && learnActive_;
    if (featuresAllowed && !c.refined && hitPos + C > t)
    {
        HitCandidate later = c;
        later.due = hitPos + C;
        later.refined = true;
        later.aligned = (flags & kHitAligned) != 0;
        later.onset = onset;
        later.onsetBeforeAlign = onsetBeforeAlign;
        later.ncc = correlation;
        if (putBack(later))
            return;
    }

    // Level from the filtered key.
    float p1 = 0.0f;
    if (L > 0)
        p1 = peakAbs(keyRing_, std::max(oldest, hitPos), std::min(hitPos + velocityWindow_, t));
    else
        p1 = peakAbs(keyRing_, p - velocityWindow_, p);
    const float p2 = peakAbs(keyRing_, p, t);
    const double levelDb = linearToDb(p1);
    const double peakDb = linearToDb(std::max(p1, p2));
    const bool below = peakDb < s.detectThresholdDb;
    if (below)
        flags |= kHitBelowThreshold;

    const double score = 0.0;
    const bool scorePass = true;

    bool vetoPass = true;
    if (s.sidechainMode == 2 && sidechainPresent_)
    {
        const int64_t b = std::lround(fs * 0.002);
        int64_t from = 0, to = 0;
        if (L > 0)
        {
            from = std::max(oldest, hitPos - b);
            to = std::min(hitPos + velocityWindow_ + b, t);
        }
        else
        {
            from = std::max(oldest, p - b);
            to = p;
        }
        const double sidechainDb = linearToDb(peakAbs(vetoRing_, from, to));
        const double coupling = 0.0;
        vetoPass = levelDb - (sidechainDb + coupling) >= s.vetoMarginDb;
        if (!vetoPass)
            flags |= kHitVetoed;
    }

    HitRecord record;
    record.onset = hitPos;
    record.onsetFraction = static_cast<float>(onset - static_cast<double>(hitPos));
    record.levelDb = static_cast<float>(levelDb);
    record.score = static_cast<float>(score);
    record.shift = static_cast<float>(onset - onsetBeforeAlign);
    record.correlation = static_cast<float>(correlation);

    if (!below && scorePass && vetoPass)
    {
        armMask(detector_, p, peakDb);
        const VelocityResult v = mapVelocity(velocity_, levelDb);
        flags |= kHitAccepted;
        record.velocity = static_cast<float>(v.velocity);
        // Voices, gate and MIDI start here once they exist.
        hits_ += 1;
        totalHits_ += 1;
        lastVelocity_ = static_cast<float>(v.velocity);
    }
    record.flags = flags;

    if (editorOpen_ && recentHitCount_ < kNqRecentHitCapacity)
        recentHits_[recentHitCount_++] = record;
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
    wasPlaying_ = transport.playing;

    const bool learnWanted = learnRequested_.load(std::memory_order_acquire);
    if (learnWanted != learnActive_)
    {
        learnActive_ = learnWanted && learnSink_.load(std::memory_order_acquire) != nullptr &&
                       learnBlocks_.load(std::memory_order_acquire) != nullptr;
        updateDetector();
    }

    sidechainPresent_ = sidechain != nullptr && sidechainChannels >= 1 && sidechain[0] != nullptr;
    const bool twoSidechain =
        sidechainPresent_ && sidechainChannels >= 2 && sidechain[1] != nullptr;
    const bool stereo = channels >= 2 && inputs[1] != nullptr;
    const int32_t mode = settings_.sidechainMode;
    const bool keyFromSidechain = sidechainPresent_ && mode == 1;
    const bool vetoFromSidechain = sidechainPresent_ && mode == 2;
    const int32_t L = lookahead_.lookaheadSamples;
    const float* in0 = inputs[0];
    const float* in1 = stereo ? inputs[1] : inputs[0];

    for (int32_t i = 0; i < length; ++i)
    {
        const int64_t t = now_ + i;
        const double l = in0[i];
        const double r = in1[i];
        const double mono = stereo ? (l + r) * 0.5 : l;

        rawMonoRing_.at(t) = static_cast<float>(mono);
        filteredMainRing_.at(t) =
            static_cast<float>(PalvoroNQ::processBiquad(inputHighPass_, mono));

        double sc = 0.0;
        if (sidechainPresent_)
            sc = twoSidechain ? (static_cast<double>(sidechain[0][i]) + sidechain[1][i]) * 0.5
                              : static_cast<double>(sidechain[0][i]);

        const double key = processCascade(keyFilter_, keyFromSidechain ? sc : mono);
        keyRing_.at(t) = static_cast<float>(key);
        vetoRing_.at(t) =
            vetoFromSidechain ? static_cast<float>(processCascade(vetoFilter_, sc)) : 0.0f;

        if (detectorStep(detector_, key, t) && candidateCount_ < kNqMaxCandidates)
        {
            HitCandidate& c = candidates_[candidateCount_++];
            c = HitCandidate{};
            c.position = t;
            c.due = L > 0 ? std::max(t, t + L - std::lround(sampleRate_ * 0.0065)) : t;
            detections_ += 1;
        }

        for (int32_t k = 0; k < candidateCount_;)
        {
            if (candidates_[k].due <= t)
            {
                const HitCandidate c = candidates_[k];
                candidates_[k] = candidates_[--candidateCount_];
                analyzeHit(c, t);
            }
            else
                ++k;
        }

        double dl = 0.0, dr = 0.0;
        lookaheadStep(lookahead_, l, r, dl, dr);
        delayedDryL_[static_cast<std::size_t>(i)] = dl;
        delayedDryR_[static_cast<std::size_t>(i)] = dr;
        delayedKey_[static_cast<std::size_t>(i)] = keyRing_.at(t - L);

        if (editorOpen_)
        {
            inputPeakL_ = std::max(inputPeakL_, static_cast<float>(std::fabs(l)));
            inputPeakR_ = std::max(inputPeakR_, static_cast<float>(std::fabs(r)));
        }
    }

    std::fill_n(samplesL_.begin(), length, 0.0);
    std::fill_n(samplesR_.begin(), length, 0.0);

    retireKit();

    // Until the output stage is in: the dry signal, delayed by the lookahead.
    for (int32_t i = 0; i < length; ++i)
    {
        outputs[0][i] = static_cast<float>(delayedDryL_[static_cast<std::size_t>(i)]);
        if (channels >= 2 && outputs[1] != nullptr)
            outputs[1][i] = static_cast<float>(delayedDryR_[static_cast<std::size_t>(i)]);
    }

    now_ += length;
}

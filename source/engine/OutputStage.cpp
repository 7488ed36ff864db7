/*
 * Turns the dry signal and the samples into the output: gate and levels, mix, listening choice,
 * then a bypass crossfade. renderOutput sends a chunk either through processSample, which handles
 * every case one sample at a time, or through renderMix, a faster loop for the plain mix. Three
 * loudness meters feed finishChunk, which moves the match gains once per chunk. prepare sets the
 * coefficients for the sample rate, reset clears the running state, and applySettings changes the
 * targets and gains that the next samples use.
 */
#include "engine/OutputStage.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/NqGate.h"

namespace
{
// Exactly 1 for a level within 1e-4 dB of 0, so that default settings pass the signal bit-exact.
double levelGain(double db) noexcept
{
    return std::fabs(db) < 1e-4 ? 1.0 : std::pow(10.0, db / 20.0);
}

// A level at or below -59.999 dB is silence.
double levelGainOrSilence(double db) noexcept
{
    return db <= -59.999 ? 0.0 : levelGain(db);
}

// Second-order filter in transposed direct form II. c holds b0, b1, b2, a1, a2 with a0 scaled to
// 1, and s the two delayed values. s[0] must be updated before s[1], because it needs the old
// s[1].
inline double section(const double c[5], double* s, double x) noexcept
{
    const double y = c[0] * x + s[0];
    s[0] = c[1] * x - c[3] * y + s[1];
    s[1] = c[2] * x - c[4] * y;
    return y;
}

// Stops a decaying filter state from sinking into denormal numbers, which are slow on many
// processors.
inline void flushTiny(double& x) noexcept
{
    if (std::fabs(x) < 1e-30)
        x = 0.0;
}
} // namespace

// Derives both filters from the rate through the bilinear transform, so their curves keep their
// place in frequency when it changes. A rate that is zero, negative or not finite falls back to
// 48000. It also clears the meter, as old state does not fit new coefficients.
void designKWeighting(LoudnessMeter& m, double sampleRate) noexcept
{
    const double fs = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    {
        const double K = std::tan(5284.078578647628 / fs);
        const double Vh = 1.5848647011308556;
        const double Vb = 1.7799278940417869;
        const double r = 1.414076664088621;
        const double a0 = 1.0 + r * K + K * K;
        // With these coefficients the shelf has gain 1 at 0 Hz and Vh, about 4 dB, at the top of
        // the band.
        m.shelf[0] = (Vh + Vb * K + K * K) / a0;
        m.shelf[1] = 2.0 * (K * K - Vh) / a0;
        m.shelf[2] = (Vh - Vb * K + K * K) / a0;
        m.shelf[3] = 2.0 * (K * K - 1.0) / a0;
        m.shelf[4] = (1.0 - r * K + K * K) / a0;
    }
    {
        const double K = std::tan(119.8061151453059 / fs);
        const double r = 1.9986927057725021;
        const double a0 = 1.0 + r * K + K * K;
        // The numerator gives a double zero at 0 Hz. It is not divided by a0, so the gain at the
        // top is a0, about 1.005 at 48000 Hz.
        m.highPass[0] = 1.0;
        m.highPass[1] = -2.0;
        m.highPass[2] = 1.0;
        m.highPass[3] = 2.0 * (K * K - 1.0) / a0;
        m.highPass[4] = (1.0 - r * K + K * K) / a0;
    }
    // A tenth of a second, 4800 samples at 48000 Hz. At least 1, because the block sum is divided
    // by it.
    m.blockLength = std::max<int64_t>(std::lround(fs * 0.1), 1);
    resetLoudness(m);
}

// Keeps the coefficients and the block length, so it can run without a new design.
void resetLoudness(LoudnessMeter& m) noexcept
{
    for (auto& channel : m.state)
        std::fill(std::begin(channel), std::end(channel), 0.0);
    m.blockSum = 0.0;
    m.blockPos = 0;
    std::fill(std::begin(m.ring), std::end(m.ring), 0.0);
    m.ringPos = 0;
    m.loudness = -200.0;
}

void processLoudness(LoudnessMeter& m, double left, double right) noexcept
{
    // Each channel's state holds the shelf's pair at 0 and 1 and the high-pass's pair at 2 and 3.
    const double l = section(m.highPass, m.state[0] + 2, section(m.shelf, m.state[0], left));
    const double r = section(m.highPass, m.state[1] + 2, section(m.shelf, m.state[1], right));
    m.blockSum += l * l + r * r;
    if (++m.blockPos < m.blockLength)
        return;
    m.ring[m.ringPos] = m.blockSum / static_cast<double>(m.blockLength);
    m.ringPos = (m.ringPos + 1) % 4;
    // The mean spans the last four blocks, 0.4 s, and counts unfilled ones as silence. With power
    // 0.1 per block, the first block after a reset reads about -16.7 and the fourth -10.7.
    const double mean = (m.ring[0] + m.ring[1] + m.ring[2] + m.ring[3]) * 0.25;
    m.loudness = mean > 1e-20 ? 10.0 * std::log10(mean) - 0.691 : -200.0;
    m.blockSum = 0.0;
    m.blockPos = 0;
    // Once per block is enough and keeps this test out of the per-sample path.
    for (auto& channel : m.state)
        for (double& s : channel)
            flushTiny(s);
}

void NqOutputStage::prepare(double sampleRate) noexcept
{
    sampleRate_ = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    // A full fade takes 10 ms, 480 steps at 48000 Hz. The inner maximum keeps the step from
    // exceeding 1.
    bypassStep_ = 1.0 / std::max(sampleRate_ * 0.01, 1.0);
    // One-pole coefficient with a time constant of 50 ms, used per sample and scaled by the chunk
    // length in finishChunk.
    matchCoef_ = 1.0 - std::exp(-20.0 / sampleRate_);
    designKWeighting(mix_, sampleRate_);
    designKWeighting(original_, sampleRate_);
    designKWeighting(samples_, sampleRate_);
}

void NqOutputStage::reset(bool bypassOn) noexcept
{
    resetLoudness(mix_);
    resetLoudness(original_);
    resetLoudness(samples_);
    matchOriginalDb_ = 0.0;
    matchSamplesDb_ = 0.0;
    matchOriginalGain_ = 1.0;
    matchSamplesGain_ = 1.0;
    metersRan_ = false;
    bypass_ = bypassOn;
    // Sets the fade at its end point, so no crossfade is heard after a reset.
    bypassMix_ = bypassOn ? 1.0 : 0.0;
}

void NqOutputStage::applySettings(int32_t mode, double originalLevelDb, double samplesLevelDb,
                                  double outputGainDb, int32_t listen, bool listenMatch,
                                  bool bypass) noexcept
{
    // Mode 1 mutes the original whatever its level. The output gain below has no silence
    // threshold, unlike the two levels.
    originalGain_ = mode == 1 ? 0.0 : levelGainOrSilence(originalLevelDb);
    samplesGain_ = levelGainOrSilence(samplesLevelDb);
    outputGain_ = levelGain(outputGainDb);
    listen_ = listen;
    listenMatch_ = listenMatch;
    // Changes only the target; processSample moves bypassMix_ towards it.
    bypass_ = bypass;
}

NqOutputSample NqOutputStage::processSample(int64_t t, double oL, double oR, double sL, double sR,
                                            double detector, bool stereoBus, NqGate& gate,
                                            bool editorOpen, int32_t chunkCount) noexcept
{
    if (!stereoBus)
    {
        oR = oL;
        sR = sL;
    }
    // Read once before gateGainAt, which receives the gate itself, so the whole sample works with
    // one answer.
    const bool gated = gate.active;
    const double g = gated ? gateGainAt(gate, t) : 1.0;

    double smL = 0.0, smR = 0.0;
    // Skipping the product makes a muted bus exactly 0, even if its buffer holds infinity or NaN.
    if (samplesGain_ > 0.0)
    {
        smL = samplesGain_ * sL;
        smR = samplesGain_ * sR;
    }
    // The gate acts on the original alone; the samples pass at full level.
    const double orL = originalGain_ * oL * g;
    const double orR = originalGain_ * oR * g;
    const double mixL = (orL + smL) * outputGain_;
    const double mixR = (orR + smR) * outputGain_;

    if (listenMatch_ && (listen_ == kNqListenOriginal || listen_ == kNqListenSamples || editorOpen))
    {
        processLoudness(mix_, mixL, mixR);
        processLoudness(original_, g * oL, g * oR);
        processLoudness(samples_, smL, smR);
        metersRan_ = true;
    }
    // On a chunk's last sample the match gains move before the switch reads them, so that sample
    // already uses the new ones.
    if (chunkCount > 0)
        finishChunk(chunkCount);

    double outL = mixL, outR = mixR;
    switch (listen_)
    {
    case kNqListenOriginal:
    {
        const double v = outputGain_ * (listenMatch_ ? matchOriginalGain_ : 1.0) * g;
        outL = oL * v;
        outR = oR * v;
        break;
    }
    case kNqListenSamples:
    {
        const double v = outputGain_ * (listenMatch_ ? matchSamplesGain_ : 1.0);
        outL = smL * v;
        outR = smR * v;
        break;
    }
    case kNqListenDetector:
        outL = outR = detector;
        break;
    case kNqListenRemoved:
        // The share the gate takes away: with g = 0.25, three quarters of the original. Without a
        // gate nothing is removed.
        outL = gated ? (1.0 - g) * oL * outputGain_ : 0.0;
        outR = gated ? (1.0 - g) * oR * outputGain_ : 0.0;
        break;
    default:
        break;
    }

    // The last step lands exactly on the target, whatever the rounding of the steps before.
    const double target = bypass_ ? 1.0 : 0.0;
    // The margin of 1e-9 absorbs rounding in the repeated steps, so no tiny extra step is left at
    // the end. Landing exactly matters because renderOutput tests bypassMix_ for equality.
    if (bypassMix_ != target)
        bypassMix_ = std::fabs(target - bypassMix_) <= bypassStep_ * (1.0 + 1e-9)
                         ? target
                         : bypassMix_ + (target > bypassMix_ ? bypassStep_ : -bypassStep_);
    // Copies the input instead of blending at weight 1, where the subtraction and addition could
    // round.
    if (bypassMix_ >= 1.0)
    {
        outL = oL;
        outR = oR;
    }
    else if (bypassMix_ > 0.0)
    {
        outL += (oL - outL) * bypassMix_;
        outR += (oR - outR) * bypassMix_;
    }
    return NqOutputSample{outL, outR, g};
}

void NqOutputStage::finishChunk(int32_t count) noexcept
{
    if (!metersRan_ || count <= 0)
        return;
    // Cleared so that a second call for the same chunk does nothing.
    metersRan_ = false;
    const double mix = mix_.loudness;
    // Near silence the match gains hold their values. The negated test also catches NaN.
    if (!(mix > -70.0))
        return;
    // Stands in for the exponential over count samples, limited to 1 so a long chunk cannot
    // overshoot. With 256 samples at 48000 Hz it is about 0.107, so a 6 dB difference first moves
    // the gain by about 0.64 dB.
    const double w = std::min(count * matchCoef_, 1.0);
    if (original_.loudness > -70.0)
    {
        matchOriginalDb_ +=
            (std::clamp(mix - original_.loudness, -24.0, 24.0) - matchOriginalDb_) * w;
        matchOriginalGain_ = std::pow(10.0, matchOriginalDb_ / 20.0);
    }
    if (samples_.loudness > -70.0)
    {
        matchSamplesDb_ += (std::clamp(mix - samples_.loudness, -24.0, 24.0) - matchSamplesDb_) * w;
        matchSamplesGain_ = std::pow(10.0, matchSamplesDb_ / 20.0);
    }
}

void NqOutputStage::renderOutput(int64_t chunkStart, int32_t count, const double* dryL,
                                 const double* dryR, const double* samplesL, const double* samplesR,
                                 const double* detector, bool stereoBus, float* outL, float* outR,
                                 NqGate& gate, bool editorOpen, NqGateHistory* history,
                                 int32_t lookahead, int64_t sliceLength, SampleObserver observer,
                                 void* observerContext) noexcept
{
    // Stereo needs all three right-hand buffers; otherwise the left inputs serve both sides and
    // outR is not written.
    const bool stereo = stereoBus && dryR != nullptr && samplesR != nullptr && outR != nullptr;
    const bool meters =
        listenMatch_ && (listen_ == kNqListenOriginal || listen_ == kNqListenSamples || editorOpen);
    const double target = bypass_ ? 1.0 : 0.0;
    // The fast path needs a chunk where nothing is wanted per sample: no meters, observer or gate
    // history, and no fade under way.
    if (listen_ == kNqListenMix && !meters && observer == nullptr &&
        !(history != nullptr && gate.active) && bypassMix_ == target)
    {
        renderMix(chunkStart, count, dryL, stereo ? dryR : dryL, samplesL,
                  stereo ? samplesR : samplesL, stereo, outL, outR, gate);
        finishChunk(count);
        return;
    }
    for (int32_t i = 0; i < count; ++i)
    {
        const int64_t t = chunkStart + i;
        const NqOutputSample o = processSample(
            t, dryL[i], stereo ? dryR[i] : dryL[i], samplesL[i], stereo ? samplesR[i] : samplesL[i],
            detector[i], stereo, gate, editorOpen, i == count - 1 ? count : 0);
        outL[i] = static_cast<float>(o.left);
        if (stereo)
            outR[i] = static_cast<float>(o.right);
        if (observer != nullptr)
            observer(observerContext, i, t, o);
        // The test follows processSample, so it sees the gate's state after this sample.
        if (history != nullptr && gate.active)
            addGateHistory(*history, t, lookahead, sliceLength, o.gateGain);
    }
    // Does nothing if the last processSample call has already settled the chunk.
    finishChunk(count);
}

void NqOutputStage::renderMix(int64_t chunkStart, int32_t count, const double* dryL,
                              const double* dryR, const double* samplesL, const double* samplesR,
                              bool stereo, float* outL, float* outR, NqGate& gate) noexcept
{
    // processSample's arithmetic for "Mix" without meters and with the bypass at rest, in loops
    // that vectorise: the gate's gains first (a state machine, sample by sample), then the mix.
    constexpr int32_t block = 256;
    double g[block];
    const bool gated = gate.active;
    const bool bypassed = bypassMix_ >= 1.0;
    const bool withSamples = samplesGain_ > 0.0;
    for (int32_t a = 0; a < count; a += block)
    {
        const int32_t n = std::min(count - a, block);
        // Runs before the bypass test, so the gate moves on in time while bypassed, as it does in
        // processSample.
        if (gated)
            gateGainBlock(gate, chunkStart + a, n, g);
        else
            std::fill_n(g, n, 1.0);
        const double* oL = dryL + a;
        const double* oR = dryR + a;
        const double* sL = samplesL + a;
        const double* sR = samplesR + a;
        float* yL = outL + a;
        float* yR = stereo ? outR + a : nullptr;
        if (bypassed)
        {
            for (int32_t m = 0; m < n; ++m)
                yL[m] = static_cast<float>(oL[m]);
            if (yR != nullptr)
                for (int32_t m = 0; m < n; ++m)
                    yR[m] = static_cast<float>(oR[m]);
            continue;
        }
        const double sg = withSamples ? samplesGain_ : 0.0;
        for (int32_t m = 0; m < n; ++m)
        {
            const double smL = withSamples ? sg * sL[m] : 0.0;
            // Keeps processSample's order of operations, so the rounding agrees and a change of
            // path between chunks causes no step.
            yL[m] = static_cast<float>((originalGain_ * oL[m] * g[m] + smL) * outputGain_);
        }
        if (yR != nullptr)
            for (int32_t m = 0; m < n; ++m)
            {
                const double smR = withSamples ? sg * sR[m] : 0.0;
                yR[m] = static_cast<float>((originalGain_ * oR[m] * g[m] + smR) * outputGain_);
            }
    }
}

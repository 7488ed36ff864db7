/*
 * Prepares what the header's inline step functions run on: filter coefficients, the detector's
 * rate-dependent constants and the lookahead line's buffers. Detector setup goes from the rate and
 * envelope factors to the spans derived from them, then to a reset of the history; changing
 * settings alone redoes only the spans. While audio runs, detectorStep calls back here for the
 * rarer work: closing a course block, marking a tail stroke and reading the mask.
 */
#include "engine/Detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
// Doubles from 16, so size - 1 can serve as an index mask: 1000 gives 1024.
std::size_t nextPowerOfTwo(std::size_t n)
{
    std::size_t size = 16;
    while (size < n)
        size <<= 1;
    return size;
}

double usableRate(double sampleRate)
{
    return (sampleRate > 0.0 && std::isfinite(sampleRate)) ? sampleRate : 48000.0;
}

// Appends without a bounds check; designFilterCascade adds at most two high-pass and two low-pass
// sections, which fills the four places exactly.
void appendSection(BiquadCascade& c, double fs, double f, double q, bool highPass)
{
    q = std::max(q, 0.05);
    const double w0 = 2.0 * std::numbers::pi * f / fs;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    BiquadSection s;
    if (highPass)
    {
        // These numerators sum to zero, so a constant input is blocked; the low-pass ones sum to
        // the same value as the denominator, which gives a gain of 1 there.
        s.b0 = (1.0 + cw) / 2.0 / a0;
        s.b1 = -(1.0 + cw) / a0;
    }
    else
    {
        s.b0 = (1.0 - cw) / 2.0 / a0;
        s.b1 = (1.0 - cw) / a0;
    }
    s.b2 = s.b0;
    s.a1 = -2.0 * cw / a0;
    s.a2 = (1.0 - alpha) / a0;
    c.sections[c.count++] = s;
}
} // namespace

void SampleRing::resize(std::size_t minimumSize)
{
    const std::size_t size = nextPowerOfTwo(std::max<std::size_t>(16, minimumSize));
    data.assign(size, 0.0f);
    mask = static_cast<int64_t>(size) - 1;
}

void SampleRing::clear() noexcept
{
    std::fill(data.begin(), data.end(), 0.0f);
}

void designFilterCascade(BiquadCascade& c, double fs, double hp, double lp, bool steep)
{
    fs = usableRate(fs);
    c = BiquadCascade{};
    static constexpr double kSingleQ[] = {0.7071067811865476};
    // The two Qs multiply to 0.7071, so the steep cascade is 3 dB down at the corner, just like
    // the single section.
    static constexpr double kSteepQ[] = {0.541196100146197, 1.3065629648763766};
    const double* qs = steep ? kSteepQ : kSingleQ;
    const int n = steep ? 2 : 1;
    if (hp > 20.5)
    {
        // A high-pass corner too near half the rate is pulled down to 0.49 fs (23520 Hz at 48000),
        // whereas a low-pass there is left out.
        const double f = hp > 0.49 * fs ? 0.49 * fs : hp;
        for (int i = 0; i < n; ++i)
            appendSection(c, fs, f, qs[i], true);
    }
    if (lp < 19999.0 && lp < 0.49 * fs)
    {
        const double f = std::max(lp, 1.0);
        for (int i = 0; i < n; ++i)
            appendSection(c, fs, f, qs[i], false);
    }
}

void setupFilter(BiquadCascade& c, double fs, double hp, double lp, bool steep)
{
    // The copy must come first, since the redesign starts from a fresh cascade with zero states.
    const BiquadCascade previous = c;
    designFilterCascade(c, fs, hp, lp, steep);
    if (c.count == previous.count && c.count > 0)
    {
        for (int32_t i = 0; i < c.count; ++i)
        {
            c.sections[i].z1 = previous.sections[i].z1;
            c.sections[i].z2 = previous.sections[i].z2;
        }
    }
}

void clearCascadeState(BiquadCascade& c) noexcept
{
    for (BiquadSection& s : c.sections)
        s.z1 = s.z2 = 0.0;
}

void flushCascadeState(BiquadCascade& c) noexcept
{
    for (BiquadSection& s : c.sections)
    {
        if (std::fabs(s.z1) < 1e-30)
            s.z1 = 0.0;
        if (std::fabs(s.z2) < 1e-30)
            s.z2 = 0.0;
    }
}

int32_t msToSamples(double sampleRate, double ms, double maximumMs) noexcept
{
    const double rate = usableRate(sampleRate);
    const double maxProduct = std::clamp(maximumMs, 0.0, 1000.0) * rate * 0.001;
    const long maximum = maxProduct > 0.0 ? std::lround(maxProduct) : 0;
    const double product = ms * rate * 0.001;
    // A negative or NaN time gives 0. The cap at 1e8 keeps the rounding within a 32-bit long
    // before the maximum applies: 60 ms with a maximum of 50 gives 2400 at 48000.
    const long value = product > 0.0 ? std::lround(std::min(product, 1e8)) : 0;
    return static_cast<int32_t>(std::min(value, maximum));
}

float peakAbs(const SampleRing& ring, int64_t a, int64_t b) noexcept
{
    if (b < a)
        return 0.0f;
    const auto size = static_cast<int64_t>(ring.size());
    // A longer span would wrap and read the same cells twice: with 16 samples, 0..99 shrinks to
    // 84..99.
    if (b - a + 1 > size)
        a = b - size + 1;
    float peak = 0.0f;
    for (int64_t t = a; t <= b; ++t)
        peak = std::max(peak, std::fabs(ring.at(t)));
    return peak;
}

void setupDetector(EnvelopeDetector& d, double fs) noexcept
{
    fs = fs > 0.0 ? fs : 48000.0;
    d.sampleRate = fs;
    // Time constants: 3 ms for the fast envelope's decay, 15 ms for the slow one's rise and 50 ms
    // for its fall. tailFall equals 1 - fall, the slow envelope's factor over silence.
    d.decay = std::exp(-(1000.0 / 3.0) / fs);
    d.rise = 1.0 - std::exp(-(200.0 / 3.0) / fs);
    d.fall = 1.0 - std::exp(-20.0 / fs);
    d.tailFall = std::exp(-20.0 / fs);
    // Applying the current settings again recomputes their spans; the rate and tailFall must
    // already be set, as both are read there.
    const DetectorParams p = d;
    setDetectorParams(d, p);
    resetDetector(d);
}

void setDetectorParams(EnvelopeDetector& d, const DetectorParams& p) noexcept
{
    static_cast<DetectorParams&>(d) = p;
    const double fs = d.sampleRate;
    d.retriggerSamples = std::llround(d.retriggerMs * 0.001 * fs);
    if (d.retriggerSamples < 2)
        d.retriggerSamples = 1;
    // At 48000 this is 480 samples, or the whole retrigger time if that is shorter, which leaves
    // no window for an early retrigger.
    d.minimumSpacing = std::min<int64_t>(std::llround(fs * 0.01), d.retriggerSamples);
    d.peakBlock = std::max<int64_t>(1, std::llround(fs * 0.0015));
    d.attackWait = std::llround(fs * 0.001 * kAttackWaitMs);
    d.attackEnd = std::llround(fs * 0.001 * kAttackEndMs);
    d.tailStrokeWait = std::llround(fs * 0.001 * kTailStrokeWaitMs);
    d.clickSpan = std::llround(fs * 0.001 * kClickMs);
    // Entry n covers n + 1 blocks, so closing a block needs a lookup instead of a power.
    for (int32_t n = 0; n < kCourseBlocks; ++n)
        d.tailFallOverBlocks[n] =
            std::pow(d.tailFall, static_cast<double>(static_cast<int64_t>(n + 1) * d.peakBlock));
    // The mask falls 20 dB per release time: 200 ms at 48000 gives about 0.0021 dB a sample.
    d.maskSlopeDbPerSample = 20.0 / std::max(d.adaptiveReleaseMs * 0.001 * fs, 1.0);
    // The tiny margin keeps rounding from rejecting a level that the exact dB test would accept. A
    // threshold of -200 or less turns the shortcut off, because linearToDb never goes lower.
    d.thresholdLinearBelow = d.effectiveThresholdDb > -200.0
                                 ? std::pow(10.0, d.effectiveThresholdDb / 20.0) * (1.0 - 1e-9)
                                 : 0.0;
    d.attackRatioBelow = std::isfinite(d.attackSensitivityDb)
                             ? std::pow(10.0, d.attackSensitivityDb / 20.0) * (1.0 - 1e-9)
                             : 0.0;
}

void resetDetector(EnvelopeDetector& d) noexcept
{
    d.fast = 1e-12;
    d.slow = 1e-12;
    // Far enough back that every span since it has long expired, yet small enough that the
    // subtraction cannot overflow.
    d.lastHitTime = kDetectorNeverHit;
    d.lastHitLevelDb = -200.0;
    d.laterPeak = d.blockPeak = d.currentPeak = d.quietPeak = 0.0;
    d.blockEnd = 0;
    d.previousKey = 0.0;
    d.edge = 1e-12;
    d.edgeHeld = d.edgeBlock = d.edgeCurrent = 0.0;
    std::fill(std::begin(d.edgeCourse), std::end(d.edgeCourse), 1e-12);
    std::fill(std::begin(d.levelCourse), std::end(d.levelCourse), 1e-12);
    d.courseIndex = 0;
    d.edgeCourseNewest = d.levelCourseNewest = 1e-12;
    d.edgeCourseCurrent = d.levelCourseCurrent = 0.0;
    d.edgeCourseHeld = d.levelCourseHeld = 1e-12;
    d.courseEnd = 0;
    d.attackJumpTime = kDetectorNeverHit;
    d.attackJumpLevel = d.attackJumpCourse = 0.0;
    d.clickPeak = 0.0;
    d.clickHolds = d.bodyToCome = false;
    d.tailRinging = 1e-12;
    d.tailStrokeTime = kDetectorNeverHit;
    d.tailStrokeRinging = 0.0;
    d.detectionPosition = 0;
    d.maskArmed = false;
    d.maskStart = 0;
    d.maskLevelDb = -200.0;
}

void closeCourseBlock(EnvelopeDetector& d, int64_t t) noexcept
{
    const int32_t oldest = d.courseIndex;
    // The block just ended only becomes the newest; the one before it enters the ring now, in
    // place of the oldest.
    d.edgeCourse[oldest] = d.edgeCourseNewest;
    d.levelCourse[oldest] = d.levelCourseNewest;
    d.courseIndex = oldest + 1 == kCourseBlocks ? 0 : oldest + 1;
    d.edgeCourseNewest = d.edgeCourseCurrent;
    d.levelCourseNewest = d.levelCourseCurrent;
    d.edgeCourseCurrent = d.levelCourseCurrent = 0.0;
    // Starting at the floor keeps the held level above zero, which detectorStep divides by.
    double edge = 1e-12, level = 1e-12;
    for (int32_t i = 0; i < kCourseBlocks; ++i)
    {
        edge = std::max(edge, d.edgeCourse[i]);
        level = std::max(level, d.levelCourse[i]);
    }
    // The newest block that reached the highest level: the ring holds them oldest first from
    // courseIndex on.
    int32_t newest = d.courseIndex == 0 ? kCourseBlocks - 1 : d.courseIndex - 1;
    // Starts at 1 because the newest closed block lies between the ring and t. If the highest
    // block is the third newest in the ring, newer ends at 3 and the level has fallen over three
    // blocks. The bound matters when every entry is below the floor.
    int32_t newer = 1; // blocks from that block's end to this one's
    while (d.levelCourse[newest] < level && newer < kCourseBlocks)
    {
        newest = newest == 0 ? kCourseBlocks - 1 : newest - 1;
        ++newer;
    }
    d.edgeCourseHeld = edge;
    d.levelCourseHeld = level;
    d.tailRinging = level * d.tailFallOverBlocks[newer - 1];
    d.courseEnd = t + d.peakBlock;
}

bool markTailStroke(EnvelopeDetector& d, int64_t t, bool risesOut, bool staysOut,
                    double& u) noexcept
{
    // Set on every call, even when the result is false, because detectorStep then uses u without
    // computing the logarithm again.
    u = linearToDb(d.fast);
    const bool nearLastHit = u >= d.lastHitLevelDb - kTailStrokeWithinDb;
    if (risesOut && nearLastHit && u >= d.effectiveThresholdDb)
    {
        d.tailStrokeTime = t;
        d.tailStrokeRinging = d.tailRinging;
    }
    // A rise marked in this call does not count yet; it can pass only once tailStrokeWait samples
    // have gone by.
    return staysOut && nearLastHit;
}

double maskLevelAt(const EnvelopeDetector& d, int64_t t) noexcept
{
    if (!d.maskArmed || d.adaptiveDepthDb <= 0.0)
        return -200.0;
    // A hit at -6 dB with depth 12 starts the mask at -18; with a 200 ms release it reaches a
    // threshold of -30 after 120 ms and from then on returns -200, which blocks nothing.
    const double x = d.maskLevelDb - static_cast<double>(std::max<int64_t>(0, t - d.maskStart)) *
                                         d.maskSlopeDbPerSample;
    return x > d.thresholdDb ? x : -200.0;
}

// detectorStep only reads the mask and never arms it. A depth of 0 leaves the old mask stored, but
// maskLevelAt ignores it.
void armMask(EnvelopeDetector& d, int64_t t, double levelDb) noexcept
{
    if (d.adaptiveDepthDb > 0.0)
    {
        d.maskArmed = true;
        d.maskStart = t;
        d.maskLevelDb = levelDb - d.adaptiveDepthDb;
    }
}

void setupLookahead(LookaheadDelay& d, double fs, double maximumMs)
{
    fs = usableRate(fs);
    d.sampleRate = fs;
    d.maximumMs = maximumMs > 0.0 ? std::min(maximumMs, 1000.0) : 0.0;
    // One extra place, as lookaheadStep writes the current sample before reading the delayed one:
    // 50 ms at 48000 needs 2401, so 4096 are allocated.
    const auto needed = static_cast<std::size_t>(std::lround(d.maximumMs * fs * 0.001)) + 1;
    std::size_t size = 1;
    while (size < needed)
        size <<= 1;
    d.left.assign(size, 0.0);
    d.right.assign(size, 0.0);
    d.mask = static_cast<int64_t>(size) - 1;
    d.crossfadeLength = static_cast<int32_t>(std::max(1L, std::lround(fs * 0.01)));
    // Must precede the reset, which copies the target into the current delay.
    d.targetDelay = msToSamples(fs, d.lookaheadMs, d.maximumMs);
    resetLookahead(d);
}

void setLookaheadMs(LookaheadDelay& d, double ms) noexcept
{
    d.lookaheadMs = ms;
    d.targetDelay = msToSamples(d.sampleRate, ms, d.maximumMs);
    // Takes the new value at once, even while the audio is still crossfading towards it. A change
    // during a crossfade waits until that one ends, then starts another.
    d.lookaheadSamples = d.targetDelay;
    // Before the first sample there is nothing to fade from, so the delay switches directly.
    if (!d.started)
    {
        d.currentDelay = d.targetDelay;
        d.crossfading = false;
    }
}

void resetLookahead(LookaheadDelay& d) noexcept
{
    std::fill(d.left.begin(), d.left.end(), 0.0);
    std::fill(d.right.begin(), d.right.end(), 0.0);
    d.writeIndex = 0;
    d.crossfading = false;
    d.started = false;
    d.crossfadeCounter = 0;
    d.currentDelay = d.nextDelay = d.lookaheadSamples = d.targetDelay;
}

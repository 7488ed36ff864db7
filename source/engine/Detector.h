// The engine's front end: sample rings, biquad cascades, the envelope detector and the
// lookahead delay line. Setup functions allocate; every per-sample function is noexcept and
// touches only the object it is given.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// A power-of-two ring of floats addressed by absolute engine sample: sample t lives at t & mask.
struct SampleRing
{
    std::vector<float> data = std::vector<float>(16, 0.0f);
    int64_t mask = 15;

    // Size becomes the smallest power of two >= max(16, minimumSize); contents are zeroed.
    void resize(std::size_t minimumSize);
    void clear() noexcept;
    std::size_t size() const noexcept { return data.size(); }
    float& at(int64_t t) noexcept { return data[static_cast<std::size_t>(t & mask)]; }
    float at(int64_t t) const noexcept { return data[static_cast<std::size_t>(t & mask)]; }
};

// One transposed-direct-form-II section, a0 normalised to 1. A new section is the identity.
struct BiquadSection
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;
};

// Up to four sections; a count of 0 passes the signal unchanged.
struct BiquadCascade
{
    BiquadSection sections[4];
    int32_t count = 0;
};

// Rebuilds the cascade's coefficients with zero state: a Butterworth high-pass when
// highPassHz > 20.5 and a Butterworth low-pass when lowPassHz < 19999 and below 0.49 fs,
// each one section (12 dB/oct) or, when steep, two (24 dB/oct).
void designFilterCascade(BiquadCascade& cascade, double sampleRate, double highPassHz,
                         double lowPassHz, bool steep);

// As designFilterCascade, but keeps the section states when the section count is unchanged
// (and above 0), so that a settings change does not click.
void setupFilter(BiquadCascade& cascade, double sampleRate, double highPassHz, double lowPassHz,
                 bool steep);

void clearCascadeState(BiquadCascade& cascade) noexcept;

// Sets cascade states whose magnitude is below 1e-30 to zero (denormal guard).
void flushCascadeState(BiquadCascade& cascade) noexcept;

inline double processCascade(BiquadCascade& cascade, double x) noexcept
{
    for (int32_t i = 0; i < cascade.count; ++i)
    {
        BiquadSection& s = cascade.sections[i];
        const double y = s.b0 * x + s.z1;
        s.z1 = s.b1 * x - s.a1 * y + s.z2;
        s.z2 = s.b2 * x - s.a2 * y;
        x = y;
    }
    return x;
}

// Milliseconds to samples, rounded, limited to maximumMs (itself limited to 0..1000 ms).
// A non-positive or non-finite rate counts as 48000.
int32_t msToSamples(double sampleRate, double ms, double maximumMs) noexcept;

// 20 log10(x) for x > 1e-10, else -200.
inline double linearToDb(double x) noexcept
{
    return x > 1e-10 ? 20.0 * std::log10(x) : -200.0;
}

// Exactly 1 for |dB| < 1e-4, else 10^(dB/20).
inline double gainFromDb(double db) noexcept
{
    return std::fabs(db) < 1e-4 ? 1.0 : std::pow(10.0, db / 20.0);
}

// Largest |value| of the ring's samples a..b inclusive; 0 when b < a. At most one ring's
// worth of samples (those ending at b) is examined.
float peakAbs(const SampleRing& ring, int64_t a, int64_t b) noexcept;

struct DetectorParams
{
    double thresholdDb = -30.0;
    double effectiveThresholdDb = -30.0;
    double retriggerMs = 40.0;
    double adaptiveDepthDb = 12.0;
    double adaptiveReleaseMs = 200.0;
    double attackSensitivityDb = 6.0;
};

inline constexpr int64_t kDetectorNeverHit = -(int64_t{1} << 50);

// How far a hit must rise above the peaks the last hit reached after its first Ns samples to
// retrigger early: 8 dB, as a linear ratio. A real drum's body can swell by 6 dB from one
// half-cycle to the next.
inline constexpr double kEarlyRetriggerRatio = 2.5118864315095801;

// A new stroke inside the retrigger time (the main stroke of a flam) can be only a few dB louder
// than the grace note before it; what sets it apart from the growing body of a hit is a new
// attack: its high frequencies (the key's first difference) rise 8 dB above every peak they
// reached since the last hit, which a swelling low body never does. Such a stroke retriggers
// early from 3 dB over the last hit's level.
inline constexpr double kNewAttackLevelDb = 3.0;

// A flam's main stroke can also rise out of the grace note half-cycle by half-cycle, its first
// ones already 5.5 dB over the grace note's level but not 8 dB over its later peaks, and its
// highs no brighter than the grace note's for its first 10 ms. Its own first half-cycles then
// became the peaks it had to clear, and it retriggered only at the retrigger time, some 20 ms
// late. A peak already 5.5 dB over the hit's level is such a louder stroke's start, not the
// hit's body, when the rise carries highs as strong as the hit's own (within 6 dB): the body
// of a kick that swells that far has highs 10 dB and more under its attack's. So a stroke may
// also retrigger early by clearing, by 8 dB, the later peaks that stayed under that level.
inline constexpr double kOwnHighsRatio = 1.9952623149688795; // 6 dB

// A hit can start inside the ringing of the one before and stay under it for a while: a soft kick
// in a roll rises above the last kick's ringing only with its third or fourth half-cycle, up to
// 18 ms after its start, and the slow envelope, which falls in 50 ms, is above it longer still.
// Its attack shows at once in the key's high frequencies: the first difference jumps far above
// its recent course, which no decaying or beating ringing, nor steady noise, does by 14 dB. The
// course of the first difference and that of the fast envelope are the highest each reached over
// 13 blocks of 1.5 ms (19.5 ms, half a cycle of the lowest drums) before the newest block, which
// is left out so that an attack's own first samples do not raise its bar. Such a jump, at least
// Ns after the last hit, stands in for the attack test from 6 to 20 ms after it, once the fast
// envelope is 9 dB over the ringing (clearly above it, which a bright bleed hit over a loud tail
// is not); the detection is then placed at the jump. The ringing is the course the fast envelope
// had at the jump, falling on as it fell over that course (from its highest block to the newest):
// a softer kick under the louder one's ringing clears the ringing's level at the jump only some
// 14 ms on, past the lookahead, but the ringing itself has fallen by then. A hit that rises
// clearly within 6 ms of its attack is found by the attack test as before.
inline constexpr int kCourseBlocks = 13;
inline constexpr double kAttackEdgeRatio = 5.0118723362727229; // 14 dB
inline constexpr double kAttackRiseRatio = 2.8183829312644537; // 9 dB
inline constexpr double kAttackWaitMs = 6.0;
inline constexpr double kAttackEndMs = 20.0;

// A kick struck 100 ms into the ringing of one a few dB louder can stay within 2 dB of that
// ringing for 17 ms, until its body swells, and its jump then clears the 9 dB bar only past the
// lookahead. Its beater's click sets it apart from the other drums' bleed in the tail, whose highs
// jump as far: a click is over at once, the highs falling straight back, while a snare's wires,
// a hat or a cymbal ring on in the highs for milliseconds. So where every first difference after
// the jump's first millisecond (kClickMs) stays under half (kClickFallRatio) the highest of that
// millisecond, the fast envelope back at the course as it stood at the jump (the ringing itself
// has fallen since) stands in for the 9 dB rise over the same span. Such a kick is found before
// its body has risen, so its level over its first Ns says nothing of how far that body will
// swell: until the retrigger time, only a new attack retriggers after it.
inline constexpr double kClickMs = 1.0;
inline constexpr double kClickFallRatio = 2.0; // 6 dB

// A stroke in the tail of a loud hit can stand clearly out of its ringing and still not lead the
// slow envelope by A: that envelope falls in 50 ms, a kick's ringing by 0.25 to 0.37 dB a
// millisecond, so 80 ms on it lies some 5 dB above the ringing; and a dull kick brings too few
// highs for the jump above. Such a stroke shows in its level. The tail's ringing is the highest
// block of the fast envelope's course, falling on from that block at the slow envelope's own rate
// (a ringing that falls slower than that is followed by the slow envelope, and the attack test
// judges what rises out of it). The fast envelope rising 9 dB over that ringing, at least Ns
// after the last hit, at or above the threshold and within 12 dB of the last hit's level, marks
// a stroke: a kick's ringing beating back up after a null, and the other drums' bleed in a tail,
// stay further under the hit. From 3 ms after the mark (the attack test, where it passes at all,
// nearly always passes within them, and then decides as before) to 20 ms, the fast envelope 9 dB
// over the ringing at the mark, falling on likewise, and still within 12 dB of the last hit,
// stands in for the attack test; the detection is then placed at the mark.
inline constexpr double kTailStrokeWithinDb = 12.0;
inline constexpr double kTailStrokeWaitMs = 3.0;

// The settings come first, as a base, so that setDetectorParams copies them whole.
struct EnvelopeDetector : DetectorParams
{
    double sampleRate = 48000.0;
    double decay = 0.99;
    double rise = 0.001;
    double fall = 0.001;
    double fast = 1e-12;
    double slow = 1e-12;
    int64_t retriggerSamples = 1920;
    int64_t minimumSpacing = 480;
    int64_t lastHitTime = kDetectorNeverHit;
    double lastHitLevelDb = -200.0;
    // The highest envelope peak the last hit reached after its first Ns samples (linear, 0 for
    // none yet), so that a hit whose body keeps growing past Ns does not retrigger on itself.
    // Peaks count from the end of the block of `peakBlock` samples after the one they fell in,
    // so that the turns of a new hit's own rising edge do not raise its bar.
    double laterPeak = 0.0;
    double blockPeak = 0.0;   // peaks of the block before the current one
    double quietPeak = 0.0;   // the later peaks that stayed under the hit's level + 5.5 dB
    double currentPeak = 0.0; // peaks of the current block
    int64_t blockEnd = 0;
    int64_t peakBlock = 72;   // 1.5 ms
    // The key's first difference: its previous value, its peak follower, and the peaks it
    // reached since the last hit, counted like the envelope's later peaks.
    double previousKey = 0.0;
    double edge = 1e-12;
    double edgeHeld = 0.0;
    double edgeBlock = 0.0;
    double edgeCurrent = 0.0;
    // The recent courses of the first difference and of the fast envelope: the peaks of the
    // kCourseBlocks closed blocks before the newest in rings (the oldest at courseIndex), the
    // newest closed block's and the peaks of the block under way, and the highest of each ring
    // (at least the envelopes' floor).
    double edgeCourse[kCourseBlocks] = {};
    double levelCourse[kCourseBlocks] = {};
    int32_t courseIndex = 0;
    double edgeCourseNewest = 0.0;
    double levelCourseNewest = 0.0;
    double edgeCourseCurrent = 0.0;
    double levelCourseCurrent = 0.0;
    double edgeCourseHeld = 1e-12;
    double levelCourseHeld = 1e-12;
    int64_t courseEnd = 0;
    // The tail's ringing: the highest block of the fast envelope's ring (the newest of equal
    // ones), falling on from that block's end by tailFall a sample (the slow envelope's fall).
    double tailRinging = 1e-12;
    double tailFall = 1.0;
    double tailFallOverBlocks[kCourseBlocks] = {}; // tailFall to the power of 1..13 blocks
    // The last jump of the first difference over its course: its first sample, the fast
    // envelope's course then, falling on by attackJumpDecay a sample as the ringing fell; and
    // the span after it in which it stands in for the attack test.
    int64_t attackJumpTime = kDetectorNeverHit;
    double attackJumpLevel = 0.0;
    double attackJumpDecay = 1.0;
    double attackJumpCourse = 0.0; // the course at the jump, as it stood
    int64_t attackWait = 288;
    // The highs' peak over the jump's first kClickMs, and whether they have stayed 6 dB under it
    // since.
    double clickPeak = 0.0;
    bool clickHolds = false;
    // Whether the last hit was found by its click alone, its body still to come.
    bool bodyToCome = false;
    int64_t clickSpan = 48;
    int64_t attackEnd = 960;
    // The last rise of the fast envelope out of the tail's ringing: its first sample, and the
    // ringing then, falling on by tailFall a sample; the wait after it.
    int64_t tailStrokeTime = kDetectorNeverHit;
    double tailStrokeRinging = 0.0;
    int64_t tailStrokeWait = 144;
    // Where the last detection is placed: its own sample, or the jump or rise it came from.
    int64_t detectionPosition = 0;
    bool maskArmed = false;
    int64_t maskStart = 0;
    double maskLevelDb = -200.0;
    double maskSlopeDbPerSample = 0.002;
    // A linear level safely below the effective threshold: a fast envelope under it cannot
    // reach the threshold in dB (0 when every level can).
    double thresholdLinearBelow = 0.0;
    // Likewise for the attack test: fast below slow times this cannot lead it by A dB.
    double attackRatioBelow = 0.0;
};

// The threshold the detector applies: while Learn runs it is lowered by 24 dB (but never below
// -70 dB), so that quieter hits are captured for learning too.
inline double effectiveThresholdDb(double thresholdDb, bool learnActive) noexcept
{
    if (!learnActive)
        return thresholdDb;
    return thresholdDb - 24.0 > -70.0 ? thresholdDb - 24.0 : -70.0;
}

void setupDetector(EnvelopeDetector& detector, double sampleRate) noexcept;
void setDetectorParams(EnvelopeDetector& detector, const DetectorParams& params) noexcept;
void resetDetector(EnvelopeDetector& detector) noexcept;
double maskLevelAt(const EnvelopeDetector& detector, int64_t t) noexcept;
void armMask(EnvelopeDetector& detector, int64_t t, double levelDb) noexcept;

// Closes the block of the courses that ends at t and holds the highest peaks of the blocks before
// it.
void closeCourseBlock(EnvelopeDetector& detector, int64_t t) noexcept;

// The level tests of a stroke out of the tail's ringing, where its linear tests hold: u becomes
// the fast envelope in dB; marks the rise when it rises out (within 12 dB of the last hit and at
// or above the threshold); true when it stays out, within 12 dB of the last hit.
bool markTailStroke(EnvelopeDetector& detector, int64_t t, bool risesOut, bool staysOut,
                    double& u) noexcept;

// One detector step on the filtered key value k at engine sample t; true on a detection
// (the last hit time and level have then moved to t, and detectionPosition holds where the
// hit is placed). The tests are those of the rule, in an order that leaves out the logarithms
// where the outcome is certain. Always inlined into the engine's sample loop: as a call per
// sample it costs some 15 % more.
[[gnu::always_inline]] inline bool detectorStep(EnvelopeDetector& d, double k, int64_t t) noexcept
{
    // Written out rather than std::fmax, which stays a library call here; a NaN key keeps the
    // decayed envelope either way.
    const double previous = d.fast;
    const double held = d.decay * previous;
    const double magnitude = std::fabs(k);
    // The first difference's follower; a not-a-number key keeps it decaying.
    const double difference = std::fabs(k - d.previousKey);
    const double edgeHeld = d.decay * d.edge;
    d.previousKey = k;
    d.edge = difference > edgeHeld ? difference : edgeHeld;
    if (!(d.edge >= 1e-12))
        d.edge = 1e-12;
    const bool rising = magnitude > held;
    d.fast = rising ? magnitude : held;
    if (!(d.fast >= 1e-12))
        d.fast = 1e-12;
    d.slow += (d.fast - d.slow) * (d.fast > d.slow ? d.rise : d.fall);
    if (!(d.slow >= 1e-12))
        d.slow = 1e-12;
    const int64_t since = t - d.lastHitTime;
    // An attack under ringing, against the courses before this sample joins them.
    if (d.edge >= d.edgeCourseHeld * kAttackEdgeRatio && t - d.attackJumpTime > d.attackEnd &&
        since >= d.minimumSpacing)
    {
        d.attackJumpTime = t;
        d.attackJumpLevel = d.levelCourseHeld;
        // The ringing's own fall over the course, per sample, carried on after the jump.
        const double fallen = d.levelCourseNewest / d.levelCourseHeld;
        const auto span = static_cast<double>((kCourseBlocks - 1) * d.peakBlock);
        d.attackJumpDecay = fallen < 1.0 ? std::pow(fallen, 1.0 / span) : 1.0;
        d.attackJumpCourse = d.levelCourseHeld;
        d.clickPeak = difference;
        d.clickHolds = true;
    }
    else if (t - d.attackJumpTime <= d.attackEnd)
    {
        d.attackJumpLevel *= d.attackJumpDecay;
        if (t - d.attackJumpTime <= d.clickSpan)
            d.clickPeak = difference > d.clickPeak ? difference : d.clickPeak;
        else if (difference * kClickFallRatio > d.clickPeak)
            d.clickHolds = false;
    }
    d.tailRinging *= d.tailFall;
    if (t - d.tailStrokeTime <= d.attackEnd)
        d.tailStrokeRinging *= d.tailFall;
    if (d.edge > d.edgeCourseCurrent)
        d.edgeCourseCurrent = d.edge;
    if (d.fast > d.levelCourseCurrent)
        d.levelCourseCurrent = d.fast;
    if (t >= d.courseEnd)
        closeCourseBlock(d, t);
    if (since < d.minimumSpacing)
    {
        // No detection this close to the last one; a hit's level is its peak over its first
        // Ns samples, which the early-retrigger rule compares with.
        d.lastHitLevelDb = std::fmax(d.lastHitLevelDb, linearToDb(d.fast));
        d.edgeHeld = std::fmax(d.edgeHeld, d.edge);
        return false;
    }
    // Later on, every peak the envelope reaches is kept as it turns down. The body of a real
    // kick can swell over its first half-cycles to well above its first Ns samples; only a rise
    // clearly above everything the hit has reached so far is a new hit.
    if (since < d.retriggerSamples)
    {
        if (!rising && previous > d.currentPeak)
            d.currentPeak = previous;
        d.edgeCurrent = std::fmax(d.edgeCurrent, d.edge);
        if (t >= d.blockEnd)
        {
            d.laterPeak = std::fmax(d.laterPeak, d.blockPeak);
            if (linearToDb(d.blockPeak) < d.lastHitLevelDb + 5.5)
                d.quietPeak = std::fmax(d.quietPeak, d.blockPeak);
            d.blockPeak = d.currentPeak;
            d.currentPeak = 0.0;
            d.edgeHeld = std::fmax(d.edgeHeld, d.edgeBlock);
            d.edgeBlock = d.edgeCurrent;
            d.edgeCurrent = 0.0;
            d.blockEnd = t + d.peakBlock;
        }
    }
    // Certain failures of the threshold and the attack test, decided without logarithms.
    if (d.fast < d.thresholdLinearBelow)
        return false;
    const int64_t sinceJump = t - d.attackJumpTime;
    const bool afterJump = sinceJump >= d.attackWait && sinceJump <= d.attackEnd;
    const bool risenUnder = afterJump && d.fast >= d.attackJumpLevel * kAttackRiseRatio;
    const bool underRinging =
        risenUnder || (afterJump && d.clickHolds && d.fast >= d.attackJumpCourse);
    // A stroke out of the tail's ringing: the level in dB only where the linear tests hold.
    const int64_t sinceStroke = t - d.tailStrokeTime;
    const bool risesOut = d.fast >= d.tailRinging * kAttackRiseRatio &&
                          sinceStroke > d.attackEnd && since >= d.minimumSpacing;
    const bool staysOut = sinceStroke >= d.tailStrokeWait && sinceStroke <= d.attackEnd &&
                          d.fast >= d.tailStrokeRinging * kAttackRiseRatio;
    double u = 0.0;
    const bool tailStroke = (risesOut || staysOut) && markTailStroke(d, t, risesOut, staysOut, u);
    const bool belowAttack = d.fast > 1e-10 && d.fast < d.slow * d.attackRatioBelow;
    if (belowAttack && !underRinging && !tailStroke)
        return false;
    if (!risesOut && !staysOut)
        u = linearToDb(d.fast);
    if (u >= d.effectiveThresholdDb &&
        (since >= d.retriggerSamples ||
         (!d.bodyToCome && u >= d.lastHitLevelDb + 5.5 &&
          d.fast >= d.laterPeak * kEarlyRetriggerRatio) ||
         (!d.bodyToCome && u >= d.lastHitLevelDb + 5.5 &&
          d.fast >= d.quietPeak * kEarlyRetriggerRatio && d.edge * kOwnHighsRatio >= d.edgeHeld) ||
         (u >= d.lastHitLevelDb + kNewAttackLevelDb &&
          d.edge >= d.edgeHeld * kEarlyRetriggerRatio)) &&
        u >= maskLevelAt(d, t))
    {
        const bool attack = !belowAttack && u - linearToDb(d.slow) >= d.attackSensitivityDb;
        if (!attack && !underRinging && !tailStroke)
            return false;
        d.detectionPosition = attack ? t : underRinging ? d.attackJumpTime : d.tailStrokeTime;
        d.bodyToCome = !attack && !risenUnder && !tailStroke;
        d.attackJumpTime = d.tailStrokeTime = kDetectorNeverHit;
        d.lastHitLevelDb = u;
        d.lastHitTime = t;
        d.laterPeak = d.blockPeak = d.currentPeak = d.quietPeak = 0.0;
        d.edgeHeld = d.edgeBlock = d.edgeCurrent = 0.0;
        d.blockEnd = t + d.minimumSpacing;
        return true;
    }
    return false;
}

// Delays the dry stereo signal by the lookahead; a change of the delay while audio runs
// crossfades over 10 ms instead of jumping.
struct LookaheadDelay
{
    std::vector<double> left = std::vector<double>(1, 0.0);
    std::vector<double> right = std::vector<double>(1, 0.0);
    int64_t mask = 0;
    int64_t writeIndex = 0;
    double sampleRate = 48000.0;
    double maximumMs = 50.0;
    double lookaheadMs = 0.0;
    int32_t crossfadeLength = 480;
    int32_t targetDelay = 0;
    int32_t currentDelay = 0;
    int32_t nextDelay = 0;
    int32_t crossfadeCounter = 0;
    bool crossfading = false;
    bool started = false;
    int32_t lookaheadSamples = 0;
};

void setupLookahead(LookaheadDelay& delay, double sampleRate, double maximumMs);
void setLookaheadMs(LookaheadDelay& delay, double ms) noexcept;
void resetLookahead(LookaheadDelay& delay) noexcept;

inline void lookaheadStep(LookaheadDelay& d, double l, double r, double& outL,
                          double& outR) noexcept
{
    const int64_t w = d.writeIndex;
    d.left[static_cast<std::size_t>(w)] = l;
    d.right[static_cast<std::size_t>(w)] = r;
    d.started = true;
    if (!d.crossfading && d.currentDelay == d.targetDelay)
    {
        const auto i = static_cast<std::size_t>((w - d.currentDelay) & d.mask);
        outL = d.left[i];
        outR = d.right[i];
    }
    else
    {
        if (!d.crossfading)
        {
            d.crossfading = true;
            d.nextDelay = d.targetDelay;
            d.crossfadeCounter = 0;
        }
        d.crossfadeCounter += 1;
        const double x = static_cast<double>(d.crossfadeCounter) / d.crossfadeLength;
        const double g = x * x * (3.0 - 2.0 * x);
        const auto i0 = static_cast<std::size_t>((w - d.currentDelay) & d.mask);
        const auto i1 = static_cast<std::size_t>((w - d.nextDelay) & d.mask);
        outL = (1.0 - g) * d.left[i0] + g * d.left[i1];
        outR = (1.0 - g) * d.right[i0] + g * d.right[i1];
        if (d.crossfadeCounter >= d.crossfadeLength)
        {
            d.currentDelay = d.nextDelay;
            d.crossfading = false;
        }
    }
    d.writeIndex = (w + 1) & d.mask;
}

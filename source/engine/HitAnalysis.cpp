#include "engine/HitAnalysis.h"

#include "engine/LearnCapture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

// Scales the level linearly over the input range, bends it with a power curve and maps it to the
// output range. With the default mapping, -23 dB lies halfway (base 0.5), and curve 0 gives 1 +
// 126 * 0.5 = 64.
VelocityResult mapVelocity(const VelocityMapping& m, double levelDb) noexcept
{
    const double span = m.inHighDb - m.inLowDb;
    double base = 0.0;
    // An input range of almost no width would divide by zero, so it acts as a switch at inHighDb.
    // A negative span still works and makes louder hits softer.
    if (std::fabs(span) >= 1e-9)
        base = std::clamp((levelDb - m.inLowDb) / span, 0.0, 1.0);
    else
        base = levelDb >= m.inHighDb ? 1.0 : 0.0;
    // std::clamp passes a not-a-number through, and the negated comparison is what catches it; a
    // plain base < 0.0 would not.
    if (!(base >= 0.0)) // a non-finite level
        base = 0.0;
    const double c = std::clamp(m.curve, -1.0, 1.0);
    // The exponent 4^-c runs from 4 (c = -1) over 1 (straight line) to 1/4 (c = 1). A base of 0.5
    // becomes 0.0625, 0.5 or about 0.84, so a positive curve lifts soft hits.
    const double w = base > 0.0 ? std::pow(base, std::pow(4.0, -c)) : 0.0;
    VelocityResult r;
    r.curveOutput = w;
    r.velocity =
        std::clamp(m.outLow + (m.outHigh - m.outLow) * std::clamp(w, 0.0, 1.0), 1.0, 127.0);
    return r;
}

namespace
{
// The correlation from which a hit's alignment to the learned template gives its onset.
constexpr double kTemplateOnsetCorrelation = 0.995;
// How closely a hit of the learned drum matches its template at least, soft or hard: a match
// this close is the drum's own sound.
constexpr double kTemplateMatchCorrelation = 0.8;

// Sum of x[j] * y[j] for j < n in double precision, in four interleaved partial sums so that
// the additions need not wait for each other.
inline double dot(const float* x, const float* y, int32_t n) noexcept
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int32_t j = 0;
    for (; j + 4 <= n; j += 4)
    {
        s0 += static_cast<double>(x[j]) * y[j];
        s1 += static_cast<double>(x[j + 1]) * y[j + 1];
        s2 += static_cast<double>(x[j + 2]) * y[j + 2];
        s3 += static_cast<double>(x[j + 3]) * y[j + 3];
    }
    for (; j < n; ++j)
        s0 += static_cast<double>(x[j]) * y[j];
    return (s0 + s1) + (s2 + s3);
}

inline float mag(const SampleRing& ring, int64_t t) noexcept
{
    return std::fabs(ring.at(t));
}

// Where the signal crosses thr between m - 1 and m, given that sample m reaches it.
double crossingBefore(const SampleRing& ring, int64_t m, float thr) noexcept
{
    const float xm = mag(ring, m);
    const int64_t q = m - 1;
    const float v = mag(ring, q);
    if (v >= thr)
        return static_cast<double>(q);
    return static_cast<double>(q) + static_cast<double>((thr - v) / (xm - v));
}

// The first m in [from, to] reaching thr gives the crossing between m - 1 and m.
bool firstCrossing(const SampleRing& ring, int64_t from, int64_t to, float thr,
                   double& out) noexcept
{
    for (int64_t m = from; m <= to; ++m)
        if (mag(ring, m) >= thr)
        {
            out = crossingBefore(ring, m, thr);
            return true;
        }
    return false;
}
// The order of the linear predictor that foretells a drum's ringing (its decaying modes).
constexpr int kRingingOrder = 12;

// The predictor of order kRingingOrder fitted on fitStart .. from - 1 by the autocorrelation
// method: x[n] is foretold as the sum of a[k] x[n - k]. False when that stretch is silent or
// not foretold.
bool fitRingingPredictor(const SampleRing& ring, int64_t fitStart, int64_t from,
                         double (&a)[kRingingOrder + 1]) noexcept
{
    constexpr int kOrder = kRingingOrder;
    // Each lag's sum runs in the order of j; the lags are summed side by side.
    double r[kOrder + 1] = {};
    for (int64_t j = fitStart; j < from; ++j)
    {
        const double x = ring.at(j);
        const int lags = static_cast<int>(std::min<int64_t>(kOrder, j - fitStart));
        for (int k = 0; k <= lags; ++k)
            r[k] += x * ring.at(j - k);
    }
    if (!(r[0] > 1e-18) || !std::isfinite(r[0]))
        return false;
    r[0] *= 1.0 + 1e-9;
    for (double& v : a)
        v = 0.0;
    double err = r[0];
    for (int i = 1; i <= kOrder; ++i)
    {
        double acc = r[i];
        for (int j = 1; j < i; ++j)
            acc -= a[j] * r[i - j];
        const double k = acc / err;
        double next[kOrder + 1];
        for (int j = 0; j <= kOrder; ++j)
            next[j] = a[j];
        next[i] = k;
        for (int j = 1; j < i; ++j)
            next[j] = a[j] - k * a[i - j];
        for (int j = 0; j <= kOrder; ++j)
            a[j] = next[j];
        err *= 1.0 - k * k;
        if (!(err > 0.0))
            return false;
    }
    return true;
}

// Where the stretch the ringing's predictor is fitted on begins, for a search from `from`: 8 ms
// before it, and never fewer than four times the predictor's order.
int64_t ringingFitStart(int64_t from, double fs) noexcept
{
    return from - std::max<int64_t>(4 * kRingingOrder, std::lround(fs * 0.008));
}

// Whether the ringing over fitStart .. from - 1 is one a hit of peak hitPeak can be told from by
// the ringing's predictor: at least 6 dB under the hit, and reaching leastRinging.
bool ringingUnderHit(const SampleRing& ring, int64_t fitStart, int64_t from, float hitPeak,
                     float leastRinging) noexcept
{
    float ringing = 0.0f;
    for (int64_t j = fitStart; j < from; ++j)
        ringing = std::max(ringing, mag(ring, j));
    return !(hitPeak < 2.0f * ringing || ringing < leastRinging);
}

// Where a hit that starts inside an earlier one's ringing first departs from that ringing.
// A drum's ringing is a sum of decaying modes, which a short linear predictor fitted on it
// foretells closely; the new hit's first samples are what it cannot foretell. The predictor
// (order 12) is fitted on the 8 ms before `from` by the autocorrelation method; the onset is
// where the prediction error between `from` and `to` first reaches four times the largest
// error over the fitted stretch, the crossing interpolated. Returns false when the ringing is
// too short, silent or not foretold, under leastRinging or not 6 dB under the hit's peak, or
// when the error never rises so far. When given, keptCourse tells the last case: the ringing was
// foretold and the signal kept to its course up to `to`.
bool firstUnforeseen(const SampleRing& ring, int64_t from, int64_t to, int64_t b, double fs,
                     float hitPeak, float leastRinging, double& out,
                     bool* keptCourse = nullptr) noexcept
{
    if (keptCourse != nullptr)
        *keptCourse = false;
    constexpr int kOrder = kRingingOrder;
    const int64_t fitStart = ringingFitStart(from, fs);
    if (fitStart - kOrder < b || to <= from ||
        !ringingUnderHit(ring, fitStart, from, hitPeak, leastRinging))
        return false;
    double a[kOrder + 1]; // x[n] is foretold as the sum of a[k] x[n - k]
    if (!fitRingingPredictor(ring, fitStart, from, a))
        return false;
    const auto error = [&](int64_t n)
    {
        double e = ring.at(n);
        for (int k = 1; k <= kOrder; ++k)
            e -= a[k] * ring.at(n - k);
        return std::fabs(e);
    };
    double fitted = 0.0;
    for (int64_t n = fitStart + kOrder; n < from; ++n)
        fitted = std::max(fitted, error(n));
    if (!(fitted > 1e-12))
        return false;
    const double bar = 4.0 * fitted;
    double before = error(from - 1);
    for (int64_t m = from; m <= to; ++m)
    {
        const double e = error(m);
        if (e >= bar)
        {
            out = before >= bar ? static_cast<double>(m - 1)
                                : static_cast<double>(m - 1) + (bar - before) / (e - before);
            return std::isfinite(out);
        }
        before = e;
    }
    if (keptCourse != nullptr)
        *keptCourse = true;
    return false;
}

// The whole-sample place k in from..to where the n values of x from k (x[0] is sample `base`)
// match the unit-energy template t best, normalised by their energy, and that correlation. The
// products are summed in single precision, eight at a time: it only picks the place.
int64_t bestWholeMatch(const float* x, int64_t base, int64_t from, int64_t to, const float* t,
                       int32_t n, double& best) noexcept
{
    const auto at = [&](int64_t i) { return static_cast<double>(x[i - base]); };
    double energy = 0.0;
    for (int32_t j = 0; j < n; ++j)
        energy += at(from + j) * at(from + j);
    double bestSquared = 0.0;
    int64_t place = from;
    for (int64_t k = from; k <= to; ++k)
    {
        if (k > from)
        {
            energy += at(k + n - 1) * at(k + n - 1) - at(k - 1) * at(k - 1);
            if (energy < 0.0)
            {
                energy = 0.0;
                for (int32_t j = 0; j < n; ++j)
                    energy += at(k + j) * at(k + j);
            }
        }
        const float* y = x + (k - base);
        float s[8] = {};
        int32_t j = 0;
        for (; j + 8 <= n; j += 8)
            for (int q = 0; q < 8; ++q)
                s[q] += y[j + q] * t[j + q];
        float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
        for (; j < n; ++j)
            sum += y[j] * t[j];
        // Compared squared, so that only a better place costs a square root.
        if (energy > 1e-24 && sum > 0.0f && static_cast<double>(sum) * sum > bestSquared * energy)
        {
            bestSquared = static_cast<double>(sum) * sum / energy;
            place = k;
        }
    }
    best = bestSquared > 0.0 ? std::sqrt(bestSquared) : 0.0;
    return place;
}

// The template's eight shifted copies; a copy shorter than the template is none.
void templateCopies(const PalvoroNQ::PreparedTemplate& tpl, const float* (&copies)[8]) noexcept
{
    for (int k = 0; k < 8; ++k)
    {
        const std::vector<float>& v = tpl.shifted[static_cast<std::size_t>(k)];
        copies[k] = static_cast<int64_t>(v.size()) >= tpl.length ? v.data() : nullptr;
    }
}

// The highs of sample n: the square of the second difference.
inline double highAt(const SampleRing& ring, int64_t n) noexcept
{
    const double v = static_cast<double>(ring.at(n)) - 2.0 * ring.at(n - 1) + ring.at(n - 2);
    return v * v;
}

// The ringing's highs over from .. to - 1: the most energy of any `blk` samples in a row and the
// largest single value.
struct RingingHighs
{
    double most = 0.0;
    double loudest = 0.0;
};

// The highs' energy over the `blk` samples from `from`.
double highsOver(const SampleRing& ring, int64_t from, int64_t blk) noexcept
{
    double e = 0.0;
    for (int64_t j = from; j < from + blk; ++j)
        e += highAt(ring, j);
    return e;
}

RingingHighs ringingHighs(const SampleRing& ring, int64_t from, int64_t to, int64_t blk) noexcept
{
    RingingHighs r;
    double e = highsOver(ring, from, blk);
    for (int64_t j = from; j < from + blk; ++j)
        r.loudest = std::max(r.loudest, highAt(ring, j));
    r.most = e;
    for (int64_t j = from + blk; j < to; ++j)
    {
        e += highAt(ring, j) - highAt(ring, j - blk);
        r.most = std::max(r.most, e);
        r.loudest = std::max(r.loudest, highAt(ring, j));
    }
    return r;
}

// Where a hit that starts inside an earlier one's ringing first brings high frequencies the
// ringing no longer has: a drum's ringing loses its highs first, while a new stroke (a slap, a
// stick) starts with them, even where its first milliseconds lie at the ringing's own level.
// The highs are the second difference. The first quarter millisecond from `from` to `to` whose
// highs reach twice the most they had in any quarter millisecond of the 8 ms before `from`
// holds the start: its first value above every single value of the ringing's. Returns false
// when the ringing is too short, silent, not 6 dB under the hit's peak, or when the highs never
// rise so far.
bool firstBrighter(const SampleRing& ring, int64_t from, int64_t to, int64_t b, double fs,
                   float hitPeak, double& out) noexcept
{
    const int64_t blk = std::max<int64_t>(2, std::lround(fs * 0.00025));
    const int64_t refStart = from - std::lround(fs * 0.008);
    if (refStart - 2 < b || to <= from)
        return false;
    float ringing = 0.0f;
    for (int64_t j = refStart; j < from; ++j)
        ringing = std::max(ringing, mag(ring, j));
    if (hitPeak < 2.0f * ringing)
        return false;
    const RingingHighs before = ringingHighs(ring, refStart, from, blk);
    const double most = before.most;
    const double loudest = before.loudest;
    if (!(most > 1e-24) || !std::isfinite(most))
        return false;
    const double bar = 2.0 * most;
    double e = highsOver(ring, from, blk);
    for (int64_t n = from; n <= to; ++n)
    {
        if (n > from)
            e += highAt(ring, n + blk - 1) - highAt(ring, n - 1);
        if (e >= bar)
        {
            // The start is the window's first value above any of the ringing's.
            int64_t j = n;
            while (j < n + blk - 1 && highAt(ring, j) <= loudest)
                ++j;
            out = static_cast<double>(j - 1);
            return true;
        }
    }
    return false;
}

// Whether a hit strikes at onset s with highs (the second difference) its ringing lacks: over
// the first quarter millisecond from s they carry 10 dB more energy than in any quarter
// millisecond of the 8 ms before. A beater or stick that strikes under a quieter drum's ringing
// does, at any strength; a start that still hides in the ringing does not, for the hit's own first
// milliseconds then lie in the stretch before s. The samples up to c are read.
bool strikesWithHighs(const SampleRing& ring, double s, int64_t b, int64_t c, double fs) noexcept
{
    const auto at = static_cast<int64_t>(std::floor(s));
    const int64_t blk = std::max<int64_t>(2, std::lround(fs * 0.00025));
    const int64_t refStart = at - std::lround(fs * 0.008);
    if (refStart - 2 < b || at + blk > c)
        return false;
    const double most = ringingHighs(ring, refStart, at, blk).most;
    const double first = highsOver(ring, at, blk);
    return first >= 10.0 * most && std::isfinite(first);
}

// The first sample from `start` to `hi` that reaches 1.5 times (and at least thr) the level of
// the ringing before it, the peak of the 10 ms that end 1 to 2 ms before the sample (so that
// the rise cannot lift its own bar; 10 ms hold a half-cycle of the lowest drums), and from which
// the signal does not fall back under that bar for twice `run` samples before the hit's peak at
// `peakIndex` (a bump of bleed or noise ahead of the hit); the crossing interpolated. Peaks are
// kept per millisecond block. Without such a sample, `none`.
double firstRiseAboveRinging(const SampleRing& ring, int64_t start, int64_t hi, int64_t peakIndex,
                             int64_t b, double fs, float thr, int64_t run, double none) noexcept
{
    constexpr int kHeld = 10; // blocks of ringing
    const int64_t blk = std::max<int64_t>(1, static_cast<int64_t>(fs * 0.001));
    const int64_t first = std::max(b, start - (kHeld + 1) * blk);
    const int64_t from = std::max(first + (kHeld + 1) * blk, start);
    float blocks[kHeld] = {};
    int64_t filled = 0; // blocks [first, first + filled * blk) are in `blocks`, round robin
    for (int64_t m = from; m <= hi; ++m)
    {
        while (first + (filled + 1) * blk <= m - blk)
        {
            float peak = 0.0f;
            for (int64_t j = first + filled * blk; j < first + (filled + 1) * blk; ++j)
                peak = std::max(peak, mag(ring, j));
            blocks[filled % kHeld] = peak;
            ++filled;
        }
        float tail = 0.0f;
        for (float v : blocks)
            tail = std::max(tail, v);
        const float xm = mag(ring, m);
        const float thrT = std::max(1.5f * tail, thr);
        if (xm >= thrT)
        {
            int64_t under = 0, j = m + 1;
            for (; j <= peakIndex && under < 2 * run; ++j)
                under = mag(ring, j) < thrT ? under + 1 : 0;
            if (under >= 2 * run)
            {
                m = j - 1; // a bump: search on after it
                continue;
            }
            return crossingBefore(ring, m, thrT);
        }
    }
    return none;
}

// The start of a hit after a quiet stretch that ends at r: the first crossing of a tenth of the
// peak of the 5 ms after it (up to c), or r itself. False when nothing is there.
bool startAfterQuiet(const SampleRing& ring, int64_t r, int64_t c, double fs, float& peak,
                     double& onset) noexcept
{
    const int64_t e = std::min(r + static_cast<int64_t>(fs * 0.005), c);
    if (e < r)
        return false;
    peak = 0.0f;
    for (int64_t j = r; j <= e; ++j)
        peak = std::max(peak, mag(ring, j));
    if (peak <= 1e-9f)
        return false;
    onset = static_cast<double>(r);
    firstCrossing(ring, r + 1, e, 0.1f * peak, onset);
    return true;
}

// The end of the silence before a rise at `at`: the last 10 ms in a row under `floor` (a
// half-cycle of the lowest drums), ending at most 10 ms before the rise; without one, -1.
int64_t silenceBefore(const SampleRing& ring, int64_t at, int64_t b, double fs,
                      float floor) noexcept
{
    const int64_t span = std::lround(fs * 0.010);
    int64_t quiet = 0;
    for (int64_t j = at; j >= std::max(b, at - 2 * span); --j)
    {
        if (mag(ring, j) >= floor)
            quiet = 0;
        else if (++quiet == span)
            return j + span - 1 >= at - span ? j + span - 1 : -1;
    }
    return -1;
}

// The first sample of the stretch under thr that ends at r (`run` samples of it are known to lie
// there), when it is shorter than 10 ms, a half-cycle of the lowest drums; a longer one, -1.
int64_t quietStretchStart(const SampleRing& ring, int64_t r, int64_t run, int64_t b, double fs,
                          float thr) noexcept
{
    const int64_t limit = std::max(b, r - std::lround(fs * 0.010));
    int64_t s = r - run + 1;
    while (s - 1 >= limit && mag(ring, s - 1) < thr)
        --s;
    return s - 1 >= limit ? s : -1;
}

// The refinement around detection p (see refineOnset).
double refineAt(const SampleRing& ring, int64_t p, int64_t b, int64_t c, double fs, double back,
                bool* quietStart, double* shownAt) noexcept
{
    const int64_t w = std::max<int64_t>(1, static_cast<int64_t>(fs * 0.002));
    const int64_t run = std::max<int64_t>(2, static_cast<int64_t>(fs * 0.00125));
    const auto backSamples = static_cast<int64_t>(fs * back);
    const int64_t lo = std::max(b, p - w);
    const int64_t hi = std::min(p + w, c);
    const auto pd = static_cast<double>(p);
    if (lo > hi)
        return pd;

    float pk = 0.0f;
    int64_t i = lo;
    for (int64_t j = lo; j <= hi; ++j)
    {
        const float a = mag(ring, j);
        if (a > pk)
        {
            pk = a;
            i = j;
        }
    }
    if (pk <= 1e-9f)
        return pd;
    const float thr = 0.1f * pk;

    // Walk back from the peak to the nearest stretch of `run` quiet samples.
    int64_t quiet = 0;
    int64_t r = -1;
    bool found = false;
    const int64_t stop = std::max(b, p - backSamples);
    for (int64_t j = i; j >= stop; --j)
    {
        if (mag(ring, j) < thr)
        {
            if (++quiet == run)
            {
                r = j + run - 1;
                found = true;
                break;
            }
        }
        else
            quiet = 0;
    }
    if (found && r >= 0)
    {
        float peak = 0.0f;
        double onset = 0.0;
        if (!startAfterQuiet(ring, r, c, fs, peak, onset))
            return pd;
        if (quietStart != nullptr)
            *quietStart = true;
        if (!std::isfinite(onset)) // an overflowing input
            return onset;
        // A stretch under a tenth of the peak need not be silence: the ringing of an earlier hit
        // (within 30 dB of this one) may lie under it, and its half-cycles may reach the tenth
        // too. A crossing after which for half a millisecond the signal keeps to the ringing's
        // course, brings no new highs and does not rise clearly above the ringing is the
        // ringing's: the hit starts where it first rises clearly above it.
        const double crossed = onset;
        float before = 0.0f;
        for (int64_t j = std::max(b, r - static_cast<int64_t>(fs * 0.010)); j <= r; ++j)
            before = std::max(before, mag(ring, j));
        if (before >= 0.0316f * pk)
        {
            const auto at = static_cast<int64_t>(std::floor(onset));
            const int64_t probe = at + std::max<int64_t>(1, std::lround(fs * 0.0005));
            const double risen =
                firstRiseAboveRinging(ring, at, i, i, b, fs, 0.1f * peak, run, onset);
            double departed = 0.0;
            if (risen >= static_cast<double>(probe) &&
                !firstUnforeseen(ring, at, probe, b, fs, pk, 0.0316f * pk, departed) &&
                !firstBrighter(ring, at, probe, b, fs, pk, departed))
                onset = risen;
        }
        // The hit's own first millisecond may lie under the tenth as well, in the ringing: where
        // it left the ringing's course up to `back` before the crossing, it began there. A stretch
        // shorter than a half-cycle of the lowest drums may be no silence but where a slow hit's
        // first half-cycle cancels the ringing it swings against: where the hit left the
        // ringing's course anywhere in that stretch, it began there, and it shows as itself, for
        // its level and sound, only from the crossing on.
        const auto end = static_cast<int64_t>(std::floor(onset));
        const int64_t reachFrom = static_cast<int64_t>(std::floor(crossed)) - backSamples;
        const int64_t stretch = quietStretchStart(ring, r, run, b, fs, thr);
        const int64_t departFrom = stretch >= 0 ? std::min(reachFrom, stretch) : reachFrom;
        double unforeseen = 0.0;
        if (firstUnforeseen(ring, departFrom, end, b, fs, pk, 0.0316f * pk, unforeseen) &&
            unforeseen < onset)
        {
            if (shownAt != nullptr && unforeseen < static_cast<double>(reachFrom - 1))
                *shownAt = crossed;
            return unforeseen;
        }
        return onset;
    }

    // No quiet stretch: the hit starts inside the ringing of an earlier one, or rises so slowly
    // that it was detected well after its start. Its onset is where it first rises clearly
    // above that ringing, searched from `reach` before the detection.
    const auto reach = static_cast<int64_t>(fs * 0.012);
    const double risen = firstRiseAboveRinging(ring, p - reach, hi, i, b, fs, thr, run, pd);
    // A hit can rise above the ringing only a few milliseconds after it began (a slap, a
    // stroke that builds up); where it departed from the ringing's own course, or first
    // brought highs the ringing no longer has, up to `back` before that, it began there: at
    // the earlier of the two.
    if (!std::isfinite(risen))
        return risen;
    const auto end = static_cast<int64_t>(std::floor(risen));
    // The rise may be the ringing's own swell (its modes beat) a few milliseconds ahead of the
    // hit. Then the highs first grow after the rise within half a millisecond of the detection,
    // at once 10 dB over the ringing's: the hit strikes there. (A hit that began at the rise
    // brings its highs from there on.)
    const auto halfMs = static_cast<int64_t>(fs * 0.0005);
    double struck = 0.0;
    const bool strikesAfterRise =
        firstBrighter(ring, end + 1, std::min(hi, p + halfMs), b, fs, pk, struck) &&
        struck - risen >= static_cast<double>(halfMs) && strikesWithHighs(ring, struck, b, c, fs);
    if (strikesAfterRise && struck >= static_cast<double>(p - halfMs))
    {
        if (quietStart != nullptr)
            *quietStart = true;
        return struck;
    }
    const int64_t departFrom = std::max(end - backSamples, p - reach);
    // A rise found only after the detection: the detector saw the hit before it cleared the
    // ringing (a kick's attack in its highs, under the last kick's ringing in level), and the
    // hit began no later than there.
    double start = std::min(risen, pd);
    double departed = 0.0;
    if (firstUnforeseen(ring, departFrom, end, b, fs, pk, 0.0f, departed))
        start = std::min(start, departed);
    if (firstBrighter(ring, departFrom, end, b, fs, pk, departed))
        start = std::min(start, departed);
    // The swell may lie further before the strike. Where nothing new began before the rise, and
    // for half a millisecond from it the signal keeps to the course the ringing before foretells
    // and brings no highs, the rise is that ringing's and not a stroke's: a stroke adds what the
    // ringing cannot foretell from its first samples on. The hit strikes where its highs come.
    if (strikesAfterRise && start >= std::min(risen, pd))
    {
        const int64_t swellEnd = end + std::max<int64_t>(1, halfMs);
        bool keptCourse = false;
        if (!firstUnforeseen(ring, end, swellEnd, b, fs, pk, 0.0316f * pk, departed, &keptCourse) &&
            keptCourse && !firstBrighter(ring, end, swellEnd, b, fs, pk, departed))
        {
            if (quietStart != nullptr)
                *quietStart = true;
            return struck;
        }
    }
    // A soft kick that swells slowly out of silence is detected well after its start, beyond
    // the walk back: where its rise comes out of the floor 30 dB under its peak (no ringing
    // before it), it starts as after a quiet stretch at the latest.
    double afterSilence = pd;
    if (risen < pd)
    {
        const int64_t r =
            silenceBefore(ring, static_cast<int64_t>(std::floor(risen)), b, fs, 0.0316f * pk);
        float peak = 0.0f;
        if (r < 0 || !startAfterQuiet(ring, r, c, fs, peak, afterSilence))
            afterSilence = pd;
    }
    if (afterSilence < start)
    {
        if (quietStart != nullptr)
            *quietStart = true;
        return afterSilence;
    }
    // Found well before the rise, it is as clear a start as one after a quiet stretch; found
    // with the rise, the start may still hide further back.
    // A hit that strikes with highs the ringing lacks starts there as clearly.
    if (quietStart != nullptr)
        *quietStart = (start < risen && risen - start >= fs * 0.001) ||
                      strikesWithHighs(ring, start, b, c, fs);
    return start;
}

} // namespace

double refineOnset(const SampleRing& ring, int64_t p, int64_t b, int64_t c, double fs, double back,
                   bool* quietStart, double* shownAt) noexcept
{
    if (quietStart != nullptr)
        *quietStart = false;
    if (shownAt != nullptr)
        *shownAt = -1.0;
    // A detection may come just ahead of its hit, on an earlier hit's ringing that the threshold
    // (a learned one lies low) lets through; the hit itself, within the detector's 10 ms spacing,
    // then gives no detection of its own. Where everything within the search range around the
    // detection lies under a tenth of what arrives after it within that spacing, and keeps to
    // the course the ringing before it foretells (it is that ringing, not a soft first sound of
    // the hit), the range holds nothing of the hit: the onset is sought around the first sample
    // that reaches a tenth of the hit's peak.
    const int64_t w = std::max<int64_t>(1, static_cast<int64_t>(fs * 0.002));
    const int64_t after = std::min(p + std::lround(fs * 0.010), c);
    if (after > p + w && p - w >= b)
    {
        float around = 0.0f;
        for (int64_t j = p - w; j <= p + w; ++j)
            around = std::max(around, mag(ring, j));
        float later = 0.0f;
        for (int64_t j = p + w + 1; j <= after; ++j)
            later = std::max(later, mag(ring, j));
        double reached = 0.0;
        bool keptCourse = false;
        if (later > 10.0f * around && std::isfinite(later) &&
            !firstUnforeseen(ring, p - w, p + w, b, fs, later, 0.0f, reached, &keptCourse) &&
            keptCourse && firstCrossing(ring, p + w + 1, after, 0.1f * later, reached))
            return refineAt(ring, static_cast<int64_t>(std::ceil(reached)), b, c, fs, back,
                            quietStart, shownAt);
    }
    return refineAt(ring, p, b, c, fs, back, quietStart, shownAt);
}

// Searches in two steps: whole-sample lags over the window with the undelayed copy, then eighths
// of a sample around the best lag, refined by a parabola. Scores are signed, so a stretch of
// opposite polarity does not match.
double alignHitToTemplate(const SampleRing& ring, int64_t F, int64_t G,
                          const float* const copies[8], int32_t n, int64_t b, int64_t c,
                          double& correlation, double r, float* scratch,
                          std::size_t scratchSize) noexcept
{
    correlation = 0.0;
    if (n <= 8 || copies == nullptr || copies[0] == nullptr)
        return r;
    // The limits leave room for the lag on either side that the fine search tries, and keep the
    // last sample read before c.
    const int64_t a = std::max(F, b + 2);
    const int64_t z = std::min(G, c - n - 2);
    if (z < a)
        return r;

    const int64_t base = a - 1;
    // The copied stretch runs from a - 1 to z + n + 1, which covers the template at every lag from
    // a - 1 to z + 1.
    const auto count = static_cast<std::size_t>(z - a + n + 3);
    std::vector<float> own; // only for an unusually long template
    float* x = scratch;
    if (count > scratchSize || scratch == nullptr)
    {
        try
        {
            own.resize(count);
        }
        catch (const std::bad_alloc&)
        {
            // The correlation is still 0 here, so the caller keeps its own onset.
            return r;
        }
        x = own.data();
    }
    // Copying first gives the dot products a contiguous array to run over, with lags addressed
    // relative to base.
    for (std::size_t k = 0; k < count; ++k)
        x[k] = ring.at(base + static_cast<int64_t>(k));
    auto at = [&](int64_t t) { return static_cast<double>(x[t - base]); };
    auto from = [&](int64_t t) { return x + (t - base); };

    const float* t0 = copies[0];
    double energy = dot(from(a), from(a), n);
    double bestScore = -2.0;
    int64_t kbest = a;
    for (int64_t k = a; k <= z; ++k)
    {
        if (k > a)
        {
            // Moves the energy window one sample on by adding the sample that enters and removing
            // the one that leaves, instead of summing n squares per lag. Rounding can push the sum
            // below zero after a loud passage, which would break the square root, so it is then
            // summed afresh.
            energy += at(k + n - 1) * at(k + n - 1) - at(k - 1) * at(k - 1);
            if (energy < 0.0)
                energy = dot(from(k), from(k), n);
        }
        // The template has unit energy, so dividing by the root of the signal's energy gives a
        // correlation from -1 to 1 that does not depend on loudness. Near silence scores 0 instead
        // of dividing by almost nothing.
        const double s = energy > 1e-24 ? dot(from(k), t0, n) / std::sqrt(energy) : 0.0;
        if (s > bestScore)
        {
            bestScore = s;
            kbest = k;
        }
    }

    double fine[17];
    const int64_t end = base + static_cast<int64_t>(count); // one past the copied stretch
    for (int u = 0; u < 17; ++u)
    {
        // Step u stands for the lag kbest - 1 + u / 8. For example, u = 11 pairs the stretch at
        // kbest with the copy delayed by 3/8 sample, and u = 8 is kbest itself.
        const int64_t q = kbest - 1 + u / 8;
        const float* tm = copies[u % 8];
        if (q < base || q + n > end || tm == nullptr)
        {
            // The value -2 lies below any real correlation, so a lag without a copy cannot win and
            // is not used as a neighbour below.
            fine[u] = -2.0;
            continue;
        }
        const double e = dot(from(q), from(q), n);
        fine[u] = e > 1e-24 ? dot(from(q), tm, n) / std::sqrt(e) : 0.0;
    }
    int best = 0;
    for (int u = 1; u < 17; ++u)
        if (fine[u] > fine[best])
            best = u;
    // On a tie the whole-sample lag wins; with silence, where all scores are 0, the result would
    // otherwise slide to kbest - 1.
    if (fine[8] == fine[best])
        best = 8;
    if (!std::isfinite(fine[best])) // an overflowing input: no usable correlation
        return r;

    double delta = 0.0;
    // The parabola needs a valid score on both sides, so the two ends of the fine range stay as
    // they are.
    if (best >= 1 && best <= 15 && fine[best - 1] > -2.0 && fine[best + 1] > -2.0)
    {
        const double d = fine[best - 1] - 2.0 * fine[best] + fine[best + 1];
        // Scores 0.90, 0.95 and 0.94 give d = -0.06 and delta = 0.33, towards the higher
        // neighbour. With best = 10 the onset is kbest - 1 + 10.33 / 8, about kbest + 0.29.
        if (std::fabs(d) > 1e-15)
            delta = std::clamp(0.5 * (fine[best - 1] - fine[best + 1]) / d, -0.5, 0.5);
    }
    correlation = fine[best];
    return static_cast<double>(kbest - 1) + (best + delta) / 8.0;
}

// ---- The analysis of one candidate, inside the engine's sample loop ----------------------

void NqHitAnalysis::prepare(double sampleRate)
{
    PalvoroNQ::buildBandTables(analyzer_, sampleRate);
    firstLook_ = std::max<int64_t>(1, static_cast<int64_t>(sampleRate * 0.002));
    // Room for the longest template a model may hold, so that the alignment never allocates.
    alignScratch_.assign(
        static_cast<std::size_t>(sampleRate * 0.025) + 8192 + PalvoroNQ::kMaxTemplateValues, 0.0f);
    whitenedLength_ = static_cast<int32_t>(std::lround(sampleRate * 0.02));
    whitenedCopies_.assign(static_cast<std::size_t>(8 * whitenedLength_), 0.0f);
    const auto window =
        static_cast<std::size_t>(2 * whitenedLength_ + std::lround(sampleRate * 0.02));
    whitened_.resize(window);
    whitenedSignal_.assign(window, 0.0f);
}

// An earlier hit's ringing is a sum of decaying modes, which the short predictor fitted on it
// foretells: its prediction error (the whitened signal) holds little of the ringing and all that
// is new, above all a new stroke's first samples, however far they lie under the ringing. A stroke
// that rises slowly (a snare whose first milliseconds lie 10-20 dB under its peak) is then found
// where it begins by the learned template, whitened by the same predictor, matched to the
// whitened signal over from .. to: the start of the drum's own attack, which an unwhitened
// match, dominated by the ringing, places on the stroke's body. The predictor is fitted on the
// 8 ms before `from`, which must hold ringing within 30 dB of the hit's peak and 6 dB under it
// (no ringing: the refinement after silence holds). False when it does not apply, the template
// is longer than the buffers prepared, or nothing matches before `before` (give or take a
// sample). `search` carries what an earlier look at the hit searched, which is not searched
// again, and is updated.
bool NqHitAnalysis::matchThroughRinging(const SampleRing& ring, int64_t from, RingingSearch& search,
                                        int64_t to, double before, const float* const copies[8],
                                        int32_t n, int64_t b, int64_t c, double fs, float hitPeak,
                                        double& onset, double& correlation) noexcept
{
    correlation = 0.0;
    constexpr int kOrder = kRingingOrder;
    const int64_t fitStart = ringingFitStart(from, fs);
    const int64_t scanFrom = std::max(from, search.scanned + 1);
    const int64_t last = std::min(to + n + 1, c); // the last whitened sample
    const int64_t lastPlace = std::min(to, last - n - 2);
    if (n <= 8 || n > whitenedLength_ || fitStart - kOrder < b || lastPlace < scanFrom ||
        last - (scanFrom - 1) + 1 > static_cast<int64_t>(whitenedSignal_.size()))
        return false;
    for (int m = 0; m < 8; ++m)
        if (copies[m] == nullptr)
            return false;
    if (!ringingUnderHit(ring, fitStart, from, hitPeak, 0.0316f * hitPeak))
        return false;
    double a[kOrder + 1];
    if (!fitRingingPredictor(ring, fitStart, from, a))
        return false;
    // The predictor's error filter over `count` values of x, which holds kRingingOrder values
    // before x[0]; lag by lag, so that the samples are filtered side by side.
    float af[kOrder + 1];
    for (int k = 0; k <= kOrder; ++k)
        af[k] = static_cast<float>(a[k]);
    const auto whiten = [&](const float* x, float* w, int64_t count)
    {
        for (int64_t j = 0; j < count; ++j)
            w[j] = x[j];
        for (int k = 1; k <= kOrder; ++k)
            for (int64_t j = 0; j < count; ++j)
                w[j] -= af[k] * x[j - k];
    };
    // The template starts with the drum's attack, out of silence.
    float* padded = alignScratch_.data(); // the copy with kRingingOrder zeros before it
    const auto whitenCopy = [&](int m) -> const float*
    {
        std::fill(padded, padded + kOrder, 0.0f);
        std::copy(copies[m], copies[m] + n, padded + kOrder);
        float* w = whitenedCopies_.data() + static_cast<std::size_t>(m) * whitenedLength_;
        whiten(padded + kOrder, w, n);
        double energy = 0.0;
        for (int32_t j = 0; j < n; ++j)
            energy += static_cast<double>(w[j]) * w[j];
        if (!(energy > 1e-24) || !std::isfinite(energy))
            return nullptr;
        const auto unit = static_cast<float>(1.0 / std::sqrt(energy));
        for (int32_t j = 0; j < n; ++j)
            w[j] *= unit;
        return w;
    };
    const float* white[8] = {whitenCopy(0)};
    if (white[0] == nullptr)
        return false;
    // The whitened signal from the first place searched on, in a row and in the ring the
    // alignment reads.
    const int64_t count = last - (scanFrom - 1) + 1;
    float* raw = alignScratch_.data();
    for (int64_t i = 0; i < count + kOrder; ++i)
        raw[i] = ring.at(scanFrom - 1 - kOrder + i);
    float* x = whitenedSignal_.data();
    whiten(raw + kOrder, x, count);
    for (int64_t i = 0; i < count; ++i)
        whitened_.at(scanFrom - 1 + i) = x[i];
    // The search in whole samples first. The whitened signal is white, and half a sample's
    // offset costs a white signal's match a factor of 2/pi: only a match that the sub-sample
    // steps may bring to kTemplateMatchCorrelation is refined, around its place.
    // A place already searched (by an earlier look at this hit) that matched better holds the
    // best match, and it was no start.
    double whole = 0.0;
    const int64_t k = bestWholeMatch(x, scanFrom - 1, scanFrom, lastPlace, white[0], n, whole);
    const bool better = whole > search.best;
    search.scanned = lastPlace;
    search.best = std::max(search.best, whole);
    correlation = whole;
    onset = static_cast<double>(k);
    if (!better || !(whole >= kTemplateMatchCorrelation * 2.0 / std::numbers::pi) ||
        static_cast<double>(k) > before + 1.0)
        return false;
    for (int m = 1; m < 8; ++m)
        if ((white[m] = whitenCopy(m)) == nullptr)
            return false;
    onset = alignHitToTemplate(whitened_, std::max(scanFrom, k - 1), std::min(lastPlace, k + 1),
                               white, n, scanFrom - 3, last, correlation, static_cast<double>(k),
                               alignScratch_.data(), alignScratch_.size());
    return correlation > 0.0 && std::isfinite(onset);
}

bool NqHitAnalysis::putBack(const HitCandidate& c) noexcept
{
    if (candidateCount_ >= kNqMaxCandidates)
        return false;
    candidates_[candidateCount_++] = c;
    return true;
}

void NqHitAnalysis::rememberAccepted(double onset, double levelDb) noexcept
{
    accepted_[acceptedNext_] = {onset, levelDb};
    acceptedNext_ = (acceptedNext_ + 1) % kAcceptedCapacity;
    acceptedCount_ = std::min(acceptedCount_ + 1, kAcceptedCapacity);
}

void NqHitAnalysis::analyzeHit(HitCandidate c, int64_t t, const HitAnalysisInputs& in,
                               const HitAnalysisOutputs& out) noexcept
{
    const double fs = in.sampleRate;
    const int32_t L = in.lookahead;
    const NqSettings& s = *in.settings;
    const NqRuntimeModel* M = in.model;
    const SampleRing& filteredMain = *in.filteredMain;
    const SampleRing& keyRing = *in.key;
    const SampleRing& vetoRing = *in.veto;
    HitAnalysisRecords& records = *out.records;
    const int64_t oldest = t - static_cast<int64_t>(filteredMain.size()) + 8;
    const int64_t p = c.position;

    // 1. Onset: refined on the waveform, then aligned to the learned template when there is one.
    int32_t flags = 0;
    double onset = static_cast<double>(p);
    double onsetBeforeAlign = onset;
    double measureShift = 0.0; // the level and the fingerprint are read this far after the onset
    double correlation = 0.0;
    if (L > 0 && c.refined)
    {
        onset = c.onset;
        onsetBeforeAlign = c.onsetBeforeAlign;
        measureShift = c.measureShift;
        correlation = c.ncc;
        if (c.aligned)
            flags |= kHitAligned;
    }
    else if (L > 0)
    {
        bool quietStart = false;
        double shownAt = -1.0;
        double r = refineOnset(filteredMain, p, oldest, t, fs, 0.004, &quietStart, &shownAt);
        // An overflowing input (infinite ring values) makes the onset not a number; it must
        // not become an integer index below.
        if (!std::isfinite(r))
            r = static_cast<double>(p);
        onset = onsetBeforeAlign = r;
        // A slow hit whose first half-cycle cancelled the ringing is read where it shows.
        if (shownAt > r)
            measureShift = shownAt - r;
        // A detection that came ahead of its hit (its onset lies after the search range around
        // the detection) is analysed as long after that onset as the detection planned to be
        // after itself: its level and its sound are then read from the hit.
        const auto hitAt = static_cast<int64_t>(std::floor(r));
        if (hitAt > p + firstLook_ && !c.hitAhead)
        {
            HitCandidate later = c;
            later.due = std::max(t, hitAt + (c.plannedDue - p));
            later.plannedDue = later.due;
            later.hitAhead = true;
            if (later.due > t && putBack(later))
                return;
        }
        // The first look, 2 ms after the detection: the analysis waits for the due time planned,
        // unless the hit clearly started (after a quiet stretch, say) so far back that its note
        // would then be late; it is then due when the note is (less the margin the feature
        // window needs), or now. An onset that is no clear start waits as planned (with a
        // learned template, the alignment below decides whether it may come sooner).
        const int64_t margin = std::lround(fs * 0.0015);
        const PalvoroNQ::PreparedTemplate* tpl = M != nullptr ? &M->preparedTemplate : nullptr;
        const bool hasTemplate = tpl != nullptr && tpl->length > 8 && !tpl->shifted[0].empty();
        const bool firstLook = !c.windowSet && t < c.plannedDue;
        // After the first look the hit is due at `due`, which becomes the time planned.
        const auto lookAgainAt = [&](int64_t due)
        {
            HitCandidate later = c;
            later.due = due;
            later.plannedDue = due;
            return putBack(later);
        };
        // A stroke that rose slowly out of an earlier hit's ringing and was detected late
        // (a snare whose first milliseconds lie far under its peak) starts where its attack
        // matches the learned template through that ringing, searched over the 12 ms before the
        // detection that the refinement looked back over. Found at the first look, its note is
        // due by that start. Its level and fingerprint are still read from the refined onset,
        // where the learn captures of such strokes read them.
        bool throughRinging = false;
        const auto refinedAt = static_cast<int64_t>(std::floor(r));
        const int64_t oneMs = std::lround(fs * 0.001);
        const int64_t reachEnd = std::max(refinedAt, p) + oneMs; // where that search ends
        // It runs at the first look, when the note of the start it found then is due, and once
        // the hit is decided on: when it has arrived whole, or the refined onset's note is due.
        if (hasTemplate && (firstLook || c.startInRinging ||
                            t >= std::min(reachEnd + tpl->length + 2, refinedAt + L - margin)))
        {
            const float* copies[8];
            templateCopies(*tpl, copies);
            const float hitPeak = peakAbs(filteredMain, std::max(oldest, p - 2 * oneMs), t);
            double start = r;
            double ncc = 0.0;
            const double before = r - std::max(1.0, std::round(fs * 0.0001));
            if (matchThroughRinging(filteredMain, p - std::lround(fs * 0.012), c.ringingSearch,
                                    reachEnd, before, copies, tpl->length, oldest, t, fs, hitPeak,
                                    start, ncc) &&
                ncc >= kTemplateMatchCorrelation && start < before)
            {
                const int64_t due = std::clamp(static_cast<int64_t>(std::floor(start)) + L - margin,
                                               t, std::max(t, c.plannedDue));
                HitCandidate later = c;
                later.due = due;
                later.plannedDue = due;
                later.startInRinging = true;
                later.ringingSearch = {}; // to be searched again when the note is due
                if (firstLook && due > t && putBack(later))
                    return;
                throughRinging = true;
                onset = start;
                measureShift = r - start;
                correlation = ncc;
                flags |= kHitAligned;
            }
        }
        if (!throughRinging && firstLook && (quietStart || !hasTemplate))
        {
            const int64_t due =
                quietStart
                    ? std::clamp(static_cast<int64_t>(std::floor(r)) + L - margin, t, c.plannedDue)
                    : c.plannedDue;
            if (due > t && lookAgainAt(due))
                return;
        }
        if (hasTemplate && !throughRinging)
        {
            const int64_t n = tpl->length;
            const int64_t w = std::lround(fs * 0.001);
            const auto h = static_cast<int64_t>(std::floor(r));
            int64_t start = std::min(p - 2 * w, h - w);
            int64_t end = std::max(h, p) + w;
            // The result is due when the whole window and the template behind it have arrived,
            // as long as it still comes in time for the onset found.
            int64_t windowDue = std::min(end + n + 2, h + L - margin);
            if (c.windowSet)
            {
                start = c.windowStart;
                end = c.windowEnd;
                windowDue = c.windowDue;
            }
            const auto waitUntil = [&](int64_t due)
            {
                HitCandidate later = c;
                later.due = due;
                later.windowSet = true;
                later.windowStart = start;
                later.windowEnd = end;
                later.windowDue = windowDue;
                return putBack(later);
            };
            const float* copies[8];
            templateCopies(*tpl, copies);
            const double near = std::max(1.0, std::round(fs * 0.0001));
            // Nothing around the onset sounds like the drum, and the onset is no clear start:
            // the hit may have begun further back, hidden in an earlier hit's ringing, and risen
            // above it only with its body. The template is sought over the 12 ms before the
            // detection that the refinement looked back over; where it matches as closely as
            // the drum's own hits do, earlier, the hit began there.
            const int64_t wideStart = std::min(start, p - std::lround(fs * 0.012));
            // A softer stroke's first half-cycle need not look like the template's attack (it
            // may swing the other way), and the match then lies on its body, a few milliseconds
            // on: where the hit left the ringing's course before the match, it began there.
            // Its level and fingerprint are still read from the match, where its sound is
            // the drum's: its first half-cycle may cancel against the ringing's. The hit's
            // peak is the most that has arrived of it.
            const float hitPeak = peakAbs(filteredMain, std::max(oldest, p - 2 * w), t);
            const auto leftRingingBefore = [&](double match)
            {
                double departed = 0.0;
                return firstUnforeseen(filteredMain, wideStart,
                                       static_cast<int64_t>(std::floor(match)), oldest, fs, hitPeak,
                                       0.0316f * hitPeak, departed) &&
                               departed < match
                           ? departed
                           : match;
            };
            double wideNcc = 0.0;
            double wide = r;
            double wideOnset = r; // the match, or where the hit left the ringing before it
            const auto searchWide = [&]
            {
                wide = alignHitToTemplate(filteredMain, wideStart, end, copies,
                                          static_cast<int32_t>(n), oldest, t, wideNcc, r,
                                          alignScratch_.data(), alignScratch_.size());
                if (!(wideNcc >= kTemplateMatchCorrelation && wide <= r + near))
                    return false;
                wideOnset = leftRingingBefore(wide);
                return true;
            };
            // Where the onset is no clear start, the search further back may place the hit
            // earlier, and its note is then due before the whole window has arrived: that search
            // first runs as soon as the stretch before the window and the template behind it
            // have arrived. Where what has arrived at the first look already shows a hit that
            // left the ringing before its match, and that start's note is due before the time
            // planned, it is due then (or now) instead.
            if (firstLook && !quietStart)
            {
                int64_t due = c.plannedDue;
                if (searchWide() && wideOnset < wide)
                    due = std::clamp(static_cast<int64_t>(std::floor(wideOnset)) + L - margin, t,
                                     due);
                if (due == c.plannedDue)
                {
                    if (lookAgainAt(due))
                        return;
                }
                else if (due > t && waitUntil(due))
                    return;
            }
            else if (!c.windowSet)
            {
                const int64_t due = quietStart ? windowDue : std::min(windowDue, start + n + 2);
                if (due > t && waitUntil(due))
                    return;
            }
            // Before the whole window has arrived, an earlier match's note is due by the onset
            // it gives plus the lookahead (less the margin the feature window needs); until then
            // the search is repeated on what has arrived.
            const bool earlyMatch = t < windowDue && !quietStart && searchWide();
            if (earlyMatch)
            {
                const int64_t wideDue = static_cast<int64_t>(std::floor(wideOnset)) + L - margin;
                if (wideDue > t && waitUntil(std::min(wideDue, windowDue)))
                    return;
            }
            else if (t < windowDue && waitUntil(windowDue))
                return;
            // Due for the earlier match, the window is matched with as much of the template's
            // start as has arrived behind the window's last place, provided that it holds the
            // attack (its first millisecond); otherwise the window is awaited whole. A hit that
            // left the ringing before its match cannot wait for that: what has arrived decides.
            const int64_t arrived = std::max<int64_t>(0, std::min(n, t - end - 2));
            const bool early =
                earlyMatch && (arrived >= std::lround(fs * 0.001) || wideOnset < wide);
            if (earlyMatch && !early && waitUntil(windowDue))
                return;
            const auto used = static_cast<int32_t>(early ? arrived : n);
            double ncc = 0.0;
            const double a = alignHitToTemplate(filteredMain, start, end, copies, used, oldest, t,
                                                ncc, r, alignScratch_.data(), alignScratch_.size());
            // The template has unit energy over its whole length; its start alone has less.
            if (early && used > 8 && copies[0] != nullptr)
                ncc /= std::sqrt(std::max(1e-24, dot(copies[0], copies[0], used)));
            correlation = ncc;
            // A learned template holds the average of the drum's hits, and a softer or harder
            // stroke rings at another pitch and shape: the best match of its body can lie a
            // millisecond or two off its start. Where the hit matches the template closely, the
            // alignment gives the onset. Otherwise it only refines the onset by a tenth of a
            // millisecond, or, where no quiet stretch gave the onset (the start may hide in an
            // earlier hit's ringing), moves it earlier.
            const bool closeMatch = ncc >= kTemplateOnsetCorrelation;
            const bool refines = quietStart ? std::fabs(a - r) <= near : a <= r + near;
            // The template holds the drum's attack: a hit that sounds as the drum's own lies
            // within the template's length after its start. Matched further after an onset that
            // is no clear start, that onset was the ringing's swell before the hit, and the hit
            // strikes at the match.
            const bool laterAttack =
                !quietStart && ncc >= kTemplateMatchCorrelation && a - r > static_cast<double>(n);
            if (early && ncc < 0.3)
            {
                // Due now for the earlier match: it gives the onset unless what has arrived of
                // the window matches, in which case the window is awaited whole.
                onset = wideOnset;
                measureShift = wide - wideOnset;
                correlation = wideNcc;
                flags |= kHitAligned;
            }
            else if (early && waitUntil(windowDue))
                return;
            else if (ncc >= 0.3 && (closeMatch || refines || laterAttack))
            {
                onset = a;
                measureShift = std::max(0.0, shownAt - a);
                // A match below what the drum's own hits reach, moving an onset that is no clear
                // start, may lie on the body as well: where the hit left the ringing's course
                // before it, it began there.
                if (!quietStart && ncc < kTemplateMatchCorrelation)
                {
                    onset = leftRingingBefore(a);
                    measureShift = a - onset;
                }
                flags |= kHitAligned;
            }
            else if (ncc < 0.3 && !quietStart && searchWide())
            {
                onset = wideOnset;
                measureShift = wide - wideOnset;
                correlation = wideNcc;
                flags |= kHitAligned;
            }
        }
    }

    // Damaged input (not-a-number samples) must not turn into an integer index.
    if (!std::isfinite(onset) || std::fabs(onset - static_cast<double>(p)) > 1e6)
    {
        onset = static_cast<double>(p);
        measureShift = 0.0;
    }
    if (!std::isfinite(onsetBeforeAlign))
        onsetBeforeAlign = onset;
    if (!(measureShift >= 0.0 && measureShift < fs * 0.02))
        measureShift = 0.0;

    // 2-4. The feature window: wait for it when the features will be used.
    const auto hitPos = static_cast<int64_t>(std::floor(onset));
    const double measuredAt = onset + measureShift;
    const auto measurePos = static_cast<int64_t>(std::floor(measuredAt));
    const int32_t C = PalvoroNQ::effectiveFingerprintWindow(M, fs, L);
    // The fingerprint reads at least 16 samples: wait for and fit the samples it reads, or a short
    // window would reach past now into ring slots that still hold audio of a ring length ago.
    const int32_t count = PalvoroNQ::fingerprintWindow(C).count;
    const long fitLimit = std::max(0L, L - std::lround(fs * 0.0015));
    const bool windowFits = L > 0 && C > 0 && count <= fitLimit;
    const bool modelValid = M != nullptr && M->model.valid;
    const bool featuresAllowed = windowFits && (in.learnActive || modelValid);
    // Read later than the onset, the window is due as soon as it is whole or the note is due.
    const int64_t featuresDue = std::min(measurePos + count, hitPos + fitLimit);
    if (featuresAllowed && !c.refined && featuresDue > t)
    {
        HitCandidate later = c;
        later.due = featuresDue;
        later.refined = true;
        later.aligned = (flags & kHitAligned) != 0;
        later.onset = onset;
        later.onsetBeforeAlign = onsetBeforeAlign;
        later.measureShift = measureShift;
        later.ncc = correlation;
        if (putBack(later))
            return;
    }

    // 5. Level from the filtered key.
    float p1 = 0.0f;
    if (L > 0)
        p1 = peakAbs(keyRing, std::max(oldest, measurePos),
                     std::min(measurePos + in.velocityWindow, t));
    else
        p1 = peakAbs(keyRing, p - in.velocityWindow, p);
    const float p2 = peakAbs(keyRing, p, t);
    const double levelDb = linearToDb(p1);
    const double peakDb = linearToDb(std::max(p1, p2));
    const bool below = peakDb < s.detectThresholdDb;
    if (below)
        flags |= kHitBelowThreshold;

    // 6. Features and the model score.
    PalvoroNQ::HitFeatures features{};
    double score = 0.0;
    bool scorePass = true;
    if (featuresAllowed)
    {
        // The fingerprint is the hit's own sound, read where the level is (at the template's
        // match when the onset lies before it) and never before the refined onset: where the
        // template placed the onset before the refined one (a start hidden in an earlier hit's
        // ringing), the window is read from the refined onset as far as the samples that have
        // arrived allow. What lies before it is the ringing the template matched, not the hit,
        // and the captures the model learned from (before it had a template) measured the hit
        // from there. A snare struck in a kick's ringing is otherwise scored by the kick's ringing.
        const double soundStart = std::max(measuredAt, onsetBeforeAlign);
        const double featureStart = std::min(static_cast<double>(t - count), soundStart);
        PalvoroNQ::computeFingerprint(analyzer_, filteredMain, featureStart, count, levelDb,
                                      features);
        if (modelValid)
        {
            score = PalvoroNQ::fingerprintScore(M->model, features);
            if (s.detectBleedRejection > 0.0)
            {
                // The learned threshold sits below the drum's softest strokes, where an
                // accepted hit's ringing may come back over it: such a re-detection is no stroke.
                scorePass = score >= PalvoroNQ::scoreThreshold(M->model, s.detectBleedRejection) &&
                            !PalvoroNQ::isRingingRedetection(
                                features, onset, levelDb,
                                std::span(accepted_, static_cast<std::size_t>(acceptedCount_)), fs,
                                [&] {
                                    return PalvoroNQ::highsRiseDb(analyzer_, filteredMain,
                                                                  featureStart, count);
                                });
                if (!scorePass)
                    flags |= kHitRejectedByScore;
            }
        }
    }

    // 7. Sidechain veto.
    bool vetoPass = true;
    double sidechainDb = -200.0;
    if (s.sidechainMode == 2 && in.sidechainPresent)
    {
        const int64_t b = std::lround(fs * 0.002);
        int64_t from = 0, to = 0;
        if (L > 0)
        {
            from = std::max(oldest, measurePos - b);
            to = std::min(measurePos + in.velocityWindow + b, t);
        }
        else
        {
            from = std::max(oldest, p - b);
            to = p;
        }
        sidechainDb = linearToDb(peakAbs(vetoRing, from, to));
        const double coupling =
            (M != nullptr && M->model.hasCoupling) ? static_cast<double>(M->model.coupling) : 0.0;
        vetoPass = levelDb - (sidechainDb + coupling) >= s.vetoMarginDb;
        if (!vetoPass)
            flags |= kHitVetoed;
    }

    // 8. The record.
    HitRecord record;
    record.onset = hitPos;
    record.onsetFraction = static_cast<float>(onset - static_cast<double>(hitPos));
    record.levelDb = static_cast<float>(levelDb);
    record.score = static_cast<float>(score);
    record.shift = static_cast<float>(onset - onsetBeforeAlign);
    record.correlation = static_cast<float>(correlation);

    // 9. An accepted hit plays.
    if (!below && scorePass && vetoPass)
    {
        armMask(*out.detector, p, peakDb);
        if (out.gate->active && s.gate)
        {
            const double holdMs = gateHoldMs(
                s.gateRingHold, M != nullptr,
                M != nullptr ? static_cast<double>(M->model.release) : 0.0, s.gateHoldMs);
            insertGateInterval(*out.gate, gateFullyOpenAt(fs, hitPos, L), t,
                               gateHoldSamples(fs, holdMs));
        }
        const VelocityResult v = mapVelocity(*in.velocity, levelDb);
        flags |= kHitAccepted;
        rememberAccepted(onset, levelDb);
        record.velocity = static_cast<float>(v.velocity);

        const double timeBase = (s.phaseAlign && L > 0) ? onset : static_cast<double>(p);
        VoiceTriggerContext context;
        context.settings = in.settings;
        context.sampleRate = fs;
        context.lookahead = L;
        context.humaniseSeed = in.humaniseSeed->load(std::memory_order_relaxed);
        context.transportPlaying = in.transportPlaying;
        context.projectPosition = in.projectPosition;
        context.chunkStart = in.chunkStart;
        context.kit = in.kit;
        context.kitGeneration = in.kitGeneration;
        const bool late = out.voices->triggerVoices(context, timeBase, hitPos, v.curveOutput,
                                                    v.velocity, t, out.midi);
        if (late)
            flags |= kHitLate;
        if (in.editorOpen)
            startScopeCapture(*out.scope, fs, L, timeBase);

        records.hits += 1;
        records.totalHits += 1;
        if (late)
        {
            records.lateHits += 1;
            records.totalLateHits += 1;
        }
        records.lastVelocity = static_cast<float>(v.velocity);
    }
    record.flags = flags;

    // 10. The meters' list and, while Learn runs, the learn capture.
    if (in.editorOpen && records.recentHitCount < kNqRecentHitCapacity)
        records.recentHits[records.recentHitCount++] = record;
    if (in.learnActive && out.captures != nullptr)
    {
        LearnCaptureInput capture;
        capture.detectedPosition = c.position;
        capture.onset = onset;
        capture.record = &record;
        capture.features = &features;
        capture.featuresComputed = featuresAllowed;
        capture.scoreComputed = featuresAllowed && modelValid;
        capture.sidechainVeto = in.sidechainPresent && s.sidechainMode == 2;
        capture.sidechainDb = sidechainDb;
        capture.window = C;
        out.captures->startLearnCapture(capture, t, filteredMain, fs);
    }
}

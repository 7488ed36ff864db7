#include "learn/LearnAnalysis.h"

#include "engine/HitFingerprint.h"
#include "engine/NqRuntimeModel.h"
#include "learn/TemplateBuilder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace PalvoroNQ
{

namespace
{

constexpr std::int32_t kMinCaptures = 4;
constexpr int kIterations = 40;
// These floors are variances, so they stand for standard deviations of 3, 1.5 and 0.25. Without
// them a group of identical hits would have variance 0, and the likelihood would divide by zero.
constexpr double kBandFloor = 9.0;
constexpr double kLevelFloor = 2.25;
constexpr double kRiseFloor = 0.0625;

double varianceFloor(std::size_t j)
{
    if (j < kHitBandCount)
        return kBandFloor;
    return j == kHitFeatureLevel ? kLevelFloor : kRiseFloor;
}

// A damaged block must not bring a value that is not a number into the statistics: its
// features then count as not computed.
bool hasFeatures(const NqLearnCapture& c)
{
    if ((c.flags & kNqCaptureFeatures) == 0)
        return false;
    for (const float v : c.features)
        if (!std::isfinite(v))
            return false;
    return true;
}

// The level as the mixture sees it in level-only mode: a damaged level reads as the block's
// default, -200 dB.
double mixtureLevel(const NqLearnCapture& c)
{
    return std::isfinite(c.levelDb) ? static_cast<double>(c.levelDb) : -200.0;
}

void pushFinite(std::vector<double>& list, double v)
{
    if (std::isfinite(v))
        list.push_back(v);
}

// Adds two probabilities given as logs. Taking the larger one out first avoids underflow: for
// -1000 and -1001 both plain exponentials would be 0, while this gives -1000 + log(1 + e^-1),
// about -999.69. A larger term that is not finite is returned as it is, since subtracting
// infinities would give NaN.
double logSumExp(double a, double b)
{
    const double m = std::max(a, b);
    if (!std::isfinite(m))
        return m;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

// The level a hit reaches in its first 2 ms, from its level (the peak of the detector's key
// over the velocity window) and the captured signal's peak over the first 2 ms against its
// peak over the first 3 ms (the default velocity window): the detector has to fire by then for
// the onset search to reach back to the hit's start. Not a number when the capture cannot tell.
constexpr double kRiseMs = 2.0;
constexpr double kVelocityWindowMs = 3.0;
constexpr double kRiseMarginDb = 1.0;

double earlyRiseLevel(const NqLearnCapture& c, double rate)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(c.levelDb) || !modelRateUsable(rate))
        return nan;
    const std::int32_t count = learnCaptureSampleCount(c);
    const std::int32_t from = learnCapturePreRoll(c);
    auto peakOver = [&](double ms)
    {
        const auto to = std::min<std::int64_t>(count, from + std::lround(rate * ms * 0.001) + 1);
        float peak = 0.0f;
        for (std::int64_t i = from; i < to; ++i)
            peak = std::max(peak, std::fabs(c.samples[i]));
        return static_cast<double>(peak);
    };
    const double rise = peakOver(kRiseMs), window = peakOver(kVelocityWindowMs);
    if (!(rise > 0.0) || !(window >= rise) || !std::isfinite(window))
        return nan;
    return static_cast<double>(c.levelDb) + 20.0 * std::log10(rise / window);
}

// The widest step between neighbouring values of a sorted list (0 for fewer than two).
double widestStep(const std::vector<double>& sorted)
{
    double step = 0.0;
    for (std::size_t i = 1; i < sorted.size(); ++i)
        step = std::max(step, sorted[i] - sorted[i - 1]);
    return step;
}

// How loud a class's loud strokes are: the 90th percentile of its levels.
constexpr double kLoudStrokes = 0.9;

// Of the two sides of a split, the first is the quieter when its loud strokes are: bleed, heard
// from afar, stays below the drum's loud strokes, while a drum played mostly soft may bring its
// median level below its bleed's.
bool firstIsQuieter(const std::vector<double>& first, const std::vector<double>& second)
{
    return percentile(first, kLoudStrokes) < percentile(second, kLoudStrokes);
}

// One drum played soft to hard changes its bands with its strength, enough for the mixture to
// split its soft hits from its hard ones. Bleed is another instrument, played along with the drum
// and quieter than it: it sounds while the drum plays, below the drum's loud strokes, and unlike
// the drum struck as hard. So a split (r >= 0.5 or not) is one drum at several strengths when its
// quieter side (by its loud strokes)
// - comes in a passage of its own, before the louder side's first hit or after its last (nine
//   in ten of its hits): a second drum of the track, not bleed;
// - reaches the louder side's loudest quarter with a tenth or more of its hits, or holds a tenth
//   or more of the loudest quarter of all the hits (on equal levels the louder side's hits count
//   first): odd strokes of the drum, found among its loudest too; the latter not when the two
//   sides meet in level (below) and none of the quieter side reaches the louder side's loudest
//   quarter: another sound at the drum's strengths, louder than most of a drum played soft;
// and, unless the two sides meet in level (the louder side has hits within the range of the
// quieter side's middle eight tenths, a tenth as many as the quieter side has or more, and the
// quieter side is no fewer than the analysis learns from: another sound at the drum's
// strengths), when the quieter side
// - reaches the louder side's median level with its own louder hits (its 90th percentile), or
// - is itself a run of strengths that the louder side just continues: every hit of it below
//   every hit of the louder side, the gap no wider than the widest step between its own levels,
// - or lies, apart, between the louder side's soft and loud strokes: a drum's strength sets its
//   sound, so one drum's middle strengths may all sound unlike its soft and loud ones.
// A second split inside the drum class (firstSplit false) keeps only the passage, the louder
// side's loudest quarter and the run of strengths: a second instrument left in the drum class
// lies at the drum's middle strengths, which is what the other tests take for the drum.
bool splitIsOneDrumAtSeveralStrengths(const std::vector<FeatureVector>& x,
                                      const std::vector<double>& r,
                                      const std::vector<double>& times, bool firstSplit)
{
    std::vector<double> one, other, oneTimes, otherTimes;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        (r[i] >= 0.5 ? one : other).push_back(x[i][kHitFeatureLevel]);
        (r[i] >= 0.5 ? oneTimes : otherTimes).push_back(times[i]);
    }
    if (one.empty() || other.empty())
        return false;
    std::sort(one.begin(), one.end());
    std::sort(other.begin(), other.end());
    const bool oneIsQuiet = firstIsQuieter(one, other);
    const std::vector<double>& quiet = oneIsQuiet ? one : other;
    const std::vector<double>& loud = oneIsQuiet ? other : one;
    const std::vector<double>& quietTimes = oneIsQuiet ? oneTimes : otherTimes;
    const std::vector<double>& loudTimes = oneIsQuiet ? otherTimes : oneTimes;
    auto aTenthOf = [](std::ptrdiff_t part, std::size_t whole)
    { return 10 * static_cast<std::size_t>(part) >= whole; };

    const auto [first, last] = std::minmax_element(loudTimes.begin(), loudTimes.end());
    const auto whileLoudPlays = std::count_if(quietTimes.begin(), quietTimes.end(), [&](double t)
                                              { return !(t < *first || t > *last); });
    if (!aTenthOf(whileLoudPlays, quietTimes.size()))
        return true;

    const double loudQuarter = percentile(loud, 0.75);
    const auto reachLoudQuarter =
        std::count_if(quiet.begin(), quiet.end(), [&](double v) { return v >= loudQuarter; });
    if (aTenthOf(reachLoudQuarter, quiet.size()))
        return true;
    // Where the quieter side lies in level, without its tenth at either end: a stroke on the
    // last stroke's ringing reads louder than it was struck, and one caught early in the
    // ringing softer, so a side's extremes are no strength it was played at.
    const double quietLow = percentile(quiet, 0.1), quietHigh = percentile(quiet, 0.9);
    const bool meet = aTenthOf(std::count_if(loud.begin(), loud.end(), [&](double v)
                                             { return v >= quietLow && v <= quietHigh; }),
                               quiet.size());
    const bool atDrumStrengths = meet && quiet.size() >= static_cast<std::size_t>(kMinCaptures);
    // Another sound at the drum's strengths, all of it below the drum's loudest quarter, may
    // still be louder than most of the drum's strokes (a kick played mostly soft under its
    // snare): its louder hits among the loudest of all are bleed, not odd strokes.
    if (firstSplit && !(atDrumStrengths && reachLoudQuarter == 0))
    {
        std::vector<std::pair<double, bool>> all; // level, on the louder side
        for (const double v : quiet)
            all.emplace_back(v, false);
        for (const double v : loud)
            all.emplace_back(v, true);
        std::sort(all.begin(), all.end());
        const std::size_t top = std::max<std::size_t>(all.size() / 4, 1);
        if (aTenthOf(std::count_if(all.end() - static_cast<std::ptrdiff_t>(top), all.end(),
                                   [](const auto& h) { return !h.second; }),
                     top))
            return true;
    }
    if (atDrumStrengths)
        return false;
    if (firstSplit && percentile(quiet, 0.9) >= percentile(loud, 0.5))
        return true;
    const double gap = loud.front() - quiet.back();
    if (gap > 0.0 && gap <= widestStep(quiet))
        return true;
    return firstSplit && !meet && loud.front() < quiet.front() && loud.back() > quiet.back();
}

// The two-component mixture fitted to the hits: r is each hit's responsibility for the drum
// candidate X. Anchored hits (1 drum, 0 bleed, -1 free) keep their class through the fit.
struct MixtureFit
{
    MixtureComponent X, Y;
    double pi = 0.5;
    std::vector<double> r, LX, LY;
};

MixtureFit fitMixture(const std::vector<FeatureVector>& x, bool levelOnly,
                      const std::vector<std::int32_t>& anchors)
{
    const std::size_t W = x.size();
    MixtureFit f;
    std::vector<double> levels(W);
    for (std::size_t i = 0; i < W; ++i)
        levels[i] = x[i][kHitFeatureLevel];
    const double m = percentile(levels, 0.5);
    f.r.resize(W);
    f.LX.resize(W);
    f.LY.resize(W);
    std::vector<double>& r = f.r;
    std::vector<double> rc(W);
    for (std::size_t i = 0; i < W; ++i)
        r[i] = x[i][kHitFeatureLevel] >= m ? 1.0 : 0.0;
    auto hold = [&]
    {
        for (std::size_t i = 0; i < W; ++i)
            if (anchors[i] >= 0)
                r[i] = anchors[i] != 0 ? 1.0 : 0.0;
    };
    hold();
    for (int it = 0; it < kIterations; ++it)
    {
        for (std::size_t i = 0; i < W; ++i)
            rc[i] = 1.0 - r[i];
        accumulateFeatureStats(f.X, x, r);
        accumulateFeatureStats(f.Y, x, rc);
        double mean = 0.0;
        for (const double v : r)
            mean += v;
        f.pi = std::clamp(mean / static_cast<double>(W), 0.02, 0.98);
        f.X.weight = f.pi;
        f.Y.weight = 1.0 - f.pi;
        for (std::size_t i = 0; i < W; ++i)
        {
            f.LX[i] = gaussianLogLikelihood(f.X, x[i], levelOnly);
            f.LY[i] = gaussianLogLikelihood(f.Y, x[i], levelOnly);
            const double a = std::clamp(
                (f.LY[i] + std::log(1.0 - f.pi)) - (f.LX[i] + std::log(f.pi)), -700.0, 700.0);
            r[i] = 1.0 / (1.0 + std::exp(a));
        }
        hold();
    }
    return f;
}

// The mixture explains the hits better than one component by more than its extra parameters
// cost (the Bayesian information criterion).
bool mixtureBeatsOneClass(const std::vector<FeatureVector>& x, const MixtureFit& f, bool levelOnly)
{
    MixtureComponent P;
    accumulateFeatureStats(P, x, std::vector<double>(x.size(), 1.0));
    const double d = levelOnly ? 1.0 : 16.0;
    double Lmix = 0.0, Lone = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        Lmix += logSumExp(std::log(f.pi) + f.LX[i], std::log(1.0 - f.pi) + f.LY[i]);
        Lone += gaussianLogLikelihood(P, x[i], levelOnly);
    }
    return 2.0 * (Lmix - Lone) >= (2.0 * d + 1.0) * std::log(static_cast<double>(x.size()));
}

// The drum class of a split may still hold a second instrument's bleed: the mixture sets
// apart the sound least like the rest (a hi-hat), and a snare or tom heard in a kick mic stays
// with the kick. One drum's sound moves only gradually with its strength, so from its loudest
// hit down every hit of it sounds like some louder hit of it; a hit that sounds unlike every
// louder hit of the drum (more than kOtherInstrumentDb apart over the bands, root mean square)
// and unlike the drum's hits of its own strength, and nearer to the other such hits than to the
// drum, is another sound. Those hits are bleed when they are enough for a bleed class and are
// not the drum's own run of strengths, in a passage of its own or among its loudest strokes (the
// second split's tests above). Marks on bleed hits anchor the first split only: the second still
// sets apart what the marks left in the drum class, and the marks correct the hits they name.

double bandDistance(const FeatureVector& a, const FeatureVector& b)
{
    double sum = 0.0;
    for (std::size_t j = 0; j < kHitBandCount; ++j)
        sum += (a[j] - b[j]) * (a[j] - b[j]);
    return std::sqrt(sum / static_cast<double>(kHitBandCount));
}

void splitOffSecondInstrument(const std::vector<FeatureVector>& x, const std::vector<double>& times,
                              std::vector<std::int32_t>& cls, std::size_t minBleed)
{
    std::vector<std::size_t> drum;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (cls[i] != 0)
            drum.push_back(i);
    if (x.size() - drum.size() < minBleed || drum.size() < 2 * minBleed)
        return;
    std::stable_sort(drum.begin(), drum.end(),
                     [&](std::size_t a, std::size_t b)
                     { return x[a][kHitFeatureLevel] > x[b][kHitFeatureLevel]; });
    const double sameStrength = std::sqrt(kLevelFloor);
    // The drum's own sound: its hits that chain from its loudest through hits much alike (half
    // as far apart as another instrument). Where that sound is heard at a hit's strength (two of
    // its hits or more within the same strength), the drum sounds like that there: a hit unlike
    // all of them is another sound, however near some louder hit of the drum it comes (a tom
    // heard in the mic of a kick whose every stroke sounds the same).
    const double muchAlikeDb = kOtherInstrumentDb / 2.0;
    std::vector<bool> ownSound(x.size(), false), unlikeOwnSound(x.size(), false);
    std::vector<std::size_t> own{drum.front()};
    ownSound[drum.front()] = true;
    for (std::size_t k = 1; k < drum.size(); ++k)
        if (std::any_of(own.begin(), own.end(), [&](std::size_t a)
                        { return bandDistance(x[drum[k]], x[a]) < muchAlikeDb; }))
        {
            own.push_back(drum[k]);
            ownSound[drum[k]] = true;
        }
    auto unlikeTheOwnSoundAtItsStrength = [&](std::size_t i)
    {
        std::size_t there = 0;
        bool alikeThere = false;
        for (const std::size_t a : own)
            if (std::fabs(x[a][kHitFeatureLevel] - x[i][kHitFeatureLevel]) <= sameStrength)
            {
                ++there;
                alikeThere = alikeThere || bandDistance(x[i], x[a]) < muchAlikeDb;
            }
        return there >= 2 && !alikeThere;
    };
    for (const std::size_t i : drum)
        unlikeOwnSound[i] = !ownSound[i] && unlikeTheOwnSoundAtItsStrength(i);
    std::vector<std::size_t> alike{drum.front()}, unlike;
    for (std::size_t k = 1; k < drum.size(); ++k)
    {
        const FeatureVector& h = x[drum[k]];
        const bool resembles =
            !unlikeOwnSound[drum[k]] &&
            std::any_of(alike.begin(), alike.end(),
                        [&](std::size_t a) { return bandDistance(h, x[a]) < kOtherInstrumentDb; });
        (resembles ? alike : unlike).push_back(drum[k]);
    }
    // A hit that resembles a hit of the drum as strong as it is, give or take the spread a
    // drum's level has at one strength, is the drum too: a stroke another sound changed (a
    // ghost note with a loud hi-hat on top of it) among the same drum's strokes of its strength.
    // Not one unlike the drum's own sound at its strength, though, whether or not it resembled
    // a louder hit: another instrument played among the drum's strengths may come near some
    // stroke of the drum there (a tom near a kick), and one of it taken back for the drum takes
    // its fellows with it through their likeness to it, until too few are left for a bleed class.
    for (std::size_t k = 0; k < alike.size(); ++k)
    {
        const FeatureVector& a = x[alike[k]];
        std::erase_if(unlike,
                      [&](std::size_t i)
                      {
                          const bool resembles =
                              !unlikeOwnSound[i] &&
                              std::fabs(a[kHitFeatureLevel] - x[i][kHitFeatureLevel]) <=
                                  sameStrength &&
                              bandDistance(a, x[i]) < kOtherInstrumentDb;
                          if (resembles)
                              alike.push_back(i);
                          return resembles;
                      });
    }
    // A hit of the drum that another sound changed (a kick with a hi-hat on top of it) is unlike
    // the drum's other hits too, but still nearer to the drum than to the second instrument.
    auto meanOf = [&](const std::vector<std::size_t>& list)
    {
        FeatureVector mean{};
        for (const std::size_t i : list)
            for (std::size_t j = 0; j < kHitBandCount; ++j)
                mean[j] += x[i][j] / static_cast<double>(list.size());
        return mean;
    };
    if (unlike.empty())
        return;
    const FeatureVector alikeMean = meanOf(alike), unlikeMean = meanOf(unlike);
    std::erase_if(unlike,
                  [&](std::size_t i)
                  {
                      const bool nearer =
                          bandDistance(x[i], alikeMean) <= bandDistance(x[i], unlikeMean);
                      if (nearer)
                          alike.push_back(i);
                      return nearer;
                  });
    if (unlike.size() < minBleed)
        return;
    std::vector<FeatureVector> sub;
    std::vector<double> subR, subTimes;
    for (const auto& [list, side] : {std::pair{&alike, 1.0}, std::pair{&unlike, 0.0}})
        for (const std::size_t i : *list)
        {
            sub.push_back(x[i]);
            subR.push_back(side);
            subTimes.push_back(times[i]);
        }
    if (splitIsOneDrumAtSeveralStrengths(sub, subR, subTimes, false))
        return;
    for (const std::size_t i : unlike)
        cls[i] = 0;
}

HitFeatures toHitFeatures(const FeatureVector& v)
{
    HitFeatures f{};
    for (std::size_t j = 0; j < kHitFeatureCount; ++j)
        f[j] = static_cast<float>(v[j]);
    return f;
}

// How far the bands a masked hit was heard in lie from `mean`, root mean square, after the
// offset that lines them up; infinite for a hit heard in every band or too few of them.
double heardSoundDistance(const FeatureVector& x, const FeatureVector& mean)
{
    const HitFeatures h = toHitFeatures(x);
    const std::optional<std::array<bool, kHitBandCount>> heard = maskedHeardBands(h);
    if (!heard)
        return std::numeric_limits<double>::infinity();
    return heardBandsDistance(h, toHitFeatures(mean), *heard);
}

// A drum stroke that comes while the drum still rings: the fingerprint measures what the hit
// adds over the sound just before it, so where the ringing is as loud as the new stroke (a
// snare's lows after a backbeat) the stroke is not heard, and its heard bands, measured against
// their mean, stand higher than the drum's. The mixture then finds it far from the drum's tight
// lows and puts it with the bleed. But in the bands it was heard in it has the drum's own sound:
// there it follows the drum's mean, the offset aside, as closely as the drum's own hits follow
// each other (half as far as another instrument, root mean square), and closer than it follows
// the bleed's. Such a hit is the drum.
void keepStrokesHeardThroughTheirRinging(const std::vector<FeatureVector>& x,
                                         std::vector<std::int32_t>& cls)
{
    std::vector<double> inDrum(x.size()), inBleed(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        (cls[i] != 0 ? inDrum : inBleed)[i] = 1.0;
    if (std::count(inDrum.begin(), inDrum.end(), 1.0) == 0 ||
        std::count(inBleed.begin(), inBleed.end(), 1.0) == 0)
        return;
    MixtureComponent drumClass, bleedClass;
    accumulateFeatureStats(drumClass, x, inDrum);
    accumulateFeatureStats(bleedClass, x, inBleed);
    const FeatureVector& drumMean = drumClass.mean;
    const FeatureVector& bleedMean = bleedClass.mean;
    std::vector<std::size_t> drum;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        if (cls[i] != 0)
            continue;
        const double toDrum = heardSoundDistance(x[i], drumMean);
        if (toDrum < kOtherInstrumentDb / 2.0 && toDrum < heardSoundDistance(x[i], bleedMean))
            drum.push_back(i);
    }
    for (const std::size_t i : drum)
        cls[i] = 1;
}

// The hits of `used` (captures with features) that re-detect a louder hit's ringing
// (isRingingRedetection), taken out of `used` unless fewer than the analysis needs would stay.
// Such a hit is neither the drum nor bleed: the split never sees it and it takes no part in the
// statistics, so that it neither lowers the suggested threshold nor shapes the template, nor
// teaches a bleed component a sound that the drum's softest strokes come near. It is shown in
// the other class. Marked hits stay: a mark makes it a hit like any other.
std::vector<bool> takeOutRingingRedetections(const std::vector<NqLearnCapture>& captures,
                                             const std::vector<std::int32_t>& labels,
                                             double rate, std::vector<std::size_t>& used)
{
    std::vector<bool> redetection(captures.size(), false);
    if (!modelRateUsable(rate))
        return redetection;
    std::vector<EarlierHit> earlier;
    earlier.reserve(captures.size());
    for (const NqLearnCapture& h : captures)
        earlier.push_back({h.onset, static_cast<double>(h.levelDb)});
    std::size_t count = 0;
    for (const std::size_t i : used)
    {
        const NqLearnCapture& c = captures[i];
        if (i < labels.size() && labels[i] >= 0)
            continue;
        redetection[i] = isRingingRedetection(c.features, c.onset, c.levelDb, earlier, rate);
        count += redetection[i] ? 1 : 0;
    }
    if (used.size() - count < static_cast<std::size_t>(kMinCaptures))
        return std::vector<bool>(captures.size(), false);
    std::erase_if(used, [&](std::size_t i) { return redetection[i]; });
    return redetection;
}

// The engine turns a hit away by how much more it resembles the bleed component than the drum,
// and bleed unlike the drum is turned away whatever the component is. One component over every
// instrument heard in the drum's mic (hi-hat, snare, toms) spreads so wide that a tom near the
// drum's sound still scores drum-like. So E is fitted again to the bleed hits that some setting
// of the rejection could let through (scoring at least the lowest threshold under D and E), when
// they are enough for a component; the refit stands only when it turns no hit's call at even odds
// (score 0) against its class.
void fitBleedToTheBleedNearTheDrum(const std::vector<FeatureVector>& x,
                                   const std::vector<std::int32_t>& cls, const MixtureComponent& D,
                                   MixtureComponent& E, std::size_t minHits)
{
    LearnedModel first;
    first.valid = true;
    first.hasBleed = true;
    finaliseFeatureStats(D, 0, first.target);
    finaliseFeatureStats(E, 0, first.bleed);
    const double lowest = scoreThreshold(first, 0.0);
    std::vector<double> scores(x.size()), near(x.size(), 0.0);
    std::size_t count = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        scores[i] = fingerprintScore(first, toHitFeatures(x[i]));
        if (cls[i] == 0 && scores[i] >= lowest)
        {
            near[i] = 1.0;
            ++count;
        }
    }
    if (count < minHits)
        return;
    MixtureComponent refit = E;
    accumulateFeatureStats(refit, x, near);
    LearnedModel second = first;
    finaliseFeatureStats(refit, 0, second.bleed);
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const bool drumBefore = scores[i] >= 0.0;
        const bool drumAfter = fingerprintScore(second, toHitFeatures(x[i])) >= 0.0;
        if (drumBefore != drumAfter && drumBefore == (cls[i] != 0))
            return;
    }
    E = refit;
}

} // namespace

// Two passes per feature: the weighted mean first, then the weighted squared distance from it.
// Levels -10, -12 and -40 with weights 1, 1 and 0 give mean -11 and variance 1, which the floor
// raises to 2.25. The weights must be at least as many as the hits.
void accumulateFeatureStats(MixtureComponent& c, const std::vector<FeatureVector>& hits,
                            const std::vector<double>& weights)
{
    double S = 0.0;
    for (std::size_t i = 0; i < hits.size(); ++i)
        S += weights[i];
    // A component that has lost all its weight gets mean 0 and the floored variance instead of a
    // division by zero.
    const double Sp = std::max(S, 1e-12);
    for (std::size_t j = 0; j < kHitFeatureCount; ++j)
    {
        double m = 0.0;
        for (std::size_t i = 0; i < hits.size(); ++i)
            m += weights[i] * hits[i][j];
        m /= Sp;
        double v = 0.0;
        for (std::size_t i = 0; i < hits.size(); ++i)
        {
            const double d = hits[i][j] - m;
            v += weights[i] * d * d;
        }
        c.mean[j] = m;
        c.var[j] = std::max(v / Sp, varianceFloor(j));
    }
}

// The variances were floored by accumulateFeatureStats, so the square root here cannot yield a
// zero deviation.
void finaliseFeatureStats(const MixtureComponent& c, std::int32_t count, ComponentStats& out)
{
    out.count = count;
    for (std::size_t j = 0; j < kHitFeatureCount; ++j)
    {
        out.mean[j] = static_cast<float>(c.mean[j]);
        out.sd[j] = static_cast<float>(std::sqrt(c.var[j]));
    }
}

double gaussianLogLikelihood(const MixtureComponent& c, const FeatureVector& x, bool levelOnly)
{
    // A half-open range of features. In band mode the level and the last feature still get
    // statistics but have no say in the split.
    const std::size_t from = levelOnly ? kHitFeatureLevel : 0;
    const std::size_t to = levelOnly ? kHitFeatureLevel + 1 : kHitBandCount;
    double sum = 0.0;
    for (std::size_t j = from; j < to; ++j)
    {
        const double d = x[j] - c.mean[j];
        // Summing the logs treats the features as independent and avoids the underflow that a
        // product of 16 small densities could run into.
        sum += -0.5 * std::log(2.0 * std::numbers::pi * c.var[j]) - d * d / (2.0 * c.var[j]);
    }
    return sum;
}

// The list is taken by value because it is filtered and sorted here. For -30, -20, -10, 0 and p =
// 0.5 the position is 1.5, so the result lies halfway between -20 and -10, at -15. A p that is not
// finite counts as 0.
double percentile(std::vector<double> values, double p)
{
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    p = std::clamp(std::isfinite(p) ? p : 0.0, 0.0, 1.0);
    const double x = static_cast<double>(values.size() - 1) * p;
    const auto i = static_cast<std::size_t>(std::floor(x));
    // At p = 1 the position is the last index and has no right neighbour, so the value is returned
    // without interpolation.
    if (i + 1 < values.size())
        return values[i] + (x - static_cast<double>(i)) * (values[i + 1] - values[i]);
    return values[i];
}

double estimateF0(const float* x, std::int32_t n, double fs, double lowest, double highest)
{
    if (x == nullptr || n <= 0 || !(fs > 0.0) || !(lowest > 0.0) || !(highest > 0.0))
        return 0.0;
    // Short lags mean high pitch: at 48000 with a highest of 1000 the search starts at lag 48. The
    // longest lag is bounded both by the lowest pitch and by half the window, so 1920 samples
    // allow at most lag 959.
    std::int64_t minLag = static_cast<std::int64_t>(std::trunc(fs / highest));
    if (minLag < 3)
        minLag = 2;
    const std::int64_t Wf = n / 2;
    const std::int64_t maxLag =
        std::min(static_cast<std::int64_t>(std::trunc(fs / lowest)), Wf - 1);
    if (minLag + 2 >= maxLag)
        return 0.0;
    double energy = 0.0;
    for (std::int64_t j = 0; j < Wf; ++j)
        energy += static_cast<double>(x[j]) * x[j];
    // Near silence has no pitch worth reporting, and the normalised difference below would only
    // rate noise against noise.
    if (std::sqrt(energy / static_cast<double>(Wf < 2 ? 1 : Wf)) < 1e-5)
        return 0.0;

    // d'(tau) for tau = 0..maxLag; x holds at least Wf + maxLag values since maxLag < Wf.
    std::vector<double> dn(static_cast<std::size_t>(maxLag + 1), 1.0);
    double running = 0.0;
    // Starts at lag 1 even though the search starts at minLag, because the running sum must hold
    // all the shorter lags.
    for (std::int64_t tau = 1; tau <= maxLag; ++tau)
    {
        double d = 0.0;
        for (std::int64_t j = 0; j < Wf; ++j)
        {
            const double e = static_cast<double>(x[j]) - x[j + tau];
            d += e * e;
        }
        running += d;
        // Divides the difference by its average so far. Differences of 4, 6 and 2 give 3 * 2 / 12
        // = 0.5 at lag 3. Lag 1 gives about 1 for any audible difference, so very short lags do
        // not pass for a match.
        dn[static_cast<std::size_t>(tau)] = static_cast<double>(tau) * d / std::max(running, 1e-20);
    }
    auto at = [&](std::int64_t tau) { return dn[static_cast<std::size_t>(tau)]; };

    // Takes the first dip under 0.15 and follows it down to its local minimum. Choosing the
    // deepest dip instead could land on a multiple of the period and report a pitch an octave or
    // more too low.
    std::int64_t choice = -1;
    for (std::int64_t tau = minLag; tau <= maxLag; ++tau)
        if (at(tau) < 0.15)
        {
            choice = tau;
            while (choice < maxLag && at(choice + 1) < at(choice))
                ++choice;
            break;
        }
    // No clear dip: the lowest point of the whole range will do if it is under 0.4, otherwise the
    // sound counts as unpitched.
    if (choice < 0)
    {
        std::int64_t best = minLag;
        for (std::int64_t tau = minLag + 1; tau <= maxLag; ++tau)
            if (at(tau) < at(best))
                best = tau;
        if (!(at(best) < 0.4))
            return 0.0;
        choice = best;
    }
    double lag = static_cast<double>(choice);
    // Fits a parabola through the minimum and its neighbours to get a fractional lag. With 0.3,
    // 0.1 and 0.2 around lag 100, c is 0.3 and the lag becomes 100.17. At the ends of the range
    // the whole lag is kept.
    if (choice > minLag && choice < maxLag)
    {
        const double a = at(choice - 1), b = at(choice + 1);
        const double c = a - 2.0 * at(choice) + b;
        if (std::fabs(c) > 1e-12)
            lag = static_cast<double>(choice) + 0.5 * (a - b) / c;
    }
    return lag > 0.0 ? fs / lag : 0.0;
}

LearnResult analyseLearnHits(const std::vector<NqLearnCapture>& captures,
                             const std::vector<std::int32_t>& labels, double rate)
{
    LearnResult result;
    const auto N = static_cast<std::int32_t>(captures.size());
    result.hitCount = N;
    result.classes.assign(captures.size(), 1);
    result.scores.assign(captures.size(), 0.0f);
    if (N < kMinCaptures)
    {
        result.message = kLearnTooFewHits;
        return result;
    }
    auto labelOf = [&](std::size_t i) { return i < labels.size() ? labels[i] : -1; };

    // 3. The used hits.
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < captures.size(); ++i)
        if (hasFeatures(captures[i]))
            used.push_back(i);
    const bool levelOnly = used.size() < static_cast<std::size_t>(kMinCaptures);
    const std::vector<bool> redetection =
        levelOnly ? std::vector<bool>(captures.size(), false)
                  : takeOutRingingRedetections(captures, labels, rate, used);
    std::vector<FeatureVector> x;
    if (levelOnly)
    {
        used.clear();
        for (std::size_t i = 0; i < captures.size(); ++i)
        {
            used.push_back(i);
            FeatureVector v{};
            v[kHitFeatureLevel] = mixtureLevel(captures[i]);
            x.push_back(v);
        }
    }
    else
        for (const std::size_t i : used)
        {
            FeatureVector v{};
            for (std::size_t j = 0; j < kHitFeatureCount; ++j)
                v[j] = captures[i].features[j];
            x.push_back(v);
        }
    const std::size_t W = used.size();
    std::vector<double> times(W); // when each used hit came, engine samples
    for (std::size_t i = 0; i < W; ++i)
        times[i] = captures[used[i]].onset;

    // 4. Marks on the hits the mixture uses. Only a hit marked as bleed says there is bleed: it
    // anchors the mixture (every marked hit keeps its class through the iterations, the drum's
    // on the drum candidate) and overrides the tests of the split. Marks on drum hits alone
    // leave the split and its tests as without marks and only correct the hits they name, so
    // that marking a few of one drum's hits can never split that drum.
    bool bleedMarked = false;
    for (const std::size_t i : used)
        bleedMarked = bleedMarked || labelOf(i) == 0;

    // 5-6. The mixture, from an initial split at the median level.
    std::vector<std::int32_t> anchors(W, -1);
    if (bleedMarked)
        for (std::size_t i = 0; i < W; ++i)
            anchors[i] = labelOf(used[i]);
    const MixtureFit fit = fitMixture(x, levelOnly, anchors);
    const std::vector<double>& r = fit.r;

    // 7. Single-class test.
    const bool single = !bleedMarked && (!mixtureBeatsOneClass(x, fit, levelOnly) ||
                                         splitIsOneDrumAtSeveralStrengths(x, r, times, true));

    // 8-10. Classes, the class with the louder loud strokes as the drum, then the labels.
    std::vector<std::int32_t> cls(W);
    for (std::size_t i = 0; i < W; ++i)
        cls[i] = (single || r[i] >= 0.5) ? 1 : 0;
    auto levelsOf = [&](std::int32_t k)
    {
        std::vector<double> v;
        for (std::size_t i = 0; i < W; ++i)
            if (cls[i] == k)
                v.push_back(x[i][kHitFeatureLevel]);
        return v;
    };
    const bool anyOne = std::find(cls.begin(), cls.end(), 1) != cls.end();
    const bool anyZero = std::find(cls.begin(), cls.end(), 0) != cls.end();
    if (!anyOne)
        std::fill(cls.begin(), cls.end(), 1);
    else if (!bleedMarked && anyZero && firstIsQuieter(levelsOf(1), levelsOf(0)))
        for (std::int32_t& c : cls)
            c = 1 - c;
    if (!levelOnly && !single && anyOne && anyZero)
    {
        splitOffSecondInstrument(x, times, cls,
                                 static_cast<std::size_t>(std::max(kMinCaptures, N / 20)));
        keepStrokesHeardThroughTheirRinging(x, cls);
    }
    for (std::size_t i = 0; i < W; ++i)
    {
        const std::int32_t label = labelOf(used[i]);
        if (label >= 0)
            cls[i] = label != 0 ? 1 : 0;
    }

    // 11. Counts.
    std::int32_t T = 0, B = 0;
    for (const std::int32_t c : cls)
        (c != 0 ? T : B) += 1;
    if (T == 0)
    {
        result.message = kLearnAllBleed;
        return result;
    }

    // 12. Final statistics.
    auto weightsOf = [&](std::int32_t k)
    {
        std::vector<double> w(W);
        for (std::size_t i = 0; i < W; ++i)
            w[i] = cls[i] == k ? 1.0 : 0.0;
        return w;
    };
    MixtureComponent D, E;
    accumulateFeatureStats(D, x, weightsOf(1));
    bool hasBleed = B > 0;
    if (B > 0)
        accumulateFeatureStats(E, x, weightsOf(0));
    // A bleed class needs as many hits as the analysis needs to learn from at all (and a
    // twentieth of them): a few odd strokes of the drum are no bleed component.
    if (!bleedMarked && B > 0)
    {
        double s = 1.0;
        if (!levelOnly)
        {
            double sum = 0.0;
            for (std::size_t j = 0; j < kHitBandCount; ++j)
            {
                const double z = (D.mean[j] - E.mean[j]) / std::sqrt((D.var[j] + E.var[j]) / 2.0);
                sum += z * z;
            }
            s = std::sqrt(sum / 16.0);
        }
        if (B < std::max(kMinCaptures, N / 20) || s < 0.5)
            hasBleed = false;
        // Hits too few for a bleed component keep their class; but without a bleed component the
        // model judges a hit only by its distance from the drum's bands, so the drum's statistics
        // take them in, or the engine would turn the drum's odd strokes away as bleed.
        if (!hasBleed)
            accumulateFeatureStats(D, x, std::vector<double>(W, 1.0));
        if (s < 0.5)
        {
            std::fill(cls.begin(), cls.end(), 1);
            B = 0;
            T = static_cast<std::int32_t>(W);
        }
    }
    if (hasBleed && !levelOnly)
        fitBleedToTheBleedNearTheDrum(x, cls, D, E,
                                      static_cast<std::size_t>(std::max(kMinCaptures, N / 20)));

    // 13. Counts and classes.
    result.targetCount = T;
    result.bleedCount = B;
    for (std::size_t i = 0; i < W; ++i)
        result.classes[used[i]] = cls[i];
    for (std::size_t i = 0; i < captures.size(); ++i)
        if (redetection[i])
            result.classes[i] = 0;

    // 14. The model's statistics.
    LearnedModel& model = result.model;
    model.sampleRate = rate;
    if (!levelOnly)
    {
        model.valid = true;
        model.fingerprintWindow = captures[used[0]].windowLength;
        model.hasBleed = hasBleed;
    }
    finaliseFeatureStats(D, T, model.target);
    if (hasBleed)
        finaliseFeatureStats(E, B, model.bleed);

    // 15. Lists over every capture.
    std::vector<double> drumLevels, drumDecays, uncutDecays, bleedLevels, couplings;
    std::vector<const NqLearnCapture*> drumCaptures;
    for (std::size_t i = 0; i < captures.size(); ++i)
    {
        const NqLearnCapture& c = captures[i];
        if (redetection[i])
            continue;
        if (result.classes[i] != 0)
        {
            pushFinite(drumLevels, c.levelDb);
            pushFinite(drumDecays, c.decayMs);
            if ((c.flags & kNqCaptureDecayCut) == 0)
                pushFinite(uncutDecays, c.decayMs);
            drumCaptures.push_back(&c);
        }
        else
        {
            pushFinite(bleedLevels, c.levelDb);
            if ((c.flags & kNqCaptureVeto) != 0 && c.sidechainDb > -150.0f)
                pushFinite(couplings, static_cast<double>(c.levelDb) - c.sidechainDb);
        }
    }

    // 16. Threshold and velocity range. The threshold stays below the level every drum hit
    // reaches early in its rise, where its first detection has to come.
    const double p1 = percentile(drumLevels, 0.01);
    const double suggested =
        (hasBleed && !bleedLevels.empty()) ? (percentile(bleedLevels, 0.99) + p1) / 2.0 : p1 - 6.0;
    std::vector<double> riseLevels;
    for (const NqLearnCapture* c : drumCaptures)
        pushFinite(riseLevels, earlyRiseLevel(*c, rate));
    const double highest =
        riseLevels.empty() ? suggested : percentile(riseLevels, 0.0) - kRiseMarginDb;
    result.threshold = std::clamp(std::min(suggested, highest), -80.0, -1.0);
    result.hasThreshold = true;
    double lo = percentile(drumLevels, 0.05), hi = percentile(drumLevels, 0.95);
    if (!(hi - lo >= 6.0))
    {
        const double mid = (lo + hi) / 2.0;
        lo = mid - 3.0;
        hi = mid + 3.0;
    }
    result.velLow = std::clamp(lo, -80.0, 0.0);
    result.velHigh = std::clamp(hi, -80.0, 0.0);
    result.hasVelocity = true;

    // 17. Release.
    const std::vector<double>& decays = uncutDecays.size() >= 3 ? uncutDecays : drumDecays;
    if (!decays.empty())
    {
        result.release = std::clamp(percentile(decays, 0.5), 10.0, 2000.0);
        result.hasRelease = true;
        model.release = static_cast<float>(result.release);
    }

    // 18. Coupling.
    if (couplings.size() >= 3)
    {
        model.hasCoupling = true;
        model.coupling = static_cast<float>(percentile(couplings, 0.5));
    }

    // 19. Template and fundamental.
    if (!drumCaptures.empty() && modelRateUsable(rate))
    {
        const auto pre = static_cast<std::int32_t>(std::lround(rate * 0.001));
        const auto T5 = static_cast<std::int32_t>(std::lround(rate * 0.005));
        const auto M = static_cast<std::int32_t>(std::lround(rate * 0.04));
        std::int32_t a = kNqLearnCaptureSamples;
        for (const NqLearnCapture* c : drumCaptures)
            a = std::min(a, learnCaptureSampleCount(*c) - learnCapturePreRoll(*c));
        const std::int32_t maxLen = std::min(a - 2 + pre, pre + M);
        const std::int32_t length = std::max(pre + T5, maxLen);
        const std::vector<float> avg = alignHitsToTemplate(drumCaptures, pre, length, rate);
        if (static_cast<std::int64_t>(avg.size()) >= pre + T5)
        {
            std::vector<float> t(avg.begin() + pre, avg.begin() + pre + T5);
            double e = 0.0;
            for (const float v : t)
                e += static_cast<double>(v) * v;
            if (e > 1e-20)
            {
                const auto scale = static_cast<float>(1.0 / std::sqrt(e));
                for (float& v : t)
                    v *= scale;
                model.templateValues = std::move(t);
                model.templateRate = rate;
            }
            result.f0 = estimateF0(avg.data() + pre, static_cast<std::int32_t>(avg.size()) - pre,
                                   rate, 40.0, 1000.0);
            model.f0 = static_cast<float>(result.f0);
        }
    }

    // 20. Scores.
    if (model.valid)
        for (std::size_t i = 0; i < captures.size(); ++i)
            if (hasFeatures(captures[i]))
                result.scores[i] =
                    static_cast<float>(fingerprintScore(model, captures[i].features));

    result.ok = true;
    return result;
}

} // namespace PalvoroNQ

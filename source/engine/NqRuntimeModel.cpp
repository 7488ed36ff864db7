#include "engine/NqRuntimeModel.h"

#include "engine/DspHelpers.h"
#include "engine/HitFingerprint.h"
#include "engine/WindowedSinc.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace PalvoroNQ
{

void prepareTemplate(PreparedTemplate& p, const std::vector<float>& t, double rate)
{
    p.length = static_cast<std::int32_t>(t.size());
    p.rate = rate;
    for (int k = 0; k < kTemplateShiftCount; ++k)
    {
        std::vector<float> c = k == 0 ? t : sincShiftBuffer(t, k / 8.0, p.length);
        double energy = 0.0;
        for (float v : c)
            energy += static_cast<double>(v) * v;
        // Values 3 and 4 have energy 25, so the scale is 0.2 and the copy becomes 0.6 and 0.8.
        // Zero, NaN or infinite energy would make the scale useless, hence the zero fill.
        if (energy > 0.0 && std::isfinite(energy))
        {
            const auto scale = static_cast<float>(1.0 / std::sqrt(energy));
            for (float& v : c)
                v *= scale;
        }
        else
            std::fill(c.begin(), c.end(), 0.0f);
        p.shifted[static_cast<std::size_t>(k)] = std::move(c);
    }
}

namespace
{

std::int32_t windowForRate(const LearnedModel& m, double fs) noexcept
{
    // Written as a negated comparison so that a NaN rate is refused too.
    if (!(m.sampleRate > 0.0) || m.fingerprintWindow <= 0)
        return 0;
    // Keeps the window's duration: 441 samples at 44,100 Hz become 480 at 48,000 Hz.
    const double w = std::round(m.fingerprintWindow * fs / m.sampleRate);
    if (!(w > 0.0)) // also NaN
        return 0;
    // Converting a double beyond the int32 range is undefined, so large or infinite results stop
    // at the maximum.
    return w >= static_cast<double>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(w);
}

} // namespace

std::unique_ptr<NqRuntimeModel> runtimeModelForRate(const LearnedModel& m, double fs,
                                                    std::uint64_t g)
{
    auto r = std::make_unique<NqRuntimeModel>();
    r->model = m;
    r->generation = g;
    r->windowAtRate = windowForRate(m, fs);
    const std::vector<float>& t = m.templateValues;
    // The model, generation and window are already set, so a result without a template can still
    // score by fingerprint.
    if (t.empty() || !(m.templateRate > 0.0) || t.size() > kMaxTemplateValues ||
        !std::isfinite(fs) || !(fs > 0.0))
        return r;
    std::vector<float> atRate;
    // Rates this close count as equal, and the template is used without passing through the
    // resampler.
    if (std::fabs(m.templateRate - fs) >= 1e-6)
    {
        // Checked before resampling: the engine's alignment buffers assume a short template.
        if (resampledLength(t.size(), m.templateRate, fs) > kMaxTemplateValues)
            return r;
        atRate = resampleWindowedSinc(t, m.templateRate, fs, 32, 9.0, 0.96);
        if (atRate.empty())
            return r;
    }
    else
        atRate = t;
    prepareTemplate(r->preparedTemplate, atRate, fs);
    r->templateOnset = estimateOnset(atRate, fs);
    return r;
}

ParsedModelBlobs parseModelBlobs(std::span<const std::uint8_t> fprt,
                                 std::span<const std::uint8_t> tmpl)
{
    ParsedModelBlobs p;
    // Both readers fill the same model, so the steps below switch off the part whose reader failed
    // or had no bytes.
    p.fingerprintOk = !fprt.empty() && readFingerprint(fprt, p.model);
    p.templateOk = !tmpl.empty() && readTemplate(tmpl, p.model);
    if (!p.fingerprintOk)
        p.model.valid = false;
    if (!p.templateOk)
        p.model.templateValues.clear();
    return p;
}

void pushRuntimeModel(NqModelMailbox& box, std::unique_ptr<NqRuntimeModel> model)
{
    box.push(model.release());
}

void freeRetiredModels(NqModelMailbox& box)
{
    box.freeRetired();
}

void drainModelMailbox(NqModelMailbox& box)
{
    box.drain();
}

double fingerprintScore(const LearnedModel& m, const HitFeatures& x) noexcept
{
    if (!m.valid)
        return 0.0;
    if (m.hasBleed)
    {
        // Each class compares a hit not heard in some bands by the sound of the bands it was
        // heard in: a drum struck while it still rings loses its lows to the ringing.
        auto ll = [&x](const ComponentStats& c)
        {
            const double offset = maskedBandsOffset(x, c.mean);
            double sum = 0.0;
            for (std::size_t b = 0; b < kHitBandCount; ++b)
            {
                const double s = std::max(static_cast<double>(c.sd[b]), 3.0);
                const double z = (static_cast<double>(x[b]) - offset - c.mean[b]) / s;
                sum += -std::log(s) - 0.5 * z * z;
            }
            return sum;
        };
        return (ll(m.target) - ll(m.bleed)) / static_cast<double>(kHitBandCount);
    }
    // A stroke struck in the drum's own ringing, not heard in its lows, is judged by the bands it
    // was heard in, lined up with the drum's mean there, when it has the drum's sound there (as
    // close as the drum's own hits come to each other): what the ringing hid is no evidence. A
    // snare struck in the kick's ringing lies further from the kick even in the bands left.
    std::optional<std::array<bool, kHitBandCount>> heard =
        heardBandsUnderRinging(x, m.target.mean);
    if (heard && !(heardBandsDistance(x, m.target.mean, *heard) < kOtherInstrumentDb / 2.0))
        heard.reset();
    const double offset = heard ? heardBandsOffset(x, m.target.mean, *heard) : 0.0;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t b = 0; b < kHitBandCount; ++b)
    {
        if (heard && !(*heard)[b])
            continue;
        const double z = (static_cast<double>(x[b]) - offset - m.target.mean[b]) /
                         std::max(static_cast<double>(m.target.sd[b]), 3.0);
        sum += z * z;
        ++count;
    }
    return -std::sqrt(sum / static_cast<double>(count));
}

double scoreThreshold(const LearnedModel& m, double r) noexcept
{
    const double x = r > 0.0 ? std::min(r, 1.0) : 0.0; // NaN counts as 0
    // With bleed the range is -1 to 1, without it -5 to -1. At r = 0.5 the thresholds are 0 and
    // -3.
    return m.hasBleed ? 2.0 * x - 1.0 : -1.0 - 4.0 * (1.0 - x);
}

namespace
{

bool rateUsable(double fs) noexcept
{
    return std::isfinite(fs) && fs > 0.0;
}

// Samples in `seconds`, rounded, clamped into the int64 range worth indexing with.
std::int64_t roundedSamples(double value) noexcept
{
    // The argument is already in samples. NaN and magnitudes from 4e18 up give 0, not a limit,
    // which keeps llround() within its range.
    if (!(std::fabs(value) < 4.0e18))
        return 0;
    return static_cast<std::int64_t>(std::llround(value));
}

} // namespace

std::int32_t defaultFingerprintLength(double fs, std::int64_t lookahead) noexcept
{
    if (!rateUsable(fs))
        return 0;
    const std::int64_t top = static_cast<std::int64_t>(0.04 * fs);
    // At 48,000 Hz a lookahead of 480 is 10 ms, which leaves 7.5 ms or 360 samples. A lookahead
    // under 2.5 ms goes negative and is clamped to 0.
    const std::int64_t n = roundedSamples((static_cast<double>(lookahead) / fs - 0.0025) * fs);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        n, 0, std::min<std::int64_t>(top, std::numeric_limits<std::int32_t>::max())));
}

std::int32_t effectiveFingerprintWindow(const NqRuntimeModel* m, double fs,
                                        std::int64_t lookahead) noexcept
{
    if (m != nullptr && m->windowAtRate > 0)
        return m->windowAtRate;
    return defaultFingerprintLength(fs, lookahead);
}

bool modelWindowFits(const NqRuntimeModel* m, double fs, std::int64_t lookahead) noexcept
{
    if (m == nullptr || lookahead <= 0 || !rateUsable(fs))
        return false;
    const std::int32_t c = effectiveFingerprintWindow(m, fs, lookahead);
    // The samples the fingerprint reads (at least 16), as the hit analysis counts them.
    const std::int64_t count = fingerprintWindow(c).count;
    // Holds back 1.5 ms of the lookahead: at 48,000 Hz, 72 of 480 samples, so up to 408 may be
    // read.
    const std::int64_t room = std::max<std::int64_t>(0, lookahead - roundedSamples(0.0015 * fs));
    // The test on c is needed because the count is at least 16 even for a window of 0.
    return c > 0 && count <= room;
}

bool modelScoringActive(const NqRuntimeModel* m, double fs, std::int64_t lookahead,
                        double bleedRejection) noexcept
{
    return m != nullptr && m->model.valid && bleedRejection > 0.0 &&
           modelWindowFits(m, fs, lookahead);
}

bool modelScoringBlocked(const NqRuntimeModel* m, double fs, std::int64_t lookahead,
                         double bleedRejection) noexcept
{
    // Differs from modelScoringActive() only in the last term, so the two are never true together.
    // Both are false for a null or invalid model or with rejection at 0.
    return m != nullptr && m->model.valid && bleedRejection > 0.0 &&
           !modelWindowFits(m, fs, lookahead);
}

} // namespace PalvoroNQ

/*
 * Packs a LearnedModel into two byte blobs and reads them back, the fingerprint separately from
 * the template. Each reader parses into locals, checks sizes, rates and finiteness, and only then
 * assigns its own part of the model, so the two can be read in either order. The field order in a
 * writer and its reader must stay identical.
 */
#include "model/LearnedModel.h"

#include "core/StateContainer.h"

#include <cmath>

namespace PalvoroNQ
{

namespace
{

// Writes the count, 18 means and 18 deviations: 4 + 72 + 72 = 148 bytes. getStats reads the same
// order.
void putStats(StateWriter& w, const ComponentStats& c)
{
    w.putU32(static_cast<std::uint32_t>(c.count));
    for (float v : c.mean)
        w.putF32(v);
    for (float v : c.sd)
        w.putF32(v);
}

bool allFinite(const HitFeatures& f) noexcept
{
    for (float v : f)
        if (!std::isfinite(v))
            return false;
    return true;
}

bool getStats(StateReader& r, ComponentStats& c)
{
    r.getI32(c.count);
    for (float& v : c.mean)
        r.getF32(v);
    for (float& v : c.sd)
        r.getF32(v);
    // The single reads above are not checked one by one; the reader's ok() state covers them all
    // here.
    return r.ok() && allFinite(c.mean) && allFinite(c.sd);
}

} // namespace

bool modelRateUsable(double rate) noexcept
{
    return rate >= kMinModelRate && rate <= kMaxModelRate; // false for NaN
}

std::vector<std::uint8_t> writeFingerprint(const LearnedModel& m)
{
    StateWriter w;
    w.reserve(kFingerprintBlobSize);
    w.putU32(kFingerprintBlobVersion);
    w.putF64(m.sampleRate);
    w.putU32(static_cast<std::uint32_t>(m.fingerprintWindow));
    w.putU32(kModelBandCount);
    // Writes 17 band edges for 16 bands, spaced evenly in ratio: i = 0 gives 40 Hz, 8 gives 800 Hz
    // and 16 gives 16000 Hz.
    for (int i = 0; i <= static_cast<int>(kModelBandCount); ++i)
        w.putF32(static_cast<float>(40.0 * std::pow(400.0, i / 16.0)));
    // One bit per flag: a valid model with coupling but no bleed stores 1 + 4 = 5.
    w.putU32((m.valid ? 1u : 0u) | (m.hasBleed ? 2u : 0u) | (m.hasCoupling ? 4u : 0u));
    putStats(w, m.target);
    putStats(w, m.bleed);
    w.putF32(m.coupling);
    w.putF32(m.f0);
    w.putF32(m.release);
    return w.take();
}

std::vector<std::uint8_t> writeTemplate(const LearnedModel& m)
{
    StateWriter w;
    w.reserve(12 + 4 * m.templateValues.size());
    w.putF64(m.templateRate);
    w.putU32(static_cast<std::uint32_t>(m.templateValues.size()));
    for (float v : m.templateValues)
        w.putF32(v);
    return w.take();
}

bool readFingerprint(std::span<const std::uint8_t> bytes, LearnedModel& model)
{
    StateReader r(bytes);
    std::uint32_t version = 0, bands = 0, flags = 0;
    double rate = 0.0;
    std::int32_t window = 0;
    if (!r.getU32(version) || version != kFingerprintBlobVersion || !r.getF64(rate) ||
        !r.getI32(window) || !r.getU32(bands) || bands != kModelBandCount)
        return false;
    // The stored edges are passed over, not compared; the band count above is what must match.
    r.skip(4 * (kModelBandCount + 1));
    r.getU32(flags);
    ComponentStats target, bleed;
    const bool targetOk = getStats(r, target);
    // The bleed block is part of the layout even when its flag is clear, so it is read, and must
    // be finite, in either case.
    const bool bleedOk = getStats(r, bleed);
    float coupling = 0.0f, f0 = 0.0f, release = 0.0f;
    r.getF32(coupling);
    r.getF32(f0);
    r.getF32(release);
    // Non-finite statistics would make every hit fail its score; non-finite coupling every veto.
    if (!r.ok() || !targetOk || !bleedOk || !modelRateUsable(rate) || !std::isfinite(coupling) ||
        !std::isfinite(f0) || !std::isfinite(release))
        return false;

    model.sampleRate = rate;
    model.fingerprintWindow = window;
    model.valid = (flags & 1u) != 0;
    model.hasBleed = (flags & 2u) != 0;
    model.hasCoupling = (flags & 4u) != 0;
    model.target = target;
    model.bleed = bleed;
    model.coupling = coupling;
    model.f0 = f0;
    model.release = release;
    return true;
}

bool readTemplate(std::span<const std::uint8_t> bytes, LearnedModel& model)
{
    StateReader r(bytes);
    double rate = 0.0;
    std::uint32_t n = 0;
    // The count is checked against the bytes left before the vector is allocated, so a damaged
    // count cannot request memory for values that are not there. A rate of 0 is refused as well.
    if (!r.getF64(rate) || !r.getU32(n) || n > kMaxTemplateValues || !modelRateUsable(rate) ||
        r.remaining() < 4 * static_cast<std::size_t>(n))
        return false;
    std::vector<float> values(n);
    for (float& v : values)
        if (!r.getF32(v) || !std::isfinite(v))
            return false;
    model.templateRate = rate;
    model.templateValues = std::move(values);
    return true;
}

} // namespace PalvoroNQ

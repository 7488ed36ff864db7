// The result of a Learn run in storable form, and its two blobs: the fingerprint blob ("fprt",
// state chunk FPRT, 400 bytes) and the template blob ("tmpl", chunk TMPL). Saved projects hold
// these bytes: the layouts below are a format.
#pragma once

#include "model/HitFeatures.h"

#include <cstdint>
#include <span>
#include <vector>

namespace PalvoroNQ
{

// One Gaussian per feature, in HitFeatures order.
struct ComponentStats
{
    HitFeatures mean{};
    HitFeatures sd{};
    std::int32_t count = 0;

    bool operator==(const ComponentStats&) const = default;
};

struct LearnedModel
{
    double sampleRate = 48000.0;        // rate at which the captures were analysed
    std::int32_t fingerprintWindow = 0; // feature window in samples at sampleRate
    bool valid = false;                 // the statistics can score hits
    bool hasBleed = false;              // `bleed` is present
    bool hasCoupling = false;           // `coupling` is present
    ComponentStats target;              // the drum
    ComponentStats bleed;               // all zero when absent
    float coupling = 0.0f;              // dB, median (hit level - sidechain level) of bleed hits
    float f0 = 0.0f;                    // Hz, 0 when unknown
    float release = 0.0f;               // ms, 0 when unknown
    double templateRate = 0.0;          // rate of templateValues, 0 without a template
    std::vector<float> templateValues;  // 5 ms onset waveform, unit energy; may be empty

    bool operator==(const LearnedModel&) const = default;
};

inline constexpr std::size_t kFingerprintBlobSize = 400;
inline constexpr std::uint32_t kFingerprintBlobVersion = 1;
inline constexpr std::uint32_t kModelBandCount = 16;
// Template values a blob may hold, and that a prepared template may have after resampling.
inline constexpr std::uint32_t kMaxTemplateValues = 65536;
// Rates a stored model may claim. Anything else is a damaged blob, and would make the template
// resampling ask for absurd amounts of memory.
inline constexpr double kMinModelRate = 1000.0;
inline constexpr double kMaxModelRate = 1000000.0;

bool modelRateUsable(double rate) noexcept;

// The 400-byte fingerprint blob (everything but the template).
std::vector<std::uint8_t> writeFingerprint(const LearnedModel& model);
// templateRate, the value count and the values.
std::vector<std::uint8_t> writeTemplate(const LearnedModel& model);

// Reads the fingerprint part into `model`, leaving its template alone. Fails, changing nothing,
// on a short blob, another version or band count, a rate outside 1 kHz..1 MHz, or statistics,
// coupling, f0 or release that are not finite. Bytes after the 400th are ignored.
bool readFingerprint(std::span<const std::uint8_t> bytes, LearnedModel& model);
// Reads the template part into `model`, leaving the fingerprint part alone. Fails, changing
// nothing, on more than 65,536 values, a rate outside 1 kHz..1 MHz, a short blob or values that
// are not finite.
bool readTemplate(std::span<const std::uint8_t> bytes, LearnedModel& model);

} // namespace PalvoroNQ

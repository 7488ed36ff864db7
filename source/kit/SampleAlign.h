#pragma once

// The alignment of a kit's sample to the learned template: the position in the prepared data
// that must sound exactly on a hit's onset, and the sample's polarity against the drum. Runs on
// the kit loader's thread; the model is shared read-only.

#include "engine/NqRuntimeModel.h"
#include "engine/NqSampleData.h"

#include <cstdint>
#include <span>

namespace PalvoroNQ
{

struct SampleAlignment
{
    double offset = 0.0;       // samples into the data
    std::int32_t polarity = 0; // +1, -1, or 0 when no template match decided it
    double correlation = 0.0;  // best normalised correlation, 0 without a search
};

// Length at least 9 and all eight shifted copies present.
bool isTemplateUsable(const PreparedTemplate& prepared) noexcept;

// The fractional lag in [lagLow - 1, lagHigh + 1] where the template best matches `signal`
// (normalised correlation, coarse over whole lags, then eighths of a sample with a parabolic
// refinement), searching only windows inside [lower, upper]. `score` gets the correlation of
// the result; an unusable template or an empty lag range gives score 0 and `centre`.
double correlateWithTemplate(std::span<const float> signal, std::int64_t lagLow,
                             std::int64_t lagHigh, const PreparedTemplate& prepared,
                             std::int64_t lower, std::int64_t upper, double& score,
                             double centre) noexcept;

// Without a model (or a usable template) the offset is the sample's onset and the polarity 0.
// With one, the template is searched within 3 ms of the onset-based guess in both polarities;
// a match of at least 0.3 sets offset and polarity (the upright match wins a tie), a weaker one
// keeps the guess (onset - template onset) with polarity 0.
SampleAlignment alignSampleToTemplate(const NqSampleData& sample, const NqRuntimeModel* model);

} // namespace PalvoroNQ

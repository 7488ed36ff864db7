// The drum's onset template: the captured waveforms of the drum hits, each aligned to sub-sample
// precision by its fractional onset and then by cross-correlation against the running average,
// averaged into one waveform whose onset lies at index `pre`. User-interface thread (the learn
// analysis); allocates.
#pragma once

#include "protocol/NqLearnCapture.h"

#include <cstdint>
#include <vector>

namespace PalvoroNQ
{

// `length` values with the onsets at index pre; empty when no capture holds preRoll + length -
// pre samples. A capture with a sample that is not finite is left out. Capture fields are read
// through their safe bounds (see learnCaptureSampleCount).
std::vector<float> alignHitsToTemplate(const std::vector<const NqLearnCapture*>& captures,
                                       std::int32_t pre, std::int32_t length, double rate);

// average[j] = sum of waveform[j] / K, added waveform by waveform in order.
void averageWaveforms(const std::vector<std::vector<float>>& waveforms, std::int32_t length,
                      std::vector<float>& average);

// Sum over m = start .. start + window - 1 of average[m] * w[m + shift], over the root of the
// waveform's energy on the same span (values outside the waveform are 0); 0 without energy.
double templateCorrelation(const std::vector<float>& average, const std::vector<float>& waveform,
                           std::int32_t start, std::int32_t window, std::int32_t shift);

// A capture's fields as the analysis may use them: the count within 0..4096, the pre-roll
// within 0..count, a fraction outside 0..1 (or not finite) as 0.
std::int32_t learnCaptureSampleCount(const NqLearnCapture& capture) noexcept;
std::int32_t learnCapturePreRoll(const NqLearnCapture& capture) noexcept;
double learnCaptureFraction(const NqLearnCapture& capture) noexcept;

} // namespace PalvoroNQ

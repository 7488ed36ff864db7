#pragma once

#include "model/NqSettings.h"
#include "model/ParamTable.h"

#include <atomic>
#include <span>

// The settings record to and from the parameters' normalized values.
namespace PalvoroNQ
{
// Builds the settings from the 136 normalized values, indexed by paramIndexFor. Runs on the
// audio thread: no allocation, no locks (the parameter table must exist already, which the
// processor's construction ensures).
NqSettings settingsFromParameters(std::span<const float, kParamCount> values) noexcept;
// The same from the processor's relaxed atomic values.
NqSettings settingsFromParameters(std::span<const std::atomic<float>, kParamCount> values) noexcept;

// The normalized value of parameter `id` that the settings field stands for; 0 for an invalid id.
double settingsToNormalized(const NqSettings& settings, ParamID id) noexcept;

// The default normalized value of parameter `id` (of a default NqSettings).
double defaultNormalized(ParamID id) noexcept;
} // namespace PalvoroNQ

#pragma once

#include <cstdint>

namespace PalvoroNQ
{
// The number of sound layers (A to D): the settings record, the voices and the parameter table
// are all built around it.
inline constexpr int32_t kLayerCount = 4;
} // namespace PalvoroNQ

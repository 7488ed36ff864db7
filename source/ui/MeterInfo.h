#pragma once

// The page's two reads of the instance: the meter object built from a hand-over of the
// controller's meter accumulation, and the information object (meta record, learned model, the
// four layer slots, preset, selection and settings).

#include "plugin/MeterSnapshot.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace PalvoroNQ
{

class PalvoroNQController;

// `armed`: 1 armed, 0 not armed, -1 unknown.
nlohmann::json nqMetersJson(const MeterSnapshot& meters, std::int32_t armed);
// Takes the controller's meter snapshot (it is then empty) and answers its meter object.
nlohmann::json getNqMeters(PalvoroNQController& controller);

// Texts that came from outside (projects, presets, kit files, the profile folder) are answered
// with U+FFFD in place of bytes that are not UTF-8, so that the answer can always be sent; the
// stored values are left as they are.
nlohmann::json getNqInfo(PalvoroNQController& controller);

} // namespace PalvoroNQ

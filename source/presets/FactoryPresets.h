#pragma once

// The built-in presets. None ships as a file: each is the default settings record changed by a
// few assignments, written as an ordinary preset file into a category folder of the presets
// folder on first use. A marker file holds the generation installed, so that a later version
// adds its new presets once without restoring deleted ones or overwriting changed ones.

#include "model/NqSettings.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>

namespace PalvoroNQ
{

inline constexpr std::int32_t kFactoryPresetVersion = 2;
inline constexpr const char* kFactoryPresetMarker = ".factory-presets";
// The format version the preset writer writes; version 1 had no gate parameters.
inline constexpr std::int32_t kPresetFormatVersion = 2;

struct FactoryPreset
{
    const char* category; // its folder in the presets folder
    const char* name;     // its file name without the extension
    NqSettings settings;
    std::int32_t sinceVersion = 1; // the factory-preset version that introduced it
};

// The default settings changed by `modify`.
FactoryPreset makeFactoryPreset(const char* category, const char* name,
                                const std::function<void(NqSettings&)>& modify);

// The eleven presets in listing order.
std::vector<FactoryPreset> factoryPresets();

// The builders the presets are composed of.
void setDetectorBand(NqSettings& s, double highPassHz, double lowPassHz);
// Both reset the layer to the Sample-layer defaults first, and set Hold to 0 ms (not Full) and
// Decay to its time (not Natural); a tone layer chokes, a noise layer does not.
void setToneLayer(NqSettings& s, int layer, double startHz, double endHz, double pitchTimeMs,
                  double decayMs, double levelDb, double drive);
void setNoiseLayer(NqSettings& s, int layer, double freqHz, double widthOct, double click,
                   double decayMs, double levelDb);
// All four layers off, the gate on with its full range and ring hold.
void setGate(NqSettings& s, double holdMs, double releaseMs);

// The parameter lines of a preset from a settings record, in file order; format version 1 or
// less leaves out the gate (ids 400 to 405).
void writePresetParams(std::int32_t formatVersion, std::ostream& out, const NqSettings& settings);
// The header and the parameter lines of the current format.
void writePresetToStream(std::ostream& out, const NqSettings& settings);

// The version the marker in `folder` names; 0 when it is missing, unreadable, does not begin
// with a number or is negative.
std::int32_t installedFactoryVersion(const std::filesystem::path& folder);

// Installs what the marker says is missing (everything when forced).
void ensureFactoryPresets(const std::filesystem::path& folder, bool forced);
// Writes each preset newer than `installedVersion` whose file does not exist yet, then the
// marker, even when some could not be written.
void installFactoryPresets(const std::filesystem::path& folder, std::int32_t installedVersion);

} // namespace PalvoroNQ

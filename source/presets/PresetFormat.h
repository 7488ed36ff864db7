#pragma once

// The preset text format: which parameters a preset carries and in what order, how values and
// ids are written and read whatever locale the host set, how a kit line's reference names a kit
// layer or a single sample. Preset files are replaced as a whole with platform::replaceFile, so
// that no cut-short file is ever left in a preset's place.

#include "model/ParamIds.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace PalvoroNQ
{

inline constexpr const char* kPresetHeader = "# PalvoroNQ preset";
inline constexpr const char* kPresetExtension = ".palvoronqpreset";

// Every valid id but Bypass, Listen, Listen Match and the layers' Solo, in walk order: the
// order of a preset file and of the loaded-preset snapshot.
inline constexpr std::size_t kPresetParamCount = 129;
const std::array<ParamID, kPresetParamCount>& presetParamIds() noexcept;

// A normalized value with 9 significant digits in the shortest general notation (0.5,
// 0.333333333, 1, 1e-05), in the C locale.
std::string formatPresetValue(double value);

// The id of a parameter line: ASCII digits only (no blank, no sign), at most 4294967295; a
// larger number is refused rather than wrapped.
std::optional<ParamID> parsePresetId(std::string_view text) noexcept;

// A value as glibc's strtod reads it in the C locale, on every system: leading blanks skipped, anything after the number
// ignored, text without a number reads 0; "1e999" reads as infinity.
double parsePresetValue(const std::string& text) noexcept;

// A kit line's value split at its last '|', so that a '|' in a layer or file name survives.
struct KitLineValue
{
    std::string reference;
    std::string digest;
};
KitLineValue splitKitLineValue(std::string_view value);

// What a kit line's reference names. A kit path ends at the first '#' right after ".json" (in
// any case); else at the first '#' when the text before it names an existing file (resolved
// below the user folder). Anything else is a single sample, '#' characters and all.
struct KitReference
{
    bool isKit = false;
    std::string kitPath;   // kit layer only: the stored path of the kit file
    std::string layerName; // kit layer only
};
KitReference splitKitReference(std::string_view reference);

// The kit.json below the user folder's "kits" folder whose digest is `digest` (files of at most
// 16 MiB are hashed), or an empty path.
std::filesystem::path findKitFileByDigest(const std::string& digest);

} // namespace PalvoroNQ

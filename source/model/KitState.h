#pragma once

// The four layer slots (layers A to D) and their JSON text, the kit-state JSON that the controller
// sends to the processor, the processor stores in its state and the kit loader builds its kit
// from. Kit files use the same layer object.

#include "core/Utf8.h" // validUtf8, which the layer records' texts pass through

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PalvoroNQ
{

struct KitSampleRef
{
    std::string file;   // UTF-8; relative to the user folder with '/', or absolute; may be empty
    std::string sha256; // 64 lower-case hexadecimal digits, or empty
    std::uint64_t size = 0; // bytes; 0 means unknown
    double gainDb = 0.0;    // -60..24

    bool operator==(const KitSampleRef&) const = default;
};

struct KitZone
{
    std::int32_t velLow = 1;    // 1..127
    std::int32_t velHigh = 127; // velLow..127
    std::vector<KitSampleRef> samples;

    bool operator==(const KitZone&) const = default;
};

struct KitLayer
{
    bool present = false;
    std::string name;
    std::string kit;     // "<kit.json path relative to the user folder>#<layer name>", or empty
    bool random = false; // zone samples chosen at random rather than in turn
    double velocityCrossfade = 0.0; // 0..64
    std::vector<KitZone> zones;

    bool operator==(const KitLayer&) const = default;
};

inline constexpr std::size_t kKitSlotCount = 4;

// Slots 0 to 3 hold layers A to D.
using KitState = std::array<KitLayer, kKitSlotCount>;

inline constexpr double kMinSampleGainDb = -60.0;
inline constexpr double kMaxSampleGainDb = 24.0;
inline constexpr double kMaxVelocityCrossfade = 64.0;

// Reads a kit-state text into all four slots, which are emptied first. An empty text gives true
// and four empty slots; a text that is not a JSON object, or has a "version" above 1, gives false
// and four empty slots. Values of the wrong JSON type count as absent; never throws.
bool parseKitState(const std::string& text, KitState& out);

// The compact text of the four slots: raw UTF-8, keys in ascending byte order. Bytes that are not
// valid UTF-8 are written as U+FFFD.
std::string serializeKitState(const KitState& state);

// Reads one layer object into `out` (reset first) with the defaults, clamps and drop rules of the
// kit-state text. A value that is not an object leaves the slot empty.
void parseKitLayer(const nlohmann::json& value, KitLayer& out);

// One layer object, every field as stored; only bytes that are not valid UTF-8 are replaced (by
// U+FFFD), so that any dump of the result succeeds.
nlohmann::json serializeKitLayer(const KitLayer& layer);

} // namespace PalvoroNQ

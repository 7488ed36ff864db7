#pragma once

#include "model/ParamIds.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace PalvoroNQ
{

// How a parameter maps between the host's normalized value and its plain value.
enum class ParamKind : int32_t
{
    Linear = 0,
    Logarithmic = 1,
    Square = 2,
    List = 3,
    Integer = 4,
    Toggle = 5,
};

// A special value text at one end of the range.
enum class ParamTextStyle : int32_t
{
    Plain = 0,         // none
    OffAtMin = 1,      // "Off" at the bottom end
    OffAtMax = 2,      // "Off" at the top end
    FullAtMax = 3,     // "Full" at the top end
    NaturalAtMax = 4,  // "Natural" at the top end
    MinusInfAtMin = 5, // "-inf" at the bottom end
};

// The description of one parameter. A default-constructed ParamSpec (id 0) stands for an unknown
// id.
struct ParamSpec
{
    int32_t id = 0;
    std::string name;
    const char* unit = "";
    ParamKind kind = ParamKind::Linear;
    double min = 0.0;
    double max = 1.0;
    double defaultValue = 0.0; // plain; for a list the entry index
    int32_t count = 0;         // list entries; 0 for the other kinds
    int32_t precision = 1;     // decimals of the value text
    ParamTextStyle textStyle = ParamTextStyle::Plain;
    const char* const* listTexts = nullptr; // `count` static texts, or null
};

// ---- Ids ------------------------------------------------------------------------------------

// Dense index 0..135 of a parameter id (the table's order, which is also the walk order),
// -1 for an id that is not a parameter.
constexpr int32_t paramIndexFor(ParamID id) noexcept
{
    if (id >= 1 && id <= 3)
        return static_cast<int32_t>(id) - 1;
    if (id >= 100 && id <= 111)
        return static_cast<int32_t>(id) - 97;
    if (id >= 200 && id <= 212)
        return static_cast<int32_t>(id) - 185;
    if (id >= 300 && id <= 305)
        return static_cast<int32_t>(id) - 272;
    if (id >= 400 && id <= 405)
        return static_cast<int32_t>(id) - 270;
    if (id >= kLayerIdBase && id < kLayerIdBase + kLayerIdStride * kLayerCount)
    {
        const auto offset = static_cast<int32_t>(id - kLayerIdBase);
        const int32_t layer = offset / static_cast<int32_t>(kLayerIdStride);
        const int32_t slot = offset % static_cast<int32_t>(kLayerIdStride);
        if (slot < kLayerSlotCount)
            return 34 + kLayerSlotCount * layer + slot;
    }
    return -1;
}

constexpr bool isValidParamId(ParamID id) noexcept
{
    return paramIndexFor(id) >= 0;
}

// "A", "B", "C" or "D" for layers 0 to 3; "" for any other index.
const char* layerLetter(int32_t layer) noexcept;

constexpr ParamID layerParamId(int32_t layer, int32_t slot) noexcept
{
    return kLayerIdBase + kLayerIdStride * static_cast<ParamID>(layer) + static_cast<ParamID>(slot);
}

// True for an id inside a layer block; layer and slot are written only then.
bool decodeLayerParamId(ParamID id, int32_t& layer, int32_t& slot) noexcept;

// Listen, Listen Match, Sidechain Mode and every layer's Source and Solo.
bool isNonAutomatableParamId(ParamID id) noexcept;
// Listen, Listen Match and every layer's Solo: never restored from the processor's state.
bool isTransientParamId(ParamID id) noexcept;
// The ids that presets hold: every valid id but Bypass, Listen, Listen Match and the Solos.
bool isPresetParamId(ParamID id) noexcept;
// The ids a learn run sets: the detector (100 to 111) and Vel In Low/High (300, 301).
bool isLearnedParamId(ParamID id) noexcept;

// Every valid id in walk order: 1-3, 100-111, 200-212, 300-305, the four layer blocks, 400-405.
const std::array<ParamID, kParamCount>& paramIdsInWalkOrder() noexcept;

template <typename F> void forEachParamId(F&& function)
{
    for (const ParamID id : paramIdsInWalkOrder())
        function(id);
}

// ---- Table ----------------------------------------------------------------------------------

// Builds the description of one id from the table rows; the default ParamSpec for an invalid id.
ParamSpec paramSpecFor(ParamID id);

// The 136 ParamSpecs in dense-index order, built on the first call (thread-safe) and never changed.
const std::array<ParamSpec, kParamCount>& paramSpecTable();

// The table entry of a valid id, else a shared default-constructed ParamSpec (id 0). Does not
// allocate once the table exists, so the audio thread may call it.
const ParamSpec& findParamSpec(ParamID id) noexcept;

// ---- Normalized values ----------------------------------------------------------------------

// 1 above 1, x within 0..1, else 0 (so a not-a-number gives 0).
constexpr double clamp01(double x) noexcept
{
    return x > 1.0 ? 1.0 : (x >= 0.0 ? x : 0.0);
}

constexpr int32_t clampInt(int32_t v, int32_t lo, int32_t hi) noexcept
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The top and bottom ends of a normalized range, as the value texts and settings see them.
constexpr bool isNormalizedOn(double x) noexcept
{
    return x >= 0.999999999;
}
constexpr bool isNormalizedOff(double x) noexcept
{
    return !(x > 1e-9);
}

// ---- Mapping and value texts ----------------------------------------------------------------

// Plain value to normalized 0..1; a value outside the range (or not a number) is limited first.
double specToNormalized(const ParamSpec& spec, double plain) noexcept;
// Normalized value (limited to 0..1 first) to plain value.
double specToPlain(const ParamSpec& spec, double normalized) noexcept;

// The value text of a continuous parameter, without its unit: the end texts of its style, else
// the plain value with `precision` decimals. Writes at most `size` bytes including the end
// zero and returns the text's length; does not allocate.
std::size_t formatParamValue(const ParamSpec& spec, double normalized, char* out,
                             std::size_t size) noexcept;
std::string formatParamValue(const ParamSpec& spec, double normalized);

} // namespace PalvoroNQ

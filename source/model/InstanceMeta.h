#pragma once

// The small record every instance carries beside its parameters: drum type, label, humanise
// seed and keep-detection flag. Its binary form is the payload of the processor's META chunk
// and of the "meta" attribute of the controller's meta message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace PalvoroNQ
{

struct InstanceMeta
{
    std::int32_t drumType = 0; // 0..7, see DrumType
    std::string label;         // UTF-8
    std::uint64_t seed = 0;    // humanise seed
    bool keepDetection = false;

    bool operator==(const InstanceMeta&) const = default;
};

enum class DrumType : std::int32_t
{
    Other = 0,
    Kick = 1,
    Snare = 2,
    Tom1 = 3,
    Tom2 = 4,
    Tom3 = 5,
    Tom4 = 6,
    Tom5 = 7,
};

inline constexpr std::int32_t kDrumTypeCount = 8;
// A stored record may hold a label up to this long; a longer one makes the record unreadable.
inline constexpr std::size_t kMaxStoredLabelBytes = 1024;
// The page sets labels up to this long.
inline constexpr std::size_t kMaxLabelBytes = 64;

// What choosing a drum type gives MIDI Note, Detect HP and Detect LP. The row of "Other" holds
// those parameters' defaults; choosing it changes no parameter.
struct DrumTypeInfo
{
    const char* name;
    std::int32_t midiNote;
    double detectHighPassHz;
    double detectLowPassHz;
};

// Below 0 gives 0, above 7 gives 7.
constexpr std::int32_t clampDrumType(std::int32_t type)
{
    return type < 0 ? 0 : (type >= kDrumTypeCount ? kDrumTypeCount - 1 : type);
}

// The row for `type`; any value outside 1..7 gives the row of "Other".
const DrumTypeInfo& drumTypeInfo(std::int32_t type);

// The first kMaxLabelBytes bytes of `text`, cut back to the start of a UTF-8 character so that
// a label never ends inside one.
std::string limitLabel(std::string_view text);

// drumType (int32 bits), label (length + bytes), seed low, seed high, keep flag: 17 + n bytes.
std::vector<std::uint8_t> writeInstanceMeta(const InstanceMeta& meta);

// Fills `meta` from the binary form. A record cut inside the label or the seed, or with a label
// over kMaxStoredLabelBytes, returns false and leaves `meta` unchanged. A missing keep byte reads
// as false; the drum type is clamped; bytes after the keep byte are ignored.
bool readInstanceMeta(const std::uint8_t* data, std::size_t size, InstanceMeta& meta);
inline bool readInstanceMeta(std::span<const std::uint8_t> bytes, InstanceMeta& meta)
{
    return readInstanceMeta(bytes.data(), bytes.size(), meta);
}

} // namespace PalvoroNQ

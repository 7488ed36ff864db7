#pragma once

// The record of the loaded preset that the controller keeps in its state chunk PRST: the name
// under which a preset was last loaded or saved, and the value each preset parameter had right
// after that. Taking the snapshot and loading presets belong to the preset files; this is only
// the payload.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace PalvoroNQ
{

inline constexpr std::size_t kMaxPresetNameBytes = 4096;
inline constexpr std::uint32_t kMaxPresetRecordEntries = 4096;

using PresetSnapshot = std::map<std::int32_t, float>;

// The name as a string, the entry count, then id and value of each entry in ascending id order.
// An empty record is 8 bytes.
std::vector<std::uint8_t> writeLoadedPresetRecord(const std::string& name,
                                                  const PresetSnapshot& snapshot);

// Replaces `name` and `snapshot` only when the name (at most 4096 bytes) and a count of at most
// 4096 read. Entries are read up to the first one that is cut short; entries whose id is no
// preset parameter or whose value is not finite are skipped, values clamped to 0..1, and a
// repeated id keeps its last value.
bool readLoadedPresetRecord(std::span<const std::uint8_t> bytes, std::string& name,
                            PresetSnapshot& snapshot);

} // namespace PalvoroNQ

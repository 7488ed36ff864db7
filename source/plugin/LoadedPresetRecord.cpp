/*
 * Writes a preset's name and parameter values to bytes and reads them back. Reading builds its
 * result in locals, so a refused record leaves the caller's values alone.
 */
#include "plugin/LoadedPresetRecord.h"

#include "model/ParamTable.h"
#include "core/StateContainer.h"

#include <cmath>
#include <utility>

namespace PalvoroNQ
{

std::vector<std::uint8_t> writeLoadedPresetRecord(const std::string& name,
                                                  const PresetSnapshot& snapshot)
{
    StateWriter writer;
    writer.putString(name);
    writer.putU32(static_cast<std::uint32_t>(snapshot.size()));
    for (const auto& [id, value] : snapshot)
    {
        writer.putU32(static_cast<std::uint32_t>(id));
        writer.putF32(value);
    }
    return writer.take();
}

bool readLoadedPresetRecord(std::span<const std::uint8_t> bytes, std::string& name,
                            PresetSnapshot& snapshot)
{
    StateReader reader(bytes);
    std::string readName;
    std::uint32_t count = 0;
    if (!reader.getString(readName, kMaxPresetNameBytes) || !reader.getU32(count) ||
        count > kMaxPresetRecordEntries)
        return false;
    PresetSnapshot readSnapshot;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::uint32_t id = 0;
        float value = 0.0f;
        // A cut record keeps the entries before the cut: with a count of 3 and bytes for two,
        // those two are read and the call still succeeds.
        if (!reader.getU32(id) || !reader.getF32(value))
            break;
        // Both fields are already consumed here, so skipping leaves the reader at the next entry.
        if (!isPresetParamId(id) || !std::isfinite(value))
            continue;
        readSnapshot[static_cast<std::int32_t>(id)] = static_cast<float>(clamp01(value));
    }
    name = std::move(readName);
    snapshot = std::move(readSnapshot);
    return true;
}

} // namespace PalvoroNQ

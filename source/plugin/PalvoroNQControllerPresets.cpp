// The controller's preset file operations: the current values and slots to a preset file and a
// preset file onto them, and the loaded-preset record.
#include "plugin/PalvoroNQController.h"

#include "kit/KitFile.h"
#include "kit/Sha256.h"
#include "platform/Files.h"
#include "model/ParamTable.h"
#include "core/UserFolder.h"
#include "presets/PresetFormat.h"

#include <cmath>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace PalvoroNQ
{

namespace fs = std::filesystem;
using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

// Far above any preset's size (about 1.4 KB); a larger file is no preset of ours.
constexpr std::uint64_t kMaxPresetFileBytes = 16ull * 1024 * 1024;

bool holdsLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

bool existsAsFile(const fs::path& path)
{
    if (path.empty())
        return false;
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The kit line of a slot, or nothing for a slot that plays no sample or whose reference could
// not be read back as one line.
bool kitLineFor(const KitLayer& slot, std::string& reference, std::string& digest)
{
    if (!slot.present || slot.zones.empty() || slot.zones.front().samples.empty())
        return false;
    const KitReference kit = slot.kit.empty() ? KitReference{} : splitKitReference(slot.kit);
    if (kit.isKit)
    {
        reference = slot.kit;
        std::uint64_t size = 0;
        digest.clear();
        if (!hashFile(resolveUserPath(kit.kitPath), digest, size))
            digest.clear();
    }
    else
    {
        // Also a kit reference that would read back as a sample path: the slot's sample then
        // comes back the way the reader can take it.
        const KitSampleRef& sample = slot.zones.front().samples.front();
        reference = sample.file;
        digest = sample.sha256;
    }
    if (holdsLineBreak(reference))
        return false;
    // A digest that could not be told apart from the reference is no digest.
    if (holdsLineBreak(digest) || digest.find('|') != std::string::npos)
        digest.clear();
    return true;
}

KitLayer singleSampleLayer(const std::string& reference, const std::string& digest)
{
    KitLayer layer;
    layer.present = true;
    layer.name = pathToUtf8(utf8ToPath(reference).stem());
    KitZone zone;
    zone.velLow = 1;
    zone.velHigh = 127;
    zone.samples.push_back({reference, digest, 0, 0.0});
    layer.zones.push_back(std::move(zone));
    return layer;
}

// The slot from the kit layer a reference names; false (slot untouched) when the kit cannot be
// found or read or has no layer of that name. A kit that moved is found by its digest.
bool applyKitLayer(const KitReference& reference, const std::string& digest, KitLayer& slot)
{
    fs::path path = resolveUserPath(reference.kitPath);
    if (!existsAsFile(path))
        path = digest.empty() ? fs::path() : findKitFileByDigest(digest);
    if (path.empty())
        return false;
    KitFile kit;
    std::string error;
    if (!readKitFile(path, kit, error))
        return false;
    bool found = false;
    for (const KitLayer& layer : kit.layers)
        if (layer.name == reference.layerName)
        {
            slot = layer;
            found = true;
        }
    return found;
}

} // namespace

void PalvoroNQController::takePresetSnapshot()
{
    presetSnapshot.clear();
    for (const ParamID id : presetParamIds())
        presetSnapshot[static_cast<std::int32_t>(id)] = static_cast<float>(getParamNormalized(id));
}

bool PalvoroNQController::writePresetFile(const std::string& path, const std::string& name)
{
    std::string text = std::string(kPresetHeader) + "\n";
    for (const ParamID id : presetParamIds())
        text += std::to_string(id) + "=" + formatPresetValue(getParamNormalized(id)) + "\n";
    for (std::size_t slot = 0; slot < kitState.size(); ++slot)
    {
        std::string reference, digest;
        if (kitLineFor(kitState[slot], reference, digest))
            text += std::string("kit.") + layerLetter(static_cast<std::int32_t>(slot)) + "=" +
                    reference + "|" + digest + "\n";
    }
    if (!platform::replaceFile(utf8ToPath(path), text, platform::LineEnds::platform))
        return false;
    loadedPresetName = name;
    takePresetSnapshot();
    return true;
}

bool PalvoroNQController::readPresetFile(const std::string& path, const std::string& name)
{
    // Read whole and only as a regular file: a pipe in a preset's place must not block the user
    // interface.
    std::vector<std::uint8_t> bytes;
    if (!readWholeFile(utf8ToPath(path), bytes, kMaxPresetFileBytes))
        return false;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    if (!std::getline(in, line))
        return false;

    bool applied = false;
    bool slotsChanged = false;
    do
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string::npos)
            continue;

        if (line.size() >= 4 && line.compare(0, 4, "kit.") == 0)
        {
            if (eq <= 4 || line[4] < 'A' || line[4] > 'D')
                continue;
            const KitLineValue value = splitKitLineValue(std::string_view(line).substr(eq + 1));
            // An empty line would make a slot whose sample names neither a file nor a digest.
            if (validUtf8(value.reference) != value.reference ||
                (value.reference.empty() && value.digest.empty()))
                continue;
            KitLayer& slot = kitState[static_cast<std::size_t>(line[4] - 'A')];
            const KitReference reference = splitKitReference(value.reference);
            if (!reference.isKit)
            {
                slot = singleSampleLayer(value.reference, value.digest);
                slotsChanged = true;
            }
            else if (applyKitLayer(reference, value.digest, slot))
                slotsChanged = true;
            continue;
        }

        const std::optional<ParamID> id = parsePresetId(std::string_view(line).substr(0, eq));
        if (!id || !isPresetParamId(*id) || (meta.keepDetection && isLearnedParamId(*id)))
            continue;
        const double value = parsePresetValue(line.substr(eq + 1));
        if (!std::isfinite(value))
            continue;
        setParamAndNotify(*id, clamp01(value));
        applied = true;
    } while (std::getline(in, line));

    if (slotsChanged)
        sendKit();
    if (!applied && !slotsChanged)
        return false;
    loadedPresetName = name;
    takePresetSnapshot();
    return true;
}

double PalvoroNQController::presetSnapshotValue(ParamID id)
{
    if (const auto it = presetSnapshot.find(static_cast<std::int32_t>(id));
        it != presetSnapshot.end())
        return it->second;
    if (Parameter* parameter = getParameterObject(id))
        return parameter->getInfo().defaultNormalizedValue;
    return 0.0;
}

void PalvoroNQController::clearPresetNameIfMatches(const std::string& name)
{
    if (name != loadedPresetName)
        return;
    loadedPresetName.clear();
    presetSnapshot.clear();
}

} // namespace PalvoroNQ

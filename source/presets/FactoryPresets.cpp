/*
 * Builds the presets in memory and writes the missing ones to disk. ensureFactoryPresets compares
 * the marker's version with the current one and, if it is behind, hands over to
 * installFactoryPresets, which walks the list from factoryPresets, turns each record into text and
 * writes the marker last. Each preset starts as a default record that its function changes through
 * the band, layer and gate builders. Those builders overwrite fields in place, so the order of
 * calls inside a preset matters.
 */
#include "presets/FactoryPresets.h"

#include "core/UserFolder.h"
#include "model/NqSettingsMapping.h"
#include "platform/Files.h"
#include "presets/PresetFormat.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace PalvoroNQ
{

namespace fs = std::filesystem;

namespace
{

// The marker holds one small number; a larger file is no marker of ours.
constexpr std::uint64_t kMarkerReadLimit = 4096;

// Returns a reference into the record, so edits land in it directly. The index is not checked;
// callers must pass a layer that exists.
NqLayerSettings& layerOf(NqSettings& s, int layer)
{
    return s.layers[static_cast<std::size_t>(layer)];
}

// What a tone or noise layer starts from: the defaults of a Sample layer, switched on, with a
// plain decay envelope.
NqLayerSettings& resetToSynthLayer(NqSettings& s, int layer, std::int32_t source, double decayMs,
                                   double levelDb)
{
    NqLayerSettings& l = layerOf(s, layer);
    // Replaces the whole layer, so anything set on it earlier is lost. Changes to single fields
    // must come after the builder call.
    l = layerDefaults(2);
    l.enabled = true;
    l.source = source;
    l.decayMs = decayMs;
    l.levelDb = levelDb;
    l.holdMs = 0.0;
    l.holdFull = false;
    l.decayNatural = false;
    return l;
}

void kickBand(NqSettings& s)
{
    // Leaves the MIDI note at its default, unlike the snare and tom versions.
    setDetectorBand(s, 30.0, 300.0);
}

void snareBand(NqSettings& s)
{
    // Sets only the high-pass edge; the low-pass edge keeps its default.
    s.midiNote = 38;
    s.detectHpHz = 150.0;
}

void tomBand(NqSettings& s)
{
    s.midiNote = 47;
    setDetectorBand(s, 80.0, 400.0);
}

} // namespace

FactoryPreset makeFactoryPreset(const char* category, const char* name,
                                const std::function<void(NqSettings&)>& modify)
{
    // Each preset starts at version 1; factoryPresets raises the later ones afterwards by their
    // position in the list.
    FactoryPreset preset{category, name, NqSettings{}, 1};
    // Called without a check: an empty function would throw std::bad_function_call here.
    modify(preset.settings);
    return preset;
}

void setDetectorBand(NqSettings& s, double highPassHz, double lowPassHz)
{
    s.detectHpHz = highPassHz;
    s.detectLpHz = lowPassHz;
}

void setToneLayer(NqSettings& s, int layer, double startHz, double endHz, double pitchTimeMs,
                  double decayMs, double levelDb, double drive)
{
    NqLayerSettings& l = resetToSynthLayer(s, layer, 1, decayMs, levelDb);
    l.toneStartHz = startHz;
    l.toneEndHz = endHz;
    l.pitchTimeMs = pitchTimeMs;
    l.toneDrive = drive;
    l.choke = true;
}

void setNoiseLayer(NqSettings& s, int layer, double freqHz, double widthOct, double click,
                   double decayMs, double levelDb)
{
    NqLayerSettings& l = resetToSynthLayer(s, layer, 2, decayMs, levelDb);
    l.noiseFreqHz = freqHz;
    l.noiseWidthOct = widthOct;
    l.click = click;
}

void setGate(NqSettings& s, double holdMs, double releaseMs)
{
    // Clears only the switches; the layers' other values stay as they were. A layer meant to sound
    // beside the gate has to be enabled after this call.
    for (NqLayerSettings& l : s.layers)
        l.enabled = false;
    s.gate = true;
    s.gateRangeDb = -90.0;
    s.gateRingHold = true;
    s.gateHoldMs = holdMs;
    s.gateReleaseMs = releaseMs;
}

std::vector<FactoryPreset> factoryPresets()
{
    std::vector<FactoryPreset> presets;
    presets.push_back(makeFactoryPreset("Kick", "Sub + Click", kickBand));
    presets.push_back(makeFactoryPreset("Kick", "Click Only",
                                        [](NqSettings& s)
                                        {
                                            kickBand(s);
                                            s.layers[0].enabled = false;
                                            setNoiseLayer(s, 1, 4000.0, 1.5, 0.7, 8.0, -8.0);
                                        }));
    presets.push_back(makeFactoryPreset("Kick", "Deep Sub",
                                        [](NqSettings& s)
                                        {
                                            kickBand(s);
                                            // Read by position: layer 0 starts at 90 Hz, ends at
                                            // 45 Hz with a pitch time of 60 ms, decays over 600
                                            // ms, and has a level of -4 dB and a drive of 0.2.
                                            setToneLayer(s, 0, 90.0, 45.0, 60.0, 600.0, -4.0, 0.2);
                                            s.layers[1].enabled = false;
                                        }));
    presets.push_back(makeFactoryPreset("Kick", "Replace",
                                        [](NqSettings& s)
                                        {
                                            s.mode = 1;
                                            kickBand(s);
                                            s.layers[2].enabled = true;
                                        }));
    presets.push_back(makeFactoryPreset("Snare", "Crack",
                                        [](NqSettings& s)
                                        {
                                            snareBand(s);
                                            setNoiseLayer(s, 0, 5000.0, 2.0, 0.6, 40.0, -8.0);
                                            s.layers[1].enabled = false;
                                        }));
    presets.push_back(makeFactoryPreset("Snare", "Fat Body",
                                        [](NqSettings& s)
                                        {
                                            snareBand(s);
                                            setToneLayer(s, 0, 215.0, 190.0, 20.0, 180.0, -8.0,
                                                         0.25);
                                            // Must follow setToneLayer, which turns choke on.
                                            s.layers[0].choke = false;
                                            setNoiseLayer(s, 1, 3500.0, 2.5, 0.3, 120.0, -14.0);
                                        }));
    presets.push_back(makeFactoryPreset("Toms", "Tone Reinforce",
                                        [](NqSettings& s)
                                        {
                                            tomBand(s);
                                            setToneLayer(s, 0, 135.0, 110.0, 30.0, 400.0, -8.0,
                                                         0.1);
                                            s.layers[1].enabled = false;
                                        }));
    presets.push_back(makeFactoryPreset("Utility", "MIDI Only",
                                        [](NqSettings& s)
                                        {
                                            s.layers[0].enabled = false;
                                            s.layers[1].enabled = false;
                                            s.midiOut = true;
                                            s.samplesLevelDb = -60.0;
                                        }));
    presets.push_back(makeFactoryPreset("Kick", "Drum Gate",
                                        [](NqSettings& s)
                                        {
                                            kickBand(s);
                                            s.detectBleedRejection = 0.25;
                                            setGate(s, 100.0, 100.0);
                                        }));
    // The name repeats across categories; the files stay apart because the category is their
    // folder.
    presets.push_back(makeFactoryPreset("Snare", "Drum Gate",
                                        [](NqSettings& s)
                                        {
                                            snareBand(s);
                                            s.detectBleedRejection = 0.25;
                                            setGate(s, 120.0, 150.0);
                                        }));
    presets.push_back(makeFactoryPreset("Toms", "Drum Gate",
                                        [](NqSettings& s)
                                        {
                                            tomBand(s);
                                            s.sidechainMode = 2;
                                            setGate(s, 300.0, 250.0);
                                        }));
    // Goes by position: entries 0 to 7 stay at version 1, and 8 to 10, the gate presets, become
    // version 2. A preset inserted further up would shift this border and give an old preset the
    // wrong version, so new ones belong at the end, with a version step of their own.
    for (std::size_t i = 8; i < presets.size(); ++i)
        presets[i].sinceVersion = 2;
    return presets;
}

void writePresetParams(std::int32_t formatVersion, std::ostream& out, const NqSettings& settings)
{
    for (const ParamID id : presetParamIds())
    {
        // Relies on the gate ids forming one unbroken range: any id placed between these two is
        // left out of version 1 as well.
        if (formatVersion <= 1 && id >= ParamIds::kGate && id <= ParamIds::kGateRingHold)
            continue;
        // Texts, not stream insertions: a host's global locale could group the digits.
        out << std::to_string(id) + '=' + formatPresetValue(settingsToNormalized(settings, id)) +
                   '\n';
    }
}

void writePresetToStream(std::ostream& out, const NqSettings& settings)
{
    out << kPresetHeader << '\n';
    writePresetParams(kPresetFormatVersion, out, settings);
}

std::int32_t installedFactoryVersion(const fs::path& folder)
{
    // Read only as a regular file: a pipe in its place must not block the caller.
    std::vector<std::uint8_t> bytes;
    // Version 0 makes each preset a candidate again, but the installer still leaves existing files
    // alone.
    if (!readWholeFile(folder / kFactoryPresetMarker, bytes, kMarkerReadLimit))
        return 0;
    const std::string text(bytes.begin(), bytes.end());
    char* end = nullptr;
    errno = 0;
    // Parsing stops at the first character that is not part of the number, so the "2" and newline
    // written by the installer read as 2.
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || value < 0)
        return 0;
    // A huge number is capped instead of wrapping to a negative one; when strtoll itself overflows
    // it returns LLONG_MAX, which ends up here too.
    return value > INT_MAX ? INT_MAX : static_cast<std::int32_t>(value);
}

void ensureFactoryPresets(const fs::path& folder, bool forced)
{
    // Forcing ignores the marker and counts as version 0, which brings back deleted presets but
    // does not overwrite files that are present.
    const std::int32_t installed = forced ? 0 : installedFactoryVersion(folder);
    // A marker from a later version, such as 3 against 2, also stops here and is not lowered.
    if (installed >= kFactoryPresetVersion)
        return;
    installFactoryPresets(folder, installed);
}

void installFactoryPresets(const fs::path& folder, std::int32_t installedVersion)
{
    for (const FactoryPreset& preset : factoryPresets())
    {
        // With version 1 installed, the first eight presets are skipped and just the three gate
        // presets go on, so a version 1 preset the user deleted stays deleted.
        if (preset.sinceVersion <= installedVersion)
            continue;
        const fs::path category = folder / preset.category;
        std::error_code ec;
        fs::create_directories(category, ec);
        // A folder that cannot be made costs only its own presets; the loop goes on with the rest.
        if (ec)
            continue;
        const fs::path file = category / (std::string(preset.name) + kPresetExtension);
        std::error_code statusError;
        // symlink_status looks at the link itself, so even a link with a missing target counts as
        // present and is kept. If the status cannot be read, the file counts as absent and the
        // write is tried.
        if (fs::exists(fs::symlink_status(file, statusError)))
            continue;
        std::ostringstream text;
        writePresetToStream(text, preset.settings);
        platform::replaceFile(file, text.str(), platform::LineEnds::platform);
    }
    // Written after the loop, so a run cut short leaves the old version in place and the next one
    // goes through the presets again, passing over files already there. Once it is written, a
    // preset that failed is not tried again unless forced.
    platform::replaceFile(folder / kFactoryPresetMarker,
                          std::to_string(kFactoryPresetVersion) + "\n",
                          platform::LineEnds::platform);
}

} // namespace PalvoroNQ

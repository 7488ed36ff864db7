/*
 * Holds the range, curve, default and text style of each parameter and answers questions about
 * ids. paramSpecFor sends an id to the layer rows or the global rows, which take their defaults
 * from default settings objects, then fills in the id and, for layers, the full name.
 * paramSpecTable runs this once over the walk order and keeps the result, and findParamSpec reads
 * from it. The walk order here and paramIndexFor must list the ids in the same sequence. The first
 * table access allocates, so it has to happen before the audio thread asks for a spec.
 */
#include "model/ParamTable.h"

#include "model/NqSettingsMapping.h"

namespace PalvoroNQ
{
namespace
{
// An entry's position is the plain value of its list parameter, and the array length becomes the
// entry count. Adding an entry therefore shifts what a normalized value means: 0.5 selects entry 2
// of 5, but entry 3 of 6.
const char* const kListenTexts[] = {"Mix", "Original", "Samples", "Detector", "Removed"};
const char* const kSlopeTexts[] = {"12 dB/oct", "24 dB/oct"};
const char* const kSidechainTexts[] = {"Off", "Key", "Veto"};
const char* const kModeTexts[] = {"Layer", "Replace"};
const char* const kSourceTexts[] = {"Sample", "Tone", "Noise"};

// Indexed by LayerSlot number, so the order must match those constants. A text left out at the end
// would compile as a null pointer, which paramSpecFor would then append to a string.
const char* const kLayerSuffixes[kLayerSlotCount] = {
    "Enabled",    "Source",      "Level",      "Pan",        "Tune",        "Attack",
    "Hold",       "Decay",       "HP",         "LP",         "Vel Range",   "Invert",
    "Nudge",      "Mute",        "Solo",       "Choke",      "Tone Start",  "Tone End",
    "Pitch Time", "Pitch Curve", "Tone Drive", "Noise Freq", "Noise Width", "Click"};

// Common base of the linear, logarithmic and square rows. The id stays 0 until paramSpecFor sets
// it, and defaultValue is in plain units, not normalized.
ParamSpec makeContinuousSpec(ParamKind kind, const char* name, const char* unit, double min,
                             double max, double defaultValue, int32_t precision,
                             ParamTextStyle style)
{
    ParamSpec s;
    s.name = name;
    s.unit = unit;
    s.kind = kind;
    s.min = min;
    s.max = max;
    s.defaultValue = defaultValue;
    s.count = 0;
    s.precision = precision;
    s.textStyle = style;
    s.listTexts = nullptr;
    return s;
}

ParamSpec makeLinearSpec(const char* name, const char* unit, double min, double max,
                         double defaultValue, int32_t precision,
                         ParamTextStyle style = ParamTextStyle::Plain)
{
    return makeContinuousSpec(ParamKind::Linear, name, unit, min, max, defaultValue, precision,
                              style);
}

ParamSpec makeLogSpec(const char* name, const char* unit, double min, double max,
                      double defaultValue, int32_t precision,
                      ParamTextStyle style = ParamTextStyle::Plain)
{
    return makeContinuousSpec(ParamKind::Logarithmic, name, unit, min, max, defaultValue, precision,
                              style);
}

ParamSpec makeSquareSpec(const char* name, const char* unit, double min, double max,
                         double defaultValue, int32_t precision,
                         ParamTextStyle style = ParamTextStyle::Plain)
{
    return makeContinuousSpec(ParamKind::Square, name, unit, min, max, defaultValue, precision,
                              style);
}

// Taking the array by reference lets N be deduced, so the count can't drift from the texts. Only
// the pointer is stored, so the array must outlive the spec, as the file-level arrays do.
template <std::size_t N>
ParamSpec makeListSpec(const char* name, const char* const (&texts)[N], int32_t defaultIndex)
{
    ParamSpec s;
    s.name = name;
    s.unit = "";
    s.kind = ParamKind::List;
    s.min = 0.0;
    s.max = static_cast<double>(N - 1);
    s.defaultValue = static_cast<double>(defaultIndex);
    s.count = static_cast<int32_t>(N);
    s.precision = 0;
    s.textStyle = ParamTextStyle::Plain;
    s.listTexts = texts;
    return s;
}

// Both bounds are included, and max - min + 1 values share the travel. The count stays 0 because
// specToPlain derives the number of values from the bounds.
ParamSpec makeIntSpec(const char* name, double min, double max, int32_t defaultValue)
{
    ParamSpec s;
    s.name = name;
    s.unit = "";
    s.kind = ParamKind::Integer;
    s.min = min;
    s.max = max;
    s.defaultValue = static_cast<double>(defaultValue);
    s.precision = 0;
    return s;
}

// The conversions test a toggle against 0.5 and don't use its bounds; 0 and 1 describe its range
// to other readers of the spec.
ParamSpec makeToggleSpec(const char* name, bool on)
{
    ParamSpec s;
    s.name = name;
    s.unit = "";
    s.kind = ParamKind::Toggle;
    s.min = 0.0;
    s.max = 1.0;
    s.defaultValue = on ? 1.0 : 0.0;
    s.precision = 0;
    return s;
}

// The ParamSpec of slot k of a layer, with an empty name; defaults from the layer's default
// settings.
ParamSpec layerSlotSpec(int32_t slot, const NqLayerSettings& d)
{
    using S = ParamTextStyle;
    // The rows leave the name empty because it depends on the layer; paramSpecFor adds it.
    switch (slot)
    {
    case LayerSlot::kEnabled:
        return makeToggleSpec("", d.enabled);
    case LayerSlot::kSource:
        return makeListSpec("", kSourceTexts, d.source);
    case LayerSlot::kLevel:
        return makeLinearSpec("", "dB", -60, 12, d.levelDb, 1);
    // The setting is a fraction and the parameter a percentage, so the default is scaled by 100: a
    // pan of 0.25 would be 25. Pitch Curve, Tone Drive and Click below do the same.
    case LayerSlot::kPan:
        return makeLinearSpec("", "%", -100, 100, d.pan * 100.0, 0);
    case LayerSlot::kTune:
        return makeLinearSpec("", "st", -24, 24, d.tuneSemitones, 2);
    case LayerSlot::kAttack:
        return makeSquareSpec("", "ms", 0, 50, d.attackMs, 1);
    // The settings keep "full" as a flag beside the time, while the parameter has only its top end
    // for it. A set flag becomes 2000, which maps to normalized 1 and reads "Full".
    case LayerSlot::kHold:
        return makeSquareSpec("", "ms", 0, 2000, d.holdFull ? 2000.0 : d.holdMs, 0, S::FullAtMax);
    // The same scheme as Hold: the natural decay takes the top end, 5000, and holdMs's counterpart
    // decayMs counts only when the flag is clear.
    case LayerSlot::kDecay:
        return makeLogSpec("", "ms", 5, 5000, d.decayNatural ? 5000.0 : d.decayMs, 0,
                           S::NaturalAtMax);
    // The high-pass is off at the bottom end and the low-pass below at the top end, the points
    // where each would let the whole 20 to 20000 range through.
    case LayerSlot::kHp:
        return makeLogSpec("", "Hz", 20, 20000, d.hpHz, 0, S::OffAtMin);
    case LayerSlot::kLp:
        return makeLogSpec("", "Hz", 20, 20000, d.lpHz, 0, S::OffAtMax);
    case LayerSlot::kVelRange:
        return makeLinearSpec("", "dB", 0, 48, d.velRangeDb, 1);
    case LayerSlot::kInvert:
        return makeToggleSpec("", d.invert);
    case LayerSlot::kNudge:
        return makeLinearSpec("", "ms", -5, 5, d.nudgeMs, 3);
    case LayerSlot::kMute:
        return makeToggleSpec("", d.mute);
    case LayerSlot::kSolo:
        return makeToggleSpec("", d.solo);
    case LayerSlot::kChoke:
        return makeToggleSpec("", d.choke);
    // A logarithmic range gives equal travel to equal frequency ratios: the middle of 20 to 2000
    // is 200 Hz.
    case LayerSlot::kToneStart:
        return makeLogSpec("", "Hz", 20, 2000, d.toneStartHz, 1);
    case LayerSlot::kToneEnd:
        return makeLogSpec("", "Hz", 20, 2000, d.toneEndHz, 1);
    case LayerSlot::kPitchTime:
        return makeLogSpec("", "ms", 1, 500, d.pitchTimeMs, 1);
    case LayerSlot::kPitchCurve:
        return makeLinearSpec("", "%", -100, 100, d.pitchCurve * 100.0, 0);
    case LayerSlot::kToneDrive:
        return makeLinearSpec("", "%", 0, 100, d.toneDrive * 100.0, 0);
    case LayerSlot::kNoiseFreq:
        return makeLogSpec("", "Hz", 200, 16000, d.noiseFreqHz, 0);
    case LayerSlot::kNoiseWidth:
        return makeLinearSpec("", "oct", 0.1, 6, d.noiseWidthOct, 2);
    case LayerSlot::kClick:
        return makeLinearSpec("", "%", 0, 100, d.click * 100.0, 0);
    // Not reached through paramSpecFor, since decodeLayerParamId accepts only slots 0 to 23 and
    // each has a row.
    default:
        return ParamSpec{};
    }
}

// Each row needs a name that isn't empty, because paramSpecFor takes an empty name as the sign of
// an unknown id.
ParamSpec globalSpec(ParamID id, const NqSettings& d)
{
    using S = ParamTextStyle;
    namespace P = ParamIds;
    switch (id)
    {
    case P::kBypass:
        return makeToggleSpec("Bypass", d.bypass);
    case P::kListen:
        return makeListSpec("Listen", kListenTexts, d.listen);
    case P::kListenMatch:
        return makeToggleSpec("Listen Match", d.listenMatch);

    case P::kDetectThreshold:
        return makeLinearSpec("Detect Threshold", "dB", -80, 0, d.detectThresholdDb, 1);
    case P::kDetectRetrigger:
        return makeLogSpec("Detect Retrigger", "ms", 5, 500, d.detectRetriggerMs, 1);
    // A depth of 0 dB is the bottom end and reads "Off"; from there on the text is the number with
    // one decimal.
    case P::kDetectAdaptiveDepth:
        return makeLinearSpec("Detect Adaptive Depth", "dB", 0, 40, d.detectAdaptiveDepthDb, 1,
                              S::OffAtMin);
    case P::kDetectAdaptiveRelease:
        return makeLogSpec("Detect Adaptive Release", "ms", 10, 2000, d.detectAdaptiveReleaseMs, 0);
    case P::kDetectAttackSensitivity:
        return makeLinearSpec("Detect Attack Sensitivity", "dB", 0, 24, d.detectAttackSensitivityDb,
                              1);
    case P::kDetectHp:
        return makeLogSpec("Detect HP", "Hz", 20, 2000, d.detectHpHz, 0, S::OffAtMin);
    case P::kDetectLp:
        return makeLogSpec("Detect LP", "Hz", 100, 20000, d.detectLpHz, 0, S::OffAtMax);
    case P::kDetectSlope:
        return makeListSpec("Detect Slope", kSlopeTexts, d.detectSlope);
    // Stored as a fraction from 0 to 1 but shown as a percentage, like the layers' percent rows;
    // Vel Curve below is scaled the same way.
    case P::kDetectBleedRejection:
        return makeLinearSpec("Detect Bleed Rejection", "%", 0, 100, d.detectBleedRejection * 100.0,
                              0, S::OffAtMin);
    case P::kSidechainMode:
        return makeListSpec("Sidechain Mode", kSidechainTexts, d.sidechainMode);
    case P::kVetoMargin:
        return makeLinearSpec("Veto Margin", "dB", 0, 30, d.vetoMarginDb, 1);
    case P::kLookahead:
        return makeLinearSpec("Lookahead", "ms", 0, 50, d.lookaheadMs, 1);

    case P::kMode:
        return makeListSpec("Mode", kModeTexts, d.mode);
    // The bottom end, -60 dB, reads "Off" here and for Samples Level, whereas a layer's own Level
    // row shows the number -60.0.
    case P::kOriginalLevel:
        return makeLinearSpec("Original Level", "dB", -60, 6, d.originalLevelDb, 1, S::OffAtMin);
    case P::kSamplesLevel:
        return makeLinearSpec("Samples Level", "dB", -60, 12, d.samplesLevelDb, 1, S::OffAtMin);
    case P::kPhaseAlign:
        return makeToggleSpec("Phase Align", d.phaseAlign);
    case P::kNudge:
        return makeLinearSpec("Nudge", "ms", -5, 5, d.nudgeMs, 3);
    case P::kOutputGain:
        return makeLinearSpec("Output Gain", "dB", -24, 24, d.outputGainDb, 1);
    case P::kHumaniseLevel:
        return makeLinearSpec("Humanise Level", "dB", 0, 6, d.humaniseLevelDb, 1);
    case P::kHumanisePitch:
        return makeLinearSpec("Humanise Pitch", "cents", 0, 100, d.humanisePitchCents, 0);
    case P::kHumaniseTime:
        return makeLinearSpec("Humanise Time", "ms", 0, 5, d.humaniseTimeMs, 2);
    case P::kMidiOut:
        return makeToggleSpec("MIDI Out", d.midiOut);
    case P::kMidiNote:
        return makeIntSpec("MIDI Note", 0, 127, d.midiNote);
    // Channels are plain 1 to 16, so the default must be in that numbering and not start from 0.
    case P::kMidiChannel:
        return makeIntSpec("MIDI Channel", 1, 16, d.midiChannel);
    case P::kMidiNoteLength:
        return makeLogSpec("MIDI Note Length", "ms", 5, 500, d.midiNoteLengthMs, 0);

    case P::kVelInLow:
        return makeLinearSpec("Vel In Low", "dB", -80, 0, d.velInLowDb, 1);
    case P::kVelInHigh:
        return makeLinearSpec("Vel In High", "dB", -80, 0, d.velInHighDb, 1);
    case P::kVelCurve:
        return makeLinearSpec("Vel Curve", "%", -100, 100, d.velCurve * 100.0, 0);
    case P::kVelOutLow:
        return makeIntSpec("Vel Out Low", 1, 127, d.velOutLow);
    case P::kVelOutHigh:
        return makeIntSpec("Vel Out High", 1, 127, d.velOutHigh);
    case P::kVelWindow:
        return makeLogSpec("Vel Window", "ms", 0.5, 20, d.velWindowMs, 1);

    case P::kGate:
        return makeToggleSpec("Gate", d.gate);
    // The text at -90 is "-inf", though specToPlain still returns -90 there; code that needs a
    // full mute has to test the end itself.
    case P::kGateRange:
        return makeLinearSpec("Gate Range", "dB", -90, 0, d.gateRangeDb, 1, S::MinusInfAtMin);
    // Logarithmic because the range spans a factor of 1000: half the travel is sqrt(0.05 * 50),
    // about 1.58 ms, where a linear row would give about 25 ms.
    case P::kGateAttack:
        return makeLogSpec("Gate Attack", "ms", 0.05, 50, d.gateAttackMs, 2);
    // The range starts at 0, which a logarithmic row can't express, so the square curve provides
    // the fine steps near the bottom.
    case P::kGateHold:
        return makeSquareSpec("Gate Hold", "ms", 0, 2000, d.gateHoldMs, 0);
    case P::kGateRelease:
        return makeLogSpec("Gate Release", "ms", 5, 4000, d.gateReleaseMs, 0);
    case P::kGateRingHold:
        return makeToggleSpec("Gate Ring Hold", d.gateRingHold);
    default:
        return ParamSpec{};
    }
}

// Must yield each id at the position paramIndexFor gives it. Too many ids would fail to compile,
// as the result is a constant expression, but too few would leave zeros at the end, and 0 is not a
// valid id.
constexpr std::array<ParamID, kParamCount> buildWalkOrder() noexcept
{
    std::array<ParamID, kParamCount> ids{};
    std::size_t n = 0;
    // Both ends are included, and n carries the write position from one group to the next.
    const auto range = [&](ParamID first, ParamID last)
    {
        for (ParamID id = first; id <= last; ++id)
            ids[n++] = id;
    };
    range(1, 3);
    range(100, 111);
    range(200, 212);
    range(300, 305);
    for (int32_t layer = 0; layer < kLayerCount; ++layer)
        range(layerParamId(layer, 0), layerParamId(layer, kLayerSlotCount - 1));
    // Comes last although its ids are lower: paramIndexFor puts the layers at 34 to 129 and this
    // group at 130 to 135.
    range(400, 405);
    return ids;
}
} // namespace

// The empty text instead of null lets callers build a string from the result without a check.
const char* layerLetter(int32_t layer) noexcept
{
    static const char* const letters[kLayerCount] = {"A", "B", "C", "D"};
    return layer >= 0 && layer < kLayerCount ? letters[layer] : "";
}

bool decodeLayerParamId(ParamID id, int32_t& layer, int32_t& slot) noexcept
{
    // The lower bound must be tested before the subtraction below, as ids are unsigned and a
    // smaller one would wrap to a huge offset.
    if (id < kLayerIdBase || id >= kLayerIdBase + kLayerIdStride * kLayerCount)
        return false;
    const ParamID offset = id - kLayerIdBase;
    // Rejects the unused ids between two blocks. Id 1130 has offset 130, so layer 2, slot 2, while
    // id 1024 has slot 24 and fails.
    if (offset % kLayerIdStride >= static_cast<ParamID>(kLayerSlotCount))
        return false;
    layer = static_cast<int32_t>(offset / kLayerIdStride);
    slot = static_cast<int32_t>(offset % kLayerIdStride);
    return true;
}

bool isNonAutomatableParamId(ParamID id) noexcept
{
    if (id == ParamIds::kListen || id == ParamIds::kListenMatch || id == ParamIds::kSidechainMode)
        return true;
    int32_t layer = 0, slot = 0;
    // slot is compared only after a successful decode; without that, its starting 0 would pass for
    // kEnabled.
    return decodeLayerParamId(id, layer, slot) &&
           (slot == LayerSlot::kSource || slot == LayerSlot::kSolo);
}

// Each id accepted here is also refused automation by isNonAutomatableParamId.
bool isTransientParamId(ParamID id) noexcept
{
    if (id == ParamIds::kListen || id == ParamIds::kListenMatch)
        return true;
    int32_t layer = 0, slot = 0;
    return decodeLayerParamId(id, layer, slot) && slot == LayerSlot::kSolo;
}

// Excludes the transient ids and Bypass by its own list, so a new transient parameter that presets
// should not hold must be added here too. The validity test comes first because an unknown id
// would pass the others.
bool isPresetParamId(ParamID id) noexcept
{
    if (!isValidParamId(id) || id == ParamIds::kBypass || id == ParamIds::kListen ||
        id == ParamIds::kListenMatch)
        return false;
    int32_t layer = 0, slot = 0;
    return !(decodeLayerParamId(id, layer, slot) && slot == LayerSlot::kSolo);
}

// The range test needs no validity check because 100 to 111 has no gaps.
bool isLearnedParamId(ParamID id) noexcept
{
    return (id >= ParamIds::kDetectThreshold && id <= ParamIds::kLookahead) ||
           id == ParamIds::kVelInLow || id == ParamIds::kVelInHigh;
}

// The array is a compile-time constant, so a call neither builds nor allocates, and the reference
// stays valid for the life of the program.
const std::array<ParamID, kParamCount>& paramIdsInWalkOrder() noexcept
{
    static constexpr std::array<ParamID, kParamCount> ids = buildWalkOrder();
    return ids;
}

ParamSpec paramSpecFor(ParamID id)
{
    const NqSettings defaults;
    ParamSpec spec;
    int32_t layer = 0, slot = 0;
    // The global ids all lie below 1000, so this one comparison picks the row set. An id from 1000
    // up that fits no layer slot ends as a default spec.
    if (id >= kLayerIdBase)
    {
        if (!decodeLayerParamId(id, layer, slot))
            return ParamSpec{};
        spec = layerSlotSpec(slot, layerDefaults(layer));
        // layer and slot are in range here because decoding succeeded; id 1130 becomes "C Level".
        spec.name = std::string(layerLetter(layer)) + " " + kLayerSuffixes[slot];
    }
    else
    {
        spec = globalSpec(id, defaults);
        if (spec.name.empty())
            return ParamSpec{};
    }
    // Set last, on success only, so an id of 0 reliably marks an unknown parameter.
    spec.id = static_cast<int32_t>(id);
    return spec;
}

const std::array<ParamSpec, kParamCount>& paramSpecTable()
{
    // The lambda fills the table inside the static's initialization, so threads that arrive during
    // the first call wait and none sees a half-filled table. Building the names may allocate.
    static const std::array<ParamSpec, kParamCount> table = []
    {
        std::array<ParamSpec, kParamCount> t{};
        // Storing by paramIndexFor keeps lookups right by definition; the cast is sound because
        // the walk order holds valid ids only, never one with index -1.
        forEachParamId([&](ParamID id)
                       { t[static_cast<std::size_t>(paramIndexFor(id))] = paramSpecFor(id); });
        return t;
    }();
    return table;
}

const ParamSpec& findParamSpec(ParamID id) noexcept
{
    // Static so that the returned reference outlives the call; callers recognize it by its id of
    // 0.
    static const ParamSpec unknown{};
    const int32_t index = paramIndexFor(id);
    if (index < 0)
        return unknown;
    // Id 1130 gives index 34 + 24 * 2 + 2 = 84, so a lookup is plain arithmetic and one array
    // access, with no search.
    return paramSpecTable()[static_cast<std::size_t>(index)];
}

} // namespace PalvoroNQ

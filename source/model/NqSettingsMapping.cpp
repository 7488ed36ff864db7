/*
 * Converts between normalized parameter values and NqSettings in plain units, in both directions.
 * buildSettings reads the dense values through ParamReader and fills a whole record;
 * settingsToNormalized goes the other way for one parameter, through a switch for layer slots or
 * one for global ids. Both directions must use the same scale for a field, such as percent in the
 * parameter and a fraction in the record. Default parameter values come from sending a
 * default-constructed record through the reverse direction, so changing an initialiser in the
 * record changes the parameter's default too.
 */
#include "model/NqSettingsMapping.h"

#include <type_traits>

namespace PalvoroNQ
{
namespace
{
namespace P = ParamIds;

// Reads normalized values by parameter id from the 136 dense values, as the processor holds
// them (plain floats or relaxed atomics).
template <typename Values> struct ParamReader
{
    // Held by reference, so the reader must not outlive the values; buildSettings uses it only
    // within its own call.
    const Values& values;

    float value(ParamID id) const noexcept
    {
        // The index is used without a range check, so `id` must be a parameter that has a place in
        // the dense array.
        const auto& v = values[static_cast<std::size_t>(paramIndexFor(id))];
        // The element type decides at compile time between an atomic load and a plain read.
        // Relaxed loads give each value whole but set no order between parameters, so a record
        // built during writes can combine older and newer values.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::atomic<float>>)
            return v.load(std::memory_order_relaxed);
        else
            return v;
    }

    // Exactly 0.5 counts as on.
    bool toggle(ParamID id) const noexcept { return value(id) >= 0.5f; }
    double plain(ParamID id) const noexcept { return specToPlain(findParamSpec(id), value(id)); }
    // The cast drops any fraction toward zero: a plain value of 35.9 would give 35.
    int32_t index(ParamID id) const noexcept { return static_cast<int32_t>(plain(id)); }
    // Turns percent into a fraction: 50 gives 0.5 and -100 gives -1. The reverse switches multiply
    // the same fields by 100.
    double fraction(ParamID id) const noexcept { return plain(id) * 0.01; }
    // A high-pass at its bottom end is exactly 20 Hz, so "Off" filters nothing.
    double highPassEnd(ParamID id) const noexcept
    {
        // The end is recognised on the normalized value and answered with a constant, so rounding
        // in the conversion cannot shift it.
        return isNormalizedOff(value(id)) ? 20.0 : plain(id);
    }
    // A low-pass at its top end is exactly 20000 Hz.
    double lowPassEnd(ParamID id) const noexcept
    {
        return isNormalizedOn(value(id)) ? 20000.0 : plain(id);
    }
};

// One body serves plain floats and atomics, so both public overloads map the parameters
// identically.
template <typename Values> NqSettings buildSettings(const Values& values) noexcept
{
    const ParamReader<Values> r{values};
    // The record starts with its defaults and the code below overwrites each field. A field added
    // to NqSettings without a line here would keep its default whatever the parameter says; it
    // also needs a case in the reverse switch, which otherwise reports 0.
    NqSettings s;
    s.bypass = r.toggle(P::kBypass);
    s.listen = r.index(P::kListen);
    s.listenMatch = r.toggle(P::kListenMatch);
    s.detectThresholdDb = r.plain(P::kDetectThreshold);
    s.detectRetriggerMs = r.plain(P::kDetectRetrigger);
    s.detectAdaptiveDepthDb = r.plain(P::kDetectAdaptiveDepth);
    s.detectAdaptiveReleaseMs = r.plain(P::kDetectAdaptiveRelease);
    s.detectAttackSensitivityDb = r.plain(P::kDetectAttackSensitivity);
    s.detectHpHz = r.highPassEnd(P::kDetectHp);
    s.detectLpHz = r.lowPassEnd(P::kDetectLp);
    s.detectSlope = r.index(P::kDetectSlope);
    s.detectBleedRejection = r.fraction(P::kDetectBleedRejection);
    s.sidechainMode = r.index(P::kSidechainMode);
    s.vetoMarginDb = r.plain(P::kVetoMargin);
    s.lookaheadMs = r.plain(P::kLookahead);
    s.mode = r.index(P::kMode);
    s.originalLevelDb = r.plain(P::kOriginalLevel);
    s.samplesLevelDb = r.plain(P::kSamplesLevel);
    s.phaseAlign = r.toggle(P::kPhaseAlign);
    s.nudgeMs = r.plain(P::kNudge);
    s.outputGainDb = r.plain(P::kOutputGain);
    s.humaniseLevelDb = r.plain(P::kHumaniseLevel);
    s.humanisePitchCents = r.plain(P::kHumanisePitch);
    s.humaniseTimeMs = r.plain(P::kHumaniseTime);
    s.midiOut = r.toggle(P::kMidiOut);
    s.midiNote = r.index(P::kMidiNote);
    s.midiChannel = r.index(P::kMidiChannel);
    s.midiNoteLengthMs = r.plain(P::kMidiNoteLength);
    s.gate = r.toggle(P::kGate);
    s.gateRangeDb = r.plain(P::kGateRange);
    s.gateAttackMs = r.plain(P::kGateAttack);
    s.gateHoldMs = r.plain(P::kGateHold);
    s.gateRingHold = r.toggle(P::kGateRingHold);
    s.gateReleaseMs = r.plain(P::kGateRelease);
    s.velInLowDb = r.plain(P::kVelInLow);
    s.velInHighDb = r.plain(P::kVelInHigh);
    s.velCurve = r.fraction(P::kVelCurve);
    s.velOutLow = r.index(P::kVelOutLow);
    s.velOutHigh = r.index(P::kVelOutHigh);
    s.velWindowMs = r.plain(P::kVelWindow);

    // The same slots are read for each layer; only the id differs, computed from layer and slot.
    // The differing defaults of the layers play no part here because each field is overwritten.
    for (int32_t layer = 0; layer < kLayerCount; ++layer)
    {
        NqLayerSettings& l = s.layers[static_cast<std::size_t>(layer)];
        const auto id = [layer](int32_t slot) { return layerParamId(layer, slot); };
        l.enabled = r.toggle(id(LayerSlot::kEnabled));
        l.source = r.index(id(LayerSlot::kSource));
        l.levelDb = r.plain(id(LayerSlot::kLevel));
        l.pan = r.fraction(id(LayerSlot::kPan));
        l.tuneSemitones = r.plain(id(LayerSlot::kTune));
        l.attackMs = r.plain(id(LayerSlot::kAttack));
        l.holdMs = r.plain(id(LayerSlot::kHold));
        // Hold feeds two fields: the time in ms and a flag for the top end. At the top holdMs
        // still carries the converted time, so code that uses the record has to look at the flag
        // first. Decay works the same way.
        l.holdFull = isNormalizedOn(r.value(id(LayerSlot::kHold)));
        l.decayMs = r.plain(id(LayerSlot::kDecay));
        l.decayNatural = isNormalizedOn(r.value(id(LayerSlot::kDecay)));
        // Layer filters share the exact end values of the detector filters: 20 Hz at the bottom
        // and 20000 Hz at the top.
        l.hpHz = r.highPassEnd(id(LayerSlot::kHp));
        l.lpHz = r.lowPassEnd(id(LayerSlot::kLp));
        l.velRangeDb = r.plain(id(LayerSlot::kVelRange));
        l.invert = r.toggle(id(LayerSlot::kInvert));
        l.nudgeMs = r.plain(id(LayerSlot::kNudge));
        l.mute = r.toggle(id(LayerSlot::kMute));
        l.solo = r.toggle(id(LayerSlot::kSolo));
        l.choke = r.toggle(id(LayerSlot::kChoke));
        l.toneStartHz = r.plain(id(LayerSlot::kToneStart));
        l.toneEndHz = r.plain(id(LayerSlot::kToneEnd));
        l.pitchTimeMs = r.plain(id(LayerSlot::kPitchTime));
        l.pitchCurve = r.fraction(id(LayerSlot::kPitchCurve));
        l.toneDrive = r.fraction(id(LayerSlot::kToneDrive));
        l.noiseFreqHz = r.plain(id(LayerSlot::kNoiseFreq));
        l.noiseWidthOct = r.plain(id(LayerSlot::kNoiseWidth));
        l.click = r.fraction(id(LayerSlot::kClick));
    }
    return s;
}

// Gives the two ends of the normalized range, which ParamReader::toggle reads back as the same
// state.
double toggleValue(bool on) noexcept
{
    return on ? 1.0 : 0.0;
}

// A Hold or Decay time without its end flag stays just below the top end, so that it never
// reads back as "Full" or "Natural".
double timeBelowEnd(const ParamSpec& spec, double ms, bool atEnd) noexcept
{
    // The flag wins over the time: a default layer with 2000 ms and holdFull set gives 1.0 without
    // looking at the ms.
    if (atEnd)
        return 1.0;
    const double x = specToNormalized(spec, ms);
    // A time at or above the top of the range converts to 1.0 and is lowered to 0.999999; smaller
    // results pass through unchanged.
    return x < 0.999999 ? x : 0.999999;
}

// Reverse of the layer loop in buildSettings for a single slot. `spec` must belong to the same
// parameter as `slot`, since it supplies the range for the conversion.
double layerFieldNormalized(const NqLayerSettings& l, int32_t slot, const ParamSpec& spec) noexcept
{
    const auto n = [&spec](double plain) { return specToNormalized(spec, plain); };
    switch (slot)
    {
    case LayerSlot::kEnabled:
        return toggleValue(l.enabled);
    case LayerSlot::kSource:
        return n(l.source);
    case LayerSlot::kLevel:
        return n(l.levelDb);
    case LayerSlot::kPan:
        // The record holds -1..1 but the parameter counts in percent, so a pan of -0.5 is
        // converted as -50.
        return n(l.pan * 100.0);
    case LayerSlot::kTune:
        return n(l.tuneSemitones);
    case LayerSlot::kAttack:
        return n(l.attackMs);
    case LayerSlot::kHold:
        // Time and flag go back into one value here; passing holdMs alone would lose the
        // difference between a long hold and "Full".
        return timeBelowEnd(spec, l.holdMs, l.holdFull);
    case LayerSlot::kDecay:
        return timeBelowEnd(spec, l.decayMs, l.decayNatural);
    // Unlike Hold and Decay, the filter ends have no flag in the record: the frequency alone
    // carries them.
    case LayerSlot::kHp:
        return n(l.hpHz);
    case LayerSlot::kLp:
        return n(l.lpHz);
    case LayerSlot::kVelRange:
        return n(l.velRangeDb);
    case LayerSlot::kInvert:
        return toggleValue(l.invert);
    case LayerSlot::kNudge:
        return n(l.nudgeMs);
    case LayerSlot::kMute:
        return toggleValue(l.mute);
    case LayerSlot::kSolo:
        return toggleValue(l.solo);
    case LayerSlot::kChoke:
        return toggleValue(l.choke);
    case LayerSlot::kToneStart:
        return n(l.toneStartHz);
    case LayerSlot::kToneEnd:
        return n(l.toneEndHz);
    case LayerSlot::kPitchTime:
        return n(l.pitchTimeMs);
    case LayerSlot::kPitchCurve:
        // Percent again, as for the drive and click slots below; each pairs with a fraction() call
        // in buildSettings.
        return n(l.pitchCurve * 100.0);
    case LayerSlot::kToneDrive:
        return n(l.toneDrive * 100.0);
    case LayerSlot::kNoiseFreq:
        return n(l.noiseFreqHz);
    case LayerSlot::kNoiseWidth:
        return n(l.noiseWidthOct);
    case LayerSlot::kClick:
        return n(l.click * 100.0);
    // A slot without a case gives 0.0, the bottom of the range, with no sign of an error.
    default:
        return 0.0;
    }
}

// Reverse of the global part of buildSettings. Layer ids have no case here, so
// settingsToNormalized must sort them out first.
double globalFieldNormalized(const NqSettings& s, ParamID id, const ParamSpec& spec) noexcept
{
    const auto n = [&spec](double plain) { return specToNormalized(spec, plain); };
    switch (id)
    {
    case P::kBypass:
        return toggleValue(s.bypass);
    case P::kListen:
        return n(s.listen);
    case P::kListenMatch:
        return toggleValue(s.listenMatch);
    case P::kDetectThreshold:
        return n(s.detectThresholdDb);
    case P::kDetectRetrigger:
        return n(s.detectRetriggerMs);
    case P::kDetectAdaptiveDepth:
        return n(s.detectAdaptiveDepthDb);
    case P::kDetectAdaptiveRelease:
        return n(s.detectAdaptiveReleaseMs);
    case P::kDetectAttackSensitivity:
        return n(s.detectAttackSensitivityDb);
    case P::kDetectHp:
        return n(s.detectHpHz);
    case P::kDetectLp:
        return n(s.detectLpHz);
    case P::kDetectSlope:
        // Whole-number fields widen to double for the conversion; index() turns them back into
        // integers on the way in.
        return n(s.detectSlope);
    case P::kDetectBleedRejection:
        // The default of 0.5 is converted as 50 percent.
        return n(s.detectBleedRejection * 100.0);
    case P::kSidechainMode:
        return n(s.sidechainMode);
    case P::kVetoMargin:
        return n(s.vetoMarginDb);
    case P::kLookahead:
        return n(s.lookaheadMs);
    case P::kMode:
        return n(s.mode);
    case P::kOriginalLevel:
        return n(s.originalLevelDb);
    case P::kSamplesLevel:
        return n(s.samplesLevelDb);
    case P::kPhaseAlign:
        return toggleValue(s.phaseAlign);
    case P::kNudge:
        return n(s.nudgeMs);
    case P::kOutputGain:
        return n(s.outputGainDb);
    case P::kHumaniseLevel:
        return n(s.humaniseLevelDb);
    case P::kHumanisePitch:
        return n(s.humanisePitchCents);
    case P::kHumaniseTime:
        return n(s.humaniseTimeMs);
    case P::kMidiOut:
        return toggleValue(s.midiOut);
    case P::kMidiNote:
        return n(s.midiNote);
    case P::kMidiChannel:
        return n(s.midiChannel);
    case P::kMidiNoteLength:
        return n(s.midiNoteLengthMs);
    case P::kVelInLow:
        return n(s.velInLowDb);
    case P::kVelInHigh:
        return n(s.velInHighDb);
    case P::kVelCurve:
        // The curve's -1..1 is converted as -100..100, matching fraction() on the way in.
        return n(s.velCurve * 100.0);
    case P::kVelOutLow:
        return n(s.velOutLow);
    case P::kVelOutHigh:
        return n(s.velOutHigh);
    case P::kVelWindow:
        return n(s.velWindowMs);
    case P::kGate:
        return toggleValue(s.gate);
    case P::kGateRange:
        return n(s.gateRangeDb);
    case P::kGateAttack:
        return n(s.gateAttackMs);
    case P::kGateHold:
        return n(s.gateHoldMs);
    case P::kGateRelease:
        return n(s.gateReleaseMs);
    case P::kGateRingHold:
        return toggleValue(s.gateRingHold);
    // An id that has a spec but no case gives 0.0, so a new global parameter needs its own case
    // above.
    default:
        return 0.0;
    }
}
} // namespace

// The span's fixed extent makes the value count part of the type, so no length check is needed at
// run time.
NqSettings settingsFromParameters(std::span<const float, kParamCount> values) noexcept
{
    return buildSettings(values);
}

// For values other threads may be writing; each is loaded atomically as it is read.
NqSettings settingsFromParameters(std::span<const std::atomic<float>, kParamCount> values) noexcept
{
    return buildSettings(values);
}

double settingsToNormalized(const NqSettings& settings, ParamID id) noexcept
{
    const ParamSpec& spec = findParamSpec(id);
    // A spec id of 0 marks an unknown parameter. Returning here keeps the conversions below from
    // using a spec without a real range.
    if (spec.id == 0)
        return 0.0;
    int32_t layer = 0, slot = 0;
    // Fills `layer` and `slot` when the id belongs to a layer block. `layer` then indexes the
    // array directly, so this test has to succeed before it is used.
    if (decodeLayerParamId(id, layer, slot))
        return layerFieldNormalized(settings.layers[static_cast<std::size_t>(layer)], slot, spec);
    return globalFieldNormalized(settings, id, spec);
}

double defaultNormalized(ParamID id) noexcept
{
    // Built at compile time from the record's initialisers. Layers differ: the level slot is
    // converted from -6 dB for layer 0, -12 dB for layer 1 and 0 dB for layers 2 and 3.
    static constexpr NqSettings defaults{};
    return settingsToNormalized(defaults, id);
}

} // namespace PalvoroNQ

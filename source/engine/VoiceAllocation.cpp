// Voice allocation: the voices a hit starts on each layer, with humanise, choke, fades and
// stealing within a layer's pool.
#include "engine/Voices.h"

#include <algorithm>
#include <cmath>

#include "engine/MidiOutput.h"
#include "engine/SamplePositions.h"

// A fade already set is replaced only when it would end later than the new one: a fade from 1000
// over 480 samples (end 1480) gives way to one at 1100 over 96 (end 1196), but not to one at 1300
// over 480. The length is at least 1 because fadeLength > 0 is what marks a voice as fading, and
// the renderers divide by it.
void fadeOutVoice(NqVoice& voice, double at, double length) noexcept
{
    if (!voice.active)
        return;
    if (voice.fadeLength <= 0.0 || voice.fadeStart + voice.fadeLength > at + length)
    {
        voice.fadeStart = at;
        voice.fadeLength = std::max(length, 1.0);
    }
}

// While the transport plays, the seed depends on the hit's place in the project and not on how the
// audio is cut into chunks: projectPosition 5000 with the hit 20 samples into the chunk gives the
// same seed as 4900 with the hit 120 samples in. When stopped, a counter makes successive hits
// differ.
uint64_t NqVoices::hitSeed(const VoiceTriggerContext& c, int64_t hitPos) noexcept
{
    if (c.transportPlaying)
        return (static_cast<uint64_t>(c.projectPosition) +
                (static_cast<uint64_t>(hitPos) - static_cast<uint64_t>(c.chunkStart))) ^
               0x5deece66dULL;
    ++stoppedHitCounter_;
    return (stoppedHitCounter_ | (uint64_t{1} << 61)) * 2;
}

bool NqVoices::triggerVoices(const VoiceTriggerContext& c, double timeBase, int64_t hitPos,
                             double velocityCurve, double velocity, int64_t now,
                             NqMidiOutput* midi) noexcept
{
    const NqSettings& s = *c.settings;
    const double fs = c.sampleRate;
    const uint64_t m = hitSeed(c, hitPos);
    bool late = false;

    // Solo counts only on enabled layers, so a disabled layer left soloed does not silence the
    // others.
    bool anySolo = false;
    for (int32_t j = 0; j < kNqLayerCount; ++j)
        anySolo = anySolo || (s.layers[j].enabled && s.layers[j].solo);

    for (int32_t j = 0; j < kNqLayerCount; ++j)
    {
        const NqLayerSettings& layer = s.layers[j];
        if (!layer.enabled || layer.mute || (anySolo && !layer.solo))
            continue;

        // One hash per hit and layer. Each random value then hashes d with its own small number,
        // so skipping one draw (the time under phase alignment) leaves the others unchanged.
        const uint64_t d =
            splitMix64(splitMix64(splitMix64(m) ^ c.humaniseSeed) ^ static_cast<uint64_t>(j));
        const double levelRand = unitSigned(splitMix64(d ^ 1)) * s.humaniseLevelDb;
        const double pitchRand = unitSigned(splitMix64(d ^ 2));
        // Phase-aligned layering keeps the exact onset; humanised timing would smear it.
        const double timeRand =
            (s.mode == 0 && s.phaseAlign) ? 0.0 : unitSigned(splitMix64(d ^ 3)) * s.humaniseTimeMs;
        const double start =
            (layer.nudgeMs + s.nudgeMs + timeRand) * fs * 0.001 + (c.lookahead + timeBase);
        // A velocityCurve of 1 leaves the layer's level alone and 0 lowers it by the whole range:
        // with a range of 24 dB, 0.75 lowers it by 6 dB.
        const double gainDb = layer.levelDb -
                              (1.0 - std::clamp(velocityCurve, 0.0, 1.0)) * layer.velRangeDb +
                              levelRand;
        const double polarity = layer.invert ? -1.0 : 1.0;
        const double pitch =
            std::exp2(layer.tuneSemitones / 12.0 + pitchRand * s.humanisePitchCents / 1200.0);

        VoiceStartParams p;
        p.source = layer.source;
        p.start = start;
        p.now = now;
        p.sampleRate = fs;
        p.pan = layer.pan;
        p.highPassHz = layer.hpHz;
        p.lowPassHz = layer.lpHz;
        p.attack = layer.attackMs * 0.001;
        p.hold = layer.holdMs * 0.001;
        p.decay = layer.decayMs * 0.001;
        p.holdFull = layer.holdFull;
        p.decayNatural = layer.decayNatural;
        p.pitch = pitch;
        if (layer.source == kNqSourceTone || layer.source == kNqSourceNoise)
        {
            p.toneStartHz = layer.toneStartHz;
            p.toneEndHz = layer.toneEndHz;
            p.pitchTime = layer.pitchTimeMs * 0.001;
            p.pitchCurve = layer.pitchCurve;
            p.toneDrive = layer.toneDrive;
            p.noiseFreqHz = layer.noiseFreqHz;
            p.noiseWidthOct = layer.noiseWidthOct;
            p.click = layer.click;
        }

        // Choking comes before allocation, so the older voices already count as fading when
        // allocateVoice looks for one to steal.
        if (layer.choke)
            chokeLayer(j, start);

        if (layer.source == kNqSourceTone || layer.source == kNqSourceNoise)
        {
            p.gain = std::pow(10.0, gainDb * 0.05) * polarity;
            p.noiseSeed = splitMix64(d ^ 5);
            // The call stands left of the ||, so that an earlier late voice cannot short-circuit
            // it away.
            late = allocateVoice(j, p, c.kitGeneration) || late;
        }
        else if (layer.source == kNqSourceSample && c.kit != nullptr && c.kit->slots[j].playable)
        {
            const NqKitSlotView& slot = c.kit->slots[j];
            int32_t zoneIndex[2] = {0, 0};
            double weight[2] = {0.0, 0.0};
            const int32_t n = selectZones(slot, velocity, zoneIndex, weight);
            const uint64_t r = splitMix64(d ^ 4);
            // In a velocity crossfade two zones each get a voice of their own with the same start
            // and pitch. p is reused between them; only the sample, its alignment and the gain
            // change.
            for (int32_t k = 0; k < n; ++k)
            {
                const NqZoneView& zone = slot.zones[zoneIndex[k]];
                const int32_t index =
                    chooseVariation(roundRobin_[j], zoneIndex[k], zone.sampleCount, slot.random, r);
                const NqZoneSample& zs = zone.samples[index];
                p.sample = zs.sample;
                p.alignOffset = zs.alignOffset;
                p.gain = std::pow(10.0, gainDb * 0.05) * polarity * zs.gain * weight[k];
                late = allocateVoice(j, p, c.kitGeneration) || late;
            }
        }
    }

    if (s.midiOut && midi != nullptr)
    {
        // The note follows the global nudge but no layer's nudge or random timing. One that was
        // due before now is scheduled at now and reported as late.
        const int64_t t = floorToSample(timeBase + c.lookahead + s.nudgeMs * fs * 0.001);
        if (t < now)
            late = true;
        midi->scheduleMidiNote(std::max(t, now), velocity);
    }
    return late;
}

bool NqVoices::allocateVoice(int32_t layer, const VoiceStartParams& p,
                             uint64_t kitGeneration) noexcept
{
    NqVoice* pool = voices_[layer];
    int32_t oldestActive = -1;
    int32_t oldestSteady = -1; // oldest active voice that is not fading
    int32_t steadyCount = 0;
    int32_t firstInactive = -1;
    for (int32_t i = 0; i < kNqVoicesPerLayer; ++i)
    {
        const NqVoice& v = pool[i];
        if (!v.active)
        {
            if (firstInactive < 0)
                firstInactive = i;
            continue;
        }
        if (oldestActive < 0 || v.serial < pool[oldestActive].serial)
            oldestActive = i;
        if (v.fadeLength <= 0.0)
        {
            ++steadyCount;
            if (oldestSteady < 0 || v.serial < pool[oldestSteady].serial)
                oldestSteady = i;
        }
    }
    // With eight or more steady voices the oldest gets a 2 ms fade from now (96 samples at 48 kHz)
    // before the new one joins, so a layer holds at most eight that are not fading.
    if (steadyCount > 7)
        fadeOutVoice(pool[oldestSteady], static_cast<double>(p.now),
                     std::max(p.sampleRate * 0.002, 1.0));

    // A free slot is preferred. With none left, the voice with the lowest serial is cut at once to
    // make room.
    int32_t target = firstInactive;
    if (target < 0)
    {
        target = oldestActive;
        pool[target].active = false;
    }
    startVoice(pool[target], p, ++serialCounter_, kitGeneration);

    // Some voices need samples before their start: noise runs ahead by the click kernel's
    // half-width, and a sample begins alignOffset frames before its aligned onset. This has to
    // match firstSample in startVoice, or the late result would be wrong.
    double lead = 0.0;
    if (p.source == kNqSourceNoise)
        lead = kClickHalfWidth;
    else if (p.source == kNqSourceSample)
        lead = p.alignOffset / std::max(p.pitch, 0.001);
    return ceilToSample(p.start - lead) < p.now;
}

// Fades over 10 ms, which is 480 samples at 48 kHz. Voices that start at or after `at` are left
// alone.
void NqVoices::chokeLayer(int32_t layer, double at) noexcept
{
    const double length = std::max(sampleRate_ * 0.01, 1.0);
    for (NqVoice& v : voices_[layer])
        if (v.active && v.params.start < at)
            fadeOutVoice(v, at, length);
}

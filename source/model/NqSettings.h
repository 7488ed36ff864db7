#pragma once

#include "model/NqConstants.h"

#include <array>
#include <cstdint>
#include <type_traits>

// Every parameter value in plain units, as the engine uses them. The default-constructed records
// define the default of every parameter.

// One layer block (slot k of the layer's parameters in the comments).
struct NqLayerSettings
{
    bool enabled = false;        // k 0
    int32_t source = 0;          // k 1: 0 Sample, 1 Tone, 2 Noise
    double levelDb = 0.0;        // k 2
    double pan = 0.0;            // k 3, -1..1
    double tuneSemitones = 0.0;  // k 4
    double attackMs = 0.0;       // k 5
    double holdMs = 2000.0;      // k 6
    bool holdFull = true;        // k 6 at its top end ("Full")
    double decayMs = 5000.0;     // k 7
    bool decayNatural = true;    // k 7 at its top end ("Natural")
    double hpHz = 20.0;          // k 8
    double lpHz = 20000.0;       // k 9
    double velRangeDb = 24.0;    // k 10
    bool invert = false;         // k 11
    double nudgeMs = 0.0;        // k 12
    bool mute = false;           // k 13
    bool solo = false;           // k 14
    bool choke = false;          // k 15
    double toneStartHz = 110.0;  // k 16
    double toneEndHz = 52.0;     // k 17
    double pitchTimeMs = 45.0;   // k 18
    double pitchCurve = 0.5;     // k 19, -1..1
    double toneDrive = 0.0;      // k 20, 0..1
    double noiseFreqHz = 4000.0; // k 21
    double noiseWidthOct = 1.5;  // k 22
    double click = 0.5;          // k 23, 0..1

    bool operator==(const NqLayerSettings&) const = default;
};

namespace PalvoroNQ
{
// The default settings of layer 0 to 3: A is an enabled tone, B an enabled noise burst, C and D
// (and any other index) disabled sample layers.
constexpr NqLayerSettings layerDefaults(int32_t layer) noexcept
{
    NqLayerSettings s;
    if (layer == 0)
    {
        s.enabled = true;
        s.source = 1;
        s.levelDb = -6.0;
        s.choke = true;
        s.holdMs = 0.0;
        s.holdFull = false;
        s.decayMs = 350.0;
        s.decayNatural = false;
    }
    else if (layer == 1)
    {
        s.enabled = true;
        s.source = 2;
        s.levelDb = -12.0;
        s.holdMs = 0.0;
        s.holdFull = false;
        s.decayMs = 8.0;
        s.decayNatural = false;
    }
    return s;
}
} // namespace PalvoroNQ

struct NqSettings
{
    bool bypass = false;                    // 1
    int32_t listen = 0;                     // 2: Mix, Original, Samples, Detector, Removed
    bool listenMatch = true;                // 3
    double detectThresholdDb = -30.0;       // 100
    double detectRetriggerMs = 40.0;        // 101
    double detectAdaptiveDepthDb = 12.0;    // 102
    double detectAdaptiveReleaseMs = 200.0; // 103
    double detectAttackSensitivityDb = 6.0; // 104
    double detectHpHz = 20.0;               // 105
    double detectLpHz = 20000.0;            // 106
    int32_t detectSlope = 0;                // 107: 12 or 24 dB/oct
    double detectBleedRejection = 0.5;      // 108, fraction 0..1
    int32_t sidechainMode = 0;              // 109: Off, Key, Veto
    double vetoMarginDb = 6.0;              // 110
    double lookaheadMs = 10.0;              // 111
    int32_t mode = 0;                       // 200: Layer, Replace
    double originalLevelDb = 0.0;           // 201
    double samplesLevelDb = 0.0;            // 202
    bool phaseAlign = true;                 // 203
    double nudgeMs = 0.0;                   // 204
    double outputGainDb = 0.0;              // 205
    double humaniseLevelDb = 0.0;           // 206
    double humanisePitchCents = 0.0;        // 207
    double humaniseTimeMs = 0.0;            // 208
    bool midiOut = false;                   // 209
    int32_t midiNote = 36;                  // 210
    int32_t midiChannel = 10;               // 211, 1..16
    double midiNoteLengthMs = 20.0;         // 212
    bool gate = false;                      // 400
    double gateRangeDb = -90.0;             // 401
    double gateAttackMs = 1.0;              // 402
    double gateHoldMs = 100.0;              // 403
    bool gateRingHold = true;               // 405
    double gateReleaseMs = 150.0;           // 404
    double velInLowDb = -40.0;              // 300
    double velInHighDb = -6.0;              // 301
    double velCurve = 0.0;                  // 302, fraction -1..1
    int32_t velOutLow = 1;                  // 303
    int32_t velOutHigh = 127;               // 304
    double velWindowMs = 3.0;               // 305
    std::array<NqLayerSettings, PalvoroNQ::kLayerCount> layers = {
        PalvoroNQ::layerDefaults(0), PalvoroNQ::layerDefaults(1), PalvoroNQ::layerDefaults(2),
        PalvoroNQ::layerDefaults(3)};

    bool operator==(const NqSettings&) const = default;
};

// The processor copies the record into the engine on the audio thread: nothing in it may
// allocate, free or need more than a byte copy.
static_assert(std::is_trivially_copyable_v<NqSettings>);

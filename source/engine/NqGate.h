// The drum gate: opens for each accepted hit shortly before the hit reaches the delayed output,
// holds, then closes exponentially in decibels down to the Gate Range. Its gain multiplies the
// original in the output stage; its complement is the "Removed" listen mode. Also the history of
// the gate's gain per meter slice for the page. Fixed-size state, every function noexcept.
#pragma once

#include <cstdint>
#include <limits>

struct GateInterval
{
    int64_t start = 0;
    int64_t fullyOpen = 0;
    int64_t holdEnd = 0;
};

inline constexpr int32_t kNqGateMaxIntervals = 32;
// holdEnd of a gate that stays open without end (Gate switched off).
inline constexpr int64_t kNqGateOpenForever = std::numeric_limits<int64_t>::max();

enum NqGateState : int32_t
{
    kNqGateClosed = 0,
    kNqGateOpening = 1,
    kNqGateOpen = 2,
    kNqGateClosing = 3,
};

struct NqGate
{
    double rangeDb = -90.0;
    double attackMs = 1.0;
    double releaseMs = 150.0;
    double sampleRate = 48000.0;
    int64_t attackSamples = 48;
    double releaseCoef = 0.999;
    bool fullyClosed = true;
    double floorDb = -90.0;
    double releaseTargetDb = -96.0;
    double floorGain = 0.0;
    int32_t state = kNqGateClosed;
    double gain = 0.0;
    double levelDb = -96.0;
    double attackStep = 0.0;
    int64_t holdEnd = 0;
    int64_t openEnd = 0;
    GateInterval intervals[kNqGateMaxIntervals];
    int32_t count = 0;
    // The gate is in use (gateActive): set when Gate is switched on, cleared once the gate has
    // fully opened after Gate was switched off, or by a reset while Gate is off.
    bool active = false;
};

// Stores the rate (non-positive counts as 48000) and recomputes the derived values.
void prepareGate(NqGate& gate, double sampleRate) noexcept;
void configureGate(NqGate& gate, double rangeDb, double attackMs, double releaseMs) noexcept;
// Gate at rest at its floor, no intervals. Engine reset: also clears `active` while Gate is off.
void resetGate(NqGate& gate) noexcept;
void resetGate(NqGate& gate, bool gateParameterOn) noexcept;

// Samples the gate holds after the hit: holdMs is the learned release time with Gate Ring Hold
// (when a model with a release above 0 is current), else Gate Hold; plus 0.5 ms.
int64_t gateHoldSamples(double sampleRate, double holdMs) noexcept;
// Engine sample at which the gate is fully open for a hit: 0.5 ms before it reaches the output.
int64_t gateFullyOpenAt(double sampleRate, int64_t hitPos, int32_t lookahead) noexcept;
// The learned release when Gate Ring Hold applies (ringHold, a model is current and its release
// is above 0), else Gate Hold.
double gateHoldMs(bool ringHold, bool modelPresent, double modelReleaseMs,
                  double gateHoldMsSetting) noexcept;

// Queues the interval of an accepted hit analysed at engine sample `earliest` (now). With 32
// intervals queued the new one is dropped.
void insertGateInterval(NqGate& gate, int64_t fullyOpen, int64_t earliest,
                        int64_t holdSamples) noexcept;

// Gain at engine sample t; call once per output sample with increasing t while the gate is active.
double gateGainAt(NqGate& gate, int64_t t) noexcept;
double gateReleaseStep(NqGate& gate) noexcept;
// gateGainAt for the n consecutive engine samples t0 .. t0 + n - 1, into out[0 .. n-1].
void gateGainBlock(NqGate& gate, int64_t t0, int32_t n, double* out) noexcept;

// 10^(db / 20), the gain of a release level, without a library call for |db| <= 400 (beyond,
// std::pow): 2^x with x = db log2(10) / 20 split into the nearest integer n and f in
// [-0.5, 0.5]; 2^f from the Taylor polynomial of e^(f ln 2) to degree 13 (truncation below
// 1e-17 relative), 2^n from the exponent bits. Within 1e-14 relative of std::pow for the
// gate's levels (the tests check it from -200 to +24 dB).
double gateLevelGain(double db) noexcept;

// The Gate parameter as the settings application sees it at engine sample `now`
// (engineStarted: the engine has processed samples since its reset).
void applyGateSwitch(NqGate& gate, bool gateOn, int64_t now, bool engineStarted) noexcept;
// At the end of each chunk's output stage: stop gating once the gate has fully opened after
// Gate was switched off.
void finishGateChunk(NqGate& gate, bool gateOn) noexcept;

inline constexpr int32_t kNqGateHistoryLength = 128;

// Maximum gate gain per meter slice, the newest 128 slices.
struct NqGateHistory
{
    float values[kNqGateHistoryLength] = {};
    int32_t count = 0;
    int64_t firstSlice = 0;
    int64_t currentSlice = -1; // -1 = none
    float currentMax = 0.0f;
};

void resetGateHistory(NqGateHistory& history) noexcept;
// One output sample at engine sample t: the slice is (t - lookahead) / sliceLength; nothing
// for t - lookahead < 0.
void addGateHistory(NqGateHistory& history, int64_t t, int32_t lookahead, int64_t sliceLength,
                    double gain) noexcept;
// Removes the oldest min(n, count) values (after a snapshot took them).
void dropGateHistory(NqGateHistory& history, int32_t n) noexcept;

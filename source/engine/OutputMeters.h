// The meters the page shows besides loudness: the true peak of the output, the 2.5 ms meter
// slices of the input with the detector level and the adaptive mask, and the scope of the last
// accepted hit with its offset, correlation and polarity against the dry signal. Everything
// here is audio-thread state: fixed arrays, noexcept, no allocation.
#pragma once

#include <cstdint>

// Four-times oversampling peak of one channel: a 48-tap Kaiser-windowed sinc (beta 5) in three
// phases between the centre sample and the next.
inline constexpr int32_t kNqTruePeakTaps = 48;
inline constexpr int32_t kNqTruePeakPhases = 3;

struct TruePeakDetector
{
    double history[2 * kNqTruePeakTaps] = {}; // stored twice, so 48 values read without wrapping
    int32_t position = 0;
    double centre = 0.0;      // the sample 24 steps back, at the filter's centre
    double currentMax = 0.0;  // largest interpolated magnitude of the last step
    double previousMax = 0.0; // the one before
};

// The process-wide table, phase-major (3 × 48), built on first use.
const double* truePeakTable() noexcept;
void resetTruePeak(TruePeakDetector& detector) noexcept;
void truePeakStep(TruePeakDetector& detector, double x) noexcept;
// truePeakStep over n samples; returns the largest |centre| and interpolated maximum among them.
double truePeakBlock(TruePeakDetector& detector, const double* x, int32_t n) noexcept;

inline constexpr int32_t kNqMeterSliceCapacity = 128;

struct MeterSlice
{
    float min;
    float max;
    float detDb;
    float maskDb;
};

// Slices of the mono main input waiting for the meter block, oldest first, and the one being
// accumulated.
struct NqMeterSlices
{
    MeterSlice slices[kNqMeterSliceCapacity] = {};
    int32_t count = 0;
    int64_t first = 0;    // engine sample of the first stored slice's first sample
    int64_t length = 120; // samples per slice
    int32_t building = 0; // samples in the slice being accumulated
    float buildMin = 1e9f;
    float buildMax = -1e9f;
    double buildDetector = 0.0; // linear maximum
};

// Drops every stored slice and the one being built (the next sample starts a new first slice).
void clearMeterSlices(NqMeterSlices& slices) noexcept;
// One input sample at engine sample t: x the mono input, detector the detector's level (linear),
// maskDb the adaptive mask level at t.
void addMeterSlice(NqMeterSlices& slices, int64_t t, double x, double detector,
                   double maskDb) noexcept;
// Removes the oldest min(n, count) slices.
void dropMeterSlices(NqMeterSlices& slices, int32_t n) noexcept;

inline constexpr int32_t kNqScopeCapacity = 512;

struct NqScopeRecord
{
    int32_t seq = 0; // 0 = none yet
    int32_t length = 0;
    int32_t pre = 0;
    float dry[kNqScopeCapacity] = {};    // the delayed original, left
    float layers[kNqScopeCapacity] = {}; // the voices' left sum at Samples Level
    float offset = 0.0f;                 // samples, the layers against the original
    float correlation = 0.0f;
    int32_t polarity = 0;
};

struct NqScope
{
    NqScopeRecord working;
    NqScopeRecord published;
    bool capturing = false;
    int64_t start = 0; // engine (output) sample of dry[0]
    int32_t taken = 0;
};

void resetScope(NqScope& scope) noexcept;
// An accepted hit whose sound starts at input time timeBase; its output appears lookahead
// samples later. Restarts a running capture.
void startScopeCapture(NqScope& scope, double sampleRate, int32_t lookahead,
                       double timeBase) noexcept;
// One output sample at engine sample t while capturing; the analysis runs after the last one.
void scopeSample(NqScope& scope, double sampleRate, int64_t t, double dry, double layers) noexcept;
// The normalised correlation of the layers `lag` samples after the original.
double scopeCorrelation(const NqScopeRecord& record, int32_t lag) noexcept;
// Offset, correlation and polarity of the working record; publishes it with the next seq.
void analyseScopeCapture(NqScope& scope, double sampleRate) noexcept;

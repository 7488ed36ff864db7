// Hit analysis: the records a detection turns into, and the onset measurements on the engine's
// sample rings. The analysis itself (NqEngine::analyzeHit) runs inside the engine's sample loop;
// everything here is noexcept and allocates nothing for templates of normal length.
#pragma once

#include "engine/Detector.h"
#include "protocol/HitRecord.h"

#include <cstddef>
#include <cstdint>

// A detection waiting for its analysis (the engine keeps at most 32).
struct HitCandidate
{
    int64_t position = 0; // engine sample of the detection
    int64_t due = 0;      // engine sample at which the analysis runs
    bool refined = false; // onset refinement and alignment are done
    bool aligned = false; // the onset comes from the template alignment
    bool windowSet = false;
    int64_t windowStart = 0;
    int64_t windowEnd = 0;
    double onset = 0.0;
    double onsetBeforeAlign = 0.0;
    double ncc = 0.0;
};

inline constexpr int32_t kNqMaxCandidates = 32;

// The velocity mapping of accepted hits (levels in dB, curve -1..1, output 1..127).
struct VelocityMapping
{
    double inLowDb = -40.0;
    double inHighDb = -6.0;
    double curve = 0.0;
    int32_t outLow = 1;
    int32_t outHigh = 127;
};

// The curve's output W (0..1) and the velocity (1..127, not rounded) of a hit level.
struct VelocityResult
{
    double curveOutput = 0.0;
    double velocity = 1.0;
};

VelocityResult mapVelocity(const VelocityMapping& mapping, double levelDb) noexcept;

// The onset near detection position p on the filtered main signal, searched between the oldest
// safe sample b and now c, walking back at most maxBackSeconds to a quiet stretch; without one,
// the first rise clearly above the ringing before the hit, or where the hit first leaves that
// ringing's own course a little earlier. Single-precision magnitudes. When given, quietStart
// tells whether the onset is a clear start: after a quiet stretch, or off the ringing's course.
double refineOnset(const SampleRing& ring, int64_t p, int64_t b, int64_t c, double sampleRate,
                   double maxBackSeconds, bool* quietStart = nullptr) noexcept;

// Sub-sample alignment of the window F..G to a template given as eight unit-energy copies of
// `length` values, copy m delayed by m/8 sample. Returns the aligned onset and its correlation;
// without a usable template or window the refined onset r (correlation 0). The scratch holds
// the ring stretch searched; a longer stretch uses a temporary buffer of its own.
double alignHitToTemplate(const SampleRing& ring, int64_t F, int64_t G,
                          const float* const copies[8], int32_t length, int64_t b, int64_t c,
                          double& correlation, double r, float* scratch,
                          std::size_t scratchSize) noexcept;

// One learn capture: a hit candidate recorded while Learn runs, with its onset, levels, features,
// model score, decay time and up to 4,096 samples of the high-passed mono main input around the
// onset. A format: the engine fills it, the processor copies it into a learn-queue block, and the
// controller's receiver stores the block's bytes as this type (little-endian on every platform we
// build for), so the layout below is pinned.
#pragma once

#include "model/HitFeatures.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr std::int32_t kNqLearnCaptureFormat = 1;
inline constexpr std::int32_t kNqLearnCaptureSamples = 4096;
inline constexpr std::size_t kNqLearnCaptureBytes = 16520;
// Capture blocks the processor owns while Learn is on, and so captures open at once.
inline constexpr std::int32_t kNqLearnBlockCount = 8;

enum NqLearnCaptureFlags : std::int32_t
{
    kNqCaptureAccepted = 0x01,
    kNqCaptureBelowThreshold = 0x02,
    kNqCaptureVeto = 0x04,     // a sidechain signal was present in Sidechain Mode "Veto"
    kNqCaptureDecayCut = 0x08, // by the next detection, the 2 s limit, a forced close or Learn off
    kNqCaptureScored = 0x10,
    kNqCaptureFeatures = 0x20,
};

struct NqLearnCapture
{
    std::int32_t format = kNqLearnCaptureFormat;
    std::int32_t flags = 0;
    double onset = 0.0;            // exact fractional engine sample position
    double detectedPosition = 0.0; // of the candidate, engine samples
    float sampleRate = 48000.0f;
    float levelDb = -200.0f;
    float sidechainDb = -200.0f;
    float riseMs = 0.0f; // feature 17, 0 without features
    float decayMs = 0.0f;
    float score = 0.0f;
    std::int32_t windowLength = 0; // the feature window in samples
    PalvoroNQ::HitFeatures features{};
    // Samples recorded; a capture closed early carries the number actually recorded.
    std::int32_t sampleCount = 0;
    std::int32_t preRoll = 0;   // samples before floor(onset)
    float onsetFraction = 0.0f; // onset - floor(onset)
    // From floor(onset) - preRoll on; zero beyond sampleCount.
    float samples[kNqLearnCaptureSamples] = {};
};

// Filled on the audio thread and copied byte for byte into a learn-queue block, which the
// controller reads on its own thread.
static_assert(std::is_trivially_copyable_v<NqLearnCapture>);
static_assert(sizeof(NqLearnCapture) == kNqLearnCaptureBytes);
static_assert(offsetof(NqLearnCapture, format) == 0);
static_assert(offsetof(NqLearnCapture, flags) == 4);
static_assert(offsetof(NqLearnCapture, onset) == 8);
static_assert(offsetof(NqLearnCapture, detectedPosition) == 16);
static_assert(offsetof(NqLearnCapture, sampleRate) == 24);
static_assert(offsetof(NqLearnCapture, levelDb) == 28);
static_assert(offsetof(NqLearnCapture, sidechainDb) == 32);
static_assert(offsetof(NqLearnCapture, riseMs) == 36);
static_assert(offsetof(NqLearnCapture, decayMs) == 40);
static_assert(offsetof(NqLearnCapture, score) == 44);
static_assert(offsetof(NqLearnCapture, windowLength) == 48);
static_assert(offsetof(NqLearnCapture, features) == 52);
static_assert(offsetof(NqLearnCapture, sampleCount) == 124);
static_assert(offsetof(NqLearnCapture, preRoll) == 128);
static_assert(offsetof(NqLearnCapture, onsetFraction) == 132);
static_assert(offsetof(NqLearnCapture, samples) == 136);

// Rates a received capture may claim; anything else is a damaged block, dropped by the receiver.
inline bool learnCaptureRateUsable(float rate) noexcept
{
    return std::isfinite(rate) && rate >= 1000.0f && rate <= 1000000.0f;
}

// Where the engine hands finished captures (the processor, which sends them on). Called on the
// audio thread: must not block or allocate. True when the capture was taken.
struct NqLearnSink
{
    virtual ~NqLearnSink() = default;
    virtual bool pushCapture(const NqLearnCapture& capture) noexcept = 0;
};

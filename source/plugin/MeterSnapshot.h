#pragma once

// What the controller makes of the processor's meter blocks between two reads of the page: the
// last block, the highest levels and summed counters since the last read, and the histories
// (input slices, gate gains, hits, the scope of the last hit) joined block after block. The
// controller keeps one under its meter mutex; the page takes it whole and a new one starts.

#include "protocol/HitRecord.h"
#include "protocol/NqUiSnapshot.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace PalvoroNQ
{

inline constexpr std::size_t kMaxMeterFrames = 4096;
inline constexpr std::size_t kMaxMeterGateGains = 4096;
inline constexpr std::size_t kMaxMeterHits = 512;
// Slice lengths outside this range, in samples, come only from a damaged block.
inline constexpr std::int64_t kMaxMeterSliceSamples = 1'000'000;

// One input slice.
struct MeterFrame
{
    float minimum = 0.0f; // of the mono main input
    float maximum = 0.0f;
    float detectorDb = 0.0f;
    float maskDb = 0.0f;

    bool operator==(const MeterFrame&) const = default;
};

struct MeterSnapshot
{
    bool fresh = false; // a block arrived since the last hand-over
    // The last block byte for byte; after a hand-over without a new block, that block with no
    // slices, gate values, hits or scope.
    NqUiSnapshot last{};
    std::vector<MeterFrame> detectorFrames; // oldest first
    std::vector<HitRecord> hits;
    std::int64_t firstSlice = 0; // engine sample of the oldest frame's first sample
    std::vector<float> gateGains;
    std::int64_t gateFirst = 0; // gate-history index of the oldest gain
    bool scopeFresh = false;
    std::vector<float> scopeOriginal;
    std::vector<float> scopeLayers;
    // The highest levels since the last hand-over, dB; -200 when none.
    float inPeakLeft = -200.0f;
    float inPeakRight = -200.0f;
    float outPeakLeft = -200.0f;
    float outPeakRight = -200.0f;
    float truePeak = -200.0f;
    float detectorPeak = -200.0f;
    std::int32_t hitTotal = 0;
    std::int32_t lateTotal = 0;
};

// Folds one received block into `meters`. A block without data, shorter than a meter block or of
// another format changes nothing and gives false. Counts are read as 0 up to their maximum;
// slices whose positions do not continue the held ones (a lost block, an engine reset) replace
// them, as do gate values; a block whose slice length is outside 1..1,000,000 samples or whose
// positions would overflow adds no frames. `sampleRate` gets the block's rate.
bool foldMeterBlock(MeterSnapshot& meters, const void* data, std::size_t size, float& sampleRate);

// Moves the accumulation out and leaves a new one that keeps the last block, with its slice,
// gate, hit and scope counts at 0, so that the page goes on seeing the last levels and status.
MeterSnapshot handOverMeterSnapshot(MeterSnapshot& meters);

} // namespace PalvoroNQ

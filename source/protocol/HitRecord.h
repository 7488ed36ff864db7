// One analysed hit as the engine records it and the meter block carries it: its flags and its
// 40-byte record. A format shared by the engine, the processor and the controller.
#pragma once

#include <cstddef>
#include <cstdint>

enum HitFlags : int32_t
{
    kHitAccepted = 0x01,
    kHitRejectedByScore = 0x02,
    kHitVetoed = 0x04,
    kHitLate = 0x08,
    kHitBelowThreshold = 0x10,
    kHitAligned = 0x20,
};

// One analysed candidate. A format: it travels in the meter snapshot as these 40 bytes
// (little-endian on every platform we build for).
struct HitRecord
{
    int64_t onset = 0;          // integer part, engine sample
    float onsetFraction = 0.0f; // onset - integer part
    float levelDb = -200.0f;
    float velocity = 0.0f; // 1..127 when accepted, else 0
    float score = 0.0f;
    float shift = 0.0f;       // onset - onset before alignment, samples
    float correlation = 0.0f; // of the template alignment, 0 when not aligned
    int32_t flags = 0;
    int32_t padding = 0;
};

static_assert(sizeof(HitRecord) == 40);
static_assert(offsetof(HitRecord, onset) == 0);
static_assert(offsetof(HitRecord, onsetFraction) == 8);
static_assert(offsetof(HitRecord, levelDb) == 12);
static_assert(offsetof(HitRecord, velocity) == 16);
static_assert(offsetof(HitRecord, score) == 20);
static_assert(offsetof(HitRecord, shift) == 24);
static_assert(offsetof(HitRecord, correlation) == 28);
static_assert(offsetof(HitRecord, flags) == 32);

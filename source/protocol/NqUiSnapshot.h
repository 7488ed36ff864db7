// The meter block the processor sends the controller about 60 times a second while the editor
// is open: 1,404 little-endian 4-byte words (5,616 bytes), words not written are 0. The one
// definition of the format for the engine, the processor and the controller; every offset is
// pinned below, and the word constants are the field offsets divided by four.
#pragma once

#include "protocol/HitRecord.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr int32_t kNqUiSnapshotFormat = 2;
inline constexpr int32_t kNqUiSnapshotBytes = 5616;
inline constexpr int32_t kNqUiSnapshotWords = 1404;
inline constexpr int32_t kNqUiMaxSlices = 32;
inline constexpr int32_t kNqUiMaxGateValues = 32;
inline constexpr int32_t kNqUiMaxHits = 16;
inline constexpr int32_t kNqUiScopeCapacity = 512;

// Flags (word 1).
enum NqUiFlags : int32_t
{
    kNqUiTransportPlaying = 0x001,
    kNqUiTransportRecording = 0x002,
    kNqUiSidechainInUse = 0x004,
    kNqUiLearnActive = 0x008,
    kNqUiModelScores = 0x010,        // a valid model scores hits: rejection on and the window fits
    kNqUiModelWindowTooLong = 0x020, // valid model, rejection on, the window does not fit
    kNqUiModelValid = 0x040,
    kNqUiModelHasTemplate = 0x080, // the current model's template has more than 8 points
    kNqUiKitRequestPending = 0x100,
    kNqUiProcessContext = 0x200,
    kNqUiGateActive = 0x400,
};

// Slot state bits (words 32-35).
enum NqUiSlotState : int32_t
{
    kNqUiSlotPresent = 1,
    kNqUiSlotSampleFailed = 2,
    kNqUiSlotPlayable = 4,
};

struct NqUiSnapshot
{
    int32_t format;        // 2
    int32_t flags;         // NqUiFlags
    float sampleRate;      // "fs"
    int32_t lookahead;     // samples, "lat"
    float sliceSeconds;    // slice samples / sample rate, "sliceSec"
    int32_t sliceCount;    // slices in this block, 0..32
    int64_t firstSlice;    // engine sample of the first slice's first sample, "firstSlice"
    int64_t now;           // engine sample count at the end of the processed block, "now"
    float inPeakDb[2];     // since the last block, "in"
    float outPeakDb[2];    // "out"
    float truePeakDb;      // "tp"
    float detectorPeakDb;  // "det"
    float maskDb;          // adaptive mask level at "now", -200 when none, "mask"
    float matchDb;         // level match of the Listen mode, "match"
    int32_t hits;          // accepted since the last block, "hits"
    int32_t lateHits;      // "late"
    int32_t detections;    // candidates queued since the last block
    int32_t totalHits;     // low 32 bits, "totalHits"
    int32_t totalLateHits; // low 32 bits, "totalLate"
    float lastVelocity;    // of the last accepted hit since the last block, 0 when none, "lastVel"
    int32_t learnSent;     // "learnSent"
    int32_t learnDropped;  // "learnDropped"
    int32_t kitGeneration; // of the last kit the loader built (low 32 bits)
    int32_t modelId;       // runtime model that aligned that kit, 0 when none, "modelId"
    int32_t activeVoices[4];   // layers A..D, "active"
    int32_t slotState[4];      // NqUiSlotState bits, "state"
    int32_t sampleRefs[4];     // "samples"
    int32_t missingRefs[4];    // "missing"
    int32_t polarity[4];       // of the slot's first loaded sample: +1, -1, 0, "polarity"
    float sliceMin[32];        // of the mono main input, "smin"
    float sliceMax[32];        // "smax"
    float sliceDetectorDb[32]; // "sdet"
    float sliceMaskDb[32];     // "smask"
    int64_t gateFirst;         // gate-history index of the first value, "gfirst"
    int32_t gateCount;         // 0..32
    int32_t zero179;
    float gateGains[32]; // maximum gate gain per slice, "sgate"
    int32_t hitCount;    // 0..16
    int32_t zero213;
    HitRecord hitRecords[16]; // oldest first, "hitList"
    int32_t scopeSeq;         // 0 = no capture yet, "seq"
    int32_t scopeLength;      // <= 512; 0 when this sequence was already sent
    int32_t scopePre;         // "pre"
    float scopeOffset;        // samples against the original, "offset"
    float scopeCorrelation;   // 0..1, "corr"
    int32_t scopePolarity;    // +1, -1, 0, "polarity"
    float scopeOriginal[512]; // delayed original, left, "orig"
    float scopeLayers[512];   // samples, left, at Samples Level, "layers"
};

// Word indices of the fields a reader of raw blocks uses.
namespace NqUiWord
{
#define NQ_UI_WORD(name, field)                                                                    \
    inline constexpr int32_t name = static_cast<int32_t>(offsetof(NqUiSnapshot, field) / 4)
NQ_UI_WORD(kFormat, format);
NQ_UI_WORD(kFlags, flags);
NQ_UI_WORD(kSampleRate, sampleRate);
NQ_UI_WORD(kLookahead, lookahead);
NQ_UI_WORD(kSliceSeconds, sliceSeconds);
NQ_UI_WORD(kSliceCount, sliceCount);
NQ_UI_WORD(kFirstSlice, firstSlice);
NQ_UI_WORD(kNow, now);
NQ_UI_WORD(kInPeak, inPeakDb);
NQ_UI_WORD(kOutPeak, outPeakDb);
NQ_UI_WORD(kTruePeak, truePeakDb);
NQ_UI_WORD(kDetectorPeak, detectorPeakDb);
NQ_UI_WORD(kMask, maskDb);
NQ_UI_WORD(kMatch, matchDb);
NQ_UI_WORD(kHits, hits);
NQ_UI_WORD(kLateHits, lateHits);
NQ_UI_WORD(kDetections, detections);
NQ_UI_WORD(kTotalHits, totalHits);
NQ_UI_WORD(kTotalLateHits, totalLateHits);
NQ_UI_WORD(kLastVelocity, lastVelocity);
NQ_UI_WORD(kLearnSent, learnSent);
NQ_UI_WORD(kLearnDropped, learnDropped);
NQ_UI_WORD(kKitGeneration, kitGeneration);
NQ_UI_WORD(kModelId, modelId);
NQ_UI_WORD(kActiveVoices, activeVoices);
NQ_UI_WORD(kSlotState, slotState);
NQ_UI_WORD(kSampleRefs, sampleRefs);
NQ_UI_WORD(kMissingRefs, missingRefs);
NQ_UI_WORD(kPolarity, polarity);
NQ_UI_WORD(kSliceMin, sliceMin);
NQ_UI_WORD(kSliceMax, sliceMax);
NQ_UI_WORD(kSliceDetector, sliceDetectorDb);
NQ_UI_WORD(kSliceMask, sliceMaskDb);
NQ_UI_WORD(kGateFirst, gateFirst);
NQ_UI_WORD(kGateCount, gateCount);
NQ_UI_WORD(kGateGains, gateGains);
NQ_UI_WORD(kHitCount, hitCount);
NQ_UI_WORD(kHitRecords, hitRecords);
NQ_UI_WORD(kScopeSeq, scopeSeq);
NQ_UI_WORD(kScopeLength, scopeLength);
NQ_UI_WORD(kScopePre, scopePre);
NQ_UI_WORD(kScopeOffset, scopeOffset);
NQ_UI_WORD(kScopeCorrelation, scopeCorrelation);
NQ_UI_WORD(kScopePolarity, scopePolarity);
NQ_UI_WORD(kScopeOriginal, scopeOriginal);
NQ_UI_WORD(kScopeLayers, scopeLayers);
#undef NQ_UI_WORD
} // namespace NqUiWord

// Filled in place in a meter-queue block on the audio thread and read from it by the controller
// on its own thread; the hit records and the loader's status go in by copy.
static_assert(std::is_trivially_copyable_v<NqUiSnapshot>);
static_assert(std::is_trivially_copyable_v<HitRecord>);
static_assert(sizeof(NqUiSnapshot) == kNqUiSnapshotBytes);
static_assert(kNqUiSnapshotBytes == 4 * kNqUiSnapshotWords);
static_assert(sizeof(float) == 4 && sizeof(HitRecord) == 40);
static_assert(NqUiWord::kFlags == 1 && NqUiWord::kSampleRate == 2 && NqUiWord::kLookahead == 3);
static_assert(NqUiWord::kSliceSeconds == 4 && NqUiWord::kSliceCount == 5);
static_assert(NqUiWord::kFirstSlice == 6 && NqUiWord::kNow == 8);
static_assert(NqUiWord::kInPeak == 10 && NqUiWord::kOutPeak == 12 && NqUiWord::kTruePeak == 14);
static_assert(NqUiWord::kDetectorPeak == 15 && NqUiWord::kMask == 16 && NqUiWord::kMatch == 17);
static_assert(NqUiWord::kHits == 18 && NqUiWord::kLateHits == 19 && NqUiWord::kDetections == 20);
static_assert(NqUiWord::kTotalHits == 21 && NqUiWord::kTotalLateHits == 22);
static_assert(NqUiWord::kLastVelocity == 23 && NqUiWord::kLearnSent == 24);
static_assert(NqUiWord::kLearnDropped == 25 && NqUiWord::kKitGeneration == 26);
static_assert(NqUiWord::kModelId == 27 && NqUiWord::kActiveVoices == 28);
static_assert(NqUiWord::kSlotState == 32 && NqUiWord::kSampleRefs == 36);
static_assert(NqUiWord::kMissingRefs == 40 && NqUiWord::kPolarity == 44);
static_assert(NqUiWord::kSliceMin == 48 && NqUiWord::kSliceMax == 80);
static_assert(NqUiWord::kSliceDetector == 112 && NqUiWord::kSliceMask == 144);
static_assert(NqUiWord::kGateFirst == 176 && NqUiWord::kGateCount == 178);
static_assert(offsetof(NqUiSnapshot, zero179) == 716 && NqUiWord::kGateGains == 180);
static_assert(NqUiWord::kHitCount == 212 && offsetof(NqUiSnapshot, zero213) == 852);
static_assert(NqUiWord::kHitRecords == 214 && offsetof(NqUiSnapshot, hitRecords) == 856);
static_assert(NqUiWord::kScopeSeq == 374 && NqUiWord::kScopeLength == 375);
static_assert(NqUiWord::kScopePre == 376 && NqUiWord::kScopeOffset == 377);
static_assert(NqUiWord::kScopeCorrelation == 378 && NqUiWord::kScopePolarity == 379);
static_assert(NqUiWord::kScopeOriginal == 380 && NqUiWord::kScopeLayers == 892);
static_assert(offsetof(NqUiSnapshot, scopeLayers) + sizeof(float) * 512 == kNqUiSnapshotBytes);

// What the kit loader reports for words 26-47 and flag 0x100; all zero without a loader.
struct NqUiKitStatus
{
    int32_t kitGeneration = 0;
    int32_t modelId = 0;
    int32_t slotState[4] = {};
    int32_t sampleRefs[4] = {};
    int32_t missingRefs[4] = {};
    int32_t polarity[4] = {};
    bool requestPending = false;
};
static_assert(std::is_trivially_copyable_v<NqUiKitStatus>);

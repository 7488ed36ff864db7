/*
 * Fixes the number of each parameter and the block scheme for the layers. Global ids sit in
 * gap-free groups starting at 1, 100, 200, 300 and 400, while a layer's id is computed from the
 * layer, the stride and a slot number. The sparse ids become dense array indexes through
 * paramIndexFor, which repeats the group bounds as plain numbers, as buildWalkOrder does, so a
 * group can't grow here alone.
 */
#pragma once

#include "model/NqConstants.h"

#include <cstdint>

// The host parameter ids. They are stored in hosts' automation, in state blobs and in presets,
// so they never change.
namespace PalvoroNQ
{
// The SDK's ParamID, named without the SDK so that the layers below the plug-in need none of it.
using ParamID = std::uint32_t;

// 40 global ids (3 + 12 + 13 + 6 + 6) plus 4 layers of 24 slots (96). The arrays of ids, values
// and specs take their size from it.
inline constexpr int32_t kParamCount = 136;

inline constexpr int32_t kLayerSlotCount = 24;
inline constexpr ParamID kLayerIdBase = 1000;
// Wider than the slot count: ids 1024 to 1063 belong to no parameter, so a layer can gain slots
// without moving the next layer's ids.
inline constexpr ParamID kLayerIdStride = 64;

namespace ParamIds
{
inline constexpr ParamID kBypass = 1;
inline constexpr ParamID kListen = 2;
inline constexpr ParamID kListenMatch = 3;

// isLearnedParamId tests this group as one range, from here to kLookahead, so a new id between
// them would count as learned.
inline constexpr ParamID kDetectThreshold = 100;
inline constexpr ParamID kDetectRetrigger = 101;
inline constexpr ParamID kDetectAdaptiveDepth = 102;
inline constexpr ParamID kDetectAdaptiveRelease = 103;
inline constexpr ParamID kDetectAttackSensitivity = 104;
inline constexpr ParamID kDetectHp = 105;
inline constexpr ParamID kDetectLp = 106;
inline constexpr ParamID kDetectSlope = 107;
inline constexpr ParamID kDetectBleedRejection = 108;
inline constexpr ParamID kSidechainMode = 109;
inline constexpr ParamID kVetoMargin = 110;
inline constexpr ParamID kLookahead = 111;

inline constexpr ParamID kMode = 200;
inline constexpr ParamID kOriginalLevel = 201;
inline constexpr ParamID kSamplesLevel = 202;
inline constexpr ParamID kPhaseAlign = 203;
inline constexpr ParamID kNudge = 204;
inline constexpr ParamID kOutputGain = 205;
inline constexpr ParamID kHumaniseLevel = 206;
inline constexpr ParamID kHumanisePitch = 207;
inline constexpr ParamID kHumaniseTime = 208;
inline constexpr ParamID kMidiOut = 209;
inline constexpr ParamID kMidiNote = 210;
inline constexpr ParamID kMidiChannel = 211;
inline constexpr ParamID kMidiNoteLength = 212;

inline constexpr ParamID kVelInLow = 300;
inline constexpr ParamID kVelInHigh = 301;
inline constexpr ParamID kVelCurve = 302;
inline constexpr ParamID kVelOutLow = 303;
inline constexpr ParamID kVelOutHigh = 304;
inline constexpr ParamID kVelWindow = 305;

// In the dense order this group comes after the layer blocks, at indexes 130 to 135, although its
// ids are lower.
inline constexpr ParamID kGate = 400;
inline constexpr ParamID kGateRange = 401;
inline constexpr ParamID kGateAttack = 402;
inline constexpr ParamID kGateHold = 403;
inline constexpr ParamID kGateRelease = 404;
inline constexpr ParamID kGateRingHold = 405;
} // namespace ParamIds

// Slot k of a layer block: the layer's parameter id is layerParamId(layer, k).
namespace LayerSlot
{
// The slot number also indexes kLayerSuffixes, so the slots run from 0 without gaps. Slot kLevel
// of layer 2 has id 1000 + 2 * 64 + 2 = 1130.
inline constexpr int32_t kEnabled = 0;
inline constexpr int32_t kSource = 1;
inline constexpr int32_t kLevel = 2;
inline constexpr int32_t kPan = 3;
inline constexpr int32_t kTune = 4;
inline constexpr int32_t kAttack = 5;
inline constexpr int32_t kHold = 6;
inline constexpr int32_t kDecay = 7;
inline constexpr int32_t kHp = 8;
inline constexpr int32_t kLp = 9;
inline constexpr int32_t kVelRange = 10;
inline constexpr int32_t kInvert = 11;
inline constexpr int32_t kNudge = 12;
inline constexpr int32_t kMute = 13;
inline constexpr int32_t kSolo = 14;
inline constexpr int32_t kChoke = 15;
inline constexpr int32_t kToneStart = 16;
inline constexpr int32_t kToneEnd = 17;
inline constexpr int32_t kPitchTime = 18;
inline constexpr int32_t kPitchCurve = 19;
inline constexpr int32_t kToneDrive = 20;
inline constexpr int32_t kNoiseFreq = 21;
inline constexpr int32_t kNoiseWidth = 22;
inline constexpr int32_t kClick = 23;
} // namespace LayerSlot

} // namespace PalvoroNQ

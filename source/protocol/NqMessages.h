// The messages the controller sends the connected processor, with their attribute names: the one
// definition of their texts for the processor, the controller, the tools and the tests. A host
// may record them, so the texts never change.
#pragma once

namespace NqMessages
{
// The editor opened (1) or closed (0): the processor sends meter blocks while one is open.
inline constexpr const char* kEditorOpen = "PalvoroNQ.EditorOpen";
inline constexpr const char* kOpen = "open"; // integer

// Learn switched on (1) or off (0): the processor captures every analysed hit while on.
inline constexpr const char* kLearn = "PalvoroNQ.Learn";
inline constexpr const char* kOn = "on"; // integer

// The four layer slots as kit-state JSON.
inline constexpr const char* kSetKit = "PalvoroNQ.SetKit";
inline constexpr const char* kKitJson = "json"; // binary

// The learned model's two blobs.
inline constexpr const char* kSetModel = "PalvoroNQ.SetModel";
inline constexpr const char* kFingerprint = "fprt"; // binary
inline constexpr const char* kTemplate = "tmpl";    // binary

// The whole instance meta record; the processor keeps its own seed.
inline constexpr const char* kSetMeta = "PalvoroNQ.SetMeta";
inline constexpr const char* kMeta = "meta"; // binary
} // namespace NqMessages

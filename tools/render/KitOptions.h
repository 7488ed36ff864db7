// The render tool's kit options: --sample LAYER=FILE.wav and --kit-state FILE.json, turned into
// the four layer slots the processor receives, and the words for a slot that did not load.
#pragma once

#include "model/KitState.h"

#include <string>

namespace nqrender
{

// 0..3 for "A".."D" (either case); -1 for anything else.
int layerIndexOf(const std::string& letter);

// The slot picking FILE with copying off builds: one zone 1..127 holding the file's absolute
// path, SHA-256 digest and size, named after the file. Bad input when the file cannot be read
// or is not a WAV file the plug-in plays.
PalvoroNQ::KitLayer sampleSlot(const std::string& file);

// A kit-state text as the processor stores it. Bad input when it cannot be read or does not
// parse.
PalvoroNQ::KitState readKitStateFile(const std::string& file);

// The reference of a slot that the plug-in could not load, as the user wrote it: the first one
// that does not resolve to a readable WAV file here, else the slot's first.
std::string failedReference(const PalvoroNQ::KitLayer& slot);

} // namespace nqrender

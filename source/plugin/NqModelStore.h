// The processor's learned-model fields and their rebuild from the two model blobs. The building
// itself (parsing, resampling, preparing) is the engine's pure part (engine/NqRuntimeModel.h);
// this is the processor's side of it, which takes the processor's stateMutex.
//
// Threads: user-interface thread only. The mutex is held only to swap the store's bytes, counter
// and shared model, never while the engine's own instance is built or pushed.
#pragma once

#include "engine/NqRuntimeModel.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace PalvoroNQ
{

// The processor's model fields, all guarded by its stateMutex.
struct NqModelStore
{
    std::vector<std::uint8_t> fprtBytes; // only bytes that parsed
    std::vector<std::uint8_t> tmplBytes;
    std::shared_ptr<const NqRuntimeModel> runtimeModel; // empty when no part parsed
    std::uint64_t modelCounter = 0;                     // grows by one on every rebuild
};

// Rebuilds the processor's model from two blobs at `sampleRate`: takes `stateMutex` only to
// swap the store's bytes, counter and shared model, then builds the engine's own instance
// outside the lock and pushes it into `engineBox` (an empty model with generation 0 when
// neither part parsed). Returns the new generation.
std::uint64_t rebuildRuntimeModel(NqModelStore& store, std::mutex& stateMutex,
                                  std::vector<std::uint8_t> fprt, std::vector<std::uint8_t> tmpl,
                                  double sampleRate, NqModelMailbox& engineBox);

// The same from the bytes the store already holds (a sample-rate change).
std::uint64_t rebuildRuntimeModelFromStore(NqModelStore& store, std::mutex& stateMutex,
                                           double sampleRate, NqModelMailbox& engineBox);

} // namespace PalvoroNQ

/*
 * Parses the two model blobs, swaps what parsed into the shared store under the mutex, then pushes
 * a separately built model to the engine. A rebuild from the store copies the held bytes and takes
 * the same path.
 */
#include "plugin/NqModelStore.h"

#include <utility>

namespace PalvoroNQ
{

std::uint64_t rebuildRuntimeModel(NqModelStore& store, std::mutex& stateMutex,
                                  std::vector<std::uint8_t> fprt, std::vector<std::uint8_t> tmpl,
                                  double sampleRate, NqModelMailbox& engineBox)
{
    const ParsedModelBlobs p = parseModelBlobs(fprt, tmpl);
    const bool any = p.fingerprintOk || p.templateOk;
    std::uint64_t g = 0;
    std::shared_ptr<const NqRuntimeModel> released;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        store.fprtBytes = p.fingerprintOk ? std::move(fprt) : std::vector<std::uint8_t>{};
        store.tmplBytes = p.templateOk ? std::move(tmpl) : std::vector<std::uint8_t>{};
        g = ++store.modelCounter;
        released = std::move(store.runtimeModel);
        // The move above left the pointer empty, and it stays so when neither blob parsed.
        if (any)
            store.runtimeModel = runtimeModelForRate(p.model, sampleRate, g);
    }
    // `released` may be the last reference; it is freed here, outside the lock.
    released.reset();
    // Built a second time so that the engine gets an instance of its own, with the same generation
    // g.
    pushRuntimeModel(engineBox, any ? runtimeModelForRate(p.model, sampleRate, g)
                                    : std::make_unique<NqRuntimeModel>());
    return g;
}

std::uint64_t rebuildRuntimeModelFromStore(NqModelStore& store, std::mutex& stateMutex,
                                           double sampleRate, NqModelMailbox& engineBox)
{
    std::vector<std::uint8_t> fprt, tmpl;
    {
        // The lock ends before the call below, which takes the same mutex; a std::mutex must not
        // be locked twice by one thread.
        std::lock_guard<std::mutex> lock(stateMutex);
        fprt = store.fprtBytes;
        tmpl = store.tmplBytes;
    }
    return rebuildRuntimeModel(store, stateMutex, std::move(fprt), std::move(tmpl), sampleRate,
                               engineBox);
}

} // namespace PalvoroNQ

// The processor's side of the connection: the message queues' connect and disconnect, and the
// controller's messages (editor open, Learn, kit, model, meta).
#include "plugin/PalvoroNQProcessor.h"

#include "engine/NqEngine.h"
#include "model/InstanceMeta.h"

#include "pluginterfaces/vst/ivstmessage.h"
#include "protocol/NqMessages.h"

#include <cstring>
#include <exception>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace PalvoroNQ
{

namespace
{
// Copies the bytes out, so the result does not depend on how long the message lives. A missing
// list, a failed lookup and a null pointer give an empty vector, so callers cannot tell an absent
// attribute from an empty one.
std::vector<std::uint8_t> binaryAttribute(IAttributeList* attributes, const char* name)
{
    const void* data = nullptr;
    uint32 size = 0;
    if (attributes == nullptr || attributes->getBinary(name, data, size) != kResultOk ||
        data == nullptr)
        return {};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + size);
}
} // namespace

// The queues are opened only once the base class has accepted the peer; a refused connection
// leaves them untouched.
tresult PLUGIN_API PalvoroNQProcessor::connect(IConnectionPoint* other)
{
    const tresult result = AudioEffect::connect(other);
    if (result == kResultOk)
    {
        uiQueue.onConnect(other, getHostContext());
        learnQueue.onConnect(other, getHostContext());
    }
    return result;
}

// Undoes connect in reverse: the queues let go of the peer before the base class drops the
// connection.
tresult PLUGIN_API PalvoroNQProcessor::disconnect(IConnectionPoint* other)
{
    uiQueue.onDisconnect(other);
    learnQueue.onDisconnect(other);
    return AudioEffect::disconnect(other);
}

tresult PLUGIN_API PalvoroNQProcessor::notify(IMessage* message)
{
    if (message == nullptr)
        return kInvalidArgument;
    // The controller's timer asks for the blocks of the message path when no run loop of ours
    // drains them.
    const bool polledUi = uiQueue.onMessage(message);
    // Asked in its own statement, not inside the condition: a short-circuited || would skip the
    // learn queue whenever the meter queue had taken the message.
    const bool polledLearn = learnQueue.onMessage(message);
    if (polledUi || polledLearn)
        return kResultOk;
    const char* id = message->getMessageID();
    if (id == nullptr)
        return AudioEffect::notify(message);
    IAttributeList* attributes = message->getAttributes();
    // A missing attribute reads as 0, so an editor message without its value counts as closed and
    // a Learn message without one as off.
    auto intAttribute = [attributes](const char* name)
    {
        int64 v = 0;
        if (attributes == nullptr || attributes->getInt(name, v) != kResultOk)
            return int64{0};
        return v;
    };

    if (std::strcmp(id, NqMessages::kEditorOpen) == 0)
    {
        editorOpen.store(intAttribute(NqMessages::kOpen) != 0, std::memory_order_relaxed);
        return kResultOk;
    }
    if (std::strcmp(id, NqMessages::kLearn) == 0)
    {
        // Only a Learn-on starts the counts again: after Learn-off they still tell what the run
        // sent and lost.
        const bool on = intAttribute(NqMessages::kOn) != 0;
        if (on)
        {
            // The blocks are sized once only. The engine keeps the address of the first one, and a
            // later resize could move them while the audio thread writes there.
            if (learnBlocks.empty())
            {
                try
                {
                    learnBlocks.resize(kNqLearnBlockCount);
                }
                catch (const std::exception&)
                {
                    learnBlocks.clear(); // out of memory: Learn stays off
                }
                // Both addresses are stored before the flag the audio thread acts on.
                if (!learnBlocks.empty())
                    engine->setLearnTargets(this, learnBlocks.data());
            }
            // Zeroed before the request below, so that a run starting from Learn-off cannot have
            // its first captures wiped from the counts.
            learnSent.store(0);
            learnDropped.store(0);
        }
        // Learn-on with no blocks is passed on as off, so the engine is not asked to capture
        // without targets.
        engine->setLearnRequested(on && !learnBlocks.empty());
        return kResultOk;
    }
    if (std::strcmp(id, NqMessages::kSetKit) == 0)
    {
        std::vector<std::uint8_t> json = binaryAttribute(attributes, "json");
        {
            // The inner scope ends the lock before requestKitReload, which takes stateMutex
            // itself; the mutex is not recursive, so holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(stateMutex);
            kitStateJson.assign(json.begin(), json.end());
        }
        requestKitReload();
        return kResultOk;
    }
    if (std::strcmp(id, NqMessages::kSetModel) == 0)
    {
        // The rebuild comes first because the reload request copies the current model for the
        // loader; the other way round it would hand over the previous one.
        rebuildModel(binaryAttribute(attributes, "fprt"), binaryAttribute(attributes, "tmpl"));
        requestKitReload();
        return kResultOk;
    }
    if (std::strcmp(id, NqMessages::kSetMeta) == 0)
    {
        const std::vector<std::uint8_t> bytes = binaryAttribute(attributes, "meta");
        InstanceMeta incoming;
        // Bytes that do not parse leave the meta record as it was, and the message still counts as
        // handled.
        if (!readInstanceMeta(bytes, incoming))
            return kResultOk;
        std::lock_guard<std::mutex> lock(stateMutex);
        // Copied field by field, not as a whole record: the seed, which setState hands to the
        // engine, must survive a meta message.
        meta.drumType = incoming.drumType;
        meta.label = incoming.label;
        meta.keepDetection = incoming.keepDetection;
        // exchange returns the previous value, so 2 followed by 2 leaves the flag alone, while 2
        // followed by 5 sets it.
        if (drumType.exchange(incoming.drumType) != incoming.drumType)
            settingsDirty.store(true);
        return kResultOk;
    }
    return AudioEffect::notify(message);
}

// Takes no lock here but passes the mutex along with the store; both callers, notify and setState,
// call it with stateMutex released.
void PalvoroNQProcessor::rebuildModel(std::vector<std::uint8_t> fprt,
                                      std::vector<std::uint8_t> tmpl)
{
    rebuildRuntimeModel(models, stateMutex, std::move(fprt), std::move(tmpl), sampleRate,
                        engine->modelBox());
}

// The returned pointer shares ownership, so the model stays alive for the caller even if a rebuild
// replaces it afterwards.
std::shared_ptr<const NqRuntimeModel> PalvoroNQProcessor::runtimeModelForTesting()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return models.runtimeModel;
}

std::uint64_t PalvoroNQProcessor::modelCounterForTesting()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return models.modelCounter;
}

} // namespace PalvoroNQ

// The processor state blob: getState and setState, and the copies tests read.
#include "plugin/PalvoroNQProcessor.h"

#include "engine/NqEngine.h"
#include "model/ParamTable.h"
#include "core/StateContainer.h"
#include "plugin/StateStream.h"

#include "pluginterfaces/base/ibstream.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace PalvoroNQ
{

// The copy is made before the lock is released, so it cannot mix fields from two updates.
InstanceMeta PalvoroNQProcessor::metaForTesting()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return meta;
}

std::string PalvoroNQProcessor::kitStateForTesting()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return kitStateJson;
}

// Parameters are read from their atomics without the lock, the rest is gathered under it, and the
// stream is written after its release, so a slow host stream does not hold up other users of
// stateMutex.
tresult PLUGIN_API PalvoroNQProcessor::getState(IBStream* state)
{
    if (state == nullptr)
        return kResultFalse;
    std::vector<IdValuePair> pairs;
    pairs.reserve(kParamCount);
    forEachParamId(
        [&](ParamID id)
        {
            if (!isTransientParamId(id)) // Listen, Listen Match and the Solos are not kept
                pairs.push_back({id, parameterValue(id)});
        });
    std::vector<StateChunk> chunks;
    chunks.push_back(makeIdValueChunk(kChunkParams, kStateChunkVersion, pairs));
    {
        // One lock spans all these chunks, so meta, kit text and model blobs are saved as they
        // stood at the same moment.
        std::lock_guard<std::mutex> lock(stateMutex);
        chunks.push_back({kChunkMeta, kStateChunkVersion, writeInstanceMeta(meta)});
        // Empty kit text and blobs get no chunk; setState reads a missing one as empty, so the
        // round trip still matches.
        if (!kitStateJson.empty())
            chunks.push_back({kChunkKit, kStateChunkVersion,
                              std::vector<std::uint8_t>(kitStateJson.begin(), kitStateJson.end())});
        if (!models.fprtBytes.empty())
            chunks.push_back({kChunkFingerprint, kStateChunkVersion, models.fprtBytes});
        if (!models.tmplBytes.empty())
            chunks.push_back({kChunkTemplate, kStateChunkVersion, models.tmplBytes});
    }
    const std::vector<std::uint8_t> blob =
        writeStateContainer(kProcessorStateMagic, kStateVersion, chunks);
    int32 written = 0;
    // A short write counts as failure: 600 bytes taken of a 900-byte blob gives kResultFalse even
    // if the stream reported success.
    const tresult result = state->write(const_cast<std::uint8_t*>(blob.data()),
                                        static_cast<int32>(blob.size()), &written);
    return (result == kResultOk && written == static_cast<int32>(blob.size())) ? kResultOk
                                                                               : kResultFalse;
}

// The container is parsed before anything is changed, so a blob that fails there leaves the
// present state intact.
tresult PLUGIN_API PalvoroNQProcessor::setState(IBStream* state)
{
    if (state == nullptr)
        return kResultFalse;
    const std::vector<std::uint8_t> bytes = readStateStream(state);

    std::uint32_t version = 0;
    std::vector<StateChunk> chunks;
    if (!readStateContainer(bytes.data(), bytes.size(), kProcessorStateMagic, version, chunks))
        return kResultFalse;

    // Defaults go in first, so that parameters absent from the blob, and the transient ones
    // skipped below, do not keep values from the earlier state.
    setParametersToDefaults();
    if (const StateChunk* parm = findStateChunk(chunks, kChunkParams))
    {
        std::vector<IdValuePair> pairs;
        readIdValueChunk(*parm, pairs); // pairs read before a fault still apply
        for (const IdValuePair& p : pairs)
            if (!isTransientParamId(p.id))
                setParameterValue(p.id, p.value);
    }

    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Without a readable meta chunk the present record stays, unlike the kit text, which is
        // cleared when its chunk is missing.
        if (const StateChunk* m = findStateChunk(chunks, kChunkMeta))
        {
            InstanceMeta restored;
            if (readInstanceMeta(m->bytes, restored))
                meta = restored;
        }
        const StateChunk* kit = findStateChunk(chunks, kChunkKit);
        kitStateJson =
            kit != nullptr ? std::string(kit->bytes.begin(), kit->bytes.end()) : std::string();
        // The seed and drum type are taken from meta after the step above, so they agree with the
        // record whether it was restored or kept.
        engine->setHumaniseSeed(meta.seed);
        drumType.store(meta.drumType);
    }

    const StateChunk* fprt = findStateChunk(chunks, kChunkFingerprint);
    const StateChunk* tmpl = findStateChunk(chunks, kChunkTemplate);
    rebuildModel(fprt != nullptr ? fprt->bytes : std::vector<std::uint8_t>{},
                 tmpl != nullptr ? tmpl->bytes : std::vector<std::uint8_t>{});

    // Must follow the kit text and the rebuild, since the request copies both.
    requestKitReload();
    settingsDirty.store(true);
    return kResultOk;
}

} // namespace PalvoroNQ

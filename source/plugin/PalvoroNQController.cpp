#include "plugin/PalvoroNQController.h"

#include "core/StateContainer.h"
#include "core/UserFolder.h"
#include "model/NqSettingsMapping.h"
#include "model/ParamTable.h"
#include "plugin/LoadedPresetRecord.h"
#include "plugin/ParamObjects.h"
#include "plugin/StateStream.h"
#include "ui/UiSize.h"
#include "update/UpdateCheck.h"
#include "webbridge/WebviewControllerBindings.h"
#include "webbridge/WebviewPluginView.h"

#include "base/source/fstring.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivstmessage.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace PalvoroNQ
{

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

constexpr int32 kTimerPeriodMs = 50;
constexpr std::int64_t kLatencyDebounceNs = 150'000'000;
constexpr std::int64_t kRecordArmPollNs = 250'000'000;

std::int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The chunks of a state blob read whole from the stream; false when it is no container with
// this magic.
bool readStreamChunks(IBStream* stream, std::uint32_t magic, std::vector<StateChunk>& chunks)
{
    const std::vector<std::uint8_t> bytes = readStateStream(stream);
    std::uint32_t version = 0;
    return readStateContainer(bytes, magic, version, chunks);
}

} // namespace

PalvoroNQController::PalvoroNQController() = default;

PalvoroNQController::~PalvoroNQController()
{
    if (timer)
        timer->stop();
}

FUnknown* PalvoroNQController::createInstance(void* /*context*/)
{
    return static_cast<IEditController*>(new PalvoroNQController());
}

tresult PLUGIN_API PalvoroNQController::initialize(FUnknown* context)
{
    const tresult result = EditControllerEx1::initialize(context);
    if (result != kResultOk)
        return result;

    // A new instance opens at the size of the editor closed last, until a project says otherwise.
    registerUiSize(this);
    paramSpecTable();
    // Settings and presets kept under the product's earlier name come along on the first start.
    copyLegacyFolderOnce(legacyDocumentsFolder(), documentsFolder());
    // Only the first controller of the process configures the update check; it never waits here.
    initUpdateCheck(updateCheckInstance(), {kUpdateProductId, kUpdateCurrentVersion,
                                            updateSettingsPath(), updateCachePath()});

    // Hosts other than REAPER answer no, and the record-arm state stays unknown.
    reaperHost = nullptr;
    if (FUnknownPtr<IReaperHostApplication> reaper(context); reaper)
        reaperHost = reaper;

    addUnit(new Unit(STR16("Root"), kRootUnitId, kNoParentUnitId));
    forEachParamId([this](ParamID id) { createParameter(parameters, id); });

    // On Linux the host offers its run loop through the context or, later, through an editor's
    // frame; without one the timer is null and latency changes are announced at once. On Windows
    // the timer runs on this thread's messages.
    contextRunLoop = nullptr;
    if (FUnknownPtr<Linux::IRunLoop> loop(context); loop)
        contextRunLoop = loop.getInterface();
    placeTimer();
    return kResultOk;
}

tresult PLUGIN_API PalvoroNQController::terminate()
{
    if (timer)
    {
        timer->stop();
        timer = nullptr;
    }
    timerLoop = nullptr;
    contextRunLoop = nullptr;
    editorRunLoops.clear();
    latencyRestartPending = false;
    // The page's subscriptions go before the base removes the parameters they hang on.
    if (webbridge::WebviewControllerBindings* set = parameterBindings())
        set->UnsubscribeAll();
    unregisterUiSize(this);
    reaperHost = nullptr;
    dataExchangeReceiver.reset();
    return EditControllerEx1::terminate();
}

tresult PLUGIN_API PalvoroNQController::getParameterInfo(int32 paramIndex, ParameterInfo& info)
{
    if (paramIndex < 0 || paramIndex >= getParameterCount())
        return kResultFalse;
    return EditControllerEx1::getParameterInfo(paramIndex, info);
}

tresult PLUGIN_API PalvoroNQController::getUnitInfo(int32 unitIndex, UnitInfo& info)
{
    if (unitIndex < 0 || unitIndex >= getUnitCount())
        return kResultFalse;
    return EditControllerEx1::getUnitInfo(unitIndex, info);
}

tresult PLUGIN_API PalvoroNQController::setParamNormalized(ParamID id, ParamValue value)
{
    // The SDK's parameters clamp a value but keep a not-a-number, which would then be shown,
    // stored and sent on as the parameter's value.
    if (!std::isfinite(value))
        return kResultFalse;
    const ParamValue old = getParamNormalized(id);
    const tresult result = EditController::setParamNormalized(id, value);
    if (result != kResultOk)
        return result;
    if (id == ParamIds::kLookahead && getParamNormalized(id) != old)
    {
        if (timer)
        {
            latencyRestartPending = true;
            latencyRestartDeadline = steadyNowNs() + kLatencyDebounceNs;
        }
        else
        {
            latencyRestartPending = false;
            if (componentHandler != nullptr)
                componentHandler->restartComponent(kLatencyChanged);
        }
    }
    return kResultOk;
}

void PalvoroNQController::onTimer(Timer* /*timer*/)
{
    const std::int64_t now = steadyNowNs();
    if (latencyRestartPending && now >= latencyRestartDeadline)
    {
        latencyRestartPending = false;
        if (componentHandler != nullptr)
            componentHandler->restartComponent(kLatencyChanged);
    }
    // Without a run loop of its own the processor sends its waiting blocks when asked.
    dataExchangeReceiver.onTimer(*this);
    if (editorOpen && now >= nextRecordArmPoll)
    {
        nextRecordArmPoll = now + kRecordArmPollNs;
        recordArm = queryRecordArm();
    }
}

void PalvoroNQController::placeTimer()
{
    Linux::IRunLoop* wanted = contextRunLoop.get();
    if (!wanted && !editorRunLoops.empty())
        wanted = editorRunLoops.back().second.get();
    if (timer && wanted == timerLoop.get())
        return;
    if (timer)
    {
        timer->stop();
        timer = nullptr;
        // What the processor holds for the message path is asked for before the loop goes.
        dataExchangeReceiver.onTimer(*this);
    }
    timerLoop = wanted;
    if (wanted || !timerNeedsRunLoop())
        timer = owned(Timer::create(this, kTimerPeriodMs, wanted));
    if (!timer)
    {
        timerLoop = nullptr;
        if (latencyRestartPending)
        {
            latencyRestartPending = false;
            if (componentHandler != nullptr)
                componentHandler->restartComponent(kLatencyChanged);
        }
    }
}

void PalvoroNQController::editorAttached(EditorView* editor)
{
    auto* view = dynamic_cast<webbridge::WebviewPluginView*>(editor);
    if (!view || !view->frame())
        return;
    FUnknownPtr<Linux::IRunLoop> loop(view->frame());
    if (!loop)
        return;
    forgetEditorRunLoop(editor);
    editorRunLoops.emplace_back(editor, loop.getInterface());
    placeTimer();
}

void PalvoroNQController::editorRemoved(EditorView* editor)
{
    forgetEditorRunLoop(editor);
    placeTimer();
}

void PalvoroNQController::forgetEditorRunLoop(EditorView* editor)
{
    std::erase_if(editorRunLoops, [editor](const auto& entry) { return entry.first == editor; });
}

std::int8_t PalvoroNQController::queryRecordArm()
{
    if (!reaperHost)
        return -1;
    void* track = reaperHost->getReaperParent(1);
    auto getValue = reinterpret_cast<ReaperGetMediaTrackInfoValue>(
        reaperHost->getReaperApi("GetMediaTrackInfo_Value"));
    if (track == nullptr || getValue == nullptr)
        return -1;
    const double armed = getValue(track, "I_RECARM");
    // A not-a-number compares unequal to 0 but means "no answer": count it as not armed.
    return !std::isnan(armed) && armed != 0.0 ? 1 : 0;
}

void PalvoroNQController::setParamAndNotify(ParamID id, double value)
{
    const double v = clamp01(value);
    setParamNormalized(id, v);
    if (componentHandler != nullptr)
    {
        componentHandler->beginEdit(id);
        componentHandler->performEdit(id, v);
        componentHandler->endEdit(id);
    }
}

void PalvoroNQController::setMetaDrumType(std::int32_t type)
{
    meta.drumType = clampDrumType(type);
    sendMeta();
    if (meta.drumType == static_cast<std::int32_t>(DrumType::Other))
        return;
    const DrumTypeInfo& row = drumTypeInfo(meta.drumType);
    const auto set = [this](ParamID id, double plain)
    { setParamAndNotify(id, specToNormalized(findParamSpec(id), plain)); };
    set(ParamIds::kMidiNote, row.midiNote);
    set(ParamIds::kDetectHp, row.detectHighPassHz);
    set(ParamIds::kDetectLp, row.detectLowPassHz);
}

void PalvoroNQController::setMetaKeepDetection(bool on)
{
    meta.keepDetection = on;
    sendMeta();
}

void PalvoroNQController::setMetaLabel(std::string_view text)
{
    meta.label = limitLabel(text);
    sendMeta();
}

void PalvoroNQController::resetParamsToDefaults()
{
    forEachParamId([this](ParamID id) { setParamNormalized(id, defaultNormalized(id)); });
}

tresult PLUGIN_API PalvoroNQController::setComponentState(IBStream* stream)
{
    if (stream == nullptr)
        return kResultFalse;
    std::vector<StateChunk> chunks;
    if (!readStreamChunks(stream, kProcessorStateMagic, chunks))
        return kResultFalse;

    // Only values are set here, without edits reported: the processor reads the same blob.
    resetParamsToDefaults();
    if (const StateChunk* params = findStateChunk(chunks, kChunkParams))
    {
        std::vector<IdValuePair> pairs;
        readIdValueChunk(*params, pairs);
        for (const IdValuePair& pair : pairs)
        {
            if (!isValidParamId(pair.id) || isTransientParamId(pair.id) ||
                !std::isfinite(pair.value))
                continue;
            setParamNormalized(pair.id, clamp01(pair.value));
        }
    }

    meta = InstanceMeta{};
    if (const StateChunk* chunk = findStateChunk(chunks, kChunkMeta))
        readInstanceMeta(chunk->bytes, meta);

    kitState = KitState{};
    if (const StateChunk* chunk = findStateChunk(chunks, kChunkKit))
        parseKitState(std::string(chunk->bytes.begin(), chunk->bytes.end()), kitState);

    // Only blobs that read are kept, so that what is sent on is always usable.
    learnedModel = LearnedModel{};
    fprtBytes.clear();
    tmplBytes.clear();
    if (const StateChunk* chunk = findStateChunk(chunks, kChunkFingerprint))
        if (readFingerprint(chunk->bytes, learnedModel))
            fprtBytes = chunk->bytes;
    if (const StateChunk* chunk = findStateChunk(chunks, kChunkTemplate))
        if (readTemplate(chunk->bytes, learnedModel))
            tmplBytes = chunk->bytes;
    return kResultOk;
}

tresult PLUGIN_API PalvoroNQController::getState(IBStream* stream)
{
    if (stream == nullptr)
        return kResultFalse;

    std::vector<StateChunk> chunks;
    chunks.push_back({kChunkUiSize, kStateChunkVersion, writeUiSizeChunk(uiSizeFor(this))});
    StateWriter view;
    view.putU32(static_cast<std::uint32_t>(selectedLayer));
    chunks.push_back({kChunkView, kStateChunkVersion, view.take()});
    chunks.push_back({kChunkPreset, kStateChunkVersion,
                      writeLoadedPresetRecord(loadedPresetName, presetSnapshot)});

    const std::vector<std::uint8_t> blob =
        writeStateContainer(kControllerStateMagic, kStateVersion, chunks);
    int32 written = 0;
    const tresult result = stream->write(const_cast<std::uint8_t*>(blob.data()),
                                         static_cast<int32>(blob.size()), &written);
    return result == kResultOk && written == static_cast<int32>(blob.size()) ? kResultOk
                                                                             : kResultFalse;
}

tresult PLUGIN_API PalvoroNQController::setState(IBStream* stream)
{
    if (stream == nullptr)
        return kResultFalse;
    std::vector<StateChunk> chunks;
    if (!readStreamChunks(stream, kControllerStateMagic, chunks))
        return kResultOk;

    if (const StateChunk* chunk = findStateChunk(chunks, kChunkUiSize))
    {
        UiSizeState state;
        if (readUiSizeChunk(chunk->bytes.data(), chunk->bytes.size(), state))
            storeUiSize(this, state);
    }

    if (const StateChunk* chunk = findStateChunk(chunks, kChunkView))
    {
        StateReader reader(chunk->bytes);
        std::int32_t layer = 0;
        if (reader.getI32(layer))
            selectedLayer = std::clamp(layer, 0, kLayerCount - 1);
    }

    // A record that does not read leaves the loaded preset as it was.
    if (const StateChunk* chunk = findStateChunk(chunks, kChunkPreset))
        readLoadedPresetRecord(chunk->bytes, loadedPresetName, presetSnapshot);
    return kResultOk;
}

} // namespace PalvoroNQ

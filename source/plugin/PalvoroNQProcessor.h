// The plug-in's audio processor component: buses, parameter intake into the settings record,
// the engine run in chunks of at most the maximum block size, the host MIDI events of the
// engine's notes, the controller's messages and the processor state blob.
//
// Threads: everything but process() runs on the host's user-interface thread; notify() and the
// state calls may overlap process(). stateMutex guards the kit text, the meta record, the model
// blobs and the shared runtime model; the audio thread never takes it, and it is never held
// while the kit loader is called. The audio thread takes one lock, the kit loader's status
// mutex, and only to copy the loader's status into each meter block (so only while the editor
// is open); the loader holds it only to copy its request and to publish its status, never while
// it builds a kit. Values shared with the audio thread without a lock are single atomics.
#pragma once

#include "engine/MidiOutput.h"
#include "engine/NqRuntimeModel.h"
#include "protocol/NqUiSnapshot.h"
#include "model/InstanceMeta.h"
#include "model/NqSettingsMapping.h"
#include "model/ParamIds.h"
#include "plugin/NqModelStore.h"
#include "protocol/NqLearnCapture.h"
#include "vst3/AudioEffect.h"
#include "vst3/DataExchangeHandler.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class NqEngine;

namespace PalvoroNQ
{

class KitLoader;
struct KitLoadStatus;

class PalvoroNQProcessor : public Steinberg::Vst::AudioEffect, public NqLearnSink
{
  public:
    PalvoroNQProcessor();
    ~PalvoroNQProcessor() override;

    static Steinberg::FUnknown* createInstance(void* context);

    // IPluginBase
    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API terminate() SMTG_OVERRIDE;

    // IConnectionPoint
    Steinberg::tresult PLUGIN_API connect(Steinberg::Vst::IConnectionPoint* other) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API disconnect(Steinberg::Vst::IConnectionPoint* other) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) SMTG_OVERRIDE;

    // IComponent
    Steinberg::tresult PLUGIN_API activateBus(Steinberg::Vst::MediaType type,
                                              Steinberg::Vst::BusDirection dir,
                                              Steinberg::int32 index,
                                              Steinberg::TBool state) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API setActive(Steinberg::TBool state) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) SMTG_OVERRIDE;

    // IAudioProcessor
    Steinberg::tresult PLUGIN_API setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs,
                                                     Steinberg::int32 numIns,
                                                     Steinberg::Vst::SpeakerArrangement* outputs,
                                                     Steinberg::int32 numOuts) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API canProcessSampleSize(Steinberg::int32 size) SMTG_OVERRIDE;
    Steinberg::uint32 PLUGIN_API getLatencySamples() SMTG_OVERRIDE;
    Steinberg::uint32 PLUGIN_API getTailSamples() SMTG_OVERRIDE { return 0; }
    // Humanise repeats from run to run only while the transport plays, so hosts that fill in just
    // what is asked for must be asked for the transport state.
    Steinberg::uint32 PLUGIN_API getProcessContextRequirements() SMTG_OVERRIDE
    {
        return Steinberg::Vst::IProcessContextRequirements::kNeedTransportState;
    }
    Steinberg::tresult PLUGIN_API setupProcessing(Steinberg::Vst::ProcessSetup& setup)
        SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API process(Steinberg::Vst::ProcessData& data) SMTG_OVERRIDE;

    // Stores a parameter's normalized value (clamped to 0..1); false for an unknown id or a
    // value that is not finite.
    bool setParameterValue(ParamID id, double value) noexcept;
    float parameterValue(ParamID id) const noexcept;

    // Hands a copy of the kit text and the current model to the kit loader (taken under
    // stateMutex, handed over outside it). Nothing happens before initialize or after terminate.
    void requestKitReload();
    // The loader's report, as the meter block shows it (all zero without a loader).
    bool kitStatusForTesting(KitLoadStatus& status) const;
    // Stops and frees the loader, so that a test can hand the engine kits of its own.
    void stopKitLoaderForTesting();

    // NqLearnSink (audio thread): one capture into a learn-queue block.
    bool pushCapture(const NqLearnCapture& capture) noexcept override;

    // For in-process tests.
    NqEngine& engineForTesting() noexcept { return *engine; }
    Steinberg::Vst::DataExchangeHandler& uiQueueForTesting() noexcept { return uiQueue; }
    InstanceMeta metaForTesting();
    std::shared_ptr<const NqRuntimeModel> runtimeModelForTesting();
    std::uint64_t modelCounterForTesting();
    std::string kitStateForTesting();

  private:
    void setParametersToDefaults() noexcept;
    // The meter cadence at the end of process: blocks while the editor is open, else nothing
    // kept for the page.
    void sendMeterSnapshots(bool editorIsOpen, int32_t numSamples, bool sidechainInUse,
                            const Steinberg::Vst::ProcessContext* context) noexcept;
    // Fills and sends one meter block; the slices, gate values and hits it covered are gone
    // afterwards whether or not a block could be sent.
    void sendUiSnapshot(bool sidechainInUse,
                        const Steinberg::Vst::ProcessContext* context) noexcept;
    // The kit loader's status for the meter block (all zero without a loader).
    void readKitStatus(NqUiKitStatus& status) noexcept;
    void rebuildModel(std::vector<std::uint8_t> fprt, std::vector<std::uint8_t> tmpl);
    void emitHostEvents(Steinberg::Vst::IEventList* events, Steinberg::int32 chunkOffset,
                        Steinberg::int32 numSamples) noexcept;

    std::array<std::atomic<float>, kParamCount> paramValues{};
    std::atomic<bool> settingsDirty{true};
    std::atomic<std::int32_t> drumType{0};
    NqSettings settings;
    std::unique_ptr<NqEngine> engine;
    // From initialize to terminate; declared after the engine, so that it is stopped and freed
    // before the engine whose kit mailbox its thread publishes into.
    std::unique_ptr<KitLoader> kitLoader;
    double sampleRate = 48000.0;
    Steinberg::int32 maxBlockSize = 4096;
    NqMidiEventBuffer midiEvents;
    std::atomic<bool> sidechainBusActive{false};

    std::mutex stateMutex;
    std::string kitStateJson;
    InstanceMeta meta;
    // The model blobs (only bytes that parse), the model counter and the shared runtime model.
    NqModelStore models;

    std::atomic<std::int32_t> learnSent{0};
    std::atomic<std::int32_t> learnDropped{0};
    // Made by the first Learn-on, then kept until destruction (the engine holds their address).
    std::vector<NqLearnCapture> learnBlocks;

    // Meter blocks (user context 0) and learn captures (user context 1) to the controller.
    Steinberg::Vst::DataExchangeHandler uiQueue;
    Steinberg::Vst::DataExchangeHandler learnQueue;

    std::atomic<bool> editorOpen{false};
    bool editorWasOpen = false;
    std::int64_t snapshotCounter = 0;
    std::int64_t snapshotPeriod = 800;
};

} // namespace PalvoroNQ

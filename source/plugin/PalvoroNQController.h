// The plug-in's edit controller: the 136 host parameters, one root unit, the processor's state
// read into the parameters and the controller's own small state blob. Every operation runs on
// the host's user-interface thread.
#pragma once

#include "learn/LearnAnalysis.h"
#include "model/InstanceMeta.h"
#include "model/KitState.h"
#include "model/LearnedModel.h"
#include "model/ParamIds.h"
#include "plugin/LoadedPresetRecord.h"
#include "plugin/MeterSnapshot.h"
#include "protocol/NqLearnCapture.h"
#include "ui/NqEditorOwner.h"
#include "vst3/DataExchange.h"
#include "vst3/DataExchangeReceiverHandler.h"
#include "vst3/ReaperHostApplication.h"
#include "vst3/Timer.h"

#include "public.sdk/source/vst/vsteditcontroller.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webbridge
{
class Bindings;
class Webview;
class WebviewControllerBindings;
} // namespace webbridge

namespace PalvoroNQ
{

// The editor's sets of page functions are deleted where their types are known.
struct EditorSetDeleter
{
    void operator()(webbridge::Bindings* set) const noexcept;
};

class PresetBindings;
struct PresetBindingsDeleter
{
    void operator()(PresetBindings* bindings) const noexcept;
};

inline constexpr std::size_t kMaxLearnCaptures = 512;
// The label of a capture nobody has marked yet.
inline constexpr std::int32_t kLearnLabelUnmarked = -1;

class PalvoroNQController : public Steinberg::Vst::EditControllerEx1,
                            public Steinberg::ITimerCallback,
                            public Steinberg::Vst::IDataExchangeReceiver,
                            public NqEditorOwner
{
  public:
    PalvoroNQController();
    ~PalvoroNQController() override;

    static Steinberg::FUnknown* createInstance(void* context);

    // Answers IDataExchangeReceiver first, then as the base does; also the development
    // interface INqDevTools (plugin/NqDevTools.h), which no host asks for.
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid,
                                                 void** obj) SMTG_OVERRIDE;

    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API terminate() SMTG_OVERRIDE;

    // Data-exchange blocks that a host without IDataExchangeHandler lets the processor send as
    // messages are taken here first.
    Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) SMTG_OVERRIDE;

    Steinberg::tresult PLUGIN_API setComponentState(Steinberg::IBStream* stream) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* stream) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* stream) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API
    setParamNormalized(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) SMTG_OVERRIDE;

    // The SDK's versions of these two index their lists with at(): an index out of range would
    // throw through the host's call and end the process. These refuse it instead.
    Steinberg::tresult PLUGIN_API getParameterInfo(
        Steinberg::int32 paramIndex, Steinberg::Vst::ParameterInfo& info) SMTG_OVERRIDE;
    Steinberg::tresult PLUGIN_API getUnitInfo(Steinberg::int32 unitIndex,
                                              Steinberg::Vst::UnitInfo& info) SMTG_OVERRIDE;

    // The 50 ms tick: announces a pending latency change once its debounce time has passed, and
    // while the editor is open asks REAPER every 250 ms whether the track is armed.
    void onTimer(Steinberg::Timer* timer) override;

    // IDataExchangeReceiver. Blocks are taken on the user-interface thread only: the meter and
    // learn data are the page's and the learn run's, which live there.
    void PLUGIN_API queueOpened(Steinberg::Vst::DataExchangeUserContextID userContextID,
                                Steinberg::uint32 blockSize,
                                Steinberg::TBool& dispatchOnBackgroundThread) override;
    void PLUGIN_API queueClosed(Steinberg::Vst::DataExchangeUserContextID userContextID) override;
    // Context 1 carries learn captures, every other one meter blocks. The blocks are valid only
    // during the call.
    void PLUGIN_API onDataExchangeBlocksReceived(
        Steinberg::Vst::DataExchangeUserContextID userContextID, Steinberg::uint32 numBlocks,
        Steinberg::Vst::DataExchangeBlock* blocks, Steinberg::TBool onBackgroundThread) override;

    // The page's read of the meters: the accumulation since the last read, moved out whole. The
    // next one starts with the last block, its slice, gate, hit and scope counts at 0.
    MeterSnapshot takeMeterSnapshot();

    // Clamps the value, sets it through setParamNormalized and reports begin, perform and end
    // edit to the host, so that the host records the change and passes it to the processor.
    void setParamAndNotify(Steinberg::Vst::ParamID id, double value);
    void resetParamsToDefaults();

    // The page's meta setters. Each sends the whole record to the processor, which keeps its own
    // seed, and marks the project changed. A drum type (limited to 0..7) then sets MIDI Note,
    // Detect HP and Detect LP from its table row, after the message; "Other" sets none. A label
    // keeps at most its first 64 bytes, cut back to a character boundary.
    void setMetaDrumType(std::int32_t type);
    void setMetaKeepDetection(bool on);
    void setMetaLabel(std::string_view text);

    // The messages to the connected processor. Without a message object from the host nothing
    // is sent; the three that carry project data (kit, meta, model) still mark the project
    // changed, the editor and Learn switches never do.
    // "PalvoroNQ.EditorOpen" with "open" 1 or 0: the processor sends meter blocks while open.
    void sendEditorOpen(bool open);
    // "PalvoroNQ.Learn" with "on" 1 or 0: the processor captures every analysed hit while on.
    void sendLearn(bool on);
    // "PalvoroNQ.SetKit" with the four layer slots as kit-state JSON in "json".
    void sendKit();
    // "PalvoroNQ.SetMeta" with the whole meta record in "meta"; the processor keeps its seed.
    void sendMeta();
    // "PalvoroNQ.SetModel" with the learned model's two blobs in "fprt" and "tmpl".
    void sendModel();
    // Tells the host that the project changed, when its component handler can hear it.
    void markDirty();

    bool hasTimer() const { return timer != nullptr; }
    // The run loop the 50 ms timer runs on, or null.
    Steinberg::Linux::IRunLoop* timerRunLoop() const { return timerLoop.get(); }

    // Layer sample operations on the slots (kitState), for the page's sample and kit functions.
    // Layers are 0 to 3. A failure leaves the slots, the parameters and the processor's copy as
    // they were, with the reason in `error` or, for a bad layer or nothing to do, no text. A
    // success sends the slots to the processor; filling a layer also sets its Source to Sample
    // and turns it on. Without a user folder nothing is created: picking keeps the file where it
    // lies, importing and saving fail.
    // The copying switch in copy-samples.txt: off only when the file starts with the integer 0.
    static bool readCopySamplesFlag();
    static void writeCopySamplesFlag(bool on);
    // Checks that `path` holds an accepted WAV file; gives its stored path text (empty on
    // failure), its digest and its length.
    static std::string readSampleFile(const std::filesystem::path& path, std::string& digest,
                                      std::uint64_t& size, std::string& error);
    // The picked file, copied into "samples" first when copying is on.
    bool loadSampleFile(std::int32_t layer, const std::string& path, std::string& error);
    // A file dropped on the page, always stored directly in "samples".
    bool importSampleBytes(std::int32_t layer, const std::string& name,
                           std::span<const std::uint8_t> bytes, std::string& error);
    // Points the layer's samples that cannot be found at the chosen file.
    bool relinkMissingSample(std::int32_t layer, const std::string& path, std::string& error);
    // The kit's first four layers into the first slots; later slots keep what they hold.
    bool loadKitIntoLayers(const std::string& path, std::string& error);
    void clearLayer(std::int32_t layer);
    // The slots as the kit folder "kits/<name reduced to letters, digits, blanks, - and _>".
    bool saveUserKit(const std::string& name, std::string& error);

    // The controller's copies of what the processor's state holds besides parameters, and the
    // view and preset records; the page functions, layer operations and presets work on them.
    InstanceMeta meta;
    KitState kitState;
    LearnedModel learnedModel;
    std::vector<std::uint8_t> fprtBytes; // the learned model as its two blobs
    std::vector<std::uint8_t> tmplBytes;
    std::int32_t selectedLayer = 0;
    // 1 armed, 0 not armed, -1 unknown (no REAPER, or it would not say).
    std::int8_t recordArm = -1;
    // Set by the editor; enables the record-arm poll. nextRecordArmPoll is steady-clock
    // nanoseconds (0: at the next tick).
    bool editorOpen = false;
    std::int64_t nextRecordArmPoll = 0;
    std::string loadedPresetName;
    PresetSnapshot presetSnapshot;

    // ---- Presets (source/presets/) ----
    // Writes the current values and slots as a preset file; on success it becomes the loaded
    // preset. An existing file is replaced only once the new one is complete.
    bool writePresetFile(const std::string& path, const std::string& name);
    // Applies a preset file; true when a value or a slot was applied, and only then does it
    // become the loaded preset. Values reach the host as edits, slots one SetKit at the end.
    bool readPresetFile(const std::string& path, const std::string& name);
    // The loaded preset's value of `id`, else its default, else 0 for an unknown id.
    double presetSnapshotValue(Steinberg::Vst::ParamID id);
    // Forgets the loaded preset when it has this name (its file was deleted).
    void clearPresetNameIfMatches(const std::string& name);
    // The current value of every preset parameter as the loaded preset's.
    void takePresetSnapshot();
    // The preset page functions, made on first use and kept for the controller's life.
    PresetBindings& presetBindings();

    // Guarded by meterMutex: the meter accumulation, the sample rate of the last meter block (0
    // before any) and the auto-invert that waits for a kit aligned to a newer model.
    std::mutex meterMutex;
    MeterSnapshot meters;
    float meterSampleRate = 0.0f;
    bool pendingAutoInvert = false;
    std::int32_t modelIdAtApply = 0;

    // Guarded by learnMutex: the captures of the learn run and their labels (-1 unmarked). The
    // receiver holds one of the two mutexes at a time, never both.
    std::mutex learnMutex;
    std::vector<NqLearnCapture> learnCaptures;
    std::vector<std::int32_t> learnLabels;

    // ---- The editor (source/ui/NqEditorView.cpp) ----
    // A new editor for exactly "editor", else null. The first one makes the four sets of page
    // functions (parameters, editor, presets, update), which serve every later editor.
    Steinberg::IPlugView* PLUGIN_API createView(Steinberg::FIDString name) SMTG_OVERRIDE;
    // Two editors may be open at once: the open flag and "PalvoroNQ.EditorOpen" 0 follow the
    // last one, and the parameter notices stop only when they went to the closing one's page.
    void editorDestroyed(Steinberg::Vst::EditorView* editor) SMTG_OVERRIDE;
    // A host whose context offers no run loop may offer one through the editor's frame: while
    // such an editor is attached the 50 ms timer runs there (and, through its poll, the
    // processor's message path drains there), and goes back when the editor goes.
    void editorAttached(Steinberg::Vst::EditorView* editor) SMTG_OVERRIDE;
    void editorRemoved(Steinberg::Vst::EditorView* editor) SMTG_OVERRIDE;
    // A closing editor names the page its browser showed, just before it is destroyed.
    void editorClosing(std::weak_ptr<webbridge::Webview* const> page) override;
    // What the editor view needs of its controller.
    Steinberg::Vst::EditController* editController() override { return this; }
    const PalvoroNQController* uiSizeOwner() const override { return this; }
    // The parameter set of the editors; null before the first editor.
    webbridge::WebviewControllerBindings* parameterBindings() const;
    const std::string editorTitle{"PalvoroWJ"};
    std::int32_t openEditorViews = 0;
    std::int64_t meterReads = 0; // takeMeterSnapshot calls, for the development tools

    // ---- Learn run (source/learn/LearnRun.cpp) ----
    // The page's learn functions, on the user-interface thread. None holds learnMutex while a
    // message goes out or a parameter is set.
    void startLearn();
    void stopLearn();   // Learn off, then the analysis of what was captured
    void cancelLearn(); // Learn off, captures and result forgotten
    // Marks capture `index` as the drum (any label but 0) or as bleed (0) and analyses again;
    // false for an index out of range.
    bool relabelLearnHit(std::int32_t index, std::int32_t label);
    // "active", "count", "analysed" and, once analysed, the result and one point per capture.
    nlohmann::json learnStatusJson();
    // Sets the suggested detection parameters, sends the learned model and the keep-detection
    // flag, and decides the Invert of the layers the new template concerns; false (changing
    // nothing) when the analysis is not ok.
    bool applyLearn();
    // The default model, sent as two empty blobs; captures and result stay.
    void clearLearnedModel();
    // Runs the analysis of the current captures; learnMutex held.
    void analyseCapturedHits();
    // The rate of the last meter block, else 48,000.
    float learnSampleRate();
    // Guarded by learnMutex.
    bool learnActive = false;
    bool learnAnalysed = false;
    LearnResult learnResult;
    std::uint64_t learnAnalysedCount = 0;

    OBJ_METHODS(PalvoroNQController, EditControllerEx1)
    REFCOUNT_METHODS(EditControllerEx1)

  private:
    std::int8_t queryRecordArm();
    // Puts the timer on the context's run loop, else the latest attached editor's, else none;
    // a timer that goes delivers what waits and announces a pending latency change at once.
    void placeTimer();
    void forgetEditorRunLoop(Steinberg::Vst::EditorView* editor);

    void receiveLearnBlocks(Steinberg::uint32 numBlocks,
                            const Steinberg::Vst::DataExchangeBlock* blocks);
    void receiveMeterBlocks(Steinberg::uint32 numBlocks,
                            const Steinberg::Vst::DataExchangeBlock* blocks);
    // Sets each sample layer's Invert from the polarity a kit aligned to the newest model
    // reports, once pendingAutoInvert asks for it. Runs with meterMutex held.
    void applySampleLayerPolarity(const NqUiSnapshot& block);

    struct MessageAttribute;
    // One message to the processor, built one way for all kinds: ints as 64-bit values,
    // binaries as a pointer and a 32-bit count (0 for an empty one).
    void sendProcessorMessage(const char* id, std::initializer_list<MessageAttribute> attributes);

    Steinberg::IPtr<Steinberg::Timer> timer;
    Steinberg::IPtr<Steinberg::Linux::IRunLoop> timerLoop;
    Steinberg::IPtr<Steinberg::Linux::IRunLoop> contextRunLoop;
    // The attached editors whose frames offer a run loop, oldest first.
    std::vector<std::pair<Steinberg::Vst::EditorView*, Steinberg::IPtr<Steinberg::Linux::IRunLoop>>>
        editorRunLoops;
    bool latencyRestartPending = false;
    std::int64_t latencyRestartDeadline = 0; // steady-clock nanoseconds
    Steinberg::IPtr<IReaperHostApplication> reaperHost;
    std::unique_ptr<PresetBindings, PresetBindingsDeleter> presetBindingsObject;
    Steinberg::Vst::DataExchangeReceiverHandler dataExchangeReceiver{this};
    std::unique_ptr<webbridge::Bindings, EditorSetDeleter> parameterBindingsObject;
    std::unique_ptr<webbridge::Bindings, EditorSetDeleter> nqBindingsObject;
    std::unique_ptr<webbridge::Bindings, EditorSetDeleter> updateBindingsObject;
    std::weak_ptr<webbridge::Webview* const> closingEditorPage;
};

} // namespace PalvoroNQ

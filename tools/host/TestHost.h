// A small VST3 host that loads the built bundle as a DAW does (dlopen on Linux, LoadLibraryW on
// Windows: see HostSystem.h).
//
// Usage:
//   nqhost::Module module;                       // load + ModuleEntry/InitDll + GetPluginFactory
//   ASSERT_TRUE(module.ok()) << module.error();
//   nqhost::Plugin plugin(module);               // processor + controller created, initialised
//   ASSERT_TRUE(plugin.ok()) << plugin.error();  // with a host context, connected, handler set
//   plugin.startProcessing(48000.0, 512);        // setupProcessing, setActive(true), setProcessing
//   nqhost::ProcessBlock block({2}, {2}, 512);   // one stereo input bus, one stereo output bus
//   block.fillInputs(0.0);
//   block.inputChanges().add(paramId, 0, 0.5);   // input parameter changes for the next call
//   plugin.process(block);                       // block.output(0, 0), block.outputEvents()
//   plugin.controller()->setParamNormalized(...);  // the test's thread is the UI thread
//   plugin.runLoop().pumpFor(std::chrono::milliseconds(200));   // run the plug-in's timers
//   plugin.handler().restarts(Steinberg::Vst::kLatencyChanged); // what the plug-in reported
//   plugin.dataExchange().deliver();             // sent data-exchange blocks to the controller
//   auto state = plugin.saveProcessorState();    // an nqhost::MemoryStream (see HostStreams.h)
//   plugin.stopProcessing();                     // also done by terminate() and the destructor
//
// Audio on its own thread: plugin.startAudioThread(block, [](nqhost::ProcessBlock& b) {...});
// runs process in a loop (the callback prepares each block) until stopAudioThread().
// Edits the controller reports with performEdit reach the processor at its next process call,
// as in a DAW (set plugin.handler().forwardEdits = false to stop that).
#pragma once

#include "host/HostDataExchange.h"
#include "host/HostObjects.h"
#include "host/HostProcess.h"
#include "host/HostStreams.h"
#include "host/HostSystem.h"

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#ifndef PALVORO_BUNDLE_PATH
#define PALVORO_BUNDLE_PATH ""
#endif

namespace nqhost
{

// The loaded module: the system's loader, the entry export (ModuleEntry or InitDll), one
// GetPluginFactory; undone in reverse order.
class Module
{
  public:
    explicit Module(const std::string& bundlePath = PALVORO_BUNDLE_PATH);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool ok() const { return factory_ != nullptr; }
    const std::string& error() const { return error_; }
    // The factory of the first GetPluginFactory call.
    Steinberg::IPluginFactory* factory() const { return factory_.get(); }
    // A further call of the exported GetPluginFactory (its reference is the caller's).
    Steinberg::IPtr<Steinberg::IPluginFactory> callGetPluginFactory();
    // Drops the reference of the first call, as a host that is done with the factory does;
    // factory() is null afterwards (callGetPluginFactory still works).
    void releaseFactory() { factory_ = nullptr; }
    // An exported symbol of the module, or null.
    void* symbol(const char* name) const;
    // The system loader's handle (dlopen's, or the HMODULE).
    void* handle() const { return handle_; }

  private:
    void* handle_ = nullptr;
    bool entered = false;
    Steinberg::IPtr<Steinberg::IPluginFactory> factory_;
    std::string error_;
};

struct PluginOptions
{
    bool runLoopInContext = true;    // the host context answers Linux::IRunLoop
    bool connect = true;             // connect processor and controller through IConnectionPoint
    bool componentHandler = true;    // give the controller the recording handler
    bool syncControllerState = true; // processor getState -> controller setComponentState
    bool initialize = true;          // initialise both (false: created only)
    bool dataExchange = true;        // the host context answers IDataExchangeHandler
};

class Plugin
{
  public:
    explicit Plugin(Module& module, PluginOptions options = {});
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    Steinberg::Vst::IComponent* component() const { return component_.get(); }
    Steinberg::Vst::IAudioProcessor* processor() const { return processor_.get(); }
    Steinberg::Vst::IEditController* controller() const { return controller_.get(); }
    template <typename I> Steinberg::IPtr<I> queryProcessor() const
    {
        return Steinberg::FUnknownPtr<I>(component_.get());
    }
    template <typename I> Steinberg::IPtr<I> queryController() const
    {
        return Steinberg::FUnknownPtr<I>(controller_.get());
    }
    RunLoop& runLoop() { return *runLoop_; }
    ComponentHandler& handler() { return *handler_; }
    HostContext& host() { return *host_; }
    // The host's data exchange (present also when the context does not offer it); the blocks
    // the processor sends reach the controller when the test pumps the run loop.
    DataExchangeHost& dataExchange() { return *dataExchange_; }

    // Initialises both (when PluginOptions::initialize was false) and connects them as
    // configured; false with error() on failure.
    bool initializeAndConnect();

    // The processing life, as a host drives it.
    Steinberg::tresult setupProcessing(double sampleRate = 48000.0,
                                       Steinberg::int32 maxBlock = 4096,
                                       Steinberg::int32 sampleSize = Steinberg::Vst::kSample32,
                                       Steinberg::int32 mode = Steinberg::Vst::kRealtime);
    Steinberg::tresult setActive(bool state);
    Steinberg::tresult setProcessing(bool state);
    // setupProcessing, setActive(true), setProcessing(true); kResultOk when the first two pass.
    Steinberg::tresult startProcessing(double sampleRate = 48000.0,
                                       Steinberg::int32 maxBlock = 4096,
                                       Steinberg::int32 sampleSize = Steinberg::Vst::kSample32);
    // setProcessing(false) and setActive(false) when active.
    void stopProcessing();
    bool isActive() const { return active; }

    // One process call with the block (prepared here, forwarded edits added as input changes).
    Steinberg::tresult process(ProcessBlock& block);
    // A process call with data the test assembled (no edits forwarded).
    Steinberg::tresult processRaw(Steinberg::Vst::ProcessData& data);

    // Runs process on its own thread until stopAudioThread; `beforeBlock` (on the audio thread)
    // may fill the block or add changes. Returns at once.
    void startAudioThread(ProcessBlock& block, std::function<void(ProcessBlock&)> beforeBlock = {});
    // Joins the audio thread; returns the number of blocks it processed.
    std::int64_t stopAudioThread();
    std::int64_t audioBlocks() const { return audioBlockCount.load(); }

    // State through host streams.
    Steinberg::IPtr<MemoryStream> saveProcessorState();
    Steinberg::tresult loadProcessorState(MemoryStream& stream); // processor setState
    Steinberg::IPtr<MemoryStream> saveControllerState();
    Steinberg::tresult loadControllerState(MemoryStream& stream); // controller setState
    // Processor state into the controller's setComponentState, as a host does after loading.
    Steinberg::tresult syncControllerState();

    // A message created through the host context, to send with processorConnection()->notify.
    Steinberg::IPtr<Steinberg::Vst::IMessage> createMessage(const char* id);
    Steinberg::Vst::IConnectionPoint* processorConnection() const { return componentCP.get(); }
    Steinberg::Vst::IConnectionPoint* controllerConnection() const { return controllerCP.get(); }

    // Stops processing, disconnects, terminates both and releases them. Idempotent.
    void terminate();

  private:
    void fail(const std::string& message);

    Module& module;
    PluginOptions options;
    std::string error_;
    Steinberg::IPtr<RunLoop> runLoop_;
    Steinberg::IPtr<ComponentHandler> handler_;
    Steinberg::IPtr<DataExchangeHost> dataExchange_;
    Steinberg::IPtr<HostContext> host_;
    Steinberg::IPtr<Steinberg::Vst::IComponent> component_;
    Steinberg::IPtr<Steinberg::Vst::IAudioProcessor> processor_;
    Steinberg::IPtr<Steinberg::Vst::IEditController> controller_;
    Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> componentCP, controllerCP;
    bool componentInitialized = false, controllerInitialized = false, connected = false;
    bool active = false, processing = false;

    std::array<std::pair<Steinberg::Vst::ParamID, double>, ComponentHandler::kMaxPending> edits{};
    std::thread audioThread;
    std::atomic<bool> audioRunning{false};
    std::atomic<std::int64_t> audioBlockCount{0};
};

} // namespace nqhost

/*
 * Loads a plug-in module, builds a processor and controller pair from its factory and drives both
 * through their life. Constructors report failure through a stored error text instead of throwing,
 * so callers check ok() before going on. Flags record which steps succeeded, and teardown undoes
 * just those, in roughly the reverse order. Parameter edits, states and messages pass through the
 * host objects that the plug-in constructor creates first. A module has to outlive the plug-ins
 * made from it, because their teardown still runs its code.
 */
#include "host/TestHost.h"

#include <cstring>

namespace nqhost
{

using namespace Steinberg;
using namespace Steinberg::Vst;

// ---- Module ---------------------------------------------------------------------------------

Module::Module(const std::string& bundlePath)
{
    const std::string path = bundleModulePath(bundlePath);
    handle_ = openModuleFile(path, error_);
    if (handle_ == nullptr)
        return;
    void* entry = symbol(kModuleEntryName);
    // Both other exports are looked up before the entry runs, so a module that could not be exited
    // is never entered. On this failure the handle stays set and the destructor closes it.
    if (entry == nullptr || symbol(kModuleExitName) == nullptr ||
        symbol("GetPluginFactory") == nullptr)
    {
        error_ = std::string("the module lacks ") + kModuleEntryName + ", " + kModuleExitName +
                 " or GetPluginFactory";
        return;
    }
    if (!callModuleEntry(entry, handle_))
    {
        error_ = std::string(kModuleEntryName) + " failed";
        return;
    }
    // Set only after the entry succeeded, so that the destructor pairs each successful entry with
    // one exit call.
    entered = true;
    factory_ = callGetPluginFactory();
    if (!factory_)
        error_ = "GetPluginFactory returned null";
}

Module::~Module()
{
    // The factory's code lives in the module, so its reference must go before the exit call and
    // the unloading.
    factory_ = nullptr;
    if (entered)
        if (void* exit = symbol(kModuleExitName))
            callModuleExit(exit);
    if (handle_ != nullptr)
        closeModuleFile(handle_);
}

void* Module::symbol(const char* name) const
{
    return handle_ != nullptr ? moduleFileSymbol(handle_, name) : nullptr;
}

IPtr<IPluginFactory> Module::callGetPluginFactory()
{
    using FactoryFunction = IPluginFactory* (*)();
    auto get = reinterpret_cast<FactoryFunction>(symbol("GetPluginFactory"));
    if (get == nullptr)
        return nullptr;
    // Takes over the reference that the export returned, without adding another.
    return owned(get());
}

// ---- Plugin ---------------------------------------------------------------------------------

Plugin::Plugin(Module& module, PluginOptions options) : module(module), options(options)
{
    runLoop_ = owned(new RunLoop());
    handler_ = owned(new ComponentHandler());
    dataExchange_ = owned(new DataExchangeHost());
    // An option that is off only hides the object from the plug-in. The run loop and the exchange
    // exist anyway, so their accessors stay valid.
    host_ = owned(new HostContext(options.runLoopInContext ? runLoop_.get() : nullptr,
                                  options.dataExchange ? dataExchange_.get() : nullptr));
    // The lambda holds its own counted reference, so the exchange lives as long as the run loop
    // keeps this callback.
    runLoop_->setIdle([exchange = dataExchange_] { return exchange->deliver(); });

    IPluginFactory* factory = module.factory();
    if (factory == nullptr)
    {
        fail("no factory: " + module.error());
        return;
    }
    // An optional interface: factories without it are used as they are. The context is handed over
    // before any instance is created.
    if (FUnknownPtr<IPluginFactory3> factory3(factory); factory3)
        factory3->setHostContext(host_.get());

    // The first class of category "Audio Module Class" is the processor.
    PClassInfo info;
    bool found = false;
    // The loop condition ends the search on the first match, before another getClassInfo call
    // could overwrite info, whose cid is needed below.
    for (int32 i = 0; i < factory->countClasses() && !found; ++i)
        if (factory->getClassInfo(i, &info) == kResultOk &&
            std::string(info.category) == kVstAudioEffectClass)
            found = true;
    if (!found)
    {
        fail("no audio module class");
        return;
    }
    IComponent* component = nullptr;
    if (factory->createInstance(info.cid, IComponent::iid, reinterpret_cast<void**>(&component)) !=
            kResultOk ||
        component == nullptr)
    {
        fail("createInstance of the processor failed");
        return;
    }
    component_ = owned(component);
    processor_ = FUnknownPtr<IAudioProcessor>(component_.get());
    if (!processor_)
    {
        fail("the component is no IAudioProcessor");
        return;
    }

    // The processor names the class of its controller, so the factory list is not searched a
    // second time.
    TUID controllerId;
    IEditController* controller = nullptr;
    if (component_->getControllerClassId(controllerId) != kResultOk ||
        factory->createInstance(controllerId, IEditController::iid,
                                reinterpret_cast<void**>(&controller)) != kResultOk ||
        controller == nullptr)
    {
        fail("createInstance of the controller failed");
        return;
    }
    controller_ = owned(controller);
    dataExchange_->setController(controller_.get());

    if (options.initialize)
        initializeAndConnect();
}

Plugin::~Plugin()
{
    terminate();
}

// Keeps the first message, which is the cause; later failures do not replace it. Nothing clears
// it, so ok() stays false even if a later attempt succeeds.
void Plugin::fail(const std::string& message)
{
    if (error_.empty())
        error_ = message;
}

// Can be called again: the flags skip the initialising and connecting already done, while the
// handler and the state sync are applied anew. Returns false after terminate(), when both objects
// are gone.
bool Plugin::initializeAndConnect()
{
    if (!component_ || !controller_)
        return false;
    if (!componentInitialized)
    {
        if (component_->initialize(host_.get()) != kResultOk)
        {
            fail("processor initialize failed");
            return false;
        }
        componentInitialized = true;
    }
    if (!controllerInitialized)
    {
        if (controller_->initialize(host_.get()) != kResultOk)
        {
            fail("controller initialize failed");
            return false;
        }
        controllerInitialized = true;
    }
    if (options.componentHandler)
        controller_->setComponentHandler(handler_.get());
    if (options.connect && !connected)
    {
        componentCP = FUnknownPtr<IConnectionPoint>(component_.get());
        controllerCP = FUnknownPtr<IConnectionPoint>(controller_.get());
        if (!componentCP || !controllerCP)
        {
            fail("no IConnectionPoint");
            return false;
        }
        if (componentCP->connect(controllerCP.get()) != kResultOk ||
            controllerCP->connect(componentCP.get()) != kResultOk)
        {
            fail("connect failed");
            return false;
        }
        connected = true;
    }
    if (options.syncControllerState && syncControllerState() != kResultOk)
    {
        fail("controller setComponentState failed");
        return false;
    }
    return true;
}

tresult Plugin::setupProcessing(double sampleRate, int32 maxBlock, int32 sampleSize, int32 mode)
{
    ProcessSetup setup{mode, sampleSize, maxBlock, sampleRate};
    return processor_->setupProcessing(setup);
}

tresult Plugin::setActive(bool state)
{
    const tresult result = component_->setActive(state);
    if (result == kResultOk)
        active = state;
    return result;
}

tresult Plugin::setProcessing(bool state)
{
    // The flag follows the request and not the answer, because a plug-in may return
    // kNotImplemented here and stopProcessing must still send the matching false.
    const tresult result = processor_->setProcessing(state);
    processing = state;
    return result;
}

tresult Plugin::startProcessing(double sampleRate, int32 maxBlock, int32 sampleSize)
{
    tresult result = setupProcessing(sampleRate, maxBlock, sampleSize);
    if (result != kResultOk)
        return result;
    result = setActive(true);
    if (result != kResultOk)
        return result;
    setProcessing(true); // may answer kNotImplemented, as the SDK's default does
    return kResultOk;
}

void Plugin::stopProcessing()
{
    // The audio thread is joined first, so no process call of that thread can overlap the
    // deactivation.
    stopAudioThread();
    if (processing)
        setProcessing(false);
    if (active)
        setActive(false);
}

// Edits taken from the handler enter the block at sample offset 0, after prepare and before the
// plug-in's call. The edits array is shared by all calls, so only one thread at a time may be in
// here; do not call it while the audio thread runs.
tresult Plugin::process(ProcessBlock& block)
{
    ProcessData& data = block.prepare();
    const int n = handler_->takePendingEdits(edits);
    for (int i = 0; i < n; ++i)
        block.changes.add(edits[static_cast<std::size_t>(i)].first, 0,
                          edits[static_cast<std::size_t>(i)].second);
    const tresult result = processor_->process(data);
    block.finish();
    return result;
}

tresult Plugin::processRaw(ProcessData& data)
{
    return processor_->process(data);
}

void Plugin::startAudioThread(ProcessBlock& block, std::function<void(ProcessBlock&)> beforeBlock)
{
    // Assigning to a std::thread that is still joinable would end the program, so an earlier run
    // is joined first.
    stopAudioThread();
    audioRunning = true;
    audioBlockCount = 0;
    // The block is captured by reference and must live until stopAudioThread returns. Results of
    // process are dropped; only the count is kept.
    audioThread = std::thread(
        [this, &block, beforeBlock = std::move(beforeBlock)]
        {
            while (audioRunning.load())
            {
                if (beforeBlock)
                    beforeBlock(block);
                process(block);
                ++audioBlockCount;
                std::this_thread::yield();
            }
        });
}

// The loop finishes its current block before the join returns. Must not be called from
// beforeBlock, as a thread cannot join itself. Without a running thread it returns the count of
// the last run.
std::int64_t Plugin::stopAudioThread()
{
    audioRunning = false;
    if (audioThread.joinable())
        audioThread.join();
    return audioBlockCount.load();
}

namespace
{

// The component and the controller each keep a state of their own behind the same two calls.
template <typename StateOwner> IPtr<MemoryStream> saveStateOf(StateOwner& owner)
{
    IPtr<MemoryStream> stream = MemoryStream::create();
    if (owner.getState(stream.get()) != kResultOk)
        return nullptr;
    // Writing left the position at the end; a reader has to start at the first byte.
    stream->rewind();
    return stream;
}

template <typename StateOwner> tresult loadStateOf(StateOwner& owner, MemoryStream& stream)
{
    // Rewinding here lets one saved stream be loaded several times.
    stream.rewind();
    return owner.setState(&stream);
}

} // namespace

IPtr<MemoryStream> Plugin::saveProcessorState()
{
    return saveStateOf(*component_);
}

tresult Plugin::loadProcessorState(MemoryStream& stream)
{
    return loadStateOf(*component_, stream);
}

IPtr<MemoryStream> Plugin::saveControllerState()
{
    return saveStateOf(*controller_);
}

tresult Plugin::loadControllerState(MemoryStream& stream)
{
    return loadStateOf(*controller_, stream);
}

tresult Plugin::syncControllerState()
{
    IPtr<MemoryStream> state = saveProcessorState();
    if (!state)
        return kResultFalse;
    return controller_->setComponentState(state.get());
}

IPtr<IMessage> Plugin::createMessage(const char* id)
{
    IMessage* message = nullptr;
    TUID cid;
    // createInstance takes non-const TUID arrays, so the constant id is copied, once as the class
    // and once as the interface.
    std::memcpy(cid, IMessage::iid, sizeof(TUID));
    TUID iid;
    std::memcpy(iid, IMessage::iid, sizeof(TUID));
    if (host_->createInstance(cid, iid, reinterpret_cast<void**>(&message)) != kResultOk ||
        message == nullptr)
        return nullptr;
    message->setMessageID(id);
    return owned(message);
}

void Plugin::terminate()
{
    stopAudioThread();
    if (component_)
        stopProcessing();
    // Disconnecting comes while both sides are still initialised, since each is handed a pointer
    // to the other.
    if (connected)
    {
        componentCP->disconnect(controllerCP.get());
        controllerCP->disconnect(componentCP.get());
        connected = false;
    }
    componentCP = nullptr;
    controllerCP = nullptr;
    if (controller_ && controllerInitialized)
    {
        controller_->setComponentHandler(nullptr);
        controller_->terminate();
        controllerInitialized = false;
    }
    if (component_ && componentInitialized)
    {
        component_->terminate();
        componentInitialized = false;
    }
    // This is a second reference to the component object, so both must be dropped to release it.
    processor_ = nullptr;
    component_ = nullptr;
    controller_ = nullptr;
    // The exchange outlives the controller here, so it is told that there is no receiver left.
    if (dataExchange_)
        dataExchange_->setController(nullptr);
}

} // namespace nqhost

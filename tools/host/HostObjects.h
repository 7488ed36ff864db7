// The host's side objects: the run loop the test pumps (Linux's IRunLoop, which on Windows also
// dispatches the thread's messages, and so the plug-in's SetTimer timers), the recording
// component handler and the host application (context) that creates messages and attribute
// lists.
#pragma once

#include "vst3/RunLoop.h"

#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nqhost
{

// Timers and file-descriptor handlers registered by the plug-in, run only when the test pumps
// (the test's thread is the user-interface thread).
class RunLoop : public Steinberg::Linux::IRunLoop
{
  public:
    RunLoop();
    virtual ~RunLoop();

    std::size_t timerCount() const { return timers.size(); }
    std::vector<std::uint64_t> timerIntervals() const;
    std::size_t eventHandlerCount() const { return handlers.size(); }

    // Runs every timer that is due (by the steady clock), every handler whose descriptor is
    // readable, the host's own idle work (data-exchange delivery) and the thread's waiting
    // system messages (Windows' SetTimer timers); returns how many calls were made.
    int pump();
    // The host's own work on each pump (returns how many calls it made).
    void setIdle(std::function<int()> idle) { idleWork = std::move(idle); }
    // Runs every registered timer once, due or not.
    int fireTimers();
    // Every timer of the plug-in on this thread calls back once: each registered one at once,
    // and where the plug-in's timers are the system's own (Windows' SetTimer), by pumping until
    // `systemTimers` distinct ones have called back; false when they did not within `timeout`.
    bool fireAllTimers(std::size_t systemTimers,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The ids of the system timers (Windows' SetTimer timers of this thread; none on Linux)
    // whose calls the pumps dispatched since the last clear, in order.
    const std::vector<std::uintptr_t>& systemTimerCalls() const { return systemCalls; }
    void clearSystemTimerCalls() { systemCalls.clear(); }
    // Clears, pumps for `duration`, and returns how many distinct system timers called back.
    std::size_t countSystemTimers(std::chrono::milliseconds duration);
    // Pumps about every millisecond for `duration`.
    void pumpFor(std::chrono::milliseconds duration);
    // Pumps until `done` returns true or `timeout` passes; returns the last answer of `done`.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    Steinberg::tresult PLUGIN_API registerEventHandler(
        Steinberg::Linux::IEventHandler* handler, Steinberg::Linux::FileDescriptor fd) override;
    Steinberg::tresult PLUGIN_API
    unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
    Steinberg::tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler* handler,
                                                Steinberg::Linux::TimerInterval ms) override;
    Steinberg::tresult PLUGIN_API
    unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;

    DECLARE_FUNKNOWN_METHODS

  private:
    struct Timer
    {
        Steinberg::IPtr<Steinberg::Linux::ITimerHandler> handler;
        std::uint64_t intervalMs;
        std::chrono::steady_clock::time_point due;
        std::uint64_t serial;
    };
    struct Handler
    {
        Steinberg::IPtr<Steinberg::Linux::IEventHandler> handler;
        int fd;
    };
    bool stillRegistered(std::uint64_t serial) const;
    std::vector<Timer> timers;
    std::vector<Handler> handlers;
    std::uint64_t nextSerial = 1;
    std::function<int()> idleWork;
    std::vector<std::uintptr_t> systemCalls;
};

// Records what the plug-in reports to the host. Calls may come from any thread.
class ComponentHandler : public Steinberg::Vst::IComponentHandler,
                         public Steinberg::Vst::IComponentHandler2
{
  public:
    enum class Kind
    {
        BeginEdit,
        PerformEdit,
        EndEdit,
        Restart,
        SetDirty,
        RequestOpenEditor,
        StartGroupEdit,
        FinishGroupEdit,
    };
    struct Call
    {
        Kind kind;
        Steinberg::Vst::ParamID id = 0; // edits
        double value = 0.0;             // performEdit's value
        Steinberg::int32 flags = 0;     // restart flags, dirty state (1/0)
        bool operator==(const Call&) const = default;
    };

    ComponentHandler();
    virtual ~ComponentHandler() = default;

    std::vector<Call> calls() const;
    void clear();
    int count(Kind kind) const;
    // Restart calls whose flags include all of `flags`.
    int restarts(Steinberg::int32 flags) const;

    // Edits performed since the last take, for the processor's next block (as a host passes
    // them on). At most kMaxPending are kept; the audio thread takes them without allocating.
    static constexpr int kMaxPending = 1024;
    int takePendingEdits(std::array<std::pair<Steinberg::Vst::ParamID, double>, kMaxPending>& out);
    bool forwardEdits = true;

    Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id,
                                              Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;
    Steinberg::tresult PLUGIN_API setDirty(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API requestOpenEditor(Steinberg::FIDString name) override;
    Steinberg::tresult PLUGIN_API startGroupEdit() override;
    Steinberg::tresult PLUGIN_API finishGroupEdit() override;

    DECLARE_FUNKNOWN_METHODS

  private:
    void record(const Call& call);
    mutable std::mutex mutex;
    std::vector<Call> log;
    std::array<std::pair<Steinberg::Vst::ParamID, double>, kMaxPending> pending{};
    int pendingCount = 0;
};

// The host context handed to initialize: IHostApplication (name "PalvoroHost", creates
// IMessage and IAttributeList), IPlugInterfaceSupport, and Linux::IRunLoop and
// IDataExchangeHandler when offered.
// (The SDK's HostApplication is meant to live for the whole process and counts no references,
// so it serves here only as the maker of messages.)
class HostContext : public Steinberg::Vst::IHostApplication
{
  public:
    explicit HostContext(RunLoop* runLoop, Steinberg::FUnknown* dataExchange = nullptr);
    virtual ~HostContext() = default;

    // Answers `iid` with `object` from now on (a host extension a test imitates, such as
    // REAPER's); offer before the plug-in is initialised (PluginOptions::initialize = false).
    void offer(const Steinberg::TUID iid, Steinberg::FUnknown* object);

    Steinberg::tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override;
    Steinberg::tresult PLUGIN_API createInstance(Steinberg::TUID cid, Steinberg::TUID iid,
                                                 void** obj) override;
    DECLARE_FUNKNOWN_METHODS

  private:
    Steinberg::IPtr<RunLoop> runLoop;
    Steinberg::IPtr<Steinberg::FUnknown> dataExchange;
    Steinberg::Vst::HostApplication maker;
    Steinberg::IPtr<Steinberg::Vst::PlugInterfaceSupport> support;
    std::vector<std::pair<Steinberg::FUID, Steinberg::IPtr<Steinberg::FUnknown>>> offered;
};

} // namespace nqhost

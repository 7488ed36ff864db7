/*
 * Gives a plug-in under test its host side: a run loop that works only when pumped, a log of the
 * plug-in's reports and a context that answers interface queries. The plug-in reaches the run loop
 * through the context's queryInterface and registers timers and descriptors there; pump then calls
 * them back on the pumping thread. Callbacks may register or unregister while a pass is running,
 * so each pass works on a copied list. The component handler guards its log and pending edits with
 * one mutex, while the run loop has no lock and must stay on one thread.
 */
#include "host/HostObjects.h"
#include "host/HostMessage.h"
#include "host/HostSystem.h"

#include "pluginterfaces/base/ustring.h"
#include "vst3/DataExchange.h"

#include <algorithm>
#include <thread>

namespace nqhost
{

using namespace Steinberg;
using namespace Steinberg::Vst;

// ---- RunLoop --------------------------------------------------------------------------------

RunLoop::RunLoop()
{
    // Starts the reference count at one, so whoever creates the object owns that first reference.
    FUNKNOWN_CTOR;
}
RunLoop::~RunLoop() = default;

IMPLEMENT_REFCOUNT(RunLoop)

tresult PLUGIN_API RunLoop::queryInterface(const TUID iid, void** obj)
{
    // The interface id constant of the header, not its FUID object: the SDK copy defines none.
    QUERY_INTERFACE(iid, obj, Linux::IRunLoop_iid, Linux::IRunLoop)
    QUERY_INTERFACE(iid, obj, FUnknown::iid, Linux::IRunLoop)
    *obj = nullptr;
    return kNoInterface;
}

std::vector<std::uint64_t> RunLoop::timerIntervals() const
{
    std::vector<std::uint64_t> out;
    for (const Timer& t : timers)
        out.push_back(t.intervalMs);
    return out;
}

tresult PLUGIN_API RunLoop::registerEventHandler(Linux::IEventHandler* handler,
                                                 Linux::FileDescriptor fd)
{
    if (handler == nullptr || fd < 0)
        return kInvalidArgument;
    handlers.push_back({IPtr<Linux::IEventHandler>(handler), fd});
    return kResultTrue;
}

// Drops every registration of the handler, whatever its descriptor; the size comparison tells
// whether there was one.
tresult PLUGIN_API RunLoop::unregisterEventHandler(Linux::IEventHandler* handler)
{
    const auto before = handlers.size();
    std::erase_if(handlers, [&](const Handler& h) { return h.handler.get() == handler; });
    return handlers.size() != before ? kResultTrue : kResultFalse;
}

tresult PLUGIN_API RunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval ms)
{
    if (handler == nullptr || ms == 0)
        return kInvalidArgument;
    // The first call falls due one full interval after registration. The serial is never reused,
    // so it names this registration even when the same handler is registered twice.
    timers.push_back({IPtr<Linux::ITimerHandler>(handler), ms,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                      nextSerial++});
    return kResultTrue;
}

tresult PLUGIN_API RunLoop::unregisterTimer(Linux::ITimerHandler* handler)
{
    // Move the handlers out before they are released: a release may run the plug-in's code,
    // which may unregister again.
    std::vector<Timer> removed;
    for (auto it = timers.begin(); it != timers.end();)
    {
        if (it->handler.get() == handler)
        {
            removed.push_back(std::move(*it));
            it = timers.erase(it);
        }
        else
            ++it;
    }
    // The answer is worked out before `removed` is destroyed, so the handlers are released when
    // `timers` is already complete and may be changed again.
    return removed.empty() ? kResultFalse : kResultTrue;
}

// Looks for the serial, not the handler: a handler unregistered and registered again inside a
// callback has a new serial, so its old entry in the running pass is skipped.
bool RunLoop::stillRegistered(std::uint64_t serial) const
{
    return std::any_of(timers.begin(), timers.end(),
                       [&](const Timer& t) { return t.serial == serial; });
}

int RunLoop::pump()
{
    int calls = idleWork ? idleWork() : 0;
    calls += dispatchThreadMessages(&systemCalls);
    const auto now = std::chrono::steady_clock::now();
    // Calling back while walking `timers` would break the loop if a callback registered or
    // unregistered one. The copied pointer also keeps the handler alive through its own call.
    std::vector<std::pair<std::uint64_t, IPtr<Linux::ITimerHandler>>> due;
    for (Timer& t : timers)
        if (now >= t.due)
        {
            // Counts from now, not from the missed due time, so a late pump makes one call instead
            // of a burst: a 10 ms timer due at 10 and pumped at 35 is called once and is next due
            // at 45.
            t.due = now + std::chrono::milliseconds(t.intervalMs);
            due.emplace_back(t.serial, t.handler);
        }
    for (auto& [serial, handler] : due)
        if (stillRegistered(serial))
        {
            handler->onTimer();
            ++calls;
        }

    // Readiness is tested for all descriptors before any handler runs, and the copies hold
    // references, so a handler may change the registrations.
    std::vector<Handler> ready;
    for (const Handler& h : handlers)
        if (descriptorReadable(h.fd))
            ready.push_back(h);
    for (Handler& h : ready)
    {
        h.handler->onFDIsSet(h.fd);
        ++calls;
    }
    return calls;
}

// Leaves the due times alone, so a timer fired here still gets its regular call from a later pump.
int RunLoop::fireTimers()
{
    std::vector<std::pair<std::uint64_t, IPtr<Linux::ITimerHandler>>> all;
    for (const Timer& t : timers)
        all.emplace_back(t.serial, t.handler);
    int calls = 0;
    for (auto& [serial, handler] : all)
        if (stillRegistered(serial))
        {
            handler->onTimer();
            ++calls;
        }
    return calls;
}

namespace
{

// Takes a copy because sorting would destroy the recorded call order. For example 7, 3, 7 sorts to
// 3, 7, 7 and gives 2.
std::size_t distinct(std::vector<std::uintptr_t> ids)
{
    std::sort(ids.begin(), ids.end());
    return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

} // namespace

bool RunLoop::fireAllTimers(std::size_t systemTimers, std::chrono::milliseconds timeout)
{
    fireTimers();
    if (!kSystemTimers || systemTimers == 0)
        return true;
    // Calls recorded by earlier pumps must not count towards this wait.
    systemCalls.clear();
    return pumpUntil([&] { return distinct(systemCalls) >= systemTimers; }, timeout);
}

std::size_t RunLoop::countSystemTimers(std::chrono::milliseconds duration)
{
    systemCalls.clear();
    pumpFor(duration);
    return distinct(systemCalls);
}

void RunLoop::pumpFor(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end)
    {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more pump catches what fell due during the last sleep, and makes a zero duration still
    // pump once.
    pump();
}

bool RunLoop::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        // The condition is asked before the clock, so one that already holds succeeds without a
        // pump, even with a zero timeout.
        if (std::chrono::steady_clock::now() >= end)
            return done();
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- ComponentHandler -----------------------------------------------------------------------

ComponentHandler::ComponentHandler()
{
    FUNKNOWN_CTOR;
}

IMPLEMENT_REFCOUNT(ComponentHandler)

tresult PLUGIN_API ComponentHandler::queryInterface(const TUID iid, void** obj)
{
    // Both bases derive from FUnknown, so a query for FUnknown has to pick one; always picking
    // IComponentHandler gives the object a single identity.
    QUERY_INTERFACE(iid, obj, IComponentHandler::iid, IComponentHandler)
    QUERY_INTERFACE(iid, obj, IComponentHandler2::iid, IComponentHandler2)
    QUERY_INTERFACE(iid, obj, FUnknown::iid, IComponentHandler)
    *obj = nullptr;
    return kNoInterface;
}

// Takes the mutex itself, which is not recursive, so it must not be called with the lock held.
void ComponentHandler::record(const Call& call)
{
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(call);
}

std::vector<ComponentHandler::Call> ComponentHandler::calls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

// Empties the log only; edits waiting for takePendingEdits stay.
void ComponentHandler::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
}

int ComponentHandler::count(Kind kind) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const Call& c) { return c.kind == kind; }));
}

int ComponentHandler::restarts(int32 flags) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Every asked bit must be set: for flags 6, a call with 14 counts and one with 10 does not.
    // Flags 0 match every restart call.
    return static_cast<int>(std::count_if(
        log.begin(), log.end(),
        [&](const Call& c) { return c.kind == Kind::Restart && (c.flags & flags) == flags; }));
}

// Writes only the first n entries of `out`, in the order performed; the entries after them keep
// their old contents.
int ComponentHandler::takePendingEdits(std::array<std::pair<ParamID, double>, kMaxPending>& out)
{
    std::lock_guard<std::mutex> lock(mutex);
    const int n = pendingCount;
    std::copy_n(pending.begin(), n, out.begin());
    pendingCount = 0;
    return n;
}

tresult PLUGIN_API ComponentHandler::beginEdit(ParamID id)
{
    record({Kind::BeginEdit, id, 0.0, 0});
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::performEdit(ParamID id, ParamValue value)
{
    record({Kind::PerformEdit, id, value, 0});
    if (forwardEdits)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Once the array is full, further edits are still logged but no longer forwarded.
        if (pendingCount < kMaxPending)
            pending[static_cast<std::size_t>(pendingCount++)] = {id, value};
    }
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::endEdit(ParamID id)
{
    record({Kind::EndEdit, id, 0.0, 0});
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::restartComponent(int32 flags)
{
    record({Kind::Restart, 0, 0.0, flags});
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::setDirty(TBool state)
{
    record({Kind::SetDirty, 0, 0.0, state ? 1 : 0});
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::requestOpenEditor(FIDString /*name*/)
{
    record({Kind::RequestOpenEditor, 0, 0.0, 0});
    return kResultFalse;
}

tresult PLUGIN_API ComponentHandler::startGroupEdit()
{
    record({Kind::StartGroupEdit, 0, 0.0, 0});
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::finishGroupEdit()
{
    record({Kind::FinishGroupEdit, 0, 0.0, 0});
    return kResultOk;
}

// ---- HostContext ----------------------------------------------------------------------------

HostContext::HostContext(RunLoop* runLoop, FUnknown* dataExchange)
    : runLoop(runLoop), dataExchange(dataExchange), support(owned(new PlugInterfaceSupport()))
{
    FUNKNOWN_CTOR;
}

IMPLEMENT_REFCOUNT(HostContext)

tresult PLUGIN_API HostContext::queryInterface(const TUID iid, void** obj)
{
    QUERY_INTERFACE(iid, obj, FUnknown::iid, IHostApplication)
    QUERY_INTERFACE(iid, obj, IHostApplication::iid, IHostApplication)
    if (FUnknownPrivate::iidEqual(iid, IPlugInterfaceSupport::iid))
        return support->queryInterface(iid, obj);
    if (runLoop && FUnknownPrivate::iidEqual(iid, Linux::IRunLoop_iid))
        return runLoop->queryInterface(iid, obj);
    if (dataExchange && FUnknownPrivate::iidEqual(iid, Vst::IDataExchangeHandler_iid))
        return dataExchange->queryInterface(iid, obj);
    // Reached only when nothing above answered, so an offered object cannot replace a built-in
    // interface; of two offered under the same id, the first is asked.
    for (auto& [id, object] : offered)
        if (FUnknownPrivate::iidEqual(iid, id.toTUID()))
            return object->queryInterface(iid, obj);
    *obj = nullptr;
    return kNoInterface;
}

void HostContext::offer(const TUID iid, FUnknown* object)
{
    if (object != nullptr)
        offered.emplace_back(FUID::fromTUID(iid), IPtr<FUnknown>(object));
}

tresult PLUGIN_API HostContext::getName(String128 name)
{
    UString(name, 128).assign("PalvoroHost");
    return kResultOk;
}

tresult PLUGIN_API HostContext::createInstance(TUID cid, TUID iid, void** obj)
{
    // Messages and attribute lists of the test host's own (see HostMessage.h).
    const FUID classId = FUID::fromTUID(cid);
    const FUID interfaceId = FUID::fromTUID(iid);
    // Only a class id paired with its own interface id is served here; other pairs go to `maker`.
    // The new object is not kept, so its first reference passes to the caller.
    if (classId == IMessage::iid && interfaceId == IMessage::iid)
    {
        *obj = static_cast<IMessage*>(new Message());
        return kResultOk;
    }
    if (classId == IAttributeList::iid && interfaceId == IAttributeList::iid)
    {
        *obj = static_cast<IAttributeList*>(new AttributeList());
        return kResultOk;
    }
    return maker.createInstance(cid, iid, obj) == kResultTrue ? kResultOk : kResultFalse;
}

} // namespace nqhost

/*
 * Puts timers on a host's Linux run loop. create takes the named run loop or the shared default,
 * registers a RunLoopTimer there, and each tick reaches onTimer, which forwards it to the
 * callback. stop and the destructor both undo the registration; a null runLoop member marks that
 * nothing is left to undo.
 */
#include "vst3/Timer.h"

#if !PALVORO_SDK_HAS_TIMER && SMTG_OS_LINUX

namespace Steinberg
{

namespace
{

IPtr<Linux::IRunLoop>& timerRunLoop()
{
    static IPtr<Linux::IRunLoop> runLoop;
    return runLoop;
}

class RunLoopTimer : public Timer, public Linux::ITimerHandler
{
  public:
    RunLoopTimer(ITimerCallback* callback, Linux::IRunLoop* runLoop)
        : callback(callback), runLoop(runLoop)
    {
    }
    // Reached only once no one holds the timer; a run loop that kept no reference may still
    // list it.
    ~RunLoopTimer() override
    {
        callback = nullptr;
        if (runLoop)
        {
            IPtr<Linux::IRunLoop> loop = runLoop;
            runLoop = nullptr;
            loop->unregisterTimer(this);
        }
    }

    bool start(uint32 intervalMilliseconds)
    {
        if (runLoop->registerTimer(this, intervalMilliseconds) != kResultOk)
        {
            // With runLoop cleared, the release in create destroys the timer without unregistering
            // what was never registered.
            runLoop = nullptr;
            return false;
        }
        return true;
    }

    void stop() override
    {
        // Cleared before unregistering, so that a tick still arriving finds no callback. A second
        // stop finds runLoop null and does nothing more.
        callback = nullptr;
        if (runLoop)
        {
            // The run loop may hold the last other reference; keep this object alive meanwhile.
            IPtr<RunLoopTimer> self(this);
            IPtr<Linux::IRunLoop> loop = runLoop;
            runLoop = nullptr;
            loop->unregisterTimer(this);
        }
    }

    void PLUGIN_API onTimer() override
    {
        if (callback != nullptr)
            callback->onTimer(this);
    }

    OBJ_METHODS(RunLoopTimer, Timer)
    DEFINE_INTERFACES
    DEF_INTERFACE(Linux::ITimerHandler)
    END_DEFINE_INTERFACES(Timer)
    REFCOUNT_METHODS(Timer)

  private:
    ITimerCallback* callback;
    IPtr<Linux::IRunLoop> runLoop;
};

} // namespace

Timer* Timer::create(ITimerCallback* callback, uint32 intervalMilliseconds)
{
    return create(callback, intervalMilliseconds, nullptr);
}

Timer* Timer::create(ITimerCallback* callback, uint32 intervalMilliseconds,
                     Linux::IRunLoop* runLoop)
{
    if (runLoop == nullptr)
        runLoop = timerRunLoop().get();
    if (callback == nullptr || runLoop == nullptr)
        return nullptr;
    // The object's initial reference passes to the caller on success and is released here when
    // start fails.
    auto* timer = new RunLoopTimer(callback, runLoop);
    if (!timer->start(intervalMilliseconds))
    {
        timer->release();
        return nullptr;
    }
    return timer;
}

namespace Linux
{

void setTimerRunLoop(IRunLoop* runLoop)
{
    // Running timers hold their own reference to the run loop they registered on, so a change
    // affects only later calls of create.
    timerRunLoop() = runLoop;
}
IRunLoop* getTimerRunLoop()
{
    return timerRunLoop().get();
}

} // namespace Linux
} // namespace Steinberg

#endif

// The Windows timer: SetTimer on the creating thread's message queue with no window, so that
// the callback runs on the user-interface thread whose messages the host dispatches.
#include "vst3/Timer.h"

#if !PALVORO_SDK_HAS_TIMER && SMTG_OS_WINDOWS

#include <windows.h>

#include <map>

namespace Steinberg
{

namespace
{

class WindowsTimer;

// The running timers by their id. Timers are made, stopped and called on the user-interface
// thread only.
std::map<UINT_PTR, WindowsTimer*>& runningTimers()
{
    static std::map<UINT_PTR, WindowsTimer*> timers;
    return timers;
}

IPtr<Linux::IRunLoop>& unusedRunLoop()
{
    static IPtr<Linux::IRunLoop> runLoop;
    return runLoop;
}

class WindowsTimer : public Timer
{
  public:
    explicit WindowsTimer(ITimerCallback* callback) : callback(callback) {}
    ~WindowsTimer() override { stop(); }

    bool start(uint32 intervalMilliseconds)
    {
        id = SetTimer(nullptr, 0, intervalMilliseconds, &WindowsTimer::onWindowsTimer);
        if (id == 0)
            return false;
        runningTimers()[id] = this;
        return true;
    }

    void stop() override
    {
        callback = nullptr;
        if (id != 0)
        {
            KillTimer(nullptr, id);
            runningTimers().erase(id);
            id = 0;
        }
    }

  private:
    static void CALLBACK onWindowsTimer(HWND, UINT, UINT_PTR id, DWORD)
    {
        auto& timers = runningTimers();
        auto found = timers.find(id);
        if (found == timers.end())
            return;
        // The callback may stop or release the timer: hold it meanwhile.
        IPtr<WindowsTimer> self(found->second);
        if (self->callback != nullptr)
            self->callback->onTimer(self);
    }

    ITimerCallback* callback;
    UINT_PTR id = 0;
};

} // namespace

Timer* Timer::create(ITimerCallback* callback, uint32 intervalMilliseconds)
{
    if (callback == nullptr)
        return nullptr;
    auto* timer = new WindowsTimer(callback);
    if (!timer->start(intervalMilliseconds))
    {
        timer->release();
        return nullptr;
    }
    return timer;
}

Timer* Timer::create(ITimerCallback* callback, uint32 intervalMilliseconds, Linux::IRunLoop*)
{
    return create(callback, intervalMilliseconds);
}

namespace Linux
{

void setTimerRunLoop(IRunLoop* runLoop)
{
    unusedRunLoop() = runLoop;
}
IRunLoop* getTimerRunLoop()
{
    return unusedRunLoop().get();
}

} // namespace Linux
} // namespace Steinberg

#endif

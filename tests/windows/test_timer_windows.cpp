// The Windows timer: SetTimer on the creating thread, called from that thread's messages,
// silent after stop, and safe to release from inside its own callback.
#include "vst3/Timer.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace
{

using namespace Steinberg;

// Dispatches this thread's messages for `ms` milliseconds, as a host's user-interface thread
// does; returns how many timer messages there were.
int pump(DWORD ms)
{
    int timerMessages = 0;
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end)
    {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            timerMessages += message.message == WM_TIMER ? 1 : 0;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(1);
    }
    return timerMessages;
}

struct Counter : ITimerCallback
{
    void onTimer(Timer* timer) override
    {
        ++calls;
        thread = GetCurrentThreadId();
        if (stopInside)
            timer->stop();
        if (releaseInside && held != nullptr)
        {
            held->release();
            held = nullptr;
        }
    }
    int calls = 0;
    DWORD thread = 0;
    bool stopInside = false, releaseInside = false;
    Timer* held = nullptr;
};

TEST(WindowsTimer, CallsOnTheCreatingThreadUntilStopped)
{
    Counter counter;
    // No run loop on Windows: the timer is made all the same.
    IPtr<Timer> timer = owned(Timer::create(&counter, 10, nullptr));
    ASSERT_TRUE(timer);
    pump(300);
    EXPECT_GE(counter.calls, 3);
    EXPECT_EQ(counter.thread, GetCurrentThreadId());
    timer->stop();
    const int stoppedAt = counter.calls;
    EXPECT_EQ(pump(100), 0); // the thread's timer is gone, not only the callback
    EXPECT_EQ(counter.calls, stoppedAt);
    EXPECT_EQ(Timer::create(nullptr, 10), nullptr);
}

TEST(WindowsTimer, ReleasedWhileRunningLeavesNoTimerBehind)
{
    Counter counter;
    Timer* timer = Timer::create(&counter, 10);
    ASSERT_NE(timer, nullptr);
    pump(100);
    ASSERT_GE(counter.calls, 1);
    // The last release without a stop: the thread would otherwise call a freed timer.
    timer->release();
    const int releasedAt = counter.calls;
    EXPECT_EQ(pump(100), 0);
    EXPECT_EQ(counter.calls, releasedAt);
}

TEST(WindowsTimer, TheCallbackMayStopOrReleaseItsTimer)
{
    Counter stopping;
    stopping.stopInside = true;
    IPtr<Timer> stopped = owned(Timer::create(&stopping, 5));
    ASSERT_TRUE(stopped);
    pump(100);
    EXPECT_EQ(stopping.calls, 1);

    Counter releasing;
    releasing.releaseInside = true;
    releasing.stopInside = true;
    releasing.held = Timer::create(&releasing, 5);
    ASSERT_NE(releasing.held, nullptr);
    pump(100);
    EXPECT_EQ(releasing.calls, 1);
    EXPECT_EQ(releasing.held, nullptr);
}

} // namespace

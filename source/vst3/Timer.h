// The SDK's user-interface timer. On Linux there is no process-wide event loop: a timer runs on
// the host's Linux::IRunLoop, and without one Timer::create returns null, so callers keep a path
// that needs no timer. On Windows a timer is a SetTimer timer of the creating thread (the
// user-interface thread), and the run loop arguments are not used. A full SDK brings its own
// Timer, which is then used instead.
#pragma once

#if __has_include("base/source/timer.h")
#include "base/source/timer.h"
#define PALVORO_SDK_HAS_TIMER 1
#else
#define PALVORO_SDK_HAS_TIMER 0

#include "vst3/RunLoop.h"

#include "base/source/fobject.h"
#include "pluginterfaces/gui/iplugview.h"

namespace Steinberg
{

class Timer;

class ITimerCallback
{
  public:
    virtual ~ITimerCallback() = default;
    virtual void onTimer(Timer* timer) = 0;
};

class Timer : public FObject
{
  public:
    // A running timer on the run loop set with Linux::setTimerRunLoop, or null when there is
    // none. The caller owns the returned reference; stop it before its callback goes away.
    static Timer* create(ITimerCallback* callback, uint32 intervalMilliseconds);
    // The same on a given run loop (null: the one set with setTimerRunLoop).
    static Timer* create(ITimerCallback* callback, uint32 intervalMilliseconds,
                         Linux::IRunLoop* runLoop);

    // After stop the callback is never called again.
    virtual void stop() = 0;

    OBJ_METHODS(Timer, FObject)
};

// Whether a timer runs only on a host's run loop: on Linux it does, and a caller without one
// takes a path that needs no timer; on Windows every user-interface thread has its own.
constexpr bool timerNeedsRunLoop()
{
    return SMTG_OS_LINUX != 0;
}

namespace Linux
{

// The run loop timers use when none is named: set from the host context or the editor's frame.
// Holds a reference; null clears it. User-interface thread only.
void setTimerRunLoop(IRunLoop* runLoop);
IRunLoop* getTimerRunLoop();

} // namespace Linux
} // namespace Steinberg

#endif

#include "foundation/uKIVOThread.h"

#include "foundation/uKIVOCrashReporter.h"

#include <pthread.h>

#include <cstdlib>
#include <typeinfo>

#include "foundation/uKIVOLogger.h"

namespace kivo::foundation {

using namespace kivo::platform;

void TSimpleEvent::SetEvent() {
  // Notified under the lock: a waiter may free the event as soon as it wakes.
  std::lock_guard lock(mutex_);
  signaled_ = true;
  cv_.notify_all();
}

void TSimpleEvent::ResetEvent() {
  std::lock_guard lock(mutex_);
  signaled_ = false;
}

TSimpleEvent::TWaitResult TSimpleEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (cv_.wait_for(lock, timeout, [this] { return signaled_; })) return TWaitResult::wrSignaled;
  return TWaitResult::wrTimeout;
}

void NameCurrentThread(const std::string& name) {
  if (name.empty()) return;
  // The kernel keeps 15 characters and the terminating zero; a longer name is refused whole.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// --- TKIVOThread ---------------------------------------------------------------------------

TKIVOThread::TKIVOThread(bool CreateSuspended, std::string AName, bool aFreeOnTerminate)
    : FName(std::move(AName)),
      FCreateSuspended(CreateSuspended),
      FFreeOnTerminate(aFreeOnTerminate) {}

TKIVOThread::~TKIVOThread() {
  WaitFor();
}

void TKIVOThread::Start() {
  if (FStarted.exchange(true)) throw Exception("Thread already started: " + FName);
  const bool freeSelf = FFreeOnTerminate;
  std::thread thread([this] { Run(); });
  // Wait until the thread has entered Execute: once Start returns, the owner may free the
  // object without racing the thread's virtual dispatch on it.
  FEntered.WaitFor(std::chrono::hours(24 * 365));
  if (freeSelf) {
    // The thread frees the object once it has ended; it waits for this last touch.
    thread.detach();
    FStartDone.SetEvent();
    return;
  }
  FThread = std::move(thread);
}

void TKIVOThread::WaitFor() {
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    FThread.detach();  // an object freed by its own thread: nothing left to wait for
    return;
  }
  FThread.join();
}

std::exception_ptr TKIVOThread::FatalException() const {
  std::lock_guard lock(FFatalMutex);
  return FFatalException;
}

void TKIVOThread::Execute() {
  FEntered.SetEvent();
  foundation::NameCurrentThread(FName);
}

void TKIVOThread::Run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    KIVOLog().SendException("TKIVOThread.Execute " + FName, e);
    // The top of every thread is a catch point of the crash reporter, once a program has
    // installed it.
    if (KIVOCrashReporter().Installed()) KIVOCrashReporter().HandleException(e, FName + ".Execute");
    std::lock_guard lock(FFatalMutex);
    FFatalException = std::current_exception();
  } catch (...) {
    if (KIVOCrashReporter().Installed())
      KIVOCrashReporter().HandleCurrentException(FName + ".Execute");
    std::lock_guard lock(FFatalMutex);
    FFatalException = std::current_exception();
  }
  FFinished.store(true);
  const bool freeSelf = FFreeOnTerminate;
  FEntered.SetEvent();  // for an Execute that did not call the base first
  if (freeSelf) {
    FStartDone.WaitFor(std::chrono::hours(24 * 365));
    delete this;
  }
}

// --- TKIVOTimerThread ----------------------------------------------------------------------

TKIVOTimerThread::TKIVOTimerThread(std::uint32_t IntervalInMS, bool CreateSuspended,
                                   std::string AName, bool FireImmediate)
    : TKIVOThread(CreateSuspended, std::move(AName), false),
      FIntervalInMS(IntervalInMS),
      FFireImmediate(FireImmediate) {}

TKIVOTimerThread::~TKIVOTimerThread() {
  if (!FBeenKilled.load()) {
    KIVOLog().SendError("TKIVOTimerThread freed without Kill: " + Name());
    Kill();
  }
  // The loop uses the event and the flags until it has ended.
  WaitFor();
}

void TKIVOTimerThread::FireNow() {
  std::lock_guard lock(FFlagMutex);
  if (FBeenKilled.load()) return;
  FFireNow.store(true);
  FWaitEvent.SetEvent();
}

void TKIVOTimerThread::Kill() {
  std::lock_guard lock(FFlagMutex);
  FBeenKilled.store(true);
  FFireNow.store(false);
  FWaitEvent.SetEvent();
}

bool TKIVOTimerThread::KillAndWait(int WaitTimeoutInMS) {
  Kill();
  if (FLoopThread.load() == std::this_thread::get_id()) return Busy();
  std::unique_lock lock(FBusyMutex);
  const auto idle = [this] { return !FBusy.load(); };
  if (WaitTimeoutInMS == -1) {
    FBusyChanged.wait(lock, idle);
  } else if (WaitTimeoutInMS > 0) {
    // The wait goes in whole seconds: a time-out of 1500 may wait 2000 ms.
    const auto steps = (static_cast<std::int64_t>(WaitTimeoutInMS) + 999) / 1000;
    FBusyChanged.wait_for(lock, std::chrono::milliseconds(steps * 1000), idle);
  }
  return Busy();
}

void TKIVOTimerThread::CheckCanFree() const {
  if (!FBeenKilled.load())
    throw Exception(
        "TKIVOTimerThreads should NOT be explicitly freed/destroyed.  Call .Kill, then "
        "Free/Destroy: " +
        foundation::ClassName(typeid(*this)));
}

void TKIVOTimerThread::Tick() {
  if (FBusy.load()) return;
  FBusy.store(true);
  struct ClearBusy {
    TKIVOTimerThread& self;
    ~ClearBusy() {
      {
        std::lock_guard lock(self.FBusyMutex);
        self.FBusy.store(false);
      }
      self.FBusyChanged.notify_all();
    }
  } clear{*this};
  OnTimer();
}

void TKIVOTimerThread::Execute() {
  FLoopThread.store(std::this_thread::get_id());
  TKIVOThread::Execute();
  if (FFireImmediate.load()) {
    Tick();
    FFireImmediate.store(false);
  }
  // An interval of 0xFFFFFFFF waits without limit, as an infinite wait did.
  const auto interval = FIntervalInMS == UINT32_MAX
                            ? std::chrono::milliseconds(std::chrono::hours(24 * 365 * 50))
                            : std::chrono::milliseconds(FIntervalInMS);
  for (;;) {
    const auto result = FWaitEvent.WaitFor(interval);
    {
      std::lock_guard lock(FFlagMutex);
      if (FBeenKilled.load()) break;
      if (result != foundation::TSimpleEvent::TWaitResult::wrTimeout && !FFireNow.load()) break;
    }
    Tick();
    std::lock_guard lock(FFlagMutex);
    if (FFireNow.load()) {
      FFireNow.store(false);
      FWaitEvent.ResetEvent();
    }
  }
}

}  // namespace kivo::foundation

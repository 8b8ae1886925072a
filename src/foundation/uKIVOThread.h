#pragma once
// Named threads and the interval timer thread that every periodic worker derives from.
//
// Construction and start are two steps in C++: a base constructor cannot start a thread that
// calls a virtual Execute of a class still under construction. Create threads through
// KIVONewThread<T>(...), which constructs and then starts the thread unless it was created
// suspended; a suspended thread is started later with Start().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/Exception.h"

namespace kivo::foundation {

// A manual-reset event, initially not signalled.
class TSimpleEvent {
 public:
  enum class TWaitResult { wrSignaled, wrTimeout };

  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// Names the calling thread for the operating system (debuggers, top, /proc); the name is cut
// to the 15 characters the system keeps. An empty name changes nothing.
void NameCurrentThread(const std::string& name);

class TKIVOThread {
 public:
  // The thread is not running after construction; see KIVONewThread and Start. A thread that
  // frees itself on termination deletes its own object when Execute ends: its creator must
  // give up ownership when starting it (KIVONewThread does).
  TKIVOThread(bool CreateSuspended, std::string AName, bool aFreeOnTerminate);
  // Waits until the thread has ended (the class library's destructor did the same).
  virtual ~TKIVOThread();
  TKIVOThread(const TKIVOThread&) = delete;
  TKIVOThread& operator=(const TKIVOThread&) = delete;

  // Starts the operating-system thread, which runs Execute, and returns once Execute has been
  // entered; fails when already started.
  void Start();
  // Waits until the thread has ended; returns at once when it was never started.
  void WaitFor();

  const std::string& Name() const { return FName; }
  bool CreateSuspended() const { return FCreateSuspended; }
  bool FreeOnTerminate() const { return FFreeOnTerminate; }
  bool Started() const { return FStarted.load(); }
  bool Finished() const { return FFinished.load(); }
  // The exception that ended Execute, if any (kept, as the class library kept it).
  std::exception_ptr FatalException() const;

 protected:
  // Names the thread for the operating system and does nothing else. Subclasses call it first:
  // Start returns once it has run.
  virtual void Execute();

 private:
  void Run();

  std::string FName;
  bool FCreateSuspended;
  bool FFreeOnTerminate;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  mutable std::mutex FFatalMutex;
  std::exception_ptr FFatalException;
  foundation::TSimpleEvent FEntered;
  foundation::TSimpleEvent FStartDone;
  std::thread FThread;
};

// Constructs a thread and starts it unless it was created suspended. A thread that frees itself
// on termination is owned by nobody once started: the result is then empty.
template <class T, class... Args>
std::unique_ptr<T> KIVONewThread(Args&&... args) {
  auto thread = std::make_unique<T>(std::forward<Args>(args)...);
  if (thread->CreateSuspended()) return thread;
  if (thread->FreeOnTerminate()) {
    T* self_owned = thread.release();
    self_owned->Start();
    return nullptr;
  }
  thread->Start();
  return thread;
}

// The interval timer: waits IntervalInMS after the end of each tick, then runs OnTimer. Ticks
// never overlap; FireNow runs a tick at once; only Kill ends the loop. The owner kills a timer
// thread (Kill or KillAndWait) before freeing it, and frees it with KIVOFreeTimerThread, which
// refuses an unkilled thread and leaves it running.
class TKIVOTimerThread : public TKIVOThread {
 public:
  TKIVOTimerThread(std::uint32_t IntervalInMS, bool CreateSuspended, std::string AName,
                   bool FireImmediate);
  // Waits for the loop to end. Reaching here unkilled is a programming error that
  // KIVOFreeTimerThread reports; the destructor cannot refuse, so it kills the loop and waits
  // rather than leave a thread running on a freed object.
  ~TKIVOTimerThread() override;

  // Asks for a tick now; a request made during a tick is consumed when that tick ends.
  void FireNow();
  // Ends the loop: a running tick finishes, no further tick comes. Does not wait.
  void Kill();
  // Kill, then wait for a running tick to end: up to WaitTimeoutInMS rounded up to whole
  // seconds, without limit for -1, not at all for 0 or another negative value. Returns Busy at
  // the end: False means no tick is running any more. Called from inside a tick it cannot wait
  // for that tick, so it only kills and returns True.
  bool KillAndWait(int WaitTimeoutInMS);
  // A tick is running.
  bool Busy() const { return FBusy.load(); }
  bool BeenKilled() const { return FBeenKilled.load(); }
  // Throws the "should NOT be explicitly freed" exception when the thread has not been killed.
  void CheckCanFree() const;

 protected:
  // The work of one tick, on the timer thread. An exception that leaves it ends the loop and
  // the thread (kept as the thread's fatal exception), so subclasses catch their own errors.
  virtual void OnTimer() = 0;
  void Execute() override;

 private:
  void Tick();
  // Fire and kill requests change the flags and the event together, so that a request arriving
  // while a tick ends is neither lost nor taken for a kill.
  std::uint32_t FIntervalInMS;
  foundation::TSimpleEvent FWaitEvent;
  std::mutex FFlagMutex;
  std::atomic<bool> FBusy{false};
  std::atomic<bool> FBeenKilled{false};
  std::atomic<bool> FFireImmediate;
  std::atomic<bool> FFireNow{false};
  std::mutex FBusyMutex;
  std::condition_variable FBusyChanged;
  std::atomic<std::thread::id> FLoopThread{};
};

// Frees a timer thread the way its owner must: after Kill. An unkilled thread is refused with
// "TKIVOTimerThreads should NOT be explicitly freed/destroyed.  Call .Kill, then Free/Destroy: "
// and its class name; the pointer then still owns the thread, which keeps running.
template <class T>
void KIVOFreeTimerThread(std::unique_ptr<T>& thread) {
  if (!thread) return;
  thread->CheckCanFree();
  thread.reset();
}

}  // namespace kivo::foundation

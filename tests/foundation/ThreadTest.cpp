/*
 * Tests the thread and timer-thread classes. CountingTimer counts entries to OnTimer before the
 * Gate and finished ticks after it, and logs each tick's start and end. Closing the Gate holds a
 * tick open, so tests can call FireNow, Kill or KillAndWait while Busy is true. A timer thread
 * must be killed before KIVOFreeTimerThread; KillAndFree opens the gate first so a held tick can
 * finish.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "foundation/uKIVOThread.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A tick that can be held open by the test: while the gate is closed OnTimer blocks.
class Gate {
 public:
  // Closing does not notify: only opening has to wake anyone.
  void Close() {
    std::lock_guard lock(m_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    // The notify comes after the lock is released, so woken waiters need not block on it again.
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(m_);
    // The predicate guards against spurious wake-ups and lets Pass return at once when the gate is
    // already open.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // The gate starts open, so ticks pass unless a test closes it.
  bool open_ = true;
};

class CountingTimer : public TKIVOTimerThread {
 public:
  CountingTimer(std::uint32_t interval, bool suspended, bool fireImmediate,
                std::chrono::milliseconds work = 0ms)
      : TKIVOTimerThread(interval, suspended, "CountingTimer", fireImmediate), work_(work) {}

  Gate gate;
  std::atomic<int> ticks{0};
  // Since entered rises before the gate and ticks after it, entered exceeding ticks means a tick
  // is held.
  std::atomic<int> entered{0};
  std::atomic<bool> throwInTick{false};
  std::mutex timesMutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> times;

 protected:
  void OnTimer() override {
    const auto start = Clock::now();
    ++entered;
    gate.Pass();
    if (work_ > 0ms) std::this_thread::sleep_for(work_);  // the tick's own work
    // A throwing tick is counted in entered but never in ticks or times.
    if (throwInTick) throw std::runtime_error("tick failed");
    {
      std::lock_guard lock(timesMutex);
      times.emplace_back(start, Clock::now());
    }
    ++ticks;
  }

 private:
  std::chrono::milliseconds work_;
};

void KillAndFree(std::unique_ptr<CountingTimer>& t) {
  // Opening first releases a tick blocked in Pass; otherwise that tick would never end after Kill.
  t->gate.Open();
  t->Kill();
  KIVOFreeTimerThread(t);
}

}  // namespace

TEST(TimerThread, IntervalCountsFromTheEndOfATick) {
  // A 100 ms interval and 60 ms ticks: counted from each tick's start the gap would be only 40 ms,
  // so every gap of at least 100 ms shows the interval starts at a tick's end.
  auto t = KIVONewThread<CountingTimer>(100u, false, false, 60ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return t->ticks >= 3; }));
  t->Kill();
  t->WaitFor();
  std::lock_guard lock(t->timesMutex);
  for (size_t i = 1; i < t->times.size(); ++i)
    EXPECT_GE(t->times[i].first - t->times[i - 1].second, 100ms) << "tick " << i;
}

TEST(TimerThread, FireImmediateTicksAtStartBeforeTheFirstWait) {
  // The hour-long interval means the only tick possible here is the immediate one.
  auto t = KIVONewThread<CountingTimer>(3600000u, false, true);
  EXPECT_TRUE(testsupport::WaitFor([&] { return t->ticks == 1; }));
  t->Kill();
  t->WaitFor();
  EXPECT_EQ(t->ticks, 1);
}

TEST(TimerThread, KillOnAWaitingThreadEndsItWithoutATick) {
  auto t = KIVONewThread<CountingTimer>(3600000u, false, false);
  t->Kill();
  t->WaitFor();
  EXPECT_TRUE(t->Finished());
  EXPECT_EQ(t->ticks, 0);
  EXPECT_FALSE(t->FatalException());
}

TEST(TimerThread, FireNowRequestsBeforeTheThreadWakesGiveOneTick) {
  // Created suspended, so both requests are made before the loop runs and still add up to one
  // tick.
  auto t = KIVONewThread<CountingTimer>(3600000u, true, false);
  t->FireNow();
  t->FireNow();
  t->Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return t->ticks == 1; }));
  // Once the requests are consumed the loop waits for its hour: Kill ends it with no tick.
  t->Kill();
  t->WaitFor();
  EXPECT_EQ(t->ticks, 1);
}

TEST(TimerThread, FireNowOnAWaitingThreadTicksAtOnce) {
  auto t = KIVONewThread<CountingTimer>(3600000u, false, false);
  for (int i = 1; i <= 3; ++i) {
    t->FireNow();
    // Waiting for !Busy as well makes the next request reach a waiting thread, not one still in
    // its tick.
    ASSERT_TRUE(testsupport::WaitFor([&] { return t->ticks == i && !t->Busy(); })) << i;
  }
  KillAndFree(t);
}

TEST(TimerThread, FireNowDuringATickIsConsumedWhenTheTickEnds) {
  auto t = KIVONewThread<CountingTimer>(3600000u, false, false);
  t->gate.Close();
  t->FireNow();
  // entered == 1 with the gate closed means the tick is blocked inside Pass.
  ASSERT_TRUE(testsupport::WaitFor([&] { return t->entered == 1; }));
  EXPECT_TRUE(t->Busy());
  // These two requests cause no extra tick: the count stops at 1, and only the later request takes
  // it to 2.
  t->FireNow();
  t->FireNow();
  t->gate.Open();
  ASSERT_TRUE(testsupport::WaitFor([&] { return t->ticks == 1 && !t->Busy(); }));
  // Still alive and waiting: a later request runs a tick, then Kill ends the loop.
  t->FireNow();
  ASSERT_TRUE(testsupport::WaitFor([&] { return t->ticks == 2; }));
  t->Kill();
  t->WaitFor();
  EXPECT_EQ(t->ticks, 2);
}

TEST(TimerThread, KillAndWaitReportsWhetherATickIsStillRunning) {
  auto t = KIVONewThread<CountingTimer>(3600000u, true, true);
  t->gate.Close();
  t->Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return t->entered == 1; }));

  // True means a tick is still running after the wait. 0 and negative values other than -1 do not
  // wait.
  EXPECT_TRUE(t->KillAndWait(0));     // does not wait
  EXPECT_TRUE(t->KillAndWait(-5));    // nor does another negative value
  EXPECT_TRUE(t->KillAndWait(1000));  // the tick outlasts the time-out
  t->FireNow();                       // ignored once killed
  // The gate is opened from another thread because KillAndWait(-1) blocks this one until the tick
  // ends.
  std::thread opener([&] { t->gate.Open(); });
  EXPECT_FALSE(t->KillAndWait(-1));  // waits until the tick has ended
  opener.join();
  t->WaitFor();
  EXPECT_EQ(t->ticks, 1);  // no tick after the one that was running
  EXPECT_FALSE(t->Busy());
  KIVOFreeTimerThread(t);
  // KIVOFreeTimerThread also sets the caller's pointer to null.
  EXPECT_EQ(t, nullptr);
}

TEST(TimerThread, KillAndWaitFromInsideATickDoesNotWaitForItself) {
  struct SelfKiller : TKIVOTimerThread {
    SelfKiller() : TKIVOTimerThread(3600000u, false, "SelfKiller", true) {}
    std::atomic<int> result{-1};
    // Called from inside its own tick, KillAndWait(-1) returns true at once; waiting there would
    // block on the very tick making the call.
    void OnTimer() override { result = KillAndWait(-1) ? 1 : 0; }
  };
  auto t = KIVONewThread<SelfKiller>();
  ASSERT_TRUE(testsupport::WaitFor([&] { return t->Finished(); }));
  EXPECT_EQ(t->result, 1);
  KIVOFreeTimerThread(t);
}

TEST(TimerThread, FreeingAnUnkilledThreadFailsAndItKeepsTicking) {
  // The 5 ms interval gives many ticks quickly, so the ticks after the failed free are seen soon.
  auto t = KIVONewThread<CountingTimer>(5u, false, false);
  ASSERT_TRUE(testsupport::WaitFor([&] { return t->ticks >= 1; }));
  try {
    KIVOFreeTimerThread(t);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The message ends with the demangled name of the thread's class.
    EXPECT_STREQ(e.what(),
                 "TKIVOTimerThreads should NOT be explicitly freed/destroyed.  Call .Kill, then "
                 "Free/Destroy: (anonymous namespace)::CountingTimer");
  }
  ASSERT_NE(t, nullptr);
  const int seen = t->ticks;
  EXPECT_TRUE(testsupport::WaitFor([&] { return t->ticks > seen + 2; }));
  KillAndFree(t);
}

TEST(TimerThread, AnExceptionFromATickEndsTheThreadAndIsKept) {
  // Starting suspended lets throwInTick be set before the immediate first tick runs.
  auto t = KIVONewThread<CountingTimer>(5u, true, true);
  t->throwInTick = true;
  t->Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return t->Finished(); }));
  EXPECT_FALSE(t->Busy());
  ASSERT_TRUE(t->FatalException());
  EXPECT_THROW(std::rethrow_exception(t->FatalException()), std::runtime_error);
  // The exception ends the loop after its first tick and is kept as FatalException.
  EXPECT_EQ(t->entered, 1);
  KillAndFree(t);
}

TEST(Thread, NamesItselfForTheSystemCutToFifteenCharacters) {
  struct Named : TKIVOThread {
    // The name has 28 characters; the system keeps at most 15 plus the terminating null.
    Named() : TKIVOThread(false, "TMonitorCodeSiteConfigThread", false) {}
    std::string seen;
    void Execute() override {
      // The base Execute runs first, and the thread is named by the time it returns.
      TKIVOThread::Execute();
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    }
  };
  auto t = KIVONewThread<Named>();
  t->WaitFor();
  EXPECT_EQ(t->seen, "TMonitorCodeSit");
}

TEST(Thread, FreeOnTerminateDeletesItselfAndStartingTwiceFails) {
  // Static because a local class can reach static locals but cannot capture.
  static std::atomic<bool> destroyed{false};
  struct SelfFreeing : TKIVOThread {
    SelfFreeing() : TKIVOThread(false, "SelfFreeing", true) {}
    ~SelfFreeing() override { destroyed = true; }
  };
  // A thread that frees itself on termination is not handed back, so the result is null.
  EXPECT_EQ(KIVONewThread<SelfFreeing>(), nullptr);
  EXPECT_TRUE(testsupport::WaitFor([] { return destroyed.load(); }));

  auto t = KIVONewThread<CountingTimer>(3600000u, false, false);
  // KIVONewThread already started this unsuspended thread, so a second Start throws.
  EXPECT_THROW(t->Start(), Exception);
  KillAndFree(t);
}

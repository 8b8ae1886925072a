/*
 * Runs calls queued from any thread on one worker thread, in order, each with the mutex released
 * so that a call may queue another.
 */
#include "common/MainThreadQueue.h"

namespace kivo {

namespace testsupport {

// thread_ is declared last, so the mutex, the queue and stop_ exist before Loop starts.
MainThreadQueue::MainThreadQueue() : thread_([this] { Loop(); }) {}

MainThreadQueue::~MainThreadQueue() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MainThreadQueue::Queue(std::function<void()> call) {
  {
    std::lock_guard l(m_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
}

void MainThreadQueue::Loop() {
  std::unique_lock l(m_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !calls_.empty(); });
    // The deque is empty here only when stop_ is set, so every call queued before destruction
    // still runs.
    if (calls_.empty()) return;
    auto call = std::move(calls_.front());
    calls_.pop_front();
    l.unlock();
    call();
    l.lock();
  }
}

}  // namespace testsupport

}  // namespace kivo

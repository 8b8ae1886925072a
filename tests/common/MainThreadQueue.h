#pragma once
// The process's main thread as the service host gives it: calls queued from any thread run one
// at a time, in order, on one thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kivo {

namespace testsupport {

class MainThreadQueue {
 public:
  MainThreadQueue();
  // Runs what is queued, then ends the thread.
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  void Queue(std::function<void()> call);
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  void Loop();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace testsupport

}  // namespace kivo

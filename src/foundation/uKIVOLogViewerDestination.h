#pragma once
// The live-viewer destination: wire lines (uKIVOLogRecord.h) sent over TCP to a viewer such as
// cvfax-logview, from a background thread.
//
// A caller only encodes its line and puts it on a bounded queue; it never waits for the network
// and never sees an error. The sender thread connects, sends, and on any failure closes the
// connection and tries again after a back-off that doubles from 250 ms to 5 s. Lines queued while
// no viewer can be reached are dropped when a connection attempt fails, and lines beyond the
// queue's capacity are dropped at once; both are counted, and after the next successful connect
// the viewer is told how many lines it missed.
//
// A viewer on this machine gets the live log only when its socket belongs to root or to this
// program's effective user (platform/TcpPeer.h, looked at on the connected socket before anything
// is sent): any local user may listen on a loopback port. Another user's viewer is refused as an
// unreachable one is, and told once in the log ("Refusing the live viewer at 127.0.0.1:3434: its
// socket belongs to user 65534, not to root or to this program's user 0"); so is a viewer whose
// owner cannot be read, with the reason. A viewer on another machine is the technician's choice.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/uKIVOLogRecord.h"

namespace kivo::foundation {

class TKIVOLogViewerDestination {
 public:
  static constexpr int kDefaultPort = 3434;
  static constexpr const char* kDefaultHost = "localhost";

  explicit TKIVOLogViewerDestination(std::size_t capacity = 10000);
  ~TKIVOLogViewerDestination();
  TKIVOLogViewerDestination(const TKIVOLogViewerDestination&) = delete;
  TKIVOLogViewerDestination& operator=(const TKIVOLogViewerDestination&) = delete;

  bool Active() const noexcept { return active_.load(std::memory_order_relaxed); }
  // Switching off closes the connection and forgets queued lines.
  void SetActive(bool on);

  // The viewer to send to; a change closes the current connection.
  void Connect(std::string host, int port);
  std::string Host() const;
  int Port() const;

  void Write(const TKIVOLogRecord& r) noexcept;

  bool Connected() const noexcept { return connected_.load(); }
  std::uint64_t Dropped() const noexcept { return dropped_.load(); }
  std::uint64_t Sent() const noexcept { return sent_.load(); }
  // Successful connects so far (a reconnect counts again).
  std::uint64_t Connects() const noexcept { return connects_.load(); }
  // Connections refused so far (another user's viewer on this machine, or one whose owner could
  // not be read).
  std::uint64_t Refusals() const noexcept { return refusals_.load(); }

 private:
  void Run();
  void DropQueueLocked();

  const std::size_t capacity_;
  std::atomic<bool> active_{false};
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> connects_{0};
  std::atomic<std::uint64_t> refusals_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string host_ = kDefaultHost;
  int port_ = kDefaultPort;
  std::uint64_t generation_ = 0;  // bumped by every change of target or switch
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::thread sender_;
};

}  // namespace kivo::foundation

#include "foundation/uKIVOLogViewerDestination.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOLogText.h"
#include "platform/TcpPeer.h"

namespace kivo::foundation {

namespace {

constexpr auto kMinBackoff = std::chrono::milliseconds(250);
constexpr auto kMaxBackoff = std::chrono::seconds(5);
constexpr int kIoTimeoutMs = 2000;
// How long the accepting side of a connection to this machine may take to show in the kernel's
// tables (the handshake's last step may still be on its way when connect answers).
constexpr auto kPeerLookLimit = std::chrono::seconds(1);

// True while the peer has not closed its side. The viewer never sends, so anything readable is
// either the end of the stream or noise that is thrown away.
bool PeerOpen(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

bool SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kIoTimeoutMs) == 1 && !(p.revents & (POLLERR | POLLHUP))) continue;
    }
    return false;
  }
  return true;
}

// Whether the live log may go to the viewer at the other end of `fd`, judged on the connected
// socket before anything is sent, so it answers for the socket that holds this connection. A
// viewer on this machine must be a socket of root or of this program's user: any local user may
// listen on a port of the loopback address. A remote viewer is the technician's choice.
struct TViewerVerdict {
  bool Send = false;
  std::string Refusal;  // why not, to be told; empty when the connection simply went away
};

TViewerVerdict JudgeViewer(int fd, const std::string& host, int port) {
  const auto refused = [&](std::string_view why) {
    return TViewerVerdict{false,
                          fmt::format("Refusing the live viewer at {}:{}: {}", host, port, why)};
  };
  try {
    auto peer = platform::LookAtTcpPeer(fd);
    const auto until = std::chrono::steady_clock::now() + kPeerLookLimit;
    while (peer.OnThisMachine && !peer.Found && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 10) != 0) return {};  // the viewer hung up (or poll failed): gone
      peer = platform::LookAtTcpPeer(fd);
    }
    if (!peer.OnThisMachine) return {true, {}};
    if (!peer.Found)
      return refused(
          "the socket that took the connection is in neither /proc/net/tcp nor /proc/net/tcp6");
    const uid_t self = ::geteuid();
    for (const uid_t owner : peer.Owners)
      if (owner != 0 && owner != self)
        return refused(
            fmt::format("its socket belongs to user {}, not to root or to this program's user {}",
                        owner, self));
    return {true, {}};
  } catch (const std::exception& e) {
    return refused(e.what());
  }
}

// A connection to the first of the host's addresses that answers and whose viewer may have the
// live log; a refused one is closed and the next address tried. Fd -1 when none is left; the
// first refusal then says why.
struct TViewerConnection {
  int Fd = -1;
  std::string Refusal;
};

TViewerConnection ConnectTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (port <= 0 || port > 65535 || getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0)
    return {};
  TViewerConnection result;
  for (addrinfo* a = res; a && result.Fd < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, kIoTimeoutMs) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        rc = 0;
    }
    if (rc == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      TViewerVerdict verdict;
      try {
        verdict = JudgeViewer(fd, host, port);
      } catch (...) {
        // No memory for the reason: refused all the same, untold.
      }
      if (verdict.Send) {
        result.Fd = fd;
        continue;
      }
      if (result.Refusal.empty()) result.Refusal = std::move(verdict.Refusal);
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return result;
}

// A warning of the live log itself, to the log file (and the viewer's queue). Straight to the
// destinations, not through the switch: the settings switch logging off while they change the
// destinations, and a refusal met then would otherwise be marked told and never seen.
void Tell(const std::string& text) noexcept {
  try {
    std::string scratch;
    TKIVOLogRecord note;
    note.Time = KIVOLogManager().Now();
    note.Type = TLogMsgType::Warning;
    note.Category = "logging";
    note.ThreadId = static_cast<long>(::gettid());
    note.Text = SafeLogText(text, scratch);
    KIVOLogManager().Dispatch(note);
  } catch (...) {
    // A log line is never worth the sender's work.
  }
}

}  // namespace

TKIVOLogViewerDestination::TKIVOLogViewerDestination(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), sender_([this] { Run(); }) {}

TKIVOLogViewerDestination::~TKIVOLogViewerDestination() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  sender_.join();
}

void TKIVOLogViewerDestination::SetActive(bool on) {
  {
    std::lock_guard lk(mu_);
    if (active_.load() == on) return;
    active_.store(on, std::memory_order_relaxed);
    ++generation_;
    if (!on) queue_.clear();
  }
  cv_.notify_all();
}

void TKIVOLogViewerDestination::Connect(std::string host, int port) {
  {
    std::lock_guard lk(mu_);
    if (host == host_ && port == port_) return;
    host_ = std::move(host);
    port_ = port;
    ++generation_;
  }
  cv_.notify_all();
}

std::string TKIVOLogViewerDestination::Host() const {
  std::lock_guard lk(mu_);
  return host_;
}

int TKIVOLogViewerDestination::Port() const {
  std::lock_guard lk(mu_);
  return port_;
}

void TKIVOLogViewerDestination::Write(const TKIVOLogRecord& r) noexcept {
  if (!Active()) return;
  try {
    std::string line;
    foundation::AppendWireLine(r, line);
    {
      std::lock_guard lk(mu_);
      if (!active_.load(std::memory_order_relaxed)) return;
      if (queue_.size() >= capacity_) {
        dropped_.fetch_add(1);
        return;
      }
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
  } catch (...) {
    dropped_.fetch_add(1);
  }
}

void TKIVOLogViewerDestination::DropQueueLocked() {
  dropped_.fetch_add(queue_.size());
  queue_.clear();
}

void TKIVOLogViewerDestination::Run() {
  int fd = -1;
  std::uint64_t fdGeneration = 0;
  auto backoff = std::chrono::steady_clock::duration(kMinBackoff);
  std::chrono::steady_clock::time_point nextAttempt{};
  std::uint64_t reportedDrops = 0;
  // The last refusal told, and for which target: each is told once, not at every attempt.
  std::string toldRefusal;
  std::uint64_t toldGeneration = 0;
  auto disconnect = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    connected_.store(false);
  };

  std::unique_lock lk(mu_);
  while (!stop_) {
    if (fd >= 0 && (!active_.load() || fdGeneration != generation_)) disconnect();
    if (!active_.load()) {
      cv_.wait(lk, [&] { return stop_ || active_.load(); });
      backoff = kMinBackoff;
      nextAttempt = {};
      continue;
    }
    if (fd < 0) {
      if (std::chrono::steady_clock::now() < nextAttempt) {
        const auto gen = generation_;
        cv_.wait_until(lk, nextAttempt, [&] { return stop_ || generation_ != gen; });
        if (generation_ != gen) {
          backoff = kMinBackoff;
          nextAttempt = {};
        }
        continue;
      }
      const std::string host = host_;
      const int port = port_;
      const auto gen = generation_;
      lk.unlock();
      const auto connection = ConnectTcp(host, port);
      const int newFd = connection.Fd;
      if (newFd >= 0) {
        toldRefusal.clear();
      } else if (!connection.Refusal.empty()) {
        if (connection.Refusal != toldRefusal || toldGeneration != gen) {
          toldRefusal = connection.Refusal;
          toldGeneration = gen;
          Tell(connection.Refusal);
        }
        refusals_.fetch_add(1);
      }
      lk.lock();
      if (newFd < 0 && gen != generation_) continue;  // the target changed meanwhile: try it now
      if (newFd < 0) {
        DropQueueLocked();
        nextAttempt = std::chrono::steady_clock::now() + backoff;
        backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxBackoff);
        continue;
      }
      if (gen != generation_ || stop_) {
        ::close(newFd);
        continue;
      }
      fd = newFd;
      fdGeneration = gen;
      connected_.store(true);
      connects_.fetch_add(1);
      backoff = kMinBackoff;
      const auto dropped = dropped_.load();
      if (dropped > reportedDrops) {
        const std::string text = std::to_string(dropped - reportedDrops) +
                                 " log lines were dropped while no viewer could be reached";
        TKIVOLogRecord note;
        note.Time = std::chrono::system_clock::now();
        note.Type = TLogMsgType::Warning;
        note.Category = "logging";
        note.Text = text;
        std::string line;
        foundation::AppendWireLine(note, line);
        queue_.push_front(std::move(line));
        reportedDrops = dropped;
      }
    }
    cv_.wait(lk, [&] {
      return stop_ || !queue_.empty() || !active_.load() || generation_ != fdGeneration;
    });
    if (stop_ || queue_.empty() || !active_.load() || generation_ != fdGeneration) continue;

    std::deque<std::string> batch;
    batch.swap(queue_);
    lk.unlock();
    bool peerOpen = PeerOpen(fd);
    std::size_t confirmed = 0;  // lines of the batch whose bytes were all sent
    if (peerOpen) {
      std::string chunk;
      std::size_t inChunk = 0;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        chunk += batch[i];
        ++inChunk;
        if (chunk.size() < 64 * 1024 && i + 1 < batch.size()) continue;
        if (!SendAll(fd, chunk)) {
          peerOpen = false;
          break;
        }
        confirmed += inChunk;
        sent_.fetch_add(inChunk);
        inChunk = 0;
        chunk.clear();
      }
    }
    lk.lock();
    if (!peerOpen) {
      disconnect();
      // What was not sent goes back in front: the next connection attempt sends or drops it.
      for (std::size_t i = batch.size(); i > confirmed; --i) {
        if (queue_.size() < capacity_)
          queue_.push_front(std::move(batch[i - 1]));
        else
          dropped_.fetch_add(1);
      }
      nextAttempt = std::chrono::steady_clock::now() + backoff;
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxBackoff);
    }
  }
  if (fd >= 0) ::close(fd);
  connected_.store(false);
}

}  // namespace kivo::foundation

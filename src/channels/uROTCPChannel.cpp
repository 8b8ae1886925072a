#include "channels/uROTCPChannel.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "channels/uROFraming.h"
#include "foundation/uKIVOLogger.h"
#include "platform/SystemCall.h"

namespace kivo::channels {

using namespace kivo::remoting;
using Clock = std::chrono::steady_clock;

namespace {

// The limit of one whole call and when it runs out.
struct TCallLimit {
  std::chrono::milliseconds limit{-1};  // negative: none
  Clock::time_point end{};

  explicit TCallLimit(std::chrono::milliseconds l) : limit(l) {
    if (Limited()) end = Clock::now() + limit;
  }
  bool Limited() const { return limit.count() >= 0; }
  [[noreturn]] void TimedOut(const std::string& where) const {
    throw EROTimeout("TCP request to " + where + " timed out after " +
                     std::to_string(limit.count()) + " ms");
  }
};

}  // namespace

// The calling thread does all the work of a call: it writes the request and reads its own reply
// with plain blocking system calls, so a call costs no hand-over between threads. The receive
// buffer is kept for the channel's lifetime.
struct TROTCPChannel::Impl {
  std::mutex settingsMutex;
  std::string host = "127.0.0.1";
  int port = 8090;
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds timeout{-1};

  // One call on the connection at a time: the turn is taken under turnMutex and guards what
  // follows. (A condition variable, so that a call waits for its turn only within its limit.)
  std::mutex turnMutex;
  std::condition_variable turnFree;
  bool turnTaken = false;
  int fd = -1;
  // Set by the channel's Abort; the socket is shut down under fdMutex, so that a call blocked on
  // it ends at once and no descriptor is shut down after it was closed.
  const std::atomic<bool>* aborted = nullptr;
  std::mutex fdMutex;

  bool Aborted() const { return aborted && aborted->load(); }
  void ShutdownForAbort() {
    std::lock_guard lock(fdMutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Whether the socket's send and receive time-outs are off (as on a new socket), so that calls
  // without a limit set them only once.
  bool sendUnlimited = true, receiveUnlimited = true;
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  ~Impl() { Close(); }

  // Waits for the turn (until the call's limit, if any); false when the limit came first.
  bool TakeTurn(const TCallLimit& call) {
    std::unique_lock lock(turnMutex);
    const auto free = [&] { return !turnTaken; };
    if (!call.Limited())
      turnFree.wait(lock, free);
    else if (!turnFree.wait_until(lock, call.end, free))
      return false;
    turnTaken = true;
    return true;
  }
  void GiveTurn() {
    {
      std::lock_guard lock(turnMutex);
      turnTaken = false;
    }
    turnFree.notify_one();
  }
  struct TTurn {
    Impl& impl;
    ~TTurn() { impl.GiveTurn(); }
  };

  void Close() {
    std::lock_guard lock(fdMutex);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
  }

  // A kept connection is usable when nothing is waiting to be read on it: readable while idle
  // means the server closed it (or sent something it should not have).
  bool IdleConnectionUsable() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Before each blocking send or receive: the socket may wait only for what is left of the call.
  void Arm(int option, bool& unlimited, const TCallLimit& call, const std::string& where) {
    timeval tv{};
    if (!call.Limited()) {
      if (unlimited) return;
      unlimited = true;
    } else {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(call.end - Clock::now()).count();
      if (left <= 0) call.TimedOut(where);
      tv.tv_sec = static_cast<time_t>(left / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
      unlimited = false;
    }
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
  }

  // Within the connect time-out (0: the system's) and what is left of the call.
  void Connect(const std::string& h, int p, std::chrono::milliseconds connectLimit,
               const TCallLimit& call) {
    const std::string where = Endpoint(h, p);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(p);
    const int rc = ::getaddrinfo(h.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      // A system error is told by errno, the resolver's own by its code.
      const int error = rc == EAI_SYSTEM ? errno : 0;
      throw EROTransportError("TCP: cannot resolve " + where + ": " +
                              (error != 0 ? platform::ErrorText(error) : gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    const bool connectLimited = connectLimit.count() > 0;
    const auto connectEnd = Clock::now() + connectLimit;
    // The call's limit ends the connect when it comes first.
    const bool callFirst = call.Limited() && (!connectLimited || call.end <= connectEnd);
    const bool limited = connectLimited || call.Limited();
    const auto deadline = callFirst ? call.end : connectEnd;
    int error = ECONNREFUSED;
    for (addrinfo* a = found; a; a = a->ai_next) {
      const int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) {
        error = errno;
        continue;
      }
      if (::connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
        error = errno;
        ::close(s);
        continue;
      }
      // Waits in slices, so that an abort from another thread ends the wait within one.
      pollfd w{s, POLLOUT, 0};
      int ready;
      for (;;) {
        int slice = 100;
        if (limited)
          slice = static_cast<int>(std::clamp<std::int64_t>(
              std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0,
              100));
        ready = ::poll(&w, 1, slice);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0) break;
        if (Aborted()) {
          ::close(s);
          throw EROTransportError("TCP connect to " + where + ": the channel was shut down");
        }
        if (limited && Clock::now() >= deadline) break;
      }
      if (ready == 0) {
        ::close(s);
        if (callFirst) call.TimedOut(where);
        throw EROTimeout("TCP connect to " + where + " timed out after " +
                         std::to_string(connectLimit.count()) + " ms");
      }
      socklen_t len = sizeof error;
      if (ready < 0)
        error = errno;
      else if (const int failed =
                   platform::CallError(::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len)))
        error = failed;
      if (error != 0) {
        ::close(s);
        continue;
      }
      ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
      const int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard lock(fdMutex);
        fd = s;
      }
      sendUnlimited = receiveUnlimited = true;
      return;
    }
    throw EROTransportError("TCP: cannot connect to " + where + ": " + platform::ErrorText(error));
  }

  [[noreturn]] void Failed(std::string_view what, const std::string& where, const TCallLimit& call,
                           int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) call.TimedOut(where);
    throw EROTransportError(
        fmt::format("TCP: {} {} failed: {}", what, where, platform::ErrorText(error)));
  }

  // The length and the message in one system call where the socket takes them.
  void Send(std::string_view request, const std::string& where, const TCallLimit& call) {
    if (request.size() > UINT32_MAX) throw EROTransportError("TCP: request too large");
    char header[kTCPHeaderSize];
    for (std::size_t i = 0; i < kTCPHeaderSize; ++i)
      header[i] = static_cast<char>((request.size() >> (8 * i)) & 0xFF);
    iovec iov[2] = {{header, sizeof header}, {const_cast<char*>(request.data()), request.size()}};
    iovec* next = iov;
    int count = 2;
    while (count > 0) {
      Arm(SO_SNDTIMEO, sendUnlimited, call, where);
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (const int error = platform::CallError(n)) {
        if (error == EINTR) continue;
        Failed("sending to", where, call, error);
      }
      SkipWritten(next, count, static_cast<std::size_t>(n));
    }
  }

  std::size_t Receive(char* into, std::size_t room, const std::string& where,
                      const TCallLimit& call) {
    for (;;) {
      Arm(SO_RCVTIMEO, receiveUnlimited, call, where);
      const ssize_t n = ::recv(fd, into, room, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0)
        throw EROTransportError("TCP: the server at " + where +
                                " closed the connection before the reply was complete");
      if (const int error = platform::CallError(n); error != EINTR)
        Failed("reading from", where, call, error);
    }
  }

  // The reply: its length, then the message, read straight into the string that is handed back.
  std::string ReadReply(std::size_t limit, const std::string& where, const TCallLimit& call) {
    std::size_t have = 0;
    while (have < kTCPHeaderSize)
      have += Receive(buffer.data() + have, buffer.size() - have, where, call);
    std::size_t length = 0;
    for (int i = static_cast<int>(kTCPHeaderSize) - 1; i >= 0; --i)
      length = (length << 8) | static_cast<std::uint8_t>(buffer[static_cast<std::size_t>(i)]);
    if (length > limit)
      throw EROTransportError("Frame of " + std::to_string(length) +
                              " bytes exceeds the limit of " + std::to_string(limit) + " bytes");
    if (have > kTCPHeaderSize + length)
      throw EROTransportError("TCP: the server at " + where + " sent data after its reply");
    std::string reply(buffer.data() + kTCPHeaderSize, have - kTCPHeaderSize);
    // Memory grows with the bytes that arrive, doubling, never with what was announced.
    while (reply.size() < length) {
      const std::size_t old = reply.size();
      const std::size_t want = std::min(length - old, std::max<std::size_t>(old, buffer.size()));
      reply.resize(old + want);
      reply.resize(old + Receive(reply.data() + old, want, where, call));
    }
    return reply;
  }
};

TROTCPChannel::TROTCPChannel() : impl_(std::make_unique<Impl>()) {
  impl_->aborted = &abortedFlag_;
}

void TROTCPChannel::AbortCalls() {
  abortedFlag_ = true;
  impl_->ShutdownForAbort();
}
TROTCPChannel::~TROTCPChannel() {
  Disconnect();
}

std::string TROTCPChannel::Host() const {
  std::lock_guard lock(impl_->settingsMutex);
  return impl_->host;
}
void TROTCPChannel::SetHost(std::string host) {
  std::lock_guard lock(impl_->settingsMutex);
  impl_->host = std::move(host);
}
int TROTCPChannel::Port() const {
  std::lock_guard lock(impl_->settingsMutex);
  return impl_->port;
}
void TROTCPChannel::SetPort(int port) {
  std::lock_guard lock(impl_->settingsMutex);
  impl_->port = port;
}
void TROTCPChannel::SetConnectTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->settingsMutex);
  impl_->connectTimeout = t;
}
void TROTCPChannel::SetTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->settingsMutex);
  impl_->timeout = t;
}

void TROTCPChannel::Disconnect() {
  impl_->TakeTurn(TCallLimit(std::chrono::milliseconds(-1)));
  Impl::TTurn turn{*impl_};
  impl_->Close();
}

std::string TROTCPChannel::Describe() const {
  return "TCP " + Endpoint(Host(), Port());
}

std::string TROTCPChannel::DoDispatch(std::string_view request) {
  std::string host;
  int port;
  std::chrono::milliseconds connectTimeout, timeout;
  {
    std::lock_guard lock(impl_->settingsMutex);
    host = impl_->host;
    port = impl_->port;
    connectTimeout = impl_->connectTimeout;
    timeout = impl_->timeout;
  }
  const std::string where = Endpoint(host, port);
  // The limit counts from here: waiting for another thread's call to end is part of the call.
  const TCallLimit limit(timeout);
  if (!impl_->TakeTurn(limit)) limit.TimedOut(where);
  Impl::TTurn turn{*impl_};
  Impl& s = *impl_;
  if (s.Aborted())
    throw EROTransportError("TCP request to " + where + ": the channel was shut down");
  if (s.fd >= 0 && !s.IdleConnectionUsable()) s.Close();
  if (s.fd < 0) s.Connect(host, port, connectTimeout, limit);
  try {
    if (s.Aborted())
      throw EROTransportError("TCP request to " + where + ": the channel was shut down");
    s.Send(request, where, limit);
    return s.ReadReply(WireLimit(), where, limit);
  } catch (const EROTransportError&) {
    s.Close();
    if (s.Aborted())
      throw EROTransportError("TCP request to " + where + ": the channel was shut down");
    throw;
  } catch (...) {
    s.Close();
    throw;
  }
}

}  // namespace kivo::channels

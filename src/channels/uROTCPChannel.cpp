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
#include <cstring>
#include <vector>

#include "channels/uROFraming.h"
#include "foundation/uKIVOLogger.h"

using namespace kivo::channels;

// The calling thread does all the work of a call: it writes the request and reads its own reply
// with plain blocking system calls, so a call costs no hand-over between threads. The receive
// buffer is kept for the channel's lifetime.
struct TROTCPChannel::Impl {
  std::mutex settingsMutex;
  std::string host = "127.0.0.1";
  int port = 8090;
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds readTimeout{-1};

  std::mutex callMutex;  // one call on the connection at a time; guards what follows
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
  std::chrono::milliseconds socketTimeout{-1};  // what the socket's time-outs are set to
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  ~Impl() { Close(); }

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

  // Every send and receive waits at most the read time-out (none when negative).
  void ApplyTimeout(std::chrono::milliseconds t) {
    if (t == socketTimeout) return;
    timeval tv{};
    if (t.count() >= 0) {
      const auto ms = std::max<std::int64_t>(1, t.count());
      tv.tv_sec = static_cast<time_t>(ms / 1000);
      tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    socketTimeout = t;
  }

  void Connect(const std::string& h, int p, std::chrono::milliseconds limit) {
    const std::string where = Endpoint(h, p);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(h.c_str(), std::to_string(p).c_str(), &hints, &found);
    if (rc != 0) throw EROTransportError("TCP: cannot resolve " + where + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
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
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        int slice = 100;
        if (limit.count() > 0)
          slice = static_cast<int>(
              std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now())
                                           .count(),
                                       0, 100));
        ready = ::poll(&w, 1, slice);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0) break;
        if (Aborted()) {
          ::close(s);
          throw EROTransportError("TCP connect to " + where + ": the channel was shut down");
        }
        if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) break;
      }
      if (ready == 0) {
        ::close(s);
        throw EROTimeout("TCP connect to " + where + " timed out after " +
                         std::to_string(limit.count()) + " ms");
      }
      socklen_t len = sizeof error;
      if (ready < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        if (ready < 0) error = errno;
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
      socketTimeout = std::chrono::milliseconds(-1);
      return;
    }
    throw EROTransportError("TCP: cannot connect to " + where + ": " + std::strerror(error));
  }

  [[noreturn]] void Failed(const std::string& what, const std::string& where,
                           std::chrono::milliseconds timeout, int error) {
    if (error == EAGAIN || error == EWOULDBLOCK)
      throw EROTimeout("TCP request to " + where + " timed out after " +
                       std::to_string(timeout.count()) + " ms");
    throw EROTransportError("TCP: " + what + " " + where + " failed: " + std::strerror(error));
  }

  // The length and the message in one system call where the socket takes them.
  void Send(std::string_view request, const std::string& where, std::chrono::milliseconds timeout) {
    if (request.size() > UINT32_MAX) throw EROTransportError("TCP: request too large");
    char header[kTCPHeaderSize];
    for (std::size_t i = 0; i < kTCPHeaderSize; ++i)
      header[i] = static_cast<char>((request.size() >> (8 * i)) & 0xFF);
    iovec iov[2] = {{header, sizeof header}, {const_cast<char*>(request.data()), request.size()}};
    iovec* next = iov;
    int count = 2;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        Failed("sending to", where, timeout, errno);
      }
      SkipWritten(next, count, static_cast<std::size_t>(n));
    }
  }

  std::size_t Receive(char* into, std::size_t room, const std::string& where,
                      std::chrono::milliseconds timeout) {
    for (;;) {
      const ssize_t n = ::recv(fd, into, room, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0)
        throw EROTransportError("TCP: the server at " + where +
                                " closed the connection before the reply was complete");
      if (errno != EINTR) Failed("reading from", where, timeout, errno);
    }
  }

  // The reply: its length, then the message, read straight into the string that is handed back.
  std::string ReadReply(std::size_t limit, const std::string& where,
                        std::chrono::milliseconds timeout) {
    std::size_t have = 0;
    while (have < kTCPHeaderSize)
      have += Receive(buffer.data() + have, buffer.size() - have, where, timeout);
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
      reply.resize(old + Receive(reply.data() + old, want, where, timeout));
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
void TROTCPChannel::SetReadTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->settingsMutex);
  impl_->readTimeout = t;
}

void TROTCPChannel::Disconnect() {
  std::lock_guard lock(impl_->callMutex);
  impl_->Close();
}

std::string TROTCPChannel::Describe() const {
  return "TCP " + Endpoint(Host(), Port());
}

std::string TROTCPChannel::DoDispatch(std::string_view request) {
  std::string host;
  int port;
  std::chrono::milliseconds connectTimeout, readTimeout;
  {
    std::lock_guard lock(impl_->settingsMutex);
    host = impl_->host;
    port = impl_->port;
    connectTimeout = impl_->connectTimeout;
    readTimeout = impl_->readTimeout;
  }
  const std::string where = Endpoint(host, port);
  std::lock_guard call(impl_->callMutex);
  Impl& s = *impl_;
  if (s.Aborted())
    throw EROTransportError("TCP request to " + where + ": the channel was shut down");
  if (s.fd >= 0 && !s.IdleConnectionUsable()) s.Close();
  if (s.fd < 0) s.Connect(host, port, connectTimeout);
  try {
    if (s.Aborted())
      throw EROTransportError("TCP request to " + where + ": the channel was shut down");
    s.ApplyTimeout(readTimeout);
    s.Send(request, where, readTimeout);
    return s.ReadReply(WireLimit(), where, readTimeout);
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

#include "channels/uROSuperTCPChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "channels/uROFraming.h"
#include "foundation/uKIVOLogger.h"

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace kivo::channels;

namespace {

struct Pending {
  std::condition_variable cv;  // the caller's own: a reply wakes only its caller
  bool done = false;
  std::string reply;
  std::string error;
  std::uint64_t connection = 0;
};

}  // namespace

// Threads: the I/O thread reads every frame, keeps the connection standing and pings. A caller
// writes its own request on the socket (frames never interleave: one writer at a time) and is
// woken by the I/O thread when its reply has come: one hand-over per call.
struct TROSuperTCPChannel::Impl : std::enable_shared_from_this<Impl> {
  struct Connection {
    Connection(asio::io_context& io, std::size_t limit, std::uint64_t n)
        : socket(io), reader(TFraming::SuperTCP, limit), pingTimer(io), number(n) {}
    tcp::socket socket;
    TFrameReader reader;
    asio::steady_timer pingTimer;
    std::uint64_t number;
    // Held by whoever writes a frame; the socket is closed only under it.
    std::mutex writeMutex;
    std::atomic<bool> lost{false};
    bool closed = false;  // I/O thread
    bool helloReceived = false;
    Clock::time_point lastReceived = Clock::now();
    std::array<char, 64 * 1024> buffer;
  };

  explicit Impl(TROSuperTCPChannel& o) : owner(o), reconnectTimer(io) {}

  TROSuperTCPChannel& owner;  // outlives the I/O thread, which the owner joins
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  asio::steady_timer reconnectTimer;

  mutable std::mutex mutex;
  std::condition_variable cv;
  // Settings.
  std::string host = "127.0.0.1";
  int port = 8095;
  std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds pingInterval{30000};
  std::function<void(std::string)> onEvent;
  std::function<void()> onConnected;
  // Connection state.
  bool active = false;
  bool stopping = false;
  bool connecting = false;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Connection> connectingConn;  // I/O thread only
  std::uint64_t attemptsStarted = 0;
  std::uint64_t attemptsFinished = 0;
  std::string lastConnectError;
  std::chrono::milliseconds reconnectDelay{1000};
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending;
  std::uint32_t nextId = 1;

  std::string Where() const { return Endpoint(host, port); }

  void Start() {
    thread = std::thread([self = this] { self->io.run(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      active = false;
    }
    asio::post(io, [this] {
      asio::error_code ignored;
      reconnectTimer.cancel();
      std::shared_ptr<Connection> c;
      {
        std::lock_guard lock(mutex);
        c = conn;
      }
      if (c) Lose(c, "the channel was closed");
      if (connectingConn) connectingConn->socket.close(ignored);
      work.reset();
    });
    if (thread.joinable()) thread.join();
  }

  // Starts a connection attempt when none is standing or under way; the caller holds the lock.
  // Answers the number of the attempt whose outcome the caller waits for.
  std::uint64_t BeginConnectLocked() {
    if (!connecting && !conn) {
      connecting = true;
      ++attemptsStarted;
      asio::post(io, [self = shared_from_this()] { self->StartConnect(); });
    }
    return attemptsStarted;
  }

  void FinishAttempt(std::shared_ptr<Connection> c, const std::string& error) {
    std::function<void()> connected;
    bool accepted = false;
    // The hello goes first, before any caller can write on the connection.
    std::string failed = error;
    if (c) {
      try {
        WriteFrame(c, EncodeSuperTCPFrame(TFrameKind::Hello, 0, kSuperTCPHello), {},
                   Clock::now() + std::chrono::seconds(5));
      } catch (const std::exception& e) {
        failed = e.what();
        c.reset();
      }
    }
    {
      std::lock_guard lock(mutex);
      connecting = false;
      ++attemptsFinished;
      if (c && !stopping) {
        conn = c;
        accepted = true;
        reconnectDelay = std::chrono::milliseconds(1000);
        connected = onConnected;
      } else {
        lastConnectError = failed.empty() ? "the channel was closed" : failed;
      }
    }
    cv.notify_all();
    if (!accepted) {
      if (c) {
        asio::error_code ignored;
        c->socket.close(ignored);
      }
      ScheduleReconnect();
      return;
    }
    Read(c);
    SchedulePing(c);
    if (connected) connected();
  }

  void StartConnect() {
    std::string h;
    int p;
    std::chrono::milliseconds limit;
    std::size_t wireLimit;
    {
      std::lock_guard lock(mutex);
      h = host;
      p = port;
      limit = connectTimeout;
    }
    wireLimit = owner.WireLimit();
    const std::string where = Endpoint(h, p);
    asio::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(h, std::to_string(p), ec);
    if (ec) {
      FinishAttempt(nullptr, "SuperTCP: cannot resolve " + where + ": " + ec.message());
      return;
    }
    static std::atomic<std::uint64_t> connectionNumbers{0};
    auto c = std::make_shared<Connection>(io, wireLimit, ++connectionNumbers);
    connectingConn = c;
    auto timer = std::make_shared<asio::steady_timer>(io);
    if (limit.count() > 0) {
      timer->expires_after(limit);
      timer->async_wait([c](const asio::error_code& e) {
        if (!e) {
          asio::error_code ignored;
          c->socket.close(ignored);
        }
      });
    }
    asio::async_connect(c->socket, endpoints,
                        [self = shared_from_this(), c, timer, where](const asio::error_code& e,
                                                                     const tcp::endpoint&) {
                          timer->cancel();
                          self->connectingConn.reset();
                          if (e) {
                            self->FinishAttempt(nullptr, "SuperTCP: cannot connect to " + where +
                                                             ": " + e.message());
                            return;
                          }
                          asio::error_code ignored;
                          c->socket.set_option(tcp::no_delay(true), ignored);
                          self->FinishAttempt(c, {});
                        });
  }

  void ScheduleReconnect() {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex);
      if (!active || stopping || conn || connecting) return;
      delay = reconnectDelay;
      reconnectDelay = std::min(reconnectDelay * 2, std::chrono::milliseconds(30000));
    }
    reconnectTimer.expires_after(delay);
    reconnectTimer.async_wait([self = shared_from_this()](const asio::error_code& e) {
      if (e) return;
      std::lock_guard lock(self->mutex);
      if (self->active && !self->stopping) self->BeginConnectLocked();
    });
  }

  // Ends a connection: every call waiting on it fails with the reason.
  void Lose(const std::shared_ptr<Connection>& c, const std::string& reason) {
    if (c->closed) return;
    c->closed = true;
    c->lost = true;
    asio::error_code ignored;
    // Wakes a caller blocked writing on it; the socket is closed once no one writes.
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    {
      std::lock_guard w(c->writeMutex);
      c->socket.close(ignored);
    }
    c->pingTimer.cancel();
    {
      std::lock_guard lock(mutex);
      if (conn == c) conn.reset();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second->connection == c->number) {
          it->second->error = "SuperTCP: connection to " + Where() + " lost: " + reason;
          it->second->done = true;
          it->second->cv.notify_one();
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    cv.notify_all();
    KIVOLog().SendWarning("SuperTCP connection to " + Where() + " lost: " + reason);
    ScheduleReconnect();
  }

  // Writes one whole frame from the calling thread. Waits for room until the deadline; a frame
  // cut short (time-out or failure) ends the connection, whose framing it would break.
  void WriteFrame(const std::shared_ptr<Connection>& c, std::string_view head,
                  std::string_view payload, Clock::time_point deadline) {
    std::lock_guard w(c->writeMutex);
    if (c->lost || !c->socket.is_open())
      throw EROTransportError("SuperTCP: connection to " + Where() + " lost");
    const int fd = c->socket.native_handle();
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(payload.data()), payload.size()}};
    iovec* next = iov;
    int count = payload.empty() ? 1 : 2;
    std::string failure;
    while (count > 0 && failure.empty()) {
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          failure = std::string("sending failed: ") + std::strerror(errno);
          break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
          failure = "sending timed out";
        continue;
      }
      auto sent = static_cast<std::size_t>(n);
      while (count > 0 && sent >= next->iov_len) {
        sent -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + sent;
        next->iov_len -= sent;
      }
    }
    if (failure.empty()) return;
    asio::post(io, [self = shared_from_this(), c, failure] { self->Lose(c, failure); });
    throw EROTransportError("SuperTCP: connection to " + Where() + " lost: " + failure);
  }

  // A frame of the I/O thread's own (ping, pong): never waits for the writer or for room, so
  // reading goes on; when either is busy the frame is left out (traffic is flowing anyway).
  void TrySend(const std::shared_ptr<Connection>& c, const std::string& frame) {
    std::unique_lock w(c->writeMutex, std::try_to_lock);
    if (!w || c->lost || !c->socket.is_open()) return;
    const int fd = c->socket.native_handle();
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n =
          ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (done == 0) return;
        pollfd p{fd, POLLOUT, 0};  // a few bytes of a started frame: they fit shortly
        if (::poll(&p, 1, 1000) > 0) continue;
      }
      w.unlock();
      Lose(c, "sending failed");
      return;
    }
  }

  void Read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(asio::buffer(c->buffer), [self = shared_from_this(), c](
                                                           const asio::error_code& e,
                                                           std::size_t n) {
      if (c->closed) return;
      if (e) {
        self->Lose(c, e == asio::error::eof ? "the server closed the connection" : e.message());
        return;
      }
      c->lastReceived = Clock::now();
      try {
        c->reader.Feed(c->buffer.data(), n, [&](TFrame&& f) { self->OnFrame(c, std::move(f)); });
      } catch (const std::exception& ex) {
        self->Lose(c, ex.what());
        return;
      }
      self->Read(c);
    });
  }

  void OnFrame(const std::shared_ptr<Connection>& c, TFrame&& f) {
    if (!c->helloReceived) {
      if (f.kind != TFrameKind::Hello || f.payload != kSuperTCPHello)
        throw EROTransportError("the server does not speak SuperTCP");
      c->helloReceived = true;
      return;
    }
    switch (f.kind) {
      case TFrameKind::Reply:
      case TFrameKind::Error: {
        std::lock_guard lock(mutex);
        auto it = pending.find(f.id);
        if (it == pending.end()) return;  // the caller gave up waiting
        if (f.kind == TFrameKind::Reply)
          it->second->reply = std::move(f.payload);
        else
          it->second->error =
              "SuperTCP: the server at " + Where() + " could not handle the request: " + f.payload;
        it->second->done = true;
        it->second->cv.notify_one();
        pending.erase(it);
        return;
      }
      case TFrameKind::Event:
        DeliverEvent(std::move(f.payload));
        return;
      case TFrameKind::Ping:
        TrySend(c, EncodeSuperTCPFrame(TFrameKind::Pong, f.id, {}));
        return;
      case TFrameKind::Pong:
        return;
      default:
        throw EROTransportError("unexpected frame kind " +
                                std::to_string(static_cast<int>(f.kind)) + " from the server");
    }
  }

  void DeliverEvent(std::string message) {
    std::function<void(std::string)> handler;
    {
      std::lock_guard lock(mutex);
      handler = onEvent;
    }
    if (!handler) return;
    try {
      if (const TROAESEncryptionEnvelope* envelope = owner.Envelope())
        message = envelope->Unwrap(message);
      handler(std::move(message));
    } catch (const std::exception& e) {
      KIVOLog().SendException("SuperTCP event from " + Where() + " dropped", e);
    }
  }

  void SchedulePing(const std::shared_ptr<Connection>& c) {
    std::chrono::milliseconds interval;
    {
      std::lock_guard lock(mutex);
      interval = pingInterval;
    }
    c->pingTimer.expires_after(interval);
    c->pingTimer.async_wait([self = shared_from_this(), c, interval](const asio::error_code& e) {
      if (e || c->closed) return;
      if (Clock::now() - c->lastReceived > interval * 5 / 2) {
        self->Lose(c, "no answer to keep-alive pings");
        return;
      }
      self->TrySend(c, EncodeSuperTCPFrame(TFrameKind::Ping, 0, {}));
      self->SchedulePing(c);
    });
  }
};

TROSuperTCPChannel::TROSuperTCPChannel() : impl_(std::make_shared<Impl>(*this)) {
  impl_->Start();
}

TROSuperTCPChannel::~TROSuperTCPChannel() {
  impl_->Stop();
}

std::string TROSuperTCPChannel::Host() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->host;
}
void TROSuperTCPChannel::SetHost(std::string host) {
  std::lock_guard lock(impl_->mutex);
  impl_->host = std::move(host);
}
int TROSuperTCPChannel::Port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}
void TROSuperTCPChannel::SetPort(int port) {
  std::lock_guard lock(impl_->mutex);
  impl_->port = port;
}
std::chrono::milliseconds TROSuperTCPChannel::RequestTimeout() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requestTimeout;
}
void TROSuperTCPChannel::SetRequestTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->mutex);
  impl_->requestTimeout = t;
}
void TROSuperTCPChannel::SetConnectTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->mutex);
  impl_->connectTimeout = t;
}
void TROSuperTCPChannel::SetPingInterval(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->mutex);
  impl_->pingInterval = t;
}
bool TROSuperTCPChannel::Active() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->active;
}
bool TROSuperTCPChannel::Connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->conn != nullptr;
}

void TROSuperTCPChannel::SetActive(bool active) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping || impl_->active == active) return;
  impl_->active = active;
  if (active) {
    impl_->reconnectDelay = std::chrono::milliseconds(1000);
    impl_->BeginConnectLocked();
    return;
  }
  asio::post(impl_->io, [self = impl_] {
    self->reconnectTimer.cancel();
    std::shared_ptr<Impl::Connection> c;
    {
      std::lock_guard lock(self->mutex);
      if (self->active) return;  // activated again meanwhile
      c = self->conn;
    }
    if (c) self->Lose(c, "the channel was deactivated");
  });
}

void TROSuperTCPChannel::SetOnEvent(std::function<void(std::string)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->onEvent = std::move(handler);
}
void TROSuperTCPChannel::SetOnConnected(std::function<void()> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->onConnected = std::move(handler);
}

std::string TROSuperTCPChannel::Describe() const {
  std::lock_guard lock(impl_->mutex);
  return "SuperTCP " + impl_->Where();
}

void TROSuperTCPChannel::AbortCalls() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    for (auto& [id, p] : s.pending) {
      p->error = "SuperTCP: the channel to " + s.Where() + " was shut down";
      p->done = true;
      p->cv.notify_one();
    }
    s.pending.clear();
  }
  s.cv.notify_all();
  // A caller blocked writing its request ends when the connection does.
  asio::post(s.io, [self = impl_] {
    std::shared_ptr<Impl::Connection> c;
    {
      std::lock_guard lock(self->mutex);
      c = self->conn;
    }
    if (c) self->Lose(c, "the channel was shut down");
  });
}

std::string TROSuperTCPChannel::DoDispatch(std::string_view request) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) throw EROTransportError("SuperTCP: the channel is closed");
  const auto connectDeadline = Clock::now() + s.connectTimeout + std::chrono::seconds(1);
  if (!s.conn) {
    const std::uint64_t attempt = s.BeginConnectLocked();
    if (!s.cv.wait_until(lock, connectDeadline,
                         [&] { return s.attemptsFinished >= attempt || s.stopping; }))
      throw EROTimeout("SuperTCP: connecting to " + s.Where() + " timed out");
    if (!s.conn) throw EROTransportError(s.lastConnectError);
  }
  std::shared_ptr<Impl::Connection> c = s.conn;
  std::uint32_t id = s.nextId++;
  if (id == 0) id = s.nextId++;
  auto p = std::make_shared<Pending>();
  p->connection = c->number;
  s.pending.emplace(id, p);
  const auto timeout = s.requestTimeout;
  const std::string where = s.Where();
  lock.unlock();

  const auto deadline = Clock::now() + timeout;
  try {
    s.WriteFrame(c, EncodeSuperTCPHeader(TFrameKind::Request, id, request.size()), request,
                 deadline);
  } catch (...) {
    lock.lock();
    s.pending.erase(id);
    throw;
  }

  lock.lock();
  if (!p->cv.wait_until(lock, deadline, [&] { return p->done; })) {
    s.pending.erase(id);
    throw EROTimeout("SuperTCP: request to " + where + " timed out after " +
                     std::to_string(timeout.count()) + " ms");
  }
  if (!p->error.empty()) throw EROTransportError(p->error);
  return std::move(p->reply);
}

#include "channels/uROSuperTCPChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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
#include "platform/SystemCall.h"

namespace kivo::channels {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace kivo::remoting;
using namespace kivo::foundation;

namespace {

struct Pending {
  std::condition_variable cv;  // the caller's own: a reply wakes only its caller
  bool done = false;
  bool waiting = false;  // its caller sleeps on cv (another thread reads)
  std::string reply;
  std::string error;
  std::uint64_t connection = 0;
};

}  // namespace

// Threads: whoever waits for a reply reads the connection itself when no one else does
// (leader/followers). A caller writes its request (frames never interleave: one writer at a time),
// then reads until its own reply has come, passing on the frames of others; a caller that finds
// another thread reading sleeps until its reply is handed to it or the reader leaves. So the
// common call, one caller at a time, costs no hand-over between threads at all.
//
// The I/O thread keeps the connection standing, pings, delivers events, and reads while no call
// is under way (events and the server's close must be seen when the program makes no calls). A
// caller that finds the I/O thread reading asks it to step aside (one hand-over, only for the
// first call after a quiet spell); once no call was made for a claim interval the I/O thread
// reads again.
struct TROSuperTCPChannel::Impl : std::enable_shared_from_this<Impl> {
  enum class TReader { None, Caller, IOThread };
  static constexpr std::chrono::milliseconds kClaimInterval{20};

  struct Connection {
    Connection(asio::io_context& io, std::size_t limit, std::uint64_t n)
        : socket(io), pingTimer(io), claimTimer(io), number(n), reader(TFraming::SuperTCP, limit) {}
    ~Connection() {
      if (released && !fdClosed) ::close(fd);
    }
    tcp::socket socket;
    int fd = -1;  // set before the connection is shared; valid until closed by the I/O thread
    tcp protocol = tcp::v4();
    asio::steady_timer pingTimer, claimTimer;
    std::uint64_t number;
    // Held by whoever writes a frame; the socket is closed only under it.
    std::mutex writeMutex;
    std::atomic<bool> lost{false};
    std::atomic<std::int64_t> lastReceived{Clock::now().time_since_epoch().count()};
    // I/O thread only.
    bool closed = false;
    // While callers read, the socket is out of the I/O thread's poll set: else every reply would
    // wake that thread too.
    bool released = false;
    bool fdClosed = false;
    bool claimArmed = false;
    std::uint64_t callsAtClaim = 0;
    // Guarded by Impl::mutex.
    TReader readBy = TReader::IOThread;
    bool stepAsideAsked = false;
    bool closeAfterRead = false;  // lost while a caller read: the I/O thread closes it after
    // Whoever reads (the one reader at a time, handed on under Impl::mutex).
    TFrameReader reader;
    bool helloReceived = false;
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
  std::uint64_t calls = 0;  // calls made so far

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
      c->fd = c->socket.native_handle();
      asio::error_code ignored;
      c->protocol = c->socket.local_endpoint(ignored).protocol();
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
    WatchRead(c);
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

  // Ends a connection: every call waiting on it fails with the reason. On the I/O thread.
  void Lose(const std::shared_ptr<Connection>& c, const std::string& reason) {
    if (c->closed) return;
    c->closed = true;
    // Wakes a caller blocked writing or reading on it; the socket is closed once no one uses it.
    ::shutdown(c->fd, SHUT_RDWR);
    c->pingTimer.cancel();
    c->claimTimer.cancel();
    bool closeNow;
    {
      std::lock_guard lock(mutex);
      c->lost = true;
      if (conn == c) conn.reset();
      FailCallsLocked(*c, "SuperTCP: connection to " + Where() + " lost: " + reason);
      closeNow = c->readBy != TReader::Caller;
      if (!closeNow) c->closeAfterRead = true;
    }
    if (closeNow) CloseSocket(c);
    cv.notify_all();
    KIVOLog().SendWarning("SuperTCP connection to " + Where() + " lost: " + reason);
    ScheduleReconnect();
  }

  void FailCallsLocked(const Connection& c, const std::string& error) {
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second->connection == c.number) {
        it->second->error = error;
        it->second->done = true;
        it->second->cv.notify_one();
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }

  // On the I/O thread.
  void CloseSocket(const std::shared_ptr<Connection>& c) {
    std::lock_guard w(c->writeMutex);
    if (c->fdClosed) return;
    c->fdClosed = true;
    if (c->released) {
      ::close(c->fd);
      return;
    }
    asio::error_code ignored;
    c->socket.close(ignored);
  }

  // Writes one whole frame from the calling thread. Waits for room until the deadline; a frame
  // cut short (time-out or failure) ends the connection, whose framing it would break.
  void WriteFrame(const std::shared_ptr<Connection>& c, std::string_view head,
                  std::string_view payload, Clock::time_point deadline) {
    std::lock_guard w(c->writeMutex);
    if (c->lost) throw EROTransportError("SuperTCP: connection to " + Where() + " lost");
    const int fd = c->fd;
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
      if (const int error = platform::CallError(n)) {
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
          failure = "sending failed: " + platform::ErrorText(error);
          break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
          failure = "sending timed out";
        continue;
      }
      SkipWritten(next, count, static_cast<std::size_t>(n));
    }
    if (failure.empty()) return;
    asio::post(io, [self = shared_from_this(), c, failure] { self->Lose(c, failure); });
    throw EROTransportError("SuperTCP: connection to " + Where() + " lost: " + failure);
  }

  // A frame of the I/O thread's own (ping, pong): never waits for the writer or for room, so
  // reading goes on; when either is busy the frame is left out (traffic is flowing anyway).
  // From the I/O thread or a caller that reads.
  void TrySend(const std::shared_ptr<Connection>& c, const std::string& frame) {
    std::unique_lock w(c->writeMutex, std::try_to_lock);
    if (!w || c->lost) return;
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n =
          ::send(c->fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (done == 0) return;
        pollfd p{c->fd, POLLOUT, 0};  // a few bytes of a started frame: they fit shortly
        if (::poll(&p, 1, 1000) > 0) continue;
      }
      w.unlock();
      asio::post(io, [self = shared_from_this(), c] { self->Lose(c, "sending failed"); });
      return;
    }
  }

  // ---- reading

  // The I/O thread reads while it holds the reading; it steps aside when a caller asks.
  void WatchRead(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(
        asio::buffer(c->buffer),
        [self = shared_from_this(), c](const asio::error_code& e, std::size_t n) {
          if (c->closed) return;
          if (e && e != asio::error::operation_aborted) {
            self->Lose(c, e == asio::error::eof ? "the server closed the connection" : e.message());
            return;
          }
          if (!e) {
            const std::string failure = self->Consume(c, n);
            if (!failure.empty()) {
              self->Lose(c, failure);
              return;
            }
          }
          {
            std::lock_guard lock(self->mutex);
            if (!e && !c->stepAsideAsked) {
              self->WatchRead(c);
              return;
            }
            // Asked to step aside (an aborted read is one): a waiting caller reads from here on.
            c->stepAsideAsked = false;
            asio::error_code ignored;
            c->socket.release(ignored);
            c->released = true;
            c->readBy = TReader::None;
            self->WakeOneWaiterLocked(*c);
          }
          self->ArmClaim(c);
        });
  }

  // A caller asked the I/O thread to step aside: the read under way ends, and its handler passes
  // the reading on.
  void StepAside(const std::shared_ptr<Connection>& c) {
    if (c->closed) return;
    {
      std::lock_guard lock(mutex);
      if (c->readBy != TReader::IOThread) return;
    }
    asio::error_code ignored;
    c->socket.cancel(ignored);
  }

  // Takes the reading back once no call was made for a claim interval.
  void ArmClaim(const std::shared_ptr<Connection>& c) {
    if (c->closed || c->claimArmed) return;
    c->claimArmed = true;
    {
      std::lock_guard lock(mutex);
      c->callsAtClaim = calls;
    }
    c->claimTimer.expires_after(kClaimInterval);
    c->claimTimer.async_wait([self = shared_from_this(), c](const asio::error_code& e) {
      c->claimArmed = false;
      if (e || c->closed) return;
      bool claim;
      {
        std::lock_guard lock(self->mutex);
        claim = c->readBy == TReader::None && self->calls == c->callsAtClaim;
        if (claim) c->readBy = TReader::IOThread;
      }
      if (!claim) {
        self->ArmClaim(c);
        return;
      }
      asio::error_code ec;
      c->socket.assign(c->protocol, c->fd, ec);
      if (ec) {
        self->Lose(c, "cannot watch the connection: " + ec.message());
        return;
      }
      c->released = false;
      self->WatchRead(c);
    });
  }

  // Wakes a caller that sleeps while another thread reads, so that it reads now.
  void WakeOneWaiterLocked(const Connection& c) {
    for (auto& [id, p] : pending)
      if (p->connection == c.number && p->waiting && !p->done) {
        p->cv.notify_one();
        return;
      }
  }

  // Feeds what was read; answers why the connection must end, empty if it need not.
  std::string Consume(const std::shared_ptr<Connection>& c, std::size_t n) {
    c->lastReceived = Clock::now().time_since_epoch().count();
    try {
      c->reader.Feed(c->buffer.data(), n, [&](TFrame&& f) { OnFrame(c, std::move(f)); });
    } catch (const std::exception& ex) {
      return ex.what();
    }
    return {};
  }

  // A caller reads until its own reply has come (done is set under the lock by OnFrame), the
  // deadline passes or the connection fails. Answers why the connection must end, if it must.
  std::string ReadAsCaller(const std::shared_ptr<Connection>& c, const Pending& p,
                           Clock::time_point deadline, bool& timedOut) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timedOut = true;
        return {};
      }
      pollfd pf{c->fd, POLLIN, 0};
      const int ready = ::poll(&pf, 1, static_cast<int>(std::min<std::int64_t>(left, INT32_MAX)));
      if (const int error = platform::CallError(ready); error != 0 && error != EINTR)
        return "reading failed: " + platform::ErrorText(error);
      if (ready <= 0) continue;
      const ssize_t n = ::recv(c->fd, c->buffer.data(), c->buffer.size(), MSG_DONTWAIT);
      if (n == 0) return "the server closed the connection";
      if (const int error = platform::CallError(n)) {
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
        return "reading failed: " + platform::ErrorText(error);
      }
      std::string failure = Consume(c, static_cast<std::size_t>(n));
      if (!failure.empty()) return failure;
      std::lock_guard lock(mutex);
      if (p.done) return {};
    }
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
        if (it->second->waiting) it->second->cv.notify_one();
        pending.erase(it);
        return;
      }
      case TFrameKind::Event:
        // Events run on the I/O thread, in the order they came, whoever read them.
        asio::post(io, [self = shared_from_this(), m = std::move(f.payload)]() mutable {
          self->DeliverEvent(std::move(m));
        });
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
      const Clock::time_point last{Clock::duration(c->lastReceived.load())};
      if (Clock::now() - last > interval * 5 / 2) {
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
  ++s.calls;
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
  bool timedOut = false;
  while (!p->done && !timedOut) {
    if (c->readBy == Impl::TReader::None && !c->lost) {
      c->readBy = Impl::TReader::Caller;
      lock.unlock();
      const std::string failure = s.ReadAsCaller(c, *p, deadline, timedOut);
      lock.lock();
      c->readBy = Impl::TReader::None;
      if (c->closeAfterRead) {
        c->closeAfterRead = false;
        asio::post(s.io, [self = impl_, c] { self->CloseSocket(c); });
      }
      if (!failure.empty() && !c->lost) {
        // The I/O thread ends the connection; the calls on it, this one too, fail now.
        c->lost = true;
        s.FailCallsLocked(*c, "SuperTCP: connection to " + where + " lost: " + failure);
        if (s.conn == c) s.conn.reset();
        asio::post(s.io, [self = impl_, c, failure] { self->Lose(c, failure); });
      }
      s.WakeOneWaiterLocked(*c);
      continue;
    }
    if (c->readBy == Impl::TReader::IOThread && !c->stepAsideAsked) {
      c->stepAsideAsked = true;
      asio::post(s.io, [self = impl_, c] { self->StepAside(c); });
    }
    p->waiting = true;
    timedOut = !p->cv.wait_until(
        lock, deadline, [&] { return p->done || (c->readBy == Impl::TReader::None && !c->lost); });
    p->waiting = false;
  }
  if (!p->done) {
    s.pending.erase(id);
    throw EROTimeout("SuperTCP: request to " + where + " timed out after " +
                     std::to_string(timeout.count()) + " ms");
  }
  if (!p->error.empty()) throw EROTransportError(p->error);
  return std::move(p->reply);
}

}  // namespace kivo::channels

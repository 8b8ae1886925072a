#include "channels/uROSuperTCPChannel.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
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
// is under way (events and the server's close must be seen when the program makes no calls). It
// waits on the connection's watch set, an epoll set that holds the socket only while the I/O
// thread is the reader. A caller takes the socket out of that set itself and puts it back when it
// is done and no other caller waits to read: a call after a quiet spell costs the I/O thread no
// wake-up at all, and a reply wakes only its caller. In a run of calls that follow each other
// closely (by one caller or several) the socket stays out of the set between them, so they cost
// no epoll_ctl either: the I/O thread takes the reading back 20 ms after the run (see
// HandOnReadingLocked). Only a caller that comes while the I/O thread is reading waits for it to
// finish.
struct TROSuperTCPChannel::Impl : std::enable_shared_from_this<Impl> {
  enum class TReader { None, Caller, IOThread };
  // More than kRunCalls calls that give the reading up within kRunGap of each other are a run:
  // from then on the socket stays out of the I/O thread's watch set until kClaimAfter passes
  // without one. The few calls of the fax client's tick are no run.
  static constexpr int kRunCalls = 8;
  static constexpr std::chrono::milliseconds kRunGap{10};
  static constexpr std::chrono::milliseconds kClaimAfter{20};

  struct Connection {
    Connection(asio::io_context& io, std::size_t limit, std::uint64_t n)
        : socket(io),
          watch(io),
          pingTimer(io),
          claimTimer(io),
          number(n),
          reader(TFraming::SuperTCP, limit) {}
    ~Connection() {
      if (released && !fdClosed) ::close(fd);
    }
    tcp::socket socket;  // until connected; then the descriptor is the channel's own
    int fd = -1;  // set before the connection is shared; valid until closed by the I/O thread
    // The watch set; its descriptor is closed (by the I/O thread) only once the connection is
    // lost, and callers change the set only under Impl::mutex while it is not lost.
    asio::posix::stream_descriptor watch;
    int watchFd = -1;
    asio::steady_timer pingTimer;
    asio::steady_timer claimTimer;  // the I/O thread takes the reading back after a run of calls
    std::uint64_t number;
    // Held by whoever writes a frame; the socket is closed only under it.
    std::mutex writeMutex;
    std::atomic<bool> lost{false};
    std::atomic<std::int64_t> lastReceived{Clock::now().time_since_epoch().count()};
    // I/O thread only.
    bool closed = false;
    bool released = false;  // the socket is out of asio's hands: fd is closed here
    bool fdClosed = false;
    // Guarded by Impl::mutex.
    TReader readBy = TReader::IOThread;
    bool ioReading = false;       // the I/O thread reads right now (a caller waits for it to end)
    bool closeAfterRead = false;  // lost while a caller read: the I/O thread closes it after
    Clock::time_point lastHandOn{};  // when a caller last gave the reading up
    int closeHandOns = 0;            // the hand-ons since then within kRunGap of the one before
    bool claimPending = false;       // the claim timer runs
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

  std::string Where() const { return Endpoint(host, port); }

  void Start() {
    thread = std::thread([self = this] {
      ::pthread_setname_np(::pthread_self(), "supertcp-io");
      self->io.run();
    });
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
        Watch(*c);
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
        c->lost = true;
        CloseSocket(c);
      }
      ScheduleReconnect();
      return;
    }
    WaitForData(c);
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

  // On the I/O thread, once the connection is lost.
  void CloseSocket(const std::shared_ptr<Connection>& c) {
    std::lock_guard w(c->writeMutex);
    if (c->fdClosed) return;
    c->fdClosed = true;
    asio::error_code ignored;
    c->watch.close(ignored);  // the I/O thread's wait on it ends
    if (c->released) {
      ::close(c->fd);
      return;
    }
    c->socket.close(ignored);
  }

  // A new connection, on the I/O thread before it is shared: its descriptor taken from asio and
  // put in a watch set of its own, the I/O thread its reader.
  void Watch(Connection& c) {
    asio::error_code ec;
    c.fd = c.socket.release(ec);
    if (ec) throw EROTransportError("SuperTCP: cannot take over the connection: " + ec.message());
    c.released = true;
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (const int error = platform::CallError(set))
      throw EROTransportError("SuperTCP: cannot watch the connection: epoll_create1 failed: " +
                              platform::ErrorText(error));
    c.watchFd = set;
    c.watch.assign(set, ec);
    if (ec) {
      ::close(set);
      throw EROTransportError("SuperTCP: cannot watch the connection: " + ec.message());
    }
    if (const std::string failure = ChangeWatch(c, EPOLL_CTL_ADD); !failure.empty())
      throw EROTransportError("SuperTCP: " + failure);
  }

  // Puts the socket in the watch set or takes it out; answers why that failed, empty if it did
  // not. Under the lock (or before the connection is shared).
  static std::string ChangeWatch(Connection& c, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c.fd;
    if (const int error = platform::CallError(::epoll_ctl(c.watchFd, op, c.fd, &ev)))
      return "cannot watch the connection: epoll_ctl failed: " + platform::ErrorText(error);
    return {};
  }

  // Whether a caller may read now: no one reads, or the I/O thread holds the reading but is not
  // reading at this moment. Under the lock.
  static bool ReadingFreeLocked(const Connection& c) {
    return !c.lost &&
           (c.readBy == TReader::None || (c.readBy == TReader::IOThread && !c.ioReading));
  }

  // A caller becomes the reader (ReadingFreeLocked holds); answers why it cannot, empty if it
  // did. Under the lock.
  std::string TakeReadingLocked(Connection& c) {
    if (c.readBy == TReader::IOThread) {
      std::string failure = ChangeWatch(c, EPOLL_CTL_DEL);
      if (!failure.empty()) return failure;
    }
    c.readBy = TReader::Caller;
    return {};
  }

  // The reading is free: a caller that waits to read takes it. When none waits, the I/O thread
  // does, with the socket back in its watch set; but in a run of calls (each ending soon after the
  // one before, by one caller or several) a call leaves the socket out of the set and the reading
  // free, so
  // that the next call takes it without touching the set either way (no epoll_ctl at all while
  // calls follow each other), and the I/O thread takes it back once a run has ended (the claim
  // timer, at most every kClaimAfter while the run lasts). A call after a quiet spell still wakes
  // the I/O thread not at all. Under the lock.
  void HandOnReadingLocked(const std::shared_ptr<Connection>& c) {
    if (c->readBy != TReader::None || c->lost || WakeOneWaiterLocked(*c)) return;
    const auto now = Clock::now();
    c->closeHandOns = now - c->lastHandOn < kRunGap ? c->closeHandOns + 1 : 0;
    c->lastHandOn = now;
    const bool inARun = c->closeHandOns >= kRunCalls;
    if (inARun) {
      if (!c->claimPending) {
        c->claimPending = true;
        asio::post(io, [self = shared_from_this(), c] { self->AwaitClaim(c); });
      }
      return;
    }
    GiveReadingToIOThreadLocked(c);
  }

  void GiveReadingToIOThreadLocked(const std::shared_ptr<Connection>& c) {
    if (std::string failure = ChangeWatch(*c, EPOLL_CTL_ADD); !failure.empty()) {
      DropLocked(c, "SuperTCP: connection to " + Where() + " lost: " + failure, failure);
      return;
    }
    c->readBy = TReader::IOThread;
  }

  // On the I/O thread: takes the reading back once kClaimAfter has passed without a call giving it
  // up; while calls go on, looks again after that time.
  void AwaitClaim(const std::shared_ptr<Connection>& c) {
    c->claimTimer.expires_after(kClaimAfter);
    c->claimTimer.async_wait([self = shared_from_this(), c](const asio::error_code& e) {
      if (e || c->closed) return;
      {
        std::lock_guard lock(self->mutex);
        if (c->lost) return;
        if (c->readBy != TReader::None || Clock::now() - c->lastHandOn < kClaimAfter) {
          if (c->readBy == TReader::IOThread) {  // a lone call gave it back meanwhile
            c->claimPending = false;
            return;
          }
        } else {
          c->claimPending = false;
          self->GiveReadingToIOThreadLocked(c);
          return;
        }
      }
      self->AwaitClaim(c);
    });
  }

  // A caller has read: a connection lost meanwhile is closed now, else the reading goes on.
  // Under the lock.
  void EndReadingLocked(const std::shared_ptr<Connection>& c) {
    c->readBy = TReader::None;
    if (c->closeAfterRead) {
      c->closeAfterRead = false;
      asio::post(io, [self = shared_from_this(), c] { self->CloseSocket(c); });
    }
    HandOnReadingLocked(c);
  }

  // A caller (or the I/O thread) found the connection broken: it is no longer the channel's, so no
  // call is handed it, the calls on it fail now, and the I/O thread ends it. Under the lock.
  void DropLocked(const std::shared_ptr<Connection>& c, const std::string& error,
                  const std::string& reason) {
    if (c->lost) return;
    c->lost = true;
    FailCallsLocked(*c, error);
    if (conn == c) conn.reset();
    asio::post(io, [self = shared_from_this(), c, reason] { self->Lose(c, reason); });
  }

  // Writes one whole frame from the calling thread. Waits for room until the deadline; a frame
  // cut short (time-out or failure) ends the connection, whose framing it would break.
  void WriteFrame(const std::shared_ptr<Connection>& c, std::string_view head,
                  std::string_view payload, Clock::time_point deadline) {
    std::unique_lock w(c->writeMutex);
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
    w.unlock();
    throw EROTransportError(Drop(c, failure));
  }

  // A connection found broken, outside the lock: no call is handed it from now on. Answers what
  // the calls on it fail with.
  std::string Drop(const std::shared_ptr<Connection>& c, const std::string& reason) {
    std::lock_guard lock(mutex);
    std::string error = "SuperTCP: connection to " + Where() + " lost: " + reason;
    DropLocked(c, error, reason);
    return error;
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
      Drop(c, "sending failed");
      return;
    }
  }

  // ---- reading

  // The I/O thread waits until the watch set reports the socket readable (it holds the socket
  // only while the I/O thread is the reader).
  void WaitForData(const std::shared_ptr<Connection>& c) {
    c->watch.async_wait(asio::posix::descriptor_base::wait_read,
                        [self = shared_from_this(), c](const asio::error_code& e) {
                          if (c->closed || e == asio::error::operation_aborted) return;
                          if (e) {
                            self->Lose(c, "cannot watch the connection: " + e.message());
                            return;
                          }
                          self->ReadWhileIdle(c);
                        });
  }

  // Reads what came while no call is under way (events, pings, the server's close), until there
  // is no more; a caller that came meanwhile reads from then on.
  void ReadWhileIdle(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(mutex);
      if (c->lost) return;  // the connection is being closed
      if (c->readBy != TReader::IOThread) {
        WaitForData(c);  // a caller reads: the report came before it took the socket
        return;
      }
      c->ioReading = true;
    }
    std::string failure;
    bool more = true;
    // A bounded run: a server that sends without pause does not keep the timers waiting.
    for (int reads = 0; reads < 16 && more && failure.empty();) {
      const ssize_t n = ::recv(c->fd, c->buffer.data(), c->buffer.size(), MSG_DONTWAIT);
      if (n == 0) {
        failure = "the server closed the connection";
      } else if (const int error = platform::CallError(n)) {
        if (error == EAGAIN || error == EWOULDBLOCK)
          more = false;
        else if (error != EINTR)
          failure = "reading failed: " + platform::ErrorText(error);
      } else {
        failure = Consume(c, static_cast<std::size_t>(n));
        ++reads;
      }
    }
    {
      std::lock_guard lock(mutex);
      c->ioReading = false;
      if (failure.empty()) WakeOneWaiterLocked(*c);
    }
    if (!failure.empty()) {
      Lose(c, failure);
      return;
    }
    // The watch set reports only what comes after it was looked at: what is left is read first.
    if (more)
      asio::post(io, [self = shared_from_this(), c] {
        if (!c->closed) self->ReadWhileIdle(c);
      });
    else
      WaitForData(c);
  }

  // Wakes a caller that sleeps while another thread reads, so that it reads now; answers whether
  // there was one.
  bool WakeOneWaiterLocked(const Connection& c) {
    for (auto& [id, p] : pending)
      if (p->connection == c.number && p->waiting && !p->done) {
        p->cv.notify_one();
        return true;
      }
    return false;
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
  const auto timeout = s.requestTimeout;
  const std::string where = s.Where();
  // The socket is taken before the request goes out, so that its reply wakes only this caller.
  const auto takeReading = [&] {
    if (!Impl::ReadingFreeLocked(*c)) return false;
    if (const std::string failure = s.TakeReadingLocked(*c); !failure.empty()) {
      s.DropLocked(c, "SuperTCP: connection to " + where + " lost: " + failure, failure);
      return false;
    }
    return true;
  };
  bool reading = takeReading();
  lock.unlock();

  const auto deadline = Clock::now() + timeout;
  try {
    s.WriteFrame(c, EncodeSuperTCPHeader(TFrameKind::Request, id, request.size()), request,
                 deadline);
  } catch (...) {
    lock.lock();
    s.pending.erase(id);
    if (reading) s.EndReadingLocked(c);
    throw;
  }

  lock.lock();
  bool timedOut = false;
  while (!p->done && !timedOut) {
    if (reading || (reading = takeReading())) {
      lock.unlock();
      const std::string failure = s.ReadAsCaller(c, *p, deadline, timedOut);
      lock.lock();
      reading = false;
      // The I/O thread ends a broken connection; the calls on it, this one too, fail now.
      if (!failure.empty())
        s.DropLocked(c, "SuperTCP: connection to " + where + " lost: " + failure, failure);
      s.EndReadingLocked(c);
      continue;
    }
    p->waiting = true;
    timedOut =
        !p->cv.wait_until(lock, deadline, [&] { return p->done || Impl::ReadingFreeLocked(*c); });
    p->waiting = false;
  }
  // Woken to read when its own reply had come meanwhile, or timed out: the reading goes on. A
  // call failed before it read (its connection lost after the request went out) still holds
  // the reading it took: it hands it back, so that the lost connection is closed.
  if (reading)
    s.EndReadingLocked(c);
  else
    s.HandOnReadingLocked(c);
  if (!p->done) {
    s.pending.erase(id);
    throw EROTimeout("SuperTCP: request to " + where + " timed out after " +
                     std::to_string(timeout.count()) + " ms");
  }
  if (!p->error.empty()) throw EROTransportError(p->error);
  return std::move(p->reply);
}

}  // namespace kivo::channels

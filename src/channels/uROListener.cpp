#include "channels/uROListener.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "channels/uROFraming.h"
#include "channels/uROHTTPRequestReader.h"
#include "foundation/uKIVOLogger.h"

namespace kivo::channels {

using namespace kivo::remoting;
using namespace kivo::foundation;

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One request read whole or, on HTTP, a refusal to answer.
struct Incoming {
  TFrameKind kind = TFrameKind::Request;
  std::uint32_t id = 0;
  std::string payload;
  bool keepAlive = true;  // HTTP
  int refuseStatus = 0;   // HTTP: answer this status with the payload as reason, then close
};

std::int64_t Ticks() {
  return Clock::now().time_since_epoch().count();
}

std::string HTTPHead(int status, std::string_view type, std::size_t length, bool keepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += HTTPStatusText(status);
  head += "\r\nContent-Type: ";
  head += type;
  head += "\r\nContent-Length: " + std::to_string(length);
  head += keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return head;
}

}  // namespace

// Threads: connections are spread over lanes, each an I/O context run by one thread of its own;
// each connection's reading, timers and state run on a strand. The thread that reads a request
// handles it and writes the reply itself, without blocking: a call costs no hand-over between
// threads. A TCP or HTTP request is handled on its connection's strand (one call in flight per
// connection); a SuperTCP request is handled off the strand, on the same thread right after the
// read, so that the connection's other requests can be read meanwhile.
//
// A slow call must hold up nothing but itself. A supervisor watches the lanes: when every thread
// of a lane has been in the same calls for a tick, a helper thread joins that lane and runs its
// other connections (and the other requests of a SuperTCP connection) until a thread of the lane
// is free again. Only what waits behind a slow call pays for it, one or two ticks; the common
// call pays nothing for the watch.
struct TListener::Impl : std::enable_shared_from_this<Impl> {
  using Strand = asio::strand<asio::io_context::executor_type>;

  struct Session {
    // The socket was accepted on a strand of its own, which runs all of this session's work.
    Session(tcp::socket s, std::uint64_t n, std::size_t l)
        : strand(s.get_executor()),
          socket(std::move(s)),
          readTimer(strand),
          writeTimer(strand),
          number(n),
          lane(l),
          fd(socket.native_handle()) {}
    asio::any_io_executor strand;
    tcp::socket socket;
    asio::steady_timer readTimer, writeTimer;
    const std::uint64_t number;
    const std::size_t lane;
    const int fd;
    std::string peer;

    // Strand only.
    std::optional<TFrameReader> frames;
    std::optional<THTTPRequestReader> http;
    std::deque<Incoming> waiting;  // read, not yet handled
    bool reading = false;
    bool closed = false;
    bool helloReceived = false;
    bool finishing = false;  // read nothing more; close once what was read is answered
    bool continuePending = false;
    Clock::time_point requestStart;
    // The read timer is moved only when a deadline comes earlier than the one it is set for;
    // when it fires early it looks at the current deadline and waits on (no timer call per
    // request).
    Clock::time_point readDeadline;
    bool readPartial = false;
    bool readTimerSet = false;
    Clock::time_point readTimerAt;
    std::uint64_t readGen = 0, writeGen = 0;
    std::array<char, 64 * 1024> buffer;

    // Any thread.
    std::atomic<std::size_t> inFlight{0};
    std::atomic<bool> stalled{false};
    std::atomic<std::int64_t> idleSince{0};  // steady-clock ticks; 0 while something is under way
    // Steady-clock ticks since the connection has held its place without a call of its own
    // session: its admission, then each answer to a call that the handler bound to its client.
    std::atomic<std::int64_t> placeSince{0};
    // Steady-clock ticks when the request being read began; 0 while none is incomplete.
    std::atomic<std::int64_t> incompleteSince{0};
    // The bytes that arrived in the current second and in the one before it (steady-clock ticks
    // when each began), so that the listener can tell a steady sender from a trickler.
    struct Arrivals {
      std::int64_t previousFrom = 0, currentFrom = 0;
      std::uint64_t previousBytes = 0, currentBytes = 0;
    };
    mutable std::mutex arrivalsMutex;
    Arrivals arrivals;  // arrivalsMutex

    void CountArrival(std::size_t n, std::int64_t now) {
      constexpr std::int64_t kSecond =
          std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
      std::lock_guard lock(arrivalsMutex);
      Arrivals& a = arrivals;
      if (now - a.currentFrom >= 2 * kSecond) {
        a = {now - kSecond, now, 0, 0};
      } else if (now - a.currentFrom >= kSecond) {
        a = {a.currentFrom, now, a.currentBytes, 0};
      }
      a.currentBytes += n;
    }
    // Bytes per second over the last second or two (what arrived before that is left out).
    double ArrivalRate(std::int64_t now) const {
      constexpr std::int64_t kSecond =
          std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
      std::lock_guard lock(arrivalsMutex);
      const bool previousCounts = now - arrivals.currentFrom < kSecond;
      const std::int64_t from = previousCounts ? arrivals.previousFrom : arrivals.currentFrom;
      const std::uint64_t bytes =
          arrivals.currentBytes + (previousCounts ? arrivals.previousBytes : 0);
      const double seconds =
          static_cast<double>(std::max(now - from, kSecond)) / static_cast<double>(kSecond);
      return static_cast<double>(bytes) / seconds;
    }

    // The sending side. Whoever finds no writer becomes the writer and sends without blocking;
    // what the socket does not take at once is finished on the strand when it can.
    std::mutex wmu;
    bool wclosed = false;
    bool writing = false;
    bool closeWhenWritten = false;
    std::deque<std::string> wq;
    std::size_t wOffset = 0;

    std::optional<TROClientID> client;  // guarded by Impl::mutex
  };
  using SessionPtr = std::shared_ptr<Session>;

  Impl(const TROServerEndpoint& e, TListenerProtocol p, TROServerOptions o, std::string path)
      : endpoint(e),
        protocol(p),
        options(std::move(o)),
        httpPath(std::move(path)),
        lanes(MakeLanes(std::max<std::size_t>(2, options.workerThreads))),
        acceptorStrand(asio::make_strand(lanes[0]->io)),
        acceptor(acceptorStrand),
        acceptTimer(acceptorStrand) {}

  const TROServerEndpoint& endpoint;
  const TListenerProtocol protocol;
  const TROServerOptions options;
  const std::string httpPath;
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  // An I/O context with the threads that run it: its own, and helpers while that one is held by
  // a slow call. The counters are read by the supervisor without a lock.
  struct Lane {
    asio::io_context io;
    std::atomic<int> threads{1};
    std::atomic<int> inCall{0};
    std::atomic<std::uint64_t> entered{0};
    std::mutex mutex;  // a helper's decision to leave
  };
  static std::vector<std::unique_ptr<Lane>> MakeLanes(std::size_t n) {
    std::vector<std::unique_ptr<Lane>> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(std::make_unique<Lane>());
    return v;
  }
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<WorkGuard> work;
  std::atomic<std::size_t> nextLane{0};

  // The supervisor ticks while calls are made and sleeps when none was made for a while; a call
  // that finds it asleep wakes it.
  static constexpr std::chrono::milliseconds kTick{2};
  static constexpr int kQuietTicks = 50;
  std::thread supervisor;
  std::mutex superMutex;
  std::condition_variable superCv;
  std::atomic<bool> superAsleep{false};
  bool superStop = false;  // superMutex

  // Helpers: started when needed, at most as many as worker threads, parked between jobs.
  std::mutex helperMutex;
  std::condition_variable helperCv;
  std::vector<std::thread> helpers;
  std::deque<Lane*> helperJobs;
  std::size_t parkedHelpers = 0;
  bool helpersStop = false;
  std::atomic<std::uint64_t> promotions{0};

  Strand acceptorStrand;
  tcp::acceptor acceptor;
  asio::steady_timer acceptTimer;
  std::vector<std::thread> threads;
  std::atomic<int> port{0};
  std::atomic<std::uint64_t> nextSession{0};

  // Guards the session list, the accept state and each session's client. A session leaves the
  // list when it closes.
  mutable std::mutex mutex;
  std::map<std::uint64_t, SessionPtr> sessions;
  bool acceptPaused = false;
  bool stopped = false;

  const char* ChannelName() const {
    return protocol == TListenerProtocol::TCP        ? "TCP"
           : protocol == TListenerProtocol::SuperTCP ? "SuperTCP"
                                                     : "HTTP";
  }
  std::size_t MaxInFlight() const {
    return protocol == TListenerProtocol::SuperTCP
               ? std::max<std::size_t>(1, options.maxInFlightPerConnection)
               : 1;
  }
  std::size_t MaxConnections() const { return std::max<std::size_t>(1, options.maxConnections); }

  // ---- accepting

  // On the acceptor's strand.
  void Accept() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      if (sessions.size() >= MaxConnections()) {
        acceptPaused = true;
        AwaitNewcomer();
        return;
      }
    }
    const std::size_t lane = nextLane++ % lanes.size();
    acceptor.async_accept(
        asio::make_strand(lanes[lane]->io),
        [self = shared_from_this(), lane](const asio::error_code& e, tcp::socket s) {
          if (e == asio::error::operation_aborted || !self->acceptor.is_open()) return;
          if (e) {
            // Out of descriptors, for example: try again shortly, not in a loop.
            self->acceptTimer.expires_after(std::chrono::milliseconds(100));
            self->acceptTimer.async_wait([self](const asio::error_code& t) {
              if (!t) self->Accept();
            });
            return;
          }
          self->Admit(std::move(s), lane);
          self->Accept();
        });
  }

  // At the limit: when a newcomer waits in the backlog, a connection makes room for it: the one
  // idle the longest, else the trickler whose request has been incomplete the longest (a peer slow
  // to send a request keeps no newcomer waiting; one whose bytes arrive at a useful rate is left).
  // Without either the newcomer waits until a connection closes (each one does within the
  // time-outs), checked again shortly.
  void AwaitNewcomer() {
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](
                                                      const asio::error_code& e) {
      if (e) return;
      SessionPtr victim;
      TRoomMaker why = TRoomMaker::Idle;
      {
        std::lock_guard lock(self->mutex);
        if (!self->acceptPaused || self->stopped) return;
        victim = self->MakesRoomLocked(why);
      }
      if (victim) {
        KIVOLog().SendWarning(std::string(self->ChannelName()) + " listener at its limit of " +
                              std::to_string(self->MaxConnections()) + " connections: closing " +
                              (why == TRoomMaker::Idle       ? "the idle connection"
                               : why == TRoomMaker::Trickler ? "the trickling request"
                                                             : "the connection longest "
                                                               "without a call of its session") +
                              " from " + victim->peer);
        self->Evict(victim);
        return;
      }
      self->acceptTimer.expires_after(std::chrono::milliseconds(100));
      self->acceptTimer.async_wait([self](const asio::error_code& t) {
        if (t) return;
        std::lock_guard lock(self->mutex);
        if (self->acceptPaused && !self->stopped) self->AwaitNewcomer();
      });
    });
  }

  enum class TRoomMaker { Idle, Trickler, Holder };

  // The connection that makes room: the one idle the longest, else, among those with nothing
  // under way whose request arrives slower than the rate floor, the one whose request began the
  // longest ago, else, among those with no call under way and no request arriving at a useful
  // rate, the one that has held its place the longest without a call of its own session (a peer
  // that keeps connections busy with pings or calls without a session cannot shut newcomers
  // out). Only one in that state for a moment counts: a new connection gets the time to send its
  // request.
  SessionPtr MakesRoomLocked(TRoomMaker& why) const {
    const auto grace = std::min<Clock::duration>(options.readTimeout, std::chrono::seconds(1));
    const std::int64_t now = Ticks();
    const std::int64_t latest = now - grace.count();
    const auto floor = static_cast<double>(options.minRequestBytesPerSecond);
    SessionPtr idlest, slowest, holder;
    std::int64_t idleFrom = 0, slowFrom = 0, heldFrom = 0;
    for (const auto& [n, s] : sessions) {
      const std::int64_t since = s->idleSince.load();
      if (since != 0 && since <= latest && (!idlest || since < idleFrom)) {
        idlest = s;
        idleFrom = since;
      }
      const std::int64_t begun = s->incompleteSince.load();
      if (s->inFlight.load() != 0) continue;
      const bool steady = begun != 0 && s->ArrivalRate(now) >= floor;
      if (begun != 0 && begun <= latest && !steady && (!slowest || begun < slowFrom)) {
        slowest = s;
        slowFrom = begun;
      }
      // Between calls, or a request under way too slowly; not a request read and not yet handed
      // on (neither idle nor incomplete for that moment).
      const bool between = since != 0 || (begun != 0 && !steady);
      const std::int64_t held = s->placeSince.load();
      if (between && held <= latest && (!holder || held < heldFrom)) {
        holder = s;
        heldFrom = held;
      }
    }
    why = idlest ? TRoomMaker::Idle : slowest ? TRoomMaker::Trickler : TRoomMaker::Holder;
    return idlest ? idlest : slowest ? slowest : holder;
  }

  void Admit(tcp::socket socket, std::size_t lane) {
    asio::error_code ec;
    auto s = std::make_shared<Session>(std::move(socket), ++nextSession, lane);
    s->socket.set_option(tcp::no_delay(true), ec);
    const auto remote = s->socket.remote_endpoint(ec);
    s->peer = ec ? "?" : Endpoint(remote.address().to_string(), remote.port());
    if (protocol == TListenerProtocol::HTTP)
      s->http.emplace(httpPath, endpoint.WireLimit());
    else
      s->frames.emplace(protocol == TListenerProtocol::TCP ? TFraming::TCP : TFraming::SuperTCP,
                        endpoint.WireLimit());
    s->idleSince = Ticks();
    s->placeSince = s->idleSince.load();
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      sessions.emplace(s->number, s);
    }
    asio::post(s->strand, [self = shared_from_this(), s] {
      if (self->protocol == TListenerProtocol::SuperTCP)
        self->Send(s, EncodeSuperTCPFrame(TFrameKind::Hello, 0, kSuperTCPHello));
      self->Pump(s);
    });
  }

  // ---- closing

  // On the session's strand.
  void Close(const SessionPtr& s) {
    if (s->closed) return;
    s->closed = true;
    {
      std::lock_guard w(s->wmu);
      s->wclosed = true;
      s->wq.clear();
      asio::error_code ignored;
      s->socket.shutdown(tcp::socket::shutdown_both, ignored);
      s->socket.close(ignored);
    }
    s->readTimer.cancel();
    s->writeTimer.cancel();
    bool resume = false;
    {
      std::lock_guard lock(mutex);
      sessions.erase(s->number);
      if (acceptPaused && !stopped && sessions.size() < MaxConnections()) {
        acceptPaused = false;
        resume = true;
      }
    }
    if (resume) asio::post(acceptorStrand, [self = shared_from_this()] { self->Accept(); });
  }

  // From any thread: ends the connection now; it closes on its strand.
  void Evict(const SessionPtr& s) {
    {
      std::lock_guard w(s->wmu);
      if (!s->wclosed) ::shutdown(s->fd, SHUT_RDWR);
    }
    asio::post(s->strand, [self = shared_from_this(), s] { self->Close(s); });
  }

  // On the strand: closes once every reply queued so far has gone out.
  void CloseAfterWrites(const SessionPtr& s) {
    {
      std::lock_guard w(s->wmu);
      if (s->writing || !s->wq.empty()) {
        s->closeWhenWritten = true;
        return;
      }
    }
    Close(s);
  }

  // ---- writing

  // Sends what is queued without blocking: 0 all sent, 1 the socket is full, -1 failed.
  static int DrainLocked(Session& s) {
    while (!s.wq.empty()) {
      std::array<iovec, 16> iov;
      std::size_t n = 0;
      std::size_t offset = s.wOffset;
      for (auto it = s.wq.begin(); it != s.wq.end() && n < iov.size(); ++it, ++n) {
        iov[n].iov_base = it->data() + offset;
        iov[n].iov_len = it->size() - offset;
        offset = 0;
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      const ssize_t sent = ::sendmsg(s.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
      }
      std::size_t left = static_cast<std::size_t>(sent);
      while (left > 0) {
        const std::size_t rest = s.wq.front().size() - s.wOffset;
        if (left < rest) {
          s.wOffset += left;
          break;
        }
        left -= rest;
        s.wq.pop_front();
        s.wOffset = 0;
      }
    }
    return 0;
  }

  // From any thread. The pieces go out in order, after everything sent before them.
  void Send(const SessionPtr& s, std::string first, std::string second = {},
            bool closeAfter = false) {
    std::unique_lock w(s->wmu);
    if (s->wclosed) return;
    if (!first.empty()) s->wq.push_back(std::move(first));
    if (!second.empty()) s->wq.push_back(std::move(second));
    if (closeAfter) s->closeWhenWritten = true;
    if (s->writing) return;  // the writer takes these too
    s->writing = true;
    Continue(s, w);
  }

  // The caller holds the write lock and is the writer.
  void Continue(const SessionPtr& s, std::unique_lock<std::mutex>& w) {
    const int r = DrainLocked(*s);
    if (r == 1) {
      w.unlock();
      asio::post(s->strand, [self = shared_from_this(), s] { self->AwaitWritable(s); });
      return;
    }
    s->writing = false;
    const bool close = r < 0 || s->closeWhenWritten;
    if (r < 0) s->wq.clear();
    w.unlock();
    if (close) asio::post(s->strand, [self = shared_from_this(), s] { self->Close(s); });
  }

  // On the strand: the rest of a reply, when the peer has taken what was sent.
  void AwaitWritable(const SessionPtr& s) {
    if (s->closed) return;
    const std::uint64_t gen = ++s->writeGen;
    s->writeTimer.expires_after(options.writeTimeout);
    s->writeTimer.async_wait([self = shared_from_this(), s, gen](const asio::error_code& e) {
      if (e || s->closed || gen != s->writeGen) return;
      KIVOLog().SendWarning(std::string(self->ChannelName()) + " connection from " + s->peer +
                            " closed: the reply was not taken within " +
                            std::to_string(self->options.writeTimeout.count()) + " ms");
      self->Close(s);
    });
    s->socket.async_wait(tcp::socket::wait_write,
                         [self = shared_from_this(), s](const asio::error_code& e) {
                           ++s->writeGen;
                           s->writeTimer.cancel();
                           if (s->closed) return;
                           if (e) {
                             self->Close(s);
                             return;
                           }
                           std::unique_lock w(s->wmu);
                           if (s->wclosed) return;
                           self->Continue(s, w);
                         });
  }

  // ---- reading

  bool Partial(const Session& s) const { return s.frames ? !s.frames->Idle() : !s.http->Idle(); }

  // Handles waiting requests while the connection has room, then reads more.
  void Pump(const SessionPtr& s) {
    for (;;) {
      while (!s->closed && !s->waiting.empty() && s->inFlight < MaxInFlight()) {
        Incoming in = std::move(s->waiting.front());
        s->waiting.pop_front();
        Dispatch(s, std::move(in));
      }
      if (s->closed) return;
      if (s->continuePending && s->waiting.empty() && s->inFlight == 0) {
        s->continuePending = false;
        Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (!s->finishing && s->waiting.empty() && s->inFlight < MaxInFlight()) {
        if (!s->reading) Read(s);
        return;
      }
      if (s->finishing && s->waiting.empty() && s->inFlight == 0) {
        CloseAfterWrites(s);
        return;
      }
      // Waiting for a call in flight: the one that ends calls Pump again.
      s->stalled = true;
      const bool progress = s->finishing ? s->inFlight == 0 : s->inFlight < MaxInFlight();
      if (!progress || !s->stalled.exchange(false)) return;
    }
  }

  void Read(const SessionPtr& s) {
    s->reading = true;
    ArmReadTimer(s);
    s->socket.async_read_some(
        asio::buffer(s->buffer),
        [self = shared_from_this(), s](const asio::error_code& e, std::size_t n) {
          s->reading = false;
          if (s->closed) return;
          if (e) {
            self->Close(s);
            return;
          }
          self->OnBytes(s, n);
          self->Pump(s);
        });
  }

  void ArmReadTimer(const SessionPtr& s) {
    const auto now = Clock::now();
    s->readPartial = Partial(*s);
    if (s->readPartial) {
      s->readDeadline =
          std::min(now + options.readTimeout, s->requestStart + options.requestTimeout);
    } else {
      s->readDeadline = now + options.idleTimeout;
      if (s->inFlight == 0 && s->idleSince == 0) s->idleSince = Ticks();
    }
    if (!s->readTimerSet || s->readDeadline < s->readTimerAt) SetReadTimer(s, s->readDeadline);
  }

  void SetReadTimer(const SessionPtr& s, Clock::time_point at) {
    s->readTimerSet = true;
    s->readTimerAt = at;
    const std::uint64_t gen = ++s->readGen;
    s->readTimer.expires_at(at);
    s->readTimer.async_wait([self = shared_from_this(), s, gen](const asio::error_code& e) {
      if (gen != s->readGen) return;  // set anew meanwhile
      s->readTimerSet = false;
      if (e || s->closed || !s->reading) return;  // the next read sets it again
      if (Clock::now() < s->readDeadline) {
        self->SetReadTimer(s, s->readDeadline);
        return;
      }
      if (!s->readPartial && s->inFlight > 0) {
        self->ArmReadTimer(s);  // not idle: a call is under way
        return;
      }
      self->TimedOut(s, s->readPartial);
    });
  }

  void TimedOut(const SessionPtr& s, bool partial) {
    const std::string why = partial
                                ? "the request was not complete in time"
                                : "idle for " + std::to_string(options.idleTimeout.count()) + " ms";
    KIVOLog().SendWarning(std::string(ChannelName()) + " connection from " + s->peer +
                          " closed: " + why);
    if (partial && protocol == TListenerProtocol::HTTP) {
      // Refused, not dropped: the client learns why.
      s->finishing = true;
      const std::string reason = "The request was not complete in time";
      Send(s, HTTPHead(408, "text/plain", reason.size(), false), reason, true);
      return;
    }
    Close(s);
  }

  void OnBytes(const SessionPtr& s, std::size_t n) {
    s->idleSince = 0;
    s->CountArrival(n, Ticks());
    if (!Partial(*s)) s->requestStart = Clock::now();
    try {
      if (s->frames) {
        s->frames->Feed(s->buffer.data(), n, [&](TFrame&& f) { OnFrame(s, std::move(f)); });
      } else {
        s->http->Feed(s->buffer.data(), n);
        ParseHTTP(s);
      }
    } catch (const std::exception& ex) {
      // What was read whole before the damage is still answered; then the connection closes.
      KIVOLog().SendError(std::string(ChannelName()) + " connection from " + s->peer +
                          " closed: " + ex.what());
      s->finishing = true;
    }
    s->incompleteSince =
        !s->finishing && Partial(*s) ? s->requestStart.time_since_epoch().count() : 0;
  }

  void OnFrame(const SessionPtr& s, TFrame&& f) {
    s->requestStart = Clock::now();  // the next frame begins here
    if (protocol == TListenerProtocol::SuperTCP) {
      if (!s->helloReceived) {
        if (f.kind != TFrameKind::Hello || f.payload != kSuperTCPHello)
          throw EROTransportError("the client does not speak SuperTCP");
        s->helloReceived = true;
        return;
      }
      if (f.kind == TFrameKind::Ping) {
        Send(s, EncodeSuperTCPFrame(TFrameKind::Pong, f.id, {}));
        return;
      }
      if (f.kind == TFrameKind::Pong) return;
      if (f.kind != TFrameKind::Request)
        throw EROTransportError("unexpected frame kind " + std::to_string(int(f.kind)));
    }
    Incoming in;
    in.kind = f.kind;
    in.id = f.id;
    in.payload = std::move(f.payload);
    s->waiting.push_back(std::move(in));
  }

  void ParseHTTP(const SessionPtr& s) {
    for (;;) {
      THTTPRequest request;
      THTTPRefusal refusal;
      const auto result = s->http->Next(request, refusal);
      if (result == THTTPRequestReader::TResult::NeedMore) break;
      s->requestStart = Clock::now();
      Incoming in;
      if (result == THTTPRequestReader::TResult::Request) {
        in.payload = std::move(request.body);
        in.keepAlive = request.keepAlive;
        s->waiting.push_back(std::move(in));
        continue;
      }
      KIVOLog().SendWarning("HTTP request from " + s->peer + " refused with " +
                            std::to_string(refusal.status) + ": " + refusal.reason);
      in.refuseStatus = refusal.status;
      in.payload = std::move(refusal.reason);
      s->waiting.push_back(std::move(in));
      s->finishing = true;
      return;
    }
    if (s->http->TakeContinue()) {
      if (s->waiting.empty() && s->inFlight == 0)
        Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
      else
        s->continuePending = true;
    }
  }

  // ---- handling

  // On the strand.
  void Dispatch(const SessionPtr& s, Incoming in) {
    ++s->inFlight;
    s->idleSince = 0;
    if (in.refuseStatus != 0) {
      Send(s, HTTPHead(in.refuseStatus, "text/plain", in.payload.size(), false),
           std::move(in.payload), true);
      Done(s);
      return;
    }
    if (protocol != TListenerProtocol::SuperTCP) {
      Handle(s, std::move(in));
      return;
    }
    // Queued on the lane: this thread runs it as soon as the strand is left, unless a thread of
    // the lane that waits for work takes it first. (Not deferred: a continuation stays queued
    // unseen when a helper leaves the lane right after, while the lane's thread waits on sockets.)
    asio::post(lanes[s->lane]->io, [self = shared_from_this(), s, in = std::move(in)]() mutable {
      self->Handle(s, std::move(in));
    });
  }

  void Done(const SessionPtr& s) {
    const bool last = --s->inFlight == 0;
    if (s->stalled.exchange(false)) {
      asio::post(s->strand, [self = shared_from_this(), s] { self->Pump(s); });
    } else if (last && protocol == TListenerProtocol::SuperTCP) {
      // Its read is under way already and marks nothing: the connection is idle from now on
      // unless a request has begun meanwhile.
      asio::post(s->strand, [s] {
        if (!s->closed && s->inFlight == 0 && s->waiting.empty() && s->frames->Idle() &&
            s->idleSince == 0)
          s->idleSince = Ticks();
      });
    }
  }

  // On the strand (TCP, HTTP) or a thread of the connection's lane (SuperTCP).
  void Handle(const SessionPtr& s, Incoming in) {
    TROServerRequest request;
    request.message = std::move(in.payload);
    request.channel = ChannelName();
    request.connection = protocol == TListenerProtocol::HTTP ? 0 : s->number;
    request.peer = s->peer;
    // The reply stays here and is lent to Reply (null when the call failed): no optional is moved
    // into a parameter, which an optimising build would take for a read of uninitialised bytes.
    TROServerReply answer;
    bool answered = false;
    std::string failure;
    try {
      TCallMark mark(*this, *lanes[s->lane]);
      answer = endpoint.Process(std::move(request));
      answered = true;
    } catch (const std::exception& e) {
      failure = e.what();
      KIVOLog().SendError(std::string(ChannelName()) + " request from " + s->peer +
                          " failed: " + failure);
    }
    Reply(s, in, answered ? &answer : nullptr, failure);
    Done(s);
  }

  void Reply(const SessionPtr& s, const Incoming& in, TROServerReply* reply,
             const std::string& failure) {
    const bool http = protocol == TListenerProtocol::HTTP;
    if (http && (!in.keepAlive || !reply)) s->finishing = true;  // HTTP runs on the strand
    if (!reply) {
      switch (protocol) {
        case TListenerProtocol::TCP:  // the framing has no way to say it: the client sees the close
          s->finishing = true;        // TCP runs on the strand
          asio::post(s->strand, [self = shared_from_this(), s] { self->Close(s); });
          return;
        case TListenerProtocol::SuperTCP:
          Send(s, EncodeSuperTCPFrame(TFrameKind::Error, in.id, failure));
          return;
        case TListenerProtocol::HTTP:
          Send(s, HTTPHead(500, "text/plain", failure.size(), false), failure, true);
          return;
      }
    }
    if (reply->bindClient) {
      std::lock_guard lock(mutex);
      s->client = reply->bindClient;
      s->placeSince = Ticks();  // a call of its session: it keeps its place
    }
    std::string head;
    switch (protocol) {
      case TListenerProtocol::TCP:
        head = EncodeTCPHeader(reply->message.size());
        break;
      case TListenerProtocol::SuperTCP:
        head = EncodeSuperTCPHeader(TFrameKind::Reply, in.id, reply->message.size());
        break;
      case TListenerProtocol::HTTP:
        head = HTTPHead(200, "application/octet-stream", reply->message.size(), in.keepAlive);
        break;
    }
    if (reply->cutMidReply) {
      std::string bytes = head + reply->message;
      bytes.resize(bytes.size() / 2);
      Send(s, std::move(bytes), {}, true);
      return;
    }
    Send(s, std::move(head), std::move(reply->message), http && !in.keepAlive);
  }

  // ---- the watch over slow calls

  void EnterCall(Lane& lane) {
    lane.entered.fetch_add(1);
    lane.inCall.fetch_add(1);
    // Pairs with the supervisor's check after it marked itself asleep: one of the two sees the
    // other, so a call never goes unwatched.
    if (superAsleep.load()) {
      std::lock_guard lock(superMutex);
      superAsleep = false;
      superCv.notify_one();
    }
  }
  // A call under way on its lane, for as long as it lives.
  struct TCallMark {
    TCallMark(Impl& impl, Lane& l) : lane(l) { impl.EnterCall(lane); }
    ~TCallMark() { lane.inCall.fetch_sub(1); }
    TCallMark(const TCallMark&) = delete;
    TCallMark& operator=(const TCallMark&) = delete;
    Lane& lane;
  };

  bool AnyCallLocked() const {
    for (const auto& lane : lanes)
      if (lane->inCall.load() > 0) return true;
    return false;
  }

  void Supervise() {
    struct Seen {
      std::uint64_t entered = 0;
      bool held = false;  // every thread of the lane was in a call
    };
    std::vector<Seen> seen(lanes.size());
    int quiet = 0;
    std::unique_lock lock(superMutex);
    while (!superStop) {
      if (quiet >= kQuietTicks) {
        superAsleep = true;
        if (!AnyCallLocked()) superCv.wait(lock, [&] { return superStop || !superAsleep; });
        superAsleep = false;
        quiet = 0;
        continue;
      }
      superCv.wait_for(lock, kTick);
      if (superStop) break;
      bool active = false;
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        Lane& lane = *lanes[i];
        const std::uint64_t entered = lane.entered.load();
        const int inCall = lane.inCall.load();
        const bool held = inCall > 0 && inCall >= lane.threads.load();
        if (inCall > 0 || entered != seen[i].entered) active = true;
        // Held by the same calls since the last tick: no call of the lane began meanwhile.
        const bool stuck = held && seen[i].held && entered == seen[i].entered;
        seen[i] = {entered, held};
        if (stuck && Promote(lane)) seen[i].held = false;
      }
      quiet = active ? 0 : quiet + 1;
    }
  }

  // Sends a helper to the lane; false when all helpers are busy already.
  bool Promote(Lane& lane) {
    std::lock_guard lock(helperMutex);
    if (helpersStop) return false;
    if (parkedHelpers == 0 && helpers.size() >= std::max<std::size_t>(2, options.workerThreads))
      return false;
    lane.threads.fetch_add(1);
    ++promotions;
    helperJobs.push_back(&lane);
    if (parkedHelpers > 0)
      helperCv.notify_one();
    else
      helpers.emplace_back([self = shared_from_this()] { self->HelperLoop(); });
    return true;
  }

  void HelperLoop() {
    std::unique_lock lock(helperMutex);
    for (;;) {
      if (helperJobs.empty()) {
        ++parkedHelpers;
        helperCv.wait(lock, [&] { return helpersStop || !helperJobs.empty(); });
        --parkedHelpers;
      }
      if (helperJobs.empty()) return;  // stopping
      Lane& lane = *helperJobs.front();
      helperJobs.pop_front();
      lock.unlock();
      Help(lane);
      lock.lock();
    }
  }

  // Runs the lane until another of its threads is free (or the lane has stopped).
  void Help(Lane& lane) {
    for (;;) {
      lane.io.run_one_for(std::chrono::milliseconds(20));
      std::lock_guard lock(lane.mutex);
      if (lane.io.stopped() || lane.threads.load() - lane.inCall.load() >= 2) {
        lane.threads.fetch_sub(1);
        return;
      }
    }
  }

  void StopWatch() {
    {
      std::lock_guard lock(superMutex);
      superStop = true;
    }
    superCv.notify_all();
    if (supervisor.joinable()) supervisor.join();
    std::vector<std::thread> all;
    {
      std::lock_guard lock(helperMutex);
      helpersStop = true;
      all.swap(helpers);
    }
    helperCv.notify_all();
    for (auto& t : all) t.join();
  }

  // Ends every connection at once.
  void DropAll() {
    std::map<std::uint64_t, SessionPtr> all;
    {
      std::lock_guard lock(mutex);
      all = sessions;
    }
    for (auto& entry : all) Evict(entry.second);
  }
};

TListener::TListener(const TROServerEndpoint& endpoint, TListenerProtocol protocol,
                     TROServerOptions options, std::string httpPath)
    : impl_(std::make_shared<Impl>(endpoint, protocol, std::move(options), std::move(httpPath))) {}

TListener::~TListener() {
  Stop();
}

void TListener::Start() {
  Impl& s = *impl_;
  asio::error_code ec;
  const auto address = asio::ip::make_address(s.options.host, ec);
  if (ec)
    throw EROTransportError(std::string(s.ChannelName()) + ": cannot listen on " + s.options.host +
                            ": " + ec.message());
  const tcp::endpoint where(address, static_cast<unsigned short>(s.options.port));
  s.acceptor.open(where.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(where, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    s.acceptor.close(ignored);
    throw EROTransportError(std::string(s.ChannelName()) + ": cannot listen on " +
                            Endpoint(s.options.host, s.options.port) + ": " + ec.message());
  }
  s.port = s.acceptor.local_endpoint().port();
  asio::post(s.acceptorStrand, [self = impl_] { self->Accept(); });
  for (auto& lane : s.lanes) s.work.emplace_back(lane->io.get_executor());
  for (auto& lane : s.lanes) s.threads.emplace_back([self = impl_, io = &lane->io] { io->run(); });
  s.supervisor = std::thread([self = impl_] { self->Supervise(); });
}

void TListener::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
  }
  if (s.threads.empty()) return;
  std::promise<void> closed;
  asio::post(s.acceptorStrand, [self = impl_, &closed] {
    asio::error_code ignored;
    self->acceptor.close(ignored);
    self->acceptTimer.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  s.DropAll();
  // With every socket closed the remaining handlers end at once (running ones finish first);
  // letting them run, instead of stopping the context, releases what they hold.
  s.work.clear();
  for (auto& t : s.threads) t.join();
  s.StopWatch();
}

int TListener::Port() const {
  return impl_->port.load();
}

const TROServerOptions& TListener::Options() const {
  return impl_->options;
}

bool TListener::PushEvent(const TROClientID& client, std::string_view message) {
  Impl& s = *impl_;
  if (s.protocol != TListenerProtocol::SuperTCP) return false;
  std::vector<Impl::SessionPtr> targets;
  {
    std::lock_guard lock(s.mutex);
    for (auto& [n, session] : s.sessions)
      if (session->client == client) targets.push_back(session);
  }
  if (targets.empty()) return false;
  const std::string sealed = s.endpoint.SealEvent(message);
  for (auto& session : targets)
    s.Send(session, EncodeSuperTCPHeader(TFrameKind::Event, 0, sealed.size()), sealed);
  return true;
}

void TListener::DropConnections() {
  impl_->DropAll();
}

std::size_t TListener::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

}  // namespace kivo::channels

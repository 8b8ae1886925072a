#include "channels/uROTCPServer.h"

#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/uKIVOLogger.h"

using asio::ip::tcp;
using namespace kivo::channels;

// Threads: a pool of I/O threads runs everything; each connection's work runs on its own strand,
// so one connection is never handled by two threads at once. A TCP request is handled right on
// its connection's strand (TCP allows one call in flight, so nothing else of that connection
// waits) and its reply written from there: no hand-over between threads. A SuperTCP request is
// handed to the pool so that the connection's other requests go on, and its reply goes back
// through the strand.
struct TROTCPServer::Impl : std::enable_shared_from_this<Impl> {
  using Strand = asio::strand<asio::io_context::executor_type>;

  struct Session {
    // The socket was accepted on a strand of its own, which runs all of this session's work.
    Session(tcp::socket s, TFraming f, std::size_t limit, std::uint64_t n)
        : strand(s.get_executor()), socket(std::move(s)), reader(f, limit), number(n) {}
    asio::any_io_executor strand;
    tcp::socket socket;
    TFrameReader reader;
    std::uint64_t number;
    std::string peer;
    std::deque<std::string> writeQueue;
    bool writing = false;
    bool closed = false;
    bool reading = false;
    bool helloReceived = false;
    std::deque<TFrame> waiting;  // read, not yet handled
    std::size_t inFlight = 0;
    std::optional<TROClientID> client;  // guarded by Impl::mutex
    std::array<char, 64 * 1024> buffer;
  };

  Impl(const TROServerEndpoint& e, TFraming f, TROServerOptions o)
      : endpoint(e),
        framing(f),
        options(std::move(o)),
        acceptorStrand(asio::make_strand(io)),
        acceptor(acceptorStrand) {}

  const TROServerEndpoint& endpoint;
  const TFraming framing;
  const TROServerOptions options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Strand acceptorStrand;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::atomic<int> port{0};
  std::atomic<std::uint64_t> nextSession{0};
  bool stopped = false;

  // Guards the session list and each session's client, for PushEvent, DropConnections and
  // ConnectionCount on other threads. A session leaves the list before its socket is closed, so a
  // socket found in the list is open.
  mutable std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;

  const char* ChannelName() const { return framing == TFraming::TCP ? "TCP" : "SuperTCP"; }
  std::size_t MaxInFlight() const {
    return framing == TFraming::TCP ? 1
                                    : std::max<std::size_t>(1, options.maxInFlightPerConnection);
  }

  void Accept() {
    acceptor.async_accept(asio::make_strand(io),
                          [self = shared_from_this()](const asio::error_code& e, tcp::socket s) {
                            if (e == asio::error::operation_aborted || !self->acceptor.is_open())
                              return;
                            if (!e) self->Admit(std::move(s));
                            self->Accept();
                          });
  }

  void Admit(tcp::socket s) {
    asio::error_code ec;
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mutex);
      if (sessions.size() >= options.maxConnections) {
        s.close(ec);
        return;
      }
      session =
          std::make_shared<Session>(std::move(s), framing, endpoint.WireLimit(), ++nextSession);
      session->socket.set_option(tcp::no_delay(true), ec);
      const auto remote = session->socket.remote_endpoint(ec);
      session->peer = ec ? "?" : Endpoint(remote.address().to_string(), remote.port());
      sessions.emplace(session->number, session);
    }
    asio::post(session->strand, [self = shared_from_this(), session] {
      if (self->framing == TFraming::SuperTCP)
        self->Send(session, EncodeSuperTCPFrame(TFrameKind::Hello, 0, kSuperTCPHello));
      self->Pump(session);
    });
  }

  // On the session's strand.
  void Close(const std::shared_ptr<Session>& s) {
    if (s->closed) return;
    s->closed = true;
    {
      std::lock_guard lock(mutex);
      sessions.erase(s->number);
    }
    asio::error_code ignored;
    s->socket.shutdown(tcp::socket::shutdown_both, ignored);
    s->socket.close(ignored);
  }

  void Send(const std::shared_ptr<Session>& s, std::string bytes, bool closeAfter = false) {
    if (s->closed) return;
    s->writeQueue.push_back(std::move(bytes));
    if (closeAfter) s->writeQueue.push_back({});  // an empty entry closes the connection
    if (!s->writing) WriteNext(s);
  }

  void WriteNext(const std::shared_ptr<Session>& s) {
    if (s->closed || s->writeQueue.empty()) {
      s->writing = false;
      return;
    }
    if (s->writeQueue.front().empty()) {
      Close(s);
      return;
    }
    s->writing = true;
    asio::async_write(s->socket, asio::buffer(s->writeQueue.front()),
                      [self = shared_from_this(), s](const asio::error_code& e, std::size_t) {
                        if (e) {
                          self->Close(s);
                          return;
                        }
                        s->writeQueue.pop_front();
                        self->WriteNext(s);
                      });
  }

  // Handles waiting requests while the connection has room, then reads more.
  void Pump(const std::shared_ptr<Session>& s) {
    while (!s->closed && !s->waiting.empty() && s->inFlight < MaxInFlight()) {
      TFrame f = std::move(s->waiting.front());
      s->waiting.pop_front();
      Dispatch(s, std::move(f));
    }
    if (!s->closed && s->waiting.empty() && s->inFlight < MaxInFlight() && !s->reading) Read(s);
  }

  void Read(const std::shared_ptr<Session>& s) {
    s->reading = true;
    s->socket.async_read_some(asio::buffer(s->buffer), [self = shared_from_this(), s](
                                                           const asio::error_code& e,
                                                           std::size_t n) {
      s->reading = false;
      if (s->closed) return;
      if (e) {
        self->Close(s);
        return;
      }
      try {
        s->reader.Feed(s->buffer.data(), n, [&](TFrame&& f) { self->OnFrame(s, std::move(f)); });
      } catch (const std::exception& ex) {
        KIVOLog().SendError(std::string(self->ChannelName()) + " connection from " + s->peer +
                            " closed: " + ex.what());
        self->Close(s);
        return;
      }
      self->Pump(s);
    });
  }

  void OnFrame(const std::shared_ptr<Session>& s, TFrame&& f) {
    if (framing == TFraming::SuperTCP) {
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
    s->waiting.push_back(std::move(f));
  }

  // Runs the endpoint; answers the reply or, when the handler failed, nullopt and the reason.
  std::optional<TROServerReply> Process(const std::shared_ptr<Session>& s, TFrame& f,
                                        std::string& failure) {
    TROServerRequest request;
    request.message = std::move(f.payload);
    request.channel = ChannelName();
    request.connection = s->number;
    request.peer = s->peer;
    try {
      return endpoint.Process(std::move(request));
    } catch (const std::exception& e) {
      failure = e.what();
      KIVOLog().SendError(std::string("Request from ") + s->peer + " failed: " + failure);
      return std::nullopt;
    }
  }

  void Dispatch(const std::shared_ptr<Session>& s, TFrame f) {
    ++s->inFlight;
    if (framing == TFraming::TCP) {
      std::string failure;
      auto reply = Process(s, f, failure);
      Deliver(s, f.id, std::move(reply), failure);
      return;
    }
    asio::post(io, [self = shared_from_this(), s, f = std::move(f)]() mutable {
      std::string failure;
      auto reply = self->Process(s, f, failure);
      asio::post(s->strand, [self, s, id = f.id, reply = std::move(reply), failure]() mutable {
        self->Deliver(s, id, std::move(reply), failure);
        self->Pump(s);
      });
    });
  }

  void Deliver(const std::shared_ptr<Session>& s, std::uint32_t id,
               std::optional<TROServerReply> reply, const std::string& failure) {
    --s->inFlight;
    if (s->closed) return;
    if (!reply) {
      if (framing == TFraming::TCP)
        Close(s);
      else
        Send(s, EncodeSuperTCPFrame(TFrameKind::Error, id, failure));
      return;
    }
    if (reply->bindClient) {
      std::lock_guard lock(mutex);
      s->client = reply->bindClient;
    }
    std::string bytes = framing == TFraming::TCP
                            ? EncodeTCPFrame(reply->message)
                            : EncodeSuperTCPFrame(TFrameKind::Reply, id, reply->message);
    if (reply->cutMidReply) {
      bytes.resize(bytes.size() / 2);
      Send(s, std::move(bytes), true);
      return;
    }
    Send(s, std::move(bytes));
  }

  // Ends every connection at once: the sockets are shut down here (a handler may be running on a
  // connection's strand) and closed on their strands.
  void DropAll() {
    std::map<std::uint64_t, std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mutex);
      all = sessions;
      for (auto& [n, s] : all) ::shutdown(s->socket.native_handle(), SHUT_RDWR);
    }
    for (auto& entry : all) {
      std::shared_ptr<Session> s = entry.second;
      asio::post(s->strand, [self = shared_from_this(), s] { self->Close(s); });
    }
  }
};

TROTCPServer::TROTCPServer(const TROServerEndpoint& endpoint, TFraming framing,
                           TROServerOptions options)
    : impl_(std::make_shared<Impl>(endpoint, framing, std::move(options))) {}

TROTCPServer::~TROTCPServer() {
  Stop();
}

void TROTCPServer::Start() {
  Impl& s = *impl_;
  asio::error_code ec;
  const auto address = asio::ip::make_address(s.options.host, ec);
  if (ec) throw EROTransportError("Cannot listen on " + s.options.host + ": " + ec.message());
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
  const std::size_t n = std::max<std::size_t>(2, s.options.workerThreads);
  for (std::size_t i = 0; i < n; ++i) s.threads.emplace_back([self = impl_] { self->io.run(); });
}

void TROTCPServer::Stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  if (s.threads.empty()) return;
  std::promise<void> closed;
  asio::post(s.acceptorStrand, [self = impl_, &closed] {
    asio::error_code ignored;
    self->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  s.DropAll();
  // With every socket closed the remaining handlers end at once (running ones finish first);
  // letting them run, instead of stopping the context, releases what they hold.
  s.work.reset();
  for (auto& t : s.threads) t.join();
}

int TROTCPServer::Port() const {
  return impl_->port.load();
}

bool TROTCPServer::PushEvent(const TROClientID& client, std::string_view message) {
  Impl& s = *impl_;
  if (s.framing != TFraming::SuperTCP) return false;
  std::vector<std::shared_ptr<Impl::Session>> targets;
  {
    std::lock_guard lock(s.mutex);
    for (auto& [n, session] : s.sessions)
      if (session->client == client) targets.push_back(session);
  }
  if (targets.empty()) return false;
  const std::string frame =
      EncodeSuperTCPFrame(TFrameKind::Event, 0, s.endpoint.SealEvent(message));
  for (auto& session : targets)
    asio::post(session->strand, [self = impl_, session, frame] { self->Send(session, frame); });
  return true;
}

void TROTCPServer::DropConnections() {
  impl_->DropAll();
}

std::size_t TROTCPServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

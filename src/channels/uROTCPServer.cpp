#include "uROTCPServer.h"

#include <asio.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "uKIVOLogger.h"

using asio::ip::tcp;
using namespace kivo::channels;

struct TROTCPServer::Impl : std::enable_shared_from_this<Impl> {
  struct Session {
    Session(asio::io_context& io, TFraming f, std::size_t limit, std::uint64_t n)
        : socket(io), reader(f, limit), number(n) {}
    tcp::socket socket;
    TFrameReader reader;
    std::uint64_t number;
    std::string peer;
    std::deque<std::string> writeQueue;
    bool writing = false;
    bool closed = false;
    bool reading = false;
    bool helloReceived = false;
    std::deque<TFrame> waiting;  // read, not yet handed to a worker
    std::size_t inFlight = 0;
    std::optional<TROClientID> client;
    std::array<char, 64 * 1024> buffer;
  };

  Impl(const TROServerEndpoint& e, TFraming f, TROServerOptions o)
      : endpoint(e),
        framing(f),
        options(std::move(o)),
        acceptor(io),
        workers(options.workerThreads) {}

  const TROServerEndpoint& endpoint;
  const TFraming framing;
  const TROServerOptions options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor;
  asio::thread_pool workers;
  std::thread thread;
  std::atomic<int> port{0};
  std::atomic<std::uint64_t> nextSession{0};
  bool stopped = false;

  mutable std::mutex mutex;  // guards sessions for the callers of PushEvent and ConnectionCount
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;

  const char* ChannelName() const { return framing == TFraming::TCP ? "TCP" : "SuperTCP"; }
  std::size_t MaxInFlight() const {
    return framing == TFraming::TCP ? 1
                                    : std::max<std::size_t>(1, options.maxInFlightPerConnection);
  }

  void Accept() {
    acceptor.async_accept([self = shared_from_this()](const asio::error_code& e, tcp::socket s) {
      if (e == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (!e) self->Admit(std::move(s));
      self->Accept();
    });
  }

  void Admit(tcp::socket s) {
    asio::error_code ec;
    std::lock_guard lock(mutex);
    if (sessions.size() >= options.maxConnections) {
      s.close(ec);
      return;
    }
    auto session = std::make_shared<Session>(io, framing, endpoint.WireLimit(), ++nextSession);
    session->socket = std::move(s);
    session->socket.set_option(tcp::no_delay(true), ec);
    const auto remote = session->socket.remote_endpoint(ec);
    session->peer = ec ? "?" : Endpoint(remote.address().to_string(), remote.port());
    sessions.emplace(session->number, session);
    if (framing == TFraming::SuperTCP)
      Send(session, EncodeSuperTCPFrame(TFrameKind::Hello, 0, kSuperTCPHello));
    asio::post(io, [self = shared_from_this(), session] { self->Pump(session); });
  }

  void Close(const std::shared_ptr<Session>& s) {
    if (s->closed) return;
    s->closed = true;
    asio::error_code ignored;
    s->socket.shutdown(tcp::socket::shutdown_both, ignored);
    s->socket.close(ignored);
    std::lock_guard lock(mutex);
    sessions.erase(s->number);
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

  // Hands waiting requests to workers while the connection has room, then reads more.
  void Pump(const std::shared_ptr<Session>& s) {
    if (s->closed) return;
    while (!s->waiting.empty() && s->inFlight < MaxInFlight()) {
      TFrame f = std::move(s->waiting.front());
      s->waiting.pop_front();
      Dispatch(s, std::move(f));
    }
    if (s->waiting.empty() && s->inFlight < MaxInFlight() && !s->reading) Read(s);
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

  void Dispatch(const std::shared_ptr<Session>& s, TFrame f) {
    ++s->inFlight;
    TROServerRequest request;
    request.message = std::move(f.payload);
    request.channel = ChannelName();
    request.connection = s->number;
    request.peer = s->peer;
    asio::post(
        workers, [self = shared_from_this(), s, id = f.id, request = std::move(request)]() mutable {
          std::optional<TROServerReply> reply;
          std::string failure;
          try {
            reply = self->endpoint.Process(std::move(request));
          } catch (const std::exception& e) {
            failure = e.what();
            KIVOLog().SendError(std::string("Request from ") + s->peer + " failed: " + failure);
          }
          asio::post(self->io, [self, s, id, reply = std::move(reply), failure]() mutable {
            self->Deliver(s, id, std::move(reply), failure);
          });
        });
  }

  void Deliver(const std::shared_ptr<Session>& s, std::uint32_t id,
               std::optional<TROServerReply> reply, const std::string& failure) {
    --s->inFlight;
    if (s->closed) return;
    if (!reply) {
      if (framing == TFraming::TCP) {
        Close(s);
        return;
      }
      Send(s, EncodeSuperTCPFrame(TFrameKind::Error, id, failure));
      Pump(s);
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
    Pump(s);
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
  s.Accept();
  s.thread = std::thread([self = impl_] { self->io.run(); });
}

void TROTCPServer::Stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  if (!s.thread.joinable()) return;
  std::promise<void> closed;
  asio::post(s.io, [self = impl_, &closed] {
    asio::error_code ignored;
    self->acceptor.close(ignored);
    std::map<std::uint64_t, std::shared_ptr<Impl::Session>> all;
    {
      std::lock_guard lock(self->mutex);
      all = self->sessions;
    }
    for (auto& [n, session] : all) self->Close(session);
    closed.set_value();
  });
  closed.get_future().wait();
  s.workers.join();
  // With every socket closed the remaining handlers end at once; letting them run (instead of
  // stopping the context) releases what they hold.
  s.work.reset();
  s.thread.join();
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
    asio::post(s.io, [self = impl_, session, frame] { self->Send(session, frame); });
  return true;
}

void TROTCPServer::DropConnections() {
  asio::post(impl_->io, [self = impl_] {
    std::map<std::uint64_t, std::shared_ptr<Impl::Session>> all;
    {
      std::lock_guard lock(self->mutex);
      all = self->sessions;
    }
    for (auto& [n, session] : all) self->Close(session);
  });
}

std::size_t TROTCPServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

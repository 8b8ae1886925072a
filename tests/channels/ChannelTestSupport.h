#pragma once
// A loopback server for channel tests: one listener of the chosen kind in front of a handler the
// test controls, and a client channel of the same kind pointed at it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channels/uROHTTPChannel.h"
#include "channels/uROHTTPServer.h"
#include "channels/uROSuperTCPChannel.h"
#include "channels/uROTCPChannel.h"
#include "channels/uROTCPServer.h"

namespace kivo {

namespace channeltest {

enum class Kind { HTTP, TCP, SuperTCP };
inline const char* Name(Kind k) {
  return k == Kind::HTTP ? "HTTP" : k == Kind::TCP ? "TCP" : "SuperTCP";
}

// A message as the message layer would make it: the published header, then a body.
inline std::string Message(const std::string& body, std::uint8_t clientByte = 0x11) {
  return std::string("RO107\0\0\0\0\0\0\0", 12) + std::string(16, static_cast<char>(clientByte)) +
         body;
}
inline std::string Body(const std::string& message) {
  return message.substr(28);
}

// The test's server: answers "echo:" + body unless a test sets its own handler. Like the real
// message layer it refuses bytes that are no plain message.
class LoopbackServer {
 public:
  explicit LoopbackServer(Kind kind, const std::string& passphrase = {}, int port = 0,
                          channels::TROServerOptions options = {})
      : kind_(kind),
        options_(std::move(options)),
        endpoint_([this](const channels::TROServerRequest& r) { return Handle(r); }) {
    endpoint_.SetEnvelope("CorvantaStrongEncryption", passphrase);
    Start(port);
  }
  ~LoopbackServer() { Stop(); }

  void Start(int port) {
    channels::TROServerOptions options = options_;
    options.port = port;
    if (kind_ == Kind::HTTP) {
      http_ = std::make_unique<channels::TROHTTPServer>(endpoint_, options);
      http_->Start();
    } else {
      tcp_ = std::make_unique<channels::TROTCPServer>(
          endpoint_,
          kind_ == Kind::TCP ? kivo::channels::TFraming::TCP : kivo::channels::TFraming::SuperTCP,
          options);
      tcp_->Start();
    }
  }
  void Stop() {
    if (http_) http_->Stop();
    if (tcp_) tcp_->Stop();
  }
  int Port() const { return http_ ? http_->Port() : tcp_->Port(); }
  channels::TROTCPServer* Listener() { return tcp_.get(); }
  channels::TROServerEndpoint& Endpoint() { return endpoint_; }
  std::size_t ConnectionCount() const {
    return http_ ? http_->ConnectionCount() : tcp_->ConnectionCount();
  }

  std::function<channels::TROServerReply(const channels::TROServerRequest&)> handler;
  std::atomic<int> calls{0};

  std::unique_ptr<channels::TROTransportChannel> Connect() const { return ConnectTo(Port()); }
  // A client channel of the server's kind pointed at another port (a proxy in front of it).
  std::unique_ptr<channels::TROTransportChannel> ConnectTo(int port) const {
    switch (kind_) {
      case Kind::HTTP: {
        auto c = std::make_unique<channels::TROHTTPChannel>();
        c->SetTargetURL("http://127.0.0.1:" + std::to_string(port) + "/BIN");
        return c;
      }
      case Kind::TCP: {
        auto c = std::make_unique<channels::TROTCPChannel>();
        c->SetPort(port);
        return c;
      }
      case Kind::SuperTCP: {
        auto c = std::make_unique<channels::TROSuperTCPChannel>();
        c->SetPort(port);
        return c;
      }
    }
    return nullptr;
  }

 private:
  channels::TROServerReply Handle(const channels::TROServerRequest& r) {
    ++calls;
    if (handler) return handler(r);
    channels::TROServerReply reply;
    if (!kivo::channels::LooksLikePlainMessage(r.message)) {
      reply.message = channels::TROServerEndpoint::MinimalExceptionReply(
          r.message, "Invalid binary message header");
      return reply;
    }
    reply.message = Message("echo:" + Body(r.message));
    return reply;
  }

  Kind kind_;
  channels::TROServerOptions options_;
  channels::TROServerEndpoint endpoint_;
  std::unique_ptr<channels::TROHTTPServer> http_;
  std::unique_ptr<channels::TROTCPServer> tcp_;
};

// A gate a handler waits at until the test opens it (with a generous limit, never forever).
class Gate {
 public:
  void Open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The time a call of a client channel may take, whatever its kind (a SuperTCP channel's connect
// too).
inline void SetCallLimit(channels::TROTransportChannel& channel, std::chrono::milliseconds limit) {
  if (auto* tcp = dynamic_cast<channels::TROTCPChannel*>(&channel)) tcp->SetTimeout(limit);
  if (auto* http = dynamic_cast<channels::TROHTTPChannel*>(&channel)) http->SetTimeout(limit);
  if (auto* super = dynamic_cast<channels::TROSuperTCPChannel*>(&channel)) {
    super->SetConnectTimeout(limit);
    super->SetRequestTimeout(limit);
  }
}

// A handler that echoes, except that a request "slow" waits at the gate (and says so first).
inline std::function<channels::TROServerReply(const channels::TROServerRequest&)> SlowAtTheGate(
    Gate& gate, std::atomic<bool>& slowEntered) {
  return [&gate, &slowEntered](const channels::TROServerRequest& r) {
    if (Body(r.message) == "slow") {
      slowEntered = true;
      gate.Wait();
    }
    channels::TROServerReply reply;
    reply.message = Message("echo:" + Body(r.message));
    return reply;
  };
}

// A proxy on 127.0.0.1 in front of a server that passes bytes on as they come until it is told
// to drip: from then on the server's bytes reach the client one at a time with a pause between
// them, a server that keeps a reply going without ever finishing it in time.
class DripProxy {
 public:
  DripProxy(int upstreamPort, std::chrono::milliseconds pause)
      : upstreamPort_(upstreamPort), pause_(pause) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("drip proxy: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~DripProxy() {
    stop_ = true;
    thread_.join();
    for (auto& p : pairs_) {
      ::close(p.client);
      ::close(p.server);
    }
    ::close(listen_);
  }
  int Port() const { return port_; }
  void Drip(bool on) { drip_ = on; }

 private:
  struct Pair {
    int client, server;
    std::string toClient;
    std::chrono::steady_clock::time_point nextDrip{};
    bool serverDone = false;
    bool closed = false;
  };
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }
  void Accept() {
    const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(upstreamPort_);
    if (u < 0 || ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c);
      if (u >= 0) ::close(u);
      return;
    }
    pairs_.push_back({c, u, {}, {}, false, false});
  }
  // One thread moves every connection's bytes; a pass waits at most 20 ms, so that a stop and the
  // next drip are never far away.
  void Run() {
    char buf[64 * 1024];
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p.closed ? -1 : p.client, POLLIN, 0});
        fds.push_back({p.closed || p.serverDone ? -1 : p.server, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) Accept();
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < pairs_.size() && 1 + 2 * i < fds.size(); ++i) {
        Pair& p = pairs_[i];
        if (p.closed) continue;
        if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
          if (n <= 0 || ::send(p.server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
            Close(p);
            continue;
          }
        }
        if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(p.server, buf, sizeof buf, 0);
          if (n > 0)
            p.toClient.append(buf, static_cast<std::size_t>(n));
          else
            p.serverDone = true;  // what it sent still goes on to the client
        }
        if (p.serverDone && p.toClient.empty()) {
          Close(p);
          continue;
        }
        if (p.toClient.empty() || (drip_ && now < p.nextDrip)) continue;
        const std::size_t take = drip_ ? 1 : p.toClient.size();
        if (::send(p.client, p.toClient.data(), take, MSG_NOSIGNAL) != static_cast<ssize_t>(take)) {
          Close(p);
          continue;
        }
        p.toClient.erase(0, take);
        p.nextDrip = now + pause_;
      }
    }
  }
  static void Close(Pair& p) {
    ::shutdown(p.client, SHUT_RDWR);
    ::shutdown(p.server, SHUT_RDWR);
    p.closed = true;
  }

  int upstreamPort_;
  std::chrono::milliseconds pause_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drip_{false};
  std::vector<Pair> pairs_;  // the proxy's thread only, until it has ended
  std::thread thread_;
};

}  // namespace channeltest

}  // namespace kivo

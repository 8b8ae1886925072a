#pragma once
// A loopback server for channel tests: one listener of the chosen kind in front of a handler the
// test controls, and a client channel of the same kind pointed at it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "channels/uROHTTPChannel.h"
#include "channels/uROHTTPServer.h"
#include "channels/uROSuperTCPChannel.h"
#include "channels/uROTCPChannel.h"
#include "channels/uROTCPServer.h"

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
                          TROServerOptions options = {})
      : kind_(kind),
        options_(std::move(options)),
        endpoint_([this](const TROServerRequest& r) { return Handle(r); }) {
    endpoint_.SetEnvelope("CorvantaStrongEncryption", passphrase);
    Start(port);
  }
  ~LoopbackServer() { Stop(); }

  void Start(int port) {
    TROServerOptions options = options_;
    options.port = port;
    if (kind_ == Kind::HTTP) {
      http_ = std::make_unique<TROHTTPServer>(endpoint_, options);
      http_->Start();
    } else {
      tcp_ = std::make_unique<TROTCPServer>(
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
  TROTCPServer* Listener() { return tcp_.get(); }
  std::size_t ConnectionCount() const {
    return http_ ? http_->ConnectionCount() : tcp_->ConnectionCount();
  }

  std::function<TROServerReply(const TROServerRequest&)> handler;
  std::atomic<int> calls{0};

  std::unique_ptr<TROTransportChannel> Connect() const {
    switch (kind_) {
      case Kind::HTTP: {
        auto c = std::make_unique<TROHTTPChannel>();
        c->SetTargetURL("http://127.0.0.1:" + std::to_string(Port()) + "/BIN");
        return c;
      }
      case Kind::TCP: {
        auto c = std::make_unique<TROTCPChannel>();
        c->SetPort(Port());
        return c;
      }
      case Kind::SuperTCP: {
        auto c = std::make_unique<TROSuperTCPChannel>();
        c->SetPort(Port());
        return c;
      }
    }
    return nullptr;
  }

 private:
  TROServerReply Handle(const TROServerRequest& r) {
    ++calls;
    if (handler) return handler(r);
    TROServerReply reply;
    if (!kivo::channels::LooksLikePlainMessage(r.message)) {
      reply.message =
          TROServerEndpoint::MinimalExceptionReply(r.message, "Invalid binary message header");
      return reply;
    }
    reply.message = Message("echo:" + Body(r.message));
    return reply;
  }

  Kind kind_;
  TROServerOptions options_;
  TROServerEndpoint endpoint_;
  std::unique_ptr<TROHTTPServer> http_;
  std::unique_ptr<TROTCPServer> tcp_;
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
inline void SetCallLimit(TROTransportChannel& channel, std::chrono::milliseconds limit) {
  if (auto* tcp = dynamic_cast<TROTCPChannel*>(&channel)) tcp->SetReadTimeout(limit);
  if (auto* http = dynamic_cast<TROHTTPChannel*>(&channel)) http->SetTimeout(limit);
  if (auto* super = dynamic_cast<TROSuperTCPChannel*>(&channel)) {
    super->SetConnectTimeout(limit);
    super->SetRequestTimeout(limit);
  }
}

// A handler that echoes, except that a request "slow" waits at the gate (and says so first).
inline std::function<TROServerReply(const TROServerRequest&)> SlowAtTheGate(
    Gate& gate, std::atomic<bool>& slowEntered) {
  return [&gate, &slowEntered](const TROServerRequest& r) {
    if (Body(r.message) == "slow") {
      slowEntered = true;
      gate.Wait();
    }
    TROServerReply reply;
    reply.message = Message("echo:" + Body(r.message));
    return reply;
  };
}

}  // namespace channeltest

#pragma once
// The SuperTCP channel: one connection that carries many calls at once and the events the server
// pushes (framing in docs/wire.md). Each request carries an ID and its reply the same ID, so calls
// from several threads are in flight together; writes are queued and never interleave.
//
// Threads: the channel runs its own I/O thread. OnEvent and OnConnected run on it: they must
// return quickly and must not call Dispatch (hand the work to another thread). They run without
// the channel's lock held, so their owner may set them under a lock of its own that the handlers
// take too (the event receiver does).
//
// Active: while active the channel keeps its connection standing and reconnects after a loss (1 s,
// then doubling up to 30 s), so that pushed events keep coming. Inactive, a call still connects on
// demand.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "channels/uROTransportChannel.h"

namespace kivo::channels {

class TROSuperTCPChannel final : public TROTransportChannel {
 public:
  static constexpr std::chrono::milliseconds kDefaultRequestTimeout{600000};

  TROSuperTCPChannel();
  ~TROSuperTCPChannel() override;

  std::string Host() const;
  void SetHost(std::string host);
  int Port() const;
  void SetPort(int port);
  // How long a call waits for its reply (default 600000 ms).
  std::chrono::milliseconds RequestTimeout() const;
  void SetRequestTimeout(std::chrono::milliseconds t);
  void SetConnectTimeout(std::chrono::milliseconds t);
  // Keep-alive pings; a connection that answers nothing for two and a half intervals is dropped.
  void SetPingInterval(std::chrono::milliseconds t);

  bool Active() const;
  void SetActive(bool active);
  bool Connected() const;

  // A pushed event message, already opened when an envelope is attached.
  void SetOnEvent(std::function<void(std::string message)> handler);
  // After every successful (re)connection.
  void SetOnConnected(std::function<void()> handler);

  std::string Describe() const override;

 protected:
  std::string DoDispatch(std::string_view request) override;
  void AbortCalls() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::channels

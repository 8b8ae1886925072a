#pragma once
// The TCP channel: one connection, each message preceded by its length (docs/wire.md). One call is
// in flight on the connection at a time; calls from other threads wait their turn. On any error
// the connection is closed and the next call opens a new one; a connection the server closed
// while idle is noticed before a request is sent on it. The time limit holds for a whole call
// (connect, request and reply), however the server spreads its bytes over it.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "channels/uROTransportChannel.h"

namespace kivo::channels {

class TROTCPChannel final : public TROTransportChannel {
 public:
  TROTCPChannel();
  ~TROTCPChannel() override;

  std::string Host() const;
  void SetHost(std::string host);
  int Port() const;
  void SetPort(int port);
  // 0: the system's connect time-out (still within the call's limit).
  void SetConnectTimeout(std::chrono::milliseconds t);
  // The limit of one whole call; negative: none.
  void SetTimeout(std::chrono::milliseconds t);

  // Closes the connection; the next call opens a new one.
  void Disconnect();

  std::string Describe() const override;

 protected:
  std::string DoDispatch(std::string_view request) override;
  void AbortCalls() override;

 private:
  std::atomic<bool> abortedFlag_{false};
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::channels

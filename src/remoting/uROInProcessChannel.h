#pragma once
// A channel that hands request bytes straight to a message handler in the same process (usually
// a TROServer). Used by tests and by tools that run client and server together; it exercises the
// same encoding and decoding as a real channel, without sockets.
#include <functional>
#include <mutex>

#include "remoting/uROTransport.h"

namespace kivo::remoting {

class TROInProcessChannel final : public IROTransportChannel {
 public:
  using THandler = std::function<TROBytes(std::span<const std::uint8_t>)>;

  // The handler must outlive the channel.
  explicit TROInProcessChannel(THandler handler) : handler_(std::move(handler)) {}

  TROBytes Dispatch(std::span<const std::uint8_t> request) override;

  // The last request and reply that went through, for tests that compare whole messages.
  TROBytes LastRequest() const;
  TROBytes LastReply() const;

 private:
  THandler handler_;
  mutable std::mutex mutex_;
  TROBytes lastRequest_;
  TROBytes lastReply_;
};

}  // namespace kivo::remoting

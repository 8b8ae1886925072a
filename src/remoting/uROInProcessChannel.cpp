/*
 * Passes each request synchronously to the handler and keeps a copy of the last request and reply
 * under a mutex.
 */
#include "remoting/uROInProcessChannel.h"

namespace kivo::remoting {

TROBytes TROInProcessChannel::Dispatch(std::span<const std::uint8_t> request) {
  if (!handler_) throw EROTransportError("In-process channel has no handler");
  TROBytes reply = handler_(request);
  // The handler runs unlocked; if it throws, the previous pair stays recorded.
  std::lock_guard lock(mutex_);
  lastRequest_.assign(request.begin(), request.end());
  lastReply_ = reply;
  return reply;
}

TROBytes TROInProcessChannel::LastRequest() const {
  std::lock_guard lock(mutex_);
  return lastRequest_;
}

TROBytes TROInProcessChannel::LastReply() const {
  std::lock_guard lock(mutex_);
  return lastReply_;
}

}  // namespace kivo::remoting

#pragma once
// The seam between the message layer and the channels. A proxy finalises a request message into
// bytes, hands them to a channel and decodes the reply bytes it gets back; the channel knows
// nothing of the message format. HTTP, TCP and SuperTCP channels, the AES envelope and the
// in-process test channel all implement this one interface.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/Exception.h"

namespace kivo::remoting {

using TROBytes = std::vector<std::uint8_t>;

// A failure of the channel itself (connection refused, time-out, broken framing). The message
// layer passes it to the caller unchanged.
class EROTransportError : public platform::Exception {
 public:
  using Exception::Exception;
};

class IROTransportChannel {
 public:
  virtual ~IROTransportChannel() = default;

  // Sends one whole request message (envelope, names and body as docs/wire.md gives them) and
  // returns the whole reply message, which may be an exception reply. Throws EROTransportError
  // (or a class derived from it) when no reply arrives. Must be safe to call from several threads
  // at once; calls through one proxy never overlap, calls through different proxies may.
  virtual TROBytes Dispatch(std::span<const std::uint8_t> request) = 0;
};

}  // namespace kivo::remoting

#pragma once
// The seam between the message layer and the channels, declared here exactly as the remoting
// runtime declares it in its uROTransport.h, until that header is on main; then this file only
// includes it.
#include <cstdint>
#include <span>
#include <vector>

#include "Exception.h"

using TROBytes = std::vector<std::uint8_t>;

class EROTransportError : public Exception {
 public:
  using Exception::Exception;
};

class IROTransportChannel {
 public:
  virtual ~IROTransportChannel() = default;
  virtual TROBytes Dispatch(std::span<const std::uint8_t> request) = 0;
};

/*
 * Header checks that read only the published 28-byte header, plus endpoint text for error
 * messages.
 */
#include "channels/uROChannelTypes.h"

#include <algorithm>

namespace kivo::channels {

bool LooksLikePlainMessage(std::string_view message) noexcept {
  return message.size() >= kHeaderSize && message.substr(0, 5) == "RO107";
}

TROClientID HeaderClientID(std::string_view message) noexcept {
  TROClientID id{};
  // A shorter message leaves the ID all zeros instead of reading past its end.
  if (message.size() >= kHeaderSize)
    std::copy_n(message.data() + kHeaderClientIDOffset, id.size(), id.begin());
  return id;
}

std::string Endpoint(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

}  // namespace kivo::channels

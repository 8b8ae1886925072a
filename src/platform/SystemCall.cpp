#include "platform/SystemCall.h"

#include <cstring>

#include <fmt/format.h>

namespace kivo::platform {

ESystemCallFailed::ESystemCallFailed(std::string_view what, std::string_view call, int error)
    : Exception(
          fmt::format("{}: {} failed: {} (errno {})", what, call, std::strerror(error), error)),
      call_(call),
      errno_(error) {}

void CheckedErrorNumber(int result, std::string_view call, std::string_view what) {
  if (result != 0) throw ESystemCallFailed(what, call, result);
}

}  // namespace kivo::platform

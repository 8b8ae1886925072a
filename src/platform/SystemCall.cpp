#include "platform/SystemCall.h"

#include <cstring>

namespace kivo::platform {

ESystemCallFailed::ESystemCallFailed(std::string_view what, std::string_view call, int error)
    : Exception(fmt::format("{}: {} failed: {} (errno {})", what, call, ErrorText(error), error)),
      call_(call),
      errno_(error) {}

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r answers its text (its own or one written into the buffer).
  return ::strerror_r(error, buffer, sizeof buffer);
}

void CheckedErrorNumber(int result, std::string_view call, std::string_view what) {
  if (result != 0) throw ESystemCallFailed(what, call, result);
}

}  // namespace kivo::platform

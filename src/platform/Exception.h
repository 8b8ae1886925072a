#pragma once
// The general exception of the system and the assertion that names its source file and line.
#include <stdexcept>
#include <string>

namespace kivo::platform {

// Failures are exceptions with fixed English messages; callers match on the message text where
// the behaviour depends on it, so messages are kept word for word.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// A programming error: the message names the file and line, as "text (file, line N)".
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

[[noreturn]] void AssertionFailed(const char* message, const char* file, int line);

#define KIVO_ASSERT(cond, message)                                                 \
  do {                                                                             \
    if (!(cond)) ::kivo::platform::AssertionFailed((message), __FILE__, __LINE__); \
  } while (0)

}  // namespace kivo::platform

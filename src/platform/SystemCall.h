#pragma once
// Checked system calls: a call whose result matters is never dropped. A failure raises
// ESystemCallFailed, which names the call, carries its errno and says what the caller was doing:
//   "Cannot watch the stop signals: signalfd failed: Too many open files (errno 24)".
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/Exception.h"

namespace kivo::platform {

class ESystemCallFailed : public Exception {
 public:
  ESystemCallFailed(std::string_view what, std::string_view call, int error);
  // The system call's name, as "signalfd" or "posix_spawn_file_actions_addopen".
  const std::string& Call() const { return call_; }
  // Its errno value (or, for calls that answer an error number, that number).
  int Errno() const { return errno_; }

 private:
  std::string call_;
  int errno_;
};

// A call that answers -1 (or any negative value) and sets errno on failure: returns its result,
// or raises. `what` says what the caller was doing, as the first part of the message.
template <typename T>
T CheckedCall(T result, std::string_view call, std::string_view what) {
  if (result < 0) throw ESystemCallFailed(what, call, errno);
  return result;
}

// A call that answers 0 for success and an error number otherwise (posix_spawn and its file
// actions, pthread calls).
void CheckedErrorNumber(int result, std::string_view call, std::string_view what);

}  // namespace kivo::platform

#pragma once
// Checked system calls: a call whose result matters is never dropped. A failure raises
// ESystemCallFailed, which names the call, carries its errno and says what the caller was doing:
//   "Cannot watch the stop signals: signalfd failed: Too many open files (errno 24)".
//
// The errno is read first, right after the call, and the message is built only then: building
// text allocates, formats and may log, and any of that may change errno. So the arguments after
// the call's result are plain values (literals, names, references), never a call that builds
// text: `CheckedCall(::open(p.c_str(), O_RDONLY), "open", "Cannot read {}", p)`, not
// `CheckedCall(::open(...), "open", "Cannot read " + p.string())`, whose concatenation may run
// after the call. Five forms, one rule:
//   CheckedCall(result, call, what)           raises ESystemCallFailed with `what` as it stands;
//   CheckedCall(result, call, format, args)   the same, `what` formatted from args after the call;
//   CheckedCall(-1, call, what...)            a failure told otherwise than by a negative result
//                                             (a null pointer, an errno already tested): raises
//                                             with errno as it stands, so it follows the call it
//                                             reports (or the tests of that errno) at once, with
//                                             nothing between that may change errno, and never
//                                             an errno set by hand;
//   CheckedCall(result, failure)              a failure told in the caller's own words (a text
//                                             that tests, docs or stored records quote, or an
//                                             exception type of its own): `failure(error)`
//                                             answers the exception to raise;
//   CallError(result)                         for a caller that tells errors apart or must not
//                                             raise: the errno of a failed call, 0 on success.
// CheckedErrorNumber(error, call, what) raises for a call that answers an error number, and for an
// errno saved before a clean-up (a close) that may change errno.
// ErrorText(error) is the system's text for an errno value ("No such file or directory").
#include <cerrno>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

// The system's text for an errno value, as strerror words it (safe in any thread).
std::string ErrorText(int error);

// The errno of a call that answers -1 (or any negative value) on failure, read at once; 0 when
// the call succeeded.
template <typename T>
[[nodiscard]] int CallError(T result) {
  return result < 0 ? errno : 0;
}

// A call that answers -1 (or any negative value) and sets errno on failure: returns its result,
// or raises. `what` says what the caller was doing, as the first part of the message.
template <typename T>
T CheckedCall(T result, std::string_view call, std::string_view what) {
  if (result < 0) {
    const int error = errno;
    throw ESystemCallFailed(what, call, error);
  }
  return result;
}

// The same, with `what` formatted from `args` once errno was read.
template <typename T, typename... Args>
requires(sizeof...(Args) > 0) T
    CheckedCall(T result, std::string_view call, fmt::format_string<Args...> what, Args&&... args) {
  if (result < 0) {
    const int error = errno;
    throw ESystemCallFailed(fmt::format(what, std::forward<Args>(args)...), call, error);
  }
  return result;
}

// A call whose failure the caller words itself: `failure(error)`, given the errno read right
// after the call, answers the exception to raise.
template <typename T, typename F>
requires std::invocable<F&, int> T CheckedCall(T result, F&& failure) {
  if (result < 0) {
    const int error = errno;
    throw failure(error);
  }
  return result;
}

// A call that answers 0 for success and an error number otherwise (posix_spawn and its file
// actions, pthread calls).
void CheckedErrorNumber(int result, std::string_view call, std::string_view what);

}  // namespace kivo::platform

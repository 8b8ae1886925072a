/*
 * Defines the class records of the runtime's exception classes. Each record gives a wire name, a
 * parent record and a factory that makes an instance from a message.
 */
#include "remoting/uROException.h"

#include <fmt/format.h>

namespace kivo::remoting {

const TROExceptionInfo EROException::ClassInfo{"EROException", nullptr,
                                               &TROCreateException<EROException>};

const TROExceptionInfo EROSessionNotFound::ClassInfo{"EROSessionNotFound", &EROException::ClassInfo,
                                                     &TROCreateException<EROSessionNotFound>};

namespace {
std::unique_ptr<EROException> CreateUnregistered(const std::string& Message) {
  // Create receives only a message, so the server class name is left empty.
  return std::make_unique<EROUnregisteredServerException>("", Message);
}
}  // namespace

const TROExceptionInfo EROUnregisteredServerException::ClassInfo{
    "EROUnregisteredServerException", &EROException::ClassInfo, &CreateUnregistered};

// For example, class "EFoo" with message "bad" gives "An exception of type EFoo was raised on the
// server: bad".
EROUnregisteredServerException::EROUnregisteredServerException(const std::string& ServerClassName,
                                                               const std::string& ServerMessage)
    : EROException(fmt::format("An exception of type {} was raised on the server: {}",
                               ServerClassName, ServerMessage)),
      serverClassName_(ServerClassName) {}

}  // namespace kivo::remoting

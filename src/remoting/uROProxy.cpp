/*
 * Runs one client call. It finishes the request built from the client ID and the call's names,
 * sends it over the proxy's channel, decodes the reply and keeps a reader over its body.
 */
#include "remoting/uROProxy.h"

#include <fmt/format.h>

namespace kivo::remoting {

TROProxy::TCall::TCall(TROProxy& Proxy, std::string_view Library, std::string_view Operation)
    : proxy_(Proxy),
      names_{std::string(Library), std::string(Proxy.InterfaceName()), std::string(Operation)},
      builder_(TROMessageType::Message, Proxy.message_.ClientID(), names_) {}

void TROProxy::TCall::Dispatch() {
  const TROBytes request = builder_.Finish(proxy_.message_.UseCompression);
  reply_ = proxy_.channel_.Dispatch(request);
  decoded_ = DecodeMessage(reply_, proxy_.message_.Limits);
  // decoded_ is a member because the reader holds a view of its body, which Reply() reads after
  // Dispatch returns.
  reader_.emplace(decoded_.Body, proxy_.message_.Limits);
  // The reader exists before the type checks, so an Exception reply is read from it and raised.
  if (decoded_.Type == TROMessageType::Exception) RaiseServerException(*reader_);
  if (decoded_.Type != TROMessageType::Message)
    throw EROStreamError(
        fmt::format("Unexpected message type {} in a reply", static_cast<int>(decoded_.Type)));
  // A reply whose names differ from the request's is refused rather than read as this call's
  // result.
  if (!(decoded_.Names == names_))
    throw EROStreamError(fmt::format("The reply answers {}.{} instead of {}.{}",
                                     decoded_.Names.Interface, decoded_.Names.Operation,
                                     names_.Interface, names_.Operation));
}

}  // namespace kivo::remoting

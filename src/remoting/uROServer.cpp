/*
 * Dispatches each request message to a handler kept in a map keyed by library, service and
 * operation and guarded by one mutex. HandleMessage decodes the request, copies the handler's
 * shared_ptr under the lock, then runs it unlocked while the call context sits in a thread-local
 * that CurrentCall reads. Any std::exception from decoding, lookup or the handler is logged and
 * becomes an exception reply.
 */
#include "remoting/uROServer.h"

#include <fmt/format.h>

#include "foundation/uKIVOLogger.h"
#include "remoting/uROException.h"

namespace kivo::remoting {

using namespace kivo::foundation;

namespace {
// Thread-local, so concurrent HandleMessage calls on different threads each see only their own
// call.
thread_local const TROCallContext* tCurrentCall = nullptr;

// Clears the pointer on scope exit, even when the handler throws, so CurrentCall never returns the
// address of a finished call's context.
struct TCallScope {
  explicit TCallScope(const TROCallContext& c) { tCurrentCall = &c; }
  ~TCallScope() { tCurrentCall = nullptr; }
};
}  // namespace

void TROServer::AddOperation(std::string_view Library, std::string_view Service,
                             std::string_view Operation, THandler Handler) {
  std::lock_guard lock(mutex_);
  // The shared_ptr lets a call already running keep its handler alive if RemoveService or a new
  // registration drops the map entry meanwhile.
  handlers_[TKey(Library, Service, Operation)] = std::make_shared<THandler>(std::move(Handler));
}

void TROServer::RemoveService(std::string_view Service) {
  std::lock_guard lock(mutex_);
  // Removes the service under every library, matching the service name exactly and with case.
  std::erase_if(handlers_, [&](const auto& h) { return std::get<1>(h.first) == Service; });
}

const TROCallContext* TROServer::CurrentCall() {
  return tCurrentCall;
}

TROBytes TROServer::HandleMessage(std::span<const std::uint8_t> Request) {
  TROCallContext context;
  bool compressed = false;
  try {
    // If decoding throws, the exception reply uses the default ClientID and names, and compressed
    // stays false.
    TRODecodedMessage m = DecodeMessage(Request, Limits);
    context.ClientID = m.ClientID;
    context.Names = m.Names;
    compressed = m.Compressed;
    if (m.Type != TROMessageType::Message)
      throw EROException(fmt::format("Unexpected message type {}", static_cast<int>(m.Type)));
    std::shared_ptr<THandler> handler;
    {
      // Held only for the lookup; the handler runs unlocked, so it can itself call AddOperation or
      // RemoveService on the non-recursive mutex.
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(TKey(m.Names.Library, m.Names.Interface, m.Names.Operation));
      if (it != handlers_.end()) handler = it->second;
    }
    if (!handler)
      throw EROException(fmt::format("Unknown operation {}.{} of library {}", m.Names.Interface,
                                     m.Names.Operation, m.Names.Library));
    TROBinaryReader request(m.Body, Limits);
    TROMessageBuilder reply(TROMessageType::Message, m.ClientID, m.Names);
    {
      TCallScope scope(context);
      (*handler)(request, reply.Body());
    }
    // The reply is compressed exactly when the request was.
    return reply.Finish(compressed);
  } catch (const std::exception& e) {
    KIVOLog().SendException(
        fmt::format("TROServer {}.{}", context.Names.Interface, context.Names.Operation), e);
    return EncodeExceptionReply(context.Names, context.ClientID, e, compressed);
  }
}

}  // namespace kivo::remoting

/*
 * Builds event messages on the server and dispatches received ones on the client. A generated
 * writer fills a TEvent's parameters through Params(), and Send() finishes the message and stores
 * it in the writer's repository along with the writer's session settings. Dispatch decodes a
 * message, finds the invoker by sink name and then the handler by that invoker's sink GUID, and
 * lets the invoker read the body and call the handler.
 */
#include "remoting/uROEvents.h"

#include "foundation/uKIVOLogger.h"

namespace kivo::remoting {

using namespace kivo::foundation;

TROEventWriter::TEvent::TEvent(TROEventWriter& Writer, const TROGuid& Sender,
                               std::string_view Library, std::string_view Sink,
                               std::string_view Event)
    : writer_(Writer),
      sender_(Sender),
      builder_(TROMessageType::Event, Sender,
               TROMessageNames{std::string(Library), std::string(Sink), std::string(Event)}) {}

void TROEventWriter::TEvent::Send() {
  std::string sessions;
  // Joins the IDs with commas and no trailing separator: {"a","b"} gives "a,b", and an empty list
  // gives an empty string.
  for (const auto& s : writer_.SessionList) {
    if (!sessions.empty()) sessions += ',';
    sessions += s;
  }
  // Compression and the exclusion flags are read here, at send time, not when the TEvent was
  // built.
  writer_.repository_.StoreEventData(sender_, builder_.Finish(writer_.UseCompression), sessions,
                                     writer_.ExcludeSessionList, writer_.ExcludeSender);
}

void TROEventDispatcher::RegisterEventHandler(const TROGuid& Sink, IROEventSink& Handler) {
  // Replaces any handler already held for the same sink GUID.
  handlers_[Sink] = &Handler;
}

void TROEventDispatcher::UnregisterEventHandler(const TROGuid& Sink) {
  handlers_.erase(Sink);
}

bool TROEventDispatcher::Dispatch(std::span<const std::uint8_t> EventMessage,
                                  const TROReaderLimits& Limits) {
  TRODecodedMessage m = DecodeMessage(EventMessage, Limits);
  // Any other message type throws instead of returning false.
  if (m.Type != TROMessageType::Event) throw EROStreamError("Not an event message");
  // The sink name comes from the message's Interface field and is compared exactly.
  const TROInvokerInfo* info = FindEventInvokerClass(m.Names.Interface);
  if (!info) {
    KIVOLog().SendFmt(TLogMsgType::Warning, "Event {}.{} dropped: no invoker for the sink",
                      m.Names.Interface, m.Names.Operation);
    return false;
  }
  auto it = handlers_.find(*info->SinkIID);
  if (it == handlers_.end()) {
    KIVOLog().SendFmt(TLogMsgType::Warning, "Event {}.{} dropped: no handler for the sink",
                      m.Names.Interface, m.Names.Operation);
    return false;
  }
  TROBinaryReader reader(m.Body, Limits);
  auto invoker = info->Create();
  if (!invoker->Invoke(m.Names.Operation, reader, *it->second)) {
    KIVOLog().SendFmt(TLogMsgType::Warning, "Event {}.{} dropped: no such event", m.Names.Interface,
                      m.Names.Operation);
    return false;
  }
  return true;
}

}  // namespace kivo::remoting

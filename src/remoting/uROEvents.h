#pragma once
// Events: the server-side writer that turns an event into an event message for the event
// repository, and the client-side dispatch that hands a received event message to the invoker
// registered for its sink, which reads the parameters and calls the handler.
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/uROBinMessage.h"
#include "remoting/uRORegistry.h"

namespace kivo::remoting {

// Common base of the generated sink interfaces, so that a handler can be held without knowing
// its sink.
class IROEventSink {
 public:
  virtual ~IROEventSink() = default;
};

// The cast of an event's target to its sink interface; EROInterfaceNotSupported when the target
// does not implement it.
template <class I>
I& ROSinkCast(IROEventSink& Target) {
  auto* sink = dynamic_cast<I*>(&Target);
  if (!sink) throw EROInterfaceNotSupported();
  return *sink;
}

// Where a server keeps event messages until the clients fetch them.
class IROEventRepository {
 public:
  virtual ~IROEventRepository() = default;
  // SessionList: comma-separated client IDs; with ExcludeSessionList they are left out, else
  // only they get the event (an empty list means everyone). ExcludeSender leaves out Sender.
  virtual void StoreEventData(const TROGuid& Sender, TROBytes EventMessage,
                              const std::string& SessionList, bool ExcludeSessionList,
                              bool ExcludeSender) = 0;
};

// Base of the generated writers (used by a server only).
class TROEventWriter {
 public:
  explicit TROEventWriter(IROEventRepository& Repository) : repository_(Repository) {}
  virtual ~TROEventWriter() = default;

  std::vector<std::string> SessionList;
  bool ExcludeSessionList = false;
  bool ExcludeSender = true;
  bool UseCompression = false;

 protected:
  // One event: parameters through Params(), then Send() hands the message to the repository.
  class TEvent {
   public:
    TEvent(TROEventWriter& Writer, const TROGuid& Sender, std::string_view Library,
           std::string_view Sink, std::string_view Event);
    TROSerializer& Params() { return builder_.Body(); }
    void Send();

   private:
    TROEventWriter& writer_;
    TROGuid sender_;
    TROMessageBuilder builder_;
  };

 private:
  IROEventRepository& repository_;
};

// Base of the generated invokers.
class TROEventInvoker {
 public:
  virtual ~TROEventInvoker() = default;
  // Runs the Invoke_ method of EventName (name compared ignoring case): reads the parameters
  // from Message, calls the event on Target and frees what it read after the call, also when
  // the call throws. Returns false when the sink has no such event.
  virtual bool Invoke(std::string_view EventName, TROSerializer& Message, IROEventSink& Target) = 0;
};

// What an event receiver holds: the handler for each sink GUID, and the dispatch of received
// event messages to them.
class TROEventDispatcher {
 public:
  // Handler is borrowed and must stay alive until it is unregistered.
  void RegisterEventHandler(const TROGuid& Sink, IROEventSink& Handler);
  void UnregisterEventHandler(const TROGuid& Sink);

  // Takes one event message apart and calls its handler. Returns false when the event is dropped:
  // no invoker registered for the sink name, no handler for the sink, or no such event. Decoding
  // errors and what the handler throws reach the caller.
  bool Dispatch(std::span<const std::uint8_t> EventMessage, const TROReaderLimits& Limits = {});

 private:
  std::map<TROGuid, IROEventSink*> handlers_;
};

}  // namespace kivo::remoting

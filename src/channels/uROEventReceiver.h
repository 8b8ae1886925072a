#pragma once
// The event receiver: announces which event sinks a client handles, fetches the events the server
// keeps for it and hands each to the handler registered for its sink, on the process's main
// thread.
//
// Over HTTP and TCP it polls "GetEventsData" on its service every Interval on a thread of its own;
// over SuperTCP the channel delivers events as the server pushes them, and the receiver polls
// only once after every (re)connection, to collect what was kept while the client had no
// connection. Events go to the main thread through the synchronizer (the host's call queue); each
// runs there through the sink's invoker, which frees what it read after the handler returns.
//
// The server calls (docs/wire.md, "Events"): "RegisterEventClient" and "UnregisterEventClient"
// with the comma-separated sink names, "GetEventsData" returning the pending event messages; the
// client is the message's client ID.
//
// A busy main thread holds up at most a bounded queue of events (SetQueueLimits).
//
// Threads: every method may be called from any thread, also from inside an event handler.
// Stopping is prompt: Deactivate never waits out a poll interval.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/uROTransportChannel.h"
#include "remoting/uROBinMessage.h"
#include "remoting/uROEvents.h"

namespace kivo::channels {

// Runs a call on the process's main thread (for example TServiceHost::Queue).
using TROMainThreadQueue = std::function<void(std::function<void()>)>;

struct TROEventSinkRef {
  std::string Name;      // the sink name, as event messages carry it ("FaxClientEvt")
  remoting::TROGuid ID;  // the sink interface's GUID, which keys the handler
};

class TROEventReceiver final {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{13000};
  static constexpr const char* kDefaultServiceName = "FaxClientSvc";
  // The library literal of the event calls.
  static constexpr const char* kLibrary = "KIVOServerFaxClientLib";

  TROEventReceiver();
  ~TROEventReceiver();
  TROEventReceiver(const TROEventReceiver&) = delete;
  TROEventReceiver& operator=(const TROEventReceiver&) = delete;

  // Both borrowed: they must outlive the receiver, or be replaced before they go.
  void SetChannel(remoting::IROTransportChannel* channel);
  remoting::IROTransportChannel* Channel() const;
  void SetMessage(remoting::TROBinMessage* message);

  std::string ServiceName() const;
  void SetServiceName(std::string name);
  std::chrono::milliseconds Interval() const;
  void SetInterval(std::chrono::milliseconds interval);
  // Without a synchronizer events run on the receiver's own thread (or the channel's).
  void SetSynchronizer(TROMainThreadQueue queue);
  // Failures of polls and of event handlers; by default they are logged.
  void SetOnError(std::function<void(const std::exception&)> handler);
  // How many events (and bytes of them) may wait for the main thread at a time (default 1000 and
  // 32 MiB; one event always fits). When they are reached, polling waits until the main thread
  // has run some (the server keeps the rest), and events pushed over SuperTCP are dropped and
  // counted, never queued without bound.
  void SetQueueLimits(std::size_t events, std::size_t bytes);
  std::uint64_t DroppedEvents() const;

  // Registers handler for every sink (borrowed until unregistered), tells the server in one
  // RegisterEventClient call and activates the receiver. A failed call raises and registers
  // nothing.
  void RegisterEventHandlers(const std::vector<TROEventSinkRef>& sinks,
                             remoting::IROEventSink& handler);
  // Removes the handlers and tells the server (UnregisterEventClient). The handlers are removed
  // also when the call fails; the failure is raised afterwards.
  void UnregisterEventHandlers(const std::vector<TROEventSinkRef>& sinks);

  void Activate();
  // Stops polling (and the SuperTCP delivery) at once; events already handed to the main thread
  // but not yet run are dropped.
  void Deactivate();
  bool Active() const;

  // Asks the poll thread for a poll now (used after a SuperTCP reconnection, and by tests).
  void PollNow();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kivo::channels

#include "channels/uROEventReceiver.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "channels/uROSuperTCPChannel.h"
#include "foundation/uKIVOLogger.h"

namespace kivo::channels {

using namespace kivo::remoting;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

using Clock = std::chrono::steady_clock;

std::string JoinNames(const std::vector<TROEventSinkRef>& sinks) {
  std::string names;
  for (const auto& s : sinks) names += (names.empty() ? "" : ",") + s.Name;
  return names;
}

}  // namespace

struct TROEventReceiver::State : std::enable_shared_from_this<State> {
  // Everything below but the dispatcher. The SuperTCP channel's handlers are installed and
  // cleared under it, so a stop and a start on two threads take turns; the channel's own lock is
  // taken inside this one, never around it (the channel calls its handlers without its lock).
  mutable std::mutex mutex;
  std::condition_variable cv;
  IROTransportChannel* channel = nullptr;
  TROBinMessage* message = nullptr;
  std::string service = kDefaultServiceName;
  std::chrono::milliseconds interval = kDefaultInterval;
  TROMainThreadQueue queue;
  std::function<void(const std::exception&)> onError;
  bool active = false;
  bool stop = false;
  bool pollRequested = false;
  std::uint64_t generation = 0;  // raised by every deactivation: older events are dropped
  // Events handed to the main thread and not yet run, of the current activation.
  struct Queued {
    std::size_t events = 0, bytes = 0;
  };
  std::shared_ptr<Queued> queued = std::make_shared<Queued>();
  std::size_t maxQueued = 1000;
  std::size_t maxQueuedBytes = 32u << 20;
  std::uint64_t dropped = 0;
  std::uint64_t droppedInARow = 0;
  std::thread thread;
  TROSuperTCPChannel* pushChannel = nullptr;

  // Taken while an event runs and while handlers change, so that no handler runs after it was
  // unregistered. Recursive: a handler may unregister (ServerShutdownNow does).
  std::recursive_mutex dispatchMutex;
  TROEventDispatcher dispatcher;

  void ReportError(const std::exception& e) {
    std::function<void(const std::exception&)> handler;
    {
      std::lock_guard lock(mutex);
      handler = onError;
    }
    if (handler)
      handler(e);
    else
      KIVOLog().SendException("TROEventReceiver", e);
  }

  // One call of the event service: names, body writer, reply reader.
  void Call(const std::string& operation, const std::function<void(TROSerializer&)>& write,
            const std::function<void(TROSerializer&)>& read) {
    IROTransportChannel* ch;
    TROBinMessage* msg;
    std::string svc;
    {
      std::lock_guard lock(mutex);
      ch = channel;
      msg = message;
      svc = service;
    }
    if (!ch || !msg) throw Exception("The event receiver has no channel or message");
    const TROMessageNames names{kLibrary, svc, operation};
    TROMessageBuilder builder(TROMessageType::Message, msg->ClientID(), names);
    if (write) write(builder.Body());
    const TROBytes request = builder.Finish(msg->UseCompression);
    const TROBytes reply = ch->Dispatch(std::span<const std::uint8_t>(request));
    TRODecodedMessage decoded = DecodeMessage(reply, msg->Limits);
    TROBinaryReader reader(decoded.Body, msg->Limits);
    if (decoded.Type == TROMessageType::Exception) RaiseServerException(reader);
    if (decoded.Type != TROMessageType::Message || !(decoded.Names == names))
      throw EROStreamError("The reply does not answer " + svc + "." + operation);
    if (read) read(reader);
  }

  // Hands one event to the main thread. When the queue is full a poll (mayWait) waits for room;
  // a pushed event, whose delivery must not hold up the channel, is dropped and counted.
  void Deliver(TROBytes event, std::uint64_t gen, bool mayWait) {
    TROMainThreadQueue q;
    TROReaderLimits limits;
    std::shared_ptr<Queued> count;
    const std::size_t size = event.size();
    {
      std::unique_lock lock(mutex);
      if (!active || generation != gen) return;
      q = queue;
      if (message) limits = message->Limits;
      if (q) {
        count = queued;
        auto fits = [&] {
          return count->events == 0 ||
                 (count->events < maxQueued && count->bytes + size <= maxQueuedBytes);
        };
        if (!fits()) {
          if (!mayWait) {
            ++dropped;
            if (droppedInARow++ == 0)
              KIVOLog().SendWarning(
                  "The main thread is busy and the event queue is full: pushed events are "
                  "dropped");
            return;
          }
          cv.wait(lock, [&] { return stop || generation != gen || fits(); });
          if (stop || generation != gen) return;
        }
        if (droppedInARow > 0) {
          KIVOLog().SendWarning(std::to_string(droppedInARow) +
                                " pushed event(s) were dropped while the event queue was full");
          droppedInARow = 0;
        }
        ++count->events;
        count->bytes += size;
      }
    }
    auto run = [self = shared_from_this(), event = std::move(event), gen, limits, count, size] {
      struct Release {
        State& s;
        const std::shared_ptr<Queued>& c;
        std::size_t n;
        ~Release() {
          if (!c) return;
          std::lock_guard lock(s.mutex);
          --c->events;
          c->bytes -= n;
          s.cv.notify_all();
        }
      } release{*self, count, size};
      std::lock_guard d(self->dispatchMutex);
      {
        std::lock_guard lock(self->mutex);
        if (!self->active || self->generation != gen) return;
      }
      try {
        self->dispatcher.Dispatch(event, limits);
      } catch (const std::exception& e) {
        self->ReportError(e);
      }
    };
    if (q)
      q(std::move(run));
    else
      run();
  }

  void Poll(std::uint64_t gen) {
    std::unique_ptr<TROBinaryMemoryStream> data;
    TROReaderLimits limits;
    {
      std::lock_guard lock(mutex);
      if (message) limits = message->Limits;
    }
    Call("GetEventsData", nullptr, [&](TROSerializer& r) { data = r.ReadBinary("Result"); });
    if (!data) return;
    // The pending event messages, each after its 32-bit length.
    const auto& bytes = data->Bytes();
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      if (bytes.size() - pos < 4) throw EROStreamError("Stream read error: Message truncated");
      std::uint32_t n = 0;
      for (int i = 3; i >= 0; --i) n = (n << 8) | bytes[pos + i];
      pos += 4;
      if (n > bytes.size() - pos || n > limits.MaxMessageSize)
        throw EROStreamError("Stream read error: Invalid string length \"" + std::to_string(n) +
                             "\"");
      Deliver(TROBytes(bytes.begin() + pos, bytes.begin() + pos + n), gen, true);
      pos += n;
    }
  }

  // The thread of one activation: it ends with that activation. Its end is told by the
  // generation, which every stop raises, never by `stop` alone: a start on another thread may
  // clear `stop` for its own activation before this thread has seen it set.
  void Run(std::uint64_t gen, bool pushed) {
    std::unique_lock lock(mutex);
    auto next = Clock::now();
    const auto ended = [&] { return stop || generation != gen; };
    while (!ended()) {
      if (!pollRequested) {
        if (pushed)
          cv.wait(lock, [&] { return ended() || pollRequested; });
        else
          cv.wait_until(lock, next, [&] { return ended() || pollRequested; });
      }
      if (ended()) break;
      if (!pollRequested && Clock::now() < next) continue;
      pollRequested = false;
      lock.unlock();
      try {
        Poll(gen);
      } catch (const std::exception& e) {
        ReportError(e);
      }
      lock.lock();
      next = Clock::now() + interval;
    }
  }
};

TROEventReceiver::TROEventReceiver() : state_(std::make_shared<State>()) {}

TROEventReceiver::~TROEventReceiver() {
  Deactivate();
}

void TROEventReceiver::SetChannel(IROTransportChannel* channel) {
  std::lock_guard lock(state_->mutex);
  state_->channel = channel;
}
IROTransportChannel* TROEventReceiver::Channel() const {
  std::lock_guard lock(state_->mutex);
  return state_->channel;
}
void TROEventReceiver::SetMessage(TROBinMessage* message) {
  std::lock_guard lock(state_->mutex);
  state_->message = message;
}
std::string TROEventReceiver::ServiceName() const {
  std::lock_guard lock(state_->mutex);
  return state_->service;
}
void TROEventReceiver::SetServiceName(std::string name) {
  std::lock_guard lock(state_->mutex);
  state_->service = std::move(name);
}
std::chrono::milliseconds TROEventReceiver::Interval() const {
  std::lock_guard lock(state_->mutex);
  return state_->interval;
}
void TROEventReceiver::SetInterval(std::chrono::milliseconds interval) {
  std::lock_guard lock(state_->mutex);
  state_->interval = interval;
  state_->cv.notify_all();
}
void TROEventReceiver::SetSynchronizer(TROMainThreadQueue queue) {
  std::lock_guard lock(state_->mutex);
  state_->queue = std::move(queue);
}
void TROEventReceiver::SetOnError(std::function<void(const std::exception&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->onError = std::move(handler);
}

void TROEventReceiver::SetQueueLimits(std::size_t events, std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->maxQueued = events;
  state_->maxQueuedBytes = bytes;
  state_->cv.notify_all();
}
std::uint64_t TROEventReceiver::DroppedEvents() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

void TROEventReceiver::RegisterEventHandlers(const std::vector<TROEventSinkRef>& sinks,
                                             IROEventSink& handler) {
  const std::string names = JoinNames(sinks);
  state_->Call(
      "RegisterEventClient", [&](TROSerializer& w) { w.WriteAnsiString("EventTypes", names); },
      nullptr);
  {
    std::lock_guard d(state_->dispatchMutex);
    for (const auto& s : sinks) state_->dispatcher.RegisterEventHandler(s.ID, handler);
  }
  Activate();
}

void TROEventReceiver::UnregisterEventHandlers(const std::vector<TROEventSinkRef>& sinks) {
  {
    std::lock_guard d(state_->dispatchMutex);
    for (const auto& s : sinks) state_->dispatcher.UnregisterEventHandler(s.ID);
  }
  const std::string names = JoinNames(sinks);
  state_->Call(
      "UnregisterEventClient", [&](TROSerializer& w) { w.WriteAnsiString("EventTypes", names); },
      nullptr);
}

void TROEventReceiver::Activate() {
  std::thread previous;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->active) return;
    previous = std::move(state_->thread);
  }
  // A thread of an earlier activation that stopped itself from its own handler.
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id())
      previous.detach();
    else
      previous.join();
  }
  std::lock_guard lock(state_->mutex);
  if (state_->active) return;
  State& s = *state_;
  s.active = true;
  s.stop = false;
  s.queued = std::make_shared<State::Queued>();
  s.pollRequested = true;  // collect what is waiting at once
  const std::uint64_t gen = ++s.generation;
  s.pushChannel = dynamic_cast<TROSuperTCPChannel*>(s.channel);
  if (s.pushChannel) {
    std::weak_ptr<State> weak = state_;
    s.pushChannel->SetOnEvent([weak, gen](std::string event) {
      if (auto self = weak.lock()) self->Deliver(TROBytes(event.begin(), event.end()), gen, false);
    });
    s.pushChannel->SetOnConnected([weak] {
      if (auto self = weak.lock()) {
        std::lock_guard l(self->mutex);
        self->pollRequested = true;
        self->cv.notify_all();
      }
    });
    s.pushChannel->SetActive(true);
  }
  s.thread = std::thread(
      [self = state_, gen, pushed = s.pushChannel != nullptr] { self->Run(gen, pushed); });
}

void TROEventReceiver::Deactivate() {
  std::thread t;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->active) return;
    State& s = *state_;
    s.active = false;
    s.stop = true;
    ++s.generation;
    t = std::move(s.thread);
    // Under the lock, as Activate installs them: let go first, a start on another thread could
    // install its own in between, and this stop would clear them while the receiver is active.
    if (s.pushChannel) {
      s.pushChannel->SetOnEvent(nullptr);
      s.pushChannel->SetOnConnected(nullptr);
      s.pushChannel = nullptr;
    }
    s.cv.notify_all();
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // deactivated from an event handler on the receiver's own thread
    else
      t.join();
  }
}

bool TROEventReceiver::Active() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

void TROEventReceiver::PollNow() {
  std::lock_guard lock(state_->mutex);
  state_->pollRequested = true;
  state_->cv.notify_all();
}

}  // namespace kivo::channels

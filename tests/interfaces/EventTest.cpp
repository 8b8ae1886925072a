// Events: the writer's event message, written by hand, and its dispatch to a handler.
#include "UnitsFixture.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

class Events : public UnitsTest {};

// Repository stub that keeps the arguments of the last StoreEventData call, so the test can
// compare the event bytes, the sender and the session list that the writer produced; each call
// overwrites the previous values.
class TRepository final : public IROEventRepository {
 public:
  void StoreEventData(const TROGuid& Sender, TROBytes EventMessage, const std::string& SessionList,
                      bool ExcludeSessionList, bool ExcludeSender) override {
    sender = Sender;
    message = std::move(EventMessage);
    sessions = SessionList;
    excludeList = ExcludeSessionList;
    excludeSender = ExcludeSender;
  }
  TROGuid sender;
  TROBytes message;
  std::string sessions;
  bool excludeList = false, excludeSender = false;
};

class THandler final : public IKIVOTestEvt {
 public:
  void Changed(const TTestPerson* Person, std::int32_t Count) override {
    prefix = Person ? Person->NamePrefix() : "<none>";
    count = Count;
    if (Count < 0) throw std::runtime_error("handler failed");
  }
  void Ping() override { ++pings; }
  std::string prefix;
  int count = 0, pings = 0;
};

// Expected names and body of a Changed event for the person prefixed "Dr" with count 3, the call
// made in the writer test. The same bytes serve as the writer's expected output and as the
// dispatcher's input, so the two tests agree on one wire form.
const char* kChanged = R"(0b000000 "KIVOTestLib" 0b000000 "KIVOTestEvt" 07000000 "Changed"
    01 0b000000 "TTestPerson" 02000000 4400 7200 00000000 00000000   # Person
    03000000                                                         # Count
)";

TEST_F(Events, WriterBuildsTheEventMessage) {
  TRepository repo;
  // The writer class is looked up by the sink's interface ID and built over the repository, which
  // receives every event the writer produces.
  auto writer = FindEventWriterClass(IKIVOTestEvt::IID)(repo);
  auto* w = dynamic_cast<IKIVOTestEvt_Writer*>(writer.get());
  ASSERT_NE(w, nullptr);
  // The two sessions must reach the repository joined with a comma, as "A,B".
  writer->SessionList = {"A", "B"};
  TTestPerson person;
  person.SetNamePrefix("Dr");
  w->Changed(kClient, &person, 3);
  EXPECT_EQ(ToHex(repo.message), ToHex(Concat({Header(2), Fx(kChanged)})));
  EXPECT_EQ(repo.sender, kClient);
  EXPECT_EQ(repo.sessions, "A,B");
}

TEST_F(Events, DispatchCallsTheHandlerOrDropsTheEvent) {
  THandler handler;
  TROEventDispatcher dispatcher;
  dispatcher.RegisterEventHandler(IKIVOTestEvt::IID, handler);

  // Header(2) marks the message as an event. Dispatch returns true once a registered handler has
  // been called with the decoded parameters.
  EXPECT_TRUE(dispatcher.Dispatch(Concat({Header(2), Fx(kChanged)})));
  EXPECT_EQ(handler.prefix, "Dr");
  EXPECT_EQ(handler.count, 3);
  // The lowercase "ping" still reaches Ping, so event names are matched without regard to case.
  EXPECT_TRUE(dispatcher.Dispatch(
      Concat({Header(2), Fx(R"(0b000000 "KIVOTestLib" 0b000000 "KIVOTestEvt" 04000000 "ping")")})));
  EXPECT_EQ(handler.pings, 1);

  struct Case {
    const char* name;
    const char* names;
  };
  // Each message must make Dispatch return false: an unknown event name, a sink name with no
  // invoker, and a registered sink with no handler. The pings check after the loop shows the
  // handler was never called.
  const Case dropped[] = {
      {"unknown event", R"(0b000000 "KIVOTestLib" 0b000000 "KIVOTestEvt" 04000000 "Pong")"},
      {"sink without invoker", R"(0b000000 "KIVOTestLib" 07000000 "NoSuchE" 04000000 "Ping")"},
      {"sink without handler",
       R"(16000000 "KIVOServerFaxClientLib" 10000000 "KIVOFaxClientEvt" 09000000 "CancelFax"
          01000000 "F")"},
  };
  for (const auto& c : dropped) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(dispatcher.Dispatch(Concat({Header(2), Fx(c.names)})));
  }
  EXPECT_EQ(handler.pings, 1);
}

TEST_F(Events, HandlerExceptionsReachTheReceiverAndTargetsAreChecked) {
  THandler handler;
  TROEventDispatcher dispatcher;
  dispatcher.RegisterEventHandler(IKIVOTestEvt::IID, handler);
  // Count -1 makes the handler throw; the record read for it is freed all the same (the
  // sanitizer build checks for the leak).
  const auto failing = Concat({Header(2), Fx(R"(0b000000 "KIVOTestLib" 0b000000 "KIVOTestEvt"
      07000000 "Changed" 01 0b000000 "TTestPerson" 00000000 00000000 00000000 ffffffff)")});
  // The handler's exception leaves Dispatch unchanged instead of becoming a false result; count -1
  // shows the handler ran before it threw.
  EXPECT_THROW(dispatcher.Dispatch(failing), std::runtime_error);
  EXPECT_EQ(handler.count, -1);

  // A handler registered for a sink it does not implement fails in the cast.
  class TOther final : public IROEventSink {
  } other;
  // The next dispatch uses this second registration under the same interface ID. The type does not
  // implement IKIVOTestEvt, so the invoker's cast fails with EROInterfaceNotSupported.
  dispatcher.RegisterEventHandler(IKIVOTestEvt::IID, other);
  EXPECT_THROW(dispatcher.Dispatch(Concat({Header(2), Fx(kChanged)})), EROInterfaceNotSupported);
  // A request is not an event.
  EXPECT_THROW(dispatcher.Dispatch(Concat({Header(0), Fx(kChanged)})), EROStreamError);
}

}  // namespace

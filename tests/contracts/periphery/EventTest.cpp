// The periphery's event sinks, chat and long-process status: messages built by the server-side
// writers name the library, sink and event; the client's dispatch reads them into the handler,
// frees the record it read after the handler (also when the handler throws), and drops events it
// does not know.
#include <functional>
#include <stdexcept>

#include "PeripheryFixture.h"
#include "remoting/uROEvents.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

// Records that count their destructions, so that the test sees when the invoker frees them.
// They arrive where their parent is declared, as derived records may.
int gFreed = 0;
// Counted long-process status record. It reports its own type info so a stream can name it where a
// TKIVOLongProcessStatus is declared. Its destructor increments gFreed, so each record the
// dispatcher frees raises the count by one.
class TCountedStatus final : public TKIVOLongProcessStatus {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
  ~TCountedStatus() override { ++gFreed; }
};
// The parent pointer to TKIVOLongProcessStatus::ClassInfo is what places this class among the
// declared record's descendants, and the factory lets the reader create it from its class name.
const TROTypeInfo TCountedStatus::ClassInfo{"TCountedStatus", &TKIVOLongProcessStatus::ClassInfo,
                                            &TROCreateInstance<TCountedStatus>,
                                            TROTypeKind::Record};
// Counted chat message record, built the same way as TCountedStatus but descending from
// TKIVOChatMsgReceive.
class TCountedMsg final : public TKIVOChatMsgReceive {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
  ~TCountedMsg() override { ++gFreed; }
};
const TROTypeInfo TCountedMsg::ClassInfo{"TCountedMsg", &TKIVOChatMsgReceive::ClassInfo,
                                         &TROCreateInstance<TCountedMsg>, TROTypeKind::Record};

// One handler implements all three sink interfaces, so a single object registered under three IDs
// receives every event. Each method turns its arguments into one line of text and passes it to
// Seen; enum arguments are written as their integer values.
class THandler final : public IKIVOChatEvt,
                       public IKIVOLongProcessStatusSpecificEvt,
                       public IKIVOLongProcessStatusAllEvt {
 public:
  void ReceiveMsg(const TKIVOChatMsgReceive* Msg) override {
    Seen("ReceiveMsg " + Msg->FromUser().UserName() + ": " + Msg->Msg());
  }
  void UserStatusChange(std::int32_t UserID, TKIVOChatUserStatus Status) override {
    Seen("UserStatusChange " + std::to_string(UserID) + " " +
         std::to_string(static_cast<int>(Status)));
  }
  void UserActionChange(std::int32_t FromUserID, TKIVOChatUserAction Action) override {
    Seen("UserActionChange " + std::to_string(FromUserID) + " " +
         std::to_string(static_cast<int>(Action)));
  }
  void UserGroupChange(std::int32_t UserID, const std::string& GroupID) override {
    Seen("UserGroupChange " + std::to_string(UserID) + " " + GroupID);
  }
  void GroupModified(const std::string& GroupID, const std::string& GroupName) override {
    Seen("GroupModified " + GroupID + " " + GroupName);
  }
  void GroupDeleted(const std::string& GroupID) override { Seen("GroupDeleted " + GroupID); }
  void SpecificStatusChanged(const TKIVOLongProcessStatus* Status) override {
    Seen("SpecificStatusChanged " + Status->ProcessID());
  }
  void AllStatusChanged(const TKIVOLongProcessStatus* Status) override {
    Seen("AllStatusChanged " + Status->ProcessID() + " " +
         std::to_string(static_cast<int>(Status->State())));
  }

  // Seen stores the text and takes a snapshot of gFreed before it may throw. Because of this,
  // freedDuringCall is set even when the handler fails, which lets the test compare the free count
  // during the call with the count after it.
  void Seen(const std::string& what) {
    seen = what;
    freedDuringCall = gFreed;
    if (fail) throw std::runtime_error("handler failed");
  }
  std::string seen;
  // -1 means no handler method has run yet.
  int freedDuringCall = -1;
  bool fail = false;
};

// Repository that keeps only the last stored message and ignores the other arguments. A second
// send overwrites the first, so each message must be checked and dispatched before the next send.
struct TRepository final : IROEventRepository {
  void StoreEventData(const TROGuid&, TROBytes EventMessage, const std::string&, bool,
                      bool) override {
    stored = std::move(EventMessage);
  }
  TROBytes stored;
};

class Events : public PeripheryTest {
 protected:
  // The counted classes are registered so that streams naming them resolve to these classes.
  // gFreed is reset for each test, and the one handler is registered for all three sink IDs.
  void SetUp() override {
    PeripheryTest::SetUp();
    RegisterROClass(TCountedStatus::ClassInfo);
    RegisterROClass(TCountedMsg::ClassInfo);
    gFreed = 0;
    dispatcher.RegisterEventHandler(IKIVOChatEvt::IID, handler);
    dispatcher.RegisterEventHandler(IKIVOLongProcessStatusSpecificEvt::IID, handler);
    dispatcher.RegisterEventHandler(IKIVOLongProcessStatusAllEvt::IID, handler);
  }
  // Unregisters in the reverse order of SetUp and only then tears down the base fixture.
  void TearDown() override {
    UnregisterROClass(TCountedMsg::ClassInfo);
    UnregisterROClass(TCountedStatus::ClassInfo);
    PeripheryTest::TearDown();
  }
  // Builds the writer registered for the sink's ID over the repository and keeps ownership of it
  // in writers, so the returned reference lives as long as the fixture. It throws logic_error if
  // the writer is not of type W.
  template <class W>
  W& Writer(const TROGuid& sink) {
    writers.push_back(FindEventWriterClass(sink)(repository));
    auto* w = dynamic_cast<W*>(writers.back().get());
    if (!w) throw std::logic_error("no writer");
    return *w;
  }
  THandler handler;
  TROEventDispatcher dispatcher;
  TRepository repository;
  // Because each writer is held by unique_ptr, it keeps its address when the vector grows, so
  // references returned earlier by Writer stay valid.
  std::vector<std::unique_ptr<TROEventWriter>> writers;
};

// Each case sends through a writer, checks the library, sink and event names in the stored
// message, dispatches that same message, and compares the text the handler recorded.
TEST_F(Events, EveryEventReachesTheHandlerUnderItsLibraryAndSink) {
  auto& chat = Writer<IKIVOChatEvt_Writer>(IKIVOChatEvt::IID);
  auto& specific =
      Writer<IKIVOLongProcessStatusSpecificEvt_Writer>(IKIVOLongProcessStatusSpecificEvt::IID);
  auto& all = Writer<IKIVOLongProcessStatusAllEvt_Writer>(IKIVOLongProcessStatusAllEvt::IID);
  TKIVOChatMsgReceive msg;
  msg.FromUser().SetUserName("ann");
  msg.SetMsg("hi");
  TKIVOLongProcessStatus status;
  status.SetProcessID("P7");
  status.SetState(TKIVOLongProcessState::lpsComplete);

  // Pairs the send action with the message names the writer must produce and the text the handler
  // must record.
  struct Case {
    std::function<void()> send;
    TROMessageNames names;
    std::string seen;
  };
  const std::string chatLib = "KIVOServerChatLib", lpLib = "KIVOServerLongProcessQueueLib";
  // For example, UserStatusChange(kClient, 4, cusOffline) must be stored under the chat library
  // and KIVOChatEvt, and the handler must record "UserStatusChange 4 2", where 2 is cusOffline's
  // integer value as this test expects it.
  const Case cases[] = {
      {[&] { chat.ReceiveMsg(kClient, &msg); },
       {chatLib, "KIVOChatEvt", "ReceiveMsg"},
       "ReceiveMsg ann: hi"},
      {[&] { chat.UserStatusChange(kClient, 4, TKIVOChatUserStatus::cusOffline); },
       {chatLib, "KIVOChatEvt", "UserStatusChange"},
       "UserStatusChange 4 2"},
      {[&] { chat.UserActionChange(kClient, 5, TKIVOChatUserAction::cuaTyping); },
       {chatLib, "KIVOChatEvt", "UserActionChange"},
       "UserActionChange 5 1"},
      {[&] { chat.UserGroupChange(kClient, 6, "G"); },
       {chatLib, "KIVOChatEvt", "UserGroupChange"},
       "UserGroupChange 6 G"},
      {[&] { chat.GroupModified(kClient, "G", "Staff"); },
       {chatLib, "KIVOChatEvt", "GroupModified"},
       "GroupModified G Staff"},
      {[&] { chat.GroupDeleted(kClient, "G"); },
       {chatLib, "KIVOChatEvt", "GroupDeleted"},
       "GroupDeleted G"},
      {[&] { specific.SpecificStatusChanged(kClient, &status); },
       {lpLib, "KIVOLongProcessStatusSpecificEvt", "SpecificStatusChanged"},
       "SpecificStatusChanged P7"},
      {[&] { all.AllStatusChanged(kClient, &status); },
       {lpLib, "KIVOLongProcessStatusAllEvt", "AllStatusChanged"},
       "AllStatusChanged P7 2"},
  };
  // The message is dispatched right after its send because the repository keeps only the latest
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    c.send();
    EXPECT_EQ(NamesOf(repository.stored), c.names);
    EXPECT_TRUE(dispatcher.Dispatch(repository.stored));
    EXPECT_EQ(handler.seen, c.seen);
  }
  // The chat message as the server library writes it: 8-bit texts, the user record present.
  chat.ReceiveMsg(kClient, &msg);
  // The body is compared as hex text, so a mismatch shows up as readable bytes.
  EXPECT_EQ(ToHex(BodyOf(repository.stored)),
            ToHex(Concat({Fx("01"), Text("TKIVOChatMsgReceive"), Text(""), Fx("01"),
                          Text("TKIVOChatUser"), Fx("00000000 00000000 00000000 00000000"),
                          Text("ann"), Fx("00000000"), Text("hi")})));
}

// Checks that the dispatcher frees the record it read only after the handler returns, and also
// when the handler throws.
TEST_F(Events, TheRecordReadIsFreedAfterTheHandlerAlsoWhenItThrows) {
  // Each status event and the chat message carry a record; the counted classes stand in.
  const TROBytes counted[] = {
      Concat({Header(2),
              Names("KIVOServerLongProcessQueueLib", "KIVOLongProcessStatusAllEvt",
                    "AllStatusChanged"),
              Fx("01"), Text("TCountedStatus"), Fx(std::string(52 * 2, '0'))}),
      Concat({Header(2),
              Names("KIVOServerLongProcessQueueLib", "KIVOLongProcessStatusSpecificEvt",
                    "SpecificStatusChanged"),
              Fx("01"), Text("TCountedStatus"), Fx(std::string(52 * 2, '0'))}),
      Concat({Header(2), Names("KIVOServerChatLib", "KIVOChatEvt", "ReceiveMsg"), Fx("01"),
              Text("TCountedMsg"), Fx("00000000 00"), Fx("00000000")}),  // FromUser absent
  };
  // The first pass runs the three events with a handler that returns, where Dispatch must return
  // true. The second pass runs them again with a throwing handler, where the runtime_error must
  // reach the caller.
  for (bool fail : {false, true}) {
    for (const auto& event : counted) {
      SCOPED_TRACE(ToHex(event).substr(0, 200));
      // Each event frees exactly one record, so before is 0, 1 and 2 in the first pass and 3, 4
      // and 5 in the second.
      const int before = gFreed;
      handler.fail = fail;
      if (fail) {
        EXPECT_THROW(dispatcher.Dispatch(event), std::runtime_error);
      } else {
        EXPECT_TRUE(dispatcher.Dispatch(event));
      }
      EXPECT_EQ(handler.freedDuringCall, before);  // alive while the handler runs
      EXPECT_EQ(gFreed, before + 1);               // freed when it returned or threw
    }
  }
}

// Covers an unknown event on the chat sink, an unknown event on the all-status sink, and an
// unknown sink name with a known event name.
TEST_F(Events, UnknownEventsAreDropped) {
  for (const auto& names :
       {Names("KIVOServerChatLib", "KIVOChatEvt", "UserWaved"),
        Names("KIVOServerLongProcessQueueLib", "KIVOLongProcessStatusAllEvt", "Paused"),
        Names("KIVOServerLongProcessQueueLib", "KIVOLongProcessStatusUnknownEvt",
              "AllStatusChanged")}) {
    // Each message holds only a header and names. Dispatch must return false for it rather than
    // call the handler.
    EXPECT_FALSE(dispatcher.Dispatch(Concat({Header(2), names})));
  }
  EXPECT_EQ(handler.seen, "");
}

}  // namespace

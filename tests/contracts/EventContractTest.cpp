// The two sinks the fax client handles, "FaxClientEvt" and "KIVOGeneralServerEvt": event
// messages written by hand, decoded by the registered invokers and delivered to a handler; the
// records read for an event live only during the handler's call.
#include <stdexcept>

#include "ContractsFixture.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

class Events : public ContractsTest {};

// A TFax that counts its destructions, so that the test sees when the invoker frees it. It
// arrives where TFax is declared, as a derived record may.
int gFaxesFreed = 0;
class TCountedFax final : public TFax {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
  ~TCountedFax() override { ++gFaxesFreed; }
};
const TROTypeInfo TCountedFax::ClassInfo{"TCountedFax", &TFax::ClassInfo,
                                         &TROCreateInstance<TCountedFax>, TROTypeKind::Record};

class THandler final : public IFaxClientEvt, public IKIVOGeneralServerEvt {
 public:
  void SendFax(const TFax* Fax) override {
    freedDuringCall = gFaxesFreed;
    ASSERT_NE(Fax, nullptr);
    faxID = Fax->FaxID();
    phone = Fax->PhoneNumber();
    pages = Fax->Pages();
    errors = Fax->Errors();
    data = Fax->FaxData().Bytes();
    if (pages < 0) throw std::runtime_error("handler failed");
  }
  void ConfigurationChanged() override { calls += "ConfigurationChanged;"; }
  void ServerShutdownWarning(std::int32_t MinutesUntil) override {
    calls += "ServerShutdownWarning " + std::to_string(MinutesUntil) + ";";
  }
  void ServerShutdownNow() override { calls += "ServerShutdownNow;"; }
  void ServerShutdownCanceled() override { calls += "ServerShutdownCanceled;"; }
  void ServerShutdownInitiated() override { calls += "ServerShutdownInitiated;"; }

  std::string faxID, phone, calls;
  std::int32_t pages = 0;
  bool errors = false;
  std::vector<std::uint8_t> data{0xFF};
  int freedDuringCall = -1;
};

const char* kSendFax = R"(0b000000 "CVSvrDocMan" 0c000000 "FaxClientEvt" 07000000 "SendFax")";

// A TFax in name order: Errors, FaxData, FaxID, Pages, PhoneNumber.
TROBytes SendFaxEvent(const char* className, const char* faxData, const char* pages) {
  const std::string name(className);
  TROBytes nameBytes{static_cast<std::uint8_t>(name.size()), 0, 0, 0};
  nameBytes.insert(nameBytes.end(), name.begin(), name.end());
  return Concat({Header(2), Fx(kSendFax), Fx("01"), nameBytes, Fx(R"(
      01000000                  # Errors
    )"),
                 Fx(faxData), Fx(R"(
      02000000 4600 3100        # FaxID "F1"
    )"),
                 Fx(pages), Fx(R"(
      03000000 3500 3500 3500   # PhoneNumber "555"
    )")});
}

class EventsWithCountedFax : public Events {
 protected:
  void SetUp() override {
    Events::SetUp();
    RegisterROClass(TCountedFax::ClassInfo);
    gFaxesFreed = 0;
    dispatcher.RegisterEventHandler(IFaxClientEvt::IID, handler);
    dispatcher.RegisterEventHandler(IKIVOGeneralServerEvt::IID, handler);
  }
  void TearDown() override {
    UnregisterROClass(TCountedFax::ClassInfo);
    Events::TearDown();
  }
  THandler handler;
  TROEventDispatcher dispatcher;
};

TEST_F(EventsWithCountedFax, SendFaxDeliversTheFaxAndFreesItAfterTheHandler) {
  EXPECT_TRUE(dispatcher.Dispatch(SendFaxEvent("TCountedFax", R"(01 03000000 "TIF")", "02000000")));
  EXPECT_EQ(handler.freedDuringCall, 0);  // alive while the handler runs
  EXPECT_EQ(gFaxesFreed, 1);              // freed when it returned
  EXPECT_EQ(handler.faxID, "F1");
  EXPECT_EQ(handler.phone, "555");
  EXPECT_EQ(handler.pages, 2);
  EXPECT_TRUE(handler.errors);
  EXPECT_EQ(handler.data, (std::vector<std::uint8_t>{'T', 'I', 'F'}));

  // The handler throws: the exception reaches the receiver and the fax is freed all the same.
  EXPECT_THROW(dispatcher.Dispatch(SendFaxEvent("TCountedFax", "01 00000000", "ffffffff")),
               std::runtime_error);
  EXPECT_EQ(gFaxesFreed, 2);

  // FaxData absent on the wire: an empty Binary on access.
  EXPECT_TRUE(dispatcher.Dispatch(SendFaxEvent("TFax", "00", "01000000")));
  EXPECT_TRUE(handler.data.empty());
  EXPECT_EQ(handler.pages, 1);
}

TEST_F(EventsWithCountedFax, EventsWithoutRecordsReachTheHandler) {
  struct Case {
    const char* names;
    const char* body;
  };
  const Case cases[] = {
      {R"(0b000000 "CVSvrDocMan" 0c000000 "FaxClientEvt" 14000000 "ConfigurationChanged")", ""},
      {R"(13000000 "KIVOServerSharedLib" 14000000 "KIVOGeneralServerEvt"
          15000000 "ServerShutdownWarning")",
       "05000000"},
      {R"(13000000 "KIVOServerSharedLib" 14000000 "KIVOGeneralServerEvt"
          11000000 "ServerShutdownNow")",
       ""},
      {R"(13000000 "KIVOServerSharedLib" 14000000 "KIVOGeneralServerEvt"
          16000000 "ServerShutdownCanceled")",
       ""},
      {R"(13000000 "KIVOServerSharedLib" 14000000 "KIVOGeneralServerEvt"
          17000000 "ServerShutdownInitiated")",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    EXPECT_TRUE(dispatcher.Dispatch(Concat({Header(2), Fx(c.names), Fx(c.body)})));
  }
  EXPECT_EQ(handler.calls,
            "ConfigurationChanged;ServerShutdownWarning 5;ServerShutdownNow;"
            "ServerShutdownCanceled;ServerShutdownInitiated;");

  // An event name the sink does not have is dropped, the handler untouched.
  const std::string before = handler.calls;
  EXPECT_FALSE(dispatcher.Dispatch(Concat({Header(2), Fx(R"(13000000 "KIVOServerSharedLib"
      14000000 "KIVOGeneralServerEvt" 10000000 "ServerRebootSoon")")})));
  EXPECT_FALSE(dispatcher.Dispatch(Concat(
      {Header(2), Fx(R"(0b000000 "CVSvrDocMan" 0c000000 "FaxClientEvt" 07000000 "Unknown")")})));
  EXPECT_EQ(handler.calls, before);
}

TEST_F(Events, TheServersWriterBuildsWhatTheClientReads) {
  // The server side of "FaxClientEvt": its event message, read back by the client's dispatch.
  struct TRepository final : IROEventRepository {
    void StoreEventData(const TROGuid&, TROBytes EventMessage, const std::string&, bool,
                        bool) override {
      stored = std::move(EventMessage);
    }
    TROBytes stored;
  } repository;
  auto writer = FindEventWriterClass(IFaxClientEvt::IID)(repository);
  auto* w = dynamic_cast<IFaxClientEvt_Writer*>(writer.get());
  ASSERT_NE(w, nullptr);
  TFax fax;
  fax.SetFaxID("F1");
  w->SendFax(kClient, &fax);
  EXPECT_EQ(ToHex(repository.stored), ToHex(Concat({Header(2), Fx(kSendFax), Fx(R"(
      01 04000000 "TFax" 00000000 01 00000000 02000000 4600 3100 00000000 00000000)")})));

  THandler handler;
  TROEventDispatcher dispatcher;
  dispatcher.RegisterEventHandler(IFaxClientEvt::IID, handler);
  EXPECT_TRUE(dispatcher.Dispatch(repository.stored));
  EXPECT_EQ(handler.faxID, "F1");
  EXPECT_TRUE(handler.data.empty());
}

}  // namespace

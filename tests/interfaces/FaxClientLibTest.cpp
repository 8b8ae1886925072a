// The fax client library end to end: whole request and reply messages written by hand, through
// the generated proxies and server invokers over the in-process channel.
#include "UnitsFixture.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

class FaxClientLib : public UnitsTest {};

// The server side used where the reply need not be canned.
class FaxServer final : public IKIVOFaxClientRegisterSvc, public IKIVOFaxClientSvc {
 public:
  std::unique_ptr<TKIVOFaxClientProfile> RegisterClient(const TKIVOFaxClient* FaxClient) override {
    seenClient = FaxClient ? FaxClient->FaxClientID() : "<none>";
    if (!FaxClient) return nullptr;
    auto p = std::make_unique<TKIVOFaxClientProfile>();
    p->SetAllPrefixesLocal(true);
    p->SetAnswerRings(3);
    p->SetDialPrefix("9");
    p->SetEnableSend(true);
    p->SetIncomingUserID(42);
    p->SetLocalAreaCode("555");
    p->SetLocalPrefixes("123 456");
    p->SetStationID("CLINIC");
    p->SetTenDigitDialing(true);
    return p;
  }
  void FaxProgress(const TKIVOFaxProgress*) override {}
  void ReceivedFax(const TKIVOIncomingFax*) override {}
  void SentFax(const TKIVOSentFax* Fax) override { sent = Fax ? Fax->ErrorMsg() : "<none>"; }
  void UnregisterClient() override {}
  // Hands the waiting fax over once. After the move `outgoing` is empty, so a later call returns
  // none.
  std::unique_ptr<TKIVOOutgoingFax> CheckForOutgoing() override { return std::move(outgoing); }
  void StillAlive() override { ++alive; }

  std::string seenClient, sent;
  std::unique_ptr<TKIVOOutgoingFax> outgoing;
  int alive = 0;
};

// Library, service and operation names of RegisterClient. The request and the reply both carry
// them after the header.
const char* kNames = R"(16000000 "KIVOServerFaxClientLib" 18000000 "KIVOFaxClientRegisterSvc"
                        0e000000 "RegisterClient")";

// Reply body for the profile FaxServer builds: a presence byte, the class name, then the fields in
// name order. DialSecurityCode and EnableReceive are never set and travel as their empty values.
const char* kProfileBody = R"(01 15000000 "TKIVOFaxClientProfile"
    01000000                  # AllPrefixesLocal
    03000000                  # AnswerRings
    01000000 "9"              # DialPrefix
    00000000                  # DialSecurityCode
    00000000                  # EnableReceive
    01000000                  # EnableSend
    2a000000                  # IncomingUserID
    03000000 "555"            # LocalAreaCode
    07000000 "123 456"        # LocalPrefixes
    06000000 "CLINIC"         # StationID
    01000000                  # TenDigitDialing
)";

TEST_F(FaxClientLib, RegisterClientRequestAndProfileReply) {
  FaxServer impl;
  // Binds impl to the server under the register service, so requests sent over the in-process
  // channel reach it; service.As then returns the generated proxy.
  TKIVOFaxClientRegisterSvc_Invoker::Register(server, impl);
  auto svc = service.As<IKIVOFaxClientRegisterSvc>();

  TKIVOFaxClient client;
  client.SetComputerName("PC1");
  client.SetDatabaseName("DB");
  client.SetFaxClientID("ABC");
  auto profile = svc->RegisterClient(&client);

  // The request uses header type 0, the same as the reply. The client record carries ComputerName,
  // DatabaseName and FaxClientID in name order, followed by one more field that was never set and
  // is written empty.
  EXPECT_EQ(ToHex(channel.LastRequest()),
            ToHex(Concat({Header(0), Fx(kNames),
                          Fx(R"(01 0e000000 "TKIVOFaxClient" 03000000 "PC1" 02000000 "DB"
                                03000000 "ABC" 00000000)")})));
  EXPECT_EQ(ToHex(channel.LastReply()), ToHex(Concat({Header(0), Fx(kNames), Fx(kProfileBody)})));
  ASSERT_TRUE(profile);
  EXPECT_EQ(impl.seenClient, "ABC");
  EXPECT_EQ(profile->StationID(), "CLINIC");
  EXPECT_TRUE(profile->EnableSend());
  EXPECT_FALSE(profile->EnableReceive());
  EXPECT_EQ(profile->AnswerRings(), 3);
  EXPECT_EQ(profile->LocalPrefixes(), "123 456");
  EXPECT_TRUE(profile->AllPrefixesLocal());
  EXPECT_EQ(profile->LocalAreaCode(), "555");
  EXPECT_EQ(profile->DialPrefix(), "9");
  EXPECT_EQ(profile->IncomingUserID(), 42);
  EXPECT_EQ(profile->DialSecurityCode(), "");
  EXPECT_TRUE(profile->TenDigitDialing());
}

TEST_F(FaxClientLib, CannedProfileReplyIsReadByTheProxy) {
  // With canned set, the channel returns these bytes without calling the server, so only the
  // proxy's reading of a reply is tested.
  canned = Concat({Header(0), Fx(kNames), Fx(kProfileBody)});
  TKIVOFaxClient client;
  auto profile = service.As<IKIVOFaxClientRegisterSvc>()->RegisterClient(&client);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->StationID(), "CLINIC");
  EXPECT_EQ(profile->IncomingUserID(), 42);
}

TEST_F(FaxClientLib, NoneTravelsAsOnePresenceByte) {
  FaxServer impl;
  TKIVOFaxClientRegisterSvc_Invoker::Register(server, impl);
  TKIVOFaxClientSvc_Invoker::Register(server, impl);
  // A record parameter passed as none, and a result of none.
  EXPECT_EQ(service.As<IKIVOFaxClientRegisterSvc>()->RegisterClient(nullptr), nullptr);
  EXPECT_EQ(ToHex(BodyOf(channel.LastRequest())), "00");
  EXPECT_EQ(ToHex(BodyOf(channel.LastReply())), "00");
  EXPECT_EQ(impl.seenClient, "<none>");
  // CheckForOutgoing with nothing waiting.
  EXPECT_EQ(service.As<IKIVOFaxClientSvc>()->CheckForOutgoing(), nullptr);
}

TEST_F(FaxClientLib, OutgoingFaxWithUntouchedArray) {
  FaxServer impl;
  TKIVOFaxClientSvc_Invoker::Register(server, impl);
  // InterestedUserIDs is never touched, yet the reply carries it as a present, empty array, and
  // the client reads it back with a count of 0.
  impl.outgoing = std::make_unique<TKIVOOutgoingFax>();
  impl.outgoing->SetFaxID("F1");
  impl.outgoing->SetFaxNumber("555-1234");
  impl.outgoing->SetFileID("X");
  auto fax = service.As<IKIVOFaxClientSvc>()->CheckForOutgoing();
  EXPECT_EQ(ToHex(BodyOf(channel.LastReply())),
            ToHex(Fx(R"(01 10000000 "TKIVOOutgoingFax" 02000000 "F1" 08000000 "555-1234"
                        01000000 "X" 01 00000000)")));
  ASSERT_TRUE(fax);
  EXPECT_EQ(fax->FaxNumber(), "555-1234");
  EXPECT_EQ(fax->InterestedUserIDs().Count(), 0);
}

TEST_F(FaxClientLib, OperationWithoutParametersSendsAnEmptyBody) {
  FaxServer impl;
  TKIVOFaxClientSvc_Invoker::Register(server, impl);
  // StillAlive has no parameters and no result. The request is only the header and the names, and
  // the reply body is empty.
  service.As<IKIVOFaxClientSvc>()->StillAlive();
  EXPECT_EQ(impl.alive, 1);
  EXPECT_EQ(ToHex(channel.LastRequest()),
            ToHex(Concat({Header(0), Fx(R"(16000000 "KIVOServerFaxClientLib" 10000000
                                            "KIVOFaxClientSvc" 0a000000 "StillAlive")")})));
  EXPECT_TRUE(BodyOf(channel.LastReply()).empty());
}

TEST_F(FaxClientLib, SentFaxCarriesItsFieldsInNameOrder) {
  FaxServer impl;
  TKIVOFaxClientSvc_Invoker::Register(server, impl);
  TKIVOSentFax sent;
  sent.SetFaxID("F1");
  // ErrorCode -1 appears as ffffffff in the expected body. ErrorMsg comes before FaxID because
  // fields go in name order, not in the order they were set.
  sent.SetErrorCode(-1);
  sent.SetErrorMsg("Error trying to process fax");
  service.As<IKIVOFaxClientSvc>()->SentFax(&sent);
  EXPECT_EQ(impl.sent, "Error trying to process fax");
  EXPECT_EQ(ToHex(BodyOf(channel.LastRequest())),
            ToHex(Fx(R"(01 0c000000 "TKIVOSentFax" ffffffff 1b000000 "Error trying to process fax"
                        02000000 "F1" 00000000)")));
}

TEST_F(FaxClientLib, RegistrationIsNestedAndUndoneCompletely) {
  // SetUp registered once; one more Initialize and Finalize pair changes nothing.
  KIVOServerFaxClientLib_Intf_Initialize();
  KIVOServerFaxClientLib_Intf_Finalize();
  // Class lookup ignores case, so the lowercase name still finds the record's class info.
  EXPECT_EQ(FindROClass("tkivofaxclient"), &TKIVOFaxClient::ClassInfo);
  EXPECT_NE(FindProxyClass(IKIVOFaxClientSvc::IID), nullptr);
  EXPECT_NE(FindEventInvokerClass("KIVOUserFaxEvt"), nullptr);
  EXPECT_NE(FindEventWriterClass(IKIVOAllFaxEvt::IID), nullptr);
  EXPECT_EQ(FindROClass("TKIVOSentFaxCollection"), nullptr);  // collections are not registered

  // Another class under a name that is taken, also in other letters (lookups ignore case).
  static const TROTypeInfo impostor{"TKIVOFaxClient", nullptr, nullptr, TROTypeKind::Record};
  static const TROTypeInfo shouting{"TKIVOFAXCLIENT", nullptr, nullptr, TROTypeKind::Record};
  for (const TROTypeInfo* c : {&impostor, &shouting}) {
    try {
      // Registering must throw. Reaching ADD_FAILURE means the foreign class was accepted.
      RegisterROClass(*c);
      ADD_FAILURE() << c->Name;
    } catch (const EROClassRegistrationError& e) {
      EXPECT_EQ(e.what(), "Class \"" + std::string(c->Name) + "\" is already registered");
    }
  }
  // Only a different class under a taken name is refused. Re-registering the identical ClassInfo
  // passes without an exception.
  RegisterROClass(TKIVOFaxClient::ClassInfo);  // the same class again: nothing

  // Finalizing both units, in the same order as UnregisterUnits, removes their classes, proxies,
  // event invokers and event writers.
  KIVOTestLib_Intf_Finalize();
  KIVOServerFaxClientLib_Intf_Finalize();
  EXPECT_EQ(FindROClass("TKIVOFaxClient"), nullptr);
  EXPECT_EQ(FindROClass("TKIVOFaxInterestedUserIDs"), nullptr);
  EXPECT_EQ(FindProxyClass(IKIVOFaxClientRegisterSvc::IID), nullptr);
  EXPECT_EQ(FindEventInvokerClass("KIVOFaxClientEvt"), nullptr);
  EXPECT_EQ(FindEventWriterClass(IKIVOFaxClientEvt::IID), nullptr);
  // With the proxy class gone, asking the service for the interface throws instead of returning a
  // proxy.
  EXPECT_THROW(service.As<IKIVOFaxClientSvc>(), EROInterfaceNotSupported);
  // Both units are initialized again so that the Finalize calls in TearDown stay balanced.
  KIVOServerFaxClientLib_Intf_Initialize();  // for TearDown
  KIVOTestLib_Intf_Initialize();
}

}  // namespace

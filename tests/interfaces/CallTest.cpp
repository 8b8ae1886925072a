// Calls through generated proxies and server invokers: parameter and reply order, exceptions
// re-created from exception replies, renamed services, binding.
#include "UnitsFixture.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

// Gives these tests their own suite name on the units fixture, whose server, service, channel and
// canned members the tests use.
class Calls : public UnitsTest {};

// Serves both test interfaces from one object, so the renamed-service test can register it twice.
// The nothing counter counts Nothing and StillAlive calls together.
class TestServer final : public ITestSvc, public ITestFaxClientSvc {
 public:
  std::unique_ptr<TTestAllTypes> Echo(const TTestAllTypes* Value) override {
    // A null argument comes back as a null result rather than an empty copy.
    if (!Value) return nullptr;
    auto copy = std::make_unique<TTestAllTypes>();
    copy->Assign(*Value);
    return copy;
  }
  // "ab-12" yields Left "ab", Right 12 and true. Text without a dash returns false and leaves both
  // out parameters untouched.
  bool Split(const std::string& Text, std::string& Left, std::int32_t& Right) override {
    const auto dash = Text.find('-');
    if (dash == std::string::npos) return false;
    Left = Text.substr(0, dash);
    Right = std::stoi(Text.substr(dash + 1));
    return true;
  }
  void Nothing() override { ++nothing; }
  // Three outcomes. ETestWithFields carries code 7, detail "OK" and a person with prefix "Dr".
  // ETestPlain carries only a message. Anything else throws a standard exception, which the client
  // sees as an unregistered server exception of type Exception.
  void Fail(const std::string& ExceptionClass) override {
    if (ExceptionClass == "ETestWithFields") {
      auto person = std::make_shared<TTestPerson>();
      person->SetNamePrefix("Dr");
      throw ETestWithFields("boom", 7, "OK", person);
    }
    if (ExceptionClass == "ETestPlain") throw ETestPlain("plain");
    throw std::runtime_error("general failure");
  }
  std::unique_ptr<TROBinaryMemoryStream> Data(std::int32_t Size) override {
    return std::make_unique<TROBinaryMemoryStream>(std::vector<std::uint8_t>(Size, 0xAB));
  }
  std::unique_ptr<TTestPersonList> People(std::int32_t Count) override {
    auto list = std::make_unique<TTestPersonList>();
    list->Resize(Count);
    return list;
  }
  void FaxProgress(const TKIVOFaxProgress*) override {}
  void ReceivedFax(const TKIVOIncomingFax*) override {}
  void SentFax(const TKIVOSentFax*) override {}
  void UnregisterClient() override {}
  std::unique_ptr<TKIVOOutgoingFax> CheckForOutgoing() override { return nullptr; }
  void StillAlive() override { ++nothing; }

  int nothing = 0;
};

// Each name is framed by a four-byte little-endian length followed by its characters: 11 for
// KIVOTestLib, 7 for TestSvc, 5 for Split.
const char* kSplitNames = R"(0b000000 "KIVOTestLib" 07000000 "TestSvc" 05000000 "Split")";

TEST_F(Calls, ResultComesFirstThenOutParametersInDeclaredOrder) {
  TestServer impl;
  TTestSvc_Invoker::Register(server, impl);
  auto svc = service.As<ITestSvc>();
  std::string left;
  std::int32_t right = 0;
  EXPECT_TRUE(svc->Split("ab-12", left, right));
  EXPECT_EQ(left, "ab");
  EXPECT_EQ(right, 12);
  // The request carries the one in-parameter: length 5, then each character of "ab-12" as a
  // two-byte little-endian code unit.
  EXPECT_EQ(ToHex(channel.LastRequest()),
            ToHex(Concat({Header(0), Fx(kSplitNames), Fx("05000000 6100 6200 2d00 3100 3200")})));
  // The reply repeats the names, then writes the result before the out parameters. True is 1, Left
  // is "ab" with length 2, and Right is 12, written as 0c.
  EXPECT_EQ(ToHex(channel.LastReply()),
            ToHex(Concat({Header(0), Fx(kSplitNames), Fx(R"(01000000            # Result
                                02000000 6100 6200  # Left
                                0c000000            # Right
                             )")})));
}

TEST_F(Calls, ServerExceptionsAreRecreated) {
  TestServer impl;
  TTestSvc_Invoker::Register(server, impl);
  auto svc = service.As<ITestSvc>();
  const char* names = R"(0b000000 "KIVOTestLib" 07000000 "TestSvc" 04000000 "Fail")";

  try {
    svc->Fail("ETestWithFields");
    ADD_FAILURE();
  } catch (const ETestWithFields& e) {
    EXPECT_STREQ(e.what(), "An exception was raised on the server: boom");
    EXPECT_EQ(e.Code(), 7);
    EXPECT_EQ(e.Detail(), "OK");
    EXPECT_EQ(e.Person().NamePrefix(), "Dr");
  }
  // Header(1) marks an exception reply. After the class name and message come the fields in
  // declared order, then the person object, preceded by a 01 byte and its class name.
  EXPECT_EQ(ToHex(channel.LastReply()),
            ToHex(Concat({Header(1), Fx(names), Fx(R"(0f000000 "ETestWithFields" 04000000 "boom"
                                07000000                                   # Code
                                02000000 4f00 4b00                         # Detail
                                01 0b000000 "TTestPerson" 02000000 4400 7200 00000000 00000000
                             )")})));

  struct Case {
    const char* cls;
    std::string type, message;
  };
  const Case cases[] = {
      {"ETestPlain", "ETestPlain", "An exception was raised on the server: plain"},
      {"other", "EROUnregisteredServerException",
       "An exception of type Exception was raised on the server: general failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    try {
      svc->Fail(c.cls);
      ADD_FAILURE();
    } catch (const EROException& e) {
      EXPECT_EQ(e.ClassName(), c.type);
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Written by hand: a class the client does not know, and a derived class in other letters.
  canned = Concat({Header(1), Fx(names), Fx(R"(0a000000 "EOtherKind" 02000000 "no")")});
  try {
    svc->Fail("x");
    ADD_FAILURE();
  } catch (const EROUnregisteredServerException& e) {
    EXPECT_STREQ(e.what(), "An exception of type EOtherKind was raised on the server: no");
    EXPECT_EQ(e.ServerClassName(), "EOtherKind");
  }
  // The lower-case class name still resolves to ETestDerived, so exception lookup ignores letter
  // case.
  canned = Concat({Header(1), Fx(names), Fx(R"(0c000000 "etestderived" 01000000 "d"
      00000000 00000000 00 01000000 "e")")});
  try {
    svc->Fail("x");
    ADD_FAILURE();
  } catch (const ETestDerived& e) {
    EXPECT_EQ(e.Extra(), "e");
    EXPECT_EQ(e.Person().NamePrefix(), "");  // none on the wire, empty on access
  }
  // The proxy is still usable after failures.
  canned.clear();
  svc->Nothing();
  EXPECT_EQ(impl.nothing, 1);
}

TEST_F(Calls, RenamesCarryTheDeclaringLibraryAndTheirOwnName) {
  TestServer impl;
  TTestSvc_Invoker::Register(server, impl);
  TTestFaxClientSvc_Invoker::Register(server, impl);
  // The renamed service is sent under its declaring library and its own service name, as the
  // expected request below shows.
  service.As<ITestFaxClientSvc>()->StillAlive();
  EXPECT_EQ(ToHex(channel.LastRequest()),
            ToHex(Concat({Header(0), Fx(R"(16000000 "KIVOServerFaxClientLib"
                                            10000000 "TestFaxClientSvc" 0a000000 "StillAlive")")})));
  service.As<ITestSvc>()->Nothing();
  EXPECT_EQ(NamesOf(channel.LastRequest()), (TROMessageNames{"KIVOTestLib", "TestSvc", "Nothing"}));
  // The base service under its own name, which this server does not serve.
  EXPECT_THROW(service.As<IKIVOTestSvc>()->Nothing(), EROUnregisteredServerException);
  EXPECT_EQ(NamesOf(channel.LastRequest()).Interface, "KIVOTestSvc");
  EXPECT_EQ(impl.nothing, 2);
}

TEST_F(Calls, ObjectsTravelBothWays) {
  TestServer impl;
  TTestSvc_Invoker::Register(server, impl);
  auto svc = service.As<ITestSvc>();
  auto data = svc->Data(3);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Bytes(), (std::vector<std::uint8_t>{0xAB, 0xAB, 0xAB}));
  auto people = svc->People(2);
  ASSERT_TRUE(people);
  EXPECT_EQ(people->Count(), 2);
  TTestAllTypes v;
  v.SetAUnicode("x");
  auto echo = svc->Echo(&v);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->AUnicode(), "x");
}

TEST_F(Calls, BindingNeedsARegisteredProxy) {
  TestServer impl;
  auto a = service.As<ITestSvc>();
  auto b = service.As<ITestSvc>();
  EXPECT_NE(a.get(), b.get());  // each cast gives a new proxy
  UnregisterProxyClass(ITestSvc::IID);
  // Without a registered proxy class for the interface ID, As throws instead of returning null.
  EXPECT_THROW(service.As<ITestSvc>(), EROInterfaceNotSupported);
  RegisterProxyClass(ITestSvc::IID, &TTestSvc_Proxy::CreateProxy);
  // The first class registered for a GUID stays.
  RegisterProxyClass(ITestSvc::IID, &TKIVOTestSvc_Proxy::CreateProxy);
  EXPECT_EQ(FindProxyClass(ITestSvc::IID), &TTestSvc_Proxy::CreateProxy);
  UnregisterProxyClass(ITestSvc::IID);  // the second registration; the unit removes the first
}

TEST_F(Calls, EnumerationsAndExceptionsAreRegistered) {
  EXPECT_TRUE(IsEnumerationRegistered("TTestColour"));
  EXPECT_EQ(EnumMappings("TTestColour"), (std::vector<std::string>{"tcRed", "tcGreen", "tcBlue"}));
  EXPECT_EQ(FindExceptionClass("etestplain"), &ETestPlain::ClassInfo);
  // Finalizing removes the unit's enumerations and exceptions. Initialize must follow so that
  // later tests find them registered again.
  KIVOTestLib_Intf_Finalize();
  EXPECT_FALSE(IsEnumerationRegistered("TTestColour"));
  EXPECT_TRUE(EnumMappings("TTestColour").empty());
  EXPECT_EQ(FindExceptionClass("ETestPlain"), nullptr);
  KIVOTestLib_Intf_Initialize();
}

}  // namespace

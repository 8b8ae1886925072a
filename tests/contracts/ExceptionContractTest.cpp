// The exception classes of the server libraries, re-created by class name from exception replies
// written by hand, with their fields; and the same classes thrown by a server implementation.
#include <functional>

#include "ContractsFixture.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

// Both tests reuse the fixture's proxy, server and canned reply; the fixture alone sets them up.
class Exceptions : public ContractsTest {};

// The call every hand-written reply below answers. Each 4-byte little-endian count equals its
// text's length, e.g. 0a000000 = 10 for "StillAlive" and 16000000 = 22 for
// "KIVOServerFaxClientLib".
const char* kStillAlive =
    R"(16000000 "KIVOServerFaxClientLib" 0c000000 "FaxClientSvc" 0a000000 "StillAlive")";

// An exception reply to StillAlive: class name and message as UTF-8 text, then the fields.
TROBytes ExceptionReply(const std::string& cls, const char* fields) {
  // Writes s as a 4-byte little-endian byte count followed by its bytes. Only the low byte of the
  // count is set, so this holds only for texts of up to 255 bytes.
  auto text = [](const std::string& s) {
    TROBytes out{static_cast<std::uint8_t>(s.size()), 0, 0, 0};
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  // The class name chooses which exception class the client re-creates, and "why" becomes the
  // message that what() reports after its fixed prefix.
  return Concat({Header(1), Fx(kStillAlive), text(cls), text("why"), Fx(fields)});
}

// Casts to the expected exception class. A mismatch throws logic_error instead of giving a null
// reference, so the test reports an error rather than crashing.
template <class E>
const E& As(const EROException& e) {
  auto* p = dynamic_cast<const E*>(&e);
  if (!p) throw std::logic_error("not the expected class");
  return *p;
}

TEST_F(Exceptions, ServerExceptionRepliesAreRecreatedByClassWithTheirFields) {
  struct Case {
    std::string cls;
    const char* fields;
    // Extra checks on the re-created object. Left empty where only the class name and the message
    // are compared.
    std::function<void(const EROException&)> check;
  };
  const Case cases[] = {
      {"EKIVOServerUnavailable", R"(05000000 "Caf" e9 21)",  // AnsiString, Windows-1252
       [](const EROException& e) {
         // The five AnsiString bytes counted by 05000000 arrive converted to UTF-8, so the one
         // 8-bit letter becomes two bytes in Msg().
         EXPECT_EQ(As<EKIVOServerUnavailable>(e).Msg(), "Caf\xC3\xA9!");
       }},
      {"EKIVOInvalidSearchCriteria", "02000000 4100 e900",  // UnicodeString
       [](const EROException& e) {
         EXPECT_EQ(As<EKIVOInvalidSearchCriteria>(e).Msg(), "A\xC3\xA9");
       }},
      {"EKIVOFieldValidationErrors", R"(01 02000000
          01 19000000 "TKIVOFieldValidationError" 08000000 "Required" 04000000 "Name"
          01 19000000 "TKIVOFieldValidationError" 00000000 03000000 "Age")",
       [](const EROException& e) {
         // Each element is a present flag, a class name, then ErrorMsg and FieldName. A zero count
         // gives an empty ErrorMsg, as the second element shows.
         auto& errors = As<EKIVOFieldValidationErrors>(e).Errors();
         ASSERT_EQ(errors.Count(), 2);
         EXPECT_EQ(errors.Items(0)->FieldName(), "Name");
         EXPECT_EQ(errors.Items(0)->ErrorMsg(), "Required");
         EXPECT_EQ(errors.Items(1)->FieldName(), "Age");
         EXPECT_EQ(errors.Items(1)->ErrorMsg(), "");
       }},
      {"EKIVOFieldValidationErrors", "00",  // no list: an empty one on access
       [](const EROException& e) {
         // A 00 flag leaves the list absent on the wire, yet Errors() still returns an empty list
         // that can be used.
         EXPECT_EQ(As<EKIVOFieldValidationErrors>(e).Errors().Count(), 0);
       }},
      {"EKIVOClientUpdateUnavailable", "", {}},
      {"EKIVOReportEmpty", "", {}},
      {"EKIVOServerNotAvailable", "", {}},
      {"EKIVOServerVersionMismatch", "", {}},
      {"EKIVOServerIncorrectPassword", "", {}},
      {"EKIVOServerEncryptionRequired", "", {}},
      {"EKIVOPermissionDenied", "", {}},
      {"EKIVODatabaseConnectError", "", {}},
      {"EKIVOClientNotValidated", "", {}},
  };
  auto svc = service.As<IFaxClientSvc>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    // Each case replaces the canned reply before the call, so StillAlive fails with that case's
    // exception.
    canned = ExceptionReply(c.cls, c.fields);
    try {
      svc->StillAlive();
      // Reached only if the call returned normally.
      ADD_FAILURE() << "no exception";
    } catch (const EROException& e) {
      EXPECT_EQ(e.ClassName(), c.cls);
      EXPECT_STREQ(e.what(), "An exception was raised on the server: why");
      if (c.check) c.check(e);
    }
  }
}

// A server implementation whose StillAlive runs whatever fail holds. fail must be set before each
// call, because an empty std::function throws bad_function_call.
class TFailingServer final : public IFaxClientSvc {
 public:
  void FaxProgress(const TKIVOFaxProgress*) override {}
  void ReceivedFax(const TKIVOIncomingFax*) override {}
  void SentFax(const TKIVOSentFax*) override {}
  void UnregisterClient() override {}
  std::unique_ptr<TKIVOOutgoingFax> CheckForOutgoing() override { return nullptr; }
  void StillAlive() override { fail(); }
  std::function<void()> fail;
};

TEST_F(Exceptions, ThrownByTheServerArriveAsTheirClass) {
  TFailingServer impl;
  // Registering the invoker on the fixture's server lets the proxy's calls reach impl, so impl's
  // throws travel through the real reply path.
  TFaxClientSvc_Invoker::Register(server, impl);
  auto svc = service.As<IFaxClientSvc>();

  // A one-element list, so the test sees that the list itself crosses the wire along with the
  // message.
  impl.fail = [] {
    auto errors = std::make_shared<TKIVOFieldValidationErrors>();
    errors->Add().SetFieldName("Phone");
    throw EKIVOFieldValidationErrors("invalid", errors);
  };
  try {
    svc->StillAlive();
    ADD_FAILURE();
  } catch (const EKIVOFieldValidationErrors& e) {
    // The server writes its own message, "invalid", where the hand-written replies carried "why".
    EXPECT_STREQ(e.what(), "An exception was raised on the server: invalid");
    ASSERT_EQ(e.Errors().Count(), 1);
    EXPECT_EQ(e.Errors().Items(0)->FieldName(), "Phone");
  }

  impl.fail = [] { throw EKIVOServerUnavailable("later", "Caf\xC3\xA9"); };
  try {
    svc->StillAlive();
    ADD_FAILURE();
  } catch (const EKIVOServerUnavailable& e) {
    EXPECT_EQ(e.Msg(), "Caf\xC3\xA9");
  }
  // Msg is written as an 8-bit value, so its five UTF-8 bytes become the four counted by 04000000.
  // This is the reverse of the first hand-written case.
  EXPECT_EQ(ToHex(BodyOf(channel.LastReply())),
            ToHex(Fx(R"(16000000 "EKIVOServerUnavailable" 05000000 "later" 04000000 "Caf" e9)")));

  // The one remote exception the update helper catches by class.
  impl.fail = [] { throw EKIVOClientUpdateUnavailable("none now"); };
  // Here only the thrown class is checked.
  EXPECT_THROW(svc->StillAlive(), EKIVOClientUpdateUnavailable);
}

}  // namespace

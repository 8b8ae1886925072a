// The fax legs as the controller runs them: a real TServiceDataModule with its own tick thread
// against the stand-in server over TCP on 127.0.0.1, a real spool and the simulator stepped by the
// test.
#include <gtest/gtest.h>

#include <fstream>

#include "FaxClientTestSupport.h"
#include "FaxTestImages.h"
#include "faxsimd/FaxSimulator.h"

using namespace kivo;

using namespace faxclienttest;
namespace fs = std::filesystem;

namespace {

class ControllerRoad : public testing::Test, public ControllerTest {
 protected:
  fs::path Spool() const { return dir / "spool"; }
  // Waits while the fax service does its work.
  bool WaitStepping(const std::function<bool()>& done) {
    return testsupport::WaitFor([&] {
      sim.Step();
      return done();
    });
  }
  std::vector<std::string> Dialled() const {
    std::vector<std::string> calls;
    std::ifstream log(TFaxSimulator::CallLogPath(Spool()));
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    return calls;
  }

  // The fax whose first offer was lost: after some more ticks it was reported sent once and
  // dialled once, and the client asked for it twice with one new registration in between.
  void ExpectSentOnceAfterOneNewRegistration(const std::string& faxID) {
    ASSERT_TRUE(WaitStepping([&] { return server->SentFaxes().size() == 1; })) << Log();
    // Some more ticks: nothing further may happen to it.
    const std::size_t stillAlive = Calls("StillAlive");
    ASSERT_TRUE(WaitStepping([&] { return Calls("StillAlive") >= stillAlive + 5; }));
    StopClient();

    const auto sent = server->SentFaxes()[0];
    EXPECT_EQ(sent.FaxID, faxID);
    EXPECT_TRUE(sent.Successful) << sent.ErrorCode << " " << sent.ErrorMsg;
    EXPECT_EQ(server->ReportCounts().RepeatedSent, 0u);
    EXPECT_EQ(server->HandedOutFaxCount(), 0u);
    // Registered, asked (the lost answer), registered again at once, asked again.
    std::vector<std::string> session;
    for (const auto& call : CallLog())
      if (call.rfind("RegisterClient:", 0) == 0 || call.rfind("CheckForOutgoing:", 0) == 0)
        session.push_back(call.substr(0, call.find(':')));
    ASSERT_GE(session.size(), 4u);
    session.resize(4);
    EXPECT_EQ(session, (std::vector<std::string>{"RegisterClient", "CheckForOutgoing",
                                                 "RegisterClient", "CheckForOutgoing"}));
    EXPECT_EQ(Calls("RegisterClient"), 2u);
    const auto dialled = Dialled();
    ASSERT_EQ(dialled.size(), 1u) << testing::PrintToString(dialled);
    EXPECT_NE(dialled[0].find(faxID + "\t5551234\t"), std::string::npos) << dialled[0];
  }

  TFaxSimulator sim{Spool()};
};

// The answer to CheckForOutgoing is lost on the way: the server counts the fax as handed out and
// offers it again only to a client that registers again. The controller registers again, gets
// the fax, and it is dialled and reported exactly once.
TEST_F(ControllerRoad, ALostCheckForOutgoingAnswerRegistersAgainAndTheFaxIsSentOnce) {
  StartServer();
  faxtest::WriteTiff(dir / "fax.tif", {faxtest::TPage{}});
  const std::string faxID = server->QueueFax("5551234", testsupport::ReadFile(dir / "fax.tif"));
  // Armed before the client exists, so the first CheckForOutgoing is the one that carries the fax.
  server->CutNextReply("CheckForOutgoing");
  StartClient(SettingsFor(Kind::TCP, false));
  ExpectSentOnceAfterOneNewRegistration(faxID);
}

// The answer to CheckForOutgoing arrives whole but cannot be read. The server counts the fax as
// handed out, so this is a lost answer: the controller registers again at once, and the fax is
// dialled and reported exactly once.
using kivo::faxserver::TReplyFault;

class UnreadableOffer : public ControllerRoad, public testing::WithParamInterface<TReplyFault> {};

TEST_P(UnreadableOffer, CountsAsALostAnswerAndTheFaxIsSentOnce) {
  StartServer();
  faxtest::WriteTiff(dir / "fax.tif", {faxtest::TPage{}});
  const std::string faxID = server->QueueFax("5551234", testsupport::ReadFile(dir / "fax.tif"));
  server->SpoilNextReply("CheckForOutgoing", GetParam());
  StartClient(SettingsFor(Kind::TCP, false));
  ExpectSentOnceAfterOneNewRegistration(faxID);
}

INSTANTIATE_TEST_SUITE_P(Replies, UnreadableOffer,
                         testing::Values(TReplyFault::OtherOperation, TReplyFault::OtherType,
                                         TReplyFault::WrongRecord, TReplyFault::Garbage,
                                         TReplyFault::OverLimit),
                         [](const testing::TestParamInfo<TReplyFault>& info) {
                           switch (info.param) {
                             case TReplyFault::OtherOperation:
                               return "OtherOperation";
                             case TReplyFault::OtherType:
                               return "OtherType";
                             case TReplyFault::WrongRecord:
                               return "WrongRecord";
                             case TReplyFault::Garbage:
                               return "Garbage";
                             case TReplyFault::OverLimit:
                               return "OverLimit";
                           }
                           return "Unknown";
                         });

// Without a state folder named, the journal and the client's temporary files live in the folder
// "state" of the program folder: each installation keeps its own, and nothing outside it is used.
TEST_F(ControllerRoad, TheStateFolderIsInTheProgramFolderUnlessNamed) {
  if (std::getenv("CVFAX_CLIENT_STATE_DIR")) GTEST_SKIP() << "CVFAX_CLIENT_STATE_DIR is set";
  StartServer();
  StartClient(SettingsFor(Kind::TCP, false));
  EXPECT_TRUE(fs::is_directory(dir / "app" / "state" / "tmp"));
}

}  // namespace

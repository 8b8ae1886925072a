// What the fax client assumes of the real server, modelled by the stand-in server: a fax handed
// out and not reported is offered again after the client registers again; a repeated report
// counts once; everything that matters survives a restart with a state folder.
#include <cerrno>
#include <filesystem>

#include "IntegrationSupport.h"
#include "common/TestSupport.h"
#include "platform/SystemCall.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

using namespace integration;
using kivo::faxserver::TFaxServer;
using kivo::faxserver::TFaxServerOptions;
using kivo::faxserver::TKnownClient;

namespace {

class FaxServerState : public testing::Test {
 protected:
  std::unique_ptr<TFaxServer> Start() {
    TFaxServerOptions options;
    options.StateDir = dir_.path();
    auto server = std::make_unique<TFaxServer>(options);
    TKnownClient known;
    known.FaxClientID = kClientID;
    known.Password = kPassword;
    known.DatabaseName = kDatabase;
    server->AddClient(known);
    server->Start();
    return server;
  }
  static void Sent(Client& client, const std::string& faxID, bool ok) {
    TKIVOSentFax report;
    report.SetFaxID(faxID);
    report.SetSuccessful(ok);
    client.services->As<IFaxClientSvc>()->SentFax(&report);
  }
  testsupport::TempDir dir_;
};

TEST_F(FaxServerState, AnUnreportedFaxIsOfferedAgainAfterANewRegistration) {
  auto server = Start();
  server->QueueFax("5551234", "tiff one");
  server->QueueFax("5555678", "tiff two");
  Client client(Kind::TCP, *server, "");
  ASSERT_TRUE(client.Register());
  auto svc = client.services->As<IFaxClientSvc>();
  EXPECT_EQ(svc->CheckForOutgoing()->FaxID(), "FAX1");
  EXPECT_EQ(server->HandedOutFaxCount(), 1u);
  // Handed out: not offered again in the same session.
  EXPECT_EQ(svc->CheckForOutgoing()->FaxID(), "FAX2");
  Sent(client, "FAX2", true);
  EXPECT_EQ(svc->CheckForOutgoing(), nullptr);
  // The client comes back: what it never reported comes first again.
  server->QueueFax("5550000", "tiff three");
  ASSERT_TRUE(client.Register());
  EXPECT_EQ(svc->CheckForOutgoing()->FaxID(), "FAX1");
  EXPECT_EQ(svc->CheckForOutgoing()->FaxID(), "FAX3");
}

TEST_F(FaxServerState, RepeatedReportsCountOnce) {
  auto server = Start();
  server->QueueFax("5551234", "tiff");
  Client client(Kind::HTTP, *server, "");
  ASSERT_TRUE(client.Register());
  auto svc = client.services->As<IFaxClientSvc>();
  ASSERT_NE(svc->CheckForOutgoing(), nullptr);
  Sent(client, "FAX1", true);
  Sent(client, "FAX1", true);
  Sent(client, "FAX1", false);
  ASSERT_EQ(server->SentFaxes().size(), 1u);
  EXPECT_TRUE(server->SentFaxes()[0].Successful);

  auto storage = client.services->As<ITmpFileStorageSvc>();
  const std::string fileID = storage->TransferFileStart("");
  TROBinaryMemoryStream chunk;
  chunk.Bytes().assign({'Z', 'I', 'P'});
  storage->TransferFileChunk(fileID, &chunk);
  storage->TransferFileFinished(fileID);
  TKIVOIncomingFax fax;
  fax.SetFileID(fileID);
  fax.SetFaxClientID(kClientID);
  svc->ReceivedFax(&fax);
  // Again, from a client process that started anew (another message client ID).
  Client restarted(Kind::HTTP, *server, "");
  ASSERT_TRUE(restarted.Register());
  restarted.services->As<IFaxClientSvc>()->ReceivedFax(&fax);
  EXPECT_EQ(server->ReceivedFaxes().size(), 1u);
  const auto counts = server->ReportCounts();
  EXPECT_EQ(counts.RepeatedSent, 2u);
  EXPECT_EQ(counts.ConflictingSent, 1u);
  EXPECT_EQ(counts.RepeatedReceived, 1u);
}

TEST_F(FaxServerState, QueueHandedOutFaxesReportsAndFilesSurviveARestart) {
  std::string fileID;
  {
    auto server = Start();
    server->QueueFax("5551234", "first tiff");
    server->QueueFax("5555678", "second tiff");
    server->QueueFax("5550000", "third tiff");
    Client client(Kind::TCP, *server, "");
    ASSERT_TRUE(client.Register());
    auto svc = client.services->As<IFaxClientSvc>();
    ASSERT_EQ(svc->CheckForOutgoing()->FaxID(), "FAX1");
    ASSERT_EQ(svc->CheckForOutgoing()->FaxID(), "FAX2");
    Sent(client, "FAX2", false);
    auto storage = client.services->As<ITmpFileStorageSvc>();
    fileID = storage->TransferFileStart("");
    TROBinaryMemoryStream chunk;
    chunk.Bytes().assign({'Z', 'I', 'P'});
    storage->TransferFileChunk(fileID, &chunk);
    storage->TransferFileFinished(fileID);
    TKIVOIncomingFax fax;
    fax.SetFileID(fileID);
    fax.SetFaxClientID(kClientID);
    fax.SetRemoteID("555\t1234");
    fax.SetPages(2);
    svc->ReceivedFax(&fax);
    // An upload under way is kept in the state folder, not under the temporary folder, where
    // every killed server would leave a folder behind.
    const std::string open = storage->TransferFileStart("");
    storage->TransferFileChunk(open, &chunk);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "uploads" / (open + ".upload")));
  }
  // What a killed server leaves there is emptied at the next start: uploads are not kept.
  testsupport::WriteFile(dir_.path() / "uploads" / "left-by-a-kill.upload", "partial");
  auto server = Start();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "uploads"));
  ASSERT_EQ(server->SentFaxes().size(), 1u);
  EXPECT_EQ(server->SentFaxes()[0].FaxID, "FAX2");
  ASSERT_EQ(server->ReceivedFaxes().size(), 1u);
  EXPECT_EQ(server->ReceivedFaxes()[0].File, "ZIP");
  EXPECT_EQ(server->ReceivedFaxes()[0].RemoteID, "555\t1234");
  EXPECT_EQ(server->HandedOutFaxCount(), 1u);
  EXPECT_EQ(server->PendingFaxCount(), 1u);
  // Sessions are gone: the client registers and gets its unreported fax first, then the rest,
  // and the documents can still be downloaded.
  Client client(Kind::TCP, *server, "");
  auto svc = client.services->As<IFaxClientSvc>();
  EXPECT_THROW(svc->StillAlive(), EROSessionNotFound);
  ASSERT_TRUE(client.Register());
  auto again = svc->CheckForOutgoing();
  ASSERT_EQ(again->FaxID(), "FAX1");
  std::int64_t size = 0;
  client.services->As<IServerToClientFileTransferQueueSvc>()->TransferFileStart(again->FileID(),
                                                                                size);
  EXPECT_GT(size, 0);
  EXPECT_EQ(svc->CheckForOutgoing()->FaxID(), "FAX3");
  EXPECT_EQ(server->QueueFax("5551111", "fourth"), "FAX4");
}

// A file of the state folder that is there but cannot be read stops the start with its reason:
// read as empty, the queue would be lost at the next write or a document served empty.
TEST_F(FaxServerState, AStateFileThatCannotBeReadStopsTheStart) {
  std::string fileID;
  {
    auto server = Start();
    server->QueueFax("5551234", "first tiff");
    Client client(Kind::TCP, *server, "");
    ASSERT_TRUE(client.Register());
    auto storage = client.services->As<ITmpFileStorageSvc>();
    fileID = storage->TransferFileStart("");
    TROBinaryMemoryStream chunk;
    chunk.Bytes().assign({'Z', 'I', 'P'});
    storage->TransferFileChunk(fileID, &chunk);
    storage->TransferFileFinished(fileID);
    TKIVOIncomingFax fax;
    fax.SetFileID(fileID);
    fax.SetFaxClientID(kClientID);
    client.services->As<IFaxClientSvc>()->ReceivedFax(&fax);
  }
  namespace fs = std::filesystem;
  std::vector<fs::path> served;
  for (const auto& e : fs::directory_iterator(dir_.path() / "files")) served.push_back(e.path());
  ASSERT_EQ(served.size(), 1u);
  for (const fs::path& file :
       {dir_.path() / "state", served[0], dir_.path() / "received" / fileID}) {
    SCOPED_TRACE(file.string());
    const std::string kept = testsupport::ReadFile(file);
    fs::rename(file, file.string() + ".kept");
    fs::create_directories(file / "in-its-place");
    try {
      auto server = Start();
      ADD_FAILURE() << "the server started without " << file;
    } catch (const platform::ESystemCallFailed& e) {
      EXPECT_EQ(e.Errno(), EISDIR);
      EXPECT_EQ(
          std::string(e.what()).rfind(
              "Cannot read the stand-in server's state file " + file.string() + ": read failed", 0),
          0u)
          << e.what();
    }
    fs::remove_all(file);
    fs::rename(file.string() + ".kept", file);
    EXPECT_EQ(testsupport::ReadFile(file), kept);
  }
  auto server = Start();
  EXPECT_EQ(server->PendingFaxCount(), 1u);
  ASSERT_EQ(server->ReceivedFaxes().size(), 1u);
  EXPECT_EQ(server->ReceivedFaxes()[0].File, "ZIP");
}

}  // namespace

// The state folder holds the replay memory: one that others could change is refused with its
// reason, before anything is read from it or written to it.
TEST(FaxServerStateFolder, AFolderOthersCanWriteInIsRefused) {
  testsupport::TempDir dir;
  const auto state = dir / "state";
  std::filesystem::create_directories(state);
  std::filesystem::permissions(state, std::filesystem::perms(0777));
  TFaxServerOptions options;
  options.StateDir = state;
  try {
    TFaxServer server(options);
    ADD_FAILURE() << "a state folder all can write in was taken";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Refusing the stand-in server's state folder " +
                                         state.string() + ": it is writable by group or others");
  }
  EXPECT_TRUE(std::filesystem::is_empty(state));
}

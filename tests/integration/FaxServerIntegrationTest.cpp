// The fax client's calls through the generated proxies, over each channel, plain and in the AES
// envelope, against the stand-in server on real loopback sockets.
#include <atomic>
#include <thread>

#include "IntegrationSupport.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOCompression.h"
#include "platform/MemoryStream.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::channels;
using namespace kivo::interfaces;
using namespace kivo::foundation;
using namespace kivo::platform;

using namespace integration;
using kivo::faxserver::TFaxServer;
using kivo::faxserver::TFaxServerOptions;
using kivo::faxserver::TKnownClient;
using testsupport::WaitFor;

namespace {

// Passphrase the server takes in the encrypted cases; the no-argument NewClient hands the same one
// to the client so the envelopes match, while WrongPassphraseTest gives the client other ones.
const std::string kPass = "server passphrase";

// One parameter set: the channel kind the client uses and whether both ends use kPass; the six
// combinations are listed at the INSTANTIATE below.
struct Case {
  Kind kind;
  bool encrypted;
};

class FaxServerTest : public testing::TestWithParam<Case> {
 protected:
  // Each test gets its own started server with one known client; the profile's station ID and area
  // code are what Register is checked to return.
  FaxServerTest() {
    TFaxServerOptions options;
    if (GetParam().encrypted) options.Passphrase = kPass;
    server_ = std::make_unique<TFaxServer>(options);
    TKnownClient known;
    known.FaxClientID = kClientID;
    known.Password = kPassword;
    known.DatabaseName = kDatabase;
    known.Profile.StationID = "STATION 7";
    known.Profile.LocalAreaCode = "316";
    server_->AddClient(known);
    server_->Start();
  }
  // Lets a test choose the client's passphrase independently of the server's.
  std::unique_ptr<Client> NewClient(const std::string& passphrase) {
    return std::make_unique<Client>(GetParam().kind, *server_, passphrase);
  }
  std::unique_ptr<Client> NewClient() { return NewClient(GetParam().encrypted ? kPass : ""); }

  std::unique_ptr<TFaxServer> server_;
};

TEST_P(FaxServerTest, StillAliveIsRefusedWithoutSessionThenAcceptedAfterRegistration) {
  auto client = NewClient();
  // Counts calls to the handler; it leaves retry false, so each refused call still throws to the
  // caller.
  std::atomic<int> loginNeeded{0};
  client->channel->SetOnLoginNeeded(
      [&](TROTransportChannel& sender, const std::exception& e, bool& retry) {
        EXPECT_EQ(&sender, client->channel.get());
        EXPECT_NE(dynamic_cast<const EROSessionNotFound*>(&e), nullptr);
        EXPECT_FALSE(retry);
        ++loginNeeded;
      });
  auto svc = client->services->As<IFaxClientSvc>();
  EXPECT_THROW(svc->StillAlive(), EROSessionNotFound);
  EXPECT_EQ(loginNeeded, 1);

  // Registration gives a session, so the following StillAlive succeeds without calling the handler
  // and the count stays at 1.
  auto profile = client->Register();
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->StationID(), "STATION 7");
  EXPECT_EQ(profile->LocalAreaCode(), "316");
  EXPECT_TRUE(profile->EnableSend());
  EXPECT_NO_THROW(svc->StillAlive());
  EXPECT_EQ(loginNeeded, 1);

  // A dropped session is noticed by the next call.
  server_->DropSession(kClientID);
  EXPECT_THROW(svc->StillAlive(), EROSessionNotFound);
  EXPECT_EQ(loginNeeded, 2);
  // All three StillAlive calls reach the server and are counted, the two refused for want of a
  // session as well as the accepted one.
  EXPECT_EQ(server_->CallCount("StillAlive"), 3u);
}

TEST_P(FaxServerTest, LoginNeededHandlerCanRegisterAndRetry) {
  auto client = NewClient();
  // The handler registers and asks for a retry only if registration returned a profile, so the
  // failed call is repeated once with a session.
  client->channel->SetOnLoginNeeded([&](TROTransportChannel&, const std::exception&, bool& retry) {
    retry = client->Register() != nullptr;
  });
  EXPECT_NO_THROW(client->services->As<IFaxClientSvc>()->StillAlive());
  EXPECT_TRUE(server_->HasSession(kClientID));
}

TEST_P(FaxServerTest, WrongPasswordIsDeniedWithNoProfile) {
  auto client = NewClient();
  EXPECT_EQ(client->Register("wrong"), nullptr);
  EXPECT_FALSE(server_->HasSession(kClientID));
}

TEST_P(FaxServerTest, OutgoingFaxIsDownloadedInNumberedChunks) {
  std::string tiff(200000, '\0');
  // A varying byte pattern, so a lost, repeated or reordered chunk shows up in the final
  // comparison with the decompressed data.
  for (std::size_t i = 0; i < tiff.size(); ++i) tiff[i] = static_cast<char>(i * 7);
  const std::string faxID = server_->QueueFax("(316) 262-1234", tiff);
  auto client = NewClient();
  ASSERT_NE(client->Register(), nullptr);
  auto fax = client->services->As<IFaxClientSvc>()->CheckForOutgoing();
  ASSERT_NE(fax, nullptr);
  EXPECT_EQ(fax->FaxID(), faxID);
  EXPECT_EQ(fax->FaxNumber(), "(316) 262-1234");
  // The single queued fax has been handed out, so a second check in the same session finds
  // nothing.
  EXPECT_EQ(client->services->As<IFaxClientSvc>()->CheckForOutgoing(), nullptr);

  auto queue = client->services->As<IServerToClientFileTransferQueueSvc>();
  std::int64_t total = 0;
  queue->TransferFileStart(fax->FileID(), total);
  std::string zip;
  int chunks = 0;
  // Chunks are numbered from 1, and an empty chunk ends the download.
  for (std::int32_t seq = 1;; ++seq) {
    auto chunk = queue->TransferFileChunk(fax->FileID(), seq);
    ASSERT_NE(chunk, nullptr);
    if (chunk->Size() == 0) break;
    ++chunks;
    zip.append(chunk->AsString());
  }
  queue->TransferFileFinished(fax->FileID());
  EXPECT_EQ(static_cast<std::int64_t>(zip.size()), total);
  // The data comes in 64 KiB chunks with the last one partial: for example 150000 bytes give
  // (150000 + 65535) / 65536 = 3 chunks.
  EXPECT_EQ(chunks, static_cast<int>((zip.size() + 65535) / 65536));

  TMemoryStream zipped(zip), unzipped;
  // The download is the compressed document; only after decompression does it equal the queued
  // bytes.
  TKIVOCompression().DecompressStream(&zipped, &unzipped, 1);
  EXPECT_EQ(std::string(unzipped.AsStringView()), tiff);
}

TEST_P(FaxServerTest, ReceivedFaxIsUploadedIn64KiBChunksAndReported) {
  auto client = NewClient();
  ASSERT_NE(client->Register(), nullptr);
  auto storage = client->services->As<ITmpFileStorageSvc>();
  // 3 * 65536 + 1000 = 197608 bytes: three full chunks and one of 1000, which is why four
  // TransferFileChunk calls are expected; the 'X' at 70000 falls in the second chunk.
  std::string file(3 * 65536 + 1000, 'r');
  file[70000] = 'X';
  const std::string id = storage->TransferFileStart("");
  for (std::size_t at = 0; at < file.size(); at += 65536) {
    TROBinaryMemoryStream chunk(file.data() + at, std::min<std::size_t>(65536, file.size() - at));
    storage->TransferFileChunk(id, &chunk);
  }
  storage->TransferFileFinished(id);
  EXPECT_EQ(server_->CallCount("TransferFileChunk"), 4u);

  TKIVOIncomingFax report;
  report.SetFileID(id);
  report.SetRemoteID("5551234");
  report.SetFaxClientID(kClientID);
  report.SetPages(2);
  client->services->As<IFaxClientSvc>()->ReceivedFax(&report);
  const auto received = server_->ReceivedFaxes();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].RemoteID, "5551234");
  EXPECT_EQ(received[0].Pages, 2);
  EXPECT_EQ(received[0].File, file);
}

TEST_P(FaxServerTest, TwoThreadsCallingAtOnceOverOneChannelBothComplete) {
  auto client = NewClient();
  ASSERT_NE(client->Register(), nullptr);
  // The delay keeps each CheckForOutgoing busy on the server for 20 ms, so the other thread's
  // StillAlive calls overlap it on the shared channel.
  server_->SetDelay("CheckForOutgoing", std::chrono::milliseconds(20));
  std::atomic<int> failures{0};
  auto calls = [&](bool alive) {
    // Each thread its own proxy, as the main thread and the timer thread have; one channel.
    auto svc = client->services->As<IFaxClientSvc>();
    // An exception is recorded and the loop goes on, so each thread still makes all 25 calls and
    // the server's counts can be compared.
    for (int i = 0; i < 25; ++i) try {
        if (alive)
          svc->StillAlive();
        else
          svc->CheckForOutgoing();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
  };
  std::thread a(calls, true), b(calls, false);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server_->CallCount("StillAlive"), 25u);
  EXPECT_EQ(server_->CallCount("CheckForOutgoing"), 25u);
}

TEST_P(FaxServerTest, ServerDyingMidCallIsAClearErrorAndTheNextCallReconnects) {
  auto client = NewClient();
  ASSERT_NE(client->Register(), nullptr);
  auto svc = client->services->As<IFaxClientSvc>();
  // The server drops the connection instead of answering the next StillAlive; the second call
  // succeeds, so the channel reconnects and the session is kept.
  server_->CutNextReply("StillAlive");
  EXPECT_THROW(svc->StillAlive(), EROTransportError);
  EXPECT_NO_THROW(svc->StillAlive());
}

TEST_P(FaxServerTest, ServerExceptionsArriveUnderTheirClass) {
  auto client = NewClient();
  ASSERT_NE(client->Register(), nullptr);
  // The next UpdateToProduct raises an exception of the named class; the client gets that class
  // name and the message with the server's prefix.
  server_->FailNext("UpdateToProduct", "EKIVOClientUpdateUnavailable", "not now");
  std::string fileID;
  try {
    client->services->As<IClientUpdateSvc>()->UpdateToProduct("APP", "<manifest/>", fileID);
    FAIL();
  } catch (const EROException& e) {
    EXPECT_EQ(e.ClassName(), "EKIVOClientUpdateUnavailable");
    EXPECT_EQ(e.Message(), "An exception was raised on the server: not now");
  }
  // Once an update is offered, the call returns true and fills fileID with the offered file's ID.
  const std::string offered = server_->OfferProductUpdate("APP", "zip bytes");
  EXPECT_TRUE(client->services->As<IClientUpdateSvc>()->UpdateToProduct("APP", "", fileID));
  EXPECT_EQ(fileID, offered);
}

INSTANTIATE_TEST_SUITE_P(AllChannels, FaxServerTest,
                         testing::Values(Case{Kind::HTTP, false}, Case{Kind::HTTP, true},
                                         Case{Kind::TCP, false}, Case{Kind::TCP, true},
                                         Case{Kind::SuperTCP, false}, Case{Kind::SuperTCP, true}),
                         [](const testing::TestParamInfo<Case>& i) {
                           // Test names join the channel's name with Encrypted or Plain, one for
                           // each of the six cases.
                           return std::string(Name(i.param.kind)) +
                                  (i.param.encrypted ? "Encrypted" : "Plain");
                         });

class WrongPassphraseTest : public testing::TestWithParam<Kind> {};

// The server always expects kPass; the client uses either a wrong passphrase or none at all.
TEST_P(WrongPassphraseTest, IsAClearErrorAndNoCallReachesTheServer) {
  TFaxServerOptions options;
  options.Passphrase = kPass;
  TFaxServer server(options);
  server.Start();
  // With a wrong passphrase the client fails to open the server's envelope (EROEnvelopeError);
  // with none it sends plainly and the server refuses it as not encrypted (EROException).
  for (const std::string pass : {"not the passphrase", ""}) {
    Client client(GetParam(), server, pass);
    try {
      client.Register();
      FAIL() << "no error with passphrase \"" << pass << "\"";
    } catch (const EROException& e) {
      EXPECT_TRUE(pass.empty()) << "plain client: " << e.what();
      EXPECT_NE(std::string(e.what()).find("not encrypted"), std::string::npos) << e.what();
    } catch (const EROEnvelopeError& e) {
      EXPECT_FALSE(pass.empty());
      EXPECT_NE(std::string(e.what()).find("wrong passphrase"), std::string::npos) << e.what();
    }
  }
  // A zero count shows that the server turned both clients away before any call was dispatched.
  EXPECT_EQ(server.CallCount("RegisterClient"), 0u);
}

INSTANTIATE_TEST_SUITE_P(AllChannels, WrongPassphraseTest,
                         testing::Values(Kind::HTTP, Kind::TCP, Kind::SuperTCP),
                         [](const testing::TestParamInfo<Kind>& i) { return Name(i.param); });

}  // namespace

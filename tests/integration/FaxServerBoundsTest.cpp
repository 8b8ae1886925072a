// The stand-in server's memory is bounded: the journal keeps a ring of recent calls with cut
// names, and uploads live in files, counted per client until they are deleted.
#include <filesystem>

#include "IntegrationSupport.h"
#include "common/TestSupport.h"
#include "remoting/uROBinMessage.h"

using namespace integration;
using kivo::faxserver::TFaxServer;
using kivo::faxserver::TFaxServerOptions;
using kivo::faxserver::TKnownClient;

namespace {

std::size_t FilesIn(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(FaxServerBounds, TheJournalIsARingOfRecentCallsWithCutNames) {
  RegisterUnitsOnce();
  TFaxServerOptions options;
  options.JournalSize = 5;
  options.HTTPPort = options.SuperTCPPort = -1;
  TFaxServer server(options);
  server.Start();
  TROTCPChannel channel;
  channel.SetPort(server.TCPPort());
  // Requests whose library name is 512 KiB: each is refused, and the journal keeps only the start
  // of the name.
  const std::string hugeName(512u << 10, 'L');
  for (int i = 0; i < 8; ++i) {
    TROMessageBuilder builder(TROMessageType::Message, TROGuid::NewGuid(),
                              {hugeName, "FaxClientSvc", "StillAlive"});
    const TROBytes request = builder.Finish();
    channel.Dispatch(std::span<const std::uint8_t>(request));
  }
  const auto journal = server.Journal();
  ASSERT_EQ(journal.size(), 5u);
  for (const auto& e : journal) {
    EXPECT_LE(e.Library.size(), 260u);
    EXPECT_EQ(e.Operation, "StillAlive");
  }
  EXPECT_EQ(server.CallCount("StillAlive"), 8u) << "counts outlive the ring";
}

TEST(FaxServerBounds, UploadsAreFilesCountedPerClientUntilDeleted) {
  testsupport::TempDir folder;
  TFaxServerOptions options;
  options.UploadFolder = folder.path();
  options.MaxStoredUploads = 3;
  options.HTTPPort = options.SuperTCPPort = -1;
  TFaxServer server(options);
  server.AddClient(TKnownClient{kClientID, kPassword, kDatabase, true, {}});
  server.Start();
  Client client(Kind::TCP, server, "");
  ASSERT_NE(client.Register(), nullptr);
  auto storage = client.services->As<ITmpFileStorageSvc>();

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(storage->TransferFileStart(""));
    const std::string content = "file " + std::to_string(i);
    TROBinaryMemoryStream chunk(content.data(), content.size());
    storage->TransferFileChunk(ids.back(), &chunk);
    storage->TransferFileFinished(ids.back());
  }
  EXPECT_EQ(FilesIn(folder.path()), 3u);
  EXPECT_EQ(server.TemporaryFile(ids[1]), "file 1");
  EXPECT_THROW(storage->TransferFileStart(""), EROException) << "finished uploads count";

  // Another client has its own count.
  Client other(Kind::TCP, server, "");
  ASSERT_NE(other.Register(), nullptr);
  const std::string theirs = other.services->As<ITmpFileStorageSvc>()->TransferFileStart("");
  EXPECT_THROW(storage->DeleteFile(theirs), EROException) << "not ours to delete";

  storage->DeleteFile(ids[0]);
  EXPECT_FALSE(server.TemporaryFile(ids[0]).has_value());
  EXPECT_EQ(FilesIn(folder.path()), 3u) << "ours less the deleted one, and theirs";
  EXPECT_NO_THROW(storage->TransferFileStart(""));
}

}  // namespace

// The stand-in server's memory and work are bounded: the journal keeps a ring of recent calls,
// names over their limit are refused unread, and uploads live in files, counted per client until
// they are deleted.
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "IntegrationSupport.h"
#include "common/TestSupport.h"
#include "remoting/uROBinMessage.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::channels;
using namespace kivo::interfaces;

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

// A compressed request whose library name is `length` bytes of "L", deflated piece by piece.
TROBytes CompressedRequestWithLongLibraryName(std::uint32_t length) {
  TROBytes out = {'R', 'O', '1', '0', '7', 1, 0, 0, 0, 0, 0, 0};
  out.resize(28, 0x11);  // the client ID
  z_stream zs{};
  deflateInit(&zs, Z_BEST_COMPRESSION);
  std::vector<std::uint8_t> piece(1u << 20, 'L');
  std::vector<std::uint8_t> packed(64u << 10);
  auto feed = [&](const std::uint8_t* data, std::size_t size, int flush) {
    zs.next_in = const_cast<std::uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(size);
    do {
      zs.next_out = packed.data();
      zs.avail_out = static_cast<uInt>(packed.size());
      deflate(&zs, flush);
      out.insert(out.end(), packed.data(), packed.data() + (packed.size() - zs.avail_out));
    } while (zs.avail_out == 0);
  };
  const std::uint8_t count[4] = {
      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  feed(count, 4, Z_NO_FLUSH);
  for (std::uint32_t left = length; left > 0;) {
    const std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(piece.size()));
    feed(piece.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  const std::string rest =
      std::string("\x0c\0\0\0", 4) + "FaxClientSvc" + std::string("\x0a\0\0\0", 4) + "StillAlive";
  feed(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size(), Z_FINISH);
  deflateEnd(&zs);
  return out;
}

TEST(FaxServerBounds, TheJournalIsARingOfRecentCalls) {
  RegisterUnitsOnce();
  TFaxServerOptions options;
  options.JournalSize = 5;
  options.HTTPPort = options.SuperTCPPort = -1;
  TFaxServer server(options);
  server.Start();
  TROTCPChannel channel;
  channel.SetPort(server.TCPPort());
  // Requests whose names are as long as the reader takes them (256 bytes): each is answered (the
  // service is unknown), and the journal keeps the last five.
  const std::string longName(256, 'L');
  for (int i = 0; i < 8; ++i) {
    TROMessageBuilder builder(TROMessageType::Message, TROGuid::NewGuid(),
                              {longName, "FaxClientSvc", "StillAlive"});
    const TROBytes request = builder.Finish();
    channel.Dispatch(std::span<const std::uint8_t>(request));
  }
  const auto journal = server.Journal();
  ASSERT_EQ(journal.size(), 5u);
  for (const auto& e : journal) {
    EXPECT_EQ(e.Library, longName);
    EXPECT_EQ(e.Operation, "StillAlive");
  }
  EXPECT_EQ(server.CallCount("StillAlive"), 8u) << "counts outlive the ring";
}

// A 49 KiB request whose compressed library name inflates to 48 MiB: refused by the name's
// announced length, before the name is inflated, decoded or written anywhere; the refusal is as
// small as the request's head, and the server carries on.
TEST(FaxServerBounds, ANameOverItsLimitIsRefusedBeforeAnyWorkOnIt) {
  RegisterUnitsOnce();
  TFaxServerOptions options;
  options.HTTPPort = options.SuperTCPPort = -1;
  TFaxServer server(options);
  server.Start();
  TROTCPChannel channel;
  channel.SetPort(server.TCPPort());
  const TROBytes bomb = CompressedRequestWithLongLibraryName(48u << 20);
  ASSERT_LT(bomb.size(), 64u << 10);
  const TROBytes reply = channel.Dispatch(std::span<const std::uint8_t>(bomb));
  EXPECT_LT(reply.size(), 1024u);
  const TRODecodedMessage m = DecodeMessage(reply);
  ASSERT_EQ(m.Type, TROMessageType::Exception);
  TROBinaryReader body(m.Body);
  try {
    RaiseServerException(body);
  } catch (const EROException& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid string length \"50331648\""), std::string::npos)
        << e.what();
  }
  const auto journal = server.Journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_NE(journal.back().Outcome.find("Invalid string length"), std::string::npos);
  EXPECT_TRUE(journal.back().Library.empty());
}

// Uploads live in files, counted per client (FaxClientID) until ReceivedFax takes them or they are
// deleted: a client that registers again and again from new connections gets no more room, and
// what its earlier connections left unreported is given up.
TEST(FaxServerBounds, UploadsAreFilesCountedPerClientUntilReportedOrDeleted) {
  testsupport::TempDir folder;
  TFaxServerOptions options;
  options.UploadFolder = folder.path();
  options.MaxStoredUploads = 3;
  options.HTTPPort = options.SuperTCPPort = -1;
  TFaxServer server(options);
  server.AddClient(TKnownClient{kClientID, kPassword, kDatabase, true, {}});
  server.AddClient(TKnownClient{"FAXCLIENT2", kPassword, kDatabase, true, {}});
  server.Start();
  Client client(Kind::TCP, server, "");
  ASSERT_NE(client.Register(), nullptr);
  auto storage = client.services->As<ITmpFileStorageSvc>();
  const auto upload = [](ITmpFileStorageSvc& s, const std::string& content) {
    const std::string id = s.TransferFileStart("");
    TROBinaryMemoryStream chunk(content.data(), content.size());
    s.TransferFileChunk(id, &chunk);
    s.TransferFileFinished(id);
    return id;
  };

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(upload(*storage, "file " + std::to_string(i)));
  EXPECT_EQ(FilesIn(folder.path()), 3u);
  EXPECT_EQ(server.TemporaryFile(ids[1]), "file 1");
  EXPECT_THROW(storage->TransferFileStart(""), EROException) << "finished uploads count";

  // Another client has its own count.
  Client other(Kind::TCP, server, "");
  ASSERT_NE(other.Register(kPassword, "FAXCLIENT2"), nullptr);
  const std::string theirs = other.services->As<ITmpFileStorageSvc>()->TransferFileStart("");
  EXPECT_THROW(storage->DeleteFile(theirs), EROException) << "not ours to delete";

  storage->DeleteFile(ids[0]);
  EXPECT_FALSE(server.TemporaryFile(ids[0]).has_value());
  EXPECT_EQ(FilesIn(folder.path()), 3u) << "ours less the deleted one, and theirs";

  // The report of a received fax takes its upload: room for hundreds of faxes one by one.
  TKIVOIncomingFax fax;
  fax.SetFaxClientID(kClientID);
  fax.SetFileID(ids[1]);
  client.services->As<IFaxClientSvc>()->ReceivedFax(&fax);
  EXPECT_FALSE(server.TemporaryFile(ids[1]).has_value());
  EXPECT_EQ(server.ReceivedFaxes().back().File, "file 1") << "the report keeps the content";
  for (int i = 0; i < 100; ++i) {
    fax.SetFileID(upload(*storage, "fax " + std::to_string(i)));
    client.services->As<IFaxClientSvc>()->ReceivedFax(&fax);
  }
  EXPECT_EQ(server.ReceivedFaxes().size(), 101u);
  EXPECT_EQ(FilesIn(folder.path()), 2u) << "ids[2] and theirs";

  // The same client from a new connection (a new process): counted together, and the earlier
  // connection's unreported uploads, which it can no longer use, are given up.
  upload(*storage, "unreported");
  Client again(Kind::TCP, server, "");
  auto againStorage = again.services->As<ITmpFileStorageSvc>();
  ASSERT_NE(again.Register(), nullptr);
  EXPECT_FALSE(server.TemporaryFile(ids[2]).has_value());
  EXPECT_EQ(FilesIn(folder.path()), 1u) << "theirs only";
  for (int i = 0; i < 3; ++i) upload(*againStorage, "again");
  EXPECT_THROW(againStorage->TransferFileStart(""), EROException);
  EXPECT_THROW(storage->TransferFileStart(""), EROException) << "one count per client";
}

}  // namespace

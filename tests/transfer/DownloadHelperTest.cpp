// The download helper against a real server over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "TransferTestServer.h"
#include "common/TestSupport.h"
#include "foundation/KIVO.TempFile.Lib.h"
#include "transfer/uKIVOServerToClientFileTransferQueueSvcHelper.h"

using namespace kivo;
using namespace kivo::transfer;
using namespace kivo::remoting;
using namespace kivo::foundation;
using namespace kivo::platform;

using namespace transfertest;

namespace {

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

class TRecordingCallback final : public IKIVOServerToClientFileTransferQueueSvcHelperCallback {
 public:
  int CancelAtCall = 0;  // 1-based; 0 never
  std::vector<int> Progress;
  void ServerToClientFileTransferStatus(int P, bool& Cancel) override {
    Progress.push_back(P);
    if (static_cast<int>(Progress.size()) == CancelAtCall) Cancel = true;
  }
};

struct TDownloadCase {
  const char* Name;
  std::size_t ContentSize;
  std::size_t ChunkSize;
  std::optional<std::int64_t> AnnouncedTotal;
  int CancelAtCall;
  bool Result;
  int ChunkRequests;
  std::vector<int> Progress;
  std::size_t BytesInFile;
};

class DownloadTable : public testing::TestWithParam<TDownloadCase> {};

TEST_P(DownloadTable, ChunksProgressAndTheOneClosingCall) {
  const TDownloadCase& c = GetParam();
  TTransferServer server;
  server.SetChunkSize(c.ChunkSize);
  const std::string content = Bytes(c.ContentSize);
  server.Serve("F1", {content, c.AnnouncedTotal});
  testsupport::TempDir dir;
  const std::string local = (dir / "local.bin").string();
  testsupport::WriteFile(local, "stale content that must go");

  TRecordingCallback callback;
  callback.CancelAtCall = c.CancelAtCall;
  TKIVOServerToClientFileTransferQueueSvcHelper helper(server.DownloadQueue(), &callback);
  EXPECT_EQ(helper.GetFile("F1", local), c.Result);

  std::vector<TCall> expected{{"ServerToClientFileTransferQueueSvc", "TransferFileStart", "F1"}};
  for (int i = 1; i <= c.ChunkRequests; ++i)
    expected.push_back(
        {"ServerToClientFileTransferQueueSvc", "TransferFileChunk", "F1:" + std::to_string(i)});
  expected.push_back({"ServerToClientFileTransferQueueSvc",
                      c.Result ? "TransferFileFinished" : "TransferFileCancel", "F1"});
  EXPECT_EQ(server.Calls(), expected);
  EXPECT_EQ(callback.Progress, c.Progress);
  EXPECT_EQ(testsupport::ReadFile(local), content.substr(0, c.BytesInFile));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadTable,
    testing::Values(
        // An empty file: one empty chunk ends it, and it is complete.
        TDownloadCase{"Empty", 0, 100, std::nullopt, 0, true, 1, {0}, 0},
        // Exactly one chunk: the total is reached, so no second request is made.
        TDownloadCase{"ExactlyOneChunk", 100, 100, std::nullopt, 0, true, 1, {100}, 100},
        TDownloadCase{"ThreeChunks", 250, 100, std::nullopt, 0, true, 3, {40, 80, 100}, 250},
        // Short: the server runs out before its announced total.
        TDownloadCase{"Short", 250, 100, 251, 0, false, 4, {39, 79, 99, 99}, 250},
        // Long: more bytes than announced. The chunk that would pass the total is not written.
        TDownloadCase{"Long", 250, 100, 249, 0, false, 3, {40, 80, 100}, 200},
        // A first chunk far beyond the announced total never reaches the disk.
        TDownloadCase{"LongInOneChunk", 250, 1000, 100, 0, false, 1, {250}, 0},
        // An announced total of 0 answered with bytes.
        TDownloadCase{"ZeroTotalWithBytes", 10, 100, 0, 0, false, 1, {0}, 0},
        // Cancel from the first callback: one chunk is written, then the server is told.
        TDownloadCase{"CancelFromCallback", 250, 100, std::nullopt, 1, false, 1, {40}, 100}),
    [](const testing::TestParamInfo<TDownloadCase>& i) { return std::string(i.param.Name); });

class DownloadHelper : public testing::Test {
 protected:
  void SetUp() override { KIVOTempFileLib().SetDefaultTempPath(temp_.path().string()); }
  void TearDown() override { KIVOTempFileLib().SetDefaultTempPath(saved_); }
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(temp_.path()))
      names.push_back(e.path().string());
    return names;
  }
  std::string saved_ = KIVOTempFileLib().DefaultTempPath();
  testsupport::TempDir temp_;
  TTransferServer server_;
};

TEST_F(DownloadHelper, ToTempFileHandsOutTheNameWhateverTheOutcome) {
  server_.Serve("OK", {Bytes(70000), std::nullopt});
  server_.Serve("SHORT", {Bytes(70000), 70001});
  TKIVOServerToClientFileTransferQueueSvcHelper helper(server_.DownloadQueue(), nullptr);

  std::string ok;
  ASSERT_TRUE(helper.GetFileToTempFile("OK", ok));
  EXPECT_EQ(testsupport::ReadFile(ok), Bytes(70000));

  // A short download reports False; the name is out so that the caller can delete the file.
  std::string shortFile;
  EXPECT_FALSE(helper.GetFileToTempFile("SHORT", shortFile));
  EXPECT_NE(shortFile, ok);
  EXPECT_TRUE(std::filesystem::exists(shortFile));

  // A server error is raised without TransferFileCancel, and the name is already out.
  std::string missing;
  EXPECT_THROW(helper.GetFileToTempFile("NOPE", missing), EROException);
  EXPECT_TRUE(std::filesystem::exists(missing));
  EXPECT_EQ(server_.CallsOf("TransferFileCancel").size(), 1u);  // the short one only
  EXPECT_EQ(TempFiles().size(), 3u);
}

TEST_F(DownloadHelper, AFileThatCannotBeCreatedFailsBeforeTheServerIsCalled) {
  server_.Serve("F", {"abc", std::nullopt});
  TKIVOServerToClientFileTransferQueueSvcHelper helper(server_.DownloadQueue(), nullptr);
  EXPECT_THROW(helper.GetFile("F", (temp_.path() / "no-such-folder" / "x").string()), Exception);
  EXPECT_TRUE(server_.Calls().empty());
}

// A file over the limit is refused from its announced size alone: no chunk is fetched, nothing is
// written, and the server hears TransferFileCancel. One at the limit still comes.
TEST_F(DownloadHelper, AnAnnouncedSizeOverTheLimitIsCancelledBeforeAnyChunk) {
  server_.Serve("BIG", {Bytes(64), 65});
  server_.Serve("EXACT", {Bytes(64), std::nullopt});
  TKIVOServerToClientFileTransferQueueSvcHelper helper(server_.DownloadQueue(), nullptr);
  EXPECT_EQ(helper.MaxFileSize, std::int64_t{64} << 20);
  helper.MaxFileSize = 64;

  std::string big;
  EXPECT_THROW(helper.GetFileToTempFile("BIG", big), EKIVODownloadTooLarge);
  EXPECT_EQ(testsupport::ReadFile(big), "");
  const std::vector<TCall> expected{
      {"ServerToClientFileTransferQueueSvc", "TransferFileStart", "BIG"},
      {"ServerToClientFileTransferQueueSvc", "TransferFileCancel", "BIG"}};
  EXPECT_EQ(server_.Calls(), expected);

  std::string exact;
  EXPECT_TRUE(helper.GetFileToTempFile("EXACT", exact));
  EXPECT_EQ(testsupport::ReadFile(exact), Bytes(64));
}

}  // namespace

// The upload helper against a real server over TCP on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "TransferTestServer.h"
#include "common/TestSupport.h"
#include "transfer/uKIVOTmpFileStorageSvcHelper.h"

using namespace kivo;
using namespace kivo::transfer;
using namespace kivo::platform;

using namespace transfertest;

namespace {

// Fills n bytes with (i * 13 + 5) & 0xFF, so neighbouring bytes differ and a lost, doubled or
// shifted chunk breaks the comparison with the content; the first bytes are 5, 18, 31.
std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + 5) & 0xFF);
  return s;
}

// Chunks lists the chunk sizes the server must record for an upload of Size bytes, in order; an
// empty upload records no chunk at all.
struct TUploadCase {
  const char* Name;
  std::size_t Size;
  std::vector<std::size_t> Chunks;
};

class UploadTable : public testing::TestWithParam<TUploadCase> {};

// Both forms, from a stream left at its end and from a file, send the same chunks.
TEST_P(UploadTable, ChunksOf65536FromTheStart) {
  const TUploadCase& c = GetParam();
  TTransferServer server;
  TKIVOTmpFileStorageSvcHelper helper(server.Storage(), nullptr);
  const std::string content = Bytes(c.Size);

  TMemoryStream stream(content);
  // The stream is left at its end, so PutStream must rewind to the start itself or it would send
  // nothing.
  stream.SetPosition(stream.Size());
  std::string streamID;
  ASSERT_TRUE(helper.PutStream(stream, "", streamID));

  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "fax.zip", content);
  std::string fileID;
  ASSERT_TRUE(helper.PutFile((dir / "fax.zip").string(), "fax.zip", fileID));

  const auto uploads = server.Uploads();
  // The stream upload passes an empty original name and the file upload "fax.zip"; both must match
  // the same row of the table.
  for (const auto& [id, name] : {std::pair{streamID, ""}, std::pair{fileID, "fax.zip"}}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(uploads.count(id), 1u);
    const TUpload& u = uploads.at(id);
    EXPECT_EQ(u.OrigFilename, name);
    EXPECT_EQ(u.ChunkSizes, c.Chunks);
    EXPECT_TRUE(u.Data == content);
    EXPECT_EQ(u.End, "finished");
  }
}

// Each instance is named after its Name, e.g.
// Cases/UploadTable.ChunksOf65536FromTheStart/ThreeChunks; the last row needs four full chunks and
// a fifth of 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadTable,
    testing::Values(TUploadCase{"Empty", 0, {}}, TUploadCase{"OneByte", 1, {1}},
                    TUploadCase{"ExactlyOneChunk", 65536, {65536}},
                    TUploadCase{"OneChunkAndOneByte", 65537, {65536, 1}},
                    TUploadCase{"ThreeChunks", 3 * 65536 + 5, {65536, 65536, 65536, 5}}),
    [](const testing::TestParamInfo<TUploadCase>& i) { return std::string(i.param.Name); });

// Keeps every progress value it is given and passes it on to OnStatus when one is set.
class TCallback final : public IKIVOTmpFileStorageSvcHelperCallback {
 public:
  std::function<void(int, bool&)> OnStatus;
  std::vector<int> Progress;
  void TmpFileStorageTransferStatus(int P, bool& Cancel) override {
    Progress.push_back(P);
    if (OnStatus) OnStatus(P, Cancel);
  }
};

TEST(UploadHelper, CancelFromTheCallbackEndsWithCancelAndKeepsTheFileID) {
  TTransferServer server;
  TCallback callback;
  // Cancels at the very first report.
  callback.OnStatus = [](int, bool& cancel) { cancel = true; };
  TKIVOTmpFileStorageSvcHelper helper(server.Storage(), &callback);
  TMemoryStream stream(Bytes(3 * 65536));
  std::string id;
  EXPECT_FALSE(helper.PutStream(stream, "", id));
  EXPECT_EQ(id, "TMP1");
  // The first report comes after the first of three chunks: 65536 of 196608 bytes is 33 percent;
  // the server keeps that one chunk, ends the upload cancelled and never sees
  // TransferFileFinished, while id still holds the number the server gave.
  EXPECT_EQ(callback.Progress, std::vector<int>{33});
  EXPECT_EQ(server.Uploads().at(id).ChunkSizes, std::vector<std::size_t>{65536});
  EXPECT_EQ(server.Uploads().at(id).End, "cancelled");
  EXPECT_TRUE(server.CallsOf("TransferFileFinished").empty());
}

TEST(UploadHelper, AStreamThatGrowsDuringTheUploadIsCancelled) {
  TTransferServer server;
  TMemoryStream stream(Bytes(65536 + 10));
  TCallback callback;
  // The stream starts at 65546 bytes; at the first report it grows by 5000 to 70546, at or above
  // 70000, so it grows only once, and the helper must notice and cancel.
  callback.OnStatus = [&](int, bool&) {
    if (stream.Size() < 70000) {
      stream.SetPosition(stream.Size());
      stream.Write(Bytes(5000).data(), 5000);
    }
  };
  TKIVOTmpFileStorageSvcHelper helper(server.Storage(), &callback);
  std::string id;
  EXPECT_FALSE(helper.PutStream(stream, "", id));
  EXPECT_EQ(server.Uploads().at(id).End, "cancelled");
}

TEST(UploadHelper, AFileOverThe32767ChunkLimitIsRefusedBeforeTheServerIsCalled) {
  TTransferServer server;
  TKIVOTmpFileStorageSvcHelper helper(server.Storage(), nullptr);
  testsupport::TempDir dir;
  const auto big = dir / "big.bin";
  testsupport::WriteFile(big, "");
  // Sparse: no disk space is used for the size.
  std::filesystem::resize_file(big, TKIVOTmpFileStorageSvcHelper::MaxStreamSize + 1);
  // The id starts as "old" to show the refusal clears it, though no call reaches the server.
  std::string id = "old";
  try {
    helper.PutFile(big.string(), "", id);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot upload 2147418113 bytes: the limit is 2147418112 bytes (32767 chunks of "
                 "65536 bytes)");
  }
  EXPECT_EQ(id, "");
  EXPECT_TRUE(server.Calls().empty());
}

TEST(UploadHelper, ErrorsAreRaisedWithoutCancel) {
  TTransferServer server;
  TKIVOTmpFileStorageSvcHelper helper(server.Storage(), nullptr);
  std::string id;
  EXPECT_THROW(helper.PutFile("/nonexistent/fax.zip", "", id), Exception);
  EXPECT_TRUE(server.Calls().empty());
}

TEST(UploadHelper, DeleteFileAndDeleteFilesSendTheIDsInOrder) {
  TTransferServer server;
  TKIVOTmpFileStorageSvcHelper helper(server.Storage(), nullptr);
  // An empty list is still sent; DeleteFile("X") goes out as its own operation, so only two
  // DeleteFiles calls are recorded.
  helper.DeleteFiles({});
  helper.DeleteFiles({"B", "A", "C"});
  helper.DeleteFile("X");
  const auto calls = server.DeleteFilesCalls();
  ASSERT_EQ(calls.size(), 2u);
  // An empty list travels as a present, empty array.
  ASSERT_TRUE(calls[0].has_value());
  EXPECT_TRUE(calls[0]->empty());
  EXPECT_EQ(calls[1], (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(server.CallsOf("DeleteFile"),
            (std::vector<TCall>{{"TmpFileStorageSvc", "DeleteFile", "X"}}));
}

}  // namespace

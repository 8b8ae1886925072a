#pragma once
// Stores a stream or a file in the server's temporary file store in chunks of 65536 bytes
// (TransferFileStart, one TransferFileChunk per piece, then exactly one of TransferFileFinished or
// TransferFileCancel) and hands out the file ID under which the server keeps it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/KIVOServerFileTransferLib_Intf.h"
#include "platform/MemoryStream.h"

namespace kivo::transfer {

// Where the chunks of an upload come from: the total size at the start and a read at an offset.
class TChunkSource {
 public:
  virtual ~TChunkSource() = default;
  virtual std::int64_t Size() = 0;
  // Up to Count bytes from Offset; fewer (or none) at the end.
  virtual std::vector<std::uint8_t> ReadAt(std::int64_t Offset, std::size_t Count) = 0;
};

// What an upload reports to its user between chunks.
class IKIVOTmpFileStorageSvcHelperCallback {
 public:
  static constexpr const char* IID = "{0B7D4E92-6C15-4F8A-8E3B-D1A9C2F47E60}";
  virtual ~IKIVOTmpFileStorageSvcHelperCallback() = default;
  // Progress is the truncated percentage sent so far. Setting Cancel stops the upload before the
  // next chunk; it then ends with TransferFileCancel and False.
  virtual void TmpFileStorageTransferStatus(int Progress, bool& Cancel) = 0;
};

class TKIVOTmpFileStorageSvcHelper {
 public:
  static constexpr std::int64_t ChunkSize = 65536;
  // Chunk offsets are signed 32-bit values on the server's side, so a stream may hold at most
  // 32767 chunks.
  static constexpr std::int64_t MaxChunks = 32767;
  static constexpr std::int64_t MaxStreamSize = ChunkSize * MaxChunks;  // 2147418112 bytes

  // The helper shares Svc. Callback is borrowed, may be null, and must outlive the helper.
  TKIVOTmpFileStorageSvcHelper(std::shared_ptr<interfaces::IKIVOTmpFileStorageSvc> Svc,
                               IKIVOTmpFileStorageSvcHelperCallback* Callback);
  virtual ~TKIVOTmpFileStorageSvcHelper() = default;
  TKIVOTmpFileStorageSvcHelper(const TKIVOTmpFileStorageSvcHelper&) = delete;
  TKIVOTmpFileStorageSvcHelper& operator=(const TKIVOTmpFileStorageSvcHelper&) = delete;

  // Uploads the stream's whole content, whatever its position (chunk n is read from
  // (n - 1) * 65536 on; the position is moved). FileID is set as soon as the server gives it, so
  // it holds the ID also when the result is False. True when every byte was sent and the server
  // was told TransferFileFinished; False after TransferFileCancel (cancelled, or the stream's size
  // changed during the upload). A stream over MaxStreamSize is refused with an exception before
  // the server is called; server and channel errors are raised and send no TransferFileCancel.
  virtual bool PutStream(platform::TMemoryStream& Stream, const std::string& OrigFilename,
                         std::string& FileID);
  // The same for a file, read one chunk at a time (only one chunk is held in memory).
  virtual bool PutFile(const std::string& FilePath, const std::string& OrigFilename,
                       std::string& FileID);

  // Asks a running upload (on another thread) to stop before its next chunk; it then ends with
  // TransferFileCancel and False. Each upload starts uncancelled.
  void Cancel() { FCancel = true; }

  void DeleteFile(const std::string& FileID);
  // Sends the IDs in order; an empty list sends an empty array.
  void DeleteFiles(const std::vector<std::string>& Files);

 protected:
  bool PutSource(transfer::TChunkSource& Source, const std::string& OrigFilename,
                 std::string& FileID);

 private:
  std::shared_ptr<interfaces::IKIVOTmpFileStorageSvc> FSvc;
  IKIVOTmpFileStorageSvcHelperCallback* FCallback;  // borrowed; may be null
  std::atomic<bool> FCancel{false};
};

}  // namespace kivo::transfer

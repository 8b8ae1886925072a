#pragma once
// Fetches one file that the server offers on a server-to-client transfer queue and writes it to a
// local file, in numbered chunks (TransferFileStart, TransferFileChunk 1, 2, ..., then exactly
// one of TransferFileFinished or TransferFileCancel).
#include <cstdint>
#include <memory>
#include <string>

#include "interfaces/KIVOServerFileTransferLib_Intf.h"
#include "platform/Exception.h"

namespace kivo::transfer {

// What a download reports to its user between chunks.
class IKIVOServerToClientFileTransferQueueSvcHelperCallback {
 public:
  static constexpr const char* IID = "{6F0E8C1B-3B0A-4C52-9F4D-2A7E51C9D3B8}";
  virtual ~IKIVOServerToClientFileTransferQueueSvcHelperCallback() = default;
  // Progress is the truncated percentage received so far (0 for an empty file). Setting Cancel
  // stops the download after the current chunk; it then ends with TransferFileCancel and False.
  virtual void ServerToClientFileTransferStatus(int Progress, bool& Cancel) = 0;
};

// A download whose announced size is over the helper's limit; nothing was written and the server
// was told TransferFileCancel.
class EKIVODownloadTooLarge : public platform::Exception {
 public:
  using Exception::Exception;
};

class TKIVOServerToClientFileTransferQueueSvcHelper {
 public:
  static constexpr std::int64_t DefaultMaxFileSize = std::int64_t{64} << 20;

  // Svc is either queue (the update queue's interface derives from the download queue's); the
  // helper shares it. Callback is borrowed, may be null, and must outlive the helper.
  TKIVOServerToClientFileTransferQueueSvcHelper(
      std::shared_ptr<interfaces::IKIVOServerToClientFileTransferQueueSvc> Svc,
      IKIVOServerToClientFileTransferQueueSvcHelperCallback* Callback);
  virtual ~TKIVOServerToClientFileTransferQueueSvcHelper() = default;
  TKIVOServerToClientFileTransferQueueSvcHelper(
      const TKIVOServerToClientFileTransferQueueSvcHelper&) = delete;
  TKIVOServerToClientFileTransferQueueSvcHelper& operator=(
      const TKIVOServerToClientFileTransferQueueSvcHelper&) = delete;

  // Creates (or empties) LocalFile and appends every chunk to it. True only when exactly the
  // announced number of bytes arrived, is on disk, and the server was told TransferFileFinished.
  // False after TransferFileCancel: cancelled by the callback, or the file came short (an empty
  // chunk before the total) or long (more bytes than the total). LocalFile then keeps the bytes
  // that arrived, except a chunk that would have passed the total (never written, so the file
  // never grows beyond the announced size), and the caller must delete it rather than use it. A
  // server, channel or file error is raised (no TransferFileCancel is sent then); a file that
  // cannot be created raises before the server is called.
  virtual bool GetFile(const std::string& FileID, const std::string& LocalFile);

  // GetFile into a new file of the process-wide temporary-file maker. LocalFile is set before the
  // download starts, so the caller owns and deletes it also when the result is False or an
  // exception comes.
  bool GetFileToTempFile(const std::string& FileID, std::string& LocalFile);

  // The largest file GetFile accepts. A larger announced total is cancelled at once
  // (TransferFileCancel) and raised as EKIVODownloadTooLarge, before any chunk is asked for.
  std::int64_t MaxFileSize = DefaultMaxFileSize;

 private:
  IKIVOServerToClientFileTransferQueueSvcHelperCallback* FCallback;  // borrowed; may be null
  std::shared_ptr<interfaces::IKIVOServerToClientFileTransferQueueSvc> FSvc;
};

}  // namespace kivo::transfer

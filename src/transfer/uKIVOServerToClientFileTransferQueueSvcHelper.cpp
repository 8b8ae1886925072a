#include "transfer/uKIVOServerToClientFileTransferQueueSvcHelper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "foundation/KIVO.TempFile.Lib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"
#include "platform/SystemCall.h"

namespace kivo::transfer {

using namespace kivo::remoting;
using namespace kivo::interfaces;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// The local file: created or emptied at once, written with full-write loops, closed in every case.
class TLocalFile {
  // A failed call on the file: "<what> <name>: <the system's text>".
  auto Failure(const char* what) const {
    return [this, what](int error) {
      return Exception(std::string(what) + " " + name_ + ": " + platform::ErrorText(error));
    };
  }

 public:
  explicit TLocalFile(const std::string& name) : name_(name) {
    fd_ =
        platform::CheckedCall(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                              Failure("Cannot create file"));
  }
  ~TLocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TLocalFile(const TLocalFile&) = delete;
  TLocalFile& operator=(const TLocalFile&) = delete;

  void Append(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (const int error = platform::CallError(n)) {
        if (error == EINTR) continue;
        throw Failure("Cannot write file")(error);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  // A download reported complete must be on disk: write errors that show only at close count.
  void Close() {
    const int fd = fd_;
    fd_ = -1;
    if (const int error = platform::CallError(::fsync(fd)); error != 0 && error != EINVAL) {
      ::close(fd);
      throw Failure("Cannot write file")(error);
    }
    platform::CheckedCall(::close(fd), Failure("Cannot write file"));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

int Percent(std::int64_t received, std::int64_t total) {
  if (total == 0) return 0;
  const double p = static_cast<double>(received) / static_cast<double>(total) * 100.0;
  // A hostile total can make the ratio huge; keep the conversion defined.
  if (p >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (p <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int>(p);
}

}  // namespace

TKIVOServerToClientFileTransferQueueSvcHelper::TKIVOServerToClientFileTransferQueueSvcHelper(
    std::shared_ptr<IKIVOServerToClientFileTransferQueueSvc> Svc,
    IKIVOServerToClientFileTransferQueueSvcHelperCallback* Callback)
    : FCallback(Callback), FSvc(std::move(Svc)) {
  KIVO_ASSERT(FSvc != nullptr, "No transfer queue service given!");
}

bool TKIVOServerToClientFileTransferQueueSvcHelper::GetFile(const std::string& FileID,
                                                            const std::string& LocalFile) {
  KIVO_TRACE("GetFile");
  KIVOLog().SendValue("FileID", FileID);
  TLocalFile file(LocalFile);

  std::int64_t received = 0;
  bool cancel = false;
  std::int32_t sequence = 1;
  std::int64_t total = 0;
  FSvc->TransferFileStart(FileID, total);
  KIVOLog().SendValue("TotalSize", total);
  if (total > MaxFileSize) {
    FSvc->TransferFileCancel(FileID);
    throw EKIVODownloadTooLarge("The file " + FileID + " is " + std::to_string(total) +
                                " bytes long, more than the limit of " +
                                std::to_string(MaxFileSize) + " bytes");
  }

  bool more = true;
  while (more) {
    std::unique_ptr<TROBinaryMemoryStream> chunk = FSvc->TransferFileChunk(FileID, sequence);
    const std::size_t size = chunk ? chunk->Size() : 0;
    received += static_cast<std::int64_t>(size);
    // Checked before the bytes reach the disk: a chunk that would pass the announced size (or
    // the limit) is not written, and the download ends as a long one.
    if (size > 0 && received <= total && received <= MaxFileSize)
      file.Append(chunk->Bytes().data(), size);
    more = size > 0 && received < total;
    chunk.reset();
    if (FCallback) FCallback->ServerToClientFileTransferStatus(Percent(received, total), cancel);
    // The sequence is a 32-bit number; a server that never ends is cut off rather than wrapped.
    if (sequence == std::numeric_limits<std::int32_t>::max()) break;
    ++sequence;
    if (cancel) more = false;
  }

  if (cancel || received != total) {
    KIVOLog().SendValue("RecvSize", received);
    FSvc->TransferFileCancel(FileID);
    return false;
  }
  file.Close();
  KIVOLog().SendValue("RecvSize", received);
  FSvc->TransferFileFinished(FileID);
  return true;
}

bool TKIVOServerToClientFileTransferQueueSvcHelper::GetFileToTempFile(const std::string& FileID,
                                                                      std::string& LocalFile) {
  LocalFile = KIVOTempFileLib().MakeTempFile();
  return GetFile(FileID, LocalFile);
}

}  // namespace kivo::transfer

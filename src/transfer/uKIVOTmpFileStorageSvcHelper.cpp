/*
 * Uploads a file or a memory stream to the server's temporary file storage in fixed-size chunks
 * and hands back the FileID the server assigned. PutStream and PutFile wrap their input in a chunk
 * source, and both go through PutSource, which reads each chunk by its offset, so a source needs
 * only a size and positioned reads. After TransferFileStart, the upload ends with exactly one of
 * TransferFileFinished or TransferFileCancel, unless an exception from the service or the source
 * ends it first.
 */
#include "transfer/uKIVOTmpFileStorageSvcHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"
#include "platform/SystemCall.h"

namespace kivo::transfer {

using namespace kivo::remoting;
using namespace kivo::interfaces;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// Reads by moving the position of the caller's stream, so after an upload the stream is left
// wherever the last read put it.
class TMemorySource final : public TChunkSource {
 public:
  explicit TMemorySource(TMemoryStream& stream) : stream_(stream) {}
  std::int64_t Size() override { return stream_.Size(); }
  std::vector<std::uint8_t> ReadAt(std::int64_t Offset, std::size_t Count) override {
    std::vector<std::uint8_t> bytes;
    // An offset at or past the end gives an empty chunk, which ends the upload loop.
    if (Offset >= stream_.Size()) return bytes;
    stream_.SetPosition(Offset);
    bytes.resize(Count);
    // The vector shrinks to the count that Read returned, so the last chunk can be shorter than
    // Count.
    bytes.resize(stream_.Read(bytes.data(), Count));
    return bytes;
  }

 private:
  TMemoryStream& stream_;
};

// Reads through one read-only descriptor with positioned reads, so no shared file offset moves
// between chunks; the destructor closes the descriptor.
class TFileSource final : public TChunkSource {
  // A failed call on the file: "<what> <name>: <the system's text>".
  auto Failure(const char* what) const {
    return [this, what](int error) {
      return Exception(std::string(what) + " " + name_ + ": " + platform::ErrorText(error));
    };
  }

 public:
  explicit TFileSource(const std::string& name) : name_(name) {
    fd_ = platform::CheckedCall(::open(name.c_str(), O_RDONLY | O_CLOEXEC),
                                Failure("Cannot open file"));
  }
  ~TFileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TFileSource(const TFileSource&) = delete;
  TFileSource& operator=(const TFileSource&) = delete;

  // Asked afresh from the open descriptor on every call.
  std::int64_t Size() override {
    struct stat st {};
    platform::CheckedCall(::fstat(fd_, &st), Failure("Cannot read file"));
    return static_cast<std::int64_t>(st.st_size);
  }
  std::vector<std::uint8_t> ReadAt(std::int64_t Offset, std::size_t Count) override {
    std::vector<std::uint8_t> bytes(Count);
    std::size_t got = 0;
    while (got < Count) {
      // Repeated until Count bytes have arrived, because pread may return fewer; EINTR repeats the
      // call.
      const ssize_t n = ::pread(fd_, bytes.data() + got, Count - got,
                                static_cast<off_t>(Offset + static_cast<std::int64_t>(got)));
      if (const int error = platform::CallError(n)) {
        if (error == EINTR) continue;
        throw Failure("Cannot read file")(error);
      }
      // End of file: the bytes read so far are returned, possibly none.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace

TKIVOTmpFileStorageSvcHelper::TKIVOTmpFileStorageSvcHelper(
    std::shared_ptr<IKIVOTmpFileStorageSvc> Svc, IKIVOTmpFileStorageSvcHelperCallback* Callback)
    : FSvc(std::move(Svc)), FCallback(Callback) {
  KIVO_ASSERT(FSvc != nullptr, "No temporary file storage service given!");
}

bool TKIVOTmpFileStorageSvcHelper::PutStream(TMemoryStream& Stream, const std::string& OrigFilename,
                                             std::string& FileID) {
  KIVO_TRACE("PutStream");
  TMemorySource source(Stream);
  return PutSource(source, OrigFilename, FileID);
}

bool TKIVOTmpFileStorageSvcHelper::PutFile(const std::string& FilePath,
                                           const std::string& OrigFilename, std::string& FileID) {
  KIVO_TRACE("PutFile");
  TFileSource source(FilePath);
  return PutSource(source, OrigFilename, FileID);
}

bool TKIVOTmpFileStorageSvcHelper::PutSource(transfer::TChunkSource& Source,
                                             const std::string& OrigFilename, std::string& FileID) {
  // Cleared first, so a refusal over the size limit leaves no stale FileID from an earlier call.
  FileID.clear();
  const std::int64_t total = Source.Size();
  // Refused before the server is called, so that no half-filled file is left there.
  if (total > MaxStreamSize)
    throw Exception("Cannot upload " + std::to_string(total) + " bytes: the limit is " +
                    std::to_string(MaxStreamSize) + " bytes (" + std::to_string(MaxChunks) +
                    " chunks of " + std::to_string(ChunkSize) + " bytes)");

  FileID = FSvc->TransferFileStart(OrigFilename);
  // Reset on each call, so a cancel left over from an earlier upload does not stop this one.
  FCancel = false;
  bool cancel = false;
  std::int64_t sent = 0;
  KIVOLog().SendValue("FileID", FileID);
  KIVOLog().SendValue("TotalSize", total);

  // Chunk n starts at (n - 1) * ChunkSize. With a total of 2.5 chunks, the reads at 0, ChunkSize
  // and 2 * ChunkSize give two full chunks and a half one; the read at 3 * ChunkSize comes back
  // empty and ends the loop.
  std::int64_t chunkNo = 1;
  auto cut = [&] {
    return Source.ReadAt((chunkNo - 1) * ChunkSize, static_cast<std::size_t>(ChunkSize));
  };
  std::vector<std::uint8_t> bytes = cut();
  while (!bytes.empty() && !cancel && !FCancel) {
    const TROBinaryMemoryStream chunk(std::move(bytes));
    FSvc->TransferFileChunk(FileID, &chunk);
    sent += static_cast<std::int64_t>(chunk.Size());
    if (FCallback)
      FCallback->TmpFileStorageTransferStatus(
          KIVOLib::CalcPercent(static_cast<std::uint32_t>(sent), static_cast<std::uint32_t>(total)),
          cancel);
    // A stream that grows while it is sent must not run past the server's chunk offsets.
    if (chunkNo == MaxChunks) break;
    ++chunkNo;
    bytes = cut();
  }

  // A source that shrank or grew while it was read makes sent differ from the size taken at the
  // start, so the upload is cancelled and returns False rather than finishing.
  if (cancel || FCancel || sent != total) {
    FSvc->TransferFileCancel(FileID);
    return false;
  }
  FSvc->TransferFileFinished(FileID);
  return true;
}

void TKIVOTmpFileStorageSvcHelper::DeleteFile(const std::string& FileID) {
  FSvc->DeleteFile(FileID);
}

// Every ID goes to the server in a single DeleteFiles call.
void TKIVOTmpFileStorageSvcHelper::DeleteFiles(const std::vector<std::string>& Files) {
  TKIVOTmpFileStorageFiles array;
  for (const std::string& f : Files) array.Add(f);
  FSvc->DeleteFiles(&array);
}

}  // namespace kivo::transfer

#pragma once
// The ZIP back end of the compression framework: compression ID 1, extension ".ZIP", on libzip.
// Its unit registers TKIVOPkZipCompress and TKIVOPkZipDecompress at program start.
//
// Archives written here are standard ZIP files: each entry deflated at normal level or stored,
// whichever is smaller; stored names lose drive letters, leading slashes and dot segments.
// Entries are deflated and inflated piece by piece: beyond the caller's own streams, memory stays
// bounded whatever an entry's size. The one-entry forms (CompressStream, DecompressStream) work in
// memory, without temporary files.
//
// Extraction is a security boundary: update archives are unpacked as root. Nothing is ever written
// outside the target folder: entries named with absolute paths, ".." segments, drive letters
// (backslashes count as separators) and symbolic links are refused before anything is written, no
// symbolic link below the target folder is followed, and entries are inflated against the size
// limits below, whatever sizes the archive declares. Each file appears under its name only when it
// has been written whole (written beside it, then renamed over it).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/uKIVOCompression.h"

namespace kivo::foundation {

class EUnsupported : public platform::Exception {
 public:
  using Exception::Exception;
};

// Guards against archives that inflate to more than any fax or update needs (decompression bombs)
// or declare more entries than any holds. Bytes are counted as they are inflated; declared sizes
// and entry counts over a limit are refused up front.
struct TKIVOZipLimits {
  // Largest single entry, also the most a one-entry form holds in memory. Default 256 MiB.
  std::uint64_t MaxEntrySize = std::uint64_t{256} << 20;
  // Largest sum of the entries that one extraction writes. Default 1 GiB.
  std::uint64_t MaxTotalSize = std::uint64_t{1} << 30;
  // Most entries an archive may declare. A fax holds one entry and an update a few dozen files;
  // libzip keeps about 300 bytes per entry of a central directory it reads, so 4096 bound what
  // opening an archive costs to about a MiB and a few milliseconds. Judged from the archive's end
  // record before libzip reads the central directory.
  std::uint64_t MaxEntryCount = 4096;
  // Most extra fields one header (an entry's central or local header) may carry. Makers write a
  // few (times, owner, ZIP64 sizes, NTFS times); libzip keeps each as a piece of memory and matches
  // every local field of an entry against every central one, so this bounds that work to a few
  // thousand steps an entry. Judged before libzip reads the archive.
  std::uint64_t MaxExtraFieldsPerHeader = 32;
  // Most bytes the extra fields of all headers may add up to (libzip holds them all). A fax's
  // entry carries a few dozen; 4 MiB leave room for 4096 entries with several fields each.
  std::uint64_t MaxExtraFieldBytes = std::uint64_t{4} << 20;
  // Most bytes of the central directory. libzip reads it whole into memory, copies every name,
  // comment and extra field out of it and converts names it takes for CP437, so this bounds what
  // opening an archive costs to a few times its size. A fax's directory holds one entry and an
  // update's a few dozen (short names, a few fields each): 4 MiB leave room for 4096 entries of
  // a kilobyte. Judged from the end record before libzip reads the archive.
  std::uint64_t MaxDirectorySize = std::uint64_t{4} << 20;
};

// What the ZIP compressor and decompressor share: the callback and the type test.
class TKIVOPkZipShared {
 public:
  explicit TKIVOPkZipShared(IKIVOCompressionCallbackIntf* Callback) : FCallback(Callback) {}
  // Reports progress 0..100; the callback may set Abort to abandon the operation.
  void ZipProgress(std::uint8_t Progress, bool& Abort);
  void CompressStart();
  void CompressFinish();
  // True when the file begins with the ZIP local-header signature "PK" 3 4; False for a shorter
  // file; a file that cannot be opened fails with the file system's error.
  static bool IsDataThisType(const std::string& Filename);

 private:
  IKIVOCompressionCallbackIntf* FCallback;  // borrowed; may be null
};

class TKIVOPkZipCompress final : public TKIVOCompressionHelperCompress {
 public:
  explicit TKIVOPkZipCompress(IKIVOCompressionCallbackIntf* ACallback);
  ~TKIVOPkZipCompress() override;

  static int CompressionID() { return 1; }
  static std::string CompressionFileExt() { return ".ZIP"; }
  static bool IsDataThisType(const std::string& Filename) {
    return TKIVOPkZipShared::IsDataThisType(Filename);
  }
  static std::string ClassName() { return "TKIVOPkZipCompress"; }
  int GetCompressionID() const override { return CompressionID(); }

  // Adds each file under its bare name, replacing an entry of that name.
  void AddFiles(const std::string& Filename, const std::vector<std::string>& Files) override;
  void AddFile(const std::string& Filename, const std::string& FileToAdd) override;
  // Not supported: fail with EUnsupported once the named files are found.
  void AddFilesToStream(const std::string& Filename, const std::vector<std::string>& Files,
                        platform::TMemoryStream* Stream) override;
  void AddFileToStream(const std::string& Filename, const std::string& FileToAdd,
                       platform::TMemoryStream* Stream) override;
  void AddStream(const std::string& Filename, const std::string& FilenameOfStream,
                 platform::TMemoryStream* Stream) override;
  // The archive holds the one entry "data.dat".
  void CompressStream(platform::TMemoryStream* SrcStream,
                      platform::TMemoryStream* CompStream) override;

 private:
  std::unique_ptr<TKIVOPkZipShared> FShared;
};

class TKIVOPkZipDecompress final : public TKIVOCompressionHelperDecompress {
 public:
  explicit TKIVOPkZipDecompress(IKIVOCompressionCallbackIntf* ACallback);
  ~TKIVOPkZipDecompress() override;

  static int CompressionID() { return 1; }
  static std::string CompressionFileExt() { return ".ZIP"; }
  static bool IsDataThisType(const std::string& Filename) {
    return TKIVOPkZipShared::IsDataThisType(Filename);
  }
  static std::string ClassName() { return "TKIVOPkZipDecompress"; }
  int GetCompressionID() const override { return CompressionID(); }

  void ListFiles(const std::string& Filename, std::vector<std::string>* Files) override;
  void ExtractAll(const std::string& FileName, const std::string& ExtractTo) override;
  // The mask matches the whole stored name or, for a mask without "/", the bare name; "*" and "?"
  // as wildcards, letters in any case; "*.*" matches every entry.
  void ExtractFile(const std::string& FileToExtract, const std::string& Filename,
                   const std::string& ExtractTo) override;
  // The entry is found by name in any case of letters.
  void ExtractFileToStream(const std::string& FileToExtract, const std::string& Filename,
                           platform::TMemoryStream* Stream) override;
  // The entry is found by name in any case of letters, inflated piece by piece into a new file
  // beside DestFile (mode 0600) and renamed over it; on failure DestFile is left as it was.
  void ExtractFileToFile(const std::string& FileToExtract, const std::string& Filename,
                         const std::string& DestFile) override;
  // The first entry whatever its name; an archive without entries gives an empty stream.
  void DecompressStream(platform::TMemoryStream* SrcStream,
                        platform::TMemoryStream* DecompStream) override;
  // The name of the archive's only entry; fails with "Expected archive to have only one file -
  // actual: <count>" otherwise.
  std::string GetOnlyFileInArchive(const std::string& Filename);

  // The limits new decompressors start with (process-wide).
  static TKIVOZipLimits DefaultLimits();
  static void SetDefaultLimits(const TKIVOZipLimits& Limits);
  const TKIVOZipLimits& Limits() const { return FLimits; }
  void SetLimits(const TKIVOZipLimits& Limits) { FLimits = Limits; }

 private:
  std::unique_ptr<TKIVOPkZipShared> FShared;
  TKIVOZipLimits FLimits;
};

}  // namespace kivo::foundation

#include "foundation/uKIVOCompressionPkZip.h"

#include <fcntl.h>
#include <libdeflate.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <utility>

#include "foundation/uKIVOLogger.h"
#include "platform/AsciiText.h"
#include "platform/FolderWalk.h"
#include "platform/SystemCall.h"

namespace kivo::foundation {

using namespace kivo::platform;

void RegisterBuiltInBackEnds(TKIVOCompressItems& compress, TKIVODecompressItems& decompress) {
  compress.Add(ClassOf<TKIVOPkZipCompress>());
  decompress.Add(ClassOf<TKIVOPkZipDecompress>());
}

namespace {

// Program start: the registries are created with the ZIP classes in them.
const bool kRegistered = [] {
  KIVOCompressItems();
  KIVODecompressItems();
  return true;
}();

constexpr const char* kOneEntryName = "data.dat";
constexpr int kDeflateLevel = 6;  // "normal"

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string ZipErrorText(zip_error_t* error) {
  return zip_error_strerror(error);
}

// The failures of system calls in this back end's own words, built from the errno once it was
// read (see platform/SystemCall.h).
auto CannotOpenFile(const std::string& path) {
  return [&path](int error) {
    return Exception("Cannot open file " + Quoted(path) + ". " + platform::ErrorText(error));
  };
}

auto CannotWriteEntry(const std::string& entryName) {
  return [&entryName](int error) {
    return Exception("Cannot write archive entry " + Quoted(entryName) + ": " +
                     platform::ErrorText(error));
  };
}

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

struct FdCloser {
  int fd = -1;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
};

// ---------------------------------------------------------------------------------------------
// Progress and cancel, shared by writing (libzip reports while it saves) and reading (we report).

[[noreturn]] void ThrowCancelled() {
  throw Exception("Archive operation cancelled");
}

class Progress {
 public:
  explicit Progress(TKIVOPkZipShared& shared) : shared_(shared) {}
  // fraction 0..1; returns true when the callback asked to abandon the operation.
  bool Report(double fraction) {
    const auto percent = static_cast<std::uint8_t>(std::clamp(fraction, 0.0, 1.0) * 100.0);
    if (reported_ >= 0 && percent == reported_) return abort_;
    reported_ = percent;
    shared_.ZipProgress(percent, abort_);
    return abort_;
  }
  bool Aborted() const { return abort_; }

  // What extraction calls with each piece written: adds it to written and reports the share of
  // expected bytes; the callback's cancel ends the extraction.
  auto Counter(std::uint64_t& written, std::uint64_t expected) {
    return [this, &written, expected](std::uint64_t n) {
      written += n;
      if (expected && Report(static_cast<double>(written) / static_cast<double>(expected)))
        ThrowCancelled();
    };
  }

  void Attach(zip_t* za) {
    zip_register_progress_callback_with_state(
        za, 0.01, [](zip_t*, double p, void* self) { static_cast<Progress*>(self)->Report(p); },
        nullptr, this);
    zip_register_cancel_callback_with_state(
        za, [](zip_t*, void* self) { return static_cast<Progress*>(self)->Aborted() ? 1 : 0; },
        nullptr, this);
  }

 private:
  TKIVOPkZipShared& shared_;
  int reported_ = -1;
  bool abort_ = false;
};

// ---------------------------------------------------------------------------------------------
// Writing entries: deflated at normal level or stored, whichever is smaller, in bounded memory.
// Each entry is deflated piece by piece (zlib) as libzip copies it into the archive, from the
// caller's memory or from its file, through a source that declares its data deflated (libzip
// copies it unchanged); neither the entry nor its deflated form is ever held whole. Whether
// deflating saves bytes is known only at the end: an entry whose deflated form reaches its own
// size fails the write, and the archive is written again with that entry stored (SaveAndClose).

class StreamedEntry {
 public:
  // Takes the bytes from memory; they must stay alive until the archive is closed.
  static std::unique_ptr<StreamedEntry> FromMemory(const std::uint8_t* data, std::size_t size,
                                                   std::time_t mtime, std::uint32_t mode) {
    auto e = std::unique_ptr<StreamedEntry>(new StreamedEntry(size, mtime, mode));
    e->memory_ = data;
    return e;
  }

  // Reads the file while the archive is written; only its size, time and mode are taken now.
  static std::unique_ptr<StreamedEntry> FromFile(const std::string& path) {
    struct stat st {};
    platform::CheckedCall(::stat(path.c_str(), &st), CannotOpenFile(path));
    auto e = std::unique_ptr<StreamedEntry>(
        new StreamedEntry(static_cast<std::uint64_t>(st.st_size), st.st_mtime, st.st_mode & 0777));
    e->path_ = path;
    return e;
  }

  ~StreamedEntry() { Close(); }
  StreamedEntry(const StreamedEntry&) = delete;
  StreamedEntry& operator=(const StreamedEntry&) = delete;

  // Adds the entry to the archive under name, replacing an entry of that name. Entries under two
  // bytes are stored: deflating cannot make them smaller.
  void AddTo(zip_t* za, const std::string& name) {
    name_ = name;
    stored_ = size_ < 2;
    zip_source_t* src = MakeSource(za);
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      throw Exception("Cannot add " + Quoted(name) + ": " + zip_strerror(za));
    }
    index_ = static_cast<zip_uint64_t>(index);
    Describe(za);
  }

  // True when the last write failed because deflating did not make this entry smaller.
  bool NotSmaller() const { return notSmaller_ && !stored_; }

  // From now on the entry is stored as it is.
  void StoreInstead(zip_t* za) {
    stored_ = true;
    zip_source_t* src = MakeSource(za);
    if (zip_file_replace(za, index_, src, 0) != 0) {
      zip_source_free(src);
      throw Exception("Cannot add " + Quoted(name_) + ": " + zip_strerror(za));
    }
    Describe(za);
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;  // input handed to zlib at a time

  StreamedEntry(std::uint64_t size, std::time_t mtime, std::uint32_t mode)
      : size_(size), mtime_(mtime), mode_(mode) {}

  zip_source_t* MakeSource(zip_t* za) {
    zip_source_t* src = nullptr;
    if (!stored_)
      src = zip_source_function(za, &StreamedEntry::SourceCallback, this);
    else if (memory_ || size_ == 0)
      src = zip_source_buffer(za, memory_, static_cast<zip_uint64_t>(size_), 0);
    else
      src = zip_source_file(za, path_.c_str(), 0, static_cast<zip_int64_t>(size_));
    if (!src) throw Exception("Cannot add " + Quoted(name_) + ": " + zip_strerror(za));
    return src;
  }

  void Describe(zip_t* za) {
    if (zip_set_file_compression(za, index_, stored_ ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 stored_ ? 0 : kDeflateLevel) != 0 ||
        zip_file_set_mtime(za, index_, mtime_, 0) != 0 ||
        zip_file_set_external_attributes(za, index_, 0, ZIP_OPSYS_UNIX,
                                         (S_IFREG | (mode_ & 0777)) << 16) != 0)
      throw Exception("Cannot add " + Quoted(name_) + ": " + zip_strerror(za));
  }

  bool Open() {
    Close();
    notSmaller_ = false;
    fed_ = 0;
    produced_ = 0;
    crc_ = 0;
    finished_ = false;
    if (!memory_) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return Fail(ZIP_ER_OPEN, errno);
      piece_.reset(new std::uint8_t[kPiece]);
    }
    z_ = std::make_unique<z_stream>();
    if (deflateInit2(z_.get(), kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      z_.reset();
      return Fail(ZIP_ER_MEMORY, 0);
    }
    return true;
  }

  void Close() {
    if (z_) deflateEnd(z_.get());
    z_.reset();
    piece_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Fail(int zipError, int systemError) {
    zip_error_set(&error_, zipError, systemError);
    return false;
  }

  // Hands zlib the next piece of the entry once it has taken the last one.
  bool Feed() {
    if (z_->avail_in > 0 || fed_ == size_) return true;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size_ - fed_));
    const std::uint8_t* at = nullptr;
    if (memory_) {
      at = memory_ + fed_;
    } else {
      std::size_t have = 0;
      while (have < n) {
        const ssize_t r =
            ::pread(fd_, piece_.get() + have, n - have, static_cast<off_t>(fed_ + have));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Fail(ZIP_ER_READ, errno);
        if (r == 0) return Fail(ZIP_ER_INCONS, 0);  // the file shrank while it was read
        have += static_cast<std::size_t>(r);
      }
      at = piece_.get();
    }
    crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, at, n));
    z_->next_in = const_cast<Bytef*>(at);
    z_->avail_in = static_cast<uInt>(n);
    fed_ += n;
    return true;
  }

  zip_int64_t Read(std::uint8_t* out, std::size_t len) {
    if (finished_ || len == 0) return 0;
    z_->next_out = out;
    z_->avail_out = static_cast<uInt>(std::min<std::size_t>(len, 1u << 30));
    const uInt room = z_->avail_out;
    while (z_->avail_out > 0) {
      if (!Feed()) return -1;
      const int rc = deflate(z_.get(), fed_ == size_ && z_->avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        Fail(ZIP_ER_ZLIB, rc);
        return -1;
      }
    }
    const std::size_t n = room - z_->avail_out;
    produced_ += n;
    if (produced_ >= size_) {  // storing is at least as small
      notSmaller_ = true;
      Fail(ZIP_ER_INTERNAL, 0);
      return -1;
    }
    return static_cast<zip_int64_t>(n);
  }

  static zip_int64_t SourceCallback(void* self, void* data, zip_uint64_t len,
                                    zip_source_cmd_t cmd) {
    auto* e = static_cast<StreamedEntry*>(self);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        return e->Open() ? 0 : -1;
      case ZIP_SOURCE_READ:
        return e->Read(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(len));
      case ZIP_SOURCE_CLOSE:
        e->Close();
        return 0;
      case ZIP_SOURCE_STAT: {
        // The checksum is final once the data has been read; libzip takes it from there.
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                    ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_MTIME;
        st->size = e->size_;
        st->crc = e->crc_;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->mtime = e->mtime_;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&e->error_, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        e->Fail(ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  const std::uint64_t size_;
  const std::time_t mtime_;
  const std::uint32_t mode_;
  const std::uint8_t* memory_ = nullptr;  // the entry's bytes when they come from memory
  std::string path_;                      // the entry's file when it comes from a file
  std::string name_;
  zip_uint64_t index_ = 0;
  bool stored_ = false;
  bool notSmaller_ = false;
  bool finished_ = false;
  std::uint64_t fed_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> piece_;
  std::unique_ptr<z_stream> z_;
  zip_error_t error_{};
};

using Entries = std::vector<std::unique_ptr<StreamedEntry>>;

// An archive written straight into a memory stream (libzip's writable source protocol): the
// archive is never held twice.
class StreamTarget {
 public:
  explicit StreamTarget(TMemoryStream& out) : out_(out) {}

  ArchivePtr Create() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_function_create(&StreamTarget::Callback, this, &error);
    zip_t* za = src ? zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
    if (!za) {
      if (src) zip_source_free(src);
      const std::string text = ZipErrorText(&error);
      zip_error_fini(&error);
      throw Exception("Cannot create archive: " + text);
    }
    zip_error_fini(&error);
    return ArchivePtr(za);
  }

 private:
  static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* t = static_cast<StreamTarget*>(self);
    TMemoryStream& out = t->out_;
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        out.SetPosition(0);
        return 0;
      case ZIP_SOURCE_READ:
        return static_cast<zip_int64_t>(out.Read(data, static_cast<std::size_t>(len)));
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = static_cast<zip_uint64_t>(out.Size());
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_SEEK_WRITE: {
        const std::int64_t base = out.Size();
        const zip_int64_t at =
            zip_source_seek_compute_offset(static_cast<zip_uint64_t>(out.Position()),
                                           static_cast<zip_uint64_t>(base), data, len, &t->error_);
        if (at < 0) return -1;
        out.SetPosition(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
      case ZIP_SOURCE_TELL_WRITE:
        return out.Position();
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        out.Clear();  // keeps the room reserved
        return 0;
      case ZIP_SOURCE_WRITE:
        try {
          out.Write(data, static_cast<std::size_t>(len));
        } catch (const std::bad_alloc&) {
          zip_error_set(&t->error_, ZIP_ER_MEMORY, 0);
          return -1;
        }
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_COMMIT_WRITE:
        out.SetPosition(0);
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&t->error_, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_SEEK,
            ZIP_SOURCE_TELL, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_WRITE, ZIP_SOURCE_COMMIT_WRITE,
            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&t->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  TMemoryStream& out_;
  zip_error_t error_{};
};

// The name an entry is stored under: "/" as separator, no drive letter, no leading slash, no "."
// or ".." segments.
std::string StoredName(const std::string& name) {
  std::string s = name;
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':') s.erase(0, 2);
  std::string out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const std::size_t next = std::min(s.find('/', pos), s.size());
    const std::string seg = s.substr(pos, next - pos);
    if (!seg.empty() && seg != "." && seg != "..") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    pos = next + 1;
  }
  if (out.empty()) throw Exception("Invalid name for an archive entry: " + Quoted(name));
  return out;
}

// Opens (or creates) an archive file for adding entries.
ArchivePtr OpenForWriting(const std::string& Filename) {
  int code = 0;
  zip_t* za = zip_open(Filename.c_str(), ZIP_CREATE, &code);
  if (!za) throw Exception("Cannot open archive " + Quoted(Filename) + ": " + ZipErrorText(code));
  return ArchivePtr(za);
}

// Saves and closes; the archive appears (or is replaced) only when it was written whole. An entry
// that deflating did not make smaller fails the write; it is stored instead and the archive is
// written again (at most once per such entry).
void SaveAndClose(ArchivePtr& za, const Progress& progress, const Entries& entries,
                  const std::string& what) {
  while (zip_close(za.get()) != 0) {
    if (progress.Aborted()) ThrowCancelled();
    bool again = false;
    for (const auto& e : entries) {
      if (!e->NotSmaller()) continue;
      e->StoreInstead(za.get());
      again = true;
    }
    if (!again)
      throw Exception("Cannot write archive " + Quoted(what) + ": " + zip_strerror(za.get()));
  }
  za.release();  // zip_close freed it
}

// ---------------------------------------------------------------------------------------------
// Reading.

// What opening an archive costs libzip, bounded before libzip reads it. libzip takes every "PK" 5 6
// in the archive's last 64 KiB and 42 bytes that passes its first checks as an end record and
// reads the central directory each one points to (the ZIP64 end record a locator before it points
// to gives the directory's place and count instead), makes room for as many entries as that
// record declares, and reads every entry's local header to compare it with its central one: it
// keeps each extra field of either as a piece of memory of its own and matches every local field
// against every central one of the entry. So, judged on the same records:
// - an end record (or the ZIP64 end record it points to) that declares more entries than the
//   limit refuses the archive; a record that libzip would not take as an end record (a disk number
//   other than 0, or entries on this disk differing from the total) is skipped unless it points to
//   a ZIP64 end record;
// - more than one end record whose comment reaches exactly to the archive's end (the only ones
//   libzip takes when it checks consistency) refuses the archive: libzip would read and check a
//   central directory for each;
// - a central directory of the one end record larger than the limit refuses the archive: libzip
//   reads it whole and copies every name, comment and extra field out of it;
// - in the central directory of the one end record, and in the local header each of its entries
//   points to, a header with more extra fields than the limit, or extra fields that add up to more
//   bytes than the limit, refuse the archive.
// What an archive cannot hide from this is what libzip reads; anything it does not find (no end
// record, a directory out of place) is left to libzip, which refuses it. Reads the tail, one ZIP64
// record and then header by header: a few pages for an archive as a fax or an update comes.
class TArchiveCheck {
 public:
  // readAt(offset, out, n) reads n bytes at offset; false when they are not all there.
  template <class ReadAt>
  static void Run(std::uint64_t size, const TKIVOZipLimits& limits, const std::string& what,
                  ReadAt&& readAt) {
    constexpr std::uint64_t kTail = 65535 + 22 + 20 + 42;
    const std::uint64_t tailSize = std::min(size, kTail);
    const std::uint64_t tailStart = size - tailSize;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tailSize));
    if (!readAt(tailStart, tail.data(), tail.size())) return;  // libzip will say why
    std::optional<Directory> directory;
    int endRecords = 0;
    for (std::size_t at = 0; at + 22 <= tail.size(); ++at) {
      const std::uint8_t* r = tail.data() + at;
      if (U32(r) != 0x06054B50) continue;
      std::uint64_t count = 0;
      std::optional<Directory> zip64 = Zip64Directory(tail, at, readAt);
      if (zip64)
        count = zip64->count;
      else if (U16(r + 4) == 0 && U16(r + 6) == 0 && U16(r + 8) == U16(r + 10))
        count = U16(r + 10);
      if (count > limits.MaxEntryCount)
        throw Exception("Archive " + what + " declares " + std::to_string(count) +
                        " entries, more than the limit of " + std::to_string(limits.MaxEntryCount) +
                        " (no fax or update holds that many)");
      if (U16(r + 20) != tail.size() - at - 22) continue;  // its comment is not the rest
      if (++endRecords > 1)
        throw Exception("Archive " + what +
                        " holds more than one end record (no fax or update does)");
      directory = zip64 ? zip64 : Directory{U32(r + 16), U32(r + 12), U16(r + 10)};
    }
    if (!directory) return;
    if (directory->size > limits.MaxDirectorySize)
      throw Exception("Archive " + what + " declares a central directory of " +
                      std::to_string(directory->size) + " bytes, more than the limit of " +
                      std::to_string(limits.MaxDirectorySize) +
                      " (no fax or update needs one that large)");
    CheckHeaders(*directory, limits, what, readAt);
  }

 private:
  struct Directory {
    std::uint64_t offset = 0, size = 0, count = 0;
  };

  static std::uint32_t U16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
  static std::uint32_t U32(const std::uint8_t* p) {
    return U16(p) | (static_cast<std::uint32_t>(U16(p + 2)) << 16);
  }
  static std::uint64_t U64(const std::uint8_t* p) {
    return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32);
  }

  // The directory the ZIP64 end record gives whose locator stands right before the end record at
  // `at`; none when there is none.
  template <class ReadAt>
  static std::optional<Directory> Zip64Directory(const std::vector<std::uint8_t>& tail,
                                                 std::size_t at, ReadAt&& readAt) {
    if (at < 20) return std::nullopt;
    const std::uint8_t* locator = tail.data() + at - 20;
    if (U32(locator) != 0x07064B50) return std::nullopt;
    std::uint8_t record[56];
    if (!readAt(U64(locator + 8), record, sizeof record) || U32(record) != 0x06064B50)
      return std::nullopt;
    return Directory{U64(record + 48), U64(record + 40),
                     std::max(U64(record + 24), U64(record + 32))};
  }

  // Walks the central directory and the local header of each of its entries, counting their
  // extra fields.
  template <class ReadAt>
  static void CheckHeaders(const Directory& d, const TKIVOZipLimits& limits,
                           const std::string& what, ReadAt&& readAt) {
    std::vector<std::uint8_t> extra;
    std::uint64_t extraBytes = 0;
    // Counts one header's extra fields (extra holds them); refuses what is over a limit.
    const auto count = [&](std::uint64_t entry) {
      extraBytes += extra.size();
      if (extraBytes > limits.MaxExtraFieldBytes)
        throw Exception("Archive " + what + " carries more than " +
                        std::to_string(limits.MaxExtraFieldBytes) +
                        " bytes of extra fields in its headers (no fax or update needs that many)");
      std::uint64_t fields = 0;
      for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + U16(extra.data() + at + 2))
        ++fields;
      if (fields > limits.MaxExtraFieldsPerHeader)
        throw Exception("Archive " + what + " gives entry " + std::to_string(entry + 1) + " " +
                        std::to_string(fields) + " extra fields in one header, more than the " +
                        "limit of " + std::to_string(limits.MaxExtraFieldsPerHeader) +
                        " (no fax or update needs that many)");
    };
    std::uint64_t at = d.offset;
    const std::uint64_t end = d.offset + d.size;
    for (std::uint64_t entry = 0; entry <= limits.MaxEntryCount && end - at >= 46 && at < end;
         ++entry) {
      std::uint8_t central[46];
      if (!readAt(at, central, sizeof central) || U32(central) != 0x02014B50) return;
      const std::uint32_t nameSize = U16(central + 28), extraSize = U16(central + 30);
      extra.resize(extraSize);
      if (!readAt(at + 46 + nameSize, extra.data(), extra.size())) return;
      count(entry);
      std::uint64_t local = U32(central + 42);
      if (local == 0xFFFFFFFF) local = Zip64LocalOffset(central, extra);
      at += 46 + nameSize + extraSize + U16(central + 32);
      std::uint8_t header[30];
      if (!readAt(local, header, sizeof header) || U32(header) != 0x04034B50) continue;
      extra.resize(U16(header + 28));
      if (!readAt(local + 30 + U16(header + 26), extra.data(), extra.size())) continue;
      count(entry);
    }
  }

  // The local header's offset from an entry's ZIP64 extra field (after the sizes it holds).
  static std::uint64_t Zip64LocalOffset(const std::uint8_t* central,
                                        const std::vector<std::uint8_t>& extra) {
    for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + U16(extra.data() + at + 2)) {
      if (U16(extra.data() + at) != 0x0001) continue;
      std::size_t field = at + 4;
      const std::size_t fieldEnd = std::min(extra.size(), field + U16(extra.data() + at + 2));
      if (U32(central + 24) == 0xFFFFFFFF) field += 8;  // the size
      if (U32(central + 20) == 0xFFFFFFFF) field += 8;  // the compressed size
      if (field + 8 <= fieldEnd) return U64(extra.data() + field);
      break;
    }
    return 0xFFFFFFFF;
  }
};

ArchivePtr OpenForReading(const std::string& Filename, const TKIVOZipLimits& limits) {
  {
    const int fd = ::open(Filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      FdCloser file(fd);
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        TArchiveCheck::Run(static_cast<std::uint64_t>(st.st_size), limits, Quoted(Filename),
                           [&](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
                             std::size_t done = 0;
                             while (done < n) {
                               const ssize_t got = ::pread(fd, out + done, n - done,
                                                           static_cast<off_t>(offset + done));
                               if (got < 0 && errno == EINTR) continue;
                               if (got <= 0) return false;
                               done += static_cast<std::size_t>(got);
                             }
                             return true;
                           });
    }
  }
  int code = 0;
  zip_t* za = zip_open(Filename.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za) throw Exception("Cannot open archive " + Quoted(Filename) + ": " + ZipErrorText(code));
  return ArchivePtr(za);
}

// The archive over bytes in memory; the bytes must outlive it.
ArchivePtr OpenFromMemory(const std::uint8_t* data, std::size_t size,
                          const TKIVOZipLimits& limits) {
  TArchiveCheck::Run(size, limits, "in memory",
                     [&](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
                       if (offset > size || n > size - offset) return false;
                       if (n > 0) std::memcpy(out, data + offset, n);
                       return true;
                     });
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &error);
  if (!src) {
    const std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    throw Exception("Cannot open archive: " + text);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!za) {
    zip_source_free(src);
    const std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    throw Exception("Cannot open archive: " + text);
  }
  zip_error_fini(&error);
  return ArchivePtr(za);
}

std::uint64_t EntryCount(zip_t* za) {
  const zip_int64_t n = zip_get_num_entries(za, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

struct EntryInfo {
  std::string name;
  std::uint64_t declaredSize = 0;
  std::uint64_t compressedSize = 0;
  std::uint32_t crc = 0;
  bool hasCrc = false;
  bool deflated = false;
  bool encrypted = false;
};

EntryInfo StatEntry(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  if (zip_stat_index(za, index, 0, &st) != 0)
    throw Exception(std::string("Damaged archive: ") + zip_strerror(za));
  EntryInfo info;
  info.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
  info.declaredSize = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  info.compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  info.hasCrc = (st.valid & ZIP_STAT_CRC) != 0;
  info.crc = info.hasCrc ? st.crc : 0;
  info.deflated = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE;
  info.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  return info;
}

[[noreturn]] void ThrowTooLarge(const std::string& name, std::uint64_t limit) {
  throw Exception("Archive entry " + Quoted(name) + " is larger than the limit of " +
                  std::to_string(limit) + " bytes");
}

// Inflates one entry and hands its bytes to sink(data, size) piece by piece, in bounded memory.
// The declared size is not trusted: bytes are counted as they come, and a piece that takes the
// count past the limit or past the declared size fails the read before it reaches the sink; so
// does an entry that ends short of its declared size or whose checksum does not match (libzip
// compares it at the end).
template <class Sink, class OnBytes>
void ReadEntry(zip_t* za, zip_uint64_t index, const EntryInfo& info, std::uint64_t limit,
               Sink&& sink, OnBytes&& onBytes) {
  if (info.encrypted)
    throw Exception("Archive entry " + Quoted(info.name) + " is encrypted; cannot extract it");
  EntryPtr file(zip_fopen_index(za, index, 0));
  if (!file)
    throw Exception("Cannot read archive entry " + Quoted(info.name) + ": " + zip_strerror(za));
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
    if (n < 0)
      throw Exception("Damaged archive entry " + Quoted(info.name) + ": " +
                      zip_file_strerror(file.get()));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) ThrowTooLarge(info.name, limit);
    if (total > info.declaredSize)
      throw Exception("Damaged archive entry " + Quoted(info.name) + ": it holds more than the " +
                      std::to_string(info.declaredSize) + " bytes it declares");
    sink(buf.data(), static_cast<std::size_t>(n));
    onBytes(static_cast<std::uint64_t>(n));
  }
  if (total != info.declaredSize)
    throw Exception("Damaged archive entry " + Quoted(info.name) + ": it holds " +
                    std::to_string(total) + " bytes, not the " + std::to_string(info.declaredSize) +
                    " it declares");
}

// A deflated entry of a plausible declared size is inflated in one piece, with libdeflate, from
// its raw bytes straight into the stream's buffer of exactly the declared size: an entry that
// holds more or less than it declares fails (libdeflate never writes past the room it is given),
// and the checksum is compared before the bytes are handed on. Answers False for entries this
// does not apply to (stored, other methods, no checksum, an implausible declared size).
bool InflateWhole(zip_t* za, zip_uint64_t index, const EntryInfo& info, TMemoryStream& out,
                  Progress& progress) {
  const std::uint64_t plausible = info.compressedSize * 1032 + 65536;
  if (!info.deflated || !info.hasCrc || info.declaredSize == 0 || info.declaredSize > plausible ||
      info.compressedSize > (std::uint64_t{1} << 31))
    return false;
  EntryPtr raw(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
  if (!raw)
    throw Exception("Cannot read archive entry " + Quoted(info.name) + ": " + zip_strerror(za));
  // Not zeroed first, and placed for huge pages when large, like the stream itself.
  TMemoryStream::Buffer packed(static_cast<std::size_t>(info.compressedSize));
  std::size_t have = 0;
  while (have < packed.size()) {
    const zip_int64_t n = zip_fread(raw.get(), packed.data() + have, packed.size() - have);
    if (n <= 0)
      throw Exception("Damaged archive entry " + Quoted(info.name) + ": " +
                      (n < 0 ? zip_file_strerror(raw.get()) : "its data is cut short"));
    have += static_cast<std::size_t>(n);
  }
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!inflater) throw std::bad_alloc();
  const auto size = static_cast<std::size_t>(info.declaredSize);
  std::uint8_t* into = out.AppendSpace(size);
  std::size_t got = 0;
  const libdeflate_result r =
      libdeflate_deflate_decompress(inflater.get(), packed.data(), packed.size(), into, size, &got);
  if (r != LIBDEFLATE_SUCCESS || got != size) {
    out.Clear();
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE)
      throw Exception("Damaged archive entry " + Quoted(info.name) + ": it holds more than the " +
                      std::to_string(size) + " bytes it declares");
    if (r == LIBDEFLATE_SHORT_OUTPUT || (r == LIBDEFLATE_SUCCESS && got != size))
      throw Exception("Damaged archive entry " + Quoted(info.name) + ": it holds " +
                      std::to_string(got) + " bytes, not the " + std::to_string(size) +
                      " it declares");
    throw Exception("Damaged archive entry " + Quoted(info.name) + ": invalid deflate data");
  }
  if (static_cast<std::uint32_t>(libdeflate_crc32(0, into, size)) != info.crc) {
    out.Clear();
    throw Exception("Damaged archive entry " + Quoted(info.name) + ": CRC error");
  }
  if (progress.Report(1.0)) {
    out.Clear();
    ThrowCancelled();
  }
  return true;
}

// Inflates one entry straight into the stream's own buffer (no copy from a buffer of ours). Room
// is reserved from the declared size, but never beyond what the compressed bytes can hold
// (deflate expands at most 1032 times): a claim is not trusted with memory. Beyond the
// reservation the stream doubles.
void ReadEntryToStream(zip_t* za, zip_uint64_t index, std::uint64_t limit, TMemoryStream& out,
                       Progress& progress) {
  const EntryInfo info = StatEntry(za, index);
  if (info.declaredSize > limit) ThrowTooLarge(info.name, limit);
  if (info.encrypted)
    throw Exception("Archive entry " + Quoted(info.name) + " is encrypted; cannot extract it");
  if (out.Size() == 0 && InflateWhole(za, index, info, out, progress)) {
    out.SetPosition(0);
    return;
  }
  const std::uint64_t plausible = info.compressedSize * 1032 + 65536;
  out.Reserve(static_cast<std::size_t>(std::min(info.declaredSize, plausible)));
  EntryPtr file(zip_fopen_index(za, index, 0));
  if (!file)
    throw Exception("Cannot read archive entry " + Quoted(info.name) + ": " + zip_strerror(za));
  constexpr std::size_t kMinRead = 64 * 1024;
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t filled = static_cast<std::size_t>(out.Size());
    std::size_t room = out.Capacity() - filled;
    if (room < kMinRead) room = std::max(kMinRead, filled);
    // One byte past the limit is enough to tell that the entry is too large.
    if (limit - total < room) room = static_cast<std::size_t>(limit - total + 1);
    std::uint8_t* into = out.AppendSpace(room);
    const zip_int64_t n = zip_fread(file.get(), into, room);
    const std::uint64_t got = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    // What is past the limit is never kept, not even for a moment's inspection by the caller.
    out.SetSize(static_cast<std::int64_t>(total + got > limit ? filled : filled + got));
    if (n < 0)
      throw Exception("Damaged archive entry " + Quoted(info.name) + ": " +
                      zip_file_strerror(file.get()));
    if (n == 0) break;
    total += got;
    if (total > limit) ThrowTooLarge(info.name, limit);
    if (info.declaredSize &&
        progress.Report(static_cast<double>(total) / static_cast<double>(info.declaredSize)))
      ThrowCancelled();
  }
  if (total != info.declaredSize)
    throw Exception("Damaged archive entry " + Quoted(info.name) + ": it holds " +
                    std::to_string(total) + " bytes, not the " + std::to_string(info.declaredSize) +
                    " it declares");
  out.SetPosition(0);
}

// ---------------------------------------------------------------------------------------------
// Extraction below a folder.

enum class EntryKind { File, Folder };

struct ExtractPlan {
  zip_uint64_t index;
  EntryInfo info;
  EntryKind kind;
  std::vector<std::string> segments;  // safe relative path
  mode_t mode;
};

[[noreturn]] void Refuse(const std::string& name, const std::string& why) {
  throw Exception("Refusing to extract archive entry " + Quoted(name) + ": " + why);
}

// Splits a stored name into safe path segments below the target folder, or refuses it.
std::vector<std::string> SafeSegments(const std::string& stored) {
  std::string s = stored;
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.empty()) Refuse(stored, "the name is empty");
  if (s[0] == '/') Refuse(stored, "the name is an absolute path");
  if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':')
    Refuse(stored, "the name has a drive letter");
  std::vector<std::string> segs;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const std::size_t next = std::min(s.find('/', pos), s.size());
    std::string seg = s.substr(pos, next - pos);
    if (seg == "..") Refuse(stored, "the name leads out of the target folder (\"..\")");
    if (!seg.empty() && seg != ".") segs.push_back(std::move(seg));
    pos = next + 1;
  }
  if (segs.empty()) Refuse(stored, "the name has no file name");
  return segs;
}

// Lower-case ASCII glob with "*" and "?".
bool GlobMatch(const char* mask, const char* text) {
  const char* starMask = nullptr;
  const char* starText = nullptr;
  while (*text) {
    if (*mask == '*') {
      starMask = ++mask;
      starText = text;
    } else if (*mask == '?' || (*mask && AsciiLower(*mask) == AsciiLower(*text))) {
      ++mask;
      ++text;
    } else if (starMask) {
      mask = starMask;
      text = ++starText;
    } else {
      return false;
    }
  }
  while (*mask == '*') ++mask;
  return *mask == 0;
}

bool MaskMatches(std::string mask, const std::string& stored) {
  if (mask == "*.*" || mask == "*") return true;
  std::replace(mask.begin(), mask.end(), '\\', '/');
  std::string name = stored;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (GlobMatch(mask.c_str(), name.c_str())) return true;
  if (mask.find('/') != std::string::npos) return false;
  std::string trimmed = name;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  const std::string bare = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  return GlobMatch(mask.c_str(), bare.c_str());
}

// What kind of entry this is, from its name and the attributes its maker stored; links are refused.
std::pair<EntryKind, mode_t> Classify(zip_t* za, zip_uint64_t index, const std::string& name) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0)
    throw Exception(std::string("Damaged archive: ") + zip_strerror(za));
  const bool slash = !name.empty() && (name.back() == '/' || name.back() == '\\');
  mode_t mode = 0644;
  if (opsys == ZIP_OPSYS_UNIX) {
    const mode_t unixMode = attributes >> 16;
    const mode_t type = unixMode & S_IFMT;
    if (type == S_IFLNK) Refuse(name, "symbolic links are not extracted");
    if (type == S_IFDIR) return {EntryKind::Folder, 0755};
    // Other types (a FIFO when zip read its input from a pipe) are written as plain files: no
    // device node or FIFO is ever made.
    // Keep only whether the file is executable: never set-user-ID, set-group-ID or sticky, never
    // writable by others.
    if (unixMode & 0111) mode = 0755;
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    if (attributes & 0x400) Refuse(name, "symbolic links are not extracted");  // reparse point
    if (attributes & 0x10) return {EntryKind::Folder, 0755};
  }
  return {slash ? EntryKind::Folder : EntryKind::File, slash ? 0755 : mode};
}

// Opens (creating when missing) each folder of segs[0..count) below rootfd without following a
// symbolic link; returns the descriptor of the last one.
int OpenFolders(int rootfd, const std::vector<std::string>& segs, std::size_t count,
                const std::string& entryName) {
  std::filesystem::path below;
  for (std::size_t i = 0; i < count; ++i) below /= segs[i];
  platform::TFolderWalkRules rules;
  rules.Make = true;
  rules.MakeMode = 0755;
  auto walk = platform::WalkFolders(rootfd, below, rules);
  if (!walk.Failure) return walk.Folder.Release();
  const auto& failed = *walk.Failure;
  const std::string why = platform::ErrorText(failed.Error);
  if (failed.Name.empty()) throw Exception("Cannot open the target folder: " + why);
  if (failed.Making)
    throw Exception("Cannot create folder " + Quoted(failed.Name) + " for archive entry " +
                    Quoted(entryName) + ": " + why);
  if (failed.Error == ELOOP || failed.Error == ENOTDIR)
    Refuse(entryName, Quoted(failed.Name) + " in the target folder is a symbolic link or a file");
  throw Exception("Cannot open folder " + Quoted(failed.Name) + " for archive entry " +
                  Quoted(entryName) + ": " + why);
}

// A new file beside the target with an unused name; its descriptor and name.
std::pair<int, std::string> CreateScratch(int dirfd) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".kivozip-%d-%u-%08x", static_cast<int>(::getpid()),
                  counter.fetch_add(1), rd());
    const int fd =
        ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int error = platform::CallError(fd);
    if (error == 0) return {fd, name};
    if (error != EEXIST)
      throw Exception("Cannot create a file in the target folder: " + platform::ErrorText(error));
  }
  throw Exception("Cannot create a file in the target folder: no free name");
}

void WriteAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& entryName) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    platform::CheckedCall(n, CannotWriteEntry(entryName));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::time_t EntryMtime(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME)) return st.mtime;
  return std::time(nullptr);
}

int OpenFolder(const std::string& folder) {
  return platform::CheckedCall(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                               [&folder](int error) {
                                 return Exception("Cannot open folder " + Quoted(folder) + ": " +
                                                  platform::ErrorText(error));
                               });
}

// Inflates one entry into a new file beside its place in the folder dirfd and renames it over
// name: a reader never sees half a file, a link in its place is replaced rather than followed,
// and a failed entry leaves nothing behind. The file gets the entry's time and the given mode.
template <class OnBytes>
void WriteEntryAt(zip_t* za, zip_uint64_t index, const EntryInfo& info, int dirfd,
                  const std::string& name, mode_t mode, std::uint64_t limit, OnBytes&& onBytes) {
  auto [fd, scratch] = CreateScratch(dirfd);
  FdCloser file(fd);
  try {
    ReadEntry(
        za, index, info, limit,
        [&](const std::uint8_t* d, std::size_t n) { WriteAll(file.fd, d, n, info.name); }, onBytes);
    const std::time_t mtime = EntryMtime(za, index);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(file.fd, times);
    platform::CheckedCall(::fchmod(file.fd, mode), CannotWriteEntry(info.name));
    platform::CheckedCall(::close(std::exchange(file.fd, -1)), CannotWriteEntry(info.name));
    platform::CheckedCall(::renameat(dirfd, scratch.c_str(), dirfd, name.c_str()),
                          CannotWriteEntry(info.name));
  } catch (...) {
    ::unlinkat(dirfd, scratch.c_str(), 0);
    throw;
  }
}

}  // namespace

// =============================================================================================

void TKIVOPkZipShared::ZipProgress(std::uint8_t Progress, bool& Abort) {
  if (FCallback) FCallback->CompressUpdateStatus(Progress, std::string(), Abort);
}

void TKIVOPkZipShared::CompressStart() {
  if (FCallback) FCallback->CompressStart();
}

void TKIVOPkZipShared::CompressFinish() {
  if (FCallback) FCallback->CompressFinish();
}

bool TKIVOPkZipShared::IsDataThisType(const std::string& Filename) {
  std::ifstream in(Filename, std::ios::binary);
  platform::CheckedCall(in ? 0 : -1, CannotOpenFile(Filename));
  unsigned char b[4];
  in.read(reinterpret_cast<char*>(b), 4);
  if (in.gcount() < 4) return false;
  const std::uint32_t sig = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
  return sig == 0x04034B50;
}

// ---------------------------------------------------------------------------------------------

TKIVOPkZipCompress::TKIVOPkZipCompress(IKIVOCompressionCallbackIntf* ACallback)
    : TKIVOCompressionHelperCompress(ACallback),
      FShared(std::make_unique<TKIVOPkZipShared>(ACallback)) {}

TKIVOPkZipCompress::~TKIVOPkZipCompress() = default;

void TKIVOPkZipCompress::AddFiles(const std::string& Filename,
                                  const std::vector<std::string>& Files) {
  KIVO_TRACE("TKIVOPkZipCompress.AddFiles");
  KIVOLog().SendValue("Filename", Filename);
  TKIVOCompressionHelperCompress::AddFiles(Filename, Files);
  FShared->CompressStart();
  Progress progress(*FShared);
  ArchivePtr za = OpenForWriting(Filename);
  progress.Attach(za.get());
  Entries entries;
  for (const auto& file : Files) {
    entries.push_back(StreamedEntry::FromFile(file));
    entries.back()->AddTo(za.get(), std::filesystem::path(file).filename().string());
  }
  SaveAndClose(za, progress, entries, Filename);
  FShared->CompressFinish();
}

void TKIVOPkZipCompress::AddFile(const std::string& Filename, const std::string& FileToAdd) {
  KIVO_TRACE("TKIVOPkZipCompress.AddFile");
  TKIVOCompressionHelperCompress::AddFile(Filename, FileToAdd);
  AddFiles(Filename, {FileToAdd});
}

void TKIVOPkZipCompress::AddFilesToStream(const std::string& Filename,
                                          const std::vector<std::string>& Files,
                                          TMemoryStream* Stream) {
  TKIVOCompressionHelperCompress::AddFilesToStream(Filename, Files, Stream);
  throw EUnsupported("This method is currently unsupported.");
}

void TKIVOPkZipCompress::AddFileToStream(const std::string& Filename, const std::string& FileToAdd,
                                         TMemoryStream* Stream) {
  TKIVOCompressionHelperCompress::AddFileToStream(Filename, FileToAdd, Stream);
  throw EUnsupported("This method is currently unsupported.");
}

void TKIVOPkZipCompress::AddStream(const std::string& Filename, const std::string& FilenameOfStream,
                                   TMemoryStream* Stream) {
  KIVO_TRACE("TKIVOPkZipCompress.AddStream");
  if (!Stream) throw Exception("Stream is unassigned");
  if (Stream->Size() == 0) throw Exception("Stream is empty");
  const std::string name = StoredName(FilenameOfStream);
  FShared->CompressStart();
  Progress progress(*FShared);
  ArchivePtr za = OpenForWriting(Filename);
  progress.Attach(za.get());
  Entries entries;
  entries.push_back(StreamedEntry::FromMemory(
      Stream->Memory(), static_cast<std::size_t>(Stream->Size()), std::time(nullptr), 0644));
  entries.back()->AddTo(za.get(), name);
  SaveAndClose(za, progress, entries, Filename);
  FShared->CompressFinish();
}

void TKIVOPkZipCompress::CompressStream(TMemoryStream* SrcStream, TMemoryStream* CompStream) {
  KIVO_TRACE("TKIVOPkZipCompress.CompressStream");
  if (!SrcStream) throw Exception("SrcStream is unassigned");
  if (!CompStream) throw Exception("CompStream is unassigned");
  if (SrcStream->Size() == 0) throw Exception("Source stream is empty");
  FShared->CompressStart();
  SrcStream->SetPosition(0);
  CompStream->Clear();

  // The archive is written straight into CompStream, with room for the entry stored (never
  // touched unless used), so that it is neither copied nor moved as it grows.
  CompStream->Reserve(static_cast<std::size_t>(SrcStream->Size()) + 4096);
  StreamTarget target(*CompStream);
  ArchivePtr za = target.Create();
  Progress progress(*FShared);
  progress.Attach(za.get());
  Entries entries;
  entries.push_back(StreamedEntry::FromMemory(
      SrcStream->Memory(), static_cast<std::size_t>(SrcStream->Size()), std::time(nullptr), 0644));
  entries.back()->AddTo(za.get(), kOneEntryName);
  SaveAndClose(za, progress, entries, "in memory");
  CompStream->SetPosition(0);
  FShared->CompressFinish();
}

// ---------------------------------------------------------------------------------------------

namespace {
std::mutex gLimitsMutex;
TKIVOZipLimits gDefaultLimits;
}  // namespace

TKIVOZipLimits TKIVOPkZipDecompress::DefaultLimits() {
  std::lock_guard lock(gLimitsMutex);
  return gDefaultLimits;
}

void TKIVOPkZipDecompress::SetDefaultLimits(const TKIVOZipLimits& Limits) {
  std::lock_guard lock(gLimitsMutex);
  gDefaultLimits = Limits;
}

TKIVOPkZipDecompress::TKIVOPkZipDecompress(IKIVOCompressionCallbackIntf* ACallback)
    : TKIVOCompressionHelperDecompress(ACallback),
      FShared(std::make_unique<TKIVOPkZipShared>(ACallback)),
      FLimits(DefaultLimits()) {}

TKIVOPkZipDecompress::~TKIVOPkZipDecompress() = default;

void TKIVOPkZipDecompress::ListFiles(const std::string& Filename, std::vector<std::string>* Files) {
  KIVO_TRACE("TKIVOPkZipDecompress.ListFiles");
  KIVO_ASSERT(Files != nullptr, "Files is not assigned");
  FShared->CompressStart();
  Files->clear();
  ArchivePtr za = OpenForReading(Filename, FLimits);
  const std::uint64_t count = EntryCount(za.get());
  for (zip_uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), i, 0);
    if (!name) throw Exception(std::string("Damaged archive: ") + zip_strerror(za.get()));
    Files->emplace_back(name);
  }
  FShared->CompressFinish();
}

std::string TKIVOPkZipDecompress::GetOnlyFileInArchive(const std::string& Filename) {
  KIVO_TRACE("TKIVOPkZipDecompress.GetOnlyFileInArchive");
  std::vector<std::string> files;
  ListFiles(Filename, &files);
  if (files.size() != 1)
    throw Exception("Expected archive to have only one file - actual: " +
                    std::to_string(files.size()));
  return files.front();
}

void TKIVOPkZipDecompress::ExtractAll(const std::string& FileName, const std::string& ExtractTo) {
  KIVO_TRACE("TKIVOPkZipDecompress.ExtractAll");
  ExtractFile("*.*", FileName, ExtractTo);
}

void TKIVOPkZipDecompress::ExtractFile(const std::string& FileToExtract,
                                       const std::string& Filename, const std::string& ExtractTo) {
  KIVO_TRACE("TKIVOPkZipDecompress.ExtractFile");
  KIVOLog().SendValue("FileToExtract", FileToExtract);
  KIVOLog().SendValue("Filename", Filename);
  KIVOLog().SendValue("ExtractTo", ExtractTo);
  FShared->CompressStart();
  ArchivePtr za = OpenForReading(Filename, FLimits);

  // Every entry is judged before anything is written, so a refused archive leaves no trace.
  std::vector<ExtractPlan> plan;
  std::uint64_t declaredTotal = 0;
  const std::uint64_t count = EntryCount(za.get());
  for (zip_uint64_t i = 0; i < count; ++i) {
    EntryInfo info = StatEntry(za.get(), i);
    if (!MaskMatches(FileToExtract, info.name)) continue;
    auto segments = SafeSegments(info.name);
    const auto [kind, mode] = Classify(za.get(), i, info.name);
    if (kind == EntryKind::File) {
      if (info.declaredSize > FLimits.MaxEntrySize) ThrowTooLarge(info.name, FLimits.MaxEntrySize);
      declaredTotal += info.declaredSize;
      if (declaredTotal > FLimits.MaxTotalSize)
        throw Exception("Archive " + Quoted(Filename) + " is larger than the limit of " +
                        std::to_string(FLimits.MaxTotalSize) + " bytes");
    }
    plan.push_back({i, std::move(info), kind, std::move(segments), mode});
  }

  std::error_code ec;
  std::filesystem::create_directories(ExtractTo, ec);
  const int root = OpenFolder(ExtractTo);
  FdCloser rootFd(root);

  Progress progress(*FShared);
  std::uint64_t written = 0;
  for (const auto& item : plan) {
    const std::size_t folders =
        item.kind == EntryKind::Folder ? item.segments.size() : item.segments.size() - 1;
    FdCloser dir(OpenFolders(root, item.segments, folders, item.info.name));
    if (item.kind == EntryKind::Folder) continue;

    const std::uint64_t room = FLimits.MaxTotalSize - written;
    WriteEntryAt(za.get(), item.index, item.info, dir.fd, item.segments.back(), item.mode,
                 std::min(FLimits.MaxEntrySize, room), progress.Counter(written, declaredTotal));
  }
  FShared->CompressFinish();
}

void TKIVOPkZipDecompress::ExtractFileToStream(const std::string& FileToExtract,
                                               const std::string& Filename, TMemoryStream* Stream) {
  KIVO_TRACE("TKIVOPkZipDecompress.ExtractFileToStream");
  if (!Stream) throw Exception(ClassName() + ": stream not defined!");
  FShared->CompressStart();
  Stream->Clear();
  ArchivePtr za = OpenForReading(Filename, FLimits);
  const zip_int64_t index = zip_name_locate(za.get(), FileToExtract.c_str(), ZIP_FL_NOCASE);
  if (index < 0)
    throw Exception("Archive " + Quoted(Filename) + " has no entry " + Quoted(FileToExtract));
  Progress progress(*FShared);
  ReadEntryToStream(za.get(), static_cast<zip_uint64_t>(index), FLimits.MaxEntrySize, *Stream,
                    progress);
  FShared->CompressFinish();
}

void TKIVOPkZipDecompress::ExtractFileToFile(const std::string& FileToExtract,
                                             const std::string& Filename,
                                             const std::string& DestFile) {
  KIVO_TRACE("TKIVOPkZipDecompress.ExtractFileToFile");
  KIVOLog().SendValue("DestFile", DestFile);
  FShared->CompressStart();
  ArchivePtr za = OpenForReading(Filename, FLimits);
  const zip_int64_t found = zip_name_locate(za.get(), FileToExtract.c_str(), ZIP_FL_NOCASE);
  if (found < 0)
    throw Exception("Archive " + Quoted(Filename) + " has no entry " + Quoted(FileToExtract));
  const auto index = static_cast<zip_uint64_t>(found);
  const EntryInfo info = StatEntry(za.get(), index);
  if (info.declaredSize > FLimits.MaxEntrySize) ThrowTooLarge(info.name, FLimits.MaxEntrySize);

  const std::filesystem::path dest(DestFile);
  const std::string name = dest.filename().string();
  if (name.empty() || name == "." || name == "..")
    throw Exception("Cannot write archive entry " + Quoted(info.name) + " to " + Quoted(DestFile));
  const std::string folder = dest.has_parent_path() ? dest.parent_path().string() : ".";
  const int dir = OpenFolder(folder);
  FdCloser dirFd(dir);
  Progress progress(*FShared);
  std::uint64_t written = 0;
  WriteEntryAt(za.get(), index, info, dir, name, 0600, FLimits.MaxEntrySize,
               progress.Counter(written, info.declaredSize));
  FShared->CompressFinish();
}

void TKIVOPkZipDecompress::DecompressStream(TMemoryStream* SrcStream, TMemoryStream* DecompStream) {
  KIVO_TRACE("TKIVOPkZipDecompress.DecompressStream");
  if (!SrcStream) throw Exception("SrcStream is unassigned");
  if (!DecompStream) throw Exception("DecompStream is unassigned");
  if (SrcStream->Size() == 0) throw Exception("Source stream is empty");
  FShared->CompressStart();
  SrcStream->SetPosition(0);
  DecompStream->Clear();
  ArchivePtr za =
      OpenFromMemory(SrcStream->Memory(), static_cast<std::size_t>(SrcStream->Size()), FLimits);
  if (EntryCount(za.get()) > 0) {
    Progress progress(*FShared);
    ReadEntryToStream(za.get(), 0, FLimits.MaxEntrySize, *DecompStream, progress);
  }
  FShared->CompressFinish();
}

}  // namespace kivo::foundation

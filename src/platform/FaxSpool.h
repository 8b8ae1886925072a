#pragma once
// The spool: the folder tree that stands in for the fax service's storage. The service objects
// (FaxSpoolService) read and change it for callers; the simulator (tools/faxsimd) works on it as
// the fax service and modem. Layout under the root:
//
//   service.conf            key=value: level, default-account, retries, line, paused
//   seq                     the last ID handed out
//   .lock                   every change holds an exclusive flock on it
//   outqueue/<id>.job+.tif  outgoing jobs (machine-wide) with the service's copy of the body
//   inqueue/<id>.job+.tif   faxes being received
//   inbox/<name>.tif        TIFFs dropped for the simulator to receive; <name>.meta beside them
//                           may give tsid= and account=
//   machine/{inarchive,outarchive}/<id>.msg+.tif           archives of the machine-wide level
//   accounts/<name>/{inarchive,outarchive}/<id>.msg+.tif   archives per fax account
//
// IDs are 16 upper-case hex digits of a counter, so their text order is the arrival order. Every
// file is written to a temporary name and renamed into place, under the lock, so a reader never
// sees half a file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/IFaxService.h"

namespace kivo::fax {

// A key=value record. Values may hold any byte; "\", CR and LF are escaped in the file.
using TRecord = std::map<std::string, std::string>;

std::string RecordText(const TRecord& record);
TRecord ParseRecord(const std::string& text);
std::int64_t RecordInt(const TRecord& record, const std::string& key, std::int64_t fallback = 0);

struct TSpoolConfig {
  TFaxApiLevel Level = TFaxApiLevel::Accounts;
  std::string DefaultAccount = "system";
  int Retries = 0;
  bool LineOn = true;
  bool Paused = false;
};

enum class TArchiveKind { Incoming, Outgoing };

// An entry of a spool folder: its ID and the record file's path.
struct TSpoolEntry {
  std::string Id;
  std::filesystem::path RecordPath;
};

class TFaxSpool {
 public:
  // Opens an installed spool; raises EFaxServiceError Unavailable when root holds none.
  explicit TFaxSpool(std::filesystem::path root);

  // Creates the layout (idempotent; an existing configuration is kept unless replace is set).
  static void Install(const std::filesystem::path& root, const TSpoolConfig& config,
                      bool replace = false);
  static bool IsInstalled(const std::filesystem::path& root);
  // Account names become folder names: letters, digits, ".", "_", "-", "@", 1 to 64 characters,
  // not starting with ".".
  static bool ValidAccountName(const std::string& name);

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path OutQueueDir() const { return root_ / "outqueue"; }
  std::filesystem::path InQueueDir() const { return root_ / "inqueue"; }
  std::filesystem::path InboxDir() const { return root_ / "inbox"; }
  std::filesystem::path AccountsDir() const { return root_ / "accounts"; }
  std::filesystem::path MachineArchiveDir(TArchiveKind kind) const;
  std::filesystem::path AccountArchiveDir(const std::string& account, TArchiveKind kind) const;
  // The archive a new message of this account goes to at the spool's configured level.
  std::filesystem::path ArchiveDirFor(const std::string& account, TArchiveKind kind) const;
  // Every archive folder of the machine at the configured level (all accounts, or machine/).
  std::vector<std::filesystem::path> AllArchiveDirs(TArchiveKind kind) const;

  TSpoolConfig ReadConfig() const;
  void WriteConfig(const TSpoolConfig& config);  // takes the lock itself

  // Account folders in name order.
  std::vector<std::string> Accounts() const;
  void AddAccount(const std::string& name);

  // The exclusive lock of the spool; movable RAII guard.
  class TLock {
   public:
    explicit TLock(const std::filesystem::path& lockFile);
    ~TLock();
    TLock(TLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;
    TLock& operator=(TLock&&) = delete;

   private:
    int fd_ = -1;
  };
  TLock Lock() const { return TLock(root_ / ".lock"); }

  // The next ID (call under the lock).
  std::string NextId();

  // Record files of a folder with the given extension (".job", ".msg"), in ID order.
  static std::vector<TSpoolEntry> List(const std::filesystem::path& dir, const std::string& ext);
  // nullopt when the file is gone.
  static std::optional<TRecord> ReadRecord(const std::filesystem::path& path);
  // Writes by temporary file and rename (call under the lock).
  static void WriteRecord(const std::filesystem::path& path, const TRecord& record);
  // Copies a file by temporary file and rename.
  static void CopyFileAtomic(const std::filesystem::path& from, const std::filesystem::path& to);
  // Removes a file; a missing file is not an error.
  static void RemoveFile(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
};

}  // namespace kivo::fax

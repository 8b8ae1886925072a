#pragma once
// The spool: the folder tree that stands in for the fax service's storage. The service objects
// (FaxSpoolService) read and change it for callers; the simulator (tools/faxsimd) works on it as
// the fax service and modem. Layout under the root:
//
//   service.conf            key=value: level, default-account, retries, line, paused
//   seq                     the last ID handed out
//   .lock                   every change holds an exclusive flock on it (TLock)
//   outqueue/<id>.job+.tif  outgoing jobs (machine-wide) with the service's copy of the body
//   inqueue/<id>.job+.tif   faxes being received
//   inbox/<name>.tif        TIFFs dropped for the simulator to receive; <name>.meta beside them
//                           may give tsid= and account=
//   machine/{inarchive,outarchive}/<id>.msg+.tif           archives of the machine-wide level
//   accounts/<name>/{inarchive,outarchive}/<id>.msg+.tif   archives per fax account
//   quarantine/             what could not be processed, set aside with a <name>.reason file
//
// IDs are 16 upper-case hex digits of a counter, so their text order is the arrival order; an ID
// is never handed out twice, and nothing in an archive is ever replaced.
//
// Crash safety: every change is made under the lock as a fixed order of durable steps (write to a
// temporary file, fsync, rename or link, fsync the folder, unlink), chosen so that a process
// killed between any two of them leaves a state that Recover() completes or undoes. docs/fax.md
// lists the orders. Only changes hold the lock, so a temporary file seen under it is stale.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/IFaxService.h"
#include "platform/LockFile.h"

namespace kivo::platform {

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

// What a recovery pass found and did, one line each ("removed ...", "set aside ...").
struct TSpoolRecovery {
  std::vector<std::string> Notes;
  bool Changed() const { return !Notes.empty(); }
};

// Pages of a TIFF (0 when it is not one); the spool itself does not read TIFFs.
using TPageCounter = std::function<int(const std::filesystem::path&)>;

class TFaxSpool {
 public:
  // Opens an installed spool; raises EFaxServiceError Unavailable when root holds none.
  explicit TFaxSpool(std::filesystem::path root);

  // Creates the layout (idempotent; an existing configuration is kept unless replace is set).
  static void Install(const std::filesystem::path& root, const TSpoolConfig& config,
                      bool replace = false);
  // Whether root holds a spool (its service.conf); raises EFaxServiceError Io when that cannot be
  // looked at: only a configuration that is not there is "no spool".
  static bool IsInstalled(const std::filesystem::path& root);
  // Account names become folder names: letters, digits, ".", "_", "-", "@", 1 to 64 characters,
  // not starting with ".".
  static bool ValidAccountName(const std::string& name);

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path OutQueueDir() const { return root_ / "outqueue"; }
  std::filesystem::path InQueueDir() const { return root_ / "inqueue"; }
  std::filesystem::path InboxDir() const { return root_ / "inbox"; }
  std::filesystem::path AccountsDir() const { return root_ / "accounts"; }
  std::filesystem::path QuarantineDir() const { return root_ / "quarantine"; }
  std::filesystem::path MachineArchiveDir(TArchiveKind kind) const;
  std::filesystem::path AccountArchiveDir(const std::string& account, TArchiveKind kind) const;
  // The archive a new message of this account goes to at the spool's configured level.
  std::filesystem::path ArchiveDirFor(const std::string& account, TArchiveKind kind) const;
  // Every archive folder of the machine at the configured level (all accounts, or machine/).
  std::vector<std::filesystem::path> AllArchiveDirs(TArchiveKind kind) const;

  // The configuration (service.conf). Read again only when the file changed: one stat when it
  // did not, keyed on its device, inode, size and change times (the spool replaces it by a
  // rename, so every write is a new inode). Safe from several threads.
  TSpoolConfig ReadConfig() const;
  void WriteConfig(const TSpoolConfig& config);  // takes the lock itself

  // Account folders in name order (real folders; a link is no account). The accounts folder is
  // listed again only when it changed (KeptEntries).
  std::vector<std::string> Accounts() const;
  void AddAccount(const std::string& name);

  // The exclusive lock of the spool (`.lock`), held while the object lives; movable RAII guard.
  // The lock file belongs to the owner of the spool folder, mode 0600 (platform/LockFile.h): only
  // that user and root, the two who can write in the spool, can open it. One that others could
  // open (0640 or 0644, as older versions made it) is replaced, unless root or the spool's owner
  // holds it. The lock is waited for at most SpoolLockLimit(); past it the change fails with
  // EFaxServiceError Busy, naming the lock and its holders, and changes nothing.
  class TLock {
   public:
    explicit TLock(const std::filesystem::path& spoolRoot);
    TLock(TLock&& other) noexcept = default;
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;
    TLock& operator=(TLock&&) = delete;

   private:
    TLockFile lock_;
  };
  TLock Lock() const { return TLock(root_); }

  // The next ID (call under the lock): one above both the counter and every ID present in the
  // queues, archives and quarantine, so a lost or set-back counter never hands out a used ID.
  std::string NextId();

  // The durable steps of a fax, each under the lock (orders in docs/fax.md):
  // Queues a copy of body as a new outgoing job; answers its ID.
  std::string SubmitOutgoing(const std::filesystem::path& body, TRecord job);
  // Takes a dropped TIFF of the inbox into the incoming queue as a job being received.
  std::string TakeIncoming(const TSpoolEntry& dropped, TRecord job);
  // Moves a job of a queue (body and record) into the archive of its account as a message.
  // A job whose ID is already taken in that archive is set aside, never written over it; the
  // answer is then the line to log ("set aside ..."), else empty.
  std::string ArchiveJob(const TSpoolEntry& job, const TRecord& record, TArchiveKind kind);
  // Moves the files of one item into the quarantine folder with the reason beside them.
  void Quarantine(const std::vector<std::filesystem::path>& files, const std::string& reason);

  // Completes or undoes whatever a killed or failed change left half-done, and removes stale
  // temporary files (call under the lock). Nothing is lost and nothing is done twice: a
  // committed step is completed, an uncommitted one undone, an orphaned received body adopted,
  // and what cannot be repaired is set aside in the quarantine folder.
  TSpoolRecovery Recover(const TPageCounter& countPages = {});

  // Record files of a folder with the given extension (".job", ".msg"), in ID order.
  static std::vector<TSpoolEntry> List(const std::filesystem::path& dir, const std::string& ext);
  // The same, the folder listed again only when it changed since it was listed last (one stat
  // when it did not). Safe from several threads.
  std::vector<TSpoolEntry> ListKept(const std::filesystem::path& dir, const std::string& ext) const;
  // Tests only: the listing cache sees the folders' times and its own clock in whole ticks of
  // `tick` (0, the default: as they are), as on a file system whose clock is that coarse.
  static void SetCoarseClockForTests(std::chrono::seconds tick);
  // nullopt when the file is gone.
  static std::optional<TRecord> ReadRecord(const std::filesystem::path& path);
  // Writes by temporary file, fsync and rename (call under the lock). A failed write removes its
  // temporary file.
  static void WriteRecord(const std::filesystem::path& path, const TRecord& record);
  // Copies a file by temporary file and rename; with noReplace an existing target is never
  // replaced (EFaxServiceError Io).
  static void CopyFileAtomic(const std::filesystem::path& from, const std::filesystem::path& to,
                             bool noReplace = false);
  // Renames from to to unless to exists: true when moved, false when to exists.
  static bool MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Removes a file; a missing file is not an error.
  static void RemoveFile(const std::filesystem::path& path);
  // Flushes a folder's entries (after a rename, link or unlink in it).
  static void SyncDir(const std::filesystem::path& dir);
  // Whether a file of the spool is there (lstat: a link counts as itself); only ENOENT, or ENOTDIR
  // on the way, reads as not there, any other failure raises EFaxServiceError (Io) naming it.
  static bool Exists(const std::filesystem::path& path);

 private:
  struct TConfigCache;
  struct TListingCache;
  // A folder's names and their types, kept while the folder is unchanged: one stat, keyed on its
  // device, inode, size and change times, like the configuration. A folder changed less than a
  // few seconds before it was listed is listed again each time, as a change in the same tick of
  // the file system's clock would leave those the same.
  std::vector<std::pair<std::string, unsigned char>> KeptEntries(
      const std::filesystem::path& dir) const;
  std::filesystem::path root_;
  std::shared_ptr<TConfigCache> config_;
  std::shared_ptr<TListingCache> listings_;
};

// How long a change waits for the spool's lock: a change holds it for milliseconds, so a holder
// that keeps it this long is hung or frozen (a debugger, SIGSTOP).
inline constexpr std::chrono::milliseconds kSpoolLockLimit{30000};
std::chrono::milliseconds SpoolLockLimit();
// Test hook: another limit for this process; kSpoolLockLimit again with it.
void SetSpoolLockLimit(std::chrono::milliseconds limit);

// Test hook for the kill-point tests: the process ends with SIGKILL just before its n-th durable
// step (fsync, rename, link, unlink) of the spool, counted from this call; 0 turns it off. The
// environment variable CVFAX_SPOOL_KILL_AT=n sets it for a whole process (the simulator
// program). Costs one relaxed atomic load per step when off.
void SetSpoolKillPoint(std::uint64_t n);
// Durable steps this process has taken so far.
std::uint64_t SpoolDurableSteps();
// Test hook: every move that must not replace its target takes the road of file systems without
// RENAME_NOREPLACE (a hard link, then the unlink of the old name), as if the flag were refused.
// CVFAX_SPOOL_LINK_MOVES=1 sets it for a whole process.
void SetSpoolLinkMoves(bool on);

}  // namespace kivo::platform

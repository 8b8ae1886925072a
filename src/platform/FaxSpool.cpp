#include "platform/FaxSpool.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "platform/FaxSpoolService.h"
#include "platform/FolderListing.h"
#include "platform/PathLook.h"
#include "platform/SystemCall.h"
#include "platform/WholeFile.h"

namespace kivo::platform {
namespace fs = std::filesystem;

namespace {

using TCode = EFaxServiceError::TCode;

EFaxServiceError IoError(std::string_view what, const fs::path& path, int err) {
  return EFaxServiceError(
      err == ENOENT ? TCode::NotFound : TCode::Io,
      fmt::format("Fax spool: {} \"{}\": {}", what, path.string(), platform::ErrorText(err)), err);
}

// A failed call on `path`, told as the spool tells it (for CheckedCall).
auto IoFailure(std::string_view what, const fs::path& path) {
  return [what, &path](int err) { return IoError(what, path, err); };
}

// The kill-point hook: -1 until the environment was read, then the step to die at (0: never).
std::atomic<std::int64_t> gKillAt{-1};
std::atomic<std::uint64_t> gSteps{0};
// Moves take the link-then-unlink road of file systems without RENAME_NOREPLACE: -1 until the
// environment was read, then 0 or 1.
std::atomic<int> gLinkMoves{-1};

bool LinkMoves() {
  int v = gLinkMoves.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* env = std::getenv("CVFAX_SPOOL_LINK_MOVES");
    int expected = -1;
    gLinkMoves.compare_exchange_strong(expected, env && std::strcmp(env, "1") == 0 ? 1 : 0);
    v = gLinkMoves.load(std::memory_order_relaxed);
  }
  return v == 1;
}

void DurableStep() {
  std::int64_t at = gKillAt.load(std::memory_order_relaxed);
  if (at < 0) {
    const char* env = std::getenv("CVFAX_SPOOL_KILL_AT");
    std::int64_t v = 0;
    if (env && *env) std::from_chars(env, env + std::strlen(env), v);
    std::int64_t expected = -1;
    gKillAt.compare_exchange_strong(expected, v < 0 ? 0 : v);
    at = gKillAt.load(std::memory_order_relaxed);
  }
  const std::uint64_t n = gSteps.fetch_add(1, std::memory_order_relaxed) + 1;
  if (at > 0 && n == static_cast<std::uint64_t>(at)) ::kill(::getpid(), SIGKILL);
}

void Fsync(int fd, const fs::path& path) {
  DurableStep();
  platform::CheckedCall(::fsync(fd), IoFailure("cannot sync", path));
}

// A spool file read whole (platform/WholeFile.h): a failed read part-way raises with its reason,
// never reads as the end of the file (a record so cut would lose its fields for good when it is
// written back). std::nullopt when there is no such file (ENOENT, or ENOTDIR: a file stands where
// its folder should be).
std::optional<std::string> ReadWhole(const fs::path& path) {
  try {
    return platform::ReadWholeFileIfThere(path, "Cannot read the spool file");
  } catch (const platform::ESystemCallFailed& e) {
    if (e.Call() == "open" && e.Errno() == ENOTDIR) return std::nullopt;
    throw IoError("cannot read", path, e.Errno());
  }
}

// A unique temporary name beside the target, so the rename stays on one file system. Names
// start with "." and end in ".tmp": listings skip them and recovery knows them.
fs::path TempBeside(const fs::path& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return target.parent_path() / fmt::format(".{}.{:016x}.tmp", target.filename().string(), rng());
}

bool IsTempName(const std::string& name) {
  return name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// A message written into an archive but not yet published under its own name.
fs::path StagedPath(const fs::path& archiveDir, const std::string& id) {
  return archiveDir / ("." + id + ".msg.staged");
}

// A closed descriptor that removes its file unless released: a failed writer leaves nothing.
class TTempFile {
 public:
  explicit TTempFile(fs::path path) : path_(std::move(path)) {
    fd_ = platform::CheckedCall(
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640),
        IoFailure("cannot create", path_));
  }
  ~TTempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  void Write(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (const int error = platform::CallError(n)) {
        if (error == EINTR) continue;
        throw IoError("cannot write", path_, error);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void CopyFrom(const fs::path& from) {
    const int in = platform::CheckedCall(::open(from.c_str(), O_RDONLY | O_CLOEXEC),
                                         IoFailure("cannot read", from));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (const int error = platform::CallError(n)) {
        if (error == EINTR) continue;
        ::close(in);
        throw IoError("cannot read", from, error);
      }
      if (n == 0) break;
      try {
        Write(buf, static_cast<std::size_t>(n));
      } catch (...) {
        ::close(in);
        throw;
      }
    }
    ::close(in);
  }
  // Flushes the file and closes it; the caller renames it into place and then calls Keep.
  void Finish() {
    Fsync(fd_, path_);
    const int fd = fd_;
    fd_ = -1;
    platform::CheckedCall(::close(fd), IoFailure("cannot write", path_));
  }
  void Keep() { kept_ = true; }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

void RenameInto(TTempFile& tmp, const fs::path& target, bool noReplace) {
  if (noReplace) {
    if (!TFaxSpool::MoveNoReplace(tmp.Path(), target))
      throw IoError("will not replace", target, EEXIST);
  } else {
    DurableStep();
    platform::CheckedCall(::rename(tmp.Path().c_str(), target.c_str()),
                          IoFailure("cannot rename into", target));
  }
  tmp.Keep();
  TFaxSpool::SyncDir(target.parent_path());
}

void WriteFileDurably(const fs::path& target, const std::string& content, bool noReplace) {
  TTempFile tmp(TempBeside(target));
  tmp.Write(content.data(), content.size());
  tmp.Finish();
  RenameInto(tmp, target, noReplace);
}

const char* LevelText(TFaxApiLevel level) {
  return level == TFaxApiLevel::Accounts ? "accounts" : "machine";
}

TRecord ConfigRecord(const TSpoolConfig& config) {
  TRecord r;
  r["level"] = LevelText(config.Level);
  r["default-account"] = config.DefaultAccount;
  r["retries"] = std::to_string(config.Retries);
  r["line"] = config.LineOn ? "on" : "off";
  r["paused"] = config.Paused ? "1" : "0";
  return r;
}

// The ID a spool file name carries ("0000000000000001.tif", ".0000000000000001.msg.staged",
// "0000000000000001.job.2"); 0 when it carries none.
std::uint64_t IdOfName(std::string_view name) {
  if (!name.empty() && name[0] == '.') name.remove_prefix(1);
  if (name.size() < 16) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + 16, v, 16);
  if (ec != std::errc() || p != name.data() + 16) return 0;
  if (name.size() > 16 && name[16] != '.') return 0;
  return v;
}

using TDirEntry = platform::TFolderEntry;

// The entries of an open folder but "." and "..", unsorted (FolderListing.h: a listing that fails
// part-way raises, never reads as a shorter folder).
std::vector<TDirEntry> EntriesOf(int fd, const fs::path& dir) {
  std::vector<TDirEntry> entries;
  if (const int error = platform::ReadFolderEntries(fd, entries))
    throw IoError("cannot list", dir, error);
  return entries;
}

// Whether a folder that cannot be opened holds nothing of the spool: when it does not exist, or
// a file stands in its place (ENOTDIR: no spool file can be in it, and a step that would write
// there fails on its own). Any other failure is no answer.
bool NoFolder(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// A folder opened to be listed, closed at the end of its scope; Fd is -1 when there is no such
// folder (NoFolder). Any other failure to open it raises, naming the folder as Shown.
struct TListedFolder {
  int Fd = -1;
  TListedFolder(const fs::path& path, const fs::path& shown) {
    Fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (const int error = platform::CallError(Fd)) {
      if (!NoFolder(error)) throw IoError("cannot list", shown, error);
    }
  }
  ~TListedFolder() {
    if (Fd >= 0) ::close(Fd);
  }
  TListedFolder(const TListedFolder&) = delete;
  TListedFolder& operator=(const TListedFolder&) = delete;
};

// The same of a folder by its name; none when there is no such folder (NoFolder).
std::vector<TDirEntry> DirEntries(const fs::path& dir) {
  const TListedFolder folder(dir, dir);
  if (folder.Fd < 0) return {};
  return EntriesOf(folder.Fd, dir);
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : DirEntries(dir)) names.push_back(std::move(e.Name));
  std::sort(names.begin(), names.end());
  return names;
}

// What the system tells of a name (platform/PathLook.h: lstat, or stat through a link with
// `follow`); std::nullopt only when it is not there (NoFolder: ENOENT, or ENOTDIR on the way to
// it). A name that cannot be looked at raises, naming it: it is no proof that there is nothing.
std::optional<struct stat> LookAt(const fs::path& p, bool follow = false) {
  return platform::LookAt(p, IoFailure("cannot read", p),
                          {.Follow = follow, .NotAFolderOnTheWayIsAbsence = true});
}

fs::path WithExtension(const fs::path& p, const char* ext) {
  return fs::path(p).replace_extension(ext);
}

}  // namespace

std::string RecordText(const TRecord& record) {
  std::string out;
  for (const auto& [key, value] : record) {
    out += key;
    out += '=';
    for (char c : value) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += c;
      }
    }
    out += '\n';
  }
  return out;
}

TRecord ParseRecord(const std::string& text) {
  TRecord record;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;  // not a record line: ignored
    std::string value;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        char n = line[++i];
        value += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
      } else if (c != '\r') {
        value += c;
      }
    }
    record[std::string(line.substr(0, eq))] = std::move(value);
  }
  return record;
}

std::int64_t RecordInt(const TRecord& record, const std::string& key, std::int64_t fallback) {
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  std::int64_t v = 0;
  const char* b = it->second.data();
  const char* e = b + it->second.size();
  auto [p, ec] = std::from_chars(b, e, v);
  return (ec == std::errc() && p == e) ? v : fallback;
}

// What ReadConfig read last and the file it read it from.
struct TFaxSpool::TConfigCache {
  std::mutex Mutex;
  bool Known = false;
  struct stat Key {};
  TSpoolConfig Config;
};

// The folders listed last (KeptEntries), each with the folder it was read from.
struct TFaxSpool::TListingCache {
  struct TListing {
    struct stat Key {};
    std::vector<std::pair<std::string, unsigned char>> Entries;  // name, d_type
  };
  std::mutex Mutex;
  std::map<std::string, TListing> Folders;
};

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

TFaxSpool::TFaxSpool(fs::path root)
    : root_(std::move(root)),
      config_(std::make_shared<TConfigCache>()),
      listings_(std::make_shared<TListingCache>()) {
  if (!IsInstalled(root_))
    throw EFaxServiceError(TCode::Unavailable,
                           fmt::format("No fax service: no spool at \"{}\"", root_.string()));
}

bool TFaxSpool::IsInstalled(const fs::path& root) {
  // A configuration that cannot be looked at is not "no spool": Install would reset it.
  const auto conf = LookAt(root / "service.conf", true);
  return conf && S_ISREG(conf->st_mode);
}

bool TFaxSpool::ValidAccountName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@';
  });
}

void TFaxSpool::Install(const fs::path& root, const TSpoolConfig& config, bool replace) {
  if (!ValidAccountName(config.DefaultAccount))
    throw EFaxServiceError(
        TCode::InvalidArgument,
        fmt::format("Not a valid fax account name: \"{}\"", config.DefaultAccount));
  std::error_code ec;
  for (const char* sub : {"outqueue", "inqueue", "inbox", "machine/inarchive", "machine/outarchive",
                          "accounts", "quarantine"}) {
    fs::create_directories(root / sub, ec);
    if (ec) throw IoError("cannot create", root / sub, ec.value());
  }
  // Faxes are patients' documents: the spool is for the fax service and its group only.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace, ec);
  if (ec) throw IoError("cannot restrict", root, ec.value());
  if (!IsInstalled(root) || replace) {
    TLock lock(root);
    WriteRecord(root / "service.conf", ConfigRecord(config));
  }
  TFaxSpool spool(root);
  spool.AddAccount(spool.ReadConfig().DefaultAccount);
}

fs::path TFaxSpool::MachineArchiveDir(TArchiveKind kind) const {
  return root_ / "machine" / (kind == TArchiveKind::Incoming ? "inarchive" : "outarchive");
}

fs::path TFaxSpool::AccountArchiveDir(const std::string& account, TArchiveKind kind) const {
  KIVO_ASSERT(ValidAccountName(account), "Fax account name not checked");
  return AccountsDir() / account / (kind == TArchiveKind::Incoming ? "inarchive" : "outarchive");
}

fs::path TFaxSpool::ArchiveDirFor(const std::string& account, TArchiveKind kind) const {
  TSpoolConfig config = ReadConfig();
  if (config.Level == TFaxApiLevel::MachineWide) return MachineArchiveDir(kind);
  std::string name = ValidAccountName(account) ? account : config.DefaultAccount;
  fs::path dir = AccountArchiveDir(name, kind);
  // Only an account without its archive folder files into the default account's; one whose
  // folder cannot be looked at is a failure, not another account's archive.
  const auto folder = LookAt(dir, true);
  if (!folder || !S_ISDIR(folder->st_mode)) dir = AccountArchiveDir(config.DefaultAccount, kind);
  return dir;
}

std::vector<fs::path> TFaxSpool::AllArchiveDirs(TArchiveKind kind) const {
  if (ReadConfig().Level == TFaxApiLevel::MachineWide) return {MachineArchiveDir(kind)};
  std::vector<fs::path> dirs;
  for (const auto& account : Accounts()) dirs.push_back(AccountArchiveDir(account, kind));
  return dirs;
}

TSpoolConfig TFaxSpool::ReadConfig() const {
  const fs::path path = root_ / "service.conf";
  std::lock_guard lock(config_->Mutex);
  struct stat now {};
  if (config_->Known && ::stat(path.c_str(), &now) == 0 && SameFile(now, config_->Key))
    return config_->Config;
  config_->Known = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (const int error = platform::CallError(fd)) {
    if (error == ENOENT)
      throw EFaxServiceError(TCode::Unavailable,
                             fmt::format("No fax service: no spool at \"{}\"", root_.string()));
    throw IoError("cannot read", path, error);
  }
  // The key is the file that is read: a change after the fstat shows as a change next time.
  std::string text;
  struct stat read {};
  bool ok = ::fstat(fd, &read) == 0;
  char buf[4096];
  for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      ok = false;
    else
      text.append(buf, static_cast<std::size_t>(n));
  }
  const int err = errno;
  ::close(fd);
  if (!ok) throw IoError("cannot read", path, err);
  TRecord r = ParseRecord(text);
  TSpoolConfig c;
  if (r["level"] == "machine") c.Level = TFaxApiLevel::MachineWide;
  if (ValidAccountName(r["default-account"])) c.DefaultAccount = r["default-account"];
  c.Retries = static_cast<int>(std::clamp<std::int64_t>(RecordInt(r, "retries", 0), 0, 99));
  c.LineOn = r["line"] != "off";
  c.Paused = r["paused"] == "1";
  config_->Config = c;
  config_->Key = read;
  config_->Known = true;
  return c;
}

void TFaxSpool::WriteConfig(const TSpoolConfig& config) {
  auto lock = Lock();
  WriteRecord(root_ / "service.conf", ConfigRecord(config));
}

// A listing is kept only for a folder that had not changed for a while when it was read: a file
// system's clock is coarse (a tick of the kernel's clock; a second or two on some file systems),
// and a change within the same tick of its clock as the one before leaves the times unchanged.
constexpr std::chrono::seconds kListingSettle{2};

namespace {

// The tick of the file system's clock as the listing cache sees it (SetCoarseClockForTests).
std::atomic<std::int64_t> gClockTick{0};

void Coarsen(timespec& t) {
  if (const std::int64_t tick = gClockTick.load(); tick > 0) {
    t.tv_sec -= t.tv_sec % tick;
    t.tv_nsec = 0;
  }
}

}  // namespace

void TFaxSpool::SetCoarseClockForTests(std::chrono::seconds tick) {
  gClockTick = tick.count();
}

std::vector<std::pair<std::string, unsigned char>> TFaxSpool::KeptEntries(
    const fs::path& dir) const {
  using TEntries = std::vector<std::pair<std::string, unsigned char>>;
  const std::string key = dir.string();
  std::lock_guard lock(listings_->Mutex);
  struct stat now {};
  if (const int error = platform::CallError(::stat(key.c_str(), &now))) {
    listings_->Folders.erase(key);
    if (NoFolder(error)) return {};
    throw IoError("cannot list", dir, error);
  }
  Coarsen(now.st_mtim);
  Coarsen(now.st_ctim);
  if (auto kept = listings_->Folders.find(key);
      kept != listings_->Folders.end() && SameFile(now, kept->second.Key))
    return kept->second.Entries;
  listings_->Folders.erase(key);
  timespec readAt{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &readAt);
  Coarsen(readAt);
  const TListedFolder folder(key, dir);
  if (folder.Fd < 0) return {};
  const int fd = folder.Fd;
  // The key is the folder that is read: a change after the fstat shows as a change next time.
  struct stat read {};
  const bool keyed = ::fstat(fd, &read) == 0;
  Coarsen(read.st_mtim);
  Coarsen(read.st_ctim);
  // A listing that fails raises here, before anything is kept: only a whole listing is kept.
  TEntries entries;
  for (auto& e : EntriesOf(fd, dir)) entries.emplace_back(std::move(e.Name), e.Type);
  const auto before = [&](const timespec& t) {
    return t.tv_sec + kListingSettle.count() < readAt.tv_sec;
  };
  if (keyed && before(read.st_mtim) && before(read.st_ctim))
    listings_->Folders[key] = TListingCache::TListing{read, entries};
  return entries;
}

std::vector<std::string> TFaxSpool::Accounts() const {
  std::vector<std::string> names;
  for (auto& [name, type] : KeptEntries(AccountsDir())) {
    if (!ValidAccountName(name)) continue;
    bool folder = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      // An account that cannot be looked at is no proof that there is none: the listing fails.
      const auto st = LookAt(AccountsDir() / name);
      folder = st && S_ISDIR(st->st_mode);
    }
    if (folder) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void TFaxSpool::AddAccount(const std::string& name) {
  if (!ValidAccountName(name))
    throw EFaxServiceError(TCode::InvalidArgument,
                           fmt::format("Not a valid fax account name: \"{}\"", name));
  std::error_code ec;
  for (auto kind : {TArchiveKind::Incoming, TArchiveKind::Outgoing}) {
    fs::create_directories(AccountArchiveDir(name, kind), ec);
    if (ec) throw IoError("cannot create", AccountArchiveDir(name, kind), ec.value());
  }
}

TFaxSpool::TLock::TLock(const fs::path& spoolRoot) {
  const fs::path lockFile = spoolRoot / ".lock";
  const int folder =
      platform::CheckedCall(::open(spoolRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
                            IoFailure("cannot lock", lockFile));
  struct TFolder {
    int Fd;
    ~TFolder() { ::close(Fd); }
  } closer{folder};
  struct stat st {};
  platform::CheckedCall(::fstat(folder, &st), IoFailure("cannot lock", lockFile));
  // The spool's owner and root write it; the lock file is the owner's, so both can open it, and a
  // hold of either is a writer's.
  const auto limit = SpoolLockLimit();
  std::vector<TLockHolder> holders;
  try {
    lock_ = TLockFile::Take(folder, spoolRoot, ".lock", LOCK_EX, limit, holders, "fax spool lock",
                            {st.st_uid, /*RootWrites=*/true});
  } catch (const EFaxServiceError&) {
    throw;
  } catch (const Exception& e) {
    throw EFaxServiceError(TCode::Io, fmt::format("Fax spool: {}", e.what()));
  }
  if (!lock_)
    throw EFaxServiceError(
        TCode::Busy,
        fmt::format("Fax spool: the lock \"{}\" was not had within {:g} s: it is held by {}",
                    lockFile.string(), static_cast<double>(limit.count()) / 1000.0,
                    DescribeLockHolders(holders)));
}

std::string TFaxSpool::NextId() {
  const std::string text = ReadWhole(root_ / "seq").value_or(std::string());
  std::uint64_t last = 0;
  if (const auto first = text.find_first_not_of(" \t\r\n"); first != std::string::npos) {
    const auto trimmed = text.substr(first);
    std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), last);
  }
  // The counter may have been lost or set back (a restored backup): an ID still anywhere in the
  // spool is never handed out again.
  std::vector<fs::path> dirs = {OutQueueDir(), InQueueDir(), QuarantineDir(),
                                MachineArchiveDir(TArchiveKind::Incoming),
                                MachineArchiveDir(TArchiveKind::Outgoing)};
  for (const auto& account : Accounts())
    for (auto kind : {TArchiveKind::Incoming, TArchiveKind::Outgoing})
      dirs.push_back(AccountArchiveDir(account, kind));
  for (const auto& dir : dirs)
    for (const auto& name : Names(dir)) last = std::max(last, IdOfName(name));
  if (last == UINT64_MAX)
    throw EFaxServiceError(TCode::Io, "Fax spool: no fax ID is left to hand out");
  ++last;
  WriteFileDurably(root_ / "seq", std::to_string(last) + "\n", false);
  return fmt::format("{:016X}", last);
}

std::string TFaxSpool::SubmitOutgoing(const fs::path& body, TRecord job) {
  const std::string id = NextId();
  const fs::path tif = OutQueueDir() / (id + ".tif");
  CopyFileAtomic(body, tif, /*noReplace=*/true);
  try {
    // The job record is the commit: a body without it is an unfinished submission.
    WriteFileDurably(OutQueueDir() / (id + ".job"), RecordText(job), true);
  } catch (...) {
    try {
      RemoveFile(tif);
    } catch (...) {
      // Recovery removes it.
    }
    throw;
  }
  return id;
}

std::string TFaxSpool::TakeIncoming(const TSpoolEntry& dropped, TRecord job) {
  const std::string id = NextId();
  // The job names the dropped file, so a kill before the move below leaves a job that recovery
  // completes, and the dropped file is never taken a second time.
  job["source"] = dropped.Id;
  WriteFileDurably(InQueueDir() / (id + ".job"), RecordText(job), true);
  if (!MoveNoReplace(dropped.RecordPath, InQueueDir() / (id + ".tif")))
    throw IoError("will not replace", InQueueDir() / (id + ".tif"), EEXIST);
  SyncDir(InQueueDir());
  RemoveFile(InboxDir() / (dropped.Id + ".meta"));
  return id;
}

std::string TFaxSpool::ArchiveJob(const TSpoolEntry& job, const TRecord& record,
                                  TArchiveKind kind) {
  const fs::path queue = job.RecordPath.parent_path();
  const fs::path body = WithExtension(job.RecordPath, ".tif");
  auto account = record.find(platform::kAccount);
  const fs::path dir = ArchiveDirFor(account == record.end() ? "" : account->second, kind);
  const fs::path msgPath = dir / (job.Id + ".msg");
  const fs::path archivedBody = dir / (job.Id + ".tif");
  const fs::path staged = StagedPath(dir, job.Id);
  const std::string takenReason =
      fmt::format("job {}: its ID is taken in the archive \"{}\"", job.Id, dir.string());
  const auto taken = [&] {
    Quarantine({job.RecordPath, body}, takenReason);
    return "set aside " + takenReason;
  };
  if (Exists(msgPath) || Exists(archivedBody)) return taken();

  TRecord msg;
  for (const char* k :
       {platform::kDocument, platform::kTsid, platform::kRecipient, platform::kPages,
        platform::kSize, platform::kAccount, platform::kSubmitted})
    if (auto it = record.find(k); it != record.end()) msg[k] = it->second;
  WriteFileDurably(staged, RecordText(msg), false);
  if (!MoveNoReplace(body, archivedBody)) {
    RemoveFile(staged);
    return taken();
  }
  SyncDir(dir);
  RemoveFile(job.RecordPath);  // the commit: the fax has left its queue
  SyncDir(queue);
  if (!MoveNoReplace(staged, msgPath)) {
    Quarantine({staged}, takenReason);
    return "set aside " + takenReason;
  }
  SyncDir(dir);
  return {};
}

void TFaxSpool::Quarantine(const std::vector<fs::path>& files, const std::string& reason) {
  const fs::path dir = QuarantineDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw IoError("cannot create", dir, ec.value());
  std::string first;
  for (const auto& file : files) {
    if (!Exists(file)) continue;
    std::string name = file.filename().string();
    if (!name.empty() && name[0] == '.') name.erase(0, 1);
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".staged") == 0)
      name.erase(name.size() - 7);
    std::string target = name;
    for (int n = 1; !MoveNoReplace(file, dir / target); ++n) target = fmt::format("{}.{}", name, n);
    if (first.empty()) first = target;
  }
  SyncDir(dir);
  if (first.empty()) return;
  try {
    WriteFileDurably(dir / (first + ".reason"), reason + "\n", false);
  } catch (const std::exception&) {
    // A full disk must not keep the item in the way; the caller logs the reason.
  }
}

TSpoolRecovery TFaxSpool::Recover(const TPageCounter& countPages) {
  TSpoolRecovery report;
  const auto note = [&](std::string text) { report.Notes.push_back(std::move(text)); };
  const auto setAside = [&](const std::vector<fs::path>& files, const std::string& reason) {
    Quarantine(files, reason);
    note("set aside " + reason);
  };

  std::vector<std::pair<fs::path, TArchiveKind>> archives;
  for (auto kind : {TArchiveKind::Incoming, TArchiveKind::Outgoing}) {
    archives.emplace_back(MachineArchiveDir(kind), kind);
    for (const auto& account : Accounts())
      archives.emplace_back(AccountArchiveDir(account, kind), kind);
  }

  // Temporary files: only changes hold the lock, so none of these is being written.
  std::vector<fs::path> dirs = {root_, OutQueueDir(), InQueueDir(), InboxDir(), QuarantineDir()};
  for (const auto& [dir, kind] : archives) dirs.push_back(dir);
  for (const auto& dir : dirs)
    for (const auto& name : Names(dir))
      if (IsTempName(name)) {
        RemoveFile(dir / name);
        note(fmt::format("removed the stale temporary file \"{}\"", (dir / name).string()));
      }

  // Twins: a move by link and unlink cut short between the two leaves one file under two names
  // (the same inode). The move is finished: the name it moved from goes, so a received fax is
  // not taken in again from the inbox and no second copy is set aside. The road of a file is
  // inbox, queue, archive, quarantine; in an archive a staged message moves to its message.
  {
    const auto rank = [&](const fs::path& p) {
      const fs::path dir = p.parent_path();
      const std::string name = p.filename().string();
      if (dir == InboxDir()) return 0;
      if (dir == OutQueueDir() || dir == InQueueDir()) return 1;
      if (dir == QuarantineDir()) return 4;
      return name[0] == '.' ? 2 : 3;  // an archive: the staged message, then the published one
    };
    std::map<std::pair<dev_t, ino_t>, std::vector<fs::path>> byFile;
    for (const auto& dir : dirs) {
      if (dir == root_) continue;
      for (const auto& name : Names(dir)) {
        const fs::path p = dir / name;
        const auto st = LookAt(p);
        if (st && S_ISREG(st->st_mode) && st->st_nlink > 1)
          byFile[{st->st_dev, st->st_ino}].push_back(p);
      }
    }
    for (auto& [file, names] : byFile) {
      if (names.size() < 2) continue;  // linked from outside the spool: not a move of ours
      std::sort(names.begin(), names.end(),
                [&](const fs::path& a, const fs::path& b) { return rank(a) < rank(b); });
      for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        RemoveFile(names[i]);
        SyncDir(names[i].parent_path());
        note(fmt::format("finished moving \"{}\" to \"{}\"", names[i].string(),
                         names.back().string()));
      }
    }
  }

  // Archives: a staged message is published once its job has left the queue (the commit), and
  // undone while the job is still there; a body without a message is the rest of a deletion.
  for (const auto& [dir, kind] : archives) {
    const fs::path queue = kind == TArchiveKind::Incoming ? InQueueDir() : OutQueueDir();
    std::set<std::string> msgs, bodies, staged;
    for (const auto& name : Names(dir)) {
      const fs::path p(name);
      if (name.size() > 12 && name[0] == '.' &&
          name.compare(name.size() - 11, 11, ".msg.staged") == 0)
        staged.insert(name.substr(1, name.size() - 12));
      else if (name[0] == '.')
        continue;
      else if (p.extension() == ".msg")
        msgs.insert(p.stem().string());
      else if (p.extension() == ".tif")
        bodies.insert(p.stem().string());
    }
    for (const auto& id : staged) {
      const fs::path stagedPath = StagedPath(dir, id);
      if (Exists(queue / (id + ".job"))) {
        RemoveFile(stagedPath);
        note(fmt::format("undid the unfinished archiving of job {}", id));
        continue;
      }
      if (!bodies.count(id)) {
        setAside({stagedPath},
                 fmt::format("message {} of \"{}\": its body is missing", id, dir.string()));
        continue;
      }
      if (msgs.count(id) || !MoveNoReplace(stagedPath, dir / (id + ".msg"))) {
        setAside({stagedPath}, fmt::format("message {}: its ID is taken in the archive \"{}\"", id,
                                           dir.string()));
        continue;
      }
      SyncDir(dir);
      msgs.insert(id);
      note(fmt::format("published the archived message {}", id));
    }
    for (const auto& id : bodies) {
      if (msgs.count(id)) continue;
      const fs::path body = dir / (id + ".tif");
      if (Exists(queue / (id + ".job"))) {
        // Moved before its job was committed: it goes back with its job.
        if (!MoveNoReplace(body, queue / (id + ".tif"))) {
          setAside({body}, fmt::format("a second body of job {} in \"{}\"", id, dir.string()));
          continue;
        }
        SyncDir(queue);
        note(fmt::format("moved the body of job {} back to its queue", id));
        continue;
      }
      RemoveFile(body);
      SyncDir(dir);
      note(fmt::format("removed the body of the deleted message {}", id));
    }
    for (const auto& id : msgs)
      if (!bodies.count(id))
        setAside({dir / (id + ".msg")},
                 fmt::format("message {} of \"{}\": its body is missing", id, dir.string()));
  }

  // Queues: the job record is the commit of a submission and of a receipt.
  for (const bool incoming : {false, true}) {
    const fs::path queue = incoming ? InQueueDir() : OutQueueDir();
    std::set<std::string> jobs, bodies;
    for (const auto& name : Names(queue)) {
      const fs::path p(name);
      if (name[0] == '.') continue;
      if (p.extension() == ".job") jobs.insert(p.stem().string());
      if (p.extension() == ".tif") bodies.insert(p.stem().string());
    }
    for (const auto& id : bodies) {
      if (jobs.count(id)) continue;
      const fs::path body = queue / (id + ".tif");
      if (!incoming) {
        // A submission that never returned its ID, or a cancellation cut short.
        RemoveFile(body);
        SyncDir(queue);
        note(fmt::format("removed the body of the unfinished outgoing job {}", id));
        continue;
      }
      // A received fax is never dropped: it is adopted as a job being received.
      struct stat st {};
      platform::CheckedCall(::stat(body.c_str(), &st), IoFailure("cannot read", body));
      TRecord r;
      r[platform::kStatus] = std::to_string(fjsINPROGRESS);
      r[platform::kExtStatus] = std::to_string(fjesRECEIVING);
      r[platform::kTsid] = "";
      r[platform::kAccount] = ReadConfig().DefaultAccount;
      r[platform::kPages] = std::to_string(countPages ? countPages(body) : 0);
      r[platform::kSize] = std::to_string(st.st_size);
      WriteFileDurably(queue / (id + ".job"), RecordText(r), true);
      note(fmt::format("adopted the received fax {} that had no job", id));
    }
    for (const auto& id : jobs) {
      if (bodies.count(id)) continue;
      const fs::path job = queue / (id + ".job");
      if (incoming) {
        const auto r = ReadRecord(job);
        const std::string source = r && r->count("source") ? r->at("source") : std::string();
        const fs::path dropped = InboxDir() / (source + ".tif");
        if (!source.empty() && source.find('/') == std::string::npos && source[0] != '.' &&
            Exists(dropped) && MoveNoReplace(dropped, queue / (id + ".tif"))) {
          SyncDir(queue);
          RemoveFile(InboxDir() / (source + ".meta"));
          note(fmt::format("completed taking in the received fax {}", id));
          continue;
        }
      }
      setAside({job}, fmt::format("job {} of \"{}\": its body is missing", id, queue.string()));
    }
  }

  // The inbox: a description whose TIFF never came, or was taken in, is stale.
  for (const auto& name : Names(InboxDir())) {
    const fs::path p = InboxDir() / name;
    if (name[0] == '.' || p.extension() != ".meta") continue;
    if (Exists(WithExtension(p, ".tif"))) continue;
    RemoveFile(p);
    note(fmt::format("removed the stale description \"{}\"", p.string()));
  }
  return report;
}

namespace {

// The record files among a folder's names, in ID order.
template <class Listing, class NameOf>
std::vector<TSpoolEntry> RecordEntries(const fs::path& dir, const std::string& ext,
                                       const Listing& listing, NameOf nameOf) {
  std::vector<TSpoolEntry> entries;
  for (const auto& entry : listing) {
    const std::string& name = nameOf(entry);
    if (name.empty() || name[0] == '.' || name.size() <= ext.size() ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    entries.push_back({name.substr(0, name.size() - ext.size()), dir / name});
  }
  std::sort(entries.begin(), entries.end(),
            [](const TSpoolEntry& a, const TSpoolEntry& b) { return a.Id < b.Id; });
  return entries;
}

}  // namespace

std::vector<TSpoolEntry> TFaxSpool::List(const fs::path& dir, const std::string& ext) {
  const auto entries = DirEntries(dir);
  return RecordEntries(dir, ext, entries,
                       [](const TDirEntry& e) -> const std::string& { return e.Name; });
}

std::vector<TSpoolEntry> TFaxSpool::ListKept(const fs::path& dir, const std::string& ext) const {
  const auto entries = KeptEntries(dir);
  return RecordEntries(dir, ext, entries,
                       [](const auto& e) -> const std::string& { return e.first; });
}

std::optional<TRecord> TFaxSpool::ReadRecord(const fs::path& path) {
  const auto text = ReadWhole(path);
  if (!text) return std::nullopt;
  return ParseRecord(*text);
}

void TFaxSpool::WriteRecord(const fs::path& path, const TRecord& record) {
  WriteFileDurably(path, RecordText(record), false);
}

void TFaxSpool::CopyFileAtomic(const fs::path& from, const fs::path& to, bool noReplace) {
  TTempFile tmp(TempBeside(to));
  try {
    tmp.CopyFrom(from);
  } catch (const EFaxServiceError& e) {
    throw EFaxServiceError(e.Code(),
                           fmt::format("Fax spool: cannot copy \"{}\" to \"{}\": {}", from.string(),
                                       to.string(), platform::ErrorText(e.SystemError())),
                           e.SystemError());
  }
  tmp.Finish();
  RenameInto(tmp, to, noReplace);
}

bool TFaxSpool::MoveNoReplace(const fs::path& from, const fs::path& to) {
  DurableStep();
  if (!LinkMoves()) {
    const int error = platform::CallError(
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
    if (error == 0) return true;
    if (error == EEXIST) return false;
    if (error != EINVAL && error != ENOSYS)
      throw IoError(fmt::format("cannot move \"{}\" to", from.string()), to, error);
  }
  // A file system without the flag: a hard link refuses an existing target just the same. A
  // kill between the link and the unlink leaves the file under both names; recovery finishes
  // the move (Recover, "twins").
  if (const int error = platform::CallError(::link(from.c_str(), to.c_str()))) {
    if (error == EEXIST) return false;
    throw IoError(fmt::format("cannot move \"{}\" to", from.string()), to, error);
  }
  DurableStep();
  platform::CheckedCall(::unlink(from.c_str()), IoFailure("cannot remove", from));
  return true;
}

void TFaxSpool::RemoveFile(const fs::path& path) {
  DurableStep();
  if (const int error = platform::CallError(::unlink(path.c_str())); error != 0 && error != ENOENT)
    throw IoError("cannot remove", path, error);
}

bool TFaxSpool::Exists(const fs::path& path) {
  return LookAt(path).has_value();
}

void TFaxSpool::SyncDir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (const int error = platform::CallError(fd)) {
    // A folder that is gone has nothing to flush; one that cannot be opened is not flushed.
    if (error == ENOENT) return;
    throw IoError("cannot sync", dir, error);
  }
  DurableStep();
  ::fsync(fd);  // best effort: some file systems refuse it on folders
  ::close(fd);
}

void SetSpoolLinkMoves(bool on) {
  gLinkMoves.store(on ? 1 : 0, std::memory_order_relaxed);
}

void SetSpoolKillPoint(std::uint64_t n) {
  gKillAt.store(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  gSteps.store(0, std::memory_order_relaxed);
}

namespace {
std::atomic<std::int64_t> gSpoolLockLimitMs{kSpoolLockLimit.count()};
}  // namespace

std::chrono::milliseconds SpoolLockLimit() {
  return std::chrono::milliseconds(gSpoolLockLimitMs.load(std::memory_order_relaxed));
}

void SetSpoolLockLimit(std::chrono::milliseconds limit) {
  gSpoolLockLimitMs.store(limit.count(), std::memory_order_relaxed);
}

std::uint64_t SpoolDurableSteps() {
  return gSteps.load(std::memory_order_relaxed);
}

}  // namespace kivo::platform

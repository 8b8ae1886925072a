#include "transfer/uKIVOAppUpdateHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/uKIVOAppUpdateInclude.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/KeyValueText.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr int kZipCompressionID = 1;

[[noreturn]] void FailErrno(const std::string& what, int err = errno) {
  throw Exception(what + ": " + std::strerror(err));
}

// A new empty folder named Prefix plus six random characters, made atomically (mode 0700).
std::string MakeFreshFolder(const std::string& Prefix) {
  std::vector<char> name(Prefix.begin(), Prefix.end());
  for (char c : std::string("XXXXXX")) name.push_back(c);
  name.push_back('\0');
  if (!::mkdtemp(name.data())) FailErrno("Cannot create folder " + Prefix + "XXXXXX");
  return std::string(name.data());
}

// Best effort: used only to clean up after a failure or a completed move.
void RemoveQuietly(const std::string& Path) {
  std::error_code ec;
  fs::remove_all(Path, ec);
  if (ec) KIVOLog().SendError("Could not remove " + Path + ": " + ec.message());
}

// Whatever stands at Path (a folder with its content, a file or a link itself) is removed; a
// removal that fails, or leaves anything behind, raises.
void RemoveChecked(const std::string& Path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(Path, ec))) return;
  fs::remove_all(Path, ec);
  if (ec) throw Exception("Could not remove the old update folder " + Path + ": " + ec.message());
  if (fs::exists(fs::symlink_status(Path, ec)))
    throw Exception("Could not remove the old update folder " + Path);
}

// Removes the fresh folders an extraction cut short by a kill left in Dir (Prefix and six
// characters, as mkdtemp makes them): only real folders of this user, never a link or another
// user's folder of that name.
void SweepFreshFolders(const std::string& Dir, const std::string& Prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(Dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != Prefix.size() + 6 || name.rfind(Prefix, 0) != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    KIVOLog().SendValue("Removing an unfinished extraction", it->path().string());
    RemoveQuietly(it->path().string());
  }
}

// Folders of an updater update nest at most this deep; deeper is refused before anything moves.
constexpr int kMaxTreeDepth = 16;

class TDirFd {
 public:
  explicit TDirFd(int fd) : fd_(fd) {}
  ~TDirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TDirFd(const TDirFd&) = delete;
  TDirFd& operator=(const TDirFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string DirName(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string BaseName(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::vector<std::string> Segments(const std::string& rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < rel.size()) {
    const size_t slash = rel.find('/', start);
    out.push_back(
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// The files below Root (relative, "/" separated), folders first checked for depth. Only one
// folder is open at a time, whatever the depth.
void ListTree(const std::string& Root, const std::string& Rel, int Depth, const std::string& Shown,
              std::vector<std::string>& Files) {
  std::vector<std::string> names;
  {
    const std::string dirPath = Rel.empty() ? Root : Root + "/" + Rel;
    const int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) FailErrno("Cannot read folder " + Shown + Rel);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      FailErrno("Cannot read folder " + Shown + Rel);
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string rel = Rel.empty() ? n : Rel + "/" + n;
    struct stat st {};
    if (::lstat((Root + "/" + rel).c_str(), &st) != 0) FailErrno("Cannot read " + Shown + rel);
    if (S_ISDIR(st.st_mode)) {
      if (Depth + 1 > kMaxTreeDepth)
        throw Exception("Refusing to install " + Shown + rel + ": folders nested deeper than " +
                        std::to_string(kMaxTreeDepth));
      ListTree(Root, rel, Depth + 1, Shown, Files);
    } else if (S_ISREG(st.st_mode)) {
      Files.push_back(rel);
    } else {
      throw Exception("Refusing to install " + Shown + rel + ": not a regular file");
    }
  }
}

// Opens the folder Rel below Root without following a link; with Create, missing folders are
// made (and recorded in Created). -1 with errno set when it cannot be opened.
int OpenFolderBelow(int Root, const std::string& Rel, bool Create,
                    std::vector<std::string>* Created) {
  int fd = ::dup(Root);
  std::string done;
  for (const auto& seg : Segments(Rel)) {
    if (fd < 0) return -1;
    done += (done.empty() ? "" : "/") + seg;
    int next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && Create) {
      if (::mkdirat(fd, seg.c_str(), 0755) == 0) {
        if (Created) Created->push_back(done);
        // The new entry is flushed in its parent before anything relies on the folder (a file
        // kept in it): after a power cut the recovery must find it.
        if (::fsync(fd) != 0) {
          const int err = errno;
          ::close(fd);
          errno = err;
          return -1;
        }
      }
      next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int err = errno;
    ::close(fd);
    fd = next;
    errno = err;
  }
  return fd;
}

// Why the file Rel cannot be put in place below Dst, or nothing: each existing folder on its way
// must be a real folder (not a link, not a file), and the file itself must not be a folder.
std::optional<std::string> TargetRefusal(int Dst, const std::string& Rel) {
  int fd = ::dup(Dst);
  const auto segs = Segments(Rel);
  std::optional<std::string> why;
  for (size_t i = 0; i < segs.size() && fd >= 0; ++i) {
    struct stat st {};
    if (::fstatat(fd, segs[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;  // made later
    if (i + 1 == segs.size()) {
      if (S_ISDIR(st.st_mode)) why = "it is a folder";
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      why = segs[i] + " is not a folder";
      break;
    }
    const int next = ::openat(fd, segs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
  return why;
}

void FsyncFd(int Fd, const std::string& Shown) {
  if (::fsync(Fd) != 0) FailErrno("Cannot flush folder " + Shown);
}

// The journal of an updater update: the changes in the order they are made, each name relative
// to the program folder. Lines "Key=value" after the first line, values escaped as in the
// updater's journal.
struct TOwnJournal {
  enum class TKind { Folder, Replace, Create };
  std::vector<std::pair<TKind, std::string>> Ops;

  std::string Text() const {
    std::string t = std::string(kOwnJournalMagic) + "\n";
    for (const auto& [kind, name] : Ops)
      t += std::string(kind == TKind::Folder    ? "Folder"
                       : kind == TKind::Replace ? "Replace"
                                                : "Create") +
           "=" + kivo::platform::EscapeKeyValue(name) + "\n";
    return t;
  }
  static std::optional<TOwnJournal> Parse(const std::string& Text) {
    TOwnJournal j;
    size_t start = 0;
    bool first = true;
    while (start < Text.size()) {
      size_t end = Text.find('\n', start);
      if (end == std::string::npos) return std::nullopt;  // cut short: not ours
      const std::string line = Text.substr(start, end - start);
      start = end + 1;
      if (first) {
        if (line != kOwnJournalMagic) return std::nullopt;
        first = false;
        continue;
      }
      const auto eq = line.find('=');
      if (eq == std::string::npos) return std::nullopt;
      const std::string key = line.substr(0, eq);
      const std::string value = kivo::platform::UnescapeKeyValue(line.substr(eq + 1));
      if (key == "Folder")
        j.Ops.emplace_back(TKind::Folder, value);
      else if (key == "Replace")
        j.Ops.emplace_back(TKind::Replace, value);
      else if (key == "Create")
        j.Ops.emplace_back(TKind::Create, value);
      else
        return std::nullopt;
    }
    if (first) return std::nullopt;
    return j;
  }
  static constexpr const char* kOwnJournalMagic = "CVFaxUpdaterUpdateJournal=1";
};

// Removes the folders that the extraction of an updater update leaves in the program folder
// when the client is killed before it ends.
void RemoveFreshFolders(const std::string& Dst) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(Dst.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind(".updater-update-", 0) == 0 && n.size() == 16 + 6) found.push_back(n);
    }
    ::closedir(d);
  }
  for (const auto& n : found) RemoveQuietly(Dst + n);
}

}  // namespace

bool TKIVOAppUpdateHelper::RecoverUpdaterUpdate(const std::string& AppDirectory) {
  const std::string dst = KIVOLib::IncludeTrailingPathDelimiter(AppDirectory);
  const std::string journalPath = dst + kUpdaterUpdateJournalName;
  const std::string backupPath = dst + kUpdaterUpdateBackupName;
  struct stat st {};
  if (::lstat(journalPath.c_str(), &st) != 0) {
    if (errno != ENOENT) FailErrno("Cannot read " + journalPath);
    // Without a journal nothing was replaced, or everything was and the run committed.
    RemoveChecked(backupPath);
    RemoveFreshFolders(dst);
    return false;
  }
  std::optional<TOwnJournal> journal;
  if (S_ISREG(st.st_mode)) journal = TOwnJournal::Parse(KIVOLib::LoadFromFileToString(journalPath));
  std::optional<std::string> refusal;
  if (!journal) refusal = "not a journal of an updater update";
  for (size_t i = 0; journal && !refusal && i < journal->Ops.size(); ++i)
    if (auto why = kivo::appupdate::UpdateNameRefusal(dst, journal->Ops[i].second))
      refusal = "\"" + journal->Ops[i].second + "\": " + *why;
  if (refusal) {
    // Acted on as the client's root user: a journal naming anything outside the program folder
    // is set aside untouched.
    KIVOLog().SendError("Updater update journal refused: " + *refusal);
    if (::rename(journalPath.c_str(), (journalPath + ".refused").c_str()) != 0)
      FailErrno("Cannot set aside " + journalPath);
    return true;
  }
  KIVOLog().Send("Undoing an unfinished update of the updater");
  TDirFd root(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) FailErrno("Cannot open folder " + dst);
  TDirFd backup(::open(backupPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> dirs{""};
  for (auto it = journal->Ops.rbegin(); it != journal->Ops.rend(); ++it) {
    const std::string dir = DirName(it->second), leaf = BaseName(it->second);
    TDirFd to(OpenFolderBelow(root.get(), dir, false, nullptr));
    if (to.get() < 0) continue;  // its folder was never made
    switch (it->first) {
      case TOwnJournal::TKind::Replace: {
        if (backup.get() < 0) break;
        TDirFd keep(OpenFolderBelow(backup.get(), dir, false, nullptr));
        struct stat kst {};
        if (keep.get() >= 0 &&
            ::fstatat(keep.get(), leaf.c_str(), &kst, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::renameat(keep.get(), leaf.c_str(), to.get(), leaf.c_str()) != 0)
          FailErrno("Cannot restore " + dst + it->second);
        break;
      }
      case TOwnJournal::TKind::Create:
        if (::unlinkat(to.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
          FailErrno("Cannot remove " + dst + it->second);
        break;
      case TOwnJournal::TKind::Folder:
        if (::unlinkat(to.get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
          FailErrno("Cannot remove folder " + dst + it->second);
        break;
    }
    dirs.push_back(dir);
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& d : dirs) {
    TDirFd fd(OpenFolderBelow(root.get(), d, false, nullptr));
    if (fd.get() >= 0) FsyncFd(fd.get(), dst + d);
  }
  RemoveChecked(backupPath);
  if (::unlink(journalPath.c_str()) != 0 && errno != ENOENT)
    FailErrno("Cannot remove " + journalPath);
  FsyncFd(root.get(), dst);
  RemoveFreshFolders(dst);
  KIVOLog().Send("The unfinished update of the updater was undone");
  return true;
}

// Moves every file below Src (a folder of ours) into the same place below Dst, all or nothing,
// with the same journal discipline as a product update (docs/updater.md, "The updater's own
// update"): every name and target is checked before the first change; the journal lists every
// change before it is made; each replaced file is first linked into the backup folder; each file
// is replaced with one rename, so a reader sees the old file or the new one. A failure, and at
// the next start a kill, puts back what was replaced and removes what was added.
void TKIVOAppUpdateHelper::InstallUpdaterFiles(
    const std::string& Src, const std::string& Target,
    const std::function<void(const std::string&)>& Hook) {
  const std::string Dst = KIVOLib::IncludeTrailingPathDelimiter(Target);
  const std::string& Shown = Dst;
  const auto step = [&](const std::string& name) {
    if (Hook) Hook(name);
  };
  std::vector<std::string> files;
  ListTree(Src, "", 0, Shown, files);
  TDirFd dst(::open(Dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dst.get() < 0) FailErrno("Cannot open folder " + Shown);
  TOwnJournal journal;
  std::vector<std::string> folders;
  for (const auto& rel : files) {
    // The same names as a product update may touch: nothing the updater keeps for itself
    // (journals, staging, backups, refusal record), nothing of the client's state folder.
    if (auto why = kivo::appupdate::UpdateNameRefusal(Dst, rel))
      throw Exception("Refusing to install " + Shown + rel + ": " + *why);
    if (auto why = TargetRefusal(dst.get(), rel))
      throw Exception("Cannot replace " + Shown + rel + ": " + *why);
    std::string done;
    for (const auto& seg : Segments(DirName(rel))) {
      done += (done.empty() ? "" : "/") + seg;
      struct stat st {};
      if (std::find(folders.begin(), folders.end(), done) == folders.end() &&
          ::fstatat(dst.get(), done.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        folders.push_back(done);
        journal.Ops.emplace_back(TOwnJournal::TKind::Folder, done);
      }
    }
    struct stat st {};
    const bool exists = ::fstatat(dst.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    journal.Ops.emplace_back(exists ? TOwnJournal::TKind::Replace : TOwnJournal::TKind::Create,
                             rel);
  }

  const std::string backupPath = Dst + kUpdaterUpdateBackupName;
  try {
    if (::mkdirat(dst.get(), kUpdaterUpdateBackupName, 0700) != 0)
      FailErrno("Cannot create folder " + backupPath);
    FsyncFd(dst.get(), Shown);
    step("backup folder");
    kivo::platform::ReplaceFileContents(Dst + kUpdaterUpdateJournalName, journal.Text(), 0600);
    step("journal");
    TDirFd src(::open(Src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    TDirFd backup(::open(backupPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (src.get() < 0 || backup.get() < 0) FailErrno("Cannot open folder " + backupPath);
    for (const auto& [kind, rel] : journal.Ops) {
      const std::string dir = DirName(rel), leaf = BaseName(rel);
      if (kind == TOwnJournal::TKind::Folder) {
        TDirFd parent(OpenFolderBelow(dst.get(), dir, false, nullptr));
        if (parent.get() < 0 || ::mkdirat(parent.get(), leaf.c_str(), 0755) != 0)
          FailErrno("Cannot create folder " + Shown + rel);
        FsyncFd(parent.get(), Shown + dir);
        step("folder " + rel);
        continue;
      }
      TDirFd to(OpenFolderBelow(dst.get(), dir, false, nullptr));
      if (to.get() < 0) FailErrno("Cannot open folder " + Shown + dir);
      TDirFd from(OpenFolderBelow(src.get(), dir, false, nullptr));
      if (from.get() < 0) FailErrno("Cannot read folder " + dir);
      if (kind == TOwnJournal::TKind::Replace) {
        TDirFd keep(OpenFolderBelow(backup.get(), dir, true, nullptr));
        if (keep.get() < 0 || ::linkat(to.get(), leaf.c_str(), keep.get(), leaf.c_str(), 0) != 0)
          FailErrno("Cannot keep the old " + Shown + rel);
        FsyncFd(keep.get(), backupPath);
        step("backup " + rel);
      }
      if (::renameat(from.get(), leaf.c_str(), to.get(), leaf.c_str()) != 0)
        FailErrno("Cannot replace " + Shown + rel);
      FsyncFd(to.get(), Shown + dir);
      step("rename " + rel);
    }
    // The commit: without the journal the new files stay.
    if (::unlinkat(dst.get(), kUpdaterUpdateJournalName, 0) != 0)
      FailErrno("Cannot remove " + Dst + kUpdaterUpdateJournalName);
    FsyncFd(dst.get(), Shown);
    step("committed");
  } catch (...) {
    try {
      RecoverUpdaterUpdate(Dst);
    } catch (const std::exception& e) {
      // The journal stays: the next start tries again.
      KIVOLog().SendError(std::string("Could not undo the updater update: ") + e.what());
    }
    throw;
  }
  RemoveQuietly(backupPath);
}

namespace {}  // namespace

struct TKIVOAppUpdateHelper::TCallState {
  std::unique_ptr<TKIVOServerToClientFileTransferQueueSvcHelper> Downloader;
  std::shared_ptr<IKIVOCompressionDecompressIntf> Decompressor;
  bool UpdateAvailableSent = false;
  std::string TempFile;

  void DropTempFile() {
    if (!TempFile.empty()) KIVOLib::DeleteFileIfExist(TempFile);
    TempFile.clear();
  }
  ~TCallState() { DropTempFile(); }
};

TKIVOAppUpdateHelper::TKIVOAppUpdateHelper(
    std::shared_ptr<IKIVOClientUpdateSvc> UpdSvc,
    std::shared_ptr<IKIVOUpdServerToClientFileTransferQueueSvc> FileSvc,
    TKIVOCompression& Compression, IKIVOAppUpdateHelperCallback* Callback)
    : FUpdSvc(std::move(UpdSvc)),
      FFileSvc(std::move(FileSvc)),
      FCompression(Compression),
      FCallback(Callback),
      FAppDirectory(KIVOLib::AppDirectory()) {
  KIVO_ASSERT(FUpdSvc != nullptr, "No client update service given!");
  KIVO_ASSERT(FFileSvc != nullptr, "No update file transfer service given!");
}

void TKIVOAppUpdateHelper::SetAppDirectory(const std::string& Dir) {
  FAppDirectory = KIVOLib::IncludeTrailingPathDelimiter(Dir);
}

void TKIVOAppUpdateHelper::DoStatus(const std::string& Msg) {
  FLastStatusMsg = Msg;
  KIVOLog().Send(Msg);
  if (FCallback) FCallback->UpdateStatus(0, Msg);
}

void TKIVOAppUpdateHelper::ServerToClientFileTransferStatus(int Progress, bool& /*Cancel*/) {
  if (FCallback) FCallback->UpdateStatus(Progress, FLastStatusMsg);
}

void TKIVOAppUpdateHelper::CompressUpdateStatus(int Progress, const std::string& /*StatusMsg*/,
                                                bool& /*Cancel*/) {
  if (FCallback) FCallback->UpdateStatus(Progress, FLastStatusMsg);
}

void TKIVOAppUpdateHelper::SendUpdateAvailable(TCallState& State) {
  if (State.UpdateAvailableSent) return;
  State.UpdateAvailableSent = true;
  if (FCallback) FCallback->UpdateAvailable();
}

bool TKIVOAppUpdateHelper::Download(TCallState& State, const std::string& FileID) {
  State.DropTempFile();
  const bool ok = State.Downloader->GetFileToTempFile(FileID, State.TempFile);
  // A short or long download must not be mistaken for an archive later.
  if (!ok) State.DropTempFile();
  return ok;
}

IKIVOCompressionDecompressIntf& TKIVOAppUpdateHelper::EnsureDecompressor(TCallState& State,
                                                                         int CompressionID) {
  if (!State.Decompressor || State.Decompressor->GetCompressionID() != CompressionID) {
    State.Decompressor = FCompression.GetDecompressIntf(CompressionID, this);
    if (!State.Decompressor) throw Exception("Could not file compression inteface.");
  }
  return *State.Decompressor;
}

void TKIVOAppUpdateHelper::InstallUpdaterUpdate(TCallState& State, const std::string& UpdWorkDir) {
  IKIVOCompressionDecompressIntf& unzip = EnsureDecompressor(State, kZipCompressionID);
  std::string target = FAppDirectory;
  if (!UpdWorkDir.empty()) {
    target = KIVOLib::IncludeTrailingPathDelimiter(UpdWorkDir);
    if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
      FailErrno("Cannot create folder " + target);
  }
  KIVOLog().SendValue("UpdUpdDir", target);
  KIVOLog().SendValue("Decompressing file", State.TempFile);
  DoStatus("Extracting update...");

  // A run killed earlier is undone before this one begins.
  RecoverUpdaterUpdate(target);
  // Everything is extracted (and checked) before the first installed file is replaced.
  const std::string fresh = MakeFreshFolder(target + ".updater-update-");
  try {
    unzip.ExtractAll(State.TempFile, fresh);
    InstallUpdaterFiles(fresh, target);
  } catch (...) {
    RemoveQuietly(fresh);
    throw;
  }
  RemoveQuietly(fresh);
  State.DropTempFile();
}

void TKIVOAppUpdateHelper::StageProductUpdate(TCallState& State, const std::string& AppWorkDir) {
  IKIVOCompressionDecompressIntf& unzip = EnsureDecompressor(State, kZipCompressionID);
  if (!AppWorkDir.empty()) {
    // A folder of the caller's: extracted into as it stands (the updater never reads it).
    const std::string target = KIVOLib::IncludeTrailingPathDelimiter(AppWorkDir);
    if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
      FailErrno("Cannot create folder " + target);
    KIVOLog().SendValue("AppUpdDir", target);
    DoStatus("Extracting update...");
    unzip.ExtractAll(State.TempFile, target);
    State.DropTempFile();
    return;
  }

  const std::string staging = FAppDirectory + std::string(AppUpdateConsts.Client.TempUpdDirName);
  RemoveChecked(staging);
  SweepFreshFolders(FAppDirectory, std::string(AppUpdateConsts.Client.TempUpdDirName) + ".new-");
  KIVOLog().SendValue("AppUpdDir", staging + "/");
  DoStatus("Extracting update...");
  // The updater must never see a half-extracted update: the staging folder appears only whole.
  const std::string fresh = MakeFreshFolder(staging + ".new-");
  try {
    unzip.ExtractAll(State.TempFile, fresh);
    if (::rename(fresh.c_str(), staging.c_str()) != 0) FailErrno("Cannot create " + staging);
  } catch (...) {
    RemoveQuietly(fresh);
    throw;
  }
  State.DropTempFile();
}

bool TKIVOAppUpdateHelper::UpdateToProduct(const std::string& AppID,
                                           const std::string& AppManifestXMLFile,
                                           const std::string& UpdWorkDir,
                                           const std::string& AppWorkDir) {
  KIVO_TRACE("UpdateToProduct");
  TCallState state;
  auto ensureDownloader = [&] {
    if (!state.Downloader)
      state.Downloader =
          std::make_unique<TKIVOServerToClientFileTransferQueueSvcHelper>(FFileSvc, this);
  };
  try {
    const std::string manifest = KIVOLib::LoadFromFileToString(AppManifestXMLFile);
    std::string fileID;

    DoStatus("Checking for update to updater...");
    if (!FUpdSvc->UpdateToServiceUpdater(AppID, manifest, fileID)) {
      DoStatus("No update to updater found.");
    } else {
      SendUpdateAvailable(state);
      DoStatus("Update to updater available...");
      ensureDownloader();
      DoStatus("Downloading update to updater...");
      if (Download(state, fileID)) InstallUpdaterUpdate(state, UpdWorkDir);
    }

    fileID.clear();
    DoStatus("Checking for application update...");
    if (!FUpdSvc->UpdateToProduct(AppID, manifest, fileID)) {
      DoStatus("No application update available.");
      return false;
    }
    SendUpdateAvailable(state);
    DoStatus("Application update available...");
    ensureDownloader();
    DoStatus("Downloading application update...");
    if (!Download(state, fileID)) return false;
    StageProductUpdate(state, AppWorkDir);
    return true;
  } catch (const EKIVOClientUpdateUnavailable& e) {
    KIVOLog().SendException("TKIVOAppUpdateHelper.UpdateToProduct", e);
    return false;
  }
}

}  // namespace kivo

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
#include "foundation/uKIVOJournaledInstall.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/FolderListing.h"
#include "platform/FolderWalk.h"
#include "platform/PathLook.h"
#include "platform/SystemCall.h"

namespace kivo::transfer {

using namespace kivo::interfaces;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {

constexpr int kZipCompressionID = 1;

using platform::CheckedCall;
using platform::TFolderHandle;

// A new empty folder named Prefix plus six random characters, made atomically (mode 0700).
std::string MakeFreshFolder(const std::string& Prefix) {
  std::vector<char> name(Prefix.begin(), Prefix.end());
  for (char c : std::string("XXXXXX")) name.push_back(c);
  name.push_back('\0');
  if (!::mkdtemp(name.data())) CheckedCall(-1, "mkdtemp", "Cannot create folder {}XXXXXX", Prefix);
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
  if (!IsThere(Path, "the old update folder")) return;
  std::error_code ec;
  fs::remove_all(Path, ec);
  if (ec) throw Exception("Could not remove the old update folder " + Path + ": " + ec.message());
  if (IsThere(Path, "the old update folder"))
    throw Exception("Could not remove the old update folder " + Path);
}

// Removes the fresh folders an extraction cut short by a kill left in Dir (Prefix and six
// characters, as mkdtemp makes them): only real folders of this user, never a link or another
// user's folder of that name.
void SweepFreshFolders(const std::string& Dir, const std::string& Prefix) {
  // A folder that is not there holds nothing to sweep; one that cannot be listed stops the step.
  const auto entries = platform::FolderEntriesAt(AT_FDCWD, Dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string& name = e.Name;
    if (name.size() != Prefix.size() + 6 || name.rfind(Prefix, 0) != 0) continue;
    const fs::path path = fs::path(Dir) / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    KIVOLog().SendValue("Removing an unfinished extraction", path.string());
    RemoveQuietly(path.string());
  }
}

// Folders of an updater update nest at most this deep; deeper is refused before anything moves.
constexpr int kMaxTreeDepth = 16;

using foundation::FolderOfName;
using foundation::LeafOfName;
using foundation::NameSegments;

// The files below Root (relative, "/" separated), folders first checked for depth. Only one
// folder is open at a time, whatever the depth.
void ListTree(const std::string& Root, const std::string& Rel, int Depth, const std::string& Shown,
              std::vector<std::string>& Files) {
  std::vector<std::string> names;
  {
    const std::string dirPath = Rel.empty() ? Root : Root + "/" + Rel;
    const platform::TFolderHandle folder(
        CheckedCall(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                    "open", "Cannot read folder {}{}", Shown, Rel));
    for (const auto& e :
         platform::FolderEntries(folder.Fd(), fmt::format("Cannot read folder {}{}", Shown, Rel)))
      names.push_back(e.Name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string rel = Rel.empty() ? n : Rel + "/" + n;
    struct stat st {};
    CheckedCall(::lstat((Root + "/" + rel).c_str(), &st), "lstat", "Cannot read {}{}", Shown, rel);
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

// Why the file Rel cannot be put in place below Dst, or nothing: each existing folder on its way
// must be a real folder (not a link, not a file), and the file itself must not be a folder.
std::optional<std::string> TargetRefusal(int Dst, const std::string& Rel) {
  int fd = ::dup(Dst);
  const auto segs = NameSegments(Rel);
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

// The journal of an updater update: the changes in the order they are made (Folder, Replace,
// Create), each name relative to the program folder, in the installer's one text form.
struct TOwnJournal {
  std::vector<foundation::TFileChange> Ops;

  std::string Text() const {
    std::vector<foundation::TJournalLine> lines;
    for (const auto& op : Ops) lines.push_back({foundation::FileChangeKey(op.Kind), op.Name});
    return foundation::JournalText(kOwnJournalHeader, lines);
  }
  // Nothing for a text that is not a whole journal of an updater update.
  static std::optional<TOwnJournal> Parse(const std::string& Text) {
    TOwnJournal j;
    try {
      const foundation::TJournalRead read = foundation::ReadJournalText(Text, kOwnJournalHeader);
      if (!read.Whole) return std::nullopt;  // cut short: not ours
      for (const auto& line : read.Lines) {
        const auto kind = foundation::FileChangeOfKey(line.Key);
        if (!kind || (*kind != foundation::TFileChangeKind::Folder &&
                      *kind != foundation::TFileChangeKind::Replace &&
                      *kind != foundation::TFileChangeKind::Create))
          return std::nullopt;
        j.Ops.push_back({*kind, line.Value});
      }
    } catch (const Exception&) {
      return std::nullopt;
    }
    return j;
  }
  static constexpr const char* kOwnJournalHeader = "CVFaxUpdaterUpdateJournal";
};

// Removes the folders that the extraction of an updater update leaves in the program folder
// when the client is killed before it ends.
void RemoveFreshFolders(const std::string& Dst) {
  // A folder that is not there holds nothing to remove; one that cannot be listed stops the step.
  const auto entries = platform::FolderEntriesAt(AT_FDCWD, Dst);
  if (!entries) return;
  for (const auto& e : *entries)
    if (e.Name.rfind(".updater-update-", 0) == 0 && e.Name.size() == 16 + 6)
      RemoveQuietly(Dst + e.Name);
}

}  // namespace

bool TKIVOAppUpdateHelper::RecoverUpdaterUpdate(const std::string& AppDirectory) {
  const std::string dst = KIVOLib::IncludeTrailingPathDelimiter(AppDirectory);
  const std::string journalPath = dst + kUpdaterUpdateJournalName;
  const std::string backupPath = dst + kUpdaterUpdateBackupName;
  struct stat st {};
  if (::lstat(journalPath.c_str(), &st) != 0) {
    if (errno != ENOENT) CheckedCall(-1, "lstat", "Cannot read {}", journalPath);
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
    if (auto why = foundation::UpdateNameRefusal(dst, journal->Ops[i].Name))
      refusal = "\"" + journal->Ops[i].Name + "\": " + *why;
  if (refusal) {
    // Acted on as the client's root user: a journal naming anything outside the program folder
    // is set aside untouched.
    KIVOLog().SendError("Updater update journal refused: " + *refusal);
    CheckedCall(::rename(journalPath.c_str(), (journalPath + ".refused").c_str()), "rename",
                "Cannot set aside {}", journalPath);
    return true;
  }
  KIVOLog().Send("Undoing an unfinished update of the updater");
  const TFolderHandle root = foundation::OpenFolder(dst, false);
  // Only a missing backup means nothing was kept; a backup that cannot be opened stops the
  // recovery before anything changes, the journal and the backup kept for the next start.
  const TFolderHandle backup = foundation::OpenBackupFolder(backupPath);
  foundation::RollBackFileChanges(root.Fd(), backup.Fd(), journal->Ops, dst);
  RemoveChecked(backupPath);
  foundation::RemoveJournal(root.Fd(), kUpdaterUpdateJournalName, dst);
  RemoveFreshFolders(dst);
  KIVOLog().Send("The unfinished update of the updater was undone");
  return true;
}

// Moves every file below Src (a folder of ours) into the same place below Dst, all or nothing,
// with the installer core a product update uses too (docs/updater.md, "The updater's own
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
  const TFolderHandle dst = foundation::OpenFolder(Dst, false);
  TOwnJournal journal;
  std::vector<std::string> folders;
  for (const auto& rel : files) {
    // The same names as a product update may touch: nothing the updater keeps for itself
    // (journals, staging, backups, refusal record), nothing of the client's state folder.
    if (auto why = foundation::UpdateNameRefusal(Dst, rel))
      throw Exception("Refusing to install " + Shown + rel + ": " + *why);
    if (auto why = TargetRefusal(dst.Fd(), rel))
      throw Exception("Cannot replace " + Shown + rel + ": " + *why);
    std::string done;
    for (const auto& seg : NameSegments(FolderOfName(rel))) {
      done += (done.empty() ? "" : "/") + seg;
      struct stat st {};
      if (std::find(folders.begin(), folders.end(), done) == folders.end() &&
          ::fstatat(dst.Fd(), done.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        folders.push_back(done);
        journal.Ops.push_back({foundation::TFileChangeKind::Folder, done});
      }
    }
    struct stat st {};
    const bool exists = ::fstatat(dst.Fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    journal.Ops.push_back(
        {exists ? foundation::TFileChangeKind::Replace : foundation::TFileChangeKind::Create, rel});
  }

  const std::string backupPath = Dst + kUpdaterUpdateBackupName;
  try {
    CheckedCall(::mkdirat(dst.Fd(), kUpdaterUpdateBackupName, 0700), "mkdirat",
                "Cannot create folder {}", backupPath);
    foundation::FlushFolder(dst.Fd(), Shown);
    step("backup folder");
    foundation::WriteJournal(Dst + kUpdaterUpdateJournalName, journal.Text());
    step("journal");
    const TFolderHandle src = foundation::OpenFolder(Src, true);
    const TFolderHandle backup = foundation::OpenFolder(backupPath, true);
    for (const auto& [kind, rel] : journal.Ops) {
      const std::string dir = FolderOfName(rel), leaf = LeafOfName(rel);
      if (kind == foundation::TFileChangeKind::Folder) {
        const TFolderHandle parent = foundation::OpenFolderBelow(dst.Fd(), dir, false);
        CheckedCall(parent.Fd() < 0 ? -1 : ::mkdirat(parent.Fd(), leaf.c_str(), 0755), "mkdirat",
                    "Cannot create folder {}{}", Shown, rel);
        foundation::FlushFolder(parent.Fd(), Shown + dir);
        step("folder " + rel);
        continue;
      }
      const TFolderHandle to = foundation::OpenFolderBelow(dst.Fd(), dir, false);
      CheckedCall(to.Fd(), "openat", "Cannot open folder {}{}", Shown, dir);
      const TFolderHandle from = foundation::OpenFolderBelow(src.Fd(), dir, false);
      CheckedCall(from.Fd(), "openat", "Cannot read folder {}", dir);
      if (kind == foundation::TFileChangeKind::Replace) {
        if (!foundation::KeepInBackup(dst.Fd(), backup.Fd(), rel, false, Shown))
          CheckedCall(-1, "linkat", "Cannot keep the old {}{}", Shown, rel);
        step("backup " + rel);
      }
      CheckedCall(::renameat(from.Fd(), leaf.c_str(), to.Fd(), leaf.c_str()), "renameat",
                  "Cannot replace {}{}", Shown, rel);
      foundation::FlushFolder(to.Fd(), Shown + dir);
      step("rename " + rel);
    }
    // The commit: without the journal the new files stay.
    foundation::RemoveJournal(dst.Fd(), kUpdaterUpdateJournalName, Shown);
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
      CheckedCall(-1, "mkdir", "Cannot create folder {}", target);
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
      CheckedCall(-1, "mkdir", "Cannot create folder {}", target);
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
    CheckedCall(::rename(fresh.c_str(), staging.c_str()), "rename", "Cannot create {}", staging);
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

}  // namespace kivo::transfer

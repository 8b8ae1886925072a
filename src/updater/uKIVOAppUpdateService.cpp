#include "updater/uKIVOAppUpdateService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>

#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOAppUpdateInclude.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "foundation/uKIVODigest.h"
#include "foundation/uKIVOJournaledInstall.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVORefusedUpdateRecord.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/FolderListing.h"
#include "platform/FolderTrust.h"
#include "platform/PathLook.h"
#include "platform/ServiceManager.h"
#include "platform/SystemCall.h"
#include "updater/uKIVOCodeSiteLoggerUpdate.h"

namespace kivo::updater {

using namespace kivo::foundation;
using namespace kivo::platform;
namespace {

namespace fs = std::filesystem;
using TKind = TUpdateJournalFileOp::TKind;

const std::string kStagingName(AppUpdateConsts.Client.TempUpdDirName);
const std::string kManifestName(AppUpdateConsts.Manifest.FileName);

// Control characters never reach the log raw: they could rewrite what a reader sees.
std::string Escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (platform::IsControlByte(c)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether `path` is there (platform/PathLook.h): only "not there" (ENOENT) answers false; a name
// that cannot be looked at (EACCES, ELOOP, EIO) raises, naming it, and the step stops with it.
bool Exists(const std::string& path) {
  return platform::IsThere(path, "");
}

using platform::CheckedCall;

void FsyncDir(const std::string& dir) {
  foundation::FlushFolder(foundation::OpenFolder(dir, false).Fd(), dir);
}

std::string ParentOf(const std::string& path) {
  return fs::path(path).parent_path().string();
}

std::string ReadSmallFile(const std::string& path, std::size_t limit) {
  const int fd = CheckedCall(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), "open",
                             "Cannot open {}", path);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      CheckedErrorNumber(err, "read", fmt::format("Cannot read {}", path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) break;
  }
  ::close(fd);
  return text;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool IsRunning(const std::string& service) {
  const auto s = KIVOServicesLib::ServiceManager().Query(service);
  return s && s->State() == platform::TServiceState::Running;
}

bool IsActive(const std::string& service) {
  const auto s = KIVOServicesLib::ServiceManager().Query(service);
  return s && s->State() != platform::TServiceState::Stopped;
}

bool IsInstalled(const std::string& service) {
  return KIVOServicesLib::ServiceManager().Query(service).has_value();
}

// Why Path is not a folder this updater made (a real folder, not a link, of this user, writable by
// no one else), or nothing. What is not provably ours is never walked, written into or removed.
std::optional<std::string> NotOwnFolder(const std::string& Path) {
  struct stat st {};
  if (const int error = platform::CallError(::lstat(Path.c_str(), &st)))
    return platform::ErrorText(error);
  if (S_ISLNK(st.st_mode)) return std::string("it is a link");
  if (auto why = platform::UntrustedReason(st, true)) return why;
  if (st.st_uid != ::geteuid()) return std::string("it belongs to another user");
  return std::nullopt;
}

// What KIVOLib::CopyFile leaves behind when it is killed: "." + name + "." + six characters.
void RemoveCopyLeftovers(const std::string& Target, const std::string& Name) {
  const std::string full = Target + Name;
  const std::string dir = ParentOf(full) + "/";
  const std::string stem = "." + fs::path(full).filename().string() + ".";
  // A folder that is not there holds no leftovers; one that cannot be listed stops the step.
  const auto entries = FolderEntriesAt(AT_FDCWD, dir);
  if (!entries) return;
  for (const auto& e : *entries)
    if (e.Name.size() == stem.size() + 6 && e.Name.rfind(stem, 0) == 0)
      ::unlink((dir + e.Name).c_str());
}

}  // namespace

TKIVOAppUpdateService::TKIVOAppUpdateService() : TKIVOAppUpdateService(KIVOLib::AppDirectory()) {}

TKIVOAppUpdateService::TKIVOAppUpdateService(const std::string& AppDirectory)
    : FAppDirectory(KIVOLib::IncludeTrailingPathDelimiter(AppDirectory)),
      FServiceWaitLimit(KIVOServicesLib::ServiceWaitLimit) {
  FFileLog = std::make_unique<TKIVOLogFile>(FAppDirectory + kUpdateLogName);
  FFileLog->IncDateTime = true;
  FTargetDir = FAppDirectory;
  FSourceDir = FTargetDir + kStagingName + "/";
}

TKIVOAppUpdateService::~TKIVOAppUpdateService() = default;

bool TKIVOAppUpdateService::HasWork() const {
  return Exists(FTargetDir + kStagingName) || Exists(FTargetDir + kJournalName) ||
         Exists(FTargetDir + kBackupDirName);
}

void TKIVOAppUpdateService::SetLockedFileWait(int Waits, std::chrono::milliseconds Interval) {
  FLockedWaits = Waits;
  FLockedInterval = Interval;
}

void TKIVOAppUpdateService::LogMsg(const std::string& Msg, const std::string& Value) {
  if (Value.empty())
    KIVOUpdateLog().Send(Msg);
  else
    KIVOUpdateLog().SendValue(Msg, Value);
  const std::string line = Escaped(Value.empty() ? Msg : Msg + ": " + Value);
  try {
    FFileLog->WriteToLogFile(line, 0, 0);
  } catch (const std::exception& e) {
    // Once the update has begun, a log that stops working must not end it half-way.
    if (FLogMustWork) throw;
    std::fprintf(stderr, "%s\n(%s)\n", line.c_str(), e.what());
  }
}

void TKIVOAppUpdateService::Progress(int Percent, const std::string& Msg) {
  if (FCallback) FCallback->UpdateProgress(Percent, Msg);
}

void TKIVOAppUpdateService::Step(const std::string& Name) {
  if (FStepHook) FStepHook(Name);
}

std::string TKIVOAppUpdateService::InstanceServiceName(const std::string& Name) const {
  return FInstanceID.empty() ? Name : Name + "_" + FInstanceID;
}

void TKIVOAppUpdateService::SaveJournal() {
  foundation::WriteJournal(FTargetDir + kJournalName, FJournal->Text());
}

// ---- phase 1: check, changing nothing ----------------------------------------------------------

void TKIVOAppUpdateService::InitVars() {
  LogMsg("InitVars");
  LogMsg("FSourceDir", FSourceDir);
  LogMsg("FTargetDir", FTargetDir);
  if (!Exists(FTargetDir + kStagingName))
    throw Exception("Source directory not found: " + FSourceDir);
}

void TKIVOAppUpdateService::CheckStaging() {
  const std::string staging = FTargetDir + kStagingName;
  const auto refuse = [&](const std::string& why) {
    throw Exception("Staging folder refused: " + Escaped(staging) + " " + why);
  };
  struct stat st {};
  CheckedCall(::lstat(staging.c_str(), &st), "lstat", "Cannot read {}", staging);
  if (S_ISLNK(st.st_mode)) refuse("is a link");
  if (!S_ISDIR(st.st_mode)) refuse("is not a folder");
  if (st.st_uid != ::geteuid()) refuse("belongs to another user");
  if (st.st_mode & 022) refuse("is writable by group or others");

  std::vector<std::string> names;
  const auto entries = FolderEntriesAt(AT_FDCWD, staging);
  if (!entries) throw ESystemCallFailed("Cannot read " + staging, "open", ENOENT);
  for (const auto& e : *entries) names.push_back(e.Name);
  std::sort(names.begin(), names.end());

  FStagedFiles.clear();
  std::vector<std::string> seen;
  for (const auto& n : names) {
    const std::string path = FSourceDir + n;
    CheckedCall(::lstat(path.c_str(), &st), "lstat", "Cannot read {}", path);
    if (S_ISDIR(st.st_mode)) {
      LogMsg("Skipping subfolder", path);
      continue;
    }
    if (S_ISLNK(st.st_mode)) refuse("holds a link: " + Escaped(n));
    if (!S_ISREG(st.st_mode)) refuse("holds something that is not a file: " + Escaped(n));
    for (const auto& other : seen)
      if (platform::SameIgnoringAsciiCase(other, n))
        refuse("holds names that differ only in case: " + Escaped(other) + ", " + Escaped(n));
    seen.push_back(n);
    FStagedFiles.push_back({n, static_cast<std::int64_t>(st.st_size)});
  }
}

void TKIVOAppUpdateService::ReadXML() {
  LogMsg("ReadXML");
  const std::string path = FSourceDir + kManifestName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw Exception("Source manifest file missing");
  if (!S_ISREG(st.st_mode)) throw Exception("Manifest refused: not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestSize)
    throw Exception("Manifest refused: larger than " + std::to_string(kMaxManifestSize) + " bytes");
  const std::string text = ReadSmallFile(path, kMaxManifestSize);
  FDigest = Sha256Hex(text);
  ReadManifestText(text, FManifestData);
}

void TKIVOAppUpdateService::CheckNames() {
  const auto refuse = [](const std::string& name, const std::string& where,
                         const std::string& why) {
    throw Exception("Manifest name refused: \"" + Escaped(name) + "\" in " + where + ": " + why);
  };
  const auto files = [&](std::vector<std::string>& list, const char* where) {
    for (auto& name : list) {
      std::replace(name.begin(), name.end(), '\\', '/');
      if (auto why = foundation::UpdateNameRefusal(FTargetDir, name)) refuse(name, where, *why);
    }
  };
  files(FManifestData.DeleteFiles, "DeleteFiles");
  files(FManifestData.KillProcesses, "KillProcesses");
  files(FManifestData.RestartProcesses, "RestartProcesses");
  for (const auto& f : FStagedFiles)
    if (auto why = foundation::UpdateNameRefusal(FTargetDir, f.Name))
      refuse(f.Name, "the staging folder", *why);

  for (const auto& name : FManifestData.DeleteFiles) {
    struct stat st {};
    if (::lstat((FTargetDir + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      refuse(name, "DeleteFiles", "the name is a folder");
  }
  // A program restarted as root must be an executable file inside the folder, as it will be once
  // the update is in place.
  for (const auto& name : FManifestData.RestartProcesses) {
    const bool staged = std::any_of(FStagedFiles.begin(), FStagedFiles.end(),
                                    [&](const TStagedFile& f) { return f.Name == name; });
    const std::string path = (staged ? FSourceDir : FTargetDir) + name;
    if (Exists(path) && !IsExecutableFile(path))
      refuse(name, "RestartProcesses", "the name is not an executable file");
  }
  const auto services = [&](const std::vector<std::string>& list, const char* where) {
    for (const auto& name : list)
      if (auto why = platform::InvalidServiceNameReason(InstanceServiceName(name)))
        refuse(name, where, *why);
  };
  services(FManifestData.StopServices, "StopServices");
  services(FManifestData.RestartServices, "RestartServices");
}

void TKIVOAppUpdateService::CheckFreeSpace() {
  std::int64_t need = 0;
  for (const auto& f : FStagedFiles) need += f.Size;
  const std::int64_t margin = 1024 * 1024;
  const std::int64_t free = KIVOLib::DiskFree(FTargetDir);
  if (free >= 0 && free < need + margin)
    throw Exception("Not enough free disk space for the update: " + std::to_string(need + margin) +
                    " bytes needed, " + std::to_string(free) + " bytes free");
}

// ---- phases 2 to 4 -----------------------------------------------------------------------------

bool TKIVOAppUpdateService::WaitForService(const std::string& Name, bool Start) {
  return Start ? KIVOServicesLib::StartRemoteService("", Name, FServiceWaitLimit)
               : KIVOServicesLib::StopRemoteService("", Name, FServiceWaitLimit);
}

void TKIVOAppUpdateService::InternalStopServices() {
  LogMsg("InternalStopServices");
  for (const auto& entry : FManifestData.StopServices) {
    const std::string name = InstanceServiceName(entry);
    Progress(0, "Stopping service: " + name);
    LogMsg("Stopping service", name);
    if (IsUpdaterService(name)) {
      LogMsg("Skipping the updater's own service", name);
      continue;
    }
    if (!IsActive(name)) {
      LogMsg("Service not running", name);
      continue;
    }
    auto& stopped = FJournal->StoppedServices;
    if (std::find(stopped.begin(), stopped.end(), name) == stopped.end()) {
      stopped.push_back(name);
      SaveJournal();
      Step("stop " + name);
    }
    if (!WaitForService(name, false)) throw Exception("Could not stop service: " + name);
    Step("stopped " + name);
  }
}

void TKIVOAppUpdateService::InternalKillProcesses() {
  LogMsg("InternalKillProcesses");
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  for (const auto& entry : FManifestData.KillProcesses) {
    const std::string path = FTargetDir + entry;
    LogMsg("Killing process", path);
    if (!self.empty() && fs::path(path).lexically_normal() == fs::path(self).lexically_normal()) {
      LogMsg("Skipping the updater's own process", path);
      continue;
    }
    if (!KIVOProcessesLib::IsProcessRunning(path, true)) continue;
    FJournal->KilledProcesses.push_back(path);
    SaveJournal();
    Step("kill " + entry);
    KIVOProcessesLib::TerminateProcess(path, true);
    Step("killed " + entry);
  }
}

void TKIVOAppUpdateService::BackUp(const std::string& Name, bool Move) {
  const platform::TFolderHandle root = foundation::OpenFolder(FTargetDir, false);
  const platform::TFolderHandle backup = foundation::OpenFolder(FTargetDir + kBackupDirName, true);
  if (foundation::KeepInBackup(root.Fd(), backup.Fd(), Name, Move, FTargetDir)) return;
  // A file system without hard links: a copy keeps the original just as well.
  const std::string to = FTargetDir + kBackupDirName + "/" + Name;
  KIVOLib::CopyFile(FTargetDir + Name, to, true);
  FsyncDir(ParentOf(to));
}

void TKIVOAppUpdateService::InternalDeleteFiles() {
  LogMsg("InternalDeleteFiles");
  for (const auto& name : FManifestData.DeleteFiles) {
    const std::string path = FTargetDir + name;
    LogMsg("Deleting file", path);
    if (!Exists(path)) {
      LogMsg("File not found", path);
      continue;
    }
    LogMsg("File found - deleting");
    FJournal->Files.push_back({TKind::Delete, name});
    SaveJournal();
    Step("delete " + name);
    BackUp(name, true);
    Step("deleted " + name);
  }
}

void TKIVOAppUpdateService::ReplaceFile(const std::string& Name) {
  const std::string target = FTargetDir + Name;
  const bool existed = Exists(target) || Exists(FTargetDir + kBackupDirName + "/" + Name);
  FJournal->Files.push_back({existed ? TKind::Replace : TKind::Create, Name});
  SaveJournal();
  Step("journal " + Name);
  if (Exists(target)) {
    BackUp(Name, false);
    Step("backup " + Name);
  }
  KIVOLib::CopyFile(FSourceDir + Name, target, true);
  Step("copied " + Name);
}

void TKIVOAppUpdateService::InternalUpdateFiles() {
  LogMsg("InternalUpdateFiles");
  std::vector<std::string> names;
  for (const auto& f : FStagedFiles) names.push_back(f.Name);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (platform::SameIgnoringAsciiCase(name, kManifestName)) continue;
    const std::string target = FTargetDir + name;
    LogMsg("Checking if file is in use", target);
    for (int waits = 0; KIVOLib::IsFileInUse(target); ++waits) {
      if (waits >= FLockedWaits)
        throw Exception("File is still locked and cannot be updated: " + target);
      LogMsg("File in use - waiting", target);
      std::this_thread::sleep_for(FLockedInterval);
    }
    Progress(KIVOLib::CalcPercent(static_cast<std::uint32_t>(i),
                                  static_cast<std::uint32_t>(names.size())),
             "Copying file: " + name);
    LogMsg("Copying file", FSourceDir + name);
    ReplaceFile(name);
  }
  LogMsg("Copying manifest file", FSourceDir + kManifestName);
  ReplaceFile(kManifestName);
}

void TKIVOAppUpdateService::DeleteUpdateFiles() {
  LogMsg("DeleteUpdateFiles");
  LogMsg("Preparing to remove source dir", FSourceDir);
  // The staging folder goes into the backup: a roll-back can still bring it back.
  const bool journaled = std::any_of(FJournal->Files.begin(), FJournal->Files.end(),
                                     [](const auto& f) { return f.Kind == TKind::Staging; });
  if (!journaled) {
    FJournal->Files.push_back({TKind::Staging, kStagingName});
    SaveJournal();
    Step("remove staging");
  }
  const std::string staging = FTargetDir + kStagingName;
  const std::string kept = FTargetDir + kBackupDirName + "/" + kStagingName;
  if (Exists(staging) && !Exists(kept)) {
    if (::rename(staging.c_str(), kept.c_str()) == 0) {
      FsyncDir(FTargetDir);
      KIVOUpdateLog().Send("Source dir successfully removed");
    } else {
      KIVOUpdateLog().SendError("Source dir DeleteDir failed");
    }
  }
  Step("staging removed");
}

bool TKIVOAppUpdateService::IsUpdaterService(const std::string& Name) const {
  const std::string plain(FaxClientConsts.Updater.ServiceName);
  return platform::SameServiceName(Name, FOwnServiceName.empty() ? plain : FOwnServiceName) ||
         platform::SameServiceName(Name, plain);
}

void TKIVOAppUpdateService::InternalRestartServices(bool Recovering) {
  LogMsg("InternalRestartServices");
  for (const auto& name : FJournal->RestartServices) {
    Progress(0, "Restarting service: " + name);
    LogMsg("Restarting service", name);
    if (IsUpdaterService(name)) {
      LogMsg("Skipping the updater's own service", name);
      continue;
    }
    if (!IsInstalled(name)) {
      LogMsg("Service not installed", name);
      continue;
    }
    if (Recovering && IsRunning(name)) continue;
    auto& started = FJournal->StartedServices;
    if (std::find(started.begin(), started.end(), name) == started.end()) {
      started.push_back(name);
      SaveJournal();
      Step("start " + name);
    }
    if (!WaitForService(name, true) && !IsRunning(name))
      throw Exception("Could not start service: " + name);
    Step("started " + name);
  }
}

void TKIVOAppUpdateService::InternalRestartProcesses(bool Recovering) {
  LogMsg("InternalRestartProcesses");
  for (const auto& name : FJournal->RestartProcesses) {
    const std::string path = FTargetDir + name;
    LogMsg("Restarting process", path);
    if (!Exists(path)) {
      LogMsg("Process not found", path);
      continue;
    }
    if (!IsExecutableFile(path)) throw Exception("Not an executable file: " + path);
    if (Recovering && KIVOProcessesLib::IsProcessRunning(path, true)) continue;
    LogMsg("Process found - running");
    FJournal->StartedProcesses.push_back(path);
    SaveJournal();
    Step("run " + name);
    // Never through the shell or xdg-open: only the executable itself, in a session of its own,
    // so it outlives the updater's service.
    platform::TSpawnOptions o;
    o.Argv = {path};
    o.NewSession = true;
    o.NullOutput = true;
    int error = 0;
    if (!platform::Spawn(o, error))
      platform::CheckedErrorNumber(error, "posix_spawn", "Could not start " + path);
    Step("ran " + name);
  }
}

void TKIVOAppUpdateService::Commit() {
  FJournal->Phase = TUpdateJournalPhase::Done;
  SaveJournal();
  Step("done");
  std::error_code ec;
  RemoveBackupFolder(ec);
  if (ec) {
    // The journal stays: the next start finishes the clean-up.
    LogMsg("Could not remove the backup folder", ec.message());
    return;
  }
  Step("backup removed");
  foundation::RemoveJournal(foundation::OpenFolder(FTargetDir, false).Fd(), kJournalName,
                            FTargetDir);
  FJournal.reset();
  Step("committed");
  // The refusal record stays: it holds nothing back past its time, and a refusal within a day of
  // it counts on from it, installed updates in between or not (a server that offers a good and a
  // broken update by turns would otherwise get a refused run every hour).
}

void TKIVOAppUpdateService::RollBack() {
  LogMsg("Rolling back the update");
  const TUpdateJournalPhase was = FJournal->Phase;
  FJournal->Phase = TUpdateJournalPhase::RollBack;
  try {
    SaveJournal();
  } catch (const std::exception& e) {
    // A full disk may refuse even the journal. Before the commit the journal on disk already
    // asks for a roll-back, so the old files can come back regardless; after it, a next start
    // would finish the run instead, so nothing may be undone without the record.
    if (was != TUpdateJournalPhase::Stop && was != TUpdateJournalPhase::Replace) throw;
    LogMsg("Could not write the journal", e.what());
  }
  Step("rollback");
  // The backup is renamed from and removed: only a folder this updater made. Anything else in
  // its place (a link to another folder, say) is set aside untouched, and nothing is restored
  // from it.
  const std::string backupDir = FTargetDir + kBackupDirName;
  if (Exists(backupDir)) {
    if (const auto why = NotOwnFolder(backupDir)) {
      LogMsg("Backup folder refused", backupDir + ": " + *why);
      SetAside(backupDir);
    }
  }
  // Opened before anything is undone: a backup that cannot be opened (only a missing one means
  // nothing was kept) stops the roll-back here, the journal and the backup kept for the next try.
  const platform::TFolderHandle kept = foundation::OpenBackupFolder(backupDir);
  // Services and programs are stopped, started or ended only when the update's own manifest (the
  // one whose digest the journal carries) names them, or when they are the fax client: a journal
  // is no proof that this updater stopped them.
  const TOwnNames own = OwnNames();
  // What this run started runs the new code: it is stopped before the old files come back.
  for (auto it = FJournal->StartedServices.rbegin(); it != FJournal->StartedServices.rend(); ++it)
    if (own.Service(*it) && IsActive(*it) && !WaitForService(*it, false))
      LogMsg("Could not stop service", *it);
  for (const auto& path : FJournal->StartedProcesses) {
    if (!own.RestartProcess(path)) continue;
    try {
      KIVOProcessesLib::TerminateProcess(path, true);
    } catch (const std::exception& e) {
      LogMsg("Could not end process " + path, e.what());
    }
  }
  for (const auto& f : FJournal->Files)
    if (f.Kind != TKind::Staging) RemoveCopyLeftovers(FTargetDir, f.Name);
  {
    const platform::TFolderHandle root = foundation::OpenFolder(FTargetDir, false);
    foundation::RollBackFileChanges(
        root.Fd(), kept.Fd(), FJournal->Files, FTargetDir,
        [&](const TUpdateJournalFileOp& f) { LogMsg("Restoring", FTargetDir + f.Name); });
  }
  Step("restored");

  for (const auto& name : FJournal->StoppedServices) {
    if (!own.Service(name)) {
      LogMsg("Not restarting a service the update does not name", name);
      continue;
    }
    if (!IsInstalled(name) || IsActive(name)) continue;
    if (WaitForService(name, true))
      FRestartedServices.push_back(name);
    else
      LogMsg("Could not restart service", name);
  }
  for (const auto& path : FJournal->KilledProcesses) {
    if (!own.KillProcess(path) || !IsExecutableFile(path) ||
        KIVOProcessesLib::IsProcessRunning(path, true))
      continue;
    platform::TSpawnOptions o;
    o.Argv = {path};
    o.NewSession = true;
    o.NullOutput = true;
    int error = 0;
    if (!platform::Spawn(o, error)) LogMsg("Could not start " + path, platform::ErrorText(error));
  }
  Step("restarted");
  std::error_code ec;
  RemoveBackupFolder(ec);
  if (ec) throw platform::ESystemCallFailed("Cannot remove " + backupDir, "remove", ec.value());
  foundation::RemoveJournal(foundation::OpenFolder(FTargetDir, false).Fd(), kJournalName,
                            FTargetDir);
  FJournal.reset();
  LogMsg("Update rolled back");
}

void TKIVOAppUpdateService::RemoveBackupFolder(std::error_code& ec) {
  ec.clear();
  const std::string backup = FTargetDir + kBackupDirName;
  if (!Exists(backup)) return;
  // Removed only when it is the folder this updater made; a link or another user's folder in its
  // place is set aside as it is (a rename moves the link, never what it points to).
  if (const auto why = NotOwnFolder(backup)) {
    LogMsg("Backup folder refused", backup + ": " + *why);
    SetAside(backup);
    return;
  }
  fs::remove_all(backup, ec);  // no trailing "/": remove_all never follows a link inside
}

std::string TKIVOAppUpdateService::SetAside(const std::string& Path) {
  const std::string aside = Path + ".refused";
  CheckedCall(::rename(Path.c_str(), aside.c_str()), "rename", "Cannot set aside {}", Path);
  FsyncDir(FTargetDir);
  return aside;
}

TKIVOAppUpdateService::TOwnNames TKIVOAppUpdateService::OwnNames() {
  TOwnNames own;
  own.Services.push_back(InstanceServiceName(std::string(FaxClientConsts.Client.ServiceName)));
  // The staged manifest, or the one the run moved into the backup with the staging folder.
  for (const std::string& dir :
       {FSourceDir, FTargetDir + kBackupDirName + "/" + kStagingName + "/"}) {
    const std::string path = dir + kManifestName;
    struct stat st {};
    if (FJournal->Digest.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    try {
      const std::string text = ReadSmallFile(path, kMaxManifestSize);
      if (Sha256Hex(text) != FJournal->Digest) continue;
      TManifestData m;
      ReadManifestText(text, m);
      for (const auto& n : m.StopServices) own.Services.push_back(InstanceServiceName(n));
      for (const auto& n : m.RestartServices) own.Services.push_back(InstanceServiceName(n));
      for (auto n : m.KillProcesses) {
        std::replace(n.begin(), n.end(), '\\', '/');
        own.KillPaths.push_back(FTargetDir + n);
      }
      for (auto n : m.RestartProcesses) {
        std::replace(n.begin(), n.end(), '\\', '/');
        own.RestartPaths.push_back(FTargetDir + n);
      }
      break;
    } catch (const std::exception& e) {
      LogMsg("Could not read the update's manifest " + path, e.what());
    }
  }
  return own;
}

bool TKIVOAppUpdateService::TOwnNames::Service(const std::string& Name) const {
  return std::any_of(Services.begin(), Services.end(),
                     [&](const std::string& s) { return platform::SameServiceName(s, Name); });
}
bool TKIVOAppUpdateService::TOwnNames::KillProcess(const std::string& Path) const {
  return std::find(KillPaths.begin(), KillPaths.end(), Path) != KillPaths.end();
}
bool TKIVOAppUpdateService::TOwnNames::RestartProcess(const std::string& Path) const {
  return std::find(RestartPaths.begin(), RestartPaths.end(), Path) != RestartPaths.end();
}

// ---- the start of every run --------------------------------------------------------------------

std::optional<std::string> TKIVOAppUpdateService::JournalRefusal(
    const TUpdateJournal& Journal) const {
  const auto name = [&](const std::string& n) -> std::optional<std::string> {
    if (auto why = foundation::UpdateNameRefusal(FTargetDir, n))
      return "\"" + Escaped(n) + "\": " + *why;
    return std::nullopt;
  };
  const auto path = [&](const std::string& p) -> std::optional<std::string> {
    if (p.rfind(FTargetDir, 0) != 0)
      return "\"" + Escaped(p) + "\": the path is outside the program folder";
    return name(p.substr(FTargetDir.size()));
  };
  for (const auto& f : Journal.Files) {
    if (f.Kind == TKind::Staging) {
      if (f.Name != kStagingName) return "\"" + Escaped(f.Name) + "\": not the staging folder";
    } else if (auto why = name(f.Name)) {
      return why;
    }
  }
  for (const auto& n : Journal.RestartProcesses)
    if (auto why = name(n)) return why;
  for (const auto* list : {&Journal.KilledProcesses, &Journal.StartedProcesses})
    for (const auto& p : *list)
      if (auto why = path(p)) return why;
  for (const auto* list :
       {&Journal.StoppedServices, &Journal.RestartServices, &Journal.StartedServices})
    for (const auto& n : *list)
      if (auto why = platform::InvalidServiceNameReason(n))
        return "\"" + Escaped(n) + "\": " + *why;
  return std::nullopt;
}

bool TKIVOAppUpdateService::Recover(bool RollBackOnly) {
  const std::string journal = FTargetDir + kJournalName;
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0) {
    if (errno != ENOENT) CheckedCall(-1, "lstat", "Cannot read {}", journal);
    // A backup without a journal is left from a run that never changed a file: nothing to undo.
    if (!Exists(FTargetDir + kBackupDirName)) return false;
    std::error_code ec;
    RemoveBackupFolder(ec);
    if (ec) LogMsg("Could not remove the backup folder", ec.message());
    return true;
  }
  // A journal is acted on as root: one that is not a regular file, cannot be read as a journal,
  // or names anything outside the program folder (planted, damaged, or not written by this
  // updater) is set aside untouched, and nothing of it is done.
  std::optional<std::string> why;
  TUpdateJournal read;
  if (!S_ISREG(st.st_mode)) {
    why = S_ISLNK(st.st_mode) ? "it is a link" : "it is not a regular file";
  } else {
    std::string text;
    try {
      text = ReadSmallFile(journal, 16 * 1024 * 1024);
    } catch (const Exception& e) {
      // One that exists but cannot be read now (an I/O error, no access) may well be this
      // updater's: set aside, the half-replaced folder would lose its roll-back. The run fails
      // (the supervisor counts the attempt); only the refusal after the last one sets it aside.
      if (!FSetAsideUnreadableJournal) throw;
      why = e.what();
    }
    if (!why) {
      try {
        read = TUpdateJournal::Parse(text);
        why = JournalRefusal(read);
      } catch (const Exception& e) {
        why = e.what();
      }
    }
  }
  if (why) {
    LogMsg("Update journal refused", *why);
    LogMsg("Update journal set aside", SetAside(journal));
    return true;
  }
  FJournal = std::move(read);
  FDigest = FJournal->Digest;
  LogMsg(RollBackOnly ? "Rolling back an unfinished update" : "Finishing an unfinished update",
         PhaseName(FJournal->Phase));
  if (RollBackOnly && FJournal->Phase != TUpdateJournalPhase::Done) {
    RollBack();
    return true;
  }
  switch (FJournal->Phase) {
    case TUpdateJournalPhase::Stop:
    case TUpdateJournalPhase::Replace:
    case TUpdateJournalPhase::RollBack:
      RollBack();
      break;
    case TUpdateJournalPhase::Installed:
      try {
        DeleteUpdateFiles();
        InternalRestartServices(true);
        InternalRestartProcesses(true);
        Commit();
      } catch (...) {
        RollBack();
        throw;
      }
      break;
    case TUpdateJournalPhase::Done:
      Commit();
      break;
  }
  return true;
}

std::optional<std::string> ReadOwnStateFile(const std::string& Path, std::size_t Limit,
                                            std::string* Why) {
  const auto refuse = [&](std::string why) -> std::optional<std::string> {
    if (Why) *Why = std::move(why);
    return std::nullopt;
  };
  const int fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (const int error = platform::CallError(fd)) {
    if (error == ENOENT) return std::nullopt;
    if (error == ELOOP) return refuse("it is a link");
    CheckedCall(fd, "open", "Cannot open {}", Path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    CheckedErrorNumber(error, "fstat", fmt::format("Cannot read {}", Path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse("it is not a regular file");
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return refuse("it belongs to another user");
  }
  if (static_cast<std::size_t>(st.st_size) > Limit) {
    ::close(fd);
    return refuse("it is larger than " + std::to_string(Limit) + " bytes");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      CheckedErrorNumber(err, "read", fmt::format("Cannot read {}", Path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > Limit) {
      ::close(fd);
      return refuse("it is larger than " + std::to_string(Limit) + " bytes");
    }
  }
  ::close(fd);
  return text;
}

namespace {

// The refusals in a row before the one being recorded, by what was found at the record's name:
// none without a record of the updater's (nothing there; a link, a special file or another user's
// file, which the new record replaces), or with one older than the long hold (or stamped ahead by
// more than the long hold: a clock set back). One that is there but cannot be used (damaged, over
// the limit, unreadable) counts as the long hold: the count is never started again on a failure.
// Run is the update run that writes the new record: a record of the same run (an attempt that
// failed in order, then the run's refusal) is one refusal, not two.
int RefusalsInARow(const TRefusedUpdateRecordLook& Look, const std::string& Run) {
  using TState = TRefusedUpdateRecordLook::TState;
  if (Look.State == TState::None || Look.State == TState::NotOwn) return 0;
  if (Look.State != TState::Record) return kRefusalsForLongHold - 1;
  const auto& r = Look.Record;
  const auto now = std::chrono::system_clock::now();
  if (now - r.Time >= kRefusedUpdateLongHold || r.Time - now >= kRefusedUpdateLongHold) return 0;
  return !Run.empty() && r.Run == Run ? r.Refusals - 1 : r.Refusals;
}

}  // namespace

bool TKIVOAppUpdateService::WriteRefusedRecord(const std::string& Digest,
                                               const std::string& Reason) {
  const std::string path = FTargetDir + kRefusedRecordName;
  const auto found = LookAtRefusedUpdateRecord(FTargetDir);
  using TState = TRefusedUpdateRecordLook::TState;
  if (found.State == TState::NotOwn)
    LogMsg("Refusal record replaced, not the updater's", found.Why);
  else if (found.State == TState::Unusable || found.State == TState::Unreadable)
    LogMsg("Refusal record unusable, counted as the long hold", found.Why);
  const int before = RefusalsInARow(found, FRunId);
  TRefusedUpdateRecord next;
  next.Digest = Digest;
  next.Time = std::chrono::system_clock::now();
  next.Refusals = before < std::numeric_limits<int>::max() ? before + 1 : before;
  next.Run = FRunId;
  const int refusals = next.Refusals;
  const std::string record = RefusedUpdateRecordText(next, Reason);
  const auto write = [&]() -> bool {
    try {
      platform::ReplaceFileContents(path, record, 0644);
      return true;
    } catch (const std::exception& e) {
      LogMsg("Could not record the refused update", e.what());
      return false;
    }
  };
  bool written = write();
  // Room is made only where the journal is surely not there: one that cannot be looked at may be
  // an update under way, whose staged files a rollback or a resumption still needs.
  const auto noJournal = [&] {
    try {
      return !Exists(FTargetDir + kJournalName);
    } catch (const std::exception& e) {
      LogMsg("No room made for the refusal record", e.what());
      return false;
    }
  };
  if (!written && noJournal() && !NotOwnFolder(FTargetDir + kStagingName)) {
    // A full disk: the refused update is given up to make room for the record, which alone keeps
    // the fax client from handing an update over again at once.
    std::error_code ec;
    fs::remove_all(FTargetDir + kStagingName, ec);
    LogMsg("Staged update removed to make room for the refusal record",
           ec ? ec.message() : std::string("done"));
    written = write();
  }
  if (!written) return false;
  FRecordWritten = true;
  const auto hours = refusals >= kRefusalsForLongHold ? kRefusedUpdateLongHold : kRefusedUpdateHold;
  LogMsg("Updates held back", "refusal " + std::to_string(refusals) +
                                  " in a row; the fax client takes no update for " +
                                  std::to_string(hours.count()) + " hour(s), or until " +
                                  kRefusedRecordName + " is removed");
  return true;
}

bool TKIVOAppUpdateService::StartClientIfStopped() {
  FLogMustWork = false;
  const std::string client = InstanceServiceName(std::string(FaxClientConsts.Client.ServiceName));
  try {
    if (!IsInstalled(client) || IsActive(client)) return false;
    LogMsg("Starting service (the update run left it stopped)", client);
    if (!WaitForService(client, true)) LogMsg("Could not start service", client);
    return true;
  } catch (const std::exception& e) {
    LogMsg("Could not start service " + client, e.what());
    return false;
  }
}

void TKIVOAppUpdateService::RestartClient(bool RestartRunning) {
  // The fax client ended its main loop when it handed the update over: it needs a new process.
  // One that does not run (stopped by the update, killed meanwhile) is started: every end of a
  // run leaves the client running.
  const std::string client = InstanceServiceName(std::string(FaxClientConsts.Client.ServiceName));
  try {
    const bool restarted =
        std::any_of(FRestartedServices.begin(), FRestartedServices.end(),
                    [&](const std::string& s) { return platform::SameServiceName(s, client); });
    if (restarted) return;
    if (!IsActive(client)) {
      StartClientIfStopped();
      return;
    }
    if (!RestartRunning) return;
    LogMsg("Restarting service", client);
    if (!WaitForService(client, false) || !WaitForService(client, true))
      LogMsg("Could not restart service", client);
  } catch (const std::exception& e) {
    LogMsg("Could not restart service " + client, e.what());
  }
}

std::string TKIVOAppUpdateService::UpdateDigest() const {
  // Only a name that is not there passes on to the next: a manifest or journal that is there but
  // cannot be looked at or read raises, as a digest taken for none would restart the attempt
  // count at 0 and write it over the count of this update.
  const auto regular = [](const std::string& path) {
    const auto st = platform::LookAt(path, "", {.NotAFolderOnTheWayIsAbsence = true});
    return st && S_ISREG(st->st_mode);
  };
  const std::string manifest = FSourceDir + kManifestName;
  if (regular(manifest)) return Sha256Hex(ReadSmallFile(manifest, kMaxManifestSize));
  const std::string journal = FTargetDir + kJournalName;
  if (regular(journal)) {
    const std::string text = ReadSmallFile(journal, 16 * 1024 * 1024);
    try {
      return TUpdateJournal::Parse(text).Digest;
    } catch (const Exception&) {
      return {};  // a damaged journal, which the attempt sets aside
    }
  }
  return {};
}

std::string TKIVOAppUpdateService::UpdateDigestOrNone() {
  try {
    return UpdateDigest();
  } catch (const std::exception& e) {
    LogMsg("Could not tell the update at hand", e.what());
    return {};
  }
}

void TKIVOAppUpdateService::RollBackUnfinished() {
  TKIVOTraceMethod trace(KIVOUpdateLog(), "RollBackUnfinished");
  FLogMustWork = false;
  FRestartedServices.clear();
  LogMsg("Rolling back a failed attempt");
  Recover(true);
  RestartClient();
}

void TKIVOAppUpdateService::Refuse(const std::string& Reason) {
  TKIVOTraceMethod trace(KIVOUpdateLog(), "Refuse");
  FLogMustWork = false;
  FSetAsideUnreadableJournal = true;
  FRestartedServices.clear();
  const std::string digest = UpdateDigestOrNone();
  try {
    Recover(true);
  } catch (const std::exception& e) {
    LogMsg("Roll-back failed", e.what());
  }
  FDigest = digest;
  FRecordWritten = false;
  AfterFailure(Exception(Reason), true);
  // A refusal ends the count it led to, once its record holds the client back: the same update
  // offered again after the hold is tried afresh, not refused at once for ever. Without the
  // record the count stays at its limit, so the next start refuses at once instead of trying
  // again.
  if (FRecordWritten) ::unlink((FTargetDir + kAttemptsName).c_str());
}

void TKIVOAppUpdateService::AfterFailure(const std::exception& E, bool StagingExisted) {
  if (StagingExisted) {
    // The fax client stages an update only once it has seen this record; without it, the same
    // update would come back at the next check and fail the same way.
    // Without the record a running client is left as it is: a new client process would find the
    // update unfinished and hand it over again at once, for ever.
    RestartClient(WriteRefusedRecord(FDigest, E.what()));
  }
  KIVOUpdateLog().SendException("BeginUpdate", E);
  LogMsg("EXCEPTION: " + foundation::ExceptionClassName(E) + " - " + E.what());
}

void TKIVOAppUpdateService::BeginUpdate(const std::string& InstanceID,
                                        IKIVOAppUpdateServiceCallback* Callback) {
  TKIVOTraceMethod trace(KIVOUpdateLog(), "BeginUpdate");
  FCallback = Callback;
  FInstanceID = InstanceID;
  FLogMustWork = true;
  bool stagingExisted = false;
  FRestartedServices.clear();
  try {
    LogMsg("BeginUpdate");
    FLogMustWork = false;
    stagingExisted = Exists(FTargetDir + kStagingName) || Exists(FTargetDir + kJournalName);
    if (Recover() && !Exists(FTargetDir + kStagingName)) return;
    stagingExisted = Exists(FTargetDir + kStagingName);
    InitVars();
    CheckStaging();
    ReadXML();
    CheckNames();
    CheckFreeSpace();
  } catch (const std::exception& e) {
    AfterFailure(e, stagingExisted);
    throw;
  }

  try {
    FJournal = TUpdateJournal{};
    FJournal->Digest = FDigest;
    for (const auto& s : FManifestData.RestartServices)
      FJournal->RestartServices.push_back(InstanceServiceName(s));
    FJournal->RestartProcesses = FManifestData.RestartProcesses;
    SaveJournal();
    Step("begin");
    const std::string backup = FTargetDir + kBackupDirName;
    if (::mkdir(backup.c_str(), 0700) != 0 && errno != EEXIST)
      CheckedCall(-1, "mkdir", "Cannot create {}", backup);
    if (const auto why = NotOwnFolder(backup))
      throw Exception("Backup folder refused: " + backup + ": " + *why);
    FsyncDir(FTargetDir);
    Step("backup folder");
    InternalStopServices();
    InternalKillProcesses();

    FJournal->Phase = TUpdateJournalPhase::Replace;
    SaveJournal();
    Step("replace");
    InternalDeleteFiles();
    InternalUpdateFiles();
    FsyncDir(FTargetDir);
    FJournal->Phase = TUpdateJournalPhase::Installed;
    SaveJournal();
    Step("installed");

    DeleteUpdateFiles();
    InternalRestartServices(false);
    InternalRestartProcesses(false);
    Commit();
  } catch (const std::exception& e) {
    if (FJournal) {
      try {
        RollBack();
      } catch (const std::exception& r) {
        // The journal stays: the next start tries the roll-back again.
        LogMsg("Roll-back failed", r.what());
      }
    }
    AfterFailure(e, true);
    throw;
  }
}

}  // namespace kivo::updater

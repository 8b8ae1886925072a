#include "transfer/uKIVOAppUpdateHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "foundation/uKIVOAppUpdateInclude.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"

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

int OpenFolderAt(int parent, const char* name, const std::string& shown) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) FailErrno("Cannot open folder " + shown);
  return fd;
}

// Moves every file below Src into the same place below Dst, each with one rename (a reader sees
// the old file or the new one, never a mix). Folders missing in Dst are created; existing ones
// are entered without following a link.
void MoveTree(int Src, int Dst, const std::string& Shown) {
  std::vector<std::string> names;
  {
    const int dup = ::dup(Src);
    if (dup < 0) FailErrno("Cannot read folder " + Shown);
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
      ::close(dup);
      FailErrno("Cannot read folder " + Shown);
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
  }
  for (const std::string& n : names) {
    const std::string shown = Shown + n;
    struct stat st {};
    if (::fstatat(Src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) FailErrno("Cannot read " + shown);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(Dst, n.c_str(), 0755) != 0 && errno != EEXIST)
        FailErrno("Cannot create folder " + shown);
      TDirFd src(OpenFolderAt(Src, n.c_str(), shown));
      TDirFd dst(OpenFolderAt(Dst, n.c_str(), shown));
      MoveTree(src.get(), dst.get(), shown + "/");
    } else if (S_ISREG(st.st_mode)) {
      if (::renameat(Src, n.c_str(), Dst, n.c_str()) != 0) FailErrno("Cannot replace " + shown);
    } else {
      throw Exception("Refusing to install " + shown + ": not a regular file");
    }
  }
}

}  // namespace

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

  // Everything is extracted (and checked) before the first installed file is replaced.
  const std::string fresh = MakeFreshFolder(target + ".updater-update-");
  try {
    unzip.ExtractAll(State.TempFile, fresh);
    TDirFd src(::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (src.get() < 0) FailErrno("Cannot open folder " + fresh);
    TDirFd dst(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dst.get() < 0) FailErrno("Cannot open folder " + target);
    MoveTree(src.get(), dst.get(), target);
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

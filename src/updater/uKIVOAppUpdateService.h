#pragma once
// Applies an update that the fax client staged in "$APPUPDATE$" below the program folder, all or
// nothing. The updater runs as root and replaces the fax client's code: a run that fails half-way
// must leave the old installation working, and a run that is killed or loses power must be put
// right by the next start. BeginUpdate therefore runs in four phases (docs/updater.md has the
// durable step order):
//  1. Check, changing nothing: the staging folder, the manifest (refused when damaged) and every
//     name in it (confined to the program folder), the free space, the log file.
//  2. Stop: the journal "$APPUPDATE$.journal" is written before every change; each stop must
//     succeed; which services ran is recorded; the updater never stops or ends itself.
//  3. Replace: each file is hard-linked (or moved, when deleted) into "$APPUPDATE$.backup" before
//     it is replaced; the manifest last; then the staging folder goes into the backup too.
//  4. Restart: every RestartServices entry must reach running, then the RestartProcesses
//     programs are started; only then are the backup and the journal removed.
// A failure in phases 2 to 4 rolls back: the backups are restored, new files removed, and what
// the run stopped is started again. Every start first finishes an unfinished journal (rolled
// back, or finished when it was committed). After a refusal or failure the fax client service is
// left running in a new process, and the update is recorded in "$APPUPDATE$.refused" so that the
// fax client does not stage it again at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/uKIVOAppUpdateNames.h"
#include "foundation/uKIVORefusedUpdateRecord.h"
#include "updater/uKIVOAppUpdateJournal.h"
#include "updater/uKIVOAppUpdateManifest.h"
#include "updater/uKIVOLogFile.h"

namespace kivo::updater {

// Progress of a run for whoever started it (the host passes none).
class IKIVOAppUpdateServiceCallback {
 public:
  static constexpr const char* IID = "{B6E2F0A4-3C71-4D58-9E0B-A81C5F27D364}";
  virtual ~IKIVOAppUpdateServiceCallback() = default;
  virtual void UpdateProgress(int Progress, const std::string& Msg) = 0;
};

// The file names the updater keeps beside the program files.
inline constexpr const char* kUpdateLogName = "AUTOUPDATE.LOG";
inline constexpr const char* kBackupDirName = "$APPUPDATE$.backup";
inline constexpr const char* kJournalName = foundation::kUpdateJournalName;
inline constexpr const char* kRefusedRecordName = foundation::kRefusedUpdateRecordName;
// The supervisor's count of the attempts at the update at hand (docs/updater.md).
inline constexpr const char* kAttemptsName = "$APPUPDATE$.attempts";

// The content of a small state file the updater keeps beside the program files (the attempts
// count, the refusal record): nothing when it does not exist; nothing either, with Why set, when
// what is there is not a regular file of the updater's own user of at most Limit bytes (a link, a
// FIFO, another user's file), which is no record of this updater's. The open never blocks. Any
// other failure (an I/O error, no access) raises.
std::optional<std::string> ReadOwnStateFile(const std::string& Path, std::size_t Limit,
                                            std::string* Why = nullptr);

class TKIVOAppUpdateService {
 public:
  // The program folder of the running program.
  TKIVOAppUpdateService();
  // Another program folder (tests, and programs that link the service).
  explicit TKIVOAppUpdateService(const std::string& AppDirectory);
  ~TKIVOAppUpdateService();
  TKIVOAppUpdateService(const TKIVOAppUpdateService&) = delete;
  TKIVOAppUpdateService& operator=(const TKIVOAppUpdateService&) = delete;

  // Recovers an unfinished run, then applies the staged update. With a non-empty InstanceID
  // every service name of the manifest gets "_" + InstanceID. Raises when the update was refused
  // or failed (after the roll-back); the log then ends with "EXCEPTION: ".
  void BeginUpdate(const std::string& InstanceID, IKIVOAppUpdateServiceCallback* Callback);

  // Whether there is anything to do: a staged update, or an unfinished run (journal or backup
  // folder). Without it a run has nothing to apply, which is no failure.
  bool HasWork() const;

  // Rolls back an unfinished run whatever its phase (a finished one is only cleaned up), which
  // brings the staged update back, and restarts the fax client when it waits for an updater:
  // after an attempt that died or was ended for taking too long, the client works on the old
  // version until the next attempt.
  void RollBackUnfinished();
  // Gives the staged update up: rolls back as above, records it in "$APPUPDATE$.refused" with
  // Reason and restarts the fax client. The log ends with "EXCEPTION: ". A journal that still
  // cannot be read (an I/O error, no access) is set aside here, after the last attempt, so that
  // no updater is started for it again.
  void Refuse(const std::string& Reason);
  // SHA-256 of the staged manifest, else the digest in the journal (empty for a damaged one),
  // else empty: the update a run works on. A manifest or journal that is there but cannot be
  // looked at or read raises: that update is at hand, and its count must not start again.
  std::string UpdateDigest() const;
  // The same for a refusal's record, where a digest that cannot be read is written empty (the
  // record's form for a folder without a readable manifest); the failure is logged.
  std::string UpdateDigestOrNone();
  // Writes "$APPUPDATE$.refused" (docs/updater.md) with the refusals in a row, ends the attempts
  // count the refusal leads to, and says in the log how long the fax client now takes no update.
  // False when the record could not be written (only logged).
  bool WriteRefusedRecord(const std::string& Digest, const std::string& Reason);
  // Starts the fax client's service when it is installed and not running: every end of an update
  // run leaves the client running. True when it was started.
  bool StartClientIfStopped();
  // Writes one line to "AUTOUPDATE.LOG" (a failure goes to standard error).
  void Log(const std::string& Msg, const std::string& Value = {}) {
    FLogMustWork = false;
    LogMsg(Msg, Value);
  }

  // The supervised update run this process works for (its refusals count once in a row).
  void SetRunId(const std::string& Run) { FRunId = Run; }
  // The updater's own service: never stopped or restarted by a manifest.
  void SetOwnServiceName(const std::string& Name) { FOwnServiceName = Name; }
  // How often and how long a file in use is waited for (60 x 500 ms).
  void SetLockedFileWait(int Waits, std::chrono::milliseconds Interval);
  // The time limit of each service stop and start (KIVOServicesLib's default).
  void SetServiceWaitLimit(std::chrono::milliseconds Limit) { FServiceWaitLimit = Limit; }
  // Called with a short name at every boundary between two durable steps (tests kill the
  // process there, or throw to make that step fail).
  void SetStepHook(std::function<void(const std::string& Step)> Hook) {
    FStepHook = std::move(Hook);
  }

  const TManifestData& ManifestData() const { return FManifestData; }
  const std::string& SourceDir() const { return FSourceDir; }
  const std::string& TargetDir() const { return FTargetDir; }

 private:
  struct TStagedFile {
    std::string Name;
    std::int64_t Size = 0;
  };

  // Phase 1
  void InitVars();
  void CheckStaging();
  void ReadXML();
  void CheckNames();
  void CheckFreeSpace();
  // Phases 2 to 4
  void InternalStopServices();
  void InternalKillProcesses();
  void InternalDeleteFiles();
  void InternalUpdateFiles();
  void DeleteUpdateFiles();
  void InternalRestartServices(bool Recovering);
  // The updater never stops or starts its own service (this instance's or the plain one): that
  // would end the update half-way.
  bool IsUpdaterService(const std::string& Name) const;
  void InternalRestartProcesses(bool Recovering);
  void Commit();
  void RollBack();
  // Start of every run
  // Finishes (or sets aside) an unfinished run's journal; False when there was none.
  bool Recover(bool RollBackOnly = false);
  // After a refusal or a roll-back: a client this run did not start again is restarted (it ended
  // its main loop at the hand-over) when RestartRunning, and started when it does not run.
  void RestartClient(bool RestartRunning = true);
  // Why a journal read from disk is not acted on: a name outside the program folder, or one
  // that no run of this updater writes.
  std::optional<std::string> JournalRefusal(const TUpdateJournal& Journal) const;
  void AfterFailure(const std::exception& E, bool StagingExisted);
  // The services and programs a roll-back may stop, start or end: those the manifest whose digest
  // the journal carries names (found staged, or in the backup), and the fax client.
  struct TOwnNames {
    std::vector<std::string> Services, KillPaths, RestartPaths;
    bool Service(const std::string& Name) const;
    bool KillProcess(const std::string& Path) const;
    bool RestartProcess(const std::string& Path) const;
  };
  TOwnNames OwnNames();
  // Removes the backup folder when this updater made it; anything else there is set aside.
  void RemoveBackupFolder(std::error_code& ec);
  // Renames Path (a link itself, never what it points to) to Path + ".refused"; the new name.
  std::string SetAside(const std::string& Path);

  void LogMsg(const std::string& Msg, const std::string& Value = {});
  void Progress(int Percent, const std::string& Msg);
  void Step(const std::string& Name);
  void SaveJournal();
  void BackUp(const std::string& Name, bool Move);
  void ReplaceFile(const std::string& Name);
  std::string InstanceServiceName(const std::string& Name) const;
  bool WaitForService(const std::string& Name, bool Start);

  std::string FAppDirectory;
  std::unique_ptr<TKIVOLogFile> FFileLog;
  TManifestData FManifestData;
  IKIVOAppUpdateServiceCallback* FCallback = nullptr;
  std::string FSourceDir, FTargetDir;
  std::string FInstanceID;
  std::string FOwnServiceName;
  std::string FDigest;
  std::string FRunId;
  bool FRecordWritten = false;  // by the last WriteRefusedRecord
  std::vector<TStagedFile> FStagedFiles;
  std::optional<TUpdateJournal> FJournal;
  std::vector<std::string> FRestartedServices;  // started again by this run's roll-back
  bool FLogMustWork = true;
  // A journal that cannot be read fails the run (an attempt, counted), except in a refusal.
  bool FSetAsideUnreadableJournal = false;
  int FLockedWaits = 60;
  std::chrono::milliseconds FLockedInterval{500};
  std::chrono::milliseconds FServiceWaitLimit;
  std::function<void(const std::string&)> FStepHook;
};

}  // namespace kivo::updater

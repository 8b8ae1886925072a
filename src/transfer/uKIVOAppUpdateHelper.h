#pragma once
// The client half of the update hand-over: asks the server for an update of the updater program
// and then of the product, downloads each offered archive from the update-file queue and unpacks
// it where the updater service expects it: the updater's files straight into the program folder,
// the product update into the staging folder "$APPUPDATE$" below it.
//
// An update archive is code that runs as root, so it is unpacked only through the compression
// layer's confined ExtractAll, and never where a reader could see it half done:
// - the product update is extracted into a fresh folder beside "$APPUPDATE$" and renamed into
//   place once extraction has completed; an old staging folder is removed first, and a removal
//   that fails fails the update;
// - the updater update is extracted into a fresh folder inside the target folder and then
//   installed all or nothing under a journal of its own ("$APPUPDATE$.updater.journal"): every
//   name and target is checked before the first file is replaced (the same confinement as a
//   product update), each replaced file is kept (hard link in "$APPUPDATE$.updater.backup") until
//   all are in place, and a failure half-way, or after a kill the next start, puts the kept files
//   back and removes what was added. Folders are entered without following links and nest at
//   most 16 deep, and only a few descriptors are open at any time.
#include <functional>
#include <memory>
#include <string>

#include "foundation/uKIVOCompression.h"
#include "foundation/uKIVOInterfacedObjectNoRef.h"
#include "interfaces/KIVOServerClientUpdateLib_Intf.h"
#include "interfaces/KIVOServerFileTransferLib_Intf.h"
#include "transfer/uKIVOServerToClientFileTransferQueueSvcHelper.h"

namespace kivo::transfer {

// What the update helper reports to its owner (the controller).
class IKIVOAppUpdateHelperCallback {
 public:
  static constexpr const char* IID = "{3C9A1F57-8E2D-4B61-A0C4-7D5B92E1F308}";
  virtual ~IKIVOAppUpdateHelperCallback() = default;
  // Sent once per UpdateToProduct call, when the first update is found.
  virtual void UpdateAvailable() = 0;
  // Every status text (with Progress 0) and the progress of downloads and extraction (with the
  // status text of the step).
  virtual void UpdateStatus(int Progress, const std::string& StatusMsg) = 0;
};

class TKIVOAppUpdateHelper final : public foundation::TKIVOInterfacedObjectNoRef,
                                   public foundation::IKIVOCompressionCallbackIntf,
                                   public IKIVOServerToClientFileTransferQueueSvcHelperCallback {
 public:
  // The services are shared; Compression and Callback are borrowed and must outlive the helper
  // (Callback may be null).
  TKIVOAppUpdateHelper(
      std::shared_ptr<interfaces::IKIVOClientUpdateSvc> UpdSvc,
      std::shared_ptr<interfaces::IKIVOUpdServerToClientFileTransferQueueSvc> FileSvc,
      foundation::TKIVOCompression& Compression, IKIVOAppUpdateHelperCallback* Callback);

  // Asks for, downloads and unpacks the updater's update and then the product's. True when a
  // product update was downloaded and is complete in its staging folder (AppWorkDir when given,
  // else the program folder's "$APPUPDATE$"); the caller then starts the updater service.
  // UpdWorkDir, when given, replaces the program folder as the target of the updater's update.
  // A server answer of False, a failed download, and a remote EKIVOClientUpdateUnavailable (which
  // also ends the check at once) give False; every other error is raised. Downloaded temporary
  // files never outlive the call unless their deletion fails.
  bool UpdateToProduct(const std::string& AppID, const std::string& AppManifestXMLFile,
                       const std::string& UpdWorkDir, const std::string& AppWorkDir);

  // The program folder (with a trailing "/"); KIVOLib::AppDirectory() unless set.
  std::string AppDirectory() const { return FAppDirectory; }
  void SetAppDirectory(const std::string& Dir);

  std::string LastStatusMsg() const { return FLastStatusMsg; }

  // The journal and backup folder of an updater update in the program folder.
  static constexpr const char* kUpdaterUpdateJournalName = "$APPUPDATE$.updater.journal";
  static constexpr const char* kUpdaterUpdateBackupName = "$APPUPDATE$.updater.backup";
  // Installs the files below Src (extracted, ours) into Target, journaled: see the file's top.
  // Hook (tests) is called at every boundary between two durable steps.
  static void InstallUpdaterFiles(const std::string& Src, const std::string& Target,
                                  const std::function<void(const std::string&)>& Hook = {});
  // Undoes an updater update that was killed half-way (its journal in AppDirectory): the old
  // files come back, the added ones go, and leftovers are removed. A journal naming anything
  // outside the folder is set aside untouched. True when there was a journal. The fax client
  // calls it at its first tick (again at every tick until it succeeds), and the helper before it
  // installs an updater update: the updater cannot be trusted to recover its own half-replaced
  // files.
  static bool RecoverUpdaterUpdate(const std::string& AppDirectory);

  // Progress forwarding: both pass Progress on with the status text of the current step and never
  // cancel.
  void ServerToClientFileTransferStatus(int Progress, bool& Cancel) override;
  void CompressUpdateStatus(int Progress, const std::string& StatusMsg, bool& Cancel) override;
  void CompressStart() override {}
  void CompressFinish() override {}

 private:
  struct TCallState;
  void DoStatus(const std::string& Msg);
  void SendUpdateAvailable(TCallState& State);
  bool Download(TCallState& State, const std::string& FileID);
  foundation::IKIVOCompressionDecompressIntf& EnsureDecompressor(TCallState& State,
                                                                 int CompressionID);
  void InstallUpdaterUpdate(TCallState& State, const std::string& UpdWorkDir);
  void StageProductUpdate(TCallState& State, const std::string& AppWorkDir);

  std::shared_ptr<interfaces::IKIVOClientUpdateSvc> FUpdSvc;
  std::shared_ptr<interfaces::IKIVOUpdServerToClientFileTransferQueueSvc> FFileSvc;
  foundation::TKIVOCompression& FCompression;
  IKIVOAppUpdateHelperCallback* FCallback;  // borrowed; may be null
  std::string FLastStatusMsg;
  std::string FAppDirectory;
};

}  // namespace kivo::transfer

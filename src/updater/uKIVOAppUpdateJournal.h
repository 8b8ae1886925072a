#pragma once
// The journal of one update run, "$APPUPDATE$.journal" in the program folder. It is written
// whole (temporary file, fsync, rename, folder fsync) before every change the run makes, so that
// after a kill or a power cut the next run knows exactly what may have been changed and can put
// it back (or, once the new files are all in place, finish the run). See docs/updater.md.
//
// Format: the installer's journal text (foundation/uKIVOJournaledInstall.h) with the first line
// "CVFaxUpdateJournal=1".
#include <string>
#include <vector>

#include "foundation/uKIVOJournaledInstall.h"

namespace kivo::updater {

enum class TUpdateJournalPhase {
  Stop,       // services are being stopped and processes ended
  Replace,    // files are being moved into the backup and replaced
  Installed,  // every new file and the manifest are in place: the run is committed
  RollBack,   // the run failed and its changes are being undone
  Done        // restarted and committed: only the clean-up is left
};

// One change to a file of the program folder, in the order made: Replace, Create, Delete or
// Staging (the installer's shared record; a product update makes no Folder change).
using TUpdateJournalFileOp = foundation::TFileChange;

struct TUpdateJournal {
  TUpdateJournalPhase Phase = TUpdateJournalPhase::Stop;
  std::string Digest;                         // SHA-256 of the staged manifest
  std::vector<std::string> StoppedServices;   // services this run stops (stopped or about to be)
  std::vector<std::string> KilledProcesses;   // full paths of programs this run ended
  std::vector<std::string> RestartServices;   // the manifest's, with any instance suffix
  std::vector<std::string> RestartProcesses;  // the manifest's, relative to the program folder
  std::vector<std::string> StartedServices;   // services this run (re)started
  std::vector<std::string> StartedProcesses;  // full paths of programs this run started
  std::vector<TUpdateJournalFileOp> Files;

  std::string Text() const;
  // Throws Exception "Update journal damaged: ..." for a text that is not a journal.
  static TUpdateJournal Parse(const std::string& Text);
  bool operator==(const TUpdateJournal&) const = default;
};

const char* PhaseName(TUpdateJournalPhase Phase);

}  // namespace kivo::updater

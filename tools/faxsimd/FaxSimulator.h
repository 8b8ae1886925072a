#pragma once
// The fax simulator: plays the fax service and its modem over the spool (FaxSpool.h).
//
// Outgoing: one line, one job at a time in ID order. A step moves the job on by one state:
// pending -> in progress, dialing -> transmitting page 1 .. n -> completed -> moved to the outgoing
// archive of its account; or, by the number rules (DialOutcome), dialing -> retrying (while the
// job has retries left), retries exceeded or failed, with the extended status of the failed call.
// With the line off, waiting jobs get "no line"; with the queue paused nothing moves.
// Incoming: a TIFF dropped into the inbox becomes a job being received, and on the next step a
// message of the incoming archive (of the account its .meta names, else the default one).
//
// Step is what tests call; the daemon (main.cpp) calls it on an interval. Every step first runs
// the spool's recovery pass, under the same hold of the spool's lock, so whatever a killed or
// failed step left half-done (here or in any other process) is completed or undone before the
// next one. A job that fails for a reason other than a full disk three times in a row is set
// aside in the quarantine folder, and the other jobs and the other direction go on.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/FaxSpool.h"

namespace kivo {

class TFaxSimulator {
 public:
  explicit TFaxSimulator(const std::filesystem::path& spoolRoot);

  // Recovery, then one step of the outgoing line and one of the incoming side; answers whether
  // anything changed. A failure of one side does not keep the other from its step; it is raised
  // after both had their turn.
  bool Step();
  // Steps until nothing changes, at most maxSteps; answers the steps that changed something.
  int RunUntilIdle(int maxSteps = 10000);

  // The extended status a call to number ends with; 0 when the call is answered. Only the digits
  // count: none at all is a bad address; the last four digits 0007, 0008, 0009, 0010 or 0011 end
  // the call with that status (line unavailable, busy, no answer, bad address, no dial tone).
  static int DialOutcome(const std::string& number);
  // Whether a failed call of this status is tried again while retries are left.
  static bool Redialable(int extendedStatus);

  void SetLine(bool on);
  void SetPaused(bool paused);
  // Pauses or resumes one job of the outgoing queue (raises NotFound when it is gone).
  void PauseJob(const std::string& jobId, bool paused);

  // Puts a TIFF into the inbox as a fax arriving from the station tsid for account (either may be
  // empty). The file appears complete or not at all.
  static void DropIncoming(const std::filesystem::path& spoolRoot,
                           const std::filesystem::path& tiff, const std::string& tsid,
                           const std::string& account);

  // The call log: one line appended per dialled call, "<job id> TAB <document name> TAB <number>
  // TAB <outcome>", the outcome "answered" or the failed call's extended status ("busy", ...).
  // Control characters, tabs and "%" in the texts are written as %XX. Only appended to, never
  // rewritten, so it also counts the calls of jobs that are gone.
  static std::filesystem::path CallLogPath(const std::filesystem::path& spoolRoot);

  // Pages of a TIFF; 0 when it is not one.
  static int CountPages(const std::filesystem::path& tiff);

  // Where repairs and jobs set aside are told, one line each (default: standard error).
  void SetReporter(std::function<void(const std::string&)> reporter) {
    reporter_ = std::move(reporter);
  }

 private:
  bool StepOutgoing();
  bool StepIncoming();
  // Runs one job's change; a failure other than a full disk counts against the job, and the
  // third in a row sets it aside.
  bool ForJob(const platform::TSpoolEntry& job, const std::function<bool()>& change);
  void Tell(const std::string& line) const;

  platform::TFaxSpool spool_;
  std::function<void(const std::string&)> reporter_;
  std::map<std::string, int> failures_;
};

}  // namespace kivo

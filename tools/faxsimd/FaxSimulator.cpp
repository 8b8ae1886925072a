/*
 * Drives simulated fax traffic over a spool directory. Each Step takes the spool's lock, runs its
 * recovery pass, then advances the outgoing queue and then the incoming side, each in its own try
 * block so one side's exception does not skip the other. Outgoing job records move through status
 * and extended-status values a step at a time: the dial result comes from the recipient's digits,
 * and each dialled call is appended to a tab-separated log. Incoming TIFFs dropped into the inbox
 * beside a .meta file become receiving jobs and are archived on a later step. Single-job writes go
 * through ForJob, which counts consecutive failures per job ID in failures_ and quarantines a
 * job's record and TIFF after the third.
 */
#include "faxsimd/FaxSimulator.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "platform/FaxSpoolService.h"
#include "platform/FieldText.h"

namespace kivo {

namespace fs = std::filesystem;
using namespace kivo::platform;
using kivo::platform::EscapeField;

namespace {

// Used as libtiff's error and warning handler so an unreadable or non-TIFF file makes CountPages
// answer 0 without printing anything.
int Silent(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// A record without a status reads as 0; the unsigned value lets StepOutgoing test status bits such
// as fjsINPROGRESS.
std::uint32_t StatusOf(const TRecord& r) {
  return static_cast<std::uint32_t>(RecordInt(r, platform::kStatus, 0));
}

void Set(TRecord& r, const char* k, std::int64_t v) {
  r[k] = std::to_string(v);
}

// Only a spool error carrying ENOSPC or EDQUOT counts; any other exception or errno returns false
// and so counts toward quarantine.
bool IsFullDisk(const std::exception& e) {
  const auto* f = dynamic_cast<const EFaxServiceError*>(&e);
  return f && (f->SystemError() == ENOSPC || f->SystemError() == EDQUOT);
}

// Counted per job ID in failures_ and reset by any success, so only failures in a row add up.
constexpr int kFailuresBeforeQuarantine = 3;

// 0 means the call was answered; any extended status not listed is logged as "failed".
const char* CallOutcome(int extendedStatus) {
  switch (extendedStatus) {
    case 0:
      return "answered";
    case fjesLINE_UNAVAILABLE:
      return "line-unavailable";
    case fjesBUSY:
      return "busy";
    case fjesNO_ANSWER:
      return "no-answer";
    case fjesBAD_ADDRESS:
      return "bad-address";
    case fjesNO_DIAL_TONE:
      return "no-dial-tone";
    default:
      return "failed";
  }
}

// One line in one write with O_APPEND: lines of concurrent writers never interleave.
void AppendCallLog(const fs::path& root, const std::string& jobId, TRecord& r, int outcome) {
  // Document and recipient are escaped so a tab or newline inside them cannot split or shift the
  // log's columns.
  const std::string line =
      fmt::format("{}\t{}\t{}\t{}\n", jobId, EscapeField(r[platform::kDocument]),
                  EscapeField(r[platform::kRecipient]), CallOutcome(outcome));
  const int fd = ::open(TFaxSimulator::CallLogPath(root).c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the log is for people and tests; the call goes on without it
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

// AppendCallLog opens this path once per call and creates the file on first use.
fs::path TFaxSimulator::CallLogPath(const fs::path& spoolRoot) {
  return spoolRoot / "calls.log";
}

TFaxSimulator::TFaxSimulator(const fs::path& spoolRoot) : spool_(spoolRoot) {}

// Opened read-only with header-only mode. The 64 MiB cap bounds any single allocation a malformed
// file can make libtiff attempt. Each TIFF directory counts as one page, and a failed open gives
// 0, which StepOutgoing treats as a fatal job error.
int TFaxSimulator::CountPages(const fs::path& tiff) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, Silent, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, Silent, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, 64 * 1024 * 1024);
  TIFF* t = TIFFOpenExt(tiff.c_str(), "rh", opts);
  TIFFOpenOptionsFree(opts);
  if (!t) return 0;
  int n = static_cast<int>(TIFFNumberOfDirectories(t));
  TIFFClose(t);
  return n;
}

// Example: "+1 (555) 123-4567" keeps "15551234567", whose tail "4567" is compared with each listed
// status zero-padded by {:04} (12 would become "0012"). Numbers with fewer than four digits, such
// as "911", are always answered unless they have no digits at all.
int TFaxSimulator::DialOutcome(const std::string& number) {
  std::string digits;
  for (char c : number)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.empty()) return fjesBAD_ADDRESS;
  if (digits.size() >= 4) {
    const std::string tail = digits.substr(digits.size() - 4);
    for (int code :
         {fjesLINE_UNAVAILABLE, fjesBUSY, fjesNO_ANSWER, fjesBAD_ADDRESS, fjesNO_DIAL_TONE})
      if (tail == fmt::format("{:04}", code)) return code;
  }
  return 0;
}

// A bad address is deliberately absent, so such a call goes straight to failed even with retries
// left.
bool TFaxSimulator::Redialable(int extendedStatus) {
  return extendedStatus == fjesLINE_UNAVAILABLE || extendedStatus == fjesBUSY ||
         extendedStatus == fjesNO_ANSWER || extendedStatus == fjesNO_DIAL_TONE;
}

void TFaxSimulator::Tell(const std::string& line) const {
  if (reporter_)
    reporter_(line);
  else
    std::fprintf(stderr, "cvfax-faxsimd: %s\n", line.c_str());
}

// The lock is held across recovery and both sides, so no other process sees the spool between
// them. When both sides throw, only the outgoing side's exception is raised.
bool TFaxSimulator::Step() {
  auto lock = spool_.Lock();
  const TSpoolRecovery recovery = spool_.Recover(&TFaxSimulator::CountPages);
  for (const auto& line : recovery.Notes) Tell(line);
  bool out = false, in = false;
  // Holds the first exception so the incoming side still gets its turn before it is rethrown.
  std::exception_ptr failure;
  try {
    out = StepOutgoing();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    in = StepIncoming();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  return recovery.Changed() || out || in;
}

// Example: a job whose change throws three times in a row rethrows on the first two. On the third,
// its count is erased, its record and TIFF are quarantined, and true is returned, so the step
// counts as a change. A success between failures resets the count.
bool TFaxSimulator::ForJob(const TSpoolEntry& job, const std::function<bool()>& change) {
  try {
    const bool changed = change();
    failures_.erase(job.Id);
    return changed;
  } catch (const std::exception& e) {
    if (IsFullDisk(e)) throw;  // waits for space; never a reason to set a fax aside
    if (++failures_[job.Id] < kFailuresBeforeQuarantine) throw;
    failures_.erase(job.Id);
    const std::string reason =
        fmt::format("job {} of \"{}\": it failed {} times in a row: {}", job.Id,
                    job.RecordPath.parent_path().string(), kFailuresBeforeQuarantine, e.what());
    // The TIFF is the record's path with its extension swapped, e.g. x.job and x.tif.
    spool_.Quarantine({job.RecordPath, fs::path(job.RecordPath).replace_extension(".tif")}, reason);
    Tell("set aside " + reason);
    return true;
  }
}

// Stops at the first step that changes nothing or after maxSteps changed steps. An exception from
// Step ends the loop by propagating.
int TFaxSimulator::RunUntilIdle(int maxSteps) {
  int changed = 0;
  while (changed < maxSteps && Step()) ++changed;
  return changed;
}

// Rewrites the whole config with only LineOn changed. StepOutgoing reads it again at its next
// step.
void TFaxSimulator::SetLine(bool on) {
  TSpoolConfig c = spool_.ReadConfig();
  c.LineOn = on;
  spool_.WriteConfig(c);
}

void TFaxSimulator::SetPaused(bool paused) {
  TSpoolConfig c = spool_.ReadConfig();
  c.Paused = paused;
  spool_.WriteConfig(c);
}

// Locked so the record rewrite cannot interleave with a Step in another process. Resuming always
// sets pending, whatever status the job had before it was paused.
void TFaxSimulator::PauseJob(const std::string& jobId, bool paused) {
  auto lock = spool_.Lock();
  const fs::path path = spool_.OutQueueDir() / (jobId + ".job");
  auto r = TFaxSpool::ReadRecord(path);
  if (!r)
    throw EFaxServiceError(EFaxServiceError::TCode::NotFound,
                           fmt::format("The fax job {} no longer exists", jobId));
  Set(*r, platform::kStatus, paused ? fjsPAUSED : fjsPENDING);
  TFaxSpool::WriteRecord(path, *r);
}

// Both sides run under the lock Step holds.
bool TFaxSimulator::StepOutgoing() {
  // Read once per step, so a config change takes effect at the next step.
  const TSpoolConfig config = spool_.ReadConfig();
  // Records that cannot be read are left out of this step entirely.
  std::vector<std::pair<TSpoolEntry, TRecord>> jobs;
  for (auto& e : TFaxSpool::List(spool_.OutQueueDir(), ".job"))
    if (auto r = TFaxSpool::ReadRecord(e.RecordPath))
      jobs.emplace_back(std::move(e), std::move(*r));

  for (auto& job : jobs) {
    // Plain references, not a structured binding: the lambdas below capture them, which clang
    // refuses for bindings.
    auto& entry = job.first;
    auto& r = job.second;
    const std::uint32_t status = StatusOf(r);
    // The first job in list order that is completed or in progress takes the whole step; the
    // method returns after handling it.
    if (status == fjsCOMPLETED)
      return ForJob(entry, [&] {
        if (auto note = spool_.ArchiveJob(entry, r, TArchiveKind::Outgoing); !note.empty())
          Tell(note);
        return true;
      });
    if (!(status & fjsINPROGRESS)) continue;
    std::optional<int> dialled;
    const int ext = static_cast<int>(RecordInt(r, platform::kExtStatus, 0));
    // Example: recipient retries left 2 and outcome busy gives retrying with 1 left. At 0 left it
    // gives retries exceeded if the config allows retries, else failed. A non-redialable outcome
    // gives failed.
    if (ext == fjesDIALING) {
      const int outcome = DialOutcome(r[platform::kRecipient]);
      dialled = outcome;
      if (outcome == 0) {
        Set(r, platform::kExtStatus, fjesTRANSMITTING);
        Set(r, platform::kCurrentPage, 1);
      } else {
        const std::int64_t left = RecordInt(r, platform::kRetriesLeft, 0);
        if (Redialable(outcome) && left > 0) {
          Set(r, platform::kStatus, fjsRETRYING);
          Set(r, platform::kRetriesLeft, left - 1);
        } else if (Redialable(outcome) && config.Retries > 0) {
          Set(r, platform::kStatus, fjsRETRIES_EXCEEDED);
        } else {
          Set(r, platform::kStatus, fjsFAILED);
        }
        // The failed call's code is kept as extended status, and the page counter goes back to 0.
        Set(r, platform::kExtStatus, outcome);
        Set(r, platform::kCurrentPage, 0);
      }
    } else if (ext == fjesTRANSMITTING) {
      // One page per step: with 3 pages the counter goes 1, 2, 3, and the next step marks the job
      // completed.
      const std::int64_t page = RecordInt(r, platform::kCurrentPage, 0);
      if (page < RecordInt(r, platform::kPages, 0)) {
        Set(r, platform::kCurrentPage, page + 1);
      } else {
        // Kept in the queue for one step as completed, as the fax service does before archiving.
        Set(r, platform::kStatus, fjsCOMPLETED);
        Set(r, platform::kExtStatus, fjesCALL_COMPLETED);
      }
    } else {
      // An in-progress job with any other extended status cannot be advanced and is failed.
      Set(r, platform::kStatus, fjsFAILED);
      Set(r, platform::kExtStatus, fjesFATAL_ERROR);
    }
    // The call is logged only after the record write succeeds, so a failed write logs no call.
    return ForJob(entry, [&] {
      TFaxSpool::WriteRecord(entry.RecordPath, r);
      if (dialled) AppendCallLog(spool_.Root(), entry.Id, r, *dialled);
      return true;
    });
  }

  // Pausing stops only new jobs from starting; jobs already in progress were advanced above.
  if (config.Paused) return false;
  const auto waiting = [](std::uint32_t s) {
    return s == fjsPENDING || s == fjsRETRYING || s == fjsNOLINE;
  };
  // With the line off, every waiting job not yet marked no-line is marked in one step, bypassing
  // ForJob. Once all are marked, this returns false, which lets RunUntilIdle stop.
  if (!config.LineOn) {
    bool changed = false;
    for (auto& job : jobs) {
      // Plain references, not a structured binding: the lambdas below capture them, which clang
      // refuses for bindings.
      auto& entry = job.first;
      auto& r = job.second;
      const std::uint32_t s = StatusOf(r);
      if (!waiting(s) || s == fjsNOLINE) continue;
      Set(r, platform::kStatus, fjsNOLINE);
      Set(r, platform::kExtStatus, fjesLINE_UNAVAILABLE);
      TFaxSpool::WriteRecord(entry.RecordPath, r);
      changed = true;
    }
    return changed;
  }
  // With the line on, no-line jobs count as waiting again, and the first waiting job starts
  // dialing.
  for (auto& job : jobs) {
    // Plain references, not a structured binding: the lambdas below capture them, which clang
    // refuses for bindings.
    auto& entry = job.first;
    auto& r = job.second;
    if (!waiting(StatusOf(r))) continue;
    // A missing or unreadable TIFF gives 0 pages, which fails the job instead of dialing.
    const int pages = CountPages(fs::path(entry.RecordPath).replace_extension(".tif"));
    if (pages <= 0) {
      Set(r, platform::kStatus, fjsFAILED);
      Set(r, platform::kExtStatus, fjesFATAL_ERROR);
    } else {
      Set(r, platform::kStatus, fjsINPROGRESS);
      Set(r, platform::kExtStatus, fjesDIALING);
      Set(r, platform::kPages, pages);
      Set(r, platform::kCurrentPage, 0);
    }
    return ForJob(entry, [&] {
      TFaxSpool::WriteRecord(entry.RecordPath, r);
      return true;
    });
  }
  return false;
}

bool TFaxSimulator::StepIncoming() {
  // A job taken in on an earlier step is archived first, and the inbox is looked at only when the
  // in-queue is empty. Take-in and archiving of one fax therefore happen on separate steps.
  auto receiving = TFaxSpool::List(spool_.InQueueDir(), ".job");
  if (!receiving.empty()) {
    const auto& job = receiving.front();
    return ForJob(job, [&] {
      if (auto r = TFaxSpool::ReadRecord(job.RecordPath))
        if (auto note = spool_.ArchiveJob(job, *r, TArchiveKind::Incoming); !note.empty())
          Tell(note);
      return true;
    });
  }
  auto arrived = TFaxSpool::List(spool_.InboxDir(), ".tif");
  if (arrived.empty()) return false;
  const TSpoolEntry& file = arrived.front();  // List sorts by name: drop names keep arrival order
  // A missing or unreadable .meta becomes an empty record, giving an empty TSID and the default
  // account.
  const fs::path meta = spool_.InboxDir() / (file.Id + ".meta");
  TRecord info = TFaxSpool::ReadRecord(meta).value_or(TRecord{});
  const TSpoolConfig config = spool_.ReadConfig();
  std::string account = info["account"];
  // An account name is kept only if it is valid and its directory exists under the accounts
  // folder.
  if (!TFaxSpool::ValidAccountName(account) || !fs::is_directory(spool_.AccountsDir() / account))
    account = config.DefaultAccount;
  // A file that cannot be looked at stops its take-in with the reason (filesystem_error).
  const auto size = fs::file_size(file.RecordPath);
  TRecord r;
  // Pages come from CountPages, so a file that is not a TIFF is taken in with 0 pages.
  Set(r, platform::kStatus, fjsINPROGRESS);
  Set(r, platform::kExtStatus, fjesRECEIVING);
  r[platform::kTsid] = info["tsid"];
  r[platform::kAccount] = account;
  Set(r, platform::kPages, CountPages(file.RecordPath));
  Set(r, platform::kSize, static_cast<std::int64_t>(size));
  return ForJob(file, [&] {
    spool_.TakeIncoming(file, r);
    return true;
  });
}

// Builds its own spool object, so it can run in a process that has no simulator.
void TFaxSimulator::DropIncoming(const fs::path& spoolRoot, const fs::path& tiff,
                                 const std::string& tsid, const std::string& account) {
  TFaxSpool spool(spoolRoot);
  // Under the lock, so that a temporary file the recovery pass finds is always a stale one.
  auto lock = spool.Lock();
  // The zero-padded nanosecond time makes names sort by arrival in List. The counter separates
  // drops in the same nanosecond within one process, and the pid separates processes. Example:
  // time 123, counter 5, pid 77 gives "00000000000000000123-000005-77".
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string name = fmt::format(
      "{:020}-{:06}-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
      counter++, ::getpid());
  TRecord meta;
  meta["tsid"] = tsid;
  meta["account"] = account;
  // The .meta is written before the .tif, so when StepIncoming finds the TIFF its metadata is
  // already there.
  TFaxSpool::WriteRecord(spool.InboxDir() / (name + ".meta"), meta);
  TFaxSpool::CopyFileAtomic(tiff, spool.InboxDir() / (name + ".tif"));
}

}  // namespace kivo

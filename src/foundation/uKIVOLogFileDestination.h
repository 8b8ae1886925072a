#pragma once
// The log-file destination: lines appended to a file in a folder, one file per date, cut into
// numbered parts at a size limit.
//
// File names, for FileName "CVFaxClient.log" on 14 December 2026 with one file per date:
//   CVFaxClient_2026-12-14.log, then the parts CVFaxClient_2026-12-14_1.log, _2.log, ...
// (without one file per date: CVFaxClient.log, CVFaxClient_1.log, ...). A part never ends inside
// a line: a line that would take the part past MaxSize starts the next part (a single line
// longer than MaxSize fills a part of its own). MaxSize 0 means no size limit. MaxParts 0 means
// no limit on the number of parts of a date, so nothing is ever deleted; MaxParts N > 0 keeps the
// newest N parts of a date and deletes older ones as new parts begin. A program that starts again
// on the same date continues in that date's last part.
//
// MaxTotalSize (0: no limit) holds all the program's log files in the folder together, every
// date and every part, under that many bytes: when a line would take them past it, the oldest
// files are deleted first (by date, then part). The file being written is never deleted, so with
// a maximum size the total stays under the limit as long as the limit is larger than one part.
//
// Only the destination's own files are written, counted or deleted: the names it gives its parts
// (with one file per date on, the dated names only, never the bare file name), as regular files
// of this process's user with one link and no execute bit, never the running program's file. They
// are looked at and removed relative to the folder's descriptor without following a link. A name
// of a part that is taken by something else (a link, another user's file, a hard link, the
// program) is passed over for the next part number.
//
// An empty folder means the program folder; an empty file name means "<program name>.log".
// Lines are buffered and written out within 200 ms of the first buffered line, at once for
// warnings, errors and exceptions, and by Flush (called at normal exit and by the crash
// reporter); the writer thread sleeps while nothing is buffered. Errors of the file system (a
// folder that cannot be created, a full disk) are never raised to a caller: a line goes into the
// file whole or not at all (what a full disk cut off is taken back), lost lines are counted, the
// first loss is told in one line on standard error, and once writing resumes one warning line in
// the log says how many lines were lost since when. Opening is retried at most once a second.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/uKIVOLogRecord.h"

namespace kivo::foundation {

class TKIVOLogFileDestination {
 public:
  TKIVOLogFileDestination();
  ~TKIVOLogFileDestination();
  TKIVOLogFileDestination(const TKIVOLogFileDestination&) = delete;
  TKIVOLogFileDestination& operator=(const TKIVOLogFileDestination&) = delete;

  bool Active() const noexcept { return active_.load(std::memory_order_relaxed); }
  void SetActive(bool on);

  // Changing any of these closes the current file; the next line opens the new one.
  std::string FilePath() const;  // the folder
  void SetFilePath(std::string folder);
  std::string FileName() const;
  void SetFileName(std::string name);
  bool FilePerDay() const;
  void SetFilePerDay(bool on);
  std::int64_t MaxSize() const;
  void SetMaxSize(std::int64_t bytes);
  int MaxParts() const;
  void SetMaxParts(int parts);
  std::int64_t MaxTotalSize() const;
  void SetMaxTotalSize(std::int64_t bytes);

  // Appends the record's line; never throws, never waits for more than the file lock.
  void Write(const TKIVOLogRecord& r) noexcept;
  // Writes buffered lines out. TryFlush gives up when another thread holds the file (for the
  // crash reporter, which may run on the thread that holds it).
  void Flush() noexcept;
  void TryFlush() noexcept;

  // The file the last line went to (empty before the first line).
  std::filesystem::path CurrentFile() const;
  // Lines lost to errors of the file system.
  std::uint64_t LostLines() const noexcept { return lost_.load(); }

  // The path of one part; date is "YYYY-MM-DD" or empty without one file per date.
  static std::filesystem::path PartPath(const std::filesystem::path& folder,
                                        const std::string& fileName, const std::string& date,
                                        int part);

 private:
  // One closed log file of this destination's name, oldest first by (date, part).
  struct TOldPart {
    std::string Date;
    int Part = 0;
    std::string Name;  // in the folder
    dev_t Device = 0;
    ino_t Inode = 0;
    std::int64_t Size = 0;
  };
  // One buffered line (with its continuation lines): where it ends in the buffer, its time.
  struct TBufferedLine {
    std::size_t End = 0;
    std::chrono::system_clock::time_point Time;
  };
  // Lists the folder's log files of this name other than the open one.
  // The highest part of the date's parts in the folder (0 when there is none); std::nullopt with
  // openFailure_ set when the folder cannot be listed.
  std::optional<int> HighestPartLocked();
  // The old parts the total counts; false with openFailure_ set when the folder cannot be listed.
  bool ScanOldPartsLocked();
  void ForgetOldPartLocked(const std::string& name);
  void RemoveOldPartLocked(const TOldPart& part);
  void KeepTotalLocked();

  void CloseLocked() noexcept;
  bool EnsureOpenLocked(const TKIVOLogRecord& r, std::size_t lineSize);
  bool OpenFolderLocked();
  bool OpenPartLocked(int part);
  std::string PartNameLocked(int part) const;
  void FlushLocked() noexcept;
  // Counts lines lost to `reason`, the first of them logged at `since`.
  void LoseLocked(std::uint64_t lines, std::chrono::system_clock::time_point since,
                  const std::string& reason) noexcept;
  std::filesystem::path ResolvedFolderLocked() const;
  std::string ResolvedNameLocked() const;
  void FlusherLoop();

  std::atomic<bool> active_{false};
  std::atomic<std::uint64_t> lost_{0};

  mutable std::mutex mu_;
  std::string folder_;
  std::string fileName_;
  bool perDay_ = true;
  std::int64_t maxSize_ = 0;
  int maxParts_ = 0;
  std::int64_t maxTotal_ = 0;
  std::deque<TOldPart> oldParts_;  // sorted oldest first
  std::int64_t oldTotal_ = 0;

  int dirFd_ = -1;  // the folder of the open file
  int fd_ = -1;
  std::string date_;  // date of the open file
  int part_ = 0;
  std::int64_t size_ = 0;  // bytes in the open part, buffered ones included
  std::filesystem::path current_;
  std::string buffer_;
  std::vector<TBufferedLine> buffered_;
  std::string line_;
  std::chrono::steady_clock::time_point nextOpenAttempt_{};
  std::string openFailure_;  // why the last open failed

  // Lines lost and not yet told in the log, since when, and why.
  std::uint64_t untoldLost_ = 0;
  std::chrono::system_clock::time_point lostSince_{};
  std::string lostReason_;
  bool failureTold_ = false;  // on standard error, for the loss not yet told in the log
  // The first buffered line is the loss notice, telling this many lost lines.
  bool noticeBuffered_ = false;
  std::uint64_t noticeCount_ = 0;

  std::condition_variable flushCv_;
  bool stop_ = false;
  std::thread flusher_;
};

}  // namespace kivo::foundation

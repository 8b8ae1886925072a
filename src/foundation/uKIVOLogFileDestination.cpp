#include "foundation/uKIVOLogFileDestination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "platform/FolderListing.h"
#include "platform/FolderTrust.h"
#include "platform/SystemCall.h"

namespace kivo::foundation {

namespace {

constexpr std::size_t kFlushAt = 32 * 1024;
constexpr auto kFlushInterval = std::chrono::milliseconds(200);
constexpr auto kReopenDelay = std::chrono::seconds(1);

std::string DateOf(std::chrono::system_clock::time_point t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  char buf[16];
  const auto n = strftime(buf, sizeof buf, "%Y-%m-%d", &tmv);
  return std::string(buf, n);
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// Writes the whole buffer; the bytes that went out (all of them, or fewer when write failed,
// with its errno in `error`).
std::size_t WriteOut(int fd, const char* data, std::size_t n, int& error) {
  std::size_t done = 0;
  error = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (w == 0) {
      error = EIO;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  return done;
}

// The running program's file, which no log setting may make a log part of.
const struct stat& ProgramFile() {
  static const struct stat st = [] {
    struct stat s {};
    if (::stat("/proc/self/exe", &s) != 0) s = {};
    return s;
  }();
  return st;
}

// Whether a file is one this destination may have made: a regular file of this process's user
// with a single link and no execute bit (parts are made 0640), and not the running program.
bool IsOwnPart(const struct stat& st) {
  const struct stat& program = ProgramFile();
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 &&
         !(st.st_ino == program.st_ino && st.st_dev == program.st_dev);
}

std::string ProgramName() {
  const auto exe = ExecutablePath().filename().string();
  return exe.empty() ? std::string("log") : exe;
}

bool IsDate(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// A part number as PartPath writes it: 1 or more, no leading zero.
bool ParsePartNumber(std::string_view s, int& part) {
  if (s.empty() || s.size() > 9 || s[0] == '0') return false;
  part = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    part = part * 10 + (c - '0');
  }
  return true;
}

// Whether `name` is one of the names PartPath gives the parts of `fileName` (with or without a
// date); its date and part when it is.
bool ParsePartName(std::string_view name, const std::filesystem::path& fileName, std::string& date,
                   int& part) {
  const std::string stem = fileName.stem().string();
  const std::string ext = fileName.extension().string();
  if (name.size() < stem.size() + ext.size() || name.substr(0, stem.size()) != stem ||
      name.substr(name.size() - ext.size()) != ext)
    return false;
  std::string_view middle = name.substr(stem.size(), name.size() - stem.size() - ext.size());
  date.clear();
  part = 0;
  if (middle.empty()) return true;
  if (middle[0] != '_') return false;
  middle.remove_prefix(1);
  if (IsDate(middle.substr(0, 10))) {
    date = std::string(middle.substr(0, 10));
    middle.remove_prefix(10);
    if (middle.empty()) return true;
    if (middle[0] != '_') return false;
    middle.remove_prefix(1);
  }
  return ParsePartNumber(middle, part);
}

bool Urgent(TLogMsgType t) {
  return t == TLogMsgType::Warning || t == TLogMsgType::Error || t == TLogMsgType::Exception;
}

}  // namespace

TKIVOLogFileDestination::TKIVOLogFileDestination() : flusher_([this] { FlusherLoop(); }) {}

TKIVOLogFileDestination::~TKIVOLogFileDestination() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  flushCv_.notify_all();
  flusher_.join();
  std::lock_guard lk(mu_);
  CloseLocked();
}

void TKIVOLogFileDestination::SetActive(bool on) {
  std::lock_guard lk(mu_);
  active_.store(on, std::memory_order_relaxed);
  if (!on) CloseLocked();
}

std::string TKIVOLogFileDestination::FilePath() const {
  std::lock_guard lk(mu_);
  return folder_;
}
void TKIVOLogFileDestination::SetFilePath(std::string folder) {
  std::lock_guard lk(mu_);
  CloseLocked();
  folder_ = std::move(folder);
}
std::string TKIVOLogFileDestination::FileName() const {
  std::lock_guard lk(mu_);
  return fileName_;
}
void TKIVOLogFileDestination::SetFileName(std::string name) {
  std::lock_guard lk(mu_);
  CloseLocked();
  fileName_ = std::move(name);
}
bool TKIVOLogFileDestination::FilePerDay() const {
  std::lock_guard lk(mu_);
  return perDay_;
}
void TKIVOLogFileDestination::SetFilePerDay(bool on) {
  std::lock_guard lk(mu_);
  CloseLocked();
  perDay_ = on;
}
std::int64_t TKIVOLogFileDestination::MaxSize() const {
  std::lock_guard lk(mu_);
  return maxSize_;
}
void TKIVOLogFileDestination::SetMaxSize(std::int64_t bytes) {
  std::lock_guard lk(mu_);
  CloseLocked();
  maxSize_ = bytes < 0 ? 0 : bytes;
}
int TKIVOLogFileDestination::MaxParts() const {
  std::lock_guard lk(mu_);
  return maxParts_;
}
void TKIVOLogFileDestination::SetMaxParts(int parts) {
  std::lock_guard lk(mu_);
  CloseLocked();
  maxParts_ = parts < 0 ? 0 : parts;
}
std::int64_t TKIVOLogFileDestination::MaxTotalSize() const {
  std::lock_guard lk(mu_);
  return maxTotal_;
}
void TKIVOLogFileDestination::SetMaxTotalSize(std::int64_t bytes) {
  std::lock_guard lk(mu_);
  CloseLocked();
  maxTotal_ = bytes < 0 ? 0 : bytes;
}

std::filesystem::path TKIVOLogFileDestination::CurrentFile() const {
  std::lock_guard lk(mu_);
  return current_;
}

std::filesystem::path TKIVOLogFileDestination::PartPath(const std::filesystem::path& folder,
                                                        const std::string& fileName,
                                                        const std::string& date, int part) {
  const std::filesystem::path name(fileName);
  std::string stem = name.stem().string();
  if (!date.empty()) stem += "_" + date;
  if (part > 0) stem += "_" + std::to_string(part);
  return folder / (stem + name.extension().string());
}

std::filesystem::path TKIVOLogFileDestination::ResolvedFolderLocked() const {
  if (!folder_.empty()) return folder_;
  return ExecutablePath().parent_path();
}

std::string TKIVOLogFileDestination::ResolvedNameLocked() const {
  if (!fileName_.empty()) return fileName_;
  return ProgramName() + ".log";
}

void TKIVOLogFileDestination::Write(const TKIVOLogRecord& r) noexcept {
  try {
    std::lock_guard lk(mu_);
    if (!active_.load(std::memory_order_relaxed)) return;
    line_.clear();
    // Lines were lost and writing goes on: the next batch begins with the count.
    std::size_t noticeSize = 0;
    if (untoldLost_ > 0 && buffer_.empty()) {
      TKIVOLogRecord notice = r;
      notice.Type = TLogMsgType::Warning;
      notice.Depth = 0;
      const std::string text = fmt::format("{} log lines were lost since {}: {}", untoldLost_,
                                           foundation::FormatTime(lostSince_), lostReason_);
      notice.Text = text;
      foundation::AppendFileLine(notice, line_);
      noticeSize = line_.size();
    }
    foundation::AppendFileLine(r, line_);
    if (!EnsureOpenLocked(r, line_.size())) {
      LoseLocked(1, r.Time, openFailure_);
      return;
    }
    if (noticeSize > 0) {
      noticeBuffered_ = true;
      noticeCount_ = untoldLost_;
      buffer_.append(line_, 0, noticeSize);
      buffered_.push_back({buffer_.size(), r.Time});
    }
    const bool wasEmpty = buffer_.empty();
    buffer_.append(line_, noticeSize);
    buffered_.push_back({buffer_.size(), r.Time});
    size_ += static_cast<std::int64_t>(line_.size());
    if (maxTotal_ > 0 && oldTotal_ + size_ > maxTotal_) KeepTotalLocked();
    if (buffer_.size() >= kFlushAt || Urgent(r.Type))
      FlushLocked();
    else if (wasEmpty)
      flushCv_.notify_one();  // the writer thread sleeps until there is something to write
  } catch (...) {
    lost_.fetch_add(1);
  }
}

std::string TKIVOLogFileDestination::PartNameLocked(int part) const {
  return PartPath({}, ResolvedNameLocked(), date_, part).string();
}

bool TKIVOLogFileDestination::OpenFolderLocked() {
  if (dirFd_ >= 0) return true;
  const auto folder = ResolvedFolderLocked();
  // Judged as the service state folder and the lock folder are (platform/FolderTrust.h), and made
  // one folder at a time when missing: the writer deletes old parts in it, so a folder that
  // others could change, or a link of another user's on its way, is refused with its reason.
  try {
    dirFd_ = platform::OpenOrMakeTrustedFolder(folder.empty() ? std::filesystem::path(".") : folder,
                                               "Refusing the log folder", 0755)
                 .Release();
  } catch (const std::exception& e) {
    openFailure_ = e.what();
    return false;
  }
  return true;
}

bool TKIVOLogFileDestination::EnsureOpenLocked(const TKIVOLogRecord& r, std::size_t lineSize) {
  const std::string date = perDay_ ? DateOf(r.Time) : std::string();
  if (fd_ >= 0 && date != date_) CloseLocked();
  if (fd_ < 0) {
    if (std::chrono::steady_clock::now() < nextOpenAttempt_) return false;
    date_ = date;
    // Continue in the date's last part when the program starts again on the same date.
    bool opened = OpenFolderLocked();
    if (opened) {
      const auto part = HighestPartLocked();
      opened = part && OpenPartLocked(*part);
    }
    // Old parts that cannot be told (a folder that cannot be listed) stop the writing as a
    // failed open does, rather than go uncounted.
    if (opened && !ScanOldPartsLocked()) {
      ::close(fd_);
      fd_ = -1;
      opened = false;
    }
    if (!opened) {
      nextOpenAttempt_ = std::chrono::steady_clock::now() + kReopenDelay;
      return false;
    }
  }
  if (maxSize_ > 0 && size_ > 0 && size_ + static_cast<std::int64_t>(lineSize) > maxSize_) {
    FlushLocked();
    ::close(fd_);
    fd_ = -1;
    struct stat st {};
    const bool closedIsOwn =
        ::fstatat(dirFd_, current_.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    TOldPart closed{date_, part_, current_.filename().string(), st.st_dev, st.st_ino, size_};
    if (!OpenPartLocked(part_ + 1)) {
      nextOpenAttempt_ = std::chrono::steady_clock::now() + kReopenDelay;
      return false;
    }
    if (maxTotal_ > 0 && closedIsOwn) {
      oldTotal_ += closed.Size;
      oldParts_.push_back(std::move(closed));  // the newest of the old ones
    }
    if (maxParts_ > 0 && part_ - maxParts_ >= 0) {
      const std::string old = PartNameLocked(part_ - maxParts_);
      struct stat ost {};
      if (::fstatat(dirFd_, old.c_str(), &ost, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnPart(ost))
        ::unlinkat(dirFd_, old.c_str(), 0);
      ForgetOldPartLocked(old);
    }
  }
  return true;
}

bool TKIVOLogFileDestination::OpenPartLocked(int part) {
  // A part's name that something else holds (a link, another user's file, a hard link, the
  // program itself) is passed over, a bounded number of times.
  constexpr int kMaxPassedOver = 16;
  for (int passed = 0; passed <= kMaxPassedOver; ++passed, ++part) {
    const std::string name = PartNameLocked(part);
    struct stat st {};
    if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !IsOwnPart(st)) continue;
    // Not following a link, and never waiting on a pipe someone put in the name's place.
    const int fd =
        ::openat(dirFd_, name.c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (const int error = platform::CallError(fd)) {
      if (error == ELOOP || error == ENXIO || error == ETXTBSY || error == EISDIR) continue;
      openFailure_ = fmt::format("cannot open {}: {}", (ResolvedFolderLocked() / name).string(),
                                 platform::ErrorText(error));
      return false;
    }
    if (::fstat(fd, &st) != 0 || !IsOwnPart(st)) {
      ::close(fd);
      continue;
    }
    size_ = static_cast<std::int64_t>(st.st_size);
    fd_ = fd;
    part_ = part;
    current_ = ResolvedFolderLocked() / name;
    return true;
  }
  openFailure_ = fmt::format(
      "cannot open a log file in {}: the names of the next {} parts are "
      "taken by files that are not this program's log",
      ResolvedFolderLocked().string(), kMaxPassedOver + 1);
  return false;
}

std::optional<int> TKIVOLogFileDestination::HighestPartLocked() {
  // The highest, not the first gap: the limits remove a date's parts from its first, and a start
  // that went back to part 0 would have them remove the newest lines while the oldest stay.
  std::vector<platform::TFolderEntry> entries;
  if (const int error = platform::ReadFolderEntries(dirFd_, entries)) {
    openFailure_ = fmt::format("cannot list the log folder {}: {}", ResolvedFolderLocked().string(),
                               platform::ErrorText(error));
    return std::nullopt;
  }
  const std::filesystem::path name(ResolvedNameLocked());
  int highest = 0;
  for (const auto& e : entries) {
    std::string date;
    int part = 0;
    if (!ParsePartName(e.Name, name, date, part) || date != date_ || part <= highest) continue;
    struct stat st {};
    if (::fstatat(dirFd_, e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnPart(st))
      highest = part;
  }
  return highest;
}

bool TKIVOLogFileDestination::ScanOldPartsLocked() {
  oldParts_.clear();
  oldTotal_ = 0;
  if (maxTotal_ <= 0 || dirFd_ < 0) return true;
  std::vector<platform::TFolderEntry> entries;
  if (const int error = platform::ReadFolderEntries(dirFd_, entries)) {
    openFailure_ = fmt::format("cannot list the log folder {}: {}", ResolvedFolderLocked().string(),
                               platform::ErrorText(error));
    return false;
  }
  const std::filesystem::path name(ResolvedNameLocked());
  const std::string currentName = current_.filename().string();
  for (auto& e : entries) {
    TOldPart p;
    p.Name = std::move(e.Name);
    if (p.Name == currentName || !ParsePartName(p.Name, name, p.Date, p.Part)) continue;
    // With one file per date the writer makes only dated names, without it only undated ones.
    if (p.Date.empty() == perDay_) continue;
    struct stat st {};
    if (::fstatat(dirFd_, p.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsOwnPart(st))
      continue;
    p.Device = st.st_dev;
    p.Inode = st.st_ino;
    p.Size = static_cast<std::int64_t>(st.st_size);
    oldTotal_ += p.Size;
    oldParts_.push_back(std::move(p));
  }
  std::sort(oldParts_.begin(), oldParts_.end(), [](const TOldPart& a, const TOldPart& b) {
    return std::tie(a.Date, a.Part) < std::tie(b.Date, b.Part);
  });
  return true;
}

void TKIVOLogFileDestination::ForgetOldPartLocked(const std::string& name) {
  for (auto it = oldParts_.begin(); it != oldParts_.end(); ++it)
    if (it->Name == name) {
      oldTotal_ -= it->Size;
      oldParts_.erase(it);
      return;
    }
}

void TKIVOLogFileDestination::RemoveOldPartLocked(const TOldPart& part) {
  // Only the file that was counted, and only while it is still one of ours.
  struct stat st {};
  if (dirFd_ >= 0 && ::fstatat(dirFd_, part.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      IsOwnPart(st) && st.st_dev == part.Device && st.st_ino == part.Inode)
    ::unlinkat(dirFd_, part.Name.c_str(), 0);
}

void TKIVOLogFileDestination::KeepTotalLocked() {
  while (!oldParts_.empty() && oldTotal_ + size_ > maxTotal_) {
    RemoveOldPartLocked(oldParts_.front());
    oldTotal_ -= oldParts_.front().Size;
    oldParts_.pop_front();
  }
}

void TKIVOLogFileDestination::FlushLocked() noexcept {
  if (buffer_.empty()) return;
  int error = EBADF;
  const std::size_t done = fd_ >= 0 ? WriteOut(fd_, buffer_.data(), buffer_.size(), error) : 0;
  if (done == buffer_.size()) {
    if (noticeBuffered_) untoldLost_ -= noticeCount_;
    if (untoldLost_ == 0) failureTold_ = false;
  } else {
    // A line goes out whole or not at all: what a full disk cut off is taken back.
    std::size_t whole = 0, lines = 0;
    while (lines < buffered_.size() && buffered_[lines].End <= done) whole = buffered_[lines++].End;
    if (fd_ >= 0) {
      off_t end = ::lseek(fd_, 0, SEEK_END);
      // Giving space back needs none: only an I/O error of the disk could keep the cut line.
      if (done > whole && end >= 0 && ::ftruncate(fd_, end - static_cast<off_t>(done - whole)) == 0)
        end -= static_cast<off_t>(done - whole);
      if (end >= 0) size_ = static_cast<std::int64_t>(end);
    }
    std::size_t first = lines;
    if (noticeBuffered_) {
      if (lines > 0)
        untoldLost_ -= noticeCount_;
      else
        first = 1;  // the notice itself is not a lost line: a new one is made
    }
    const std::string reason =
        fd_ >= 0 ? fmt::format("cannot write {}: {}", current_.string(), platform::ErrorText(error))
                 : std::string("the log file is not open");
    if (first < buffered_.size())
      LoseLocked(buffered_.size() - first, buffered_[first].Time, reason);
  }
  buffer_.clear();
  buffered_.clear();
  noticeBuffered_ = false;
  noticeCount_ = 0;
}

void TKIVOLogFileDestination::LoseLocked(std::uint64_t lines,
                                         std::chrono::system_clock::time_point since,
                                         const std::string& reason) noexcept {
  if (lines == 0) return;
  lost_.fetch_add(lines);
  if (untoldLost_ == 0) lostSince_ = since;
  untoldLost_ += lines;
  try {
    lostReason_ = reason;
  } catch (...) {
  }
  if (failureTold_) return;
  failureTold_ = true;
  // Once for each loss, on the program's standard error (a service's output).
  try {
    const std::string line = fmt::format(
        "{}: file logging failed: {}; lines are lost until it can write again, then "
        "the log says how many\n",
        ProgramName(), reason);
    int error = 0;
    WriteOut(STDERR_FILENO, line.data(), line.size(), error);
  } catch (...) {
  }
}

void TKIVOLogFileDestination::CloseLocked() noexcept {
  FlushLocked();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
  size_ = 0;
  nextOpenAttempt_ = {};
}

void TKIVOLogFileDestination::Flush() noexcept {
  std::lock_guard lk(mu_);
  FlushLocked();
}

void TKIVOLogFileDestination::TryFlush() noexcept {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (lk.owns_lock()) FlushLocked();
}

void TKIVOLogFileDestination::FlusherLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Asleep until a line is buffered (never, while logging is off), then the interval, in
    // which more lines may join it.
    flushCv_.wait(lk, [this] { return stop_ || !buffer_.empty(); });
    if (stop_) return;
    flushCv_.wait_for(lk, kFlushInterval, [this] { return stop_; });
    FlushLocked();
  }
}

}  // namespace kivo::foundation

#include "foundation/uKIVOLogFileDestination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <tuple>

namespace kivo {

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

bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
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
  const auto exe = ExecutablePath().filename().string();
  return (exe.empty() ? std::string("log") : exe) + ".log";
}

void TKIVOLogFileDestination::Write(const TKIVOLogRecord& r) noexcept {
  try {
    std::lock_guard lk(mu_);
    if (!active_.load(std::memory_order_relaxed)) return;
    line_.clear();
    kivo::logging::AppendFileLine(r, line_);
    if (!EnsureOpenLocked(r, line_.size())) {
      lost_.fetch_add(1);
      return;
    }
    const bool wasEmpty = buffer_.empty();
    buffer_.append(line_);
    ++bufferedLines_;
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

bool TKIVOLogFileDestination::EnsureOpenLocked(const TKIVOLogRecord& r, std::size_t lineSize) {
  const std::string date = perDay_ ? DateOf(r.Time) : std::string();
  if (fd_ >= 0 && date != date_) CloseLocked();
  if (fd_ < 0) {
    if (std::chrono::steady_clock::now() < nextOpenAttempt_) return false;
    date_ = date;
    // Continue in the date's last part when the program starts again on the same date.
    const auto folder = ResolvedFolderLocked();
    const auto name = ResolvedNameLocked();
    int part = 0;
    std::error_code ec;
    while (std::filesystem::exists(PartPath(folder, name, date_, part + 1), ec)) ++part;
    if (!OpenPartLocked(part)) {
      nextOpenAttempt_ = std::chrono::steady_clock::now() + kReopenDelay;
      return false;
    }
    ScanOldPartsLocked();
  }
  if (maxSize_ > 0 && size_ > 0 && size_ + static_cast<std::int64_t>(lineSize) > maxSize_) {
    FlushLocked();
    ::close(fd_);
    fd_ = -1;
    TOldPart closed{date_, part_, current_, size_};
    if (!OpenPartLocked(part_ + 1)) {
      nextOpenAttempt_ = std::chrono::steady_clock::now() + kReopenDelay;
      return false;
    }
    if (maxTotal_ > 0) {
      oldTotal_ += closed.Size;
      oldParts_.push_back(std::move(closed));  // the newest of the old ones
    }
    if (maxParts_ > 0 && part_ - maxParts_ >= 0) {
      std::error_code ec;
      const auto old =
          PartPath(ResolvedFolderLocked(), ResolvedNameLocked(), date_, part_ - maxParts_);
      std::filesystem::remove(old, ec);
      ForgetOldPartLocked(old);
    }
  }
  return true;
}

bool TKIVOLogFileDestination::OpenPartLocked(int part) {
  const auto folder = ResolvedFolderLocked();
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  const auto path = PartPath(folder, ResolvedNameLocked(), date_, part);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  fd_ = fd;
  part_ = part;
  current_ = path;
  return true;
}

void TKIVOLogFileDestination::ScanOldPartsLocked() {
  oldParts_.clear();
  oldTotal_ = 0;
  if (maxTotal_ <= 0) return;
  const std::filesystem::path name(ResolvedNameLocked());
  std::error_code ec;
  std::filesystem::directory_iterator it(ResolvedFolderLocked(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Links are not followed: only the program's own files are counted and deleted.
    if (!std::filesystem::is_regular_file(it->symlink_status(sec))) continue;
    TOldPart p;
    if (!ParsePartName(it->path().filename().string(), name, p.Date, p.Part)) continue;
    if (it->path() == current_) continue;
    const auto size = it->file_size(sec);
    if (sec) continue;
    p.Path = it->path();
    p.Size = static_cast<std::int64_t>(size);
    oldTotal_ += p.Size;
    oldParts_.push_back(std::move(p));
  }
  std::sort(oldParts_.begin(), oldParts_.end(), [](const TOldPart& a, const TOldPart& b) {
    return std::tie(a.Date, a.Part) < std::tie(b.Date, b.Part);
  });
}

void TKIVOLogFileDestination::ForgetOldPartLocked(const std::filesystem::path& path) {
  for (auto it = oldParts_.begin(); it != oldParts_.end(); ++it)
    if (it->Path == path) {
      oldTotal_ -= it->Size;
      oldParts_.erase(it);
      return;
    }
}

void TKIVOLogFileDestination::KeepTotalLocked() {
  while (!oldParts_.empty() && oldTotal_ + size_ > maxTotal_) {
    std::error_code ec;
    std::filesystem::remove(oldParts_.front().Path, ec);
    oldTotal_ -= oldParts_.front().Size;
    oldParts_.pop_front();
  }
}

void TKIVOLogFileDestination::FlushLocked() noexcept {
  if (buffer_.empty()) return;
  if (fd_ < 0 || !WriteAll(fd_, buffer_.data(), buffer_.size())) lost_.fetch_add(bufferedLines_);
  buffer_.clear();
  bufferedLines_ = 0;
}

void TKIVOLogFileDestination::CloseLocked() noexcept {
  FlushLocked();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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

}  // namespace kivo

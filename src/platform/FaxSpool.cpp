#include "platform/FaxSpool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace kivo::fax {
namespace fs = std::filesystem;

namespace {

using TCode = EFaxServiceError::TCode;

[[noreturn]] void RaiseIo(const std::string& what, const fs::path& path, int err = errno) {
  throw EFaxServiceError(
      TCode::Io, fmt::format("Fax spool: {} \"{}\": {}", what, path.string(), std::strerror(err)));
}

std::string ReadWhole(const fs::path& path, bool* missing) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (missing) *missing = (errno == ENOENT) || !fs::exists(path);
    if (missing && *missing) return {};
    RaiseIo("cannot read", path);
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (missing) *missing = false;
  return s.str();
}

// A unique temporary name beside the target, so the rename stays on one file system.
fs::path TempBeside(const fs::path& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return target.parent_path() / fmt::format(".{}.{:016x}.tmp", target.filename().string(), rng());
}

void WriteFileSynced(const fs::path& path, const char* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) RaiseIo("cannot create", path);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      RaiseIo("cannot write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    RaiseIo("cannot sync", path, err);
  }
  ::close(fd);
}

void RenameInto(const fs::path& tmp, const fs::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    RaiseIo("cannot rename into", target, err);
  }
}

const char* LevelText(TFaxApiLevel level) {
  return level == TFaxApiLevel::Accounts ? "accounts" : "machine";
}

TRecord ConfigRecord(const TSpoolConfig& config) {
  TRecord r;
  r["level"] = LevelText(config.Level);
  r["default-account"] = config.DefaultAccount;
  r["retries"] = std::to_string(config.Retries);
  r["line"] = config.LineOn ? "on" : "off";
  r["paused"] = config.Paused ? "1" : "0";
  return r;
}

}  // namespace

std::string RecordText(const TRecord& record) {
  std::string out;
  for (const auto& [key, value] : record) {
    out += key;
    out += '=';
    for (char c : value) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += c;
      }
    }
    out += '\n';
  }
  return out;
}

TRecord ParseRecord(const std::string& text) {
  TRecord record;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;  // not a record line: ignored
    std::string value;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        char n = line[++i];
        value += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
      } else if (c != '\r') {
        value += c;
      }
    }
    record[std::string(line.substr(0, eq))] = std::move(value);
  }
  return record;
}

std::int64_t RecordInt(const TRecord& record, const std::string& key, std::int64_t fallback) {
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  std::int64_t v = 0;
  const char* b = it->second.data();
  const char* e = b + it->second.size();
  auto [p, ec] = std::from_chars(b, e, v);
  return (ec == std::errc() && p == e) ? v : fallback;
}

TFaxSpool::TFaxSpool(fs::path root) : root_(std::move(root)) {
  if (!IsInstalled(root_))
    throw EFaxServiceError(TCode::Unavailable,
                           fmt::format("No fax service: no spool at \"{}\"", root_.string()));
}

bool TFaxSpool::IsInstalled(const fs::path& root) {
  std::error_code ec;
  return fs::is_regular_file(root / "service.conf", ec);
}

bool TFaxSpool::ValidAccountName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@';
  });
}

void TFaxSpool::Install(const fs::path& root, const TSpoolConfig& config, bool replace) {
  if (!ValidAccountName(config.DefaultAccount))
    throw EFaxServiceError(
        TCode::InvalidArgument,
        fmt::format("Not a valid fax account name: \"{}\"", config.DefaultAccount));
  std::error_code ec;
  for (const char* sub :
       {"outqueue", "inqueue", "inbox", "machine/inarchive", "machine/outarchive", "accounts"}) {
    fs::create_directories(root / sub, ec);
    if (ec) RaiseIo("cannot create", root / sub, ec.value());
  }
  // Faxes are patients' documents: the spool is for the fax service and its group only.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace, ec);
  if (ec) RaiseIo("cannot restrict", root, ec.value());
  {
    std::ofstream touch(root / ".lock", std::ios::app);
    if (!touch) RaiseIo("cannot create", root / ".lock");
  }
  if (!IsInstalled(root) || replace) {
    TLock lock(root / ".lock");
    WriteRecord(root / "service.conf", ConfigRecord(config));
  }
  TFaxSpool spool(root);
  spool.AddAccount(spool.ReadConfig().DefaultAccount);
}

fs::path TFaxSpool::MachineArchiveDir(TArchiveKind kind) const {
  return root_ / "machine" / (kind == TArchiveKind::Incoming ? "inarchive" : "outarchive");
}

fs::path TFaxSpool::AccountArchiveDir(const std::string& account, TArchiveKind kind) const {
  KIVO_ASSERT(ValidAccountName(account), "Fax account name not checked");
  return AccountsDir() / account / (kind == TArchiveKind::Incoming ? "inarchive" : "outarchive");
}

fs::path TFaxSpool::ArchiveDirFor(const std::string& account, TArchiveKind kind) const {
  TSpoolConfig config = ReadConfig();
  if (config.Level == TFaxApiLevel::MachineWide) return MachineArchiveDir(kind);
  std::string name = ValidAccountName(account) ? account : config.DefaultAccount;
  fs::path dir = AccountArchiveDir(name, kind);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) dir = AccountArchiveDir(config.DefaultAccount, kind);
  return dir;
}

std::vector<fs::path> TFaxSpool::AllArchiveDirs(TArchiveKind kind) const {
  if (ReadConfig().Level == TFaxApiLevel::MachineWide) return {MachineArchiveDir(kind)};
  std::vector<fs::path> dirs;
  for (const auto& account : Accounts()) dirs.push_back(AccountArchiveDir(account, kind));
  return dirs;
}

TSpoolConfig TFaxSpool::ReadConfig() const {
  bool missing = false;
  TRecord r = ParseRecord(ReadWhole(root_ / "service.conf", &missing));
  if (missing)
    throw EFaxServiceError(TCode::Unavailable,
                           fmt::format("No fax service: no spool at \"{}\"", root_.string()));
  TSpoolConfig c;
  if (r["level"] == "machine") c.Level = TFaxApiLevel::MachineWide;
  if (ValidAccountName(r["default-account"])) c.DefaultAccount = r["default-account"];
  c.Retries = static_cast<int>(std::clamp<std::int64_t>(RecordInt(r, "retries", 0), 0, 99));
  c.LineOn = r["line"] != "off";
  c.Paused = r["paused"] == "1";
  return c;
}

void TFaxSpool::WriteConfig(const TSpoolConfig& config) {
  auto lock = Lock();
  WriteRecord(root_ / "service.conf", ConfigRecord(config));
}

std::vector<std::string> TFaxSpool::Accounts() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(AccountsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (ValidAccountName(name) && it->is_directory(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void TFaxSpool::AddAccount(const std::string& name) {
  if (!ValidAccountName(name))
    throw EFaxServiceError(TCode::InvalidArgument,
                           fmt::format("Not a valid fax account name: \"{}\"", name));
  std::error_code ec;
  for (auto kind : {TArchiveKind::Incoming, TArchiveKind::Outgoing}) {
    fs::create_directories(AccountArchiveDir(name, kind), ec);
    if (ec) RaiseIo("cannot create", AccountArchiveDir(name, kind), ec.value());
  }
}

TFaxSpool::TLock::TLock(const fs::path& lockFile) {
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) RaiseIo("cannot open lock", lockFile);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    RaiseIo("cannot lock", lockFile, err);
  }
}

TFaxSpool::TLock::~TLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

std::string TFaxSpool::NextId() {
  bool missing = false;
  std::string text = ReadWhole(root_ / "seq", &missing);
  std::uint64_t last = 0;
  if (!missing) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      auto trimmed = text.substr(first);
      std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), last);
    }
  }
  // Never reuse an ID still in the spool, even after seq was lost or set back.
  for (const fs::path& dir : {OutQueueDir(), InQueueDir()}) {
    for (const auto& e : List(dir, ".job")) {
      std::uint64_t v = 0;
      std::from_chars(e.Id.data(), e.Id.data() + e.Id.size(), v, 16);
      last = std::max(last, v);
    }
  }
  ++last;
  std::string out = std::to_string(last) + "\n";
  fs::path tmp = TempBeside(root_ / "seq");
  WriteFileSynced(tmp, out.data(), out.size());
  RenameInto(tmp, root_ / "seq");
  return fmt::format("{:016X}", last);
}

std::vector<TSpoolEntry> TFaxSpool::List(const fs::path& dir, const std::string& ext) {
  std::vector<TSpoolEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.empty() || name[0] == '.' || p.extension() != ext) continue;
    entries.push_back({p.stem().string(), p});
  }
  std::sort(entries.begin(), entries.end(),
            [](const TSpoolEntry& a, const TSpoolEntry& b) { return a.Id < b.Id; });
  return entries;
}

std::optional<TRecord> TFaxSpool::ReadRecord(const fs::path& path) {
  bool missing = false;
  std::string text = ReadWhole(path, &missing);
  if (missing) return std::nullopt;
  return ParseRecord(text);
}

void TFaxSpool::WriteRecord(const fs::path& path, const TRecord& record) {
  std::string text = RecordText(record);
  fs::path tmp = TempBeside(path);
  WriteFileSynced(tmp, text.data(), text.size());
  RenameInto(tmp, path);
}

void TFaxSpool::CopyFileAtomic(const fs::path& from, const fs::path& to) {
  fs::path tmp = TempBeside(to);
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw EFaxServiceError(
        fs::exists(from) ? TCode::Io : TCode::NotFound,
        fmt::format("Fax spool: cannot copy \"{}\" to \"{}\"", from.string(), to.string()));
  }
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  RenameInto(tmp, to);
}

void TFaxSpool::RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) RaiseIo("cannot remove", path);
}

}  // namespace kivo::fax

/*
 * Implements the file-backed registry declared in Registry.h. TRegistry resolves key paths against
 * its open key, and each query calls ReadHive, which loads and parses the whole hive file afresh.
 * Each change goes through ModifyLocked: it takes the hive's lock, reloads the file, lets a
 * callback edit the parsed Hive, and rewrites the file only when the callback reports a change.
 * The registry folder and the lock limit are process-wide settings, guarded by a mutex and an
 * atomic. TRegistry itself holds only the root, the access mode and the open key's path, so every
 * call sees the file as it is at that moment.
 */
#include "platform/Registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "platform/AtomicFile.h"
#include "platform/LockFile.h"
#include "platform/PathLook.h"
#include "platform/SystemCall.h"
#include "platform/WholeFile.h"

namespace kivo::platform {

namespace {

// Guards gConfiguredDir, which SetRegistryDirectory writes and RegistryDirectory reads from any
// thread.
std::mutex gDirMutex;
// Empty means no folder was set, so RegistryDirectory falls back to its default.
std::filesystem::path gConfiguredDir;

// Owns one descriptor and closes it when it leaves scope, so the folder descriptor in ModifyLocked
// is closed on every throw path too. Copying is deleted so that no descriptor is closed twice.
class Fd {
 public:
  // The default of -1 owns nothing, and the destructor then closes nothing.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The registry file read whole (WholeFile.h); false when it does not exist (ENOENT, or ENOTDIR:
// a file stands where its folder should be). Only a regular file of the folder's owner or root,
// of at most kRegistryFileLimit bytes, is read: a link, a FIFO or a device in its place, another
// user's file or a huge one is refused, and so is a read that fails part-way.
bool ReadWhole(const std::filesystem::path& file, std::string& out) {
  // Only the catch blocks below call this; it turns a refusal or errno into the one message format
  // used for read failures.
  const auto failed = [&file](const std::string& why) {
    return ERegistryException(fmt::format("Cannot read registry file {}: {}", file.string(), why));
  };
  try {
    // The folder is looked at first so that a missing folder answers false (an empty hive) before
    // any file is opened. Its owner's uid is the owner the hive file itself must have.
    const auto folder = LookAt(file.parent_path(), "the registry folder",
                               {.Follow = true, .NotAFolderOnTheWayIsAbsence = true});
    if (!folder) return false;
    // An empty optional means the file is not there, which LoadHive turns into an empty hive
    // rather than an error.
    auto text = ReadOwnFileIfThere(file, "Cannot read the registry file",
                                   {.MaxBytes = kRegistryFileLimit,
                                    .Owner = folder->st_uid,
                                    .RootMayOwn = true,
                                    .OnlyOwnerWrites = false});
    if (!text) return false;
    out = std::move(*text);
    return true;
  } catch (const EFileRefused& e) {
    throw failed(e.Reason());
  } catch (const ESystemCallFailed& e) {
    // ENOTDIR raised while opening the file counts as absence, matching the folder check above.
    if (e.Errno() == ENOTDIR) return false;
    throw failed(ErrorText(e.Errno()));
  }
}

// A missing file gives an empty hive named after the root, so reading a hive that was never
// written shows no keys instead of failing. Parse errors from Hive::Parse pass through as
// ERegistryException.
Hive LoadHive(HKEY root, const std::filesystem::path& file) {
  std::string bytes;
  if (!ReadWhole(file, bytes)) return Hive(HiveName(root));
  return Hive::Parse(bytes, HiveName(root), file.string());
}

// Reads, changes and writes the hive under the hive's lock, `change` answering whether it changed
// anything. The lock file belongs to the owner of the registry folder, mode 0600
// (platform/LockFile.h): that user and root, the two who can write the folder, can open it, and
// no one else can hold it; one that others could open (as older versions made it, or a reader
// could) is replaced unless root or the folder's owner holds it. The lock is waited for at most
// RegistryLockLimit(): a change holds it for milliseconds, and one held past it fails the change
// with ERegistryException naming the lock and its holders.
void ModifyLocked(HKEY root, const std::function<bool(Hive&)>& change) {
  const auto file = HiveFilePath(root);
  const auto folderPath = file.parent_path();
  const std::string name = file.filename().string() + ".lock";
  std::error_code ec;
  // The folder must exist before the lock file can be made in it; an existing folder is no error
  // for create_directories.
  std::filesystem::create_directories(folderPath, ec);
  if (ec)
    throw ERegistryException(
        fmt::format("Cannot create the registry folder {}: {}", folderPath.string(), ec.message()));
  // The folder is opened once, and this descriptor is what TLockFile::Take creates and locks the
  // lock file under. The fstat below, on the same descriptor, supplies the owner uid the lock file
  // must have.
  Fd folder(platform::CheckedCall(
      ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), [&folderPath](int err) {
        return ERegistryException(fmt::format("Cannot open the registry folder {}: {}",
                                              folderPath.string(), platform::ErrorText(err)));
      }));
  struct stat st {};
  platform::CheckedCall(::fstat(folder.get(), &st), [&folderPath](int err) {
    return ERegistryException(fmt::format("Cannot open the registry folder {}: {}",
                                          folderPath.string(), platform::ErrorText(err)));
  });
  // Read once, so the timeout message names the same limit that was actually waited for.
  const auto limit = RegistryLockLimit();
  std::vector<TLockHolder> holders;
  TLockFile lock;
  // Lock errors of other Exception types are rewrapped, so callers of the registry only ever need
  // to catch ERegistryException.
  try {
    lock = TLockFile::Take(folder.get(), folderPath, name, LOCK_EX, limit, holders, "registry lock",
                           {st.st_uid, /*RootWrites=*/true});
  } catch (const ERegistryException&) {
    throw;
  } catch (const Exception& e) {
    throw ERegistryException(e.what());
  }
  // An empty lock means the wait ran out. {:g} prints whole seconds without decimals and keeps
  // fractions: 30000 ms shows as "30 s", 1500 ms as "1.5 s".
  if (!lock)
    throw ERegistryException(
        fmt::format("The registry lock {} was not had within {:g} s: it is held by {}",
                    (folderPath / name).string(), static_cast<double>(limit.count()) / 1000.0,
                    DescribeLockHolders(holders)));
  // The hive is loaded only once the lock is held, so the change applies to the latest contents
  // and no other writer can replace the file between this read and the write below.
  Hive hive = LoadHive(root, file);
  // When nothing changed, the file is not rewritten at all.
  if (!change(hive)) return;
  try {
    // The write happens while `lock` is still in scope, so the lock covers the whole
    // read–change–write sequence.
    platform::ReplaceFileContents(file, hive.Serialize());
  } catch (const ERegistryException&) {
    throw;
  } catch (const Exception& e) {
    throw ERegistryException(e.what());
  }
}

// Atomic so that the test hook may change the limit while other threads read it. Relaxed order is
// enough because no other data depends on this value.
std::atomic<std::int64_t> gLockLimitMs{kRegistryLockLimit.count()};

}  // namespace

std::filesystem::path RegistryDirectory() {
  // The environment is checked on every call and before the mutex, so it overrides
  // SetRegistryDirectory and may differ from one call to the next.
  if (const char* env = std::getenv("CVFAX_REGISTRY_DIR"); env && *env) return env;
  std::lock_guard lock(gDirMutex);
  if (!gConfiguredDir.empty()) return gConfiguredDir;
  return "/var/lib/cvfax/registry";
}

void SetRegistryDirectory(const std::filesystem::path& dir) {
  std::lock_guard lock(gDirMutex);
  gConfiguredDir = dir;
}

std::string HiveName(HKEY root) {
  switch (root) {
    case HKEY_CLASSES_ROOT:
      return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER:
      return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE:
      return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS:
      return "HKEY_USERS";
    case HKEY_CURRENT_CONFIG:
      return "HKEY_CURRENT_CONFIG";
  }
  // Reached for any handle outside the five cases. For example, a root cast from 4 fails with
  // "Unknown registry root key 0x4".
  throw ERegistryException(
      fmt::format("Unknown registry root key {:#x}", static_cast<std::uint32_t>(root)));
}

std::filesystem::path HiveFilePath(HKEY root) {
  const char* name = nullptr;
  switch (root) {
    case HKEY_CLASSES_ROOT:
      name = "HKCR.reg";
      break;
    case HKEY_CURRENT_USER:
      name = "HKCU.reg";
      break;
    case HKEY_LOCAL_MACHINE:
      name = "HKLM.reg";
      break;
    case HKEY_USERS:
      name = "HKU.reg";
      break;
    case HKEY_CURRENT_CONFIG:
      name = "HKCC.reg";
      break;
  }
  // HiveName handles the same five roots as this switch, so it throws exactly when `name` stayed
  // null.
  if (!name) HiveName(root);  // throws
  return RegistryDirectory() / name;
}

// A read takes no lock: writers replace the file by a rename, so a reader sees the whole hive as
// it was before a change or after it, never half of one, and no holder of the lock can keep it
// waiting. It creates nothing either, so a user who may read the folder but not write in it
// reads as well as its owner.
Hive ReadHive(HKEY root) {
  const auto file = HiveFilePath(root);
  return LoadHive(root, file);
}

std::chrono::milliseconds RegistryLockLimit() {
  return std::chrono::milliseconds(gLockLimitMs.load(std::memory_order_relaxed));
}

void SetRegistryLockLimit(std::chrono::milliseconds limit) {
  gLockLimitMs.store(limit.count(), std::memory_order_relaxed);
}

TRegistry::TRegistry(TRegAccess access) : access_(access) {}

// The open key's path belongs to the old root, so it is dropped.
void TRegistry::SetRootKey(HKEY root) {
  CloseKey();
  root_ = root;
}

// For example, current_ {"SOFTWARE", "App"} joins to "SOFTWARE\App".
std::string TRegistry::CurrentPath() const {
  std::string path;
  for (const auto& part : current_) {
    if (!path.empty()) path += '\\';
    path += part;
  }
  return path;
}

// A leading backslash starts from the root; any other path is appended to current_ while a key is
// open. SplitKeyPath drops empty parts, so with {"A"} open, "B\\C\" gives {"A","B","C"}, and "\"
// gives {}, the root itself.
std::vector<std::string> TRegistry::Resolve(std::string_view key) const {
  std::vector<std::string> path;
  if (open_ && (key.empty() || key.front() != '\\')) path = current_;
  for (auto& part : platform::SplitKeyPath(key)) path.push_back(std::move(part));
  return path;
}

// Existence is first checked with an unlocked read. The creating callback checks again under the
// lock, so a key that another process created in between causes no write.
bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
  auto path = Resolve(key);
  bool exists = platform::ReadHive(root_).Find(path) != nullptr;
  if (!exists) {
    if (!canCreate || access_ != TRegAccess::ReadWrite) return false;
    platform::ModifyLocked(root_, [&](Hive& hive) {
      if (hive.Find(path)) return false;
      hive.Create(path);
      return true;
    });
  }
  open_ = true;
  // This follows the access mode at the time of opening; a later SetAccess does not change a key
  // that is already open.
  openReadOnly_ = access_ == TRegAccess::ReadOnly;
  current_ = std::move(path);
  return true;
}

// Unlike OpenKey, this ignores access_ and never creates anything.
bool TRegistry::OpenKeyReadOnly(std::string_view key) {
  auto path = Resolve(key);
  if (!platform::ReadHive(root_).Find(path)) return false;
  open_ = true;
  openReadOnly_ = true;
  current_ = std::move(path);
  return true;
}

void TRegistry::CloseKey() {
  open_ = false;
  openReadOnly_ = false;
  current_.clear();
}

bool TRegistry::CreateKey(std::string_view key) {
  const auto path = Resolve(key);
  // Under read-only access, an existing key still answers true, but a missing one throws instead
  // of answering false.
  if (access_ != TRegAccess::ReadWrite) {
    if (platform::ReadHive(root_).Find(path)) return true;
    throw ERegistryException(fmt::format("Failed to create key {}: read-only access", key));
  }
  // Hive::Create also adds every missing parent key.
  platform::ModifyLocked(root_, [&](Hive& hive) {
    if (hive.Find(path)) return false;
    hive.Create(path);
    return true;
  });
  return true;
}

bool TRegistry::KeyExists(std::string_view key) const {
  return platform::ReadHive(root_).Find(Resolve(key)) != nullptr;
}

bool TRegistry::DeleteKey(std::string_view key) {
  const auto path = Resolve(key);
  // An empty path is the root, which is refused. With no key open, both "" and "\" resolve to it.
  // With a key open, "" resolves to that key itself and deletes it.
  if (path.empty()) return false;
  if (access_ != TRegAccess::ReadWrite) return false;
  bool removed = false;
  // Hive::Remove's answer both tells ModifyLocked whether to write and becomes the result for the
  // caller.
  platform::ModifyLocked(root_, [&](Hive& hive) { return removed = hive.Remove(path); });
  return removed;
}

// Each call re-reads the file, so a key deleted by another process since OpenKey just yields an
// empty list.
std::vector<std::string> TRegistry::GetKeyNames() const {
  std::vector<std::string> names;
  if (!open_) return names;
  const Hive hive = platform::ReadHive(root_);
  if (const Key* k = hive.Find(current_))
    for (const auto& sub : k->Subkeys()) names.push_back(sub->Name());
  return names;
}

std::vector<std::string> TRegistry::GetValueNames() const {
  std::vector<std::string> names;
  if (!open_) return names;
  const Hive hive = platform::ReadHive(root_);
  if (const Key* k = hive.Find(current_))
    for (const auto& v : k->Values()) names.push_back(v.name);
  return names;
}

bool TRegistry::HasSubKeys() const {
  if (!open_) return false;
  const Hive hive = platform::ReadHive(root_);
  const Key* k = hive.Find(current_);
  return k && !k->Subkeys().empty();
}

namespace {
// Shared by the value readers below. With no key open there is no value, even when the root key
// has values.
const platform::Value* FindOpenValue(const Hive& hive, bool open,
                                     const std::vector<std::string>& path, std::string_view name) {
  if (!open) return nullptr;
  const Key* k = hive.Find(path);
  return k ? k->FindValue(name) : nullptr;
}
}  // namespace

bool TRegistry::ValueExists(std::string_view name) const {
  return FindOpenValue(platform::ReadHive(root_), open_, current_, name) != nullptr;
}

// Unlike the writers, this answers false instead of throwing when no key is open or the key is
// read-only.
bool TRegistry::DeleteValue(std::string_view name) {
  if (!open_ || openReadOnly_) return false;
  bool removed = false;
  platform::ModifyLocked(root_, [&](Hive& hive) {
    Key* k = hive.Find(current_);
    return removed = k && k->RemoveValue(name);
  });
  return removed;
}

// Value types loaded from hex(n) lines that are none of the four listed map to rdUnknown.
TRegDataType TRegistry::GetDataType(std::string_view name) const {
  const Hive hive = platform::ReadHive(root_);
  const auto* v = FindOpenValue(hive, open_, current_, name);
  if (!v) return TRegDataType::rdUnknown;
  switch (v->type) {
    case ValueType::String:
      return TRegDataType::rdString;
    case ValueType::ExpandString:
      return TRegDataType::rdExpandString;
    case ValueType::DWord:
      return TRegDataType::rdInteger;
    case ValueType::Binary:
      return TRegDataType::rdBinary;
    default:
      return TRegDataType::rdUnknown;
  }
}

// This is the raw stored size: a string is UTF-16LE with a two-byte terminator, so "ab" reports 6.
int TRegistry::GetDataSize(std::string_view name) const {
  const Hive hive = platform::ReadHive(root_);
  const auto* v = FindOpenValue(hive, open_, current_, name);
  return v ? static_cast<int>(v->data.size()) : -1;
}

// Returns a reference into `hive`, so each caller keeps its Hive alive as a local while it uses
// the data. A size of 0 accepts any length.
const platform::Value& TRegistry::ReadValue(const Hive& hive, std::string_view name, ValueType type,
                                            std::size_t size) const {
  const auto* v = FindOpenValue(hive, open_, current_, name);
  if (!v) throw ERegistryException(fmt::format("Failed to get data for '{}'", name));
  if (v->type != type || (size != 0 && v->data.size() != size))
    throw ERegistryException(fmt::format("Invalid data type for '{}'", name));
  return *v;
}

// Decoding stops at the first zero UTF-16 unit, so the terminator is never part of the text.
std::string TRegistry::ReadString(std::string_view name) const {
  const Hive hive = platform::ReadHive(root_);
  const auto* v = FindOpenValue(hive, open_, current_, name);
  if (!v) return {};
  if (v->type != ValueType::String && v->type != ValueType::ExpandString)
    throw ERegistryException(fmt::format("Invalid data type for '{}'", name));
  return platform::DecodeStringData(v->data);
}

// Little-endian bytes: 01 00 00 80 give 0x80000001, which reads as -2147483647.
std::int32_t TRegistry::ReadInteger(std::string_view name) const {
  const Hive hive = platform::ReadHive(root_);
  const auto& d = ReadValue(hive, name, ValueType::DWord, 4).data;
  return static_cast<std::int32_t>(d[0] | (d[1] << 8) | (d[2] << 16) |
                                   (static_cast<std::uint32_t>(d[3]) << 24));
}

bool TRegistry::ReadBool(std::string_view name) const {
  return ReadInteger(name) != 0;
}

std::vector<std::uint8_t> TRegistry::ReadBinaryData(std::string_view name) const {
  const Hive hive = platform::ReadHive(root_);
  return ReadValue(hive, name, ValueType::Binary, 0).data;
}

// The bytes are assembled little-endian into the bit pattern before the memcpy, so the file does
// not depend on the host's byte order. For example, 1.0 is stored as 00 00 00 00 00 00 f0 3f.
double TRegistry::ReadDateTime(std::string_view name) const {
  const Hive hive = platform::ReadHive(root_);
  const auto& d = ReadValue(hive, name, ValueType::Binary, sizeof(double)).data;
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | d[i];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The open and read-only checks run before any lock is taken. The key is looked up again under the
// lock because it may have been deleted since OpenKey.
void TRegistry::WriteValue(std::string_view name, ValueType type, std::vector<std::uint8_t> data) {
  const auto fail = [&](std::string_view why) {
    return ERegistryException(fmt::format("Failed to set data for '{}': {}", name, why));
  };
  if (!open_) throw fail("no registry key is open");
  if (openReadOnly_) throw fail(fmt::format("the key '{}' is open read-only", CurrentPath()));
  platform::ModifyLocked(root_, [&](Hive& hive) {
    Key* k = hive.Find(current_);
    // A throw from inside the callback leaves the file untouched, because ModifyLocked writes only
    // after the callback has returned true.
    if (!k) throw fail(fmt::format("the key '{}' no longer exists", CurrentPath()));
    const auto* old = k->FindValue(name);
    // An identical type and data counts as no change, so the file is not rewritten.
    if (old && old->type == type && old->data == data) return false;
    k->SetValue(name, type, std::move(data));
    return true;
  });
}

void TRegistry::WriteString(std::string_view name, std::string_view value) {
  WriteValue(name, ValueType::String, platform::EncodeStringData(value));
}

// Converted to unsigned first so the shifts are well defined: -1 is written as ff ff ff ff.
void TRegistry::WriteInteger(std::string_view name, std::int32_t value) {
  const auto n = static_cast<std::uint32_t>(value);
  WriteValue(name, ValueType::DWord,
             {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
}

void TRegistry::WriteBool(std::string_view name, bool value) {
  WriteInteger(name, value ? 1 : 0);
}

void TRegistry::WriteBinaryData(std::string_view name, const std::vector<std::uint8_t>& data) {
  WriteValue(name, ValueType::Binary, data);
}

// This mirrors ReadDateTime: the bit pattern is written low byte first, so the file has the same
// layout on every host.
void TRegistry::WriteDateTime(std::string_view name, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::vector<std::uint8_t> data(8);
  for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  WriteValue(name, ValueType::Binary, std::move(data));
}

}  // namespace kivo::platform

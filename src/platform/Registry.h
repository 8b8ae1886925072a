#pragma once
// The registry stand-in: keys and values of a registry hive kept in one ".reg"-format text file
// per hive (RegistryHive.h), by default /var/lib/cvfax/registry/HKLM.reg for HKEY_LOCAL_MACHINE.
//
// Every operation reads the whole file; every change reads it, changes it and replaces it whole
// (temporary file in the same folder, flushed, renamed over the old one) under an exclusive flock
// on
// "<hive>.reg.lock". Programs and threads therefore see each other's changes at once, and a crash
// never leaves a half-written file; a read takes no lock, since it sees the file before a rename or
// after it, never half of it. The lock file is the registry folder owner's alone (mode 0600), and
// a change waits for it at most RegistryLockLimit(). A new file is created with mode 0600; a
// replaced file keeps its mode. The file is written in UTF-8; UTF-16LE files (as the registry
// editor exports them) are read as well and become UTF-8 on their first change. Only a regular
// file of the registry folder's owner or root, of at most kRegistryFileLimit bytes, is read as a
// hive: anything else in its place (a link, a FIFO, another user's file, a larger one) and a read
// that fails part-way raise ERegistryException "Cannot read registry file <file>: <reason>".
//
// Key and value names are matched ignoring case. A key path that begins with "\" is taken from the
// root key; any other path is taken from the open key, or from the root when none is open.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/RegistryHive.h"

namespace kivo::platform {

// Registry root handles.
enum HKEY : std::uint32_t {
  HKEY_CLASSES_ROOT = 0x80000000u,
  HKEY_CURRENT_USER = 0x80000001u,
  HKEY_LOCAL_MACHINE = 0x80000002u,
  HKEY_USERS = 0x80000003u,
  HKEY_CURRENT_CONFIG = 0x80000005u,
};

// The folder of the hive files: the environment variable CVFAX_REGISTRY_DIR when set and not
// empty, else the folder set with SetRegistryDirectory, else /var/lib/cvfax/registry.
std::filesystem::path RegistryDirectory();
// The setting (process-wide); an empty path returns to the default.
void SetRegistryDirectory(const std::filesystem::path& dir);
// "HKLM.reg", "HKCU.reg", "HKCR.reg", "HKU.reg", "HKCC.reg" in RegistryDirectory().
std::filesystem::path HiveFilePath(HKEY root);
// "HKEY_LOCAL_MACHINE" and so on; fails for an unknown handle.
std::string HiveName(HKEY root);

// The whole hive as it is in its file (empty when the file does not exist), read under a shared
// lock. For tools and the settings migration that want to look at everything at once.
Hive ReadHive(HKEY root);

// The largest registry file read (16 MiB): the product's settings take a few KiB.
inline constexpr std::size_t kRegistryFileLimit = std::size_t{16} << 20;

// How long a change waits for the hive's lock: a change holds it for milliseconds, so a holder
// that keeps it this long is hung or frozen (a debugger, SIGSTOP). Past it the change fails with
// ERegistryException "The registry lock <path> was not had within 30 s: it is held by process P
// (program) of user U".
inline constexpr std::chrono::milliseconds kRegistryLockLimit{30000};
std::chrono::milliseconds RegistryLockLimit();
// Test hook: another limit for this process; kRegistryLockLimit again with it.
void SetRegistryLockLimit(std::chrono::milliseconds limit);

enum class TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

// How a TRegistry opens keys: ReadWrite may create keys and write values; ReadOnly never changes
// the file (OpenKey with create then opens only existing keys).
enum class TRegAccess { ReadWrite, ReadOnly };

class TRegistry {
 public:
  // Root HKEY_CURRENT_USER, as the class library's registry class starts; callers set RootKey.
  explicit TRegistry(TRegAccess access = TRegAccess::ReadWrite);
  virtual ~TRegistry() = default;
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return root_; }
  // Closes the open key.
  void SetRootKey(HKEY root);
  TRegAccess Access() const { return access_; }
  void SetAccess(TRegAccess access) { access_ = access; }

  // The open key's path below the root, without leading backslash ("SOFTWARE\Quentar"); empty
  // when no key is open.
  std::string CurrentPath() const;
  bool HasOpenKey() const { return open_; }

  // Opens the key (closing the one open before). A missing key is created when canCreate is true
  // and the access is ReadWrite; otherwise the answer is false. A hive file that cannot be read or
  // parsed, or a key that cannot be created, fails with ERegistryException.
  bool OpenKey(std::string_view key, bool canCreate);
  // Opens an existing key for reading only: every write through it fails.
  bool OpenKeyReadOnly(std::string_view key);
  void CloseKey();

  // Creates the key with its missing parents without opening it; true when it exists afterwards.
  bool CreateKey(std::string_view key);
  bool KeyExists(std::string_view key) const;
  // Removes the key with all its subkeys and values; false when it did not exist. The root cannot
  // be deleted.
  bool DeleteKey(std::string_view key);

  // Subkey names of the open key (sorted ignoring case) and its value names (in creation order);
  // empty when no key is open or the key no longer exists.
  std::vector<std::string> GetKeyNames() const;
  std::vector<std::string> GetValueNames() const;
  bool HasSubKeys() const;

  bool ValueExists(std::string_view name) const;
  bool DeleteValue(std::string_view name);
  TRegDataType GetDataType(std::string_view name) const;
  // The data size in bytes, or -1 when the value does not exist.
  int GetDataSize(std::string_view name) const;

  // Reads fail with ERegistryException "Invalid data type for '<name>'" when the value has another
  // type, and (except ReadString) with "Failed to get data for '<name>'" when it does not exist.
  // ReadString answers "" for a missing value and also reads expandable strings.
  std::string ReadString(std::string_view name) const;
  std::int32_t ReadInteger(std::string_view name) const;
  bool ReadBool(std::string_view name) const;  // a 32-bit number, true when not 0
  std::vector<std::uint8_t> ReadBinaryData(std::string_view name) const;
  // A date-time as days since 1899-12-30: an 8-byte binary value holding the double.
  double ReadDateTime(std::string_view name) const;

  // Writes fail with ERegistryException "Failed to set data for '<name>'" and the reason when no
  // key is open, the key is open read-only, the key was deleted meanwhile or the file cannot be
  // written.
  void WriteString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, std::int32_t value);
  void WriteBool(std::string_view name, bool value);
  void WriteBinaryData(std::string_view name, const std::vector<std::uint8_t>& data);
  void WriteDateTime(std::string_view name, double value);

 private:
  std::vector<std::string> Resolve(std::string_view key) const;
  const platform::Value& ReadValue(const platform::Hive& hive, std::string_view name,
                                   platform::ValueType type, std::size_t size) const;
  void WriteValue(std::string_view name, platform::ValueType type, std::vector<std::uint8_t> data);

  HKEY root_ = HKEY_CURRENT_USER;
  TRegAccess access_;
  bool open_ = false;
  bool openReadOnly_ = false;
  std::vector<std::string> current_;
};

}  // namespace kivo::platform

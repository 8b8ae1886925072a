#include "foundation/KIVO.TempFile.Lib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"
#include "platform/FolderListing.h"
#include "platform/FolderWalk.h"
#include "platform/SystemCall.h"

namespace kivo::foundation {

using namespace kivo::platform;

namespace {

// Four hexadecimal digits give 65535 names per folder (0 is not used). Each call starts at the
// next number of a per-process sequence that starts at random, so threads and processes rarely
// try the same names; O_EXCL decides every collision.
constexpr unsigned kNameCount = 0xFFFF;

unsigned NextStart() {
  static std::atomic<unsigned> sequence{std::random_device{}()};
  return sequence.fetch_add(1) % kNameCount;
}

}  // namespace

TKIVOTempFileLib::TKIVOTempFileLib() : FDefaultTempPath(KIVOLib::TempDirectory()) {}

std::string TKIVOTempFileLib::DefaultTempPath() const {
  std::lock_guard lock(FMutex);
  return FDefaultTempPath;
}

void TKIVOTempFileLib::SetDefaultTempPath(const std::string& Value) {
  KIVO_TRACE("SetDefaultTempPath");
  std::string path = Value.empty() ? Value : KIVOLib::IncludeTrailingPathDelimiter(Value);
  KIVOLog().SendValue("Value", path);
  std::lock_guard lock(FMutex);
  FDefaultTempPath = std::move(path);
}

std::string TKIVOTempFileLib::MakeTempFile() {
  KIVO_TRACE("MakeTempFile");
  return MaketempFileInSpecificDir(DefaultTempPath());
}

std::string TKIVOTempFileLib::MaketempFileInSpecificDir(const std::string& Dir) {
  KIVO_TRACE("MaketempFileInSpecificDir");
  if (Dir.empty()) throw Exception("Dir is cannot be blank");
  const std::string folder = KIVOLib::IncludeTrailingPathDelimiter(Dir);
  const unsigned start = NextStart();
  int error = EEXIST;
  for (unsigned i = 0; i < kNameCount; ++i) {
    const unsigned number = (start + i) % kNameCount + 1;
    std::string name = fmt::format("{}tmp{:04X}.TMP", folder, number);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    error = platform::CallError(fd);
    if (error == 0) {
      ::close(fd);
      KIVOLog().SendValue("Result", name);
      return name;
    }
    if (error != EEXIST) break;
  }
  KIVOLib::RaiseLastOSError("TKIVOTempFilePath.MakeTempFile - GetTempFileName <> 0", error);
}

namespace {

bool IsUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool IsLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "tmp" + 4 hexadecimal digits + ".TMP": 11 characters.
bool IsMadeName(std::string_view name) {
  return name.size() == 11 && name.substr(0, 3) == "tmp" && IsUpperHex(name[3]) &&
         IsUpperHex(name[4]) && IsUpperHex(name[5]) && IsUpperHex(name[6]) &&
         name.substr(7) == ".TMP";
}

bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool TKIVOTempFileLib::IsOwnName(const std::string& Name) {
  std::string_view name(Name);
  if (IsMadeName(name)) return true;
  // A copy out of the fax spool into a made file, being written beside it: "." + the made name +
  // "." + 16 lowercase hexadecimal digits + ".tmp" (a received fax copied for the tick).
  if (name.size() == 33 && name[0] == '.' && IsMadeName(name.substr(1, 11)) && name[12] == '.' &&
      std::all_of(name.begin() + 13, name.begin() + 29, [](char c) { return IsLowerHex(c); }) &&
      name.substr(29) == ".tmp")
    return true;
  // A copy being written beside a made file: the made name and "." + 6 letters or digits, with
  // a leading "." (the project's own copies) or without (libzip's archive being written).
  if (!name.empty() && name[0] == '.') name.remove_prefix(1);
  return name.size() == 18 && IsMadeName(name.substr(0, 11)) && name[11] == '.' &&
         std::all_of(name.begin() + 12, name.end(), [](char c) { return IsLetterOrDigit(c); });
}

int TKIVOTempFileLib::RemoveOwnFiles(const std::string& Dir) {
  const std::string what = "Cannot list the temporary folder " + Dir;
  const int fd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (const int error = platform::CallError(fd)) {
    if (error == ENOENT) return 0;
    platform::CheckedErrorNumber(error, "open", what);
  }
  const platform::TFolderHandle folder(fd);
  int removed = 0;
  for (const auto& e : platform::FolderEntries(fd, what)) {
    if (!IsOwnName(e.Name)) continue;
    struct stat st {};
    // A regular file (or a link itself, never what it points to); a folder of such a name is
    // someone else's.
    if (::fstatat(fd, e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
      continue;
    if (::unlinkat(fd, e.Name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

TKIVOTempFileLib& KIVOTempFileLib() {
  static TKIVOTempFileLib instance;
  return instance;
}

}  // namespace kivo::foundation

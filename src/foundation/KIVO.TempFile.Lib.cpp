#include "foundation/KIVO.TempFile.Lib.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"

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
    if (fd >= 0) {
      ::close(fd);
      KIVOLog().SendValue("Result", name);
      return name;
    }
    error = errno;
    if (error != EEXIST) break;
  }
  KIVOLib::RaiseLastOSError("TKIVOTempFilePath.MakeTempFile - GetTempFileName <> 0", error);
}

TKIVOTempFileLib& KIVOTempFileLib() {
  static TKIVOTempFileLib instance;
  return instance;
}

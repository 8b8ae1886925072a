#include "uKIVOLib.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "Exception.h"
#include "uKIVOLogger.h"

std::string KIVOLib::TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
  return IncludeTrailingPathDelimiter(dir);
}

void KIVOLib::RaiseLastOSError(const std::string& ExtraErrMsg, int ErrorCode) {
  std::string text = std::strerror(ErrorCode);
  if (text.size() > 255) text.resize(255);
  throw Exception(fmt::format("{}\nGetLastError returned: {}\nFormatMessage returned: {}",
                              ExtraErrMsg, ErrorCode, text));
}

std::string KIVOLib::IncludeTrailingPathDelimiter(const std::string& Path) {
  if (!Path.empty() && Path.back() == '/') return Path;
  return Path + '/';
}

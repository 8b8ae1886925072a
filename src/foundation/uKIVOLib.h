#pragma once
// KIVOLib: the stateless helpers every program uses (program folder and command line, files,
// folders and streams, system information, text, GUID text, dates, names and addresses, phone
// numbers and checks). Text is UTF-8 in memory; folder results end with the path delimiter "/".
#include <cerrno>
#include <string>

class KIVOLib {
 public:
  KIVOLib() = delete;

  // System
  // The temporary folder from the environment (TMPDIR, else /tmp), with a trailing "/".
  static std::string TempDirectory();
  // Always throws Exception: ExtraErrMsg, a line break, "GetLastError returned: " and the error
  // number, a line break, "FormatMessage returned: " and the system's text for it (errno and
  // strerror; at most 255 characters of text).
  [[noreturn]] static void RaiseLastOSError(const std::string& ExtraErrMsg, int ErrorCode = errno);

  // Files and folders
  static std::string IncludeTrailingPathDelimiter(const std::string& Path);
};

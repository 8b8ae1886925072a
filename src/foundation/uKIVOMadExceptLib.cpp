/*
 * Changes the crash reporter's settings by reading the whole settings record, changing some fields
 * and writing it back, so each call keeps every field it does not touch. KIVOMadExceptLib hands
 * out the one instance of the process.
 */
#include "foundation/uKIVOMadExceptLib.h"

#include <filesystem>

#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"

namespace kivo::foundation {

using namespace kivo::platform;

void TKIVOMadExceptLib::InitComboService(bool IsService) {
  KIVO_TRACE("TKIVOMadExceptLib.InitComboService");
  auto s = KIVOCrashReporter().Settings();
  s.AutoClose = 0;
  s.GeneralShowSetting = IsService ? TKIVOShowSetting::ssNothing : TKIVOShowSetting::ssFullBox;
  KIVOCrashReporter().SetSettings(s);
}

void TKIVOMadExceptLib::SetBugReportOutputDir(const std::string& OutputDir) {
  KIVO_TRACE("TKIVOMadExceptLib.SetBugReportOutputDir");
  auto s = KIVOCrashReporter().Settings();
  // Only the file name of the current report path is kept, so "/a/b/bug.txt" with OutputDir "/out"
  // becomes "/out/bug.txt".
  const auto name = std::filesystem::path(s.BugRepFile).filename();
  std::error_code ec;
  std::filesystem::create_directories(OutputDir, ec);
  if (ec || !std::filesystem::is_directory(OutputDir))
    throw Exception("Cannot create the folder \"" + OutputDir + "\": " + ec.message());
  s.BugRepFile = (std::filesystem::path(OutputDir) / name).string();
  KIVOCrashReporter().SetSettings(s);
}

TKIVOMadExceptLib& KIVOMadExceptLib() {
  static TKIVOMadExceptLib* const lib = new TKIVOMadExceptLib();  // never freed
  return *lib;
}

}  // namespace kivo::foundation

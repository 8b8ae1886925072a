#pragma once
// Adjusts the running program's crash-reporter settings (uKIVOCrashReporter.h) at start-up.
#include <string>

namespace kivo::foundation {

class TKIVOMadExceptLib {
 public:
  // AutoClose := 0; show nothing (service) or the full report (application: the report also
  // goes to standard error).
  void InitComboService(bool IsService);
  // Keeps the file-name part of the report file setting, creates OutputDir with every missing
  // parent and puts the report file there. Throws Exception when the folder cannot be created.
  void SetBugReportOutputDir(const std::string& OutputDir);
};

// The process's instance, created on first use and never freed by callers.
TKIVOMadExceptLib& KIVOMadExceptLib();

}  // namespace kivo::foundation

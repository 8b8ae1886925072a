// A program whose log file is named after the program itself, as a setting of
// "<program folder>/CVFaxClient" makes it for the fax client:
//   cvfax_log_child <lines> <total bytes> per-date|undated
// It logs the lines with the log files' total set as given, then ends with exit code 0.
#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOLogger.h"

using namespace kivo;
using namespace kivo::foundation;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int lines = std::stoi(argv[1]);
  const long long total = std::stoll(argv[2]);
  const bool perDate = std::string(argv[3]) == "per-date";
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 3;
  KIVOLogManager().SetupDefaultDestination();
  TKIVOCodeSiteConfig config;
  config.FileLog = true;
  config.FileLogFileName = self.string();
  KIVOCodeSitePersistedConfig::ApplySettings(config);
  auto& file = KIVOLogManager().DefaultDestination()->LogFile;
  file.SetFilePerDay(perDate);
  file.SetMaxTotalSize(total);
  const std::string filler(100, 'x');
  for (int i = 0; i < lines; ++i) KIVOLog().SendValue("Line", std::to_string(i) + " " + filler);
  KIVOLogManager().Flush();
  std::printf("logged to %s\n", file.CurrentFile().c_str());
  return 0;
}

#pragma once
// A plain text log file that is opened and closed for every line, so every written line is on
// disk whatever happens to the process afterwards, and other programs can read the file between
// lines. The updater writes every step of an update to "AUTOUPDATE.LOG" through it.
//
// Lines end with CR LF and are written in Windows-1252, as the log was always read on the
// Windows side. The file is opened with O_APPEND | O_CREAT | O_NOFOLLOW: a link planted under the
// log's name is refused, never followed (the updater runs as root). Each line goes out in one
// write, so lines of two writers never interleave.
#include <ctime>
#include <string>

namespace kivo::updater {

class TKIVOLogFile {
 public:
  // The file is not touched here.
  explicit TKIVOLogFile(std::string FileName);

  // Appends NewText as one line, with SpaceBefore empty lines before it and SpaceAfter after it.
  // An empty file name is a programming error (EAssertionFailed). Throws Exception naming the
  // file and the system's reason when the file cannot be opened, written or closed; the file is
  // closed before the error leaves.
  void WriteToLogFile(const std::string& NewText, int SpaceBefore = 0, int SpaceAfter = 0);

  const std::string& LogFileName() const { return FLogFileName; }

  // "c" (the default) is "YYYY-MM-DD HH:MM:SS", the date alone at exactly midnight; any other
  // text is a strftime format.
  static std::string FormatDateTime(const std::string& Format, const std::tm& Local);

  bool IncDateTime = false;
  bool IncPrefix = false;
  bool IncSuffix = false;
  std::string Prefix;
  std::string Suffix;
  std::string DateTimeFormatStr = "c";

 private:
  std::string FLogFileName;
};

}  // namespace kivo::updater

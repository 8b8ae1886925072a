#pragma once
// Reading an update's "manifest.xml": the five lists the updater acts on, filled by an expat
// event parser exactly as the manifest reader always filled them (sections and item elements
// chosen by exact, case-sensitive names; a wrong item element ends its section; a KillProcesses
// item replaces the whole list with its value split as comma text), with two differences that
// keep a damaged manifest from being half-applied:
//  - a manifest that is not well formed, or holds a DOCTYPE, is refused with expat's reason,
//    line and column, before anything was acted on;
//  - an item's whole text is taken at its end, however many pieces the parser delivers it in
//    ("a&amp;b" comes as three, CDATA as its own).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::updater {

struct TManifestData {
  std::vector<std::string> DeleteFiles;
  std::vector<std::string> StopServices;
  std::vector<std::string> KillProcesses;
  std::vector<std::string> RestartProcesses;
  std::vector<std::string> RestartServices;
  void ClearAll();
  bool operator==(const TManifestData&) const = default;
};

enum class TManifestParseRootValue {
  mrvNone,
  mrvUpdateFiles,
  mrvDeleteFiles,
  mrvStopServices,
  mrvKillProcesses,
  mrvRestartProcesses,
  mrvRestartServices
};
enum class TManifestParseValue {
  mvNone,
  mvFileName,
  mvProcName,
  mvVersion,
  mvTimestamp,
  mvServiceName
};

// The largest manifest read; a real one is a few KiB.
inline constexpr std::size_t kMaxManifestSize = 1024 * 1024;

// Feeds manifest text to expat in as many pieces as the caller likes and fills Data.
class TManifestReader {
 public:
  explicit TManifestReader(TManifestData& Data);
  ~TManifestReader();
  TManifestReader(const TManifestReader&) = delete;
  TManifestReader& operator=(const TManifestReader&) = delete;

  // Throws Exception "Manifest refused: <reason> at line L, column C" at the first fault; the
  // last piece must say IsFinal (an unfinished document is refused then).
  void Feed(std::string_view Piece, bool IsFinal);

 private:
  struct TParseData;
  std::unique_ptr<TParseData> FParseData;
};

// Empties Data and reads the whole text into it.
void ReadManifestText(std::string_view Text, TManifestData& Data);

// Splits like comma text: at commas and at blanks (any character up to " "), except inside
// double quotes ("" stands for one quote); "A,,B" gives A, an empty item and B.
std::vector<std::string> SplitCommaText(std::string_view Text);

}  // namespace kivo::updater

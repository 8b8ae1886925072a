/*
 * Checks the program folder and update names before anything acts on them. LookForUnfinishedUpdate
 * probes for the journal and the staging folder, and counts a name as present when the probe
 * throws. UpdaterLockName turns a folder path into a fixed-length lock name through a normalised
 * path and a SHA-256 digest. UpdateNameRefusal first checks a manifest name by its text alone,
 * then walks it segment by segment below Target with lstat.
 */
#include "foundation/uKIVOAppUpdateNames.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "foundation/uKIVOAppUpdateInclude.h"
#include "foundation/uKIVODigest.h"
#include "platform/AsciiText.h"
#include "platform/FolderListing.h"
#include "platform/PathLook.h"
#include "platform/SystemCall.h"

namespace kivo::foundation {
namespace {

// The fax client's state folder in the program folder (its fax journal lives there).
constexpr const char* kClientStateFolder = "state";

}  // namespace

TUnfinishedUpdateLook LookForUnfinishedUpdate(const std::string& ProgramFolder) {
  namespace fs = std::filesystem;
  TUnfinishedUpdateLook look;
  // Any exception from LookAt counts as "there", so a name that cannot be examined is never taken
  // as absent. Only the first exception's text is kept, and the journal is probed first.
  const auto there = [&](const fs::path& path) {
    try {
      return platform::LookAt(path, "").has_value();
    } catch (const std::exception& e) {
      if (look.Unknown.empty()) look.Unknown = e.what();
      return true;
    }
  };
  const fs::path folder(ProgramFolder);
  look.Journal = there(folder / kUpdateJournalName);
  look.Staged = there(folder / std::string(AppUpdateConsts.Client.TempUpdDirName));
  return look;
}

std::string UpdaterLockName(const std::string& ProgramFolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // When ec reports a failure, the raw ProgramFolder text is used without resolving links, so a
  // lock name is still produced.
  fs::path folder = fs::weakly_canonical(fs::absolute(ProgramFolder, ec), ec);
  if (ec) folder = ProgramFolder;
  // The trailing slashes stripped next make "/opt/app/" and "/opt/app" hash alike; "/" itself is
  // kept because of the size > 1 test.
  std::string text = folder.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // A digest keeps the lock file's name short and free of the folder's own characters.
  return "CVFaxClientUpd-" + foundation::Sha256Hex(text).substr(0, 32);
}

std::optional<std::string> UpdateNameRefusal(const std::string& Target, const std::string& Name) {
  // The text checks come first, so a malformed name is refused without touching the disk.
  if (Name.empty()) return "the name is empty";
  if (platform::HasControlByte(Name)) return "the name holds a control character";
  // A letter followed by ':' (e.g. "C:x") is also taken as absolute.
  if (Name[0] == '/' ||
      (Name.size() >= 2 && std::isalpha(static_cast<unsigned char>(Name[0])) && Name[1] == ':'))
    return "the name is absolute";
  // Splits on every '/' and keeps empty pieces: "a//b" gives {"a","","b"} and "a/" gives {"a",""},
  // and both are refused below.
  std::vector<std::string> segs;
  size_t start = 0;
  for (;;) {
    const size_t slash = Name.find('/', start);
    segs.push_back(
        Name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const auto& s : segs) {
    if (s.empty()) return "the name has an empty segment";
    if (s == "." || s == "..") return "the name has a \".\" or \"..\" segment";
  }
  // rfind(..., 0) == 0 is a prefix test on the lowered first segment, so "$appupdate$.journal"
  // matches as well as "$APPUPDATE$".
  if (platform::AsciiLower(segs[0]).rfind(
          platform::AsciiLower(AppUpdateConsts.Client.TempUpdDirName), 0) == 0)
    return "the name is one the updater keeps for itself";
  // Only the first segment is compared, so "STATE/x" is refused but "sub/state" is not.
  if (platform::AsciiLower(segs[0]) == kClientStateFolder)
    return "the name is in the fax client's state folder";
  // Walks down the existing part of the path. Each existing segment that has more segments below
  // it must be a real folder, not a link. The walk stops at the last segment, at a segment that is
  // not a folder, or at the first missing segment.
  std::string prefix = Target;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string path = prefix + segs[i];
    struct stat st {};
    const int error = platform::CallError(::lstat(path.c_str(), &st));
    if (error == 0) {
      if (i + 1 == segs.size()) break;
      if (S_ISLNK(st.st_mode)) return "the name passes through a link";
      if (!S_ISDIR(st.st_mode)) break;  // nothing can exist below a file
      prefix = path + "/";
      continue;
    }
    // Any lstat error other than ENOENT refuses the name, because the path cannot be judged.
    if (error != ENOENT) return "the name cannot be checked: " + platform::ErrorText(error);
    // For a missing segment, the folder it would sit in is listed to look for an ASCII-case twin.
    // For example, "Bin/App" is refused where "bin" exists.
    std::optional<std::vector<platform::TFolderEntry>> entries;
    try {
      entries = platform::FolderEntriesAt(AT_FDCWD, prefix);
    } catch (const platform::ESystemCallFailed& e) {
      return "the name cannot be checked: " + platform::ErrorText(e.Errno());
    }
    std::string match;
    // An empty optional counts as an empty folder. When several entries match, the last one listed
    // is named.
    for (const auto& e : entries.value_or(std::vector<platform::TFolderEntry>{}))
      if (platform::SameIgnoringAsciiCase(e.Name, segs[i])) match = e.Name;
    if (!match.empty()) return "the name matches \"" + match + "\" only when case is ignored";
    // A segment that is truly new ends the walk, since nothing can exist below a missing folder.
    break;
  }
  return std::nullopt;
}

}  // namespace kivo::foundation

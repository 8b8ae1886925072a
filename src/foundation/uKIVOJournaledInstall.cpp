/*
 * Shared steps of the journaled installer: the journal's versioned key=value text, the file-change
 * kinds and their journal keys, splitting "/" names, opening folders below an open folder without
 * following links, keeping originals in a backup folder by hard link or move, and undoing changes
 * in reverse. Folder and journal changes are flushed as they are made, so the state found after a
 * power cut matches what the journal recorded. Opening, backup and roll-back all go through
 * OpenFolderBelow, so the no-link rule is kept in one place.
 */
#include "foundation/uKIVOJournaledInstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/FolderWalk.h"
#include "platform/KeyValueText.h"
#include "platform/SystemCall.h"

namespace kivo::foundation {

using namespace kivo::platform;
namespace {

using platform::CheckedCall;

// FileChangeKey and FileChangeOfKey both scan this one table, so a kind and its key always stay
// paired; a kind left out would be written as "?" and would not read back.
const std::pair<TFileChangeKind, const char*> kKinds[] = {
    {TFileChangeKind::Replace, "Replace"}, {TFileChangeKind::Create, "Create"},
    {TFileChangeKind::Delete, "Delete"},   {TFileChangeKind::Folder, "Folder"},
    {TFileChangeKind::Staging, "Staging"},
};

// Read-only, must be a folder, must not be a link (ELOOP otherwise), not inherited across exec;
// OpenFolder drops O_NOFOLLOW when asked to follow a link.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A folder below Root that a roll-back enters: an invalid handle when it is missing or is not a
// real folder (a link in its place: ELOOP or ENOTDIR); any other failure throws
// "<What> <Shown><Rel>" ("Cannot open folder /opt/cvfax/sub").
platform::TFolderHandle RollBackFolder(int Root, const std::string& Rel, const char* What,
                                       const std::string& Shown) {
  platform::TFolderHandle folder = OpenFolderBelow(Root, Rel, false);
  const int error = platform::CallError(folder.Fd());
  // Only a missing folder or a link or file in its place is tolerated; the caller sees the invalid
  // handle and passes the change over.
  if (error != 0 && error != ENOENT && error != ENOTDIR && error != ELOOP)
    throw platform::ESystemCallFailed(fmt::format("{} {}{}", What, Shown, Rel), "openat", error);
  return folder;
}

}  // namespace

std::string JournalText(std::string_view Header, const std::vector<TJournalLine>& Lines) {
  // The "=1" is the version that ReadJournalText insists on; any other value fails there as "not a
  // journal of this version".
  std::string t = std::string(Header) + "=1\n";
  for (const auto& l : Lines) t += l.Key + "=" + platform::EscapeKeyValue(l.Value) + "\n";
  return t;
}

TJournalRead ReadJournalText(const std::string& Text, std::string_view Header) {
  TJournalRead read;
  bool header = false;
  size_t start = 0;
  while (start < Text.size()) {
    size_t end = Text.find('\n', start);
    // A last line without a line feed is still parsed, but Whole turns false so the caller can
    // tell a journal cut short: "H=1\nCreate=a" gives one line and Whole false.
    if (end == std::string::npos) {
      read.Whole = false;
      end = Text.size();
    }
    const std::string line = Text.substr(start, end - start);
    // A final line feed moves start exactly to the end and the loop stops; an empty line in the
    // middle has no "=" and throws.
    start = end + 1;
    const auto eq = line.find('=');
    if (eq == std::string::npos) throw Exception("a line without \"=\"");
    std::string key = line.substr(0, eq);
    std::string value = platform::UnescapeKeyValue(line.substr(eq + 1));
    if (!header) {
      // The value is compared after unescaping, and the header line is not added to Lines.
      if (key != Header || value != "1") throw Exception("not a journal of this version");
      header = true;
      continue;
    }
    read.Lines.push_back({std::move(key), std::move(value)});
  }
  // An empty text never reaches the header check in the loop, so it fails here with "no header".
  if (!header) throw Exception("no header");
  return read;
}

void WriteJournal(const std::string& Path, const std::string& Text) {
  platform::ReplaceFileContents(Path, Text, 0600);
}

const char* FileChangeKey(TFileChangeKind Kind) {
  for (const auto& [k, name] : kKinds)
    if (k == Kind) return name;
  // Only reached for a value outside the table; "?" in turn gives nullopt from FileChangeOfKey.
  return "?";
}

std::optional<TFileChangeKind> FileChangeOfKey(std::string_view Key) {
  for (const auto& [k, name] : kKinds)
    if (Key == name) return k;
  return std::nullopt;
}

// "a/b/c" gives "a/b"; a name without "/" gives "", which OpenFolderBelow takes as Root itself.
std::string FolderOfName(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string LeafOfName(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Empty segments are kept: "a//b" gives "a", "", "b" and "/a" gives "", "a"; a trailing "/" adds
// none, and "" gives no segments at all.
std::vector<std::string> NameSegments(const std::string& rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < rel.size()) {
    const size_t slash = rel.find('/', start);
    out.push_back(
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

platform::TFolderHandle OpenFolderBelow(int Root, const std::string& Rel, bool Create) {
  platform::TFolderWalkRules rules;
  rules.Make = Create;
  // Folders made here are open to their owner only.
  rules.MakeMode = 0700;
  // A new entry is flushed in its parent before anything relies on the folder (a file kept in
  // it): after a power cut the recovery must find it.
  rules.FlushMade = true;
  int error = 0;
  platform::TFolderHandle folder;
  {
    auto walk = platform::WalkFolders(Root, Rel, rules);
    // Only the error number of a failed walk is kept; a walk that stopped part-way still hands
    // back its invalid folder handle.
    if (walk.Failure) error = walk.Failure->Error;
    folder = std::move(walk.Folder);
  }
  // Set once the walk's result is gone: freeing it may change errno.
  if (error != 0) errno = error;
  return folder;
}

platform::TFolderHandle OpenFolder(const std::string& Path, bool NoFollow) {
  return platform::TFolderHandle(
      CheckedCall(::open(Path.c_str(), NoFollow ? kFolderFlags : kFolderFlags & ~O_NOFOLLOW),
                  "open", "Cannot open folder {}", Path));
}

platform::TFolderHandle OpenBackupFolder(const std::string& Path) {
  const int fd = ::open(Path.c_str(), kFolderFlags);
  // Only ENOENT means nothing was kept; errno is read straight after open, before another call can
  // change it.
  if (fd < 0 && errno == ENOENT) return platform::TFolderHandle();
  return platform::TFolderHandle(CheckedCall(fd, "open", "Cannot open the backup folder {}", Path));
}

void FlushFolder(int Fd, const std::string& Shown) {
  CheckedCall(::fsync(Fd), "fsync", "Cannot flush folder {}", Shown);
}

bool KeepInBackup(int Root, int Backup, const std::string& Rel, bool Move,
                  const std::string& Shown) {
  // Backup mirrors Root: "a/b.dll" is kept as "a/b.dll" below Backup, in a backup subfolder made
  // on demand.
  const std::string dir = FolderOfName(Rel), leaf = LeafOfName(Rel);
  platform::TFolderHandle keep = OpenFolderBelow(Backup, dir, true);
  CheckedCall(keep.Fd(), "openat", "Cannot create the backup of {}{}", Shown, Rel);
  struct stat st {};
  // Anything already at the kept name (checked without following a link) wins, so a second call
  // for the same name keeps the first copy and never the newer file.
  if (::fstatat(keep.Fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  platform::TFolderHandle from = OpenFolderBelow(Root, dir, false);
  CheckedCall(from.Fd(), "openat", "Cannot open folder {}{}", Shown, dir);
  if (Move) {
    CheckedCall(::renameat(from.Fd(), leaf.c_str(), keep.Fd(), leaf.c_str()), "renameat",
                "Cannot move {}{} into the backup", Shown, Rel);
    // A move takes an entry out of the source folder, so that folder is flushed too; a hard link
    // leaves it unchanged.
    FlushFolder(from.Fd(), Shown + dir);
  } else if (::linkat(from.Fd(), leaf.c_str(), keep.Fd(), leaf.c_str(), 0) != 0) {
    // These errors mean the file system or the file's link count refuses another link; errno still
    // holds linkat's error for the caller, which may keep a copy instead.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == EXDEV) return false;
    // CheckedCall with -1 raises with the errno that linkat left.
    CheckedCall(-1, "linkat", "Cannot keep the old {}{}", Shown, Rel);
  }
  FlushFolder(keep.Fd(), Shown + Rel);
  return true;
}

void RollBackFileChanges(int Root, int Backup, const std::vector<TFileChange>& Changes,
                         const std::string& Shown,
                         const std::function<void(const TFileChange&)>& OnRestore) {
  // "" stands for Root itself, so the program folder is always among the folders flushed at the
  // end.
  std::vector<std::string> dirs{""};
  // Newest first, so a file created in a folder created earlier is removed before that folder is.
  for (auto it = Changes.rbegin(); it != Changes.rend(); ++it) {
    const std::string dir = FolderOfName(it->Name), leaf = LeafOfName(it->Name);
    platform::TFolderHandle to = RollBackFolder(Root, dir, "Cannot open folder", Shown);
    if (to.Fd() < 0) continue;  // its folder was never made (or is not a real folder)
    switch (it->Kind) {
      case TFileChangeKind::Replace:
      case TFileChangeKind::Delete:
      case TFileChangeKind::Staging: {
        // Backup < 0 means nothing was kept, so there is nothing to restore for this kind.
        if (Backup < 0) break;
        platform::TFolderHandle keep =
            RollBackFolder(Backup, dir, "Cannot open the backup of", Shown);
        if (keep.Fd() < 0) break;
        struct stat st {};
        if (const int error =
                platform::CallError(::fstatat(keep.Fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW))) {
          if (error == ENOENT) break;  // not kept (never replaced, or restored already)
          throw platform::ESystemCallFailed(
              fmt::format("Cannot read the backup of {}{}", Shown, it->Name), "fstatat", error);
        }
        // OnRestore is told while the original is still in the backup, before the rename brings it
        // back.
        if (OnRestore) OnRestore(*it);
        // The rename puts the original back over whatever now has its name, and leaves nothing of
        // it in the backup, so a later try finds ENOENT and passes on.
        CheckedCall(::renameat(keep.Fd(), leaf.c_str(), to.Fd(), leaf.c_str()), "renameat",
                    "Cannot restore {}{}", Shown, it->Name);
        break;
      }
      case TFileChangeKind::Create:
        // ENOENT is accepted: the file was never made or an earlier try removed it, so running the
        // roll-back again is harmless.
        if (::unlinkat(to.Fd(), leaf.c_str(), 0) != 0 && errno != ENOENT)
          CheckedCall(-1, "unlinkat", "Cannot remove {}{}", Shown, it->Name);
        break;
      case TFileChangeKind::Folder:
        // AT_REMOVEDIR removes only an empty folder; one still holding entries makes the call fail
        // and throw.
        if (::unlinkat(to.Fd(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
          CheckedCall(-1, "unlinkat", "Cannot remove folder {}{}", Shown, it->Name);
        break;
    }
    // The folder is listed even when nothing changed in it; the flushes below are then just extra.
    dirs.push_back(dir);
  }
  std::sort(dirs.begin(), dirs.end());
  // Sorting and removing duplicates flushes each folder once, whatever the number of changes in
  // it.
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& d : dirs) {
    // Gone since (a folder undone above) or not a real folder: nothing of the roll-back to flush.
    platform::TFolderHandle fd = RollBackFolder(Root, d, "Cannot open folder", Shown);
    if (fd.Fd() >= 0) FlushFolder(fd.Fd(), Shown + d);
  }
}

void RemoveJournal(int Root, const std::string& Name, const std::string& Shown) {
  // Removing a journal already gone passes; Root is flushed so the removal itself survives a power
  // cut.
  if (::unlinkat(Root, Name.c_str(), 0) != 0 && errno != ENOENT)
    CheckedCall(-1, "unlinkat", "Cannot remove {}{}", Shown, Name);
  FlushFolder(Root, Shown);
}

}  // namespace kivo::foundation

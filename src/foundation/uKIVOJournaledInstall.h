#pragma once
// The one journaled installer behind both kinds of update: the product update (the updater's
// journal "$APPUPDATE$.journal") and the update of the updater itself (the fax client's journal
// "$APPUPDATE$.updater.journal"). Each keeps its own first line and its own keys besides the file
// changes; what they share is here, so the rules hold once:
// - the journal's text form: a first line "<Header>=1", then "Key=value" lines whose values
//   escape "\" as "\\", line feed as "\n" and carriage return as "\r";
// - the journal is written whole before the change it announces (temporary file, flush, rename,
//   folder flush);
// - the file changes, named relative to the program folder ("/" separated), kept in a backup
//   folder of the installer's own before they are made (a hard link, or a move), each new backup
//   subfolder flushed in its parent first;
// - the roll-back undoes them in reverse order, entering every folder without following a link,
//   and flushes each folder it changed.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FolderTrust.h"

namespace kivo::foundation {

// ---- the journal's text form -------------------------------------------------------------------

struct TJournalLine {
  std::string Key;
  std::string Value;  // unescaped
};

// "<Header>=1", then every line as "Key=value" (the value escaped), each ending in a line feed.
std::string JournalText(std::string_view Header, const std::vector<TJournalLine>& Lines);

struct TJournalRead {
  std::vector<TJournalLine> Lines;  // after the first line
  bool Whole = true;                // false when the last line has no line feed
};

// The lines of a journal with this first line. Throws Exception with the reason ("a line without
// \"=\"", "not a journal of this version", "no header") for a text that is not one.
TJournalRead ReadJournalText(const std::string& Text, std::string_view Header);

// Replaces the journal Path whole: temporary file, flush, rename, folder flush (mode 0600).
void WriteJournal(const std::string& Path, const std::string& Text);

// ---- file changes ------------------------------------------------------------------------------

enum class TFileChangeKind {
  Replace,  // an existing file: its original is (or is about to be) in the backup
  Create,   // a file that did not exist before the run
  Delete,   // moved into the backup instead of being deleted
  Folder,   // a folder that did not exist before the run
  Staging   // the staging folder, moved into the backup at its removal
};

struct TFileChange {
  using TKind = TFileChangeKind;
  TKind Kind = TKind::Replace;
  std::string Name;  // relative to the program folder, "/" separated
  bool operator==(const TFileChange&) const = default;
};

// The journal key of a kind ("Replace", "Create", "Delete", "Folder", "Staging"), and back.
const char* FileChangeKey(TFileChangeKind Kind);
std::optional<TFileChangeKind> FileChangeOfKey(std::string_view Key);

// ---- folders, backup and roll-back -------------------------------------------------------------

// The parts of a relative name: "a/b/c" has the folder "a/b", the leaf "c", the segments a, b, c.
std::string FolderOfName(const std::string& Rel);
std::string LeafOfName(const std::string& Rel);
std::vector<std::string> NameSegments(const std::string& Rel);

// Opens the folder Rel ("" for Root itself) below the open folder Root without following a link;
// with Create, missing folders are made (mode 0700) and each new entry flushed in its parent. An
// invalid handle (Fd() < 0, errno set) when it cannot be opened.
platform::TFolderHandle OpenFolderBelow(int Root, const std::string& Rel, bool Create);

// Opens the folder Path itself for flushes and *at calls; throws "Cannot open folder <Path>".
platform::TFolderHandle OpenFolder(const std::string& Path, bool NoFollow);

// Opens the backup folder Path for a roll-back, never following a link. An invalid handle when
// there is none (ENOENT: nothing was kept); any other failure (EMFILE, ENFILE, EIO, a link or a
// file in its place) throws "Cannot open the backup folder <Path>", so that the roll-back stops
// before it changes anything and the journal and the backup stay for the next try.
platform::TFolderHandle OpenBackupFolder(const std::string& Path);

// fsync of an open folder; throws "Cannot flush folder <Shown>".
void FlushFolder(int Fd, const std::string& Shown);

// Keeps Rel (below Root) at the same place below Backup: moved there (Move), or hard-linked. A
// file already kept is left as it is. The backup's new subfolders are flushed in their parents,
// the folder it lands in is flushed, and after a move the folder it left. False (errno set) when
// the file system makes no hard link, so the caller may keep a copy instead; other failures
// throw. Shown is the program folder as shown in messages (ends with "/").
bool KeepInBackup(int Root, int Backup, const std::string& Rel, bool Move,
                  const std::string& Shown);

// Undoes Changes in reverse order below Root: a kept original (Replace, Delete, Staging) is
// renamed back from Backup when it is there (Backup < 0: nothing is kept), a created file or
// folder is removed. Folders are entered without following a link; a change whose folder is
// missing or is not a real folder is passed over. Any other failure to open a folder or to look
// for a kept original (EMFILE, EIO) throws: the roll-back stops there, and since each change it
// undid is done, the next try goes on from there. OnRestore is told before each original comes
// back. Every folder changed is flushed.
void RollBackFileChanges(int Root, int Backup, const std::vector<TFileChange>& Changes,
                         const std::string& Shown,
                         const std::function<void(const TFileChange&)>& OnRestore = {});

// Removes the journal Name from Root (gone already is fine) and flushes Root.
void RemoveJournal(int Root, const std::string& Name, const std::string& Shown);

}  // namespace kivo::foundation

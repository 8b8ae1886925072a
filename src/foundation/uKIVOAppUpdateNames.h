#pragma once
// The names an update may touch below the program folder. Both kinds of update are code that runs
// as root: the product update (applied by the updater from "$APPUPDATE$") and the update of the
// updater itself (installed by the fax client), and the updater's journal names the same files
// again when it finishes a run. Each name is checked here before anything is done with it.
#include <chrono>
#include <optional>
#include <string>

namespace kivo::foundation {

// The journal of an update run in the program folder (docs/updater.md): while it exists the
// program folder may be half-replaced.
inline constexpr const char* kUpdateJournalName = "$APPUPDATE$.journal";

// After the updater refused an update (or rolled it back), the fax client takes no update at all,
// whatever the server offers, for RefusedUpdateHold; after RefusalsForLongHold refusals in a row
// for RefusedUpdateLongHold, or until a person removes the refusal record "$APPUPDATE$.refused".
// So the updates of a practice are bounded in time, not per update (docs/updater.md).
inline constexpr std::chrono::hours kRefusedUpdateHold{1};
inline constexpr std::chrono::hours kRefusedUpdateLongHold{24};
inline constexpr int kRefusalsForLongHold = 2;

// An update the updater has not finished, as the program folder tells it: its journal (the folder
// may be half-replaced) and a staged update ("$APPUPDATE$"). Both programs look the same way:
// only a name that is not there (ENOENT) is absent; one that cannot be looked at (EACCES, ELOOP,
// EIO) counts as there, and Unknown says why.
struct TUnfinishedUpdateLook {
  bool Journal = false;
  bool Staged = false;
  std::string Unknown;  // the reason a name was taken as there without being seen; else empty
};
TUnfinishedUpdateLook LookForUnfinishedUpdate(const std::string& ProgramFolder);

// The name of the single-instance lock that guards the update runs of one program folder (with
// or without a trailing "/"; a link to it names the same folder). Every updater of the folder
// takes it, the plain service and each instance alike, so two updaters never work on one
// journal; the fax client looks at the same lock to tell whether an updater is at work.
std::string UpdaterLockName(const std::string& ProgramFolder);

// Why Name (relative to the program folder Target, which ends with "/"; "/" separated) is refused,
// or nothing: empty, a control character, absolute, an empty, "." or ".." segment, a name the
// updater keeps for itself (anything starting with "$APPUPDATE$", any case: staging folder,
// journal, backup, refusal record), anything in the fax client's state folder ("state", any case:
// its fax journal), a path through a link, or one that matches an existing entry only when case
// is ignored (the manifest was written for a file system that ignores case).
std::optional<std::string> UpdateNameRefusal(const std::string& Target, const std::string& Name);

}  // namespace kivo::foundation

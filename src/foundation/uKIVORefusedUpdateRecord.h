#pragma once
// The updater's record of the update it refused or rolled back last ("$APPUPDATE$.refused" in the
// program folder; format in docs/updater.md). The updater writes it and counts the refusals in a
// row from it; the fax client reads it to hold updates back. Both read and parse it here, one way.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/uKIVOAppUpdateNames.h"

namespace kivo::foundation {

// The record's file name in the program folder.
inline constexpr const char* kRefusedUpdateRecordName = "$APPUPDATE$.refused";
// The most a record holds: the reader takes no more, and the writer cuts the reason to stay within.
inline constexpr std::size_t kRefusedUpdateRecordLimit = 4096;

struct TRefusedUpdateRecord {
  std::string Digest;  // SHA-256 of the staged manifest.xml, 64 small hexadecimal digits, or empty
  std::chrono::system_clock::time_point Time;
  std::string Reason;  // as written: control characters as \xNN
  // The updater's refusals in a row, this one included (a record without the line: one).
  int Refusals = 1;
  std::string Run;  // the supervised run that wrote it, or empty
};

// The record in Text; nothing when it is damaged: no "Time=YYYY-MM-DDTHH:MM:SSZ", a digest that is
// neither empty nor 64 small hexadecimal digits, a "Refusals=" that is not a whole number from 1.
std::optional<TRefusedUpdateRecord> ParseRefusedUpdateRecord(std::string_view Text);

// The record's text for Record with its reason Reason as given (control characters written as
// \xNN), the whole never longer than kRefusedUpdateRecordLimit: a longer reason is cut, on a whole
// character, and ends with " [cut short: the reason had N bytes]".
std::string RefusedUpdateRecordText(const TRefusedUpdateRecord& Record, std::string_view Reason);

// What is found at the record's name. Only the updater's own record is read: a regular file of
// this process's user (root), not a link, opened without blocking, of at most
// kRefusedUpdateRecordLimit bytes.
struct TRefusedUpdateRecordLook {
  enum class TState {
    None,        // nothing there (ENOENT)
    Record,      // the updater's record
    NotOwn,      // a link, a FIFO or other special file, another user's file: not the updater's
                 // record; it holds nothing back, counts no refusal, and the next record
                 // replaces it
    Unusable,    // the updater's, but over the limit (an earlier version's long reason) or
                 // damaged: it counts as the long hold
    Unreadable,  // there, but it cannot be looked at or read (no right, an I/O error, no
                 // descriptor left), or a folder in its place that no record can replace
  };
  TState State = TState::None;
  TRefusedUpdateRecord Record;  // State Record
  // Not None or Record: "Cannot read the refused-update record P: <reason>".
  std::string Why;
};
TRefusedUpdateRecordLook LookAtRefusedUpdateRecord(const std::string& ProgramFolder);

// The time as the record writes it, "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string RecordTimeText(std::chrono::system_clock::time_point Time);

}  // namespace kivo::foundation

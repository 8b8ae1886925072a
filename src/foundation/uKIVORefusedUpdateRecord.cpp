/*
 * Reads and writes the updater's refused-update record, a text of key=value lines.
 * ParseRefusedUpdateRecord checks each known key and refuses the whole record on a bad digest,
 * time or count. RefusedUpdateRecordText writes the same lines and fits the reason into
 * kRefusedUpdateRecordLimit. LookAtRefusedUpdateRecord first judges what stands at the path
 * without opening it, then reads it under the same byte limit and hands the text to the parser.
 */
#include "foundation/uKIVORefusedUpdateRecord.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "platform/AsciiText.h"
#include "platform/PathLook.h"
#include "platform/WholeFile.h"

namespace kivo::foundation {

namespace {

std::optional<std::chrono::system_clock::time_point> ParseUtc(std::string_view text) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ".
  if (text.size() != 20) return std::nullopt;
  std::tm tm{};
  const std::string s(text);
  char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (!end || *end != 0) return std::nullopt;
  // timegm reads the fields as UTC, so the result does not depend on the machine's time zone; a
  // result of -1 counts as failure, which also refuses 1969-12-31T23:59:59Z.
  const time_t t = ::timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

bool IsDigest(std::string_view d) {
  if (d.empty()) return true;  // the refused folder had no readable manifest
  if (d.size() != 64) return false;
  for (const char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The length of the UTF-8 sequence that starts with Lead (1 for a byte that starts none).
std::size_t SequenceLength(unsigned char Lead) {
  // F5 to FF, C0, C1 and the continuation bytes 80 to BF all count as one byte, so a stray byte is
  // copied alone and does not take the bytes after it.
  if (Lead >= 0xF0 && Lead <= 0xF4) return 4;
  if (Lead >= 0xE0) return Lead <= 0xEF ? 3 : 1;
  if (Lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

// Lines without '=' are skipped and unknown keys ignored. A repeated key keeps its last value.
// Only Time is required, and Refusals stays 1 when its line is missing.
std::optional<TRefusedUpdateRecord> ParseRefusedUpdateRecord(std::string_view Text) {
  TRefusedUpdateRecord r;
  bool haveTime = false;
  while (!Text.empty()) {
    const auto nl = Text.find('\n');
    const std::string_view line = Text.substr(0, nl);
    // npos + 1 would wrap to 0, so a last line without a newline empties Text outright and ends
    // the loop.
    Text = nl == std::string_view::npos ? std::string_view() : Text.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Digest") {
      if (!IsDigest(value)) return std::nullopt;
      r.Digest = value;
    } else if (key == "Time") {
      const auto t = ParseUtc(value);
      if (!t) return std::nullopt;
      r.Time = *t;
      haveTime = true;
    } else if (key == "Reason") {
      r.Reason = value;
    } else if (key == "Refusals") {
      int n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars must use up the whole value: "", "3x", "+3", "0" and a number too large for int
      // are all refused.
      if (ec != std::errc() || end != value.data() + value.size() || n < 1) return std::nullopt;
      r.Refusals = n;
    } else if (key == "Run") {
      r.Run = value;
    }
  }
  if (!haveTime) return std::nullopt;
  return r;
}

std::string RecordTimeText(std::chrono::system_clock::time_point Time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(Time);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// The head and tail are built first so the reason gets only the bytes left: with a head of 100
// bytes and a tail of 15, the reason may take 4096 - 115 = 3981.
std::string RefusedUpdateRecordText(const TRefusedUpdateRecord& Record, std::string_view Reason) {
  const std::string head =
      "Digest=" + Record.Digest + "\nTime=" + RecordTimeText(Record.Time) + "\nReason=";
  std::string tail = "\nRefusals=" + std::to_string(Record.Refusals) + "\n";
  if (!Record.Run.empty()) tail += "Run=" + Record.Run + "\n";
  const std::size_t room = kRefusedUpdateRecordLimit - head.size() - tail.size();
  // The reason written within Room bytes, whole pieces only (an escape, a UTF-8 sequence); false
  // when it did not all fit.
  const auto write = [&](std::size_t Room, std::string& Out) {
    Out.clear();
    for (std::size_t at = 0; at < Reason.size();) {
      const auto c = static_cast<unsigned char>(Reason[at]);
      std::size_t taken = 1;
      std::string piece;
      // A control byte becomes four characters, "\x0A" for a newline, so the reason stays on its
      // one line and cannot start a key of its own.
      if (platform::IsControlByte(c)) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        piece = buf;
      } else {
        // A sequence cut off at the end of Reason takes only the bytes that remain.
        taken = std::min(SequenceLength(c), Reason.size() - at);
        piece = Reason.substr(at, taken);
      }
      // The check comes before the append, so each piece is written whole or not at all.
      if (Out.size() + piece.size() > Room) return false;
      Out += piece;
      at += taken;
    }
    return true;
  };
  std::string reason;
  // When the reason does not fit, it is written again into a room shortened by the note, so reason
  // and note together still fit, e.g. " [cut short: the reason had 5000 bytes]".
  if (!write(room, reason)) {
    const std::string note =
        " [cut short: the reason had " + std::to_string(Reason.size()) + " bytes]";
    write(room - note.size(), reason);
    reason += note;
  }
  return head + reason + tail;
}

// The checks go from cheap to costly: type, owner and size from the first look, then the read
// under the same limit, then the parse. Each refusal fills Why through found. Nothing there leaves
// State None and Why empty.
TRefusedUpdateRecordLook LookAtRefusedUpdateRecord(const std::string& ProgramFolder) {
  using TState = TRefusedUpdateRecordLook::TState;
  const std::filesystem::path path =
      std::filesystem::path(ProgramFolder) / kRefusedUpdateRecordName;
  constexpr std::string_view kWhat = "the refused-update record";
  TRefusedUpdateRecordLook look;
  const auto found = [&](TState State, const std::string& Reason) {
    look.State = State;
    look.Why = fmt::format("Cannot read {} {}: {}", kWhat, path.native(), Reason);
    return look;
  };
  // A first look tells what stands there without opening it (a FIFO would block an open without
  // O_NONBLOCK, a link to /dev/zero never end); the read then judges the open file again.
  std::optional<struct stat> st;
  try {
    st = platform::LookAt(path, kWhat);
  } catch (const std::exception& e) {
    look.State = TState::Unreadable;
    look.Why = e.what();
    return look;
  }
  if (!st) return look;
  if (S_ISLNK(st->st_mode)) return found(TState::NotOwn, "it is a symbolic link");
  // A folder is Unreadable rather than NotOwn, since no record can be written in its place.
  if (S_ISDIR(st->st_mode)) return found(TState::Unreadable, "it is a folder");
  if (!S_ISREG(st->st_mode)) return found(TState::NotOwn, "it is not a regular file");
  // Only a file owned by the effective user counts as the updater's own.
  if (st->st_uid != ::geteuid())
    return found(TState::NotOwn, fmt::format("it belongs to user {}", st->st_uid));
  if (std::cmp_greater(st->st_size, kRefusedUpdateRecordLimit))
    return found(TState::Unusable,
                 fmt::format("it holds more than {} bytes", kRefusedUpdateRecordLimit));
  std::optional<std::string> text;
  try {
    platform::TOwnFileRule rule;
    rule.MaxBytes = kRefusedUpdateRecordLimit;
    rule.RootMayOwn = false;
    text = platform::ReadOwnFileIfThere(path, kWhat, rule);
  } catch (const std::exception& e) {
    // Refused or failed now, after the look passed it (changed in between, a read error).
    look.State = TState::Unreadable;
    look.Why = e.what();
    return look;
  }
  // No text means nothing stood there at the time of the read; that is None, as after the look.
  if (!text) return look;
  const auto record = ParseRefusedUpdateRecord(*text);
  if (!record) return found(TState::Unusable, "it is damaged");
  look.State = TState::Record;
  look.Record = *record;
  return look;
}

}  // namespace kivo::foundation

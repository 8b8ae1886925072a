/*
 * Turns a log record into text in two forms: a readable line for the log file and a tab-separated
 * line of nine fields, starting with "KIVO1", for the viewer. ParseWireLine splits the wire form
 * back into fields. Both forms take their time stamp from AppendTime, which keeps the formatted
 * second per thread. The wire form escapes backslash, tab, newline and carriage return, and
 * Unescape reverses those escapes, so category and text come back as they were sent.
 */
#include "foundation/uKIVOLogRecord.h"

#include <time.h>

#include <charconv>
#include <cstring>

namespace kivo::foundation {
namespace {

// Local time of the whole second, cached per thread: localtime_r costs far more than a line.
void AppendTime(std::chrono::system_clock::time_point t, std::string& out) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // The split floors for times before the epoch: -1500 ms first gives secs -1 and millis -500, and
  // the correction turns that into secs -2 and millis 500.
  long long secs = ms / 1000;
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  // The cache is thread_local, so it needs no lock, and lines within the same second skip
  // localtime_r.
  thread_local long long cachedSecs = -1;
  thread_local char cached[32];
  thread_local std::size_t cachedLen = 0;
  if (secs != cachedSecs) {
    const time_t tt = static_cast<time_t>(secs);
    struct tm tmv {};
    localtime_r(&tt, &tmv);
    cachedLen = strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tmv);
    cachedSecs = secs;
  }
  out.append(cached, cachedLen);
  // Always three digits: 7 ms gives ".007", and 250 ms gives ".250".
  char frac[4] = {'.', static_cast<char>('0' + millis / 100),
                  static_cast<char>('0' + (millis / 10) % 10),
                  static_cast<char>('0' + millis % 10)};
  out.append(frac, 4);
}

void AppendInt(long long v, std::string& out) {
  // Any long long fits in 20 characters including the sign, so to_chars cannot run out of room
  // here.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void AppendHex6(std::uint32_t v, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char buf[6];
  // Fills from the right with the lowest nibble last, so 0x1A2B gives "001A2B"; bits above the
  // sixth hex digit are dropped.
  for (int i = 5; i >= 0; --i) {
    buf[i] = kHex[v & 0xF];
    v >>= 4;
  }
  out.append(buf, 6);
}

// Tab has to be escaped because it separates the wire fields, and newline because it ends the wire
// line.
void AppendEscaped(std::string_view s, std::string& out) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end is kept as it stands; an unknown escape such as "\x" yields just
    // "x".
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    switch (s[++i]) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        out.push_back(s[i]);
    }
  }
  return out;
}

bool ParseNumber(std::string_view s, long long& v, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole field must be consumed: "12a" and an empty field both fail.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string_view TypeLabel(TLogMsgType type) noexcept {
  switch (type) {
    case TLogMsgType::Info:
      return "INFO ";
    case TLogMsgType::Note:
      return "NOTE ";
    case TLogMsgType::Warning:
      return "WARN ";
    case TLogMsgType::Error:
      return "ERROR";
    case TLogMsgType::Exception:
      return "EXCPT";
    case TLogMsgType::Value:
      return "VALUE";
    case TLogMsgType::EnterMethod:
      return "ENTER";
    case TLogMsgType::ExitMethod:
      return "EXIT ";
    case TLogMsgType::Separator:
      return "-----";
    case TLogMsgType::Status:
      return "STAT ";
    case TLogMsgType::Custom24:
      return "MSG24";
    case TLogMsgType::Custom25:
      return "MSG25";
    case TLogMsgType::Custom26:
      return "MSG26";
    case TLogMsgType::Custom27:
      return "MSG27";
  }
  // Reached for a type value outside the listed enumerators.
  return "?????";
}

void AppendFileLine(const TKIVOLogRecord& r, std::string& out) {
  const std::size_t lineStart = out.size();
  AppendTime(r.Time, out);
  out.push_back(' ');
  AppendInt(r.ThreadId, out);
  out.push_back(' ');
  // Spaces and line breaks in the category become '_', so the category stays one space-delimited
  // field.
  if (r.Category.empty())
    out.push_back('-');
  else
    for (char c : r.Category) out.push_back(c == '\n' || c == '\r' || c == ' ' ? '_' : c);
  out.push_back(' ');
  out.append(TypeLabel(r.Type));
  out.push_back(' ');
  // The column where the text begins: the prefix width plus two spaces per depth level.
  // Continuation lines put their "| " at this column.
  const std::size_t indentTo = out.size() - lineStart + 2 * static_cast<std::size_t>(r.Depth);
  out.append(2 * static_cast<std::size_t>(r.Depth), ' ');
  if (r.Type == TLogMsgType::Separator) {
    out.append(40, '=');
  } else {
    for (std::size_t i = 0; i < r.Text.size(); ++i) {
      const char c = r.Text[i];
      // CRLF counts as a single break; a lone CR or a lone LF each starts a continuation line.
      if (c == '\r' && i + 1 < r.Text.size() && r.Text[i + 1] == '\n') continue;
      if (c == '\n' || c == '\r') {
        out.push_back('\n');
        out.append(indentTo, ' ');
        out.append("| ");
      } else {
        out.push_back(c);
      }
    }
  }
  out.push_back('\n');
}

void AppendWireLine(const TKIVOLogRecord& r, std::string& out) {
  out.append("KIVO1\t");
  AppendInt(static_cast<int>(r.Type), out);
  out.push_back('\t');
  AppendHex6(r.CategoryColor & 0xFFFFFF, out);
  out.push_back('\t');
  AppendHex6(r.CategoryFontColor & 0xFFFFFF, out);
  out.push_back('\t');
  AppendEscaped(r.Category, out);
  out.push_back('\t');
  AppendTime(r.Time, out);
  out.push_back('\t');
  AppendInt(r.ThreadId, out);
  out.push_back('\t');
  AppendInt(r.Depth, out);
  out.push_back('\t');
  AppendEscaped(r.Text, out);
  out.push_back('\n');
}

std::optional<TKIVOWireLine> ParseWireLine(std::string_view line) {
  // Accepts lines that end in CRLF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view fields[9];
  std::size_t n = 0;
  // Exactly eight tabs are split off; the remainder, the text, becomes the ninth field. A line
  // with fewer tabs is rejected.
  while (n < 8) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    fields[n++] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  fields[8] = line;
  if (fields[0] != "KIVO1") return std::nullopt;
  long long type = 0, color = 0, font = 0, thread = 0, depth = 0;
  // Colors are read as hex, and depth must lie between 0 and 1000.
  if (!ParseNumber(fields[1], type) || !ParseNumber(fields[2], color, 16) ||
      !ParseNumber(fields[3], font, 16) || !ParseNumber(fields[6], thread) ||
      !ParseNumber(fields[7], depth) || depth < 0 || depth > 1000)
    return std::nullopt;
  TKIVOWireLine w;
  w.Type = static_cast<TLogMsgType>(type);
  w.CategoryColor = static_cast<std::uint32_t>(color);
  w.CategoryFontColor = static_cast<std::uint32_t>(font);
  w.Category = Unescape(fields[4]);
  // The time stays as the text that was sent; it is not parsed.
  w.Time = std::string(fields[5]);
  w.ThreadId = static_cast<long>(thread);
  w.Depth = static_cast<int>(depth);
  w.Text = Unescape(fields[8]);
  return w;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::string s;
  AppendTime(t, s);
  return s;
}

}  // namespace kivo::foundation

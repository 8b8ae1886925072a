#pragma once
// One log message on its way from a logger to the destinations, and the text forms it takes in
// the log file and on the wire to the live viewer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/uKIVOLogger.h"

namespace kivo::foundation {

struct TKIVOLogRecord {
  std::chrono::system_clock::time_point Time;
  TLogMsgType Type = TLogMsgType::Info;
  std::string_view Category;
  std::uint32_t CategoryColor = 0x00FFFFFF;
  std::uint32_t CategoryFontColor = 0;
  long ThreadId = 0;
  int Depth = 0;  // nesting of traced methods on the sending thread
  std::string_view Text;
};

// Short fixed-width label of a message kind ("NOTE ", "ERROR", "MSG24").
std::string_view TypeLabel(TLogMsgType type) noexcept;

// Appends the log-file line of a record, ending in '\n':
//   2026-12-14 10:00:00.123 4711 FaxClient NOTE   text
// A text with line breaks continues on indented lines, so a value can never forge a line of its
// own.
void AppendFileLine(const TKIVOLogRecord& r, std::string& out);

// The viewer's wire line: "KIVO1" and seven tab-separated fields, ending in '\n':
//   KIVO1 <type> <colour BBGGRR hex> <font colour hex> <category> <time> <thread> <depth> <text>
// Tabs, line breaks and backslashes inside category and text are escaped (\t, \n, \r, \\).
void AppendWireLine(const TKIVOLogRecord& r, std::string& out);

// A wire line taken apart again (the viewer's side). Fields own their text.
struct TKIVOWireLine {
  TLogMsgType Type = TLogMsgType::Info;
  std::uint32_t CategoryColor = 0;
  std::uint32_t CategoryFontColor = 0;
  std::string Category;
  std::string Time;
  long ThreadId = 0;
  int Depth = 0;
  std::string Text;
};
// Parses one line without its '\n'; nullopt when it is not a wire line.
std::optional<TKIVOWireLine> ParseWireLine(std::string_view line);

// "2026-12-14 10:00:00.123" in local time.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace kivo::foundation

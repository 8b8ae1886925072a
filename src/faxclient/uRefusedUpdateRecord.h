#pragma once
// The updater's record of the update it refused or rolled back last ("$APPUPDATE$.refused" in the
// program folder; format in docs/updater.md), which keeps the client from staging the same update
// again and again, each time stopping and starting the services.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kivo::faxclient {

struct TRefusedUpdateRecord {
  std::string Digest;  // SHA-256 of the staged manifest.xml, 64 small hexadecimal digits
  std::chrono::system_clock::time_point Time;
  std::string Reason;
  // The updater's refusals in a row, this one included (a record without the line: one).
  int Refusals = 1;
};

// The record's file name in the program folder.
inline constexpr const char* kRefusedUpdateFileName = "$APPUPDATE$.refused";

// The record, or nothing when there is none or it is damaged (a damaged record holds no update
// back: the updater checks every update again anyway). A record that is there but cannot be read
// (no right to it, no descriptor left, a folder in its place, a read error) raises
// ESystemCallFailed with its reason: whether updates are held back cannot be told.
std::optional<TRefusedUpdateRecord> ReadRefusedUpdateRecord(const std::filesystem::path& file);

}  // namespace kivo::faxclient

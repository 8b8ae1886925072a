#pragma once
// ZIP archives in memory for tests: made with exactly the given entries (names stored as they
// stand, so hostile names stay hostile), and read back entry by entry with libzip itself.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo {

namespace testsupport {

struct TZipEntry {
  TZipEntry(std::string name, std::string content, std::optional<std::uint32_t> mode = {})
      : Name(std::move(name)), Content(std::move(content)), Mode(mode) {}
  std::string Name, Content;
  std::optional<std::uint32_t> Mode;  // stored as Unix attributes of a regular file when set
};

std::string MakeZip(const std::vector<TZipEntry>& entries);

struct TZipContent {
  std::string Content;
  std::uint32_t Mode = 0;  // the permission bits of Unix attributes, 0 without any
  bool operator==(const TZipContent&) const = default;
};
// Every entry by name; std::nullopt when the bytes are no ZIP archive.
std::optional<std::map<std::string, TZipContent>> ReadZip(const std::string& archive);

}  // namespace testsupport

}  // namespace kivo

#pragma once
// Helpers for the compression tests: archives crafted entry by entry with libzip (names and
// attributes exactly as given, also the hostile ones), running the zip tools, reading archives
// back.
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo {

namespace ziptest {

struct Entry {
  std::string name;
  std::string data;
  std::optional<std::uint32_t> unixMode;            // stored as Unix external attributes when set
  std::optional<std::uint32_t> dosAttributes = {};  // stored as made on Windows when set
  const char* password = nullptr;                   // AES-256 encrypted when set
};

// Writes an archive with exactly these entries (names unchanged, in this order).
inline void MakeZip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t i = e.name.back() == '/' && e.data.empty()
                        ? zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW)
                        : zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (e.name.back() == '/' && e.data.empty()) zip_source_free(src);
    if (i < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
    const auto index = static_cast<zip_uint64_t>(i);
    if (e.unixMode)
      zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, *e.unixMode << 16);
    if (e.dosAttributes)
      zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_WINDOWS_NTFS, *e.dosAttributes);
    if (e.password && zip_file_set_encryption(za, index, ZIP_EM_AES_256, e.password) != 0)
      throw std::runtime_error(std::string("zip_file_set_encryption: ") + zip_strerror(za));
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
}

struct StoredEntry {
  std::string name;
  std::uint64_t size;
  std::uint16_t method;
};

// What libzip itself reads from an archive in memory.
inline std::vector<StoredEntry> ReadEntries(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!za) {
    zip_source_free(src);
    throw std::runtime_error("not a readable archive");
  }
  std::vector<StoredEntry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    out.push_back({st.name, st.size, st.comp_method});
  }
  zip_discard(za);
  return out;
}

// Runs a shell command line; returns its exit status.
inline int Run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string RandomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string Compressible(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "Fax page line " + std::to_string(s.size() % 97) + "\n";
  s.resize(n);
  return s;
}

}  // namespace ziptest

}  // namespace kivo

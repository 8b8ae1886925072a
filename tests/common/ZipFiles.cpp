/*
 * Builds ZIP bytes by writing a real archive with libzip into a TempDir and reading the file back,
 * and parses ZIP bytes from memory into a map of name to content and mode. Modes go into the upper
 * 16 bits of the external attributes and come back out the same way.
 */
#include "common/ZipFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "common/TestSupport.h"

namespace kivo {

namespace testsupport {

std::string MakeZip(const std::vector<TZipEntry>& entries) {
  TempDir dir;
  const std::string path = (dir / "made.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr) << "zip_open: " << err;
  if (!z) return {};
  for (const auto& e : entries) {
    // The last argument 0 keeps ownership of the buffer with entries, which outlives zip_close,
    // where libzip actually reads the data.
    zip_source_t* src = zip_source_buffer(z, e.Content.data(), e.Content.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0) << e.Name << ": " << zip_strerror(z);
    // E.g. mode 0755 is stored as (S_IFREG | 0755) << 16: file type and permissions in the upper
    // half.
    if (i >= 0 && e.Mode)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       (S_IFREG | *e.Mode) << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  // Read before dir is destroyed, which removes the archive's folder on return.
  return ReadFile(path);
}

std::optional<std::map<std::string, TZipContent>> ReadZip(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!z) {
    if (src) zip_source_free(src);
    return std::nullopt;
  }
  std::map<std::string, TZipContent> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    TZipContent& entry = out[zip_get_name(z, index, 0)];
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // Entries from other systems keep Mode 0; the mask drops the type bits, so 0100755 reads back
    // as 0755.
    if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX)
      entry.Mode = (attributes >> 16) & 0777;
    // An entry that cannot be opened keeps empty content.
    if (zip_file_t* f = zip_fopen_index(z, index, 0)) {
      char buf[65536];
      for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;)
        entry.Content.append(buf, static_cast<std::size_t>(n));
      zip_fclose(f);
    }
  }
  zip_close(z);
  return out;
}

}  // namespace testsupport

}  // namespace kivo

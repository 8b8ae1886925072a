// Extraction is a security boundary (update archives are unpacked as root): crafted archives must
// never write outside the target folder, and no archive may inflate past the size limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CompressionTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOCompressionPkZip.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::string ExtractError(const fs::path& archive, const fs::path& to,
                         const TKIVOZipLimits* limits = nullptr) {
  TKIVOPkZipDecompress unzip(nullptr);
  if (limits) unzip.SetLimits(*limits);
  try {
    unzip.ExtractAll(archive.string(), to.string());
  } catch (const Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

std::string MessageOfFileForm(TKIVOPkZipDecompress& unzip, const std::string& entry,
                              const fs::path& archive, const fs::path& dest) {
  try {
    unzip.ExtractFileToFile(entry, archive.string(), dest.string());
  } catch (const Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

std::vector<std::string> FilesBelow(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string());
  return out;
}

// A work folder with the target "out/inner" two levels down, so that "..", "../.." and absolute
// paths all have somewhere to land if they escaped.
struct Arena {
  TempDir dir;
  fs::path target = dir / "out" / "inner";
  Arena() { fs::create_directories(target); }
};

}  // namespace

TEST(ZipExtractSafety, RefusesNamesThatLeaveTheTargetFolderAndWritesNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"absolute", "/tmp/cvfax-zip-escape"},
      {"parent", "../escape.txt"},
      {"parent deeper", "a/../../escape.txt"},
      {"parent at the end", "a/.."},
      {"backslash parent", "..\\escape.txt"},
      {"backslash parent inside", "a\\..\\..\\escape.txt"},
      {"backslash absolute", "\\tmp\\escape.txt"},
      {"UNC", "\\\\server\\share\\escape.txt"},
      {"drive letter", "C:\\Windows\\escape.txt"},
      {"drive relative", "c:escape.txt"},
      {"empty name", "./"},
  };
  for (const auto& [what, name] : cases) {
    SCOPED_TRACE(what);
    Arena a;
    // A harmless entry first: a refused archive must not leave even that behind.
    ziptest::MakeZip(a.dir / "evil.zip", {{"fine.txt", "ok", {}}, {name, "pwned", {}}});
    EXPECT_THAT(ExtractError(a.dir / "evil.zip", a.target),
                HasSubstr("Refusing to extract archive entry"));
    EXPECT_THAT(FilesBelow(a.dir / "out"), ::testing::ElementsAre("inner"));
    EXPECT_FALSE(fs::exists("/tmp/cvfax-zip-escape"));
  }
}

TEST(ZipExtractSafety, HarmlessOddNamesAreKeptInside) {
  Arena a;
  ziptest::MakeZip(a.dir / "odd.zip", {{"./a.txt", "1", {}},
                                       {"b//c.txt", "2", {}},
                                       {"d\\e.txt", "3", {}},
                                       {"..f.txt", "4", {}},
                                       {"gh:i.txt", "5", {}}});  // a colon past the first letter
  EXPECT_EQ(ExtractError(a.dir / "odd.zip", a.target), "(no exception)");
  EXPECT_EQ(ReadFile(a.target / "a.txt"), "1");
  EXPECT_EQ(ReadFile(a.target / "b" / "c.txt"), "2");
  EXPECT_EQ(ReadFile(a.target / "d" / "e.txt"), "3");
  EXPECT_EQ(ReadFile(a.target / "..f.txt"), "4");
}

TEST(ZipExtractSafety, RefusesSymbolicLinksAndWritesOtherTypesAsPlainFiles) {
  {  // a link stored by the zip tool itself
    Arena a;
    fs::create_directories(a.dir / "src");
    fs::create_symlink("/etc/passwd", a.dir / "src" / "passwd");
    ASSERT_EQ(ziptest::Run("cd " + (a.dir / "src").string() + " && zip -y " +
                           (a.dir / "link.zip").string() + " passwd"),
              0);
    EXPECT_THAT(ExtractError(a.dir / "link.zip", a.target), HasSubstr("symbolic link"));
    EXPECT_TRUE(FilesBelow(a.target).empty());
  }
  {  // a link crafted entry by entry
    Arena a;
    ziptest::MakeZip(a.dir / "x.zip",
                     {{"fine", "ok", {}}, {"node", "/etc/shadow", S_IFLNK | 0777}});
    EXPECT_THAT(ExtractError(a.dir / "x.zip", a.target), HasSubstr("symbolic link"));
    EXPECT_TRUE(FilesBelow(a.target).empty());
  }
  {  // other types become plain files with their bytes: zip marks what it read from a pipe a FIFO
    Arena a;
    ASSERT_EQ(ziptest::Run("printf 'from a pipe' | zip -q " + (a.dir / "pipe.zip").string() + " -"),
              0);
    EXPECT_EQ(ExtractError(a.dir / "pipe.zip", a.target), "(no exception)");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(a.target / "-")));
    EXPECT_EQ(ReadFile(a.target / "-"), "from a pipe");
    ziptest::MakeZip(a.dir / "dev.zip", {{"device", "bytes", S_IFCHR | 0644}});
    EXPECT_EQ(ExtractError(a.dir / "dev.zip", a.target), "(no exception)");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(a.target / "device")));
  }
}

// Archives made on Windows mark folders and links in DOS attributes.
TEST(ZipExtractSafety, ReadsWindowsAttributes) {
  Arena a;
  ziptest::MakeZip(a.dir / "win.zip",
                   {{"Folder", "", {}, 0x10}, {"Folder\\doc.txt", "text", {}, 0x20}});
  EXPECT_EQ(ExtractError(a.dir / "win.zip", a.target), "(no exception)");
  EXPECT_EQ(ReadFile(a.target / "Folder" / "doc.txt"), "text");
  ziptest::MakeZip(a.dir / "reparse.zip", {{"link", "C:\\Windows", {}, 0x400}});
  EXPECT_THAT(ExtractError(a.dir / "reparse.zip", a.target / "r"), HasSubstr("symbolic link"));
}

TEST(ZipExtractSafety, EncryptedEntriesAreAClearError) {
  Arena a;
  ziptest::MakeZip(a.dir / "secret.zip", {{"data.dat", "secret", {}, {}, "pw"}});
  EXPECT_THAT(ExtractError(a.dir / "secret.zip", a.target), HasSubstr("is encrypted"));
  TMemoryStream src(ReadFile(a.dir / "secret.zip")), out;
  EXPECT_THROW(TKIVOPkZipDecompress(nullptr).DecompressStream(&src, &out), Exception);
}

TEST(ZipExtractSafety, NeverFollowsLinksAlreadyInTheTargetFolder) {
  Arena a;
  fs::create_directories(a.dir / "elsewhere");
  WriteFile(a.dir / "elsewhere" / "victim", "precious");
  fs::create_directory_symlink(a.dir / "elsewhere", a.target / "sub");
  fs::create_symlink(a.dir / "elsewhere" / "victim", a.target / "victim");

  ziptest::MakeZip(a.dir / "through-folder.zip", {{"sub/victim", "pwned", {}}});
  EXPECT_THAT(ExtractError(a.dir / "through-folder.zip", a.target),
              HasSubstr("is a symbolic link"));
  EXPECT_EQ(ReadFile(a.dir / "elsewhere" / "victim"), "precious");

  // A link in the place of a file is replaced by the file, its target left alone.
  ziptest::MakeZip(a.dir / "over-link.zip", {{"victim", "new", {}}});
  EXPECT_EQ(ExtractError(a.dir / "over-link.zip", a.target), "(no exception)");
  EXPECT_FALSE(fs::is_symlink(a.target / "victim"));
  EXPECT_EQ(ReadFile(a.target / "victim"), "new");
  EXPECT_EQ(ReadFile(a.dir / "elsewhere" / "victim"), "precious");
}

TEST(ZipExtractSafety, DropsSetIdBitsAndWriteAccessForOthers) {
  Arena a;
  ziptest::MakeZip(a.dir / "modes.zip",
                   {{"suid", "x", S_IFREG | 06777}, {"plain", "y", S_IFREG | 0666}});
  ASSERT_EQ(ExtractError(a.dir / "modes.zip", a.target), "(no exception)");
  struct stat st {};
  ASSERT_EQ(::stat((a.target / "suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((a.target / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The limits: an entry of exactly the limit passes, one byte more is refused, whatever the
// archive declares.
TEST(ZipSizeLimits, EntryAndTotalLimitsHoldAtTheBoundary) {
  constexpr std::uint64_t kLimit = 64 * 1024;
  const TKIVOZipLimits limits{kLimit, 3 * kLimit};
  Arena a;
  ziptest::MakeZip(a.dir / "at.zip", {{"z", std::string(kLimit, '\0'), {}}});
  ziptest::MakeZip(a.dir / "over.zip", {{"z", std::string(kLimit + 1, '\0'), {}}});
  ziptest::MakeZip(a.dir / "total.zip", {{"a", std::string(kLimit, 'a'), {}},
                                         {"b", std::string(kLimit, 'b'), {}},
                                         {"c", std::string(kLimit, 'c'), {}},
                                         {"d", "1", {}}});

  EXPECT_EQ(ExtractError(a.dir / "at.zip", a.target, &limits), "(no exception)");
  EXPECT_THAT(ExtractError(a.dir / "over.zip", a.target / "o", &limits),
              HasSubstr("is larger than the limit of 65536 bytes"));
  EXPECT_FALSE(fs::exists(a.target / "o" / "z"));
  EXPECT_THAT(ExtractError(a.dir / "total.zip", a.target / "t", &limits),
              HasSubstr("is larger than the limit of 196608 bytes"));
  EXPECT_TRUE(FilesBelow(a.target / "t").empty());

  TKIVOPkZipDecompress unzip(nullptr);
  unzip.SetLimits(limits);
  TMemoryStream at(ReadFile(a.dir / "at.zip")), over(ReadFile(a.dir / "over.zip")), out;
  unzip.DecompressStream(&at, &out);
  EXPECT_EQ(out.Size(), static_cast<std::int64_t>(kLimit));
  EXPECT_THROW(unzip.DecompressStream(&over, &out), Exception);
  EXPECT_THROW(unzip.ExtractFileToStream("z", (a.dir / "over.zip").string(), &out), Exception);
  EXPECT_THAT(MessageOfFileForm(unzip, "z", a.dir / "over.zip", a.dir / "over.out"),
              HasSubstr("is larger than the limit of 65536 bytes"));
  EXPECT_FALSE(fs::exists(a.dir / "over.out"));
  EXPECT_EQ(MessageOfFileForm(unzip, "z", a.dir / "at.zip", a.dir / "at.out"), "(no exception)");
  EXPECT_EQ(fs::file_size(a.dir / "at.out"), kLimit);

  // New decompressors start from the process-wide defaults.
  const TKIVOZipLimits saved = TKIVOPkZipDecompress::DefaultLimits();
  TKIVOPkZipDecompress::SetDefaultLimits(limits);
  EXPECT_EQ(TKIVOPkZipDecompress(nullptr).Limits().MaxEntrySize, kLimit);
  TKIVOPkZipDecompress::SetDefaultLimits(saved);
  EXPECT_EQ(TKIVOPkZipDecompress(nullptr).Limits().MaxEntrySize, std::uint64_t{256} << 20);
}

namespace {

// A bomb that lies about its size: both headers declare `declared` bytes, the data inflates to
// `real` zero bytes.
std::string LyingBomb(const fs::path& path, std::size_t real, std::uint32_t declared) {
  ziptest::MakeZip(path, {{"bomb", std::string(real, '\0'), {}}});
  std::string bytes = ReadFile(path);
  auto patch32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  EXPECT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  patch32(22, declared);  // local header: uncompressed size
  const auto central = bytes.find("PK\x01\x02");
  EXPECT_NE(central, std::string::npos);
  patch32(central + 24, declared);  // central directory: uncompressed size
  WriteFile(path, bytes);
  return bytes;
}

// What this process has handed to write() so far.
std::uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

}  // namespace

// The declared sizes say 100 bytes, the data inflates to 8 MiB, over the limits.
TEST(ZipSizeLimits, DeclaredSizesAreNotTrusted) {
  Arena a;
  const std::string bytes = LyingBomb(a.dir / "bomb.zip", 8 << 20, 100);
  const TKIVOZipLimits limits{1 << 20, 2 << 20};
  EXPECT_THAT(ExtractError(a.dir / "bomb.zip", a.target, &limits), HasSubstr("bomb"));
  EXPECT_TRUE(FilesBelow(a.target).empty());
  TKIVOPkZipDecompress unzip(nullptr);
  unzip.SetLimits(limits);
  TMemoryStream src(bytes), out;
  EXPECT_THROW(unzip.DecompressStream(&src, &out), Exception);
  EXPECT_LE(out.Size(), 1 << 20);
}

// Well under the limits, an entry that inflates past the size it declares is damaged and is
// refused as soon as it does, not after its bytes have been written out.
TEST(ZipSizeLimits, AnEntryThatHoldsMoreThanItDeclaresIsRefusedBeforeItIsWritten) {
  Arena a;
  LyingBomb(a.dir / "bomb.zip", 32 << 20, 100);
  const std::uint64_t before = BytesWritten();
  EXPECT_THAT(ExtractError(a.dir / "bomb.zip", a.target),
              HasSubstr("\"bomb\": it holds more than the 100 bytes it declares"));
  EXPECT_LT(BytesWritten() - before, 1u << 20);
  EXPECT_TRUE(FilesBelow(a.target).empty());

  const fs::path dest = a.target / "fax.tif";
  WriteFile(dest, "old");
  const std::uint64_t before2 = BytesWritten();
  EXPECT_THROW(TKIVOPkZipDecompress(nullptr).ExtractFileToFile(
                   "bomb", (a.dir / "bomb.zip").string(), dest.string()),
               Exception);
  EXPECT_LT(BytesWritten() - before2, 1u << 20);
  EXPECT_THAT(FilesBelow(a.target), ::testing::ElementsAre("fax.tif"));
  EXPECT_EQ(ReadFile(dest), "old");
}

namespace {

// Every form that opens an archive for reading, each answering the failure's text.
struct ReadForm {
  const char* name;
  std::string (*run)(TKIVOPkZipDecompress& unzip, const fs::path& archive, const fs::path& out);
};

template <class F>
std::string Failure(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

const ReadForm kReadForms[] = {
    {"ExtractAll",
     [](TKIVOPkZipDecompress& u, const fs::path& z, const fs::path& out) {
       return Failure([&] { u.ExtractAll(z.string(), (out / "all").string()); });
     }},
    {"ExtractFileToFile",
     [](TKIVOPkZipDecompress& u, const fs::path& z, const fs::path& out) {
       return Failure([&] { u.ExtractFileToFile("data.dat", z.string(), (out / "f").string()); });
     }},
    {"ExtractFileToStream",
     [](TKIVOPkZipDecompress& u, const fs::path& z, const fs::path&) {
       TMemoryStream s;
       return Failure([&] { u.ExtractFileToStream("data.dat", z.string(), &s); });
     }},
    {"DecompressStream",
     [](TKIVOPkZipDecompress& u, const fs::path& z, const fs::path&) {
       TMemoryStream src(ReadFile(z)), s;
       return Failure([&] { u.DecompressStream(&src, &s); });
     }},
    {"ListFiles",
     [](TKIVOPkZipDecompress& u, const fs::path& z, const fs::path&) {
       std::vector<std::string> files;
       return Failure([&] { u.ListFiles(z.string(), &files); });
     }},
};

std::string Le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// An archive that is nothing but its end records, declaring `count` entries whose central
// directory is not there: only a check made before libzip reads the directory can name the count.
std::string EndRecordsOnly(std::uint64_t count, bool zip64) {
  const std::uint64_t dirSize = count * 46;
  std::string bytes;
  if (zip64) {
    bytes += "PK\x06\x06" + Le(44, 8) + Le(45, 2) + Le(45, 2) + Le(0, 4) + Le(0, 4) + Le(count, 8) +
             Le(count, 8) + Le(dirSize, 8) + Le(0, 8);
    bytes += "PK\x06\x07" + Le(0, 4) + Le(0, 8) + Le(1, 4);
    return bytes + "PK\x05\x06" + Le(0, 4) + Le(0xFFFF, 2) + Le(0xFFFF, 2) + Le(0xFFFFFFFF, 4) +
           Le(0xFFFFFFFF, 4) + Le(0, 2);
  }
  return bytes + "PK\x05\x06" + Le(0, 4) + Le(count, 2) + Le(count, 2) + Le(dirSize, 4) + Le(0, 4) +
         Le(0, 2);
}

}  // namespace

// A fax holds one entry and an update a few dozen; an archive that declares more entries than the
// limit is refused by every form that reads one, before libzip reads its central directory (whose
// entries would cost memory and time one by one), and says why. The limit itself still opens.
TEST(ZipEntryLimits, ArchivesDeclaringMoreEntriesThanTheLimitAreRefusedUpFront) {
  ASSERT_EQ(TKIVOPkZipDecompress(nullptr).Limits().MaxEntryCount, 4096u);
  TempDir dir;
  fs::create_directories(dir / "at");
  std::vector<ziptest::Entry> entries{{"data.dat", "fax", {}}};
  for (int i = 1; i < 16; ++i) entries.push_back({"e" + std::to_string(i), "", {}});
  ziptest::MakeZip(dir / "at.zip", entries);
  entries.push_back({"one-more", "", {}});
  ziptest::MakeZip(dir / "over.zip", entries);
  WriteFile(dir / "claims.zip", EndRecordsOnly(65535, false));
  WriteFile(dir / "claims64.zip", EndRecordsOnly(800001, true));

  for (const auto& form : kReadForms) {
    SCOPED_TRACE(form.name);
    TKIVOPkZipDecompress unzip(nullptr);
    EXPECT_THAT(form.run(unzip, dir / "claims.zip", dir / "claims"),
                HasSubstr("declares 65535 entries, more than the limit of 4096"));
    EXPECT_THAT(form.run(unzip, dir / "claims64.zip", dir / "claims64"),
                HasSubstr("declares 800001 entries, more than the limit of 4096"));
    unzip.SetLimits({.MaxEntryCount = 16});
    EXPECT_EQ(form.run(unzip, dir / "at.zip", dir / "at"), "(no exception)");
    EXPECT_THAT(form.run(unzip, dir / "over.zip", dir / "over"),
                HasSubstr("declares 17 entries, more than the limit of 16"));
  }
  EXPECT_FALSE(fs::exists(dir / "over")) << "nothing was written";
}

namespace {

// A stored entry written byte by byte, with the extra fields of each header as given.
struct RawEntry {
  std::string name, data, centralExtra, localExtra;
};

std::uint32_t Crc32(const std::string& s) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// n empty extra fields with the IDs from `first` on (none that libzip reads itself).
std::string EmptyFields(std::size_t n, std::uint16_t first) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += Le(first + i, 2) + Le(0, 2);
  return s;
}

// A standard archive of stored entries; `comment` ends it.
std::string RawZip(const std::vector<RawEntry>& entries, const std::string& comment = {}) {
  std::string bytes, central;
  for (const RawEntry& e : entries) {
    const std::string common = Le(20, 2) + Le(0, 2) + Le(0, 2) + Le(0, 2) + Le(0x21, 2) +
                               Le(Crc32(e.data), 4) + Le(e.data.size(), 4) + Le(e.data.size(), 4) +
                               Le(e.name.size(), 2);
    central += "PK\x01\x02" + Le(0x031E, 2) + common + Le(e.centralExtra.size(), 2) + Le(0, 2) +
               Le(0, 2) + Le(0, 2) + Le(0100644u << 16, 4) + Le(bytes.size(), 4) + e.name +
               e.centralExtra;
    bytes += "PK\x03\x04" + common + Le(e.localExtra.size(), 2) + e.name + e.localExtra + e.data;
  }
  const std::size_t at = bytes.size();
  return bytes + central + "PK\x05\x06" + Le(0, 4) + Le(entries.size(), 2) + Le(entries.size(), 2) +
         Le(central.size(), 4) + Le(at, 4) + Le(comment.size(), 2) + comment;
}

// An archive under limits, read by every form: refused with `refusal`, or opened when it is null.
struct LimitCase {
  const char* name;
  std::string bytes;
  TKIVOZipLimits limits;
  const char* refusal;
};

void ExpectEachReadForm(const std::vector<LimitCase>& cases) {
  TempDir dir;
  for (const LimitCase& c : cases) {
    WriteFile(dir / "a.zip", c.bytes);
    for (const auto& form : kReadForms) {
      SCOPED_TRACE(std::string(c.name) + ", " + form.name);
      TKIVOPkZipDecompress unzip(nullptr);
      unzip.SetLimits(c.limits);
      const std::string got = form.run(unzip, dir / "a.zip", dir / "out");
      if (c.refusal)
        EXPECT_THAT(got, HasSubstr(c.refusal));
      else
        EXPECT_EQ(got, "(no exception)");
    }
    fs::remove_all(dir / "out");
  }
}

}  // namespace

// libzip keeps every extra field of an entry's two headers and matches each local one against
// each central one: 16383 empty fields a header made one entry cost seconds of CPU, 511 such
// entries (an archive under the fax download limit) five minutes. An archive whose headers carry
// more extra fields than any fax or update needs is refused by every form that reads one, before
// libzip reads it, and says why; so is one that holds a second end record in its comment (libzip
// would read a directory for each). What makers write, and the limit itself, still opens.
TEST(ZipExtraFieldLimits, HeadersWithMoreExtraFieldsThanAnyFaxNeedsAreRefusedUpFront) {
  ASSERT_EQ(TKIVOPkZipDecompress(nullptr).Limits().MaxExtraFieldsPerHeader, 32u);
  ASSERT_EQ(TKIVOPkZipDecompress(nullptr).Limits().MaxExtraFieldBytes, 4u << 20);
  // Extended time stamp and Unix owner, as zip writes them.
  const std::string maker = "UT" + Le(5, 2) + "\x03" + Le(0x5F000000, 4) + "ux" + Le(11, 2) +
                            "\x01\x04" + Le(1000, 4) + "\x04" + Le(1000, 4);
  const std::string many = EmptyFields(16383, 0x0100), manyLocal = EmptyFields(16383, 0xA000);
  const std::string holding = RawZip({{"data.dat", "fax", maker, maker}});
  const std::string tail = holding.substr(holding.rfind("PK\x05\x06"));
  const std::vector<LimitCase> cases = {
      {"fields as makers write them", holding, {}, nullptr},
      {"the limit in each header",
       RawZip({{"data.dat", "fax", EmptyFields(32, 0x0100), EmptyFields(32, 0xA000)}}),
       {},
       nullptr},
      {"16383 fields in each header",
       RawZip({{"data.dat", "fax", many, manyLocal}, {"b", "b", many, manyLocal}}),
       {},
       "gives entry 1 16383 extra fields in one header, more than the limit of 32"},
      {"33 local fields",
       RawZip({{"data.dat", "fax", maker, maker}, {"b", "", maker, EmptyFields(33, 0xA000)}}),
       {},
       "gives entry 2 33 extra fields in one header, more than the limit of 32"},
      {"more bytes than the limit",
       RawZip({{"data.dat", "fax", "zz" + Le(600, 2) + std::string(600, 'z'), maker}}),
       {.MaxExtraFieldBytes = 600},
       "carries more than 600 bytes of extra fields in its headers"},
      {"a second end record in the comment",
       RawZip({{"data.dat", "fax", maker, maker}}, tail.substr(0, 20) + Le(0, 2)),
       {},
       "holds more than one end record"},
  };
  ExpectEachReadForm(cases);
}

// libzip reads the whole central directory into memory, copies every name, comment and extra
// field out of it and converts names it takes for CP437: an archive under the fax download limit
// whose directory holds 4096 names of 8 KB cost a second of CPU and 100 MB to open one entry. A
// directory larger than any fax or update needs is refused by every form that reads one, before
// libzip reads it, and says why; one at the limit still opens.
TEST(ZipDirectoryLimit, ADirectoryLargerThanAnyFaxOrUpdateNeedsIsRefusedUpFront) {
  ASSERT_EQ(TKIVOPkZipDecompress(nullptr).Limits().MaxDirectorySize, 4u << 20);
  std::vector<RawEntry> longNames = {{"data.dat", "fax", "", ""}};
  for (int i = 0; i < 70; ++i)  // 70 names of 60,000 bytes: a directory of 4.2 MB
    longNames.push_back({std::to_string(i) + std::string(60000, 'n'), "", "", ""});
  const std::string small = RawZip({{"data.dat", "fax", "", ""}});
  const std::uint64_t smallDirectory = 46 + 8;
  const std::vector<LimitCase> cases = {
      {"70 long names",
       RawZip(longNames),
       {},
       "declares a central directory of 4203404 bytes, "
       "more than the limit of 4194304 (no fax or update needs one that large)"},
      {"the limit", small, {.MaxDirectorySize = smallDirectory}, nullptr},
      {"a byte over the limit",
       small,
       {.MaxDirectorySize = smallDirectory - 1},
       "declares a central directory of 54 bytes, more than the limit of 53"},
  };
  ExpectEachReadForm(cases);
}

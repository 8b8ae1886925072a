// The compression framework and the ZIP back end on real files and the real zip tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "CompressionTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOCompression.h"
#include "foundation/uKIVOCompressionPkZip.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Records what a compressor reports; can cancel at the first progress report.
class RecordingCallback : public IKIVOCompressionCallbackIntf {
 public:
  // When set, the first progress report asks the compressor to stop by setting Cancel; the tests
  // then expect an exception whose message mentions cancellation.
  bool cancel = false;
  // Start and finish are appended in call order, so comparing with ElementsAre shows whether a run
  // that failed or was cancelled still reported finish.
  std::vector<std::string> events;
  // Every reported percentage in order; the tests look only at whether any arrived and whether the
  // last is 100.
  std::vector<int> progress;
  // Each status message is expected to be empty. Cancel is only ever set to true here and never
  // reset, so the compressor's own initial value decides the non-cancelling case.
  void CompressUpdateStatus(int Progress, const std::string& StatusMsg, bool& Cancel) override {
    EXPECT_EQ(StatusMsg, "");
    progress.push_back(Progress);
    if (cancel) Cancel = true;
  }
  void CompressStart() override { events.push_back("start"); }
  void CompressFinish() override { events.push_back("finish"); }
};

// Runs f and returns the what() text of a thrown Exception, or "(no exception)" so that an
// EXPECT_EQ against a message fails with readable output. Any other exception type passes through
// and fails the test.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// One-shot ZIP compression with no callback; the archive bytes are read straight out of the memory
// stream.
std::string Compress(const std::string& bytes) {
  TMemoryStream src(bytes), out;
  TKIVOPkZipCompress(nullptr).CompressStream(&src, &out);
  return std::string(out.AsStringView());
}

// Besides returning the bytes, this checks that DecompressStream leaves the output stream rewound
// to position 0.
std::string Decompress(const std::string& archive) {
  TMemoryStream src(archive), out;
  TKIVOPkZipDecompress(nullptr).DecompressStream(&src, &out);
  EXPECT_EQ(out.Position(), 0);
  return std::string(out.AsStringView());
}

}  // namespace

// An unknown numeric id yields nullptr, while an unknown extension throws; the lookup by extension
// ignores case but needs the leading dot.
TEST(CompressionRegistry, FindsTheZipBackEndByIdAndByExtensionInAnyCase) {
  TKIVOCompression facade;
  EXPECT_EQ(facade.GetCompressIntf(2), nullptr);
  EXPECT_EQ(facade.GetDecompressIntf(2), nullptr);
  // Three spellings of one extension must all resolve to the same ZIP classes.
  for (const std::string ext : {".ZIP", ".zip", ".Zip"}) {
    SCOPED_TRACE(ext);
    auto c = facade.GetCompressIntf(ext);
    auto d = facade.GetDecompressIntf(ext);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(c->GetCompressionID(), 1);
    EXPECT_NE(dynamic_cast<TKIVOPkZipCompress*>(c.get()), nullptr);
    EXPECT_NE(dynamic_cast<TKIVOPkZipDecompress*>(d.get()), nullptr);
  }
  EXPECT_EQ(MessageOf([&] { facade.GetCompressIntf(".rar"); }),
            "Could not find compression with ext: .rar");
  // "ZIP" without a dot does not match, so callers must pass the extension as ".zip", not the bare
  // name.
  EXPECT_EQ(MessageOf([&] { facade.GetDecompressIntf("ZIP"); }),
            "Could not find compression with ext: ZIP");
  // The item lists are queried directly too: id 1 and ".zIp" reach the same classes the facade
  // hands out.
  EXPECT_EQ(KIVOCompressItems().FindByID(1)->ClassName(), "TKIVOPkZipCompress");
  EXPECT_EQ(KIVODecompressItems().FindByFileExt(".zIp")->ClassName(), "TKIVOPkZipDecompress");
  EXPECT_EQ(KIVOCompressItems().Count(), 1u);  // registering at start-up happens once
}

// Ids with no registered back end are silent no-ops for both directions rather than errors, so out
// keeps its old bytes.
TEST(CompressionRegistry, FacadeWithUnknownIdLeavesTheOutputAlone) {
  TKIVOCompression facade;
  TMemoryStream src(std::string("abc")), out(std::string("untouched"));
  facade.CompressStream(&src, &out, 2);
  facade.DecompressStream(&src, &out, 2);
  EXPECT_EQ(out.AsStringView(), "untouched");

  // Id 1 routes to the ZIP back end: compressing into the stream that held "untouched" and
  // decompressing it back yields the source text.
  facade.CompressStream(&src, &out, 1);
  TMemoryStream back;
  facade.DecompressStream(&out, &back, 1);
  EXPECT_EQ(back.AsStringView(), "abc");
}

// Detection reads the first bytes of a file on disk. A three-byte file and a file that starts with
// the end-record signature both answer false, a missing file throws instead of answering false,
// and the helper base class answers false even for a real ZIP.
TEST(CompressionRegistry, IsDataThisTypeReadsTheLocalHeaderSignature) {
  TempDir dir;
  WriteFile(dir / "a.zip", Compress("x"));
  WriteFile(dir / "short", "PK\x03");
  WriteFile(dir / "text", "PK\x05\x06 not a local header");
  EXPECT_TRUE(TKIVOPkZipDecompress::IsDataThisType((dir / "a.zip").string()));
  EXPECT_TRUE(KIVOCompressItems().FindByID(1)->IsDataThisType((dir / "a.zip").string()));
  EXPECT_FALSE(TKIVOPkZipCompress::IsDataThisType((dir / "short").string()));
  EXPECT_FALSE(TKIVOPkZipCompress::IsDataThisType((dir / "text").string()));
  EXPECT_FALSE(TKIVOCompressionHelper::IsDataThisType((dir / "a.zip").string()));
  EXPECT_THAT(MessageOf([&] { TKIVOPkZipShared::IsDataThisType((dir / "missing").string()); }),
              HasSubstr("Cannot open file"));
}

// One entry "data.dat", deflated or stored, whichever is smaller; read back by libzip and unzip.
TEST(ZipOneEntry, CompressStreamRoundTripsAndPicksTheSmallerForm) {
  // Each case names the method expected in the single entry. One byte and random data are stored
  // because deflating them would not shrink them; the last case is 1,048,576 compressible bytes
  // plus 1000 random ones, and the mix still deflates.
  struct Case {
    const char* what;
    std::string data;
    std::uint16_t method;
  };
  const Case cases[] = {
      {"one byte", "Z", ZIP_CM_STORE},
      {"text", ziptest::Compressible(200000), ZIP_CM_DEFLATE},
      {"random", ziptest::RandomBytes(300000), ZIP_CM_STORE},
      {"over one chunk", ziptest::Compressible(1 << 20) + ziptest::RandomBytes(1000),
       ZIP_CM_DEFLATE},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every archive is checked four ways: libzip's view of the entry, the back end's own
    // Decompress, unzip -t, and an actual extraction by unzip.
    const std::string archive = Compress(c.data);
    const auto entries = ziptest::ReadEntries(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "data.dat");
    EXPECT_EQ(entries[0].size, c.data.size());
    EXPECT_EQ(entries[0].method, c.method);
    EXPECT_EQ(Decompress(archive), c.data);

    WriteFile(dir / "a.zip", archive);
    EXPECT_EQ(ziptest::Run("unzip -t " + (dir / "a.zip").string()), 0);
    ASSERT_EQ(
        ziptest::Run("unzip -o -d " + (dir / "out").string() + " " + (dir / "a.zip").string()), 0);
    EXPECT_EQ(ReadFile(dir / "out" / "data.dat"), c.data);
  }
}

// DecompressStream ignores the entry name and takes whatever entry comes first; an archive with no
// entries yields empty output.
TEST(ZipOneEntry, DecompressStreamTakesTheFirstEntryWhateverItsName) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<ziptest::Entry> entries;
    std::string expected;
  };
  const Case cases[] = {
      {"other name", {{"scan.tif", "II*\0tiff", {}}}, "II*\0tiff"},
      {"two entries", {{"first.bin", "one", {}}, {"data.dat", "two", {}}}, "one"},
      {"no entries", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.entries.empty()) {
      // libzip writes nothing for an empty archive; zip's own empty archive is the bare end record.
      WriteFile(dir / "a.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    } else {
      ziptest::MakeZip(dir / "a.zip", c.entries);
    }
    // Starting from "old content" shows that the output is replaced, not appended to; for the
    // empty archive it ends up empty.
    TMemoryStream out(std::string("old content"));
    TMemoryStream src(ReadFile(dir / "a.zip"));
    TKIVOPkZipDecompress(nullptr).DecompressStream(&src, &out);
    EXPECT_EQ(out.AsStringView(), c.expected);
  }
}

// Null streams are checked before emptiness, and each check has its exact message; the output
// stream's name differs between the two directions.
TEST(ZipOneEntry, RefusesMissingAndEmptyStreamsWithTheirMessages) {
  TKIVOPkZipCompress zip(nullptr);
  TKIVOPkZipDecompress unzip(nullptr);
  TMemoryStream empty, some(std::string("x"));
  EXPECT_EQ(MessageOf([&] { zip.CompressStream(nullptr, &some); }), "SrcStream is unassigned");
  EXPECT_EQ(MessageOf([&] { zip.CompressStream(&some, nullptr); }), "CompStream is unassigned");
  EXPECT_EQ(MessageOf([&] { zip.CompressStream(&empty, &some); }), "Source stream is empty");
  EXPECT_EQ(MessageOf([&] { unzip.DecompressStream(nullptr, &some); }), "SrcStream is unassigned");
  EXPECT_EQ(MessageOf([&] { unzip.DecompressStream(&some, nullptr); }),
            "DecompStream is unassigned");
  EXPECT_EQ(MessageOf([&] { unzip.DecompressStream(&empty, &some); }), "Source stream is empty");
}

// Damaged input is a clear error and never a crash (the fuzzers go further).
TEST(ZipOneEntry, DamagedArchivesAreClearErrors) {
  // A 50000-byte compressible source guarantees a deflated entry whose data the byte flips below
  // can hit.
  const std::string good = Compress(ziptest::Compressible(50000));
  std::string badCrc = good;
  badCrc[40] ^= 0x55;  // inside the deflated data
  std::string badDirectory = good;
  // The index assumes the end record is the archive's last 22 bytes, i.e. there is no archive
  // comment; byte 16 of that record begins the central directory offset field.
  badDirectory[badDirectory.size() - 22 + 16] ^= 0x01;  // central directory offset
  const std::pair<const char*, std::string> cases[] = {
      {"not an archive", "hello, world"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"end record only half", good.substr(good.size() - 10)},
      {"damaged data", badCrc},
      {"damaged directory offset", badDirectory},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    TMemoryStream src(bytes), out;
    RecordingCallback cb;
    // A callback is attached only to see which events fire before the throw.
    EXPECT_THROW(TKIVOPkZipDecompress(&cb).DecompressStream(&src, &out), Exception);
    EXPECT_THAT(cb.events, ElementsAre("start"));  // never finished after a failure
  }
}

TEST(ZipCallback, ReportsStartProgressAndFinishAndCanCancel) {
  TempDir dir;
  // 3 << 20 is 3,145,728 bytes, enough input for the compressor to report progress.
  const std::string data = ziptest::Compressible(3 << 20);
  RecordingCallback cb;
  TMemoryStream src(data), out;
  TKIVOPkZipCompress(&cb).CompressStream(&src, &out);
  EXPECT_THAT(cb.events, ElementsAre("start", "finish"));
  ASSERT_FALSE(cb.progress.empty());
  // A successful run must end its progress at exactly 100.
  EXPECT_EQ(cb.progress.back(), 100);

  RecordingCallback readCb;
  TMemoryStream back;
  TKIVOPkZipDecompress(&readCb).DecompressStream(&out, &back);
  EXPECT_THAT(readCb.events, ElementsAre("start", "finish"));
  EXPECT_FALSE(readCb.progress.empty());

  RecordingCallback cancelling;
  // Cancelling is tested through AddStream, which writes a file archive, so the folder can be
  // checked for leftovers afterwards.
  cancelling.cancel = true;
  TMemoryStream data2(data);
  EXPECT_THAT(MessageOf([&] {
                TKIVOPkZipCompress(&cancelling).AddStream((dir / "c.zip").string(), "a", &data2);
              }),
              HasSubstr("cancelled"));
  // A cancelled run reports start but never finish.
  EXPECT_THAT(cancelling.events, ElementsAre("start"));
  EXPECT_TRUE(fs::is_empty(dir.path()));  // no archive, no scratch file of libzip

  // The 3 MiB archive made above is reused on disk so that a cancelled ExtractAll has a real entry
  // to abort.
  WriteFile(dir / "big.zip", std::string(out.AsStringView()));
  RecordingCallback cancelRead;
  cancelRead.cancel = true;
  EXPECT_THAT(MessageOf([&] {
                TKIVOPkZipDecompress(&cancelRead)
                    .ExtractAll((dir / "big.zip").string(), (dir / "x").string());
              }),
              HasSubstr("cancelled"));
  // Cancelling at the first progress report must leave no extracted file behind.
  EXPECT_FALSE(fs::exists(dir / "x" / "data.dat"));
}

// Files from different folders are stored under their bare names, without the folder path.
TEST(ZipArchiveFiles, AddFilesFromTwoFoldersStoresBareNamesReadableByTheZipTools) {
  TempDir dir;
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two" / "deep");
  WriteFile(dir / "one" / "a.txt", ziptest::Compressible(10000));
  WriteFile(dir / "two" / "deep" / "b.bin", ziptest::RandomBytes(5000));
  // The execute bit is added so that the zipinfo check below can see that permissions are stored
  // in the entry.
  fs::permissions(dir / "two" / "deep" / "b.bin", fs::perms::owner_exec, fs::perm_options::add);
  const std::string archive = (dir / "out.zip").string();
  RecordingCallback cb;
  TKIVOPkZipCompress zip(&cb);
  zip.AddFiles(archive,
               {(dir / "one" / "a.txt").string(), (dir / "two" / "deep" / "b.bin").string()});
  EXPECT_THAT(cb.events, ElementsAre("start", "finish"));

  std::vector<std::string> names;
  TKIVOPkZipDecompress unzip(nullptr);
  // ListFiles returns names in archive order, so the order of AddFiles shows in the result.
  unzip.ListFiles(archive, &names);
  EXPECT_THAT(names, ElementsAre("a.txt", "b.bin"));
  EXPECT_EQ(ziptest::Run("unzip -t " + archive), 0);
  // grep -q exits with 0 only when a zipinfo line ends with the name, so Run returning 0 means the
  // entry is listed.
  EXPECT_EQ(ziptest::Run("zipinfo " + archive + " | grep -q ' a.txt$'"), 0);
  EXPECT_EQ(ziptest::Run("zipinfo " + archive + " | grep -q '^-rwx.* b.bin$'"), 0);

  // Opening an existing archive adds to it; a name already there is replaced.
  WriteFile(dir / "a.txt", "newer");
  // AddFile on an existing archive adds to it; an entry with the same bare name replaces the old
  // one rather than adding a duplicate.
  zip.AddFile(archive, (dir / "a.txt").string());
  unzip.ListFiles(archive, &names);
  EXPECT_THAT(names, ElementsAre("a.txt", "b.bin"));
  TMemoryStream s;
  // Entry lookup ignores case, and the stream comes back rewound to 0.
  unzip.ExtractFileToStream("A.TXT", archive, &s);
  EXPECT_EQ(s.AsStringView(), "newer");
  EXPECT_EQ(s.Position(), 0);
}

// Each failure names its cause. Existence is checked before anything else, a directory counts as
// missing, and no archive is created by the failing AddFiles or AddFile calls.
TEST(ZipArchiveFiles, AddErrorsNameTheirCause) {
  TempDir dir;
  WriteFile(dir / "here", "x");
  TKIVOPkZipCompress zip(nullptr);
  const std::string archive = (dir / "a.zip").string();
  const std::string missing = (dir / "missing").string();
  TMemoryStream empty, some(std::string("x"));
  EXPECT_EQ(MessageOf([&] {
              zip.AddFiles(archive, {(dir / "here").string(), missing});
            }),
            "File does not exist: " + missing);
  EXPECT_EQ(MessageOf([&] { zip.AddFile(archive, dir.path().string()); }),
            "File does not exist: " + dir.path().string());
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(MessageOf([&] { zip.AddFileToStream(archive, missing, &some); }),
            "File does not exist: " + missing);
  // The stream variants are unsupported, yet a missing file is reported first, as the missing-file
  // message above shows.
  EXPECT_THROW(zip.AddFilesToStream(archive, {(dir / "here").string()}, &some), EUnsupported);
  EXPECT_EQ(MessageOf([&] { zip.AddFileToStream(archive, (dir / "here").string(), &some); }),
            "This method is currently unsupported.");
  EXPECT_EQ(MessageOf([&] { zip.AddStream(archive, "a", nullptr); }), "Stream is unassigned");
  EXPECT_EQ(MessageOf([&] { zip.AddStream(archive, "a", &empty); }), "Stream is empty");
  WriteFile(dir / "notzip.zip", "this is not an archive at all");
  // Opening a file that is not an archive fails without modifying it, as the byte-for-byte check
  // that follows confirms.
  EXPECT_THAT(MessageOf([&] { zip.AddStream((dir / "notzip.zip").string(), "a", &some); }),
              HasSubstr("Cannot open archive"));
  EXPECT_EQ(ReadFile(dir / "notzip.zip"), "this is not an archive at all");
}

// Names are cleaned before storing: "C:\docs\..\fax.tif" loses its drive, backslashes become
// slashes and the ".." is dropped rather than resolved, giving docs/fax.tif; "/abs/./x.dat" loses
// the leading slash and the "." to give abs/x.dat; "../../up.txt" becomes up.txt.
TEST(ZipArchiveFiles, AddStreamStoresCleanNames) {
  TempDir dir;
  const std::string archive = (dir / "a.zip").string();
  TKIVOPkZipCompress zip(nullptr);
  TMemoryStream s(std::string("content"));
  for (const char* name : {"plain.txt", "C:\\docs\\..\\fax.tif", "/abs/./x.dat", "../../up.txt"})
    zip.AddStream(archive, name, &s);
  std::vector<std::string> names;
  TKIVOPkZipDecompress(nullptr).ListFiles(archive, &names);
  EXPECT_THAT(names, ElementsAre("plain.txt", "docs/fax.tif", "abs/x.dat", "up.txt"));
}

TEST(ZipArchiveFiles, ExtractsArchivesOfTheZipToolWithFoldersAndMasks) {
  TempDir dir;
  fs::create_directories(dir / "src" / "bin");
  fs::create_directories(dir / "src" / "empty");
  WriteFile(dir / "src" / "manifest.xml", "<manifest/>");
  WriteFile(dir / "src" / "bin" / "CVFaxClient", ziptest::RandomBytes(70000));
  WriteFile(dir / "src" / "bin" / "readme", "no dot");
  fs::permissions(dir / "src" / "bin" / "CVFaxClient", fs::perms::owner_exec,
                  fs::perm_options::add);
  const std::string archive = (dir / "upd.zip").string();
  // zip -r run from inside src stores relative names, including directory entries for bin/ and the
  // empty folder.
  ASSERT_EQ(ziptest::Run("cd " + (dir / "src").string() + " && zip -r " + archive + " ."), 0);

  TKIVOPkZipDecompress unzip(nullptr);
  std::vector<std::string> names;
  unzip.ListFiles(archive, &names);
  // The zip tool's entry order isn't fixed, so the check ignores order; directory entries appear
  // with a trailing slash.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("manifest.xml", "bin/", "bin/CVFaxClient",
                                                     "bin/readme", "empty/"));

  // A folder that is there already, with a file to be replaced.
  fs::create_directories(dir / "to" / "bin");
  WriteFile(dir / "to" / "bin" / "readme", "old");
  RecordingCallback cb;
  // Extraction into a folder that already exists must overwrite bin/readme and create what is
  // missing.
  TKIVOPkZipDecompress(&cb).ExtractAll(archive, (dir / "to").string());
  EXPECT_THAT(cb.events, ElementsAre("start", "finish"));
  EXPECT_EQ(ReadFile(dir / "to" / "manifest.xml"), "<manifest/>");
  EXPECT_EQ(ReadFile(dir / "to" / "bin" / "CVFaxClient"),
            ReadFile(dir / "src" / "bin" / "CVFaxClient"));
  EXPECT_EQ(ReadFile(dir / "to" / "bin" / "readme"), "no dot");
  EXPECT_TRUE(fs::is_directory(dir / "to" / "empty"));
  const auto perms = fs::status(dir / "to" / "bin" / "CVFaxClient").permissions();
  // The execute bit stored by the zip tool is restored on extraction.
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  // The stored time (to the two seconds the format keeps) comes back.
  const auto skew = fs::last_write_time(dir / "to" / "manifest.xml") -
                    fs::last_write_time(dir / "src" / "manifest.xml");
  EXPECT_LE(std::chrono::abs(skew), std::chrono::seconds(2));
  // Nothing but the entries is left behind.
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "to")) files += e.is_regular_file();
  // Three regular files are expected: the manifest, the binary and readme; directory entries
  // become folders, and no scratch files remain.
  EXPECT_EQ(files, 3);

  struct Mask {
    const char* mask;
    std::vector<std::string> expected;
  };
  // Masks ignore case, accept backslash as a separator and ? for one character, and a mask without
  // a folder ("readme") matches an entry in any folder. Results keep their folder, and directory
  // entries never produce files.
  const Mask masks[] = {
      {"*.XML", {"manifest.xml"}},
      {"readme", {"bin/readme"}},
      {"bin/*", {"bin/CVFaxClient", "bin/readme"}},
      {"BIN\\c?faxclient", {"bin/CVFaxClient"}},
      {"nothing", {}},
  };
  for (const auto& m : masks) {
    SCOPED_TRACE(m.mask);
    TempDir out;
    unzip.ExtractFile(m.mask, archive, out.path().string());
    std::vector<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(out.path()))
      if (e.is_regular_file()) got.push_back(fs::relative(e.path(), out.path()).string());
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(m.expected));
  }
}

// The file form streams the entry into a new file and renames it over the destination; a
// failure leaves the destination as it was and nothing beside it.
TEST(ZipArchiveFiles, ExtractFileToFileReplacesTheFileOnlyWithAWholeEntry) {
  TempDir dir;
  // The entry is large and placed second, so lookup cannot rely on the first entry and progress is
  // reported before 100.
  const std::string big = ziptest::Compressible(3 << 20) + ziptest::RandomBytes(100000);
  ziptest::MakeZip(dir / "a.zip", {{"other", "x", {}}, {"data.dat", big, {}}});
  WriteFile(dir / "stored.zip", Compress("Z"));
  const std::string dest = (dir / "out" / "fax.tif").string();
  fs::create_directories(dir / "out");
  WriteFile(dest, "old");

  RecordingCallback cb;
  TKIVOPkZipDecompress(&cb).ExtractFileToFile("DATA.DAT", (dir / "a.zip").string(), dest);
  EXPECT_THAT(cb.events, ElementsAre("start", "finish"));
  EXPECT_EQ(cb.progress.back(), 100);
  EXPECT_EQ(ReadFile(dest), big);
  // The new file ends with owner read and write only, and no other permission bits.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  TKIVOPkZipDecompress unzip(nullptr);
  // A stored entry from Compress is extracted over the same destination as readily as a deflated
  // one.
  unzip.ExtractFileToFile("data.dat", (dir / "stored.zip").string(), dest);
  EXPECT_EQ(ReadFile(dest), "Z");

  std::string damaged = ReadFile(dir / "a.zip");
  damaged[damaged.size() / 2] ^= 0x55;  // inside the deflated data
  WriteFile(dir / "damaged.zip", damaged);
  WriteFile(dest, "old");
  // Three failures: corrupt entry data discovered while streaming, an entry that is not in the
  // archive, and an archive that does not exist.
  const std::pair<std::string, std::string> failures[] = {
      {"data.dat", (dir / "damaged.zip").string()},
      {"nope", (dir / "a.zip").string()},
      {"data.dat", (dir / "missing.zip").string()},
  };
  for (const auto& [entry, archive] : failures) {
    SCOPED_TRACE(entry + " in " + archive);
    EXPECT_THROW(unzip.ExtractFileToFile(entry, archive, dest), Exception);
    EXPECT_EQ(ReadFile(dest), "old");
    // The out folder must still hold exactly one entry, the untouched destination, so no partial
    // scratch file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
  }
}

// GetOnlyFileInArchive returns the single entry's name and otherwise reports the actual count; a
// bare end record counts as 0 entries.
TEST(ZipArchiveFiles, ListsAndFindsTheOnlyFile) {
  TempDir dir;
  ziptest::MakeZip(dir / "one.zip", {{"data.dat", "x", {}}});
  ziptest::MakeZip(dir / "two.zip", {{"a", "x", {}}, {"b", "y", {}}});
  WriteFile(dir / "none.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  TKIVOPkZipDecompress unzip(nullptr);
  EXPECT_EQ(unzip.GetOnlyFileInArchive((dir / "one.zip").string()), "data.dat");
  EXPECT_EQ(MessageOf([&] { unzip.GetOnlyFileInArchive((dir / "two.zip").string()); }),
            "Expected archive to have only one file - actual: 2");
  EXPECT_EQ(MessageOf([&] { unzip.GetOnlyFileInArchive((dir / "none.zip").string()); }),
            "Expected archive to have only one file - actual: 0");
  // A null output list is an assertion failure rather than an ordinary Exception message.
  EXPECT_THROW(unzip.ListFiles((dir / "one.zip").string(), nullptr), EAssertionFailed);
  EXPECT_THAT(MessageOf([&] { unzip.GetOnlyFileInArchive((dir / "missing.zip").string()); }),
              HasSubstr("Cannot open archive"));

  TMemoryStream s;
  // A missing entry's message quotes its name, while a null target stream has its own fixed
  // message.
  EXPECT_THAT(MessageOf([&] { unzip.ExtractFileToStream("nope", (dir / "one.zip").string(), &s); }),
              HasSubstr("has no entry \"nope\""));
  EXPECT_EQ(MessageOf([&] {
              unzip.ExtractFileToStream("data.dat", (dir / "one.zip").string(), nullptr);
            }),
            "TKIVOPkZipDecompress: stream not defined!");
}

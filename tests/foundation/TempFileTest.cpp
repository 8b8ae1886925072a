/*
 * Tests the temporary-file helper. It keeps a default folder ending in '/', creates empty files
 * named tmp plus four uppercase hex digits and .TMP with mode 0600, keeps names distinct across
 * threads, and reports a blank or missing folder with fixed error texts. A single process-wide
 * instance starts in an existing temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "foundation/KIVO.TempFile.Lib.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;

TEST(TempFileLib, MakesDistinctEmptyPrivateFilesNamedLikeTheSystemDid) {
  testsupport::TempDir dir;
  TKIVOTempFileLib lib;
  // The folder is given without a trailing slash; DefaultTempPath hands it back with one added.
  lib.SetDefaultTempPath(dir.path().string());
  EXPECT_EQ(lib.DefaultTempPath(), dir.path().string() + "/");

  const std::string a = lib.MakeTempFile();
  const std::string b = lib.MakeTempFile();
  EXPECT_NE(a, b);
  for (const auto& name : {a, b}) {
    const fs::path p(name);
    EXPECT_EQ(p.parent_path(), dir.path());
    // Four hex digits allow at most 65536 names in one folder.
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("tmp[0-9A-F]{4}\\.TMP")))
        << name;
    EXPECT_EQ(fs::file_size(p), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    // 0600: only the owner can read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(TempFileLib, NamesAreUniqueAcrossThreads) {
  testsupport::TempDir dir;
  TKIVOTempFileLib lib;
  // 8 threads each create 300 files in one folder through one shared object, 2400 files in all.
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j)
        made[i].push_back(lib.MaketempFileInSpecificDir(dir.path().string()));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  // The files on disk must also number 2400, so every returned name is a file of its own and no
  // two calls shared one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            kThreads * kEach);
}

TEST(TempFileLib, Failures) {
  testsupport::TempDir dir;
  TKIVOTempFileLib lib;
  try {
    lib.MaketempFileInSpecificDir("");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Dir is cannot be blank");
  }
  try {
    // For a missing folder the message carries errno 2 and its system text, laid out as
    // GetLastError and FormatMessage results.
    lib.MaketempFileInSpecificDir((dir.path() / "missing").string());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "TKIVOTempFilePath.MakeTempFile - GetTempFileName <> 0\n"
              "GetLastError returned: 2\n"
              "FormatMessage returned: No such file or directory");
  }
  // With a blank default folder MakeTempFile fails as well.
  lib.SetDefaultTempPath("");
  EXPECT_THROW(lib.MakeTempFile(), Exception);
}

TEST(TempFileLib, ProcessWideInstanceStartsInTheTemporaryFolder) {
  // Two calls return the same address, so there is one instance per process.
  EXPECT_EQ(&KIVOTempFileLib(), &KIVOTempFileLib());
  const std::string path = KIVOTempFileLib().DefaultTempPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.back(), '/');
  EXPECT_TRUE(fs::is_directory(path));
}

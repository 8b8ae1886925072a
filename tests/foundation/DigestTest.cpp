/*
 * Checks the SHA-256 helpers: the string and file forms agree and give lower-case hex digests, and
 * a path that cannot be read raises an Exception naming it.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/TestSupport.h"
#include "foundation/uKIVODigest.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::platform;

TEST(Digest, StringAndFileFormsGiveTheKnownDigestsInSmallHexDigits) {
  testsupport::TempDir dir;
  // A file of several read pieces with an uneven tail, every byte value in it.
  std::string large;
  // Multiplying by 7, which is odd, makes each run of 256 bytes take every byte value, and 200,003
  // bytes leave an uneven tail.
  for (int i = 0; i < 200'003; ++i) large += static_cast<char>(i * 7);
  const struct {
    std::string data, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {large, kivo::foundation::Sha256Hex(large)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto file = dir.path() / ("f" + std::to_string(n++));
    testsupport::WriteFile(file, c.data);
    // The large case's digest comes from the string form itself, so for it only the file form's
    // agreement is tested.
    EXPECT_EQ(kivo::foundation::Sha256Hex(c.data), c.digest) << c.data.size() << " bytes";
    EXPECT_EQ(kivo::foundation::FileSha256Hex(file), c.digest) << c.data.size() << " bytes";
  }
}

TEST(Digest, AFileThatCannotBeReadRaisesNamingIt) {
  testsupport::TempDir dir;
  for (const auto& file : {dir.path() / "missing", dir.path()}) {
    try {
      kivo::foundation::FileSha256Hex(file);
      ADD_FAILURE() << file << " was read";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read " + file.string());
    }
  }
}

/*
 * Tests the registry emulation that keeps each root key's tree as a .reg text file in one folder.
 * TRegistry opens keys under a root and reads or writes typed values, and every change rewrites
 * the whole file under a lock; Hive parses, edits and serializes such a file directly. The fixture
 * points the folder at a fresh temporary directory through CVFAX_REGISTRY_DIR before each test and
 * restores the lock wait limit afterwards. The tests cover exports in several encodings, parse
 * errors naming the line, exact round-trips, read-only access, file mode and replacement, refusal
 * of foreign files, concurrent writers and lock holders.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/OtherUser.h"
#include "common/TestSupport.h"
#include "platform/Registry.h"

using namespace kivo;
using namespace kivo::platform;

namespace fs = std::filesystem;
using kivo::platform::Hive;
using kivo::platform::ValueType;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// CVFAX_SOURCE_DIR is given at build time, so the fixtures are found wherever the tests run from.
const fs::path kFixtures = fs::path(CVFAX_SOURCE_DIR) / "tests/fixtures/settings";
// A leading backslash makes the path absolute from the root key; the separators at either end are
// not kept, as CurrentPath shows below.
const char* const kFaxKey = "\\SOFTWARE\\Quentar\\Corvanta\\5.0\\FaxClient\\";

// Every test gets its own registry folder through the environment override.
class RegistryTest : public ::testing::Test {
 protected:
  // The final 1 replaces any value already in the environment, so no test reads or writes a
  // registry folder outside its own temporary directory.
  void SetUp() override { ::setenv("CVFAX_REGISTRY_DIR", dir_.path().c_str(), 1); }
  void TearDown() override {
    ::unsetenv("CVFAX_REGISTRY_DIR");
    // SetRegistryLockLimit is a free function, so a limit shortened by one test would otherwise
    // stay in force for the tests after it.
    kivo::platform::SetRegistryLockLimit(kivo::platform::kRegistryLockLimit);
  }
  // HKEY_LOCAL_MACHINE maps to HKLM.reg in the registry folder, as the location test checks.
  fs::path HiveFile() const { return dir_ / "HKLM.reg"; }

  testsupport::TempDir dir_;
};

// Builds the bytes of a UTF-16LE file: the FF FE byte order mark, then each converted byte, so "A"
// becomes FF FE 41 00.
std::string Utf16File(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (auto b : kivo::platform::Utf8ToUtf16Le(utf8)) out += static_cast<char>(b);
  return out;
}

}  // namespace

TEST_F(RegistryTest, ReadsAWindowsExportAndKeepsEveryValueThroughARewrite) {
  // The hive file must be in place before the open, because TRegistry reads it from disk when a
  // key is opened.
  fs::copy_file(kFixtures / "windows-export-utf16.reg", HiveFile());
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(kFaxKey, false));
  EXPECT_EQ(reg.ReadString("ID"), "0F3C2A9B8E7D4C1A9B2E3F4A5B6C7D8E");
  EXPECT_EQ(reg.ReadInteger("Version"), 2);
  EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"Comms", "Logging"}));

  // A path without a leading backslash is taken relative to the open key, and "comms" matches the
  // stored "Comms".
  ASSERT_TRUE(reg.OpenKey("comms", false));  // relative to the open key, any case
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Quentar\\Corvanta\\5.0\\FaxClient\\comms");
  EXPECT_EQ(reg.ReadInteger("TCPPort"), 8090);
  EXPECT_EQ(reg.ReadString("tcphost"), "faxserver");
  EXPECT_EQ(reg.ReadString("Database"), "Praxis M\u00fcller \u20ac");
  EXPECT_EQ(reg.ReadString("Path"), "C:\\Program Files\\Corvanta\\");
  EXPECT_EQ(reg.ReadString("Quote"), "say \"hi\"");
  // The empty name reads the key's default value.
  EXPECT_EQ(reg.ReadString(""), "default text");
  EXPECT_EQ(reg.ReadString("Expand"), "%TEMP%");
  // A type that has no matching reader is reported as rdUnknown rather than raising.
  EXPECT_EQ(reg.GetDataType("Multi"), TRegDataType::rdUnknown);
  EXPECT_DOUBLE_EQ(reg.ReadDateTime("LastRun"), 44572.0);
  std::vector<std::uint8_t> longData(40);
  // The expected data is the 40 bytes 0 through 39.
  for (int i = 0; i < 40; ++i) longData[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(reg.ReadBinaryData("Long"), longData);

  // The first change rewrites the file in UTF-8; everything else reads back unchanged.
  const Hive before = kivo::platform::ReadHive(HKEY_LOCAL_MACHINE);
  reg.WriteString("TCPHost", "otherhost");
  // rfind with position 0 is a starts-with check: the rewritten file begins with the version 5
  // header, LF line ends and no byte order mark.
  EXPECT_EQ(ReadFile(HiveFile()).rfind("Windows Registry Editor Version 5.00\n\n", 0), 0u);
  Hive after = kivo::platform::ReadHive(HKEY_LOCAL_MACHINE);
  // Putting the old TCPHost back into the reread tree and comparing serializations proves the
  // write changed that one value and nothing else.
  after.Create({"SOFTWARE", "Quentar", "Corvanta", "5.0", "FaxClient", "Comms"})
      .SetValue("TCPHost", ValueType::String, kivo::platform::EncodeStringData("faxserver"));
  EXPECT_EQ(after.Serialize(), before.Serialize());
}

TEST_F(RegistryTest, ReadsTheSameTextInEveryEncoding) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n"
      "\"Name\"=\"M\u00fcller\"\r\n";
  // The two UTF-8 bytes of ü are replaced by the single Windows-1252 byte FC.
  std::string cp1252 = text;
  cp1252.replace(cp1252.find("\u00fc"), 2, "\xFC");
  // All four byte forms of the same text must give the same decoded value: plain UTF-8, UTF-8 with
  // a BOM, UTF-16LE with a BOM, and Windows-1252.
  for (const std::string& bytes : {text, "\xEF\xBB\xBF" + text, Utf16File(text), cp1252}) {
    const Hive hive = Hive::Parse(bytes, "HKEY_LOCAL_MACHINE", "test.reg");
    // The lower-case key "a" and the upper-case "NAME" still match, so lookups ignore case.
    const auto* v = hive.Find({"a"})->FindValue("NAME");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(kivo::platform::DecodeStringData(v->data), "M\u00fcller");
  }
}

TEST(RegistryHive, RefusesMalformedFilesNamingTheLine) {
  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[HKEY_LOCAL_MACHINE\\A]\n", "line 1: not a registry file"},
      {"Windows Registry Editor Version 5.00\n\"x\"=\"y\"\n", "line 2: a value must follow"},
      {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n",
       "line 2: key [HKEY_CURRENT_USER\\A] does not belong to HKEY_LOCAL_MACHINE"},
      {head + "\"x\"=dword:123456789\n", "line 4: a dword needs 1 to 8 hex digits"},
      {head + "\"x\"=dword:12g4\n", "line 4: a dword needs"},
      {head + "\"x\"=\"open\n", "line 4: unterminated string value"},
      {head + "\"x\"=\"a\" b\n", "line 4: unexpected text after a string value"},
      {head + "\"x\"=hex:01,,02\n", "line 4: empty byte in hex data"},
      {head + "\"x\"=hex:123\n", "line 4: bad byte in hex data"},
      {head + "\"x\"=hex(zz):00\n", "line 4: bad value type"},
      {head + "\"x\"=12\n", "line 4: unknown value data"},
      {head + "\"x\" \"y\"\n", "line 4: '=' expected"},
      {head + "[HKEY_LOCAL_MACHINE\\B\n", "line 4: a key section must end with ']'"},
      {head + "garbage\n", "line 4: unexpected text"},
      {std::string("\xFF\xFE\x41", 3), "odd number of bytes"},
  };
  // Each text must throw ERegistryException. Messages are matched as substrings, because the file
  // name comes before the line number.
  for (const auto& c : cases) {
    try {
      Hive::Parse(c.text, "HKEY_LOCAL_MACHINE", "HKLM.reg");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ERegistryException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what() << " / expected " << c.message;
    }
  }
}

TEST(RegistryHive, AcceptsDeletionsCommentsAndContinuations) {
  // Covers the REGEDIT4 header, a skipped comment line, hex data continued across lines by a
  // trailing backslash, "=-" deleting an earlier value, and "[-key]" deleting an earlier key.
  const std::string text =
      "REGEDIT4\n; a comment\n[HKEY_LOCAL_MACHINE\\A\\B]\n\"gone\"=dword:1\n\"kept\"=hex:01,\\\n"
      "   02,\\\n  03\n\"gone\"=-\n[HKEY_LOCAL_MACHINE\\C]\n[-HKEY_LOCAL_MACHINE\\C]\n";
  const Hive hive = Hive::Parse(text, "HKEY_LOCAL_MACHINE", "t");
  const auto* b = hive.Find({"A", "B"});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->FindValue("gone"), nullptr);
  ASSERT_NE(b->FindValue("kept"), nullptr);
  EXPECT_EQ(b->FindValue("kept")->data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(hive.Find({"C"}), nullptr);
  // Empty input gives an empty hive, while non-empty text without a header is refused.
  EXPECT_EQ(Hive::Parse("", "HKEY_LOCAL_MACHINE", "t").Root().Subkeys().size(), 0u);
}

TEST(RegistryHive, StringsThatAQuotedLineCannotHoldReadBackExactly) {
  Hive hive("HKEY_LOCAL_MACHINE");
  auto& k = hive.Create({"K"});
  // Contains a line break, backslashes and quotes, an empty string, a tab and brackets, none of
  // which can stand unescaped inside a quoted line.
  const std::string texts[] = {"two\r\nlines", "back\\slash \"quoted\"", "", "tab\there", "]["};
  for (std::size_t i = 0; i < std::size(texts); ++i)
    k.SetValue("v" + std::to_string(i), ValueType::String,
               kivo::platform::EncodeStringData(texts[i]));
  // Raw String data with zero bytes inside must come back byte for byte.
  k.SetValue("embedded", ValueType::String, {'a', 0, 0, 0, 'b', 0, 0, 0});
  const Hive back = Hive::Parse(hive.Serialize(), "HKEY_LOCAL_MACHINE", "t");
  for (std::size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(kivo::platform::DecodeStringData(
                  back.Find({"k"})->FindValue("v" + std::to_string(i))->data),
              texts[i]);
  EXPECT_EQ(back.Find({"k"})->FindValue("embedded")->data,
            (std::vector<std::uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0}));
  // Serializing the reparsed tree gives the same text, so the format is stable over a round-trip.
  EXPECT_EQ(back.Serialize(), hive.Serialize());
}

TEST_F(RegistryTest, KeysOpenCreateAndDelete) {
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // Opening a missing key without creating it returns false, and the following check shows it
  // creates no file.
  EXPECT_FALSE(reg.OpenKey("\\Software\\Test", false));
  EXPECT_FALSE(fs::exists(HiveFile())) << "a failed open must not write";
  EXPECT_FALSE(reg.OpenKeyReadOnly("\\Software\\Test"));

  // The trailing backslash is dropped from the stored path.
  ASSERT_TRUE(reg.OpenKey("\\Software\\Test\\", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Test");
  EXPECT_TRUE(reg.KeyExists("\\SOFTWARE\\test"));
  EXPECT_TRUE(reg.KeyExists("\\Software"));
  EXPECT_TRUE(reg.CreateKey("Zeta"));
  EXPECT_TRUE(reg.CreateKey("alpha\\deep"));
  EXPECT_TRUE(reg.KeyExists("ALPHA\\Deep"));
  // Names sort without regard to case: "alpha" comes before "Zeta", although 'Z' sorts before 'a'
  // in ASCII.
  EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"alpha", "Zeta"}));
  EXPECT_TRUE(reg.HasSubKeys());

  // "\\" names the root key, which can never be deleted.
  EXPECT_FALSE(reg.DeleteKey("\\")) << "the root cannot be deleted";
  EXPECT_TRUE(reg.DeleteKey("Alpha"));
  EXPECT_FALSE(reg.KeyExists("alpha\\deep"));
  // Deleting a key that is already gone returns false.
  EXPECT_FALSE(reg.DeleteKey("Alpha"));
  EXPECT_TRUE(reg.KeyExists("zeta"));

  // Deleting the open key leaves reads empty and makes writes fail.
  EXPECT_TRUE(reg.DeleteKey("\\Software\\Test"));
  // Once the open key is deleted, reads answer as if it were empty, but a write throws.
  EXPECT_FALSE(reg.ValueExists("x"));
  EXPECT_TRUE(reg.GetKeyNames().empty());
  try {
    reg.WriteString("x", "y");
    FAIL() << "wrote into a deleted key";
  } catch (const ERegistryException& e) {
    EXPECT_NE(std::string(e.what()).find("no longer exists"), std::string::npos) << e.what();
  }
}

TEST_F(RegistryTest, ValuesOfEveryTypeRoundTripAndRefuseOtherTypes) {
  {
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("\\Software\\Values", true));
    reg.WriteString("Text", "h\u00e9llo \"x\" \\ y");
    reg.WriteString("Empty", "");
    reg.WriteInteger("Negative", -2);
    reg.WriteInteger("Max", 2147483647);
    reg.WriteBool("Flag", true);
    reg.WriteBinaryData("Blob", {0, 255, 7});
    reg.WriteDateTime("When", 45291.75);
    // Writing "text" overwrites "Text" and keeps the original name and position, as GetValueNames
    // shows.
    reg.WriteString("text", "replaced");  // same value, other case
  }
  // With ReadOnly access, OpenKey with create set still succeeds, because the key already exists.
  TRegistry reg(TRegAccess::ReadOnly);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\software\\values", true));
  // Value names come back in the order they were first written, not sorted.
  EXPECT_EQ(reg.GetValueNames(),
            (std::vector<std::string>{"Text", "Empty", "Negative", "Max", "Flag", "Blob", "When"}));
  EXPECT_EQ(reg.ReadString("TEXT"), "replaced");
  EXPECT_EQ(reg.ReadString("Empty"), "");
  EXPECT_TRUE(reg.ValueExists("Empty"));
  // A missing string reads as empty, while ReadInteger on a missing value throws.
  EXPECT_EQ(reg.ReadString("Missing"), "");
  EXPECT_EQ(reg.ReadInteger("Negative"), -2);
  EXPECT_EQ(reg.ReadInteger("Max"), 2147483647);
  EXPECT_TRUE(reg.ReadBool("Flag"));
  EXPECT_EQ(reg.ReadBinaryData("Blob"), (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_DOUBLE_EQ(reg.ReadDateTime("When"), 45291.75);
  EXPECT_EQ(reg.GetDataType("Negative"), TRegDataType::rdInteger);
  EXPECT_EQ(reg.GetDataType("Text"), TRegDataType::rdString);
  EXPECT_EQ(reg.GetDataType("Blob"), TRegDataType::rdBinary);
  // An integer takes 4 bytes, and a missing value reports -1.
  EXPECT_EQ(reg.GetDataSize("Negative"), 4);
  EXPECT_EQ(reg.GetDataSize("Missing"), -1);

  const struct {
    std::function<void()> read;
    std::string message;
  } wrong[] = {
      {[&] { reg.ReadInteger("Text"); }, "Invalid data type for 'Text'"},
      {[&] { reg.ReadString("Negative"); }, "Invalid data type for 'Negative'"},
      {[&] { reg.ReadBool("Blob"); }, "Invalid data type for 'Blob'"},
      {[&] { reg.ReadDateTime("Blob"); }, "Invalid data type for 'Blob'"},
      {[&] { reg.ReadBinaryData("Max"); }, "Invalid data type for 'Max'"},
      {[&] { reg.ReadInteger("Missing"); }, "Failed to get data for 'Missing'"},
  };
  for (const auto& c : wrong) {
    try {
      c.read();
      ADD_FAILURE() << "no error, expected " << c.message;
    } catch (const ERegistryException& e) {
      // The whole message must match exactly, not just contain the expected text.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(RegistryTest, ReadOnlyAccessNeverWrites) {
  {
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("\\Software\\Ro", true));
    reg.WriteInteger("N", 1);
  }
  const std::string before = ReadFile(HiveFile());
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // OpenKeyReadOnly blocks writes even on a TRegistry with default access: WriteInteger throws and
  // DeleteValue returns false.
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Ro"));
  EXPECT_THROW(reg.WriteInteger("N", 2), ERegistryException);
  EXPECT_FALSE(reg.DeleteValue("N"));
  TRegistry ro(TRegAccess::ReadOnly);
  ro.SetRootKey(HKEY_LOCAL_MACHINE);
  // With ReadOnly access, creating a missing key returns false from OpenKey but throws from
  // CreateKey.
  EXPECT_FALSE(ro.OpenKey("\\Software\\Other", true));
  EXPECT_FALSE(ro.DeleteKey("\\Software\\Ro"));
  EXPECT_THROW(ro.CreateKey("\\Software\\Other"), ERegistryException);
  EXPECT_TRUE(ro.CreateKey("\\Software\\Ro")) << "an existing key needs no writing";
  // None of the refused calls touched the file.
  EXPECT_EQ(ReadFile(HiveFile()), before);

  TRegistry none;
  none.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_THROW(none.WriteString("x", "y"), ERegistryException) << "no key open";
}

TEST_F(RegistryTest, FileIsReplacedWholeWithMode0600AndNoLeftovers) {
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\Software\\File", true));
  reg.WriteString("Secret", "s");
  struct stat st {};
  ASSERT_EQ(::stat(HiveFile().c_str(), &st), 0);
  // A newly created hive file gets mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(HiveFile().c_str(), 0640);  // an administrator's choice survives a rewrite
  reg.WriteString("Secret", "t");
  ASSERT_EQ(::stat(HiveFile().c_str(), &st), 0);
  // A rewrite keeps the mode the file already had.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the hive and its lock file remain, so replacing the file leaves no temporary file behind.
  EXPECT_EQ(names, (std::vector<std::string>{"HKLM.reg", "HKLM.reg.lock"}));
  // Shows the exact layout: the header, a section for the parent key even though it has no values,
  // a blank line after each section, and LF line ends.
  EXPECT_EQ(ReadFile(HiveFile()),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\File]\n\"Secret\"=\"t\"\n\n");
}

TEST_F(RegistryTest, AnUnreadableHiveFailsClearlyAndIsLeftAsItIs) {
  WriteFile(HiveFile(), "not a registry file\n");
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  try {
    reg.OpenKey("\\Software\\X", true);
    FAIL() << "opened a key in a corrupt hive";
  } catch (const ERegistryException& e) {
    // The message names the file path and the failing line.
    EXPECT_NE(std::string(e.what()).find(HiveFile().string() + " line 1: not a registry file"),
              std::string::npos)
        << e.what();
  }
  // A hive that fails to parse is neither repaired nor overwritten.
  EXPECT_EQ(ReadFile(HiveFile()), "not a registry file\n");
}

// Only a regular file of the folder's owner (or root), of bounded size, is read as the hive:
// anything else in its place fails the read and the write with the reason, and is left as it is.
TEST_F(RegistryTest, OnlyTheFoldersOwnFileIsReadAsTheHive) {
  // A valid hive elsewhere would parse, so the link case can only fail on the link itself.
  WriteFile(dir_ / "elsewhere.reg",
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n");
  struct TCase {
    const char* Name;
    std::function<void()> Plant;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"a link", [&] { fs::create_symlink(dir_ / "elsewhere.reg", HiveFile()); },
       "it is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(HiveFile().c_str(), 0600), 0); },
       "it is not a regular file"},
      {"another user's file",
       [&] {
         WriteFile(HiveFile(), "");
         ASSERT_EQ(::chown(HiveFile().c_str(), testsupport::kOtherUser, testsupport::kOtherUser),
                   0);
       },
       fmt::format("it belongs to user {}", testsupport::kOtherUser)},
      {"a file too large",
       [&] {
         WriteFile(HiveFile(), "");
         // Makes the file one byte longer than kRegistryFileLimit.
         fs::resize_file(HiveFile(), kRegistryFileLimit + 1);
       },
       fmt::format("it holds more than {} bytes", kRegistryFileLimit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // fs::remove deletes a symbolic link itself, not elsewhere.reg.
    fs::remove(HiveFile());
    c.Plant();
    // symlink_status does not follow the link, so the type recorded is that of the planted entry
    // itself.
    const auto before = fs::symlink_status(HiveFile()).type();
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    // Both the read-only open and the creating open must fail with the same reason.
    for (const bool write : {false, true}) {
      try {
        reg.OpenKey("\\X", write);
        ADD_FAILURE() << "a hive read from " << c.Name;
      } catch (const ERegistryException& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot read registry file " + HiveFile().string() +
                                             ": " + c.Reason),
                  std::string::npos)
            << e.what();
      }
    }
    // The planted entry is neither replaced nor removed.
    EXPECT_EQ(fs::symlink_status(HiveFile()).type(), before);
  }
  // Root's file in a folder owned by another user is still read, because root's own files are
  // accepted alongside the folder owner's.
  if (::geteuid() == 0) {
    SCOPED_TRACE("root's file in the folder of another user");
    fs::remove(HiveFile());
    WriteFile(HiveFile(), "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n");
    ASSERT_EQ(::chown(dir_.path().c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(reg.KeyExists("\\X"));
    ASSERT_EQ(::chown(dir_.path().c_str(), 0, 0), 0);
  }
}

TEST_F(RegistryTest, AFolderThatCannotBeCreatedFailsTheWrite) {
  WriteFile(dir_ / "file", "");
  ::setenv("CVFAX_REGISTRY_DIR", (dir_ / "file" / "sub").c_str(), 1);
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // Reads of a folder that cannot be made see an empty hive and do not throw.
  EXPECT_FALSE(reg.KeyExists("\\Software")) << "reads see an empty hive";
  EXPECT_THROW(reg.OpenKey("\\Software", true), ERegistryException);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  // Each change is read-modify-write of the whole file; the lock must keep every thread's value.
  constexpr int kThreads = 6, kValues = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Every thread uses its own TRegistry with distinct names t0v0 to t5v14, so 6 × 15 = 90 values
    // must survive.
    threads.emplace_back([t] {
      TRegistry reg;
      reg.SetRootKey(HKEY_LOCAL_MACHINE);
      // All threads may create the same key at the same time.
      reg.OpenKey("\\Software\\Shared", true);
      for (int i = 0; i < kValues; ++i) reg.WriteInteger(fmt::format("t{}v{}", t, i), i);
    });
  }
  for (auto& th : threads) th.join();
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Shared"));
  EXPECT_EQ(reg.GetValueNames().size(), static_cast<std::size_t>(kThreads * kValues));
}

TEST_F(RegistryTest, LocationFollowsEnvironmentThenSettingThenDefault) {
  EXPECT_EQ(kivo::platform::HiveFilePath(HKEY_LOCAL_MACHINE), HiveFile());
  kivo::platform::SetRegistryDirectory("/srv/reg");
  // A directory set by the setting is ignored while the environment variable is present.
  EXPECT_EQ(kivo::platform::RegistryDirectory(), dir_.path()) << "the environment wins";
  ::unsetenv("CVFAX_REGISTRY_DIR");
  // Without the variable the setting applies, and HKEY_CURRENT_USER maps to HKCU.reg.
  EXPECT_EQ(kivo::platform::HiveFilePath(HKEY_CURRENT_USER), fs::path("/srv/reg/HKCU.reg"));
  // An empty path clears the setting, so the built-in default is used.
  kivo::platform::SetRegistryDirectory({});
  EXPECT_EQ(kivo::platform::RegistryDirectory(), fs::path("/var/lib/cvfax/registry"));
}

// No other local user can keep the registry waiting: a read takes no lock, and a lock file of the
// old kind that others could open is replaced while they hold it, the new one root's alone. A user
// who may not write the folder still reads the hive.
TEST_F(RegistryTest, AnotherUsersHoldOnALockFileOfTheOldKindKeepsNoReadOrWriteWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  // The mode 0755 lets the other user enter the folder for the child's read below.
  fs::permissions(dir_.path(), fs::perms(0755));
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\Software\\Held", true));
  reg.WriteString("A", "1");
  const fs::path lock = dir_ / "HKLM.reg.lock";
  // Replaces the lock file with a plain 0644 file that another user can open and lock.
  fs::remove(lock);
  WriteFile(lock, "");
  fs::permissions(lock, fs::perms(0644));
  {
    // While the other user holds that file locked, both a read and a write must go through without
    // waiting.
    testsupport::TOtherUsersLock theirs(lock);
    ASSERT_TRUE(theirs.Holds());
    EXPECT_EQ(reg.ReadString("A"), "1");
    reg.WriteString("B", "2");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  // The write replaced the lock file with one owned by root with mode 0600, which the other user
  // can no longer lock.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(testsupport::TOtherUsersLock(lock).Holds());

  ::chmod(HiveFile().c_str(), 0644);  // an administrator's choice: others may read the hive
  // The child drops to the other user: it returns 2 if it cannot switch, 1 if the read fails and 0
  // if it sees B.
  const int read = testsupport::RunInChild([] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(testsupport::kOtherUser) != 0 ||
        ::setuid(testsupport::kOtherUser) != 0)
      return 2;
    TRegistry theirs(TRegAccess::ReadOnly);
    theirs.SetRootKey(HKEY_LOCAL_MACHINE);
    return theirs.OpenKeyReadOnly("\\Software\\Held") && theirs.ReadString("B") == "2" ? 0 : 1;
  });
  EXPECT_EQ(read, 0);
}

// A program of the registry folder's own user (root in CI) frozen while it held a hive's lock: a
// change waits for it only up to the limit, then fails naming the lock and the holder and changes
// nothing; reads go on meanwhile, and the next change after the holder has gone goes through.
TEST_F(RegistryTest, AWriteLockHeldPastTheLimitFailsTheWriteNamingItsHolder) {
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\Software\\Held", true));
  reg.WriteString("A", "1");
  const fs::path lock = dir_ / "HKLM.reg.lock";
  // 300 ms appears in the message as "0.3 s".
  const auto limit = std::chrono::milliseconds(300);
  kivo::platform::SetRegistryLockLimit(limit);
  {
    // The holder is a separate process of the same user, so its process id can be named.
    testsupport::TOwnUsersLock held(lock);
    ASSERT_TRUE(held.Holds());
    // A read takes no lock, so it succeeds while the lock is held.
    EXPECT_EQ(reg.ReadString("A"), "1");
    const auto start = std::chrono::steady_clock::now();
    try {
      reg.WriteString("A", "2");
      ADD_FAILURE() << "the write went on while the lock was held";
    } catch (const ERegistryException& e) {
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, limit);
      // The upper bound allows slack, scaled for slow builds, above the limit.
      EXPECT_LT(took, limit + testsupport::Scaled(std::chrono::seconds(10)));
      const std::string what = e.what();
      EXPECT_NE(what.find(fmt::format("The registry lock {} was not had within 0.3 s: it is held "
                                      "by process {} (",
                                      lock.string(), held.Pid())),
                std::string::npos)
          << what;
      // The message also names the kind of lock.
      EXPECT_NE(what.find("flock"), std::string::npos) << what;
    }
    // The failed write changed nothing.
    EXPECT_EQ(reg.ReadString("A"), "1");
  }
  // A killed holder's child may hold the lock a moment longer than the holder itself.
  kivo::platform::SetRegistryLockLimit(kivo::platform::kRegistryLockLimit);
  // After the holder has gone and the full limit is back, the write succeeds.
  reg.WriteString("A", "2");
  EXPECT_EQ(reg.ReadString("A"), "2");
}

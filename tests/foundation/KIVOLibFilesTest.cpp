/*
 * Tests KIVOLib's file, stream and system helpers against the real file system in per-test
 * temporary folders. File helpers are checked for wildcard listing, size and date, in-use
 * detection through this program's handles and a child process's, deleting, copying and eight-bit
 * text files. Stream helpers are checked for comparison and for conversions between bytes and
 * text. System helpers are checked for paths, the temporary folder, memory, disks, shared
 * libraries, error messages and the registry write probe. Tests that set environment variables
 * clear or restore them before they end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/TestSupport.h"
#include "foundation/uKIVOLib.h"
#include "platform/Exception.h"
#include "platform/Registry.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

extern char** environ;

namespace {

// Returns the message of any std::exception the call throws, or "no exception" when it returns.
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// A child program that holds a file open for reading until it is ended.
class Holder {
 public:
  // Spawns sleep with its standard input opened read-only on the file, so another process holds
  // the file until the destructor kills and reaps it; a failed spawn leaves pid -1.
  explicit Holder(const std::string& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    if (posix_spawnp(&pid_, "sleep", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Holder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaping waits for the child to end, so its handle is closed before the next IsFileInUse
      // check.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // An isdst of -1 lets mktime decide daylight saving, so the result is the given local wall-clock
  // time.
  t.tm_isdst = -1;
  return mktime(&t);
}

void SetModified(const fs::path& p, time_t when) {
  // Sets both the access and modification times to when.
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST(KIVOLibFiles, FilesInDirectoryListsEachFileOnceInPatternOrder) {
  testsupport::TempDir dir;
  for (const char* name : {"b.txt", "A.EXE", "c.exe", "noext"}) WriteFile(dir / name, "x");
  fs::create_directory(dir / "sub.exe");
  std::vector<std::string> list = {"stale"};
  // Patterns match case-insensitively and "*.*" also takes names without a dot. Folders are
  // skipped, and each file appears once though both patterns match it. The list's old content is
  // replaced.
  KIVOLib::FilesInDirectory(list, dir.path().string(), std::vector<std::string>{"*.exe", "*.*"});
  EXPECT_EQ(list, (std::vector<std::string>{"A.EXE", "c.exe", "b.txt", "noext"}));
  // An empty pattern lists all four files.
  KIVOLib::FilesInDirectory(list, dir.path().string(), "");
  EXPECT_EQ(list.size(), 4u);
  KIVOLib::FilesInDirectory(list, dir.path().string(), "?.TXT");
  EXPECT_EQ(list, std::vector<std::string>{"b.txt"});
  KIVOLib::FilesInDirectory(list, (dir / "missing").string(), "*");
  EXPECT_TRUE(list.empty());
}

TEST(KIVOLibFiles, FileSizeAndDate) {
  testsupport::TempDir dir;
  WriteFile(dir / "five.dat", "12345");
  EXPECT_EQ(KIVOLib::FileSize((dir / "five.dat").string()), 5);
  // A wildcard in the path resolves to the matching file.
  EXPECT_EQ(KIVOLib::FileSize((dir / "f*.dat").string()), 5);
  EXPECT_EQ(KIVOLib::FileSize((dir / "missing").string()), -1);

  SetModified(dir / "five.dat", LocalTime(2021, 7, 4, 13, 45, 30));
  fs::create_symlink(dir / "five.dat", dir / "link");
  const TDateTime expected = KIVOLib::EncodeDate(2021, 7, 4) + KIVOLib::EncodeTime(13, 45, 30, 0);
  // The tolerance of 1e-8 of a day is about 0.86 milliseconds.
  EXPECT_NEAR(KIVOLib::FileDateTime((dir / "five.dat").string(), false), expected, 1e-8);
  EXPECT_NEAR(KIVOLib::FileDateTime((dir / "link").string(), true), expected, 1e-8);
  // With false the link's own time counts, and the link was just made, so it is later than the
  // date set on its target.
  EXPECT_GT(KIVOLib::FileDateTime((dir / "link").string(), false), expected);
  EXPECT_EQ(KIVOLib::FileDateTime((dir / "missing").string(), true), 0);
}

TEST(KIVOLibFiles, IsFileInUseSeesHandlesOfThisAndOtherPrograms) {
  testsupport::TempDir dir;
  const std::string file = (dir / "held.exe").string();
  EXPECT_FALSE(KIVOLib::IsFileInUse(file));  // missing
  WriteFile(file, "data");
  EXPECT_FALSE(KIVOLib::IsFileInUse(file));
  {
    std::ifstream open(file);
    EXPECT_TRUE(KIVOLib::IsFileInUse(file));
  }
  EXPECT_FALSE(KIVOLib::IsFileInUse(file));
  {
    Holder holder(file);
    ASSERT_GT(holder.pid(), 0);
    // WaitFor polls because the child may not have opened the file yet when the spawn returns.
    EXPECT_TRUE(testsupport::WaitFor([&] { return KIVOLib::IsFileInUse(file); }));
  }
  EXPECT_FALSE(KIVOLib::IsFileInUse(file));
}

TEST(KIVOLibFiles, DeletingFilesAndFolders) {
  testsupport::TempDir dir;
  EXPECT_EQ(MessageOf([] { KIVOLib::DeleteDir("  "); }), "DirName cannot be blank");
  EXPECT_FALSE(KIVOLib::DeleteDir((dir / "missing").string()));
  fs::create_directories(dir / "tree/a/b");
  WriteFile(dir / "tree/a/b/f", "x");
  // A trailing slash is accepted, and the tree is removed with everything in it.
  EXPECT_TRUE(KIVOLib::DeleteDir((dir / "tree").string() + "/"));
  EXPECT_FALSE(fs::exists(dir / "tree"));

  fs::create_directory(dir / "folder");
  WriteFile(dir / "folder/keep", "x");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  WriteFile(dir / "file", "x");
  EXPECT_FALSE(KIVOLib::DeleteFileIfExist(""));
  EXPECT_FALSE(KIVOLib::DeleteFileIfExist((dir / "missing").string()));
  // A folder is not a file, so it is left in place.
  EXPECT_FALSE(KIVOLib::DeleteFileIfExist((dir / "folder").string()));
  EXPECT_TRUE(KIVOLib::DeleteFileIfExist((dir / "link").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(dir / "folder/keep"));  // only the link went
  // Missing names in the list are passed over without error.
  KIVOLib::DeleteFiles({(dir / "file").string(), (dir / "missing").string()});
  EXPECT_FALSE(fs::exists(dir / "file"));
}

TEST(KIVOLibFiles, CopyFileKeepsDateAndTargetMode) {
  testsupport::TempDir dir;
  const std::string from = (dir / "from.bin").string(), to = (dir / "to.bin").string();
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  WriteFile(from, content);
  SetModified(from, LocalTime(2020, 1, 2, 3, 4, 5));
  WriteFile(to, "old and longer than nothing");
  ::chmod(to.c_str(), 0640);

  // With true the copy takes the source's modification time; the existing target keeps its own
  // mode 0640 and its content is fully replaced.
  KIVOLib::CopyFile(from, to, true);
  EXPECT_EQ(ReadFile(to), content);
  EXPECT_EQ(fs::last_write_time(to), fs::last_write_time(from));
  struct stat st {};
  ::stat(to.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  KIVOLib::CopyFile(from, (dir / "fresh").string(), false);
  // With false the new file gets the time of the copy, later than the source's old date.
  EXPECT_GT(fs::last_write_time(dir / "fresh"), fs::last_write_time(from));
  // Three entries, from, to and fresh, show that no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

  const std::string missing =
      MessageOf([&] { KIVOLib::CopyFile((dir / "nope").string(), to, true); });
  EXPECT_EQ(missing.rfind("Cannot open file", 0), 0u) << missing;
  EXPECT_EQ(ReadFile(to), content);  // a failed copy leaves the target alone

  fs::create_directory(dir / "dest");
  WriteFile(dir / "x.exe", "exe");
  KIVOLib::CopyFiles("*.exe", dir.path().string(), (dir / "dest").string());
  std::vector<std::string> copied;
  KIVOLib::FilesInDirectory(copied, (dir / "dest").string(), "*");
  EXPECT_EQ(copied, std::vector<std::string>{"x.exe"});
}

TEST(KIVOLibFiles, TextFilesAreEightBit) {
  testsupport::TempDir dir;
  const std::string file = (dir / "t.txt").string();
  KIVOLib::SaveStringToFile("M\xC3\xBCller \xE2\x82\xAC", file);
  // Saving stores one byte per character, so the two- and three-byte UTF-8 sequences each shrink
  // to a single byte; loading converts back.
  EXPECT_EQ(ReadFile(file), "M\xFCller \x80");
  EXPECT_EQ(KIVOLib::LoadFromFileToString(file), "M\xC3\xBCller \xE2\x82\xAC");
  KIVOLib::SaveStringToFile("", file);
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_THROW(KIVOLib::LoadFromFileToString((dir / "missing").string()), Exception);
}

TEST(KIVOLibStreams, ConversionsAndComparison) {
  TMemoryStream a, b;
  std::string bytes(5000, 'x');
  a.Write(bytes.data(), bytes.size());
  bytes.back() = 'y';
  b.Write(bytes.data(), bytes.size());
  EXPECT_FALSE(KIVOLib::AreStreamsEqual(a, b));
  // Overwriting the last byte at position 4999 makes the contents equal again.
  b.SetPosition(4999);
  b.Write("x", 1);
  EXPECT_TRUE(KIVOLib::AreStreamsEqual(a, b));
  TMemoryStream e1, e2, shorter("xx");
  EXPECT_TRUE(KIVOLib::AreStreamsEqual(e1, e2));
  // Streams of different sizes are unequal, while two empty streams are equal.
  EXPECT_FALSE(KIVOLib::AreStreamsEqual(a, shorter));

  TMemoryStream w;
  KIVOLib::StringToStreamW("A\xE2\x82\xAC", w);
  // StringToStreamW stores two bytes per character, low byte first, and StreamToStringA returns
  // those raw bytes: four here for two characters.
  EXPECT_EQ(KIVOLib::StreamToStringA(w), std::string("A\0\xAC\x20", 4));
  EXPECT_EQ(KIVOLib::StreamToStringW(w), "A\xE2\x82\xAC");
  TMemoryStream odd(std::string_view("A\0B", 3));
  EXPECT_EQ(KIVOLib::StreamToStringW(odd), "A");  // size div 2 characters

  TMemoryStream s;
  KIVOLib::SaveStringToStream("\xC3\xBC", s);
  KIVOLib::StringToStream("!", s);
  // SaveStringToStream writes eight-bit bytes and StringToStream appends after them;
  // StreamToStringA shows the raw bytes.
  EXPECT_EQ(KIVOLib::StreamToStringA(s), "\xFC!");
  // Both loaders take the whole stream from its start, though the position is at its end, and
  // convert the eight-bit bytes back to UTF-8.
  EXPECT_EQ(KIVOLib::LoadFromStreamToString(s), "\xC3\xBC!");
  EXPECT_EQ(KIVOLib::StreamToString(s), "\xC3\xBC!");
}

TEST(KIVOLibSystem, ProgramAndMachine) {
  EXPECT_EQ(KIVOLib::AppDirectory(),
            fs::read_symlink("/proc/self/exe").parent_path().string() + "/");
  EXPECT_EQ(KIVOLib::GetModuleFileName(nullptr), fs::read_symlink("/proc/self/exe").string());
  EXPECT_LE(KIVOLib::ComputerName().size(), 15u);
  EXPECT_FALSE(KIVOLib::ComputerName().empty());
  EXPECT_FALSE(KIVOLib::IsWow64());

  const char* old = getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", "/var/tmp", 1);
  // TMPDIR is used when set, with a slash appended; when unset, the folder is /tmp/. The old value
  // is restored afterwards.
  EXPECT_EQ(KIVOLib::TempDirectory(), "/var/tmp/");
  unsetenv("TMPDIR");
  EXPECT_EQ(KIVOLib::TempDirectory(), "/tmp/");
  if (old) setenv("TMPDIR", saved.c_str(), 1);

  const auto memory = KIVOLib::MemoryStatus();
  EXPECT_GT(memory.Total, 0);
  EXPECT_GT(memory.Free, 0);
  EXPECT_LE(memory.Free, memory.Total);
  EXPECT_GT(KIVOLib::SystemUpTime(), 0);

  EXPECT_GT(KIVOLib::DiskSize("/tmp"), 0);
  EXPECT_GE(KIVOLib::DiskFree("/tmp"), 0);
  EXPECT_LE(KIVOLib::DiskFree("/tmp"), KIVOLib::DiskSize("/tmp"));
  // The free space moves while other tests write; the size of the file system does not.
  EXPECT_EQ(KIVOLib::DiskSize(""), KIVOLib::DiskSize("."));
  // A path that does not exist gives -1 for both free space and size.
  EXPECT_EQ(KIVOLib::DiskFree("/no/such/path"), -1);
  EXPECT_EQ(KIVOLib::DiskSize("/no/such/path"), -1);
}

TEST(KIVOLibSystem, SharedLibrariesAndOSErrors) {
  void* handle = nullptr;
  // A true third argument makes a failed load throw, as the libnosuch case shows; the library's
  // cos routine must then be found.
  ASSERT_TRUE(KIVOLib::LoadDLL(handle, "libm.so.6", true, false));
  EXPECT_NE(KIVOLib::GetProcAddr(handle, "cos", true), nullptr);
  EXPECT_EQ(KIVOLib::GetProcAddr(handle, "no_such_routine", false), nullptr);
  // With its third argument true, GetProcAddr throws for a missing routine instead of returning
  // null.
  EXPECT_EQ(MessageOf([&] { KIVOLib::GetProcAddr(handle, "no_such_routine", true); }),
            "Could not find class procedure: no_such_routine");
  EXPECT_NE(KIVOLib::GetModuleFileName(handle).find("libm"), std::string::npos);
  void* missing = nullptr;
  EXPECT_FALSE(KIVOLib::LoadDLL(missing, "libnosuch.so", false, false));
  EXPECT_EQ(MessageOf([&] { KIVOLib::LoadDLL(missing, "libnosuch.so", true, false); }),
            "Could not load libnosuch.so");

  // errno is cleared so that the failed open alone sets it, here to ENOENT, code 2.
  // RaiseLastOSError puts the caller's text, the code and its system message on three lines.
  errno = 0;
  ASSERT_EQ(::open("/no/such/file", O_RDONLY), -1);
  EXPECT_EQ(MessageOf([] { KIVOLib::RaiseLastOSError("Opening failed"); }),
            "Opening failed\nGetLastError returned: 2\nFormatMessage returned: No such file or "
            "directory");
}

TEST(KIVOLibSystem, RegistryWriteAccessProbeLeavesNothingBehind) {
  testsupport::TempDir dir;
  // CVFAX_REGISTRY_DIR points the registry store at the temporary folder; the probe must succeed
  // and leave no key under Software.
  setenv("CVFAX_REGISTRY_DIR", dir.path().c_str(), 1);
  EXPECT_TRUE(KIVOLib::HasRegistryWriteAccess());
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\Software", false));
  EXPECT_TRUE(reg.GetKeyNames().empty());
  // A hive that cannot be written: its folder is a file.
  WriteFile(dir / "file", "");
  // Pointing it at a regular file makes the store unwritable, so the probe reports false.
  setenv("CVFAX_REGISTRY_DIR", (dir / "file").c_str(), 1);
  EXPECT_FALSE(KIVOLib::HasRegistryWriteAccess());
  unsetenv("CVFAX_REGISTRY_DIR");
}

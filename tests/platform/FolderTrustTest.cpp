// Folders judged as sshd's strict modes judge them: the folder and every parent on its way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/Exception.h"
#include "platform/FolderTrust.h"

using namespace kivo;
using namespace kivo::platform;

namespace fs = std::filesystem;
namespace kp = kivo::platform;

namespace {
bool Opens(const std::function<void()>& open) {
  try {
    open();
    return true;
  } catch (const Exception&) {
    return false;
  }
}
}  // namespace

TEST(FolderTrust, SystemFoldersAreNeverAProgramsOwn) {
  for (const char* p : {"/", "/tmp", "/var", "/etc", "/root", "/opt", "/var/tmp", "/var/lib",
                        "/usr/local", "/home/user", "/run/user", "/var/lib/"})
    EXPECT_TRUE(kp::IsSystemFolder(p)) << p;
  for (const char* p : {"/opt/cvfax", "/opt/cvfax/state", "/var/lib/cvfax", "/srv/fax/state",
                        "/tmp/cvfax-test-1/state", "/home/user/cvfax"})
    EXPECT_FALSE(kp::IsSystemFolder(p)) << p;
}

// Every folder on the way must be one that only root or this user can change; a sticky folder
// (as /tmp) lets no one else move what is in it, so it may be open to all.
TEST(FolderTrust, AFolderIsOpenedOnlyWhenNoOtherUserCanChangeItOrItsParents) {
  testsupport::TempDir dir;
  const fs::path parent = dir / "parent";
  const fs::path folder = parent / "services";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  testsupport::WriteFile(folder / "a.service", "Program=/bin/true\n");
  struct TCase {
    const char* Name;
    fs::perms ParentMode;
    bool Opened;
  };
  const std::vector<TCase> cases = {
      {"parent 0755", fs::perms(0755), true},
      {"parent writable by all without the sticky bit", fs::perms(0777), false},
      {"parent writable by its group", fs::perms(0775), false},
      {"parent sticky and writable by all, as /tmp", fs::perms(01777), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::permissions(parent, c.ParentMode);
    try {
      const auto handle = kp::OpenTrustedFolder(folder, "Refusing the folder");
      EXPECT_TRUE(c.Opened);
      EXPECT_EQ(kp::ReadTrustedFile(handle, folder, "a.service", "Refusing").value_or(""),
                "Program=/bin/true\n");
      EXPECT_FALSE(kp::ReadTrustedFile(handle, folder, "missing.service", "Refusing"));
    } catch (const Exception& e) {
      EXPECT_FALSE(c.Opened) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "Refusing the folder " + parent.string() +
                    ": others can change it: it is writable by group or others");
    }
  }
  fs::permissions(parent, fs::perms(0755));
  // A link in the folder's place is followed to what it names, and that is judged; a link in a
  // file's place is never read.
  fs::create_directory_symlink(folder, dir / "link");
  EXPECT_NO_THROW(kp::OpenTrustedFolder(dir / "link", "Refusing the folder"));
  fs::create_symlink(folder / "a.service", folder / "b.service");
  const auto handle = kp::OpenTrustedFolder(folder, "Refusing the folder");
  EXPECT_THROW(kp::ReadTrustedFile(handle, folder, "b.service", "Refusing"), Exception);
}

// A name is judged as the system resolves it: a trailing "/" or "." never turns a link into a
// folder, and a link is followed only when it is root's or this user's.
TEST(FolderTrust, LinksAreJudgedHoweverTheFolderIsNamed) {
  testsupport::TempDir dir;
  const fs::path folder = dir / "real";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0700));
  fs::create_directory_symlink(folder, dir / "own-link");
  fs::create_directory_symlink(folder, dir / "their-link");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::lchown((dir / "their-link").c_str(), 65534, 65534), 0);
  }
  struct TCase {
    std::string name;
    bool trusted;  // OpenTrustedFolder
    bool itself;   // OpenTrustedFolderItself and MakeOrCheckOwnFolder
  };
  const std::string own = (dir / "own-link").string(), their = (dir / "their-link").string();
  std::vector<TCase> cases = {
      {folder.string(), true, true},
      {folder.string() + "/", true, true},
      {folder.string() + "/.", true, true},
      {own, true, false},
      {own + "/", true, false},
      {own + "/.", true, false},
      {own + "//", true, false},
  };
  if (root) {
    for (const auto& name : {their, their + "/", their + "/."})
      cases.push_back({name, false, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Opens([&] { kp::OpenTrustedFolder(c.name, "Refusing"); }), c.trusted);
    EXPECT_EQ(Opens([&] { kp::OpenTrustedFolderItself(c.name, "Refusing"); }), c.itself);
    EXPECT_EQ(Opens([&] { kp::MakeOrCheckOwnFolder(c.name, "Refusing"); }), c.itself);
  }
}

// The own folder's way from "/" is judged as a trusted folder's: another user who can change a
// folder on the way could swap it.
TEST(FolderTrust, AnOwnFolderInAFolderOthersCanChangeIsRefused) {
  testsupport::TempDir dir;
  const fs::path parent = dir / "parent";
  fs::create_directory(parent);
  for (const auto mode : {fs::perms(0777), fs::perms(0775)}) {
    fs::permissions(parent, mode);
    try {
      kp::MakeOrCheckOwnFolder(parent / "state", "Refusing the state folder");
      ADD_FAILURE() << "accepted in a parent of mode " << std::oct << static_cast<int>(mode);
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Refusing the state folder " + parent.string() +
                                           ": others can change it: it is writable by group or "
                                           "others");
    }
    // Judged before anything is made in it.
    EXPECT_FALSE(fs::exists(parent / "state"));
  }
  fs::permissions(parent, fs::perms(01777));
  EXPECT_NO_THROW(kp::MakeOrCheckOwnFolder(parent / "state", "Refusing the state folder"));
}

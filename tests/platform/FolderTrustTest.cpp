// Folders judged as sshd's strict modes judge them: the folder and every parent on its way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/Exception.h"
#include "platform/FolderTrust.h"

using namespace kivo;

namespace fs = std::filesystem;
namespace kp = kivo::platform;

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

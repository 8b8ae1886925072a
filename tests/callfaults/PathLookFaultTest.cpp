// A name that cannot be looked at (an I/O error, no memory: failures a test cannot make on a real
// file) is no proof that there is nothing: the fax spool's list of accounts, the local service
// manager's "is it registered" and the updater's look for work each raise with the reason and the
// name, where each once read the failure as absence.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "CallFaults.h"
#include "common/TestSupport.h"
#include "platform/FaxSpool.h"
#include "platform/IFaxService.h"
#include "platform/LocalServiceManager.h"
#include "platform/SystemCall.h"
#include "updater/uKIVOAppUpdateService.h"

namespace {

using namespace kivo;
using namespace kivo::platform;
namespace fs = std::filesystem;

class PathLookFaults : public ::testing::Test {
 protected:
  void TearDown() override { callfaults::ClearFaults(); }
  // Whether `what` names `named` and the reason.
  static void Names(const std::string& what, const fs::path& named, int error) {
    EXPECT_NE(what.find(named.string()), std::string::npos) << what;
    EXPECT_NE(what.find(ErrorText(error)), std::string::npos) << what;
  }
  testsupport::TempDir dir;
};

// A file system that gives no type in its listings has each account looked at; one that cannot
// be is a failure of the listing, never an account dropped (its archive would be passed over).
TEST_F(PathLookFaults, AnAccountThatCannotBeLookedAtFailsTheListing) {
  const fs::path root = dir / "spool";
  TFaxSpool::Install(root, {});
  TFaxSpool spool(root);
  spool.AddAccount("anna");
  const fs::path anna = spool.AccountsDir() / "anna";
  callfaults::ListWithoutTypes();
  EXPECT_EQ(spool.Accounts(), (std::vector<std::string>{"anna", "system"}));
  for (const int error : {EIO, ENOMEM, EACCES}) {
    SCOPED_TRACE(ErrorText(error));
    callfaults::FailLstatsOf(anna.string(), error);
    try {
      spool.Accounts();
      ADD_FAILURE() << "an account that could not be looked at was dropped";
    } catch (const EFaxServiceError& e) {
      EXPECT_EQ(e.Code(), EFaxServiceError::TCode::Io);
      EXPECT_EQ(e.SystemError(), error);
      Names(e.what(), anna, error);
    }
  }
  callfaults::FailLstatsOf(anna.string(), ENOENT);
  EXPECT_EQ(spool.Accounts(), std::vector<std::string>{"system"}) << "gone since the listing";
}

// A registration that cannot be looked at is not "not registered": the query raises.
TEST_F(PathLookFaults, AServiceWhoseRegistrationCannotBeLookedAtIsNoUnknownService) {
  TLocalServiceManager manager(dir / "state");
  TServiceRegistration r;
  r.Name = "known";
  r.Program = "/bin/true";
  manager.Install(r);
  for (const char* name : {"known", "unknown"}) {
    SCOPED_TRACE(name);
    callfaults::FailStatsAtOf("*.service", EIO);
    try {
      manager.Query(name);
      ADD_FAILURE() << "a registration that could not be looked at read as there or not";
    } catch (const ESystemCallFailed& e) {
      EXPECT_EQ(e.Call(), "fstatat");
      EXPECT_EQ(e.Errno(), EIO);
      Names(e.what(), manager.StateDir() / (std::string(name) + ".service"), EIO);
    }
  }
  callfaults::ClearFaults();
  EXPECT_TRUE(manager.Query("known"));
  EXPECT_FALSE(manager.Query("unknown"));
}

// The updater's look for work (a staged update, a journal, a backup) raises where it cannot look,
// so a run never ends as "nothing to apply" beside an update it could not see.
TEST_F(PathLookFaults, TheUpdaterNeverReadsANameItCannotLookAtAsNoWork) {
  updater::TKIVOAppUpdateService service(dir.path().string());
  for (const int passed : {0, 1, 2}) {
    SCOPED_TRACE(passed);
    callfaults::FailLstatsOf((dir / "*").string(), EIO, 1, passed);
    try {
      service.HasWork();
      ADD_FAILURE() << "a name that could not be looked at read as no work";
    } catch (const ESystemCallFailed& e) {
      EXPECT_EQ(e.Call(), "lstat");
      Names(e.what(), dir.path(), EIO);
    }
  }
  callfaults::ClearFaults();
  EXPECT_FALSE(service.HasWork());
}

}  // namespace

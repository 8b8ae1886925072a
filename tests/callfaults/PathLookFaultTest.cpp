// A name that cannot be looked at (an I/O error, no memory: failures a test cannot make on a real
// file) is no proof that there is nothing: the fax spool's list of accounts, the local service
// manager's "is it registered" and the updater's look for work each raise with the reason and the
// name, where each once read the failure as absence.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "CallFaults.h"
#include "common/TestSupport.h"
#include "platform/FaxSpool.h"
#include "platform/IFaxService.h"
#include "platform/LocalServiceManager.h"
#include "platform/SystemCall.h"
#include "platform/SystemdServiceManager.h"
#include "transfer/uKIVOAppUpdateHelper.h"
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

// A step that removes or replaces what it finds never reads a name it cannot look at (through a
// link or not) as gone: a fax job cancelled, a received fax copied or deleted, a service
// uninstalled, an old backup of the updater cleared, a service installed beside a state folder
// (never remade, its mode never reset) each raise with the reason and change nothing.
TEST_F(PathLookFaults, NoStepTakesANameItCannotLookAtAsGone) {
  const fs::path root = dir / "spool";
  TFaxSpool::Install(root, {});
  TFaxServiceOptions options;
  options.SpoolRoot = root;
  auto service = IFaxService::Create(TFaxApiLevel::Accounts, options);
  service->Connect("");
  testsupport::WriteFile(dir / "body.tif", "body");
  TFaxDocument document;
  document.Body = dir / "body.tif";
  document.DocumentName = "A";
  document.Recipients.push_back({"5551234", ""});
  service->ConnectedSubmit(document);
  TFaxSpool spool(root);
  const fs::path job = TFaxSpool::List(spool.OutQueueDir(), ".job").at(0).RecordPath;
  auto jobs = service->Folders().OutgoingQueue().GetJobs();
  const fs::path received = spool.AccountArchiveDir("system", TArchiveKind::Incoming);
  const fs::path message = received / "0000000000000009.msg";
  testsupport::WriteFile(received / "0000000000000009.tif", "tiff");
  TFaxSpool::WriteRecord(message, {{"tsid", "T"}});
  auto messages = service->Folders().IncomingArchive().GetMessages(1);
  messages->MoveFirst();
  auto fax = messages->Message();

  const fs::path units = dir / "units";
  fs::create_directories(units);
  testsupport::WriteFile(units / "Known.service", "[Unit]\n");
  TSystemdServiceManager systemd(units, "/bin/true");

  // A state folder of the local service manager, closed to others as its owner set it.
  TLocalServiceManager local(dir / "state");
  TServiceRegistration registration;
  registration.Name = "first";
  registration.Program = "/bin/true";
  local.Install(registration);
  fs::permissions(local.StateDir(), fs::perms(0700), fs::perm_options::replace);
  registration.Name = "second";
  TLocalServiceManager fresh(local.StateDir());  // no folder held open yet

  const fs::path app = dir / "app";
  const fs::path backup = app / transfer::TKIVOAppUpdateHelper::kUpdaterUpdateBackupName;
  fs::create_directories(backup);
  const auto recover = [&] {
    return transfer::TKIVOAppUpdateHelper::RecoverUpdaterUpdate(app.string());
  };

  const struct {
    const char* step;
    fs::path name;
    std::function<void()> run;
  } cases[] = {
      {"cancel a fax job", job, [&] { jobs->Item(1).Cancel(); }},
      {"copy a received fax", message, [&] { fax->CopyTiff(dir / "copy.tif"); }},
      {"delete a received fax", message, [&] { fax->Delete(); }},
      {"uninstall a service", units / "Known.service", [&] { systemd.Uninstall("Known"); }},
      {"clear the updater's old backup", backup, [&] { recover(); }},
      {"install a service", local.StateDir(), [&] { fresh.Install(registration); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    callfaults::FailLstatsOf(c.name.string(), EIO);
    callfaults::FailStatsOf(c.name.string(), EIO);
    try {
      c.run();
      ADD_FAILURE() << "a name that could not be looked at read as gone";
    } catch (const EFaxServiceError& e) {
      EXPECT_EQ(e.Code(), EFaxServiceError::TCode::Io);
      EXPECT_EQ(e.SystemError(), EIO);
      Names(e.what(), c.name, EIO);
    } catch (const ESystemCallFailed& e) {
      EXPECT_EQ(e.Errno(), EIO);
      Names(e.what(), c.name, EIO);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not the step's own failure: " << e.what();
    }
    callfaults::ClearFaults();
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.name))) << "changed nothing";
  }
  EXPECT_FALSE(fs::exists(dir / "copy.tif"));
  EXPECT_EQ(fs::status(local.StateDir()).permissions(), fs::perms(0700));

  // Once it can be looked at, each step does its work.
  jobs->Item(1).Cancel();
  fax->Delete();
  systemd.Uninstall("Known");
  EXPECT_FALSE(recover());
  for (const auto& c : cases) {
    if (c.name == local.StateDir()) continue;
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.name))) << c.step;
  }
  fresh.Install(registration);
  EXPECT_TRUE(fresh.Query("second"));
}

}  // namespace

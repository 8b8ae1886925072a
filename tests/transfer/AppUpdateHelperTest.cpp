// The update helper against a real server over TCP on 127.0.0.1, with real archives, a program
// folder and a temporary folder of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "TransferTestServer.h"
#include "common/TestSupport.h"
#include "common/ZipFiles.h"
#include "foundation/KIVO.TempFile.Lib.h"
#include "platform/ChildProcess.h"
#include "platform/SystemCall.h"
#include "transfer/uKIVOAppUpdateHelper.h"

using namespace kivo;
using namespace kivo::transfer;
using namespace kivo::foundation;
using namespace kivo::platform;

using namespace transfertest;
namespace fs = std::filesystem;

namespace {

using TEntries = std::vector<testsupport::TZipEntry>;

class TRecorder final : public IKIVOAppUpdateHelperCallback {
 public:
  int Available = 0;
  std::vector<std::pair<int, std::string>> Status;
  void UpdateAvailable() override { ++Available; }
  void UpdateStatus(int Progress, const std::string& Msg) override {
    Status.emplace_back(Progress, Msg);
  }
  // The texts sent with Progress 0, in order, without repeats of the same text in a row.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& [p, m] : Status)
      if (p == 0 && (out.empty() || out.back() != m)) out.push_back(m);
    return out;
  }
};

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

class AppUpdateHelper : public testing::Test {
 protected:
  void SetUp() override {
    KIVOTempFileLib().SetDefaultTempPath(temp_.path().string());
    testsupport::WriteFile(app_ / "manifest.xml", "<ManifestData Version=\"1\"/>");
    testsupport::WriteFile(app_ / "CVFaxClientUpd", "old updater");
    helper_.SetAppDirectory(app_.path().string());
  }
  void TearDown() override { KIVOTempFileLib().SetDefaultTempPath(saved_); }

  bool Run(const std::string& updWorkDir = {}, const std::string& appWorkDir = {}) {
    return helper_.UpdateToProduct("{APP-ID}", (app_ / "manifest.xml").string(), updWorkDir,
                                   appWorkDir);
  }
  void OfferUpdater(const TEntries& e) {
    server_.Serve("UPD", {testsupport::MakeZip(e), std::nullopt});
    server_.OfferUpdater("UPD");
  }
  void OfferProduct(const TEntries& e) {
    server_.Serve("APP", {testsupport::MakeZip(e), std::nullopt});
    server_.OfferProduct("APP");
  }
  fs::path Staging() const { return app_ / "$APPUPDATE$"; }

  std::string saved_ = KIVOTempFileLib().DefaultTempPath();
  testsupport::TempDir temp_, app_;
  TTransferServer server_;
  TKIVOCompression compression_;
  TRecorder recorder_;
  TKIVOAppUpdateHelper helper_{server_.Updates(), server_.UpdateQueue(), compression_, &recorder_};
};

TEST_F(AppUpdateHelper, UpdaterOnlyReplacesTheUpdaterFilesAndStagesNothing) {
  OfferUpdater({{"CVFaxClientUpd", "new updater"}, {"lib/libupd.so", "lib"}});
  EXPECT_FALSE(Run());
  EXPECT_EQ(testsupport::ReadFile(app_ / "CVFaxClientUpd"), "new updater");
  EXPECT_EQ(Listing(app_.path()),
            (std::vector<std::string>{"CVFaxClientUpd", "lib/", "lib/libupd.so", "manifest.xml"}));
  EXPECT_EQ(recorder_.Available, 1);
  EXPECT_EQ(recorder_.Texts(), (std::vector<std::string>{
                                   "Checking for update to updater...",
                                   "Update to updater available...",
                                   "Downloading update to updater...",
                                   "Extracting update...",
                                   "Checking for application update...",
                                   "No application update available.",
                               }));
  EXPECT_TRUE(Listing(temp_.path()).empty());
  // The installed manifest and the application ID went with both questions.
  for (const char* op : {"UpdateToServiceUpdater", "UpdateToProduct"})
    EXPECT_EQ(
        server_.CallsOf(op),
        (std::vector<TCall>{{"ClientUpdateSvc", op, "{APP-ID}|<ManifestData Version=\"1\"/>"}}));
}

TEST_F(AppUpdateHelper, ProductOnlyIsStagedWholeInAFreshFolder) {
  OfferProduct({{"manifest.xml", "<ManifestData/>"}, {"bin/CVFaxClient", "new client"}});
  EXPECT_TRUE(Run());
  EXPECT_EQ(Listing(Staging()),
            (std::vector<std::string>{"bin/", "bin/CVFaxClient", "manifest.xml"}));
  EXPECT_EQ(Listing(app_.path()).size(), 6u);  // no fresh folder left beside the staging folder
  EXPECT_EQ(testsupport::ReadFile(app_ / "CVFaxClientUpd"), "old updater");
  EXPECT_EQ(recorder_.Available, 1);
  EXPECT_EQ(recorder_.Texts(), (std::vector<std::string>{
                                   "Checking for update to updater...",
                                   "No update to updater found.",
                                   "Checking for application update...",
                                   "Application update available...",
                                   "Downloading application update...",
                                   "Extracting update...",
                               }));
  // Download progress is forwarded with the text of its step.
  EXPECT_NE(std::find(recorder_.Status.begin(), recorder_.Status.end(),
                      std::pair<int, std::string>{100, "Downloading application update..."}),
            recorder_.Status.end());
  EXPECT_TRUE(Listing(temp_.path()).empty());
}

TEST_F(AppUpdateHelper, BothAreFetchedFromTheUpdateQueueWithOneAvailableNotice) {
  OfferUpdater({{"CVFaxClientUpd", "new updater"}});
  OfferProduct({{"manifest.xml", "<ManifestData/>"}});
  EXPECT_TRUE(Run());
  EXPECT_EQ(recorder_.Available, 1);
  EXPECT_EQ(testsupport::ReadFile(app_ / "CVFaxClientUpd"), "new updater");
  EXPECT_EQ(Listing(Staging()), std::vector<std::string>{"manifest.xml"});
  const auto starts = server_.CallsOf("TransferFileStart");
  EXPECT_EQ(starts, (std::vector<TCall>{
                        {"UpdServerToClientFileTransferQueueSvc", "TransferFileStart", "UPD"},
                        {"UpdServerToClientFileTransferQueueSvc", "TransferFileStart", "APP"}}));
  EXPECT_EQ(server_.CallsOf("TransferFileFinished").size(), 2u);
  EXPECT_TRUE(Listing(temp_.path()).empty());
}

TEST_F(AppUpdateHelper, UnavailableOnTheFirstCallEndsTheCheck) {
  OfferProduct({{"manifest.xml", "<ManifestData/>"}});
  server_.SetUnavailable(true);
  EXPECT_FALSE(Run());
  EXPECT_TRUE(server_.CallsOf("UpdateToProduct").empty());
  EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"Checking for update to updater..."});
  EXPECT_EQ(recorder_.Available, 0);
  EXPECT_FALSE(fs::exists(Staging()));
}

TEST_F(AppUpdateHelper, AnOldStagingFolderIsRemovedCompletelyFirst) {
  fs::create_directories(Staging() / "sub");
  testsupport::WriteFile(Staging() / "old.txt", "old");
  testsupport::WriteFile(Staging() / "sub" / "old2.txt", "old");
  OfferProduct({{"manifest.xml", "<ManifestData/>"}});
  EXPECT_TRUE(Run());
  EXPECT_EQ(Listing(Staging()), std::vector<std::string>{"manifest.xml"});
}

// The fresh folders of extractions a kill cut short are swept; a link of that form (to a folder
// elsewhere) is neither followed nor removed.
TEST_F(AppUpdateHelper, FreshFoldersOfAnExtractionCutShortAreSweptButNeverThroughALink) {
  const fs::path app = app_.path();
  fs::create_directories(app / "$APPUPDATE$.new-abc123");
  testsupport::WriteFile(app / "$APPUPDATE$.new-abc123" / "half.bin", "half");
  testsupport::TempDir elsewhere;
  testsupport::WriteFile(elsewhere.path() / "victim.txt", "victim");
  fs::create_directory_symlink(elsewhere.path(), app / "$APPUPDATE$.new-link42");
  OfferProduct({{"manifest.xml", "<ManifestData/>"}});
  EXPECT_TRUE(Run());
  EXPECT_FALSE(fs::exists(fs::symlink_status(app / "$APPUPDATE$.new-abc123")));
  EXPECT_TRUE(fs::is_symlink(app / "$APPUPDATE$.new-link42"));
  EXPECT_EQ(testsupport::ReadFile(elsewhere.path() / "victim.txt"), "victim");
  fs::remove(app / "$APPUPDATE$.new-link42");
}

// Sets or clears the immutable flag; False when the file system or the user cannot.
bool SetImmutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(AppUpdateHelper, AnOldStagingFolderThatCannotBeRemovedFailsTheUpdate) {
  fs::create_directories(Staging());
  testsupport::WriteFile(Staging() / "locked.txt", "old");
  if (!SetImmutable(Staging() / "locked.txt", true))
    GTEST_SKIP() << "the immutable flag cannot be set here";
  OfferProduct({{"manifest.xml", "<ManifestData/>"}});
  std::string error;
  try {
    Run();
  } catch (const Exception& e) {
    error = e.what();
  }
  SetImmutable(Staging() / "locked.txt", false);
  EXPECT_EQ(error.rfind("Could not remove the old update folder " + Staging().string(), 0), 0u)
      << error;
  // Nothing was staged over or beside the old folder, and the download is gone.
  EXPECT_EQ(Listing(Staging()), std::vector<std::string>{"locked.txt"});
  EXPECT_EQ(Listing(app_.path()).size(), 4u);
  EXPECT_TRUE(Listing(temp_.path()).empty());
}

// A hostile or damaged archive stages nothing: no staging folder (the old one is gone), no fresh
// folder left behind, nothing outside the program folder, and no downloaded file.
TEST_F(AppUpdateHelper, ARefusedProductArchiveLeavesNoStagingFolder) {
  for (const TEntries& entries : {TEntries{{"manifest.xml", "m"}, {"../escaped.txt", "x"}},
                                  TEntries{{"manifest.xml", "m"}, {"/abs.txt", "x"}}}) {
    fs::create_directories(Staging());
    testsupport::WriteFile(Staging() / "old.txt", "old");
    OfferProduct(entries);
    EXPECT_THROW(Run(), Exception);
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_EQ(Listing(app_.path()), (std::vector<std::string>{"CVFaxClientUpd", "manifest.xml"}));
    EXPECT_FALSE(fs::exists(app_.path().parent_path() / "escaped.txt"));
    EXPECT_TRUE(Listing(temp_.path()).empty());
  }
}

TEST_F(AppUpdateHelper, ARefusedUpdaterArchiveReplacesNoFile) {
  OfferUpdater({{"CVFaxClientUpd", "new updater"}, {"../escaped.txt", "x"}});
  OfferProduct({{"manifest.xml", "m"}});
  EXPECT_THROW(Run(), Exception);
  EXPECT_EQ(testsupport::ReadFile(app_ / "CVFaxClientUpd"), "old updater");
  EXPECT_EQ(Listing(app_.path()), (std::vector<std::string>{"CVFaxClientUpd", "manifest.xml"}));
  EXPECT_TRUE(server_.CallsOf("UpdateToProduct").empty());
}

// The updater's own update is held to the names a product update may touch: it can plant no
// journal, staging folder or refusal record for the root updater to act on, and cannot touch the
// fax client's state folder (its fax journal). Nothing is replaced.
TEST_F(AppUpdateHelper, AnUpdaterArchiveNamingWhatTheUpdaterKeepsOrTheClientsStateIsRefused) {
  fs::create_directories(app_ / "state");
  testsupport::WriteFile(app_ / "state" / "faxclient.journal", "faxes");
  const auto before = Listing(app_.path());
  for (const char* name : {"$APPUPDATE$.journal", "$appupdate$.JOURNAL", "$APPUPDATE$/manifest.xml",
                           "$APPUPDATE$.refused", "$APPUPDATE$.backup/CVFaxClient",
                           "state/faxclient.journal", "State/other.txt"}) {
    SCOPED_TRACE(name);
    OfferUpdater({{"CVFaxClientUpd", "new updater"}, {name, "planted"}});
    try {
      Run();
      ADD_FAILURE() << "installed";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("Refusing to install"), std::string::npos) << e.what();
    }
    EXPECT_EQ(testsupport::ReadFile(app_ / "CVFaxClientUpd"), "old updater");
    EXPECT_EQ(testsupport::ReadFile(app_ / "state" / "faxclient.journal"), "faxes");
    EXPECT_EQ(Listing(app_.path()), before);
  }
}

TEST_F(AppUpdateHelper, AShortOrLongDownloadIsNoUpdate) {
  for (std::int64_t delta : {+1, -1}) {
    SCOPED_TRACE(delta);
    const std::string zip = testsupport::MakeZip({{"manifest.xml", "m"}});
    server_.Serve("UPD", {zip, static_cast<std::int64_t>(zip.size()) + delta});
    server_.OfferUpdater("UPD");
    server_.Serve("APP", {zip, static_cast<std::int64_t>(zip.size()) + delta});
    server_.OfferProduct("APP");
    // The updater's failed download is silent; the product's gives False.
    EXPECT_FALSE(Run());
    EXPECT_EQ(recorder_.Texts().back(), "Downloading application update...");
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_EQ(testsupport::ReadFile(app_ / "CVFaxClientUpd"), "old updater");
    EXPECT_TRUE(Listing(temp_.path()).empty());
  }
}

TEST_F(AppUpdateHelper, UpdWorkDirReceivesTheUpdaterUpdateOverExistingFiles) {
  const fs::path work = app_ / "updwork";
  fs::create_directories(work / "lib");
  testsupport::WriteFile(work / "lib" / "keep.so", "keep");
  testsupport::WriteFile(work / "lib" / "libupd.so", "old");
  OfferUpdater({{"lib/libupd.so", "new"}});
  EXPECT_FALSE(Run(work.string()));
  EXPECT_EQ(testsupport::ReadFile(work / "lib" / "libupd.so"), "new");
  EXPECT_EQ(testsupport::ReadFile(work / "lib" / "keep.so"), "keep");
  EXPECT_EQ(Listing(work), (std::vector<std::string>{"lib/", "lib/keep.so", "lib/libupd.so"}));
}

TEST_F(AppUpdateHelper, AMissingManifestIsRaisedBeforeTheServerIsAsked) {
  fs::remove(app_ / "manifest.xml");
  EXPECT_THROW(Run(), Exception);
  EXPECT_TRUE(server_.Calls().empty());
}

}  // namespace

namespace {

// Links in the program folder are never followed: a linked subfolder stops the updater's update
// before anything lands outside, and a linked staging folder is replaced, not emptied.
TEST_F(AppUpdateHelper, LinksInTheProgramFolderAreNotFollowed) {
  testsupport::TempDir outside;
  testsupport::WriteFile(outside / "precious.txt", "keep");
  fs::create_directory_symlink(outside.path(), app_ / "lib");
  fs::create_directory_symlink(outside.path(), Staging());

  OfferUpdater({{"lib/libupd.so", "new"}});
  EXPECT_THROW(Run(), Exception);
  EXPECT_EQ(Listing(outside.path()), std::vector<std::string>{"precious.txt"});

  fs::remove(app_ / "lib");
  OfferProduct({{"manifest.xml", "m"}});
  EXPECT_TRUE(Run());
  EXPECT_FALSE(fs::is_symlink(Staging()));
  EXPECT_EQ(Listing(Staging()), std::vector<std::string>{"manifest.xml"});
  EXPECT_EQ(Listing(outside.path()), std::vector<std::string>{"precious.txt"});
}

}  // namespace

namespace {

// The updater's update is all or nothing: every target is checked before the first file is
// replaced, so one that cannot take its file (a folder where the archive has a file) leaves all
// others old.
TEST_F(AppUpdateHelper, AnUpdaterUpdateThatCannotReplaceOneFileReplacesNone) {
  TEntries entries;
  for (int i = 10; i < 30; ++i) {
    testsupport::WriteFile(app_ / ("upd" + std::to_string(i)), "old");
    entries.push_back({"upd" + std::to_string(i), "new"});
  }
  fs::create_directories(app_ / "zz" / "inside");
  entries.push_back({"zz", "a file where a folder is"});
  OfferUpdater(entries);
  EXPECT_THROW(Run(), Exception);
  for (int i = 10; i < 30; ++i)
    EXPECT_EQ(testsupport::ReadFile(app_ / ("upd" + std::to_string(i))), "old") << i;
  for (const auto& name : Listing(app_.path()))
    EXPECT_EQ(name.find(".updater-"), std::string::npos) << name;
}

// A replacement that fails half-way (here the 6th file is immutable and cannot be kept) puts
// back the files replaced before it and removes the files and folders it added.
TEST_F(AppUpdateHelper, AnUpdaterUpdateThatFailsHalfWayRestoresTheReplacedFiles) {
  TEntries entries;
  for (int i = 1; i <= 6; ++i) {
    testsupport::WriteFile(app_ / ("a" + std::to_string(i)), "old");
    entries.push_back({"a" + std::to_string(i), "new"});
  }
  entries.push_back({"added/deeper/file", "new"});
  if (!SetImmutable(app_ / "a6", true)) GTEST_SKIP() << "the immutable flag cannot be set here";
  OfferUpdater(entries);
  EXPECT_THROW(Run(), Exception);
  SetImmutable(app_ / "a6", false);
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(testsupport::ReadFile(app_ / ("a" + std::to_string(i))), "old") << i;
  std::vector<std::string> expected{"CVFaxClientUpd", "manifest.xml"};
  for (int i = 1; i <= 6; ++i) expected.push_back("a" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(app_.path()), expected);
}

// Folders nest at most 16 deep: deeper is refused before any file is replaced, so a hostile
// archive can neither exhaust the descriptors nor the stack.
TEST_F(AppUpdateHelper, AnUpdaterUpdateNestedDeeperThanSixteenFoldersIsRefused) {
  std::string deep;
  for (int i = 0; i < 16; ++i) deep += "d/";
  OfferUpdater({{"CVFaxClientUpd", "new updater"}, {deep + "ok", "fits"}});
  OfferProduct({{"manifest.xml", "m"}});
  EXPECT_TRUE(Run());
  EXPECT_EQ(testsupport::ReadFile(app_ / (deep + "ok")), "fits");

  OfferUpdater({{"CVFaxClientUpd", "newer updater"}, {deep + "d/tooDeep", "x"}});
  EXPECT_THROW(Run(), Exception);
  EXPECT_EQ(testsupport::ReadFile(app_ / "CVFaxClientUpd"), "new updater");
  EXPECT_FALSE(fs::exists(app_ / (deep + "d")));
}

}  // namespace

// ---- the updater's own update killed at every step ---------------------------------------------

namespace {

const std::string kOwnKillHelper = CVFAX_UPDATER_UPDATE_KILL_HELPER;

void Put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  testsupport::WriteFile(p, content);
}

// Every entry below a folder with its content ("/" after a folder).
std::string Image(const fs::path& dir) {
  std::string out;
  for (const auto& name : Listing(dir))
    out += name + (name.back() == '/' ? "" : "=" + testsupport::ReadFile(dir / name)) + "\n";
  return out;
}

// Three files replaced (one in a folder) and one added in a new folder, extracted where the
// client extracts it; a kill at each boundary between two durable steps, then the client's
// recovery. The boundaries: backup folder, journal, each replaced file's backup and rename, the
// new folder, the added file's rename, the commit.
constexpr int kOwnSteps = 11;

class KilledUpdaterUpdate : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    Put(app_ / "CVFaxClientUpd", "old updater");
    Put(app_ / "helper", "old helper");
    Put(app_ / "lib" / "libupd.so", "old lib");
    Put(app_ / "manifest.xml", "installed manifest");
    old_ = Image(app_.path());
    const fs::path src = app_ / ".updater-update-test01";
    Put(src / "CVFaxClientUpd", "new updater");
    Put(src / "helper", "new helper");
    Put(src / "lib" / "libupd.so", "new lib");
    Put(src / "plugins" / "extra.so", "new extra");
    new_ =
        "CVFaxClientUpd=new updater\nhelper=new helper\nlib/\nlib/libupd.so=new lib\n"
        "manifest.xml=installed manifest\nplugins/\nplugins/extra.so=new extra\n";
  }
  kivo::platform::TCaptureResult RunHelper(int killAt) {
    std::vector<std::string> argv{kOwnKillHelper, "--src",
                                  (app_ / ".updater-update-test01").string(), "--dst",
                                  app_.path().string()};
    if (killAt > 0) argv.insert(argv.end(), {"--kill-at", std::to_string(killAt)});
    return kivo::platform::RunAndCapture(argv);
  }
  testsupport::TempDir app_;
  std::string old_, new_;
};

}  // namespace

TEST_F(KilledUpdaterUpdate, AnUnkilledInstallTakesEveryStepAndLeavesNothing) {
  const auto r = RunHelper(0);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "steps=" + std::to_string(kOwnSteps) + "\n");
  // The extraction folder is the caller's to remove.
  fs::remove_all(app_ / ".updater-update-test01");
  EXPECT_EQ(Image(app_.path()), new_);
}

// After a kill anywhere before the commit the folder is wholly old again; after the commit it is
// wholly new. Nothing of the run is left: no journal, backup or extraction folder.
TEST_P(KilledUpdaterUpdate, TheClientsRecoveryLeavesOneWholeVersion) {
  ASSERT_EQ(RunHelper(GetParam()).ExitCode, 128 + SIGKILL);
  // The journal exists from the second step until the commit.
  const bool journaled = GetParam() >= 2 && GetParam() < kOwnSteps;
  EXPECT_EQ(TKIVOAppUpdateHelper::RecoverUpdaterUpdate(app_.path().string()), journaled);
  EXPECT_EQ(Image(app_.path()), GetParam() < kOwnSteps ? old_ : new_);
  // A second recovery finds nothing to do.
  EXPECT_FALSE(TKIVOAppUpdateHelper::RecoverUpdaterUpdate(app_.path().string()));
}

INSTANTIATE_TEST_SUITE_P(AtStep, KilledUpdaterUpdate, testing::Range(1, kOwnSteps + 1),
                         [](const testing::TestParamInfo<int>& i) {
                           return "Step" + std::to_string(i.param);
                         });

// A recovery that cannot open the backup folder (a process out of descriptors, here one that can
// open the program folder and then none more; a link in the backup's place) stops with the reason
// and changes nothing: the new updater half in place, the old one in the backup and the journal
// stay for the next start, which brings the old one back whole.
TEST_F(KilledUpdaterUpdate, ARecoveryThatCannotOpenTheBackupStopsAndKeepsEverything) {
  // Killed after the updater program itself was replaced, its old build kept in the backup.
  ASSERT_EQ(RunHelper(4).ExitCode, 128 + SIGKILL);
  const std::string killed = Image(app_.path());
  ASSERT_NE(killed.find("CVFaxClientUpd=new updater"), std::string::npos);
  const std::string backup = app_.path() / TKIVOAppUpdateHelper::kUpdaterUpdateBackupName;
#ifndef __SANITIZE_ADDRESS__
  // Not under the address sanitizer, whose undefined-behaviour checks need descriptors of their
  // own to look at an object's type.
  const auto r = kivo::platform::RunAndCapture(
      {kOwnKillHelper, "--recover", app_.path().string(), "--spare-descriptors", "1"});
  EXPECT_EQ(r.ExitCode, 1) << r.Output << r.Errors;
  EXPECT_NE(r.Errors.find("Cannot open the backup folder " + backup +
                          ": open failed: " + kivo::platform::ErrorText(EMFILE)),
            std::string::npos)
      << r.Errors;
  EXPECT_EQ(Image(app_.path()), killed);
#endif
  // A link in the backup's place (never followed: open answers ENOTDIR) stops it the same way.
  const fs::path aside = app_.path() / "kept-elsewhere";
  fs::rename(backup, aside);
  fs::create_directory_symlink(aside, backup);
  const std::string linked = Image(app_.path());
  try {
    TKIVOAppUpdateHelper::RecoverUpdaterUpdate(app_.path().string());
    ADD_FAILURE() << "recovered through a link in the backup's place";
  } catch (const kivo::platform::ESystemCallFailed& e) {
    EXPECT_EQ(e.Errno(), ENOTDIR);
    EXPECT_NE(std::string(e.what()).find("Cannot open the backup folder " + backup),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Image(app_.path()), linked);
  fs::remove(backup);
  fs::rename(aside, backup);
  EXPECT_TRUE(TKIVOAppUpdateHelper::RecoverUpdaterUpdate(app_.path().string()));
  EXPECT_EQ(Image(app_.path()), old_);
}

// A journal of an updater update that names anything outside the program folder is set aside
// untouched: the client acts on it as root.
TEST(UpdaterUpdateJournal, ANameOutsideTheFolderIsSetAsideAndNothingDone) {
  testsupport::TempDir root;
  const fs::path app = root / "app";
  Put(root / "sentinel.txt", "keep");
  Put(app / "CVFaxClientUpd", "updater");
  const fs::path journal = app / TKIVOAppUpdateHelper::kUpdaterUpdateJournalName;
  for (const char* line :
       {"Create=../sentinel.txt", "Create=state/faxclient.journal", "Folder=/tmp", "Bogus=x"}) {
    SCOPED_TRACE(line);
    fs::create_directories(app / "state");
    Put(app / "state" / "faxclient.journal", "faxes");
    Put(journal, std::string("CVFaxUpdaterUpdateJournal=1\n") + line + "\n");
    EXPECT_TRUE(TKIVOAppUpdateHelper::RecoverUpdaterUpdate(app.string()));
    EXPECT_EQ(testsupport::ReadFile(root / "sentinel.txt"), "keep");
    EXPECT_EQ(testsupport::ReadFile(app / "state" / "faxclient.journal"), "faxes");
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(journal.string() + ".refused"));
  }
}

// The fax service diagnostics, without widgets, on spools the simulator made: the output of
// every action as golden text at both levels of the service and without one.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "admin/support/AdminTestSupport.h"
#include "admin/uMSFaxDiagnostics.h"
#include "common/TestSupport.h"
#include "faxsimd/FaxSimulator.h"
#include "platform/ChildProcess.h"
#include "platform/FaxSpool.h"
#include "platform/IFaxService.h"

using namespace kivo;

namespace fs = std::filesystem;
namespace kp = kivo::platform;
using namespace kivo::admin;
using namespace kivo::platform;
using admintest::TCountingBusy;
using admintest::TScriptedDialogs;
using kivo::platform::TFaxSpool;

namespace {

// The simulator's executable in the build tree; Sim runs it as a separate process for each change
// to the spool.
const std::string kSimulator = CVFAX_BINARY_DIR "/tools/faxsimd/cvfax-faxsimd";

// A white page of 8 by 8 pixels: enough for the simulator to send it.
void WriteOnePageTiff(const fs::path& path) {
  // ASSERT_NE in a void helper only returns from the helper, so no field is written through a null
  // handle, but the calling test goes on without a body file.
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
  // With one bit per sample and MINISWHITE, an 8-pixel row fits in one byte and a 0 bit is white,
  // so the same zero byte is written as each of the 8 rows of the single strip.
  unsigned char row[1] = {0};
  for (int y = 0; y < 8; ++y) TIFFWriteScanline(tif, row, y, 0);
  TIFFClose(tif);
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  fs::path Spool() const { return dir_ / "spool"; }
  // Prepends the executable and the spool switch, so callers pass only the action: {"--step"} runs
  // as {kSimulator, "--spool", <dir>/spool, "--step"}. A nonzero exit fails the test with the
  // simulator's error text.
  void Sim(std::vector<std::string> args) {
    args.insert(args.begin(), {kSimulator, "--spool", Spool().string()});
    const auto r = kp::RunAndCapture(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  }
  // Always submits through the machine-wide API level, naming the account in the options, whatever
  // level the spool was made with; each call rewrites body.tif and returns the first id
  // ConnectedSubmit gives (at throws when there is none).
  std::string Submit(const std::string& account, const std::string& number) {
    WriteOnePageTiff(dir_ / "body.tif");
    auto server = IFaxService::Create(TFaxApiLevel::MachineWide, {Spool(), account});
    server->Connect("");
    TFaxDocument doc;
    doc.Body = dir_ / "body.tif";
    doc.DocumentName = "FAX-" + number;
    doc.Recipients = {{number, "Dr. Who"}};
    const std::string id = server->ConnectedSubmit(doc).at(0);
    server->Disconnect();
    return id;
  }
  // Level "accounts" with alpha (1 fax being received, 2 queued) and beta (1 queued), or level
  // "machine" with the same jobs.
  void MakeSpool(const std::string& level) {
    // Init comes first because the later actions work on the spool it creates; beta exists only at
    // level "accounts".
    Sim({"--init", "--level", level, "--account", "alpha"});
    if (level == "accounts") Sim({"--add-account", "beta"});
    testsupport::WriteFile(dir_ / "in.tif", "arriving");
    Sim({"--receive", (dir_ / "in.tif").string(), "--account", "alpha"});
    Sim({"--step"});
    Submit("alpha", "5551001");
    Submit("alpha", "5551002");
    // At level "machine" the third job also goes to alpha, so both levels end with 3 queued jobs
    // and 1 incoming.
    Submit(level == "accounts" ? "beta" : "alpha", "5551003");
  }
  TfrmMSFaxDiagnostics& Dialog() {
    // Each call replaces the dialog held in diag_, so a second call starts from empty output with
    // the same scripted dialogs and busy counter.
    diag_ =
        std::make_unique<TfrmMSFaxDiagnostics>(dialogs_, busy_, TFaxServiceOptions{Spool(), ""});
    return *diag_;
  }
  // Every action in the dialog's order, the purge answered Yes.
  std::string RunAll() {
    TfrmMSFaxDiagnostics& d = Dialog();
    d.bbnDetectServicesClick();
    d.bbnActivtyCountsClick();
    d.bbnListAllIncomingClick();
    d.bbnListAllOutgoingClick();
    // The Yes is queued just before the purge, which asks the one question in this sequence (the
    // tests expect exactly one dialog shown).
    dialogs_.Answers = {TModalResult::mrYes};
    d.bbnPurgeOutgoingClick();
    d.bbnListAllOutgoingClick();
    // Every busy indicator an action opened must be closed again by the end, whatever the actions
    // found.
    EXPECT_EQ(busy_.Depth, 0);
    return d.OutputText();
  }

  // Members are destroyed in reverse order, so diag_ goes before busy_, dialogs_ and the temporary
  // directory it refers to.
  testsupport::TempDir dir_;
  TScriptedDialogs dialogs_;
  TCountingBusy busy_;
  std::unique_ptr<TfrmMSFaxDiagnostics> diag_;
};

// The newer interface is detected, so counts appear for both interfaces; listing and purging go
// per account, alpha 2 and beta 1, and the purge removes all 3.
TEST_F(DiagnosticsTest, AccountsLevelSpool) {
  MakeSpool("accounts");
  EXPECT_EQ(RunAll(),
            "Checking for Vista or higher fax services...\n"
            "Vista or higher fax services detected.\n"
            "Checking via XP/2003 interface\n"
            "IncomingMessages: 1\n"
            "OutgoingMessages: 0\n"
            "QueuedMessages: 3\n"
            "\n"
            "Checking via Vista or higher interface\n"
            "IncomingMessages: 1\n"
            "OutgoingMessages: 0\n"
            "QueuedMessages: 3\n"
            "\n"
            "Checking incoming queues...\n"
            "Count for account alpha: 1\n"
            "Count for account beta: 0\n"
            "Total number of incoming items: 1\n"
            "\n"
            "Checking outgoing queues...\n"
            "Count for account alpha: 2\n"
            "Count for account beta: 1\n"
            "Total number of outgoing items: 3\n"
            "\n"
            "Purging outgoing queue for account: alpha\n"
            "Purging outgoing queue for account: beta\n"
            "Number of purged items: 3\n"
            "\n"
            "Checking outgoing queues...\n"
            "Count for account alpha: 0\n"
            "Count for account beta: 0\n"
            "Total number of outgoing items: 0");
  // Exactly one message box, the purge warning, offering Yes and No with No as the default button.
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Caption, "Warning!");
  EXPECT_EQ(dialogs_.Shown[0].Text, TfrmMSFaxDiagnostics::kPurgeWarning);
  EXPECT_EQ(dialogs_.Shown[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(dialogs_.Shown[0].Buttons, unsigned(mbYes | mbNo));
  EXPECT_EQ(dialogs_.Shown[0].DefaultButton, TModalResult::mrNo);
}

// Only the XP/2003 service is found, so counts come from that interface alone and the queue lines
// give totals with no per-account lines.
TEST_F(DiagnosticsTest, MachineWideSpool) {
  MakeSpool("machine");
  EXPECT_EQ(RunAll(),
            "Checking for Vista or higher fax services...\n"
            "Vista or higher fax services not detected.\n"
            "Checking for XP/2003 fax services...\n"
            "XP/2003 fax services detected.\n"
            "Checking via XP/2003 interface\n"
            "IncomingMessages: 1\n"
            "OutgoingMessages: 0\n"
            "QueuedMessages: 3\n"
            "\n"
            "Checking incoming queues...\n"
            "Total number of incoming items: 1\n"
            "\n"
            "Checking outgoing queues...\n"
            "Total number of outgoing items: 3\n"
            "\n"
            "Purging outgoing queue...\n"
            "Number of purged items: 3\n"
            "\n"
            "Checking outgoing queues...\n"
            "Total number of outgoing items: 0");
}

// No spool is made here, so detection finds neither service and every later action prints the
// no-service line; the purge prints no "Purging" header.
TEST_F(DiagnosticsTest, NoFaxServiceIsSaidInPlaceOfEveryCount) {
  EXPECT_EQ(RunAll(),
            "Checking for Vista or higher fax services...\n"
            "Vista or higher fax services not detected.\n"
            "Checking for XP/2003 fax services...\n"
            "XP/2003 fax services not detected.\n"
            "No fax service detected.\n"
            "\n"
            "Checking incoming queues...\n"
            "No fax service detected.\n"
            "\n"
            "Checking outgoing queues...\n"
            "No fax service detected.\n"
            "\n"
            "No fax service detected.\n"
            "\n"
            "Checking outgoing queues...\n"
            "No fax service detected.");
  EXPECT_EQ(dialogs_.Shown.size(), 1u);  // the purge warning, and no error box
}

TEST_F(DiagnosticsTest, PurgeAnsweredNoChangesNothing) {
  // Answering No leaves the output exactly as detection left it, and the later listing still finds
  // all 3 queued jobs.
  MakeSpool("accounts");
  TfrmMSFaxDiagnostics& d = Dialog();
  d.bbnDetectServicesClick();
  dialogs_.Answers = {TModalResult::mrNo};
  d.bbnPurgeOutgoingClick();
  EXPECT_EQ(d.OutputText(),
            "Checking for Vista or higher fax services...\n"
            "Vista or higher fax services detected.\n");
  d.bbnListAllOutgoingClick();
  EXPECT_NE(d.OutputText().find("Total number of outgoing items: 3"), std::string::npos);
}

TEST_F(DiagnosticsTest, AJobSentBetweenSnapshotAndCancelIsSkipped) {
  Sim({"--init", "--level", "machine"});
  Submit("", "5551001");
  // A machine-level spool with two queued jobs; held is the id of the second one.
  const std::string held = Submit("", "5551002");
  TFaxSimulator sim(Spool());
  // While the purge walks its snapshot, the line sends the first job; the second is held back.
  busy_.OnPaint = [&] {
    // Runs only while Paints is at most 1, so the simulator is driven once during the purge and
    // not again on later repaints.
    if (busy_.Paints > 1) return;
    // Pausing the held job keeps it queued, so RunUntilIdle sends only the first job while the
    // purge is still working through its snapshot.
    sim.PauseJob(held, true);
    sim.RunUntilIdle();
  };
  TfrmMSFaxDiagnostics& d = Dialog();
  dialogs_.Answers = {TModalResult::mrYes};
  d.bbnPurgeOutgoingClick();
  // Only the held job counts as purged; the job that was sent in the meantime is skipped without
  // an error box, so the warning stays the only dialog.
  EXPECT_EQ(d.OutputText(),
            "Purging outgoing queue...\n"
            "Number of purged items: 1");
  EXPECT_EQ(dialogs_.Shown.size(), 1u);
  // The queue ends empty and the archive holds one message, the job the simulator sent.
  EXPECT_TRUE(TFaxSpool::List(Spool() / "outqueue", ".job").empty());
  EXPECT_EQ(TFaxSpool::List(Spool() / "machine" / "outarchive", ".msg").size(), 1u);
}

TEST_F(DiagnosticsTest, AFailedCancelEndsThePurgeWithItsCount) {
  Sim({"--init", "--level", "machine"});
  Submit("", "5551001");
  const std::string second = Submit("", "5551002");
  // Before the second job is cancelled, its record turns into something the service cannot
  // remove.
  busy_.OnPaint = [&] {
    // Acts only at the second paint, which the comment above places before the second job's
    // cancel.
    if (busy_.Paints != 2) return;
    const fs::path record = Spool() / "outqueue" / (second + ".job");
    fs::remove(record);
    // Replaces the record file with a directory that has an entry in it, under the same name, so
    // removing it as a file fails.
    fs::create_directories(record / "x");
  };
  TfrmMSFaxDiagnostics& d = Dialog();
  dialogs_.Answers = {TModalResult::mrYes};
  d.bbnPurgeOutgoingClick();
  // The first cancel succeeded and is counted; the failed second one stops the purge with that
  // count, shows an error box as the second dialog and still closes the busy indicator.
  EXPECT_EQ(d.OutputText(),
            "Purging outgoing queue...\n"
            "Number of purged items: 1");
  ASSERT_EQ(dialogs_.Shown.size(), 2u);
  EXPECT_EQ(dialogs_.Shown[1].Caption, "Error");
  EXPECT_EQ(busy_.Depth, 0);
}

TEST_F(DiagnosticsTest, AnUnreadableQueueIsSaidSoNotCountedAsEmpty) {
  MakeSpool("accounts");
  // A job record that cannot be read (a link to itself).
  fs::create_symlink("00000000000000FF.job", Spool() / "inqueue" / "00000000000000FF.job");
  TfrmMSFaxDiagnostics& d = Dialog();
  d.bbnListAllIncomingClick();
  const auto& out = d.Output();
  // Four lines: the header, one line per account and the total.
  ASSERT_EQ(out.size(), 4u) << d.OutputText();
  EXPECT_EQ(out[0], "Checking incoming queues...");
  // rfind with position 0 checks only the prefix, because the reason in parentheses is not fixed;
  // both accounts are unreadable.
  EXPECT_EQ(out[1].rfind("Count for account alpha: not readable (", 0), 0u) << out[1];
  EXPECT_EQ(out[2].rfind("Count for account beta: not readable (", 0), 0u) << out[2];
  // With no count readable, the total is given as a lower bound rather than as an empty queue.
  EXPECT_EQ(out[3], "Total number of incoming items: at least 0");
  // An unreadable queue is reported only in the output, with no message box.
  EXPECT_TRUE(dialogs_.Shown.empty());
}

}  // namespace

// The settings editor of the main window, without widgets: what it shows for a settings file,
// what it refuses, and what it writes.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "admin/support/AdminTestEnv.h"
#include "admin/support/AdminTestSupport.h"
#include "admin/uMain.h"
#include "common/TestSupport.h"
#include "faxconfig/uFaxClientPersistedConfig.h"
#include "foundation/uCorvanEncryption.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOLogger.h"

using namespace kivo;

namespace fs = std::filesystem;
using namespace kivo::admin;
using namespace kivo::faxconfig;
using namespace kivo::foundation;
using admintest::TCountingBusy;
using admintest::TScriptedDialogs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

using TConfigEdit = std::function<void(TFaxClientPersistedConfig&)>;

// Dereferences both lookups without a check, so the list and item names must exist in the
// configuration.
TKIVODataListItem& Item(TFaxClientPersistedConfig& c, const char* list, const char* item) {
  return *c.ConfigList.FindByConfigName(list)->LookUp(item);
}

// Converts the password and the ID key from UTF-8 to the 8-bit code page before encrypting, then
// converts the result back to UTF-8, the form the file stores.
std::string Encrypted(const std::string& password, const std::string& id) {
  TCorvanEncryption enc;
  return KIVOLib::AnsiToUTF8(
      enc.EncryptString(KIVOLib::UTF8ToAnsi(password), KIVOLib::UTF8ToAnsi(id)));
}

// What the service does with the stored password.
std::string ServiceDecrypts(const fs::path& settings) {
  // Reads the file with a fresh configuration and decrypts Password with the stored ID as key, the
  // same conversions in reverse.
  TCorvanEncryption enc;
  TFaxClientPersistedConfig c(enc, settings.string());
  c.ReadAll();
  return KIVOLib::AnsiToUTF8(
      enc.DecryptString(KIVOLib::UTF8ToAnsi(Item(c, "Main", "Password").AsString()),
                        KIVOLib::UTF8ToAnsi(Item(c, "Main", "ID").AsString())));
}

class SettingsEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service programs the frame looks for; nothing is installed in this test's manager.
    WriteFile(dir_ / "CVFaxClient", "");
    WriteFile(dir_ / "CVFaxClientUpd", "");
  }
  fs::path Settings() const { return dir_ / "SETTINGS.XML"; }
  // A settings file: the defaults with ID "CLIENT-1", password "secret", changed by edit.
  void WriteSettings(const TConfigEdit& edit = {}) {
    TCorvanEncryption enc;
    TFaxClientPersistedConfig c(enc, Settings().string());
    Item(c, "Main", "ID").SetAsString("CLIENT-1");
    Item(c, "Main", "Password").SetAsString(Encrypted("secret", "CLIENT-1"));
    // Runs after ID and password are set, so a case can override either of them.
    if (edit) edit(c);
    c.WriteAll();
  }
  TFaxClientAdminMainForm& Open() {
    // Replaces any earlier form. FormCreate loads the settings and shows any warning or error.
    form_ = std::make_unique<TFaxClientAdminMainForm>(Settings().string(), dir_.path().string(),
                                                      dialogs_, busy_);
    form_->FormCreate();
    return *form_;
  }
  TKIVODataListItem& Stored(const char* list, const char* item) {
    // Reads the file afresh on each call. The returned reference points into saved_, so it stays
    // valid only until the next Stored call.
    saved_ = std::make_unique<TFaxClientPersistedConfig>(enc_, Settings().string());
    saved_->ReadAll();
    return Item(*saved_, list, item);
  }

  admintest::TLocalServicesEnv services_;
  testsupport::TempDir dir_;
  TScriptedDialogs dialogs_;
  TCountingBusy busy_;
  std::unique_ptr<TFaxClientAdminMainForm> form_;
  TCorvanEncryption enc_;
  // Declared after enc_ because it is built with enc_, and members are destroyed in reverse order,
  // so it goes before enc_.
  std::unique_ptr<TFaxClientPersistedConfig> saved_;
};

struct TShownCase {
  const char* name;
  TConfigEdit edit;
  // Index of the selected transport: 0 HTTP, 1 TCP, 2 SuperTCP, -1 none, as the cases show.
  int transport;
  bool urlVisible;
  // The port text as shown, which need not be a number.
  std::string port;
  bool encryption;
  std::string passphrase;
};

std::ostream& operator<<(std::ostream& os, const TShownCase& c) {
  return os << c.name;
}

class SettingsShownTest : public SettingsEditorTest,
                          public ::testing::WithParamInterface<TShownCase> {};

TEST_P(SettingsShownTest, ControlsShowTheFileAndLoadingIsNoEdit) {
  const TShownCase& c = GetParam();
  WriteSettings(c.edit);
  TFaxClientAdminMainForm& form = Open();
  const TAdminControls& k = form.Controls();
  EXPECT_EQ(k.ID, "CLIENT-1");
  EXPECT_EQ(k.Password, "secret");
  EXPECT_EQ(k.PasswordVerify, "secret");
  EXPECT_EQ(k.TransportIndex, c.transport);
  EXPECT_EQ(k.URLVisible, c.urlVisible);
  EXPECT_EQ(k.HostnameVisible, !c.urlVisible);
  EXPECT_EQ(k.PortVisible, !c.urlVisible);
  EXPECT_EQ(k.Port, c.port);
  EXPECT_EQ(k.Encryption, c.encryption);
  EXPECT_EQ(k.PassphraseEnabled, c.encryption);
  EXPECT_EQ(k.EncryptionPassphrase, c.passphrase);
  // Loading alone must leave the form unmodified and Save disabled.
  EXPECT_TRUE(k.SettingsEditable);
  EXPECT_FALSE(k.SaveEnabled);
  EXPECT_FALSE(form.Modified());
  EXPECT_TRUE(dialogs_.Shown.empty()) << dialogs_.Texts()[0];
}

// When several transports are on, HTTP is chosen before TCP, and TCP before SuperTCP. A stored
// passphrase is shown only while encryption is on. A port stored as "8a" is shown as stored,
// because it is checked only on save.
const TShownCase kShownCases[] = {
    {"Defaults_TCP", {}, 1, false, "8090", false, ""},
    {"HTTPOnly",
     [](auto& c) {
       Item(c, "Comms", "HTTPBinEnabled").SetAsBoolean(true);
       Item(c, "Comms", "TCPEnabled").SetAsBoolean(false);
     },
     0, true, "8090", false, ""},
    {"SuperTCPOnlyPort9000",
     [](auto& c) {
       Item(c, "Comms", "TCPEnabled").SetAsBoolean(false);
       Item(c, "Comms", "SuperTCPEnabled").SetAsBoolean(true);
       Item(c, "Comms", "TCPPort").SetAsInteger(9000);
     },
     2, false, "9000", false, ""},
    {"NoTransport_HostAndPortShow",
     [](auto& c) { Item(c, "Comms", "TCPEnabled").SetAsBoolean(false); }, -1, false, "8090", false,
     ""},
    {"AllThree_HTTPWins",
     [](auto& c) {
       Item(c, "Comms", "HTTPBinEnabled").SetAsBoolean(true);
       Item(c, "Comms", "SuperTCPEnabled").SetAsBoolean(true);
     },
     0, true, "8090", false, ""},
    {"TCPAndSuperTCP_TCPWins",
     [](auto& c) { Item(c, "Comms", "SuperTCPEnabled").SetAsBoolean(true); }, 1, false, "8090",
     false, ""},
    {"EncryptedWithPassphrase",
     [](auto& c) {
       Item(c, "Comms", "Encryption").SetAsBoolean(true);
       Item(c, "Comms", "EncryptionPassphrase").SetAsString("open sesame");
     },
     1, false, "8090", true, "open sesame"},
    {"PassphraseWithoutEncryption_IsNotShown",
     [](auto& c) { Item(c, "Comms", "EncryptionPassphrase").SetAsString("stale"); }, 1, false,
     "8090", false, ""},
    {"PortStoredAsLetters_ShownAsStored",
     [](auto& c) { Item(c, "Comms", "TCPPort").SetAsString("8a"); }, 1, false, "8a", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Files, SettingsShownTest, ::testing::ValuesIn(kShownCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsEditorTest, SeveralTransportsTrueAreSavedAsExactlyOne) {
  // The file enables HTTP, TCP by default, and SuperTCP at once. The save keeps only HTTP, the
  // transport the form shows.
  WriteSettings([](auto& c) {
    Item(c, "Comms", "HTTPBinEnabled").SetAsBoolean(true);
    Item(c, "Comms", "SuperTCPEnabled").SetAsBoolean(true);
  });
  TFaxClientAdminMainForm& form = Open();
  form.SetEditText(TAdminEdit::edtDatabase, "practice");
  form.bbnSaveClick();
  EXPECT_TRUE(Stored("Comms", "HTTPBinEnabled").AsBoolean());
  EXPECT_FALSE(Stored("Comms", "TCPEnabled").AsBoolean());
  EXPECT_FALSE(Stored("Comms", "SuperTCPEnabled").AsBoolean());
  EXPECT_EQ(Stored("Comms", "Database").AsString(), "practice");
  EXPECT_FALSE(form.Modified());
  EXPECT_FALSE(form.Controls().SaveEnabled);
}

TEST_F(SettingsEditorTest, AnEmptyPasswordIsShownEmptyAndStoredEncrypted) {
  WriteSettings([](auto& c) { Item(c, "Main", "Password").SetAsString(""); });
  TFaxClientAdminMainForm& form = Open();
  EXPECT_EQ(form.Controls().Password, "");
  EXPECT_EQ(form.Controls().PasswordVerify, "");
  form.SetEditText(TAdminEdit::edtDatabase, "x");
  form.bbnSaveClick();
  // An empty password is still stored as non-empty ciphertext, and it decrypts back to "".
  EXPECT_FALSE(Stored("Main", "Password").AsString().empty());
  EXPECT_EQ(ServiceDecrypts(Settings()), "");
}

TEST_F(SettingsEditorTest, AChangedIDReencryptsThePasswordForTheService) {
  WriteSettings();
  TFaxClientAdminMainForm& form = Open();
  // The ID is the encryption key, so changing it only works if the save encrypts the password
  // again with the new ID.
  form.SetEditText(TAdminEdit::edtID, "CLIENT-2");
  form.bbnSaveClick();
  EXPECT_EQ(Stored("Main", "ID").AsString(), "CLIENT-2");
  EXPECT_EQ(ServiceDecrypts(Settings()), "secret");
  // 8-bit text beyond ASCII survives the round trip.
  form.SetEditText(TAdminEdit::edtPassword, "Grüße€");
  form.SetEditText(TAdminEdit::edtPasswordVerify, "Grüße€");
  form.bbnSaveClick();
  EXPECT_EQ(ServiceDecrypts(Settings()), "Grüße€");
}

struct TRefusalCase {
  const char* name;
  std::function<void(TFaxClientAdminMainForm&)> edit;
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const TRefusalCase& c) {
  return os << c.name;
}

class SettingsRefusedTest : public SettingsEditorTest,
                            public ::testing::WithParamInterface<TRefusalCase> {};

// The checks run in order and stop at the first failure; nothing is written.
TEST_P(SettingsRefusedTest, FirstFailedCheckIsToldAndNothingIsWritten) {
  // The bytes read before the save are compared after it, so even rewriting the same values would
  // fail the test.
  WriteSettings();
  const std::string before = ReadFile(Settings());
  TFaxClientAdminMainForm& form = Open();
  GetParam().edit(form);
  form.bbnSaveClick();
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Caption, "Error");
  EXPECT_EQ(dialogs_.Shown[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(dialogs_.Shown[0].Text, GetParam().message);
  EXPECT_EQ(ReadFile(Settings()), before);
  EXPECT_TRUE(form.Modified());
  EXPECT_TRUE(form.Controls().SaveEnabled);
}

// The same text applies to all of the port cases.
const std::string kPortMessage = "Port must be a number from 1 to 65535.";
auto Port(const char* text) {
  // Captures the pointer to a string literal, which stays valid for the whole program.
  return [text](TFaxClientAdminMainForm& f) { f.SetEditText(TAdminEdit::edtPort, text); };
}

// The first three cases each break two checks; the message shows the earlier check won. This fixes
// the order: transport, password match, passphrase, then port. Two blanks count as a blank
// passphrase, "Secret" differs from "secret", and " 80" fails because of its leading blank. Ω and
// the Chinese characters are outside Windows-1252.
const TRefusalCase kRefusals[] = {
    {"NoTransportBeforeMismatch",
     [](auto& f) {
       f.SetTransportIndex(-1);
       f.SetEditText(TAdminEdit::edtPasswordVerify, "other");
     },
     "Transport cannot be blank."},
    {"MismatchBeforePassphrase",
     [](auto& f) {
       f.SetEditText(TAdminEdit::edtPasswordVerify, "Secret");
       f.SetEncryption(true);
     },
     "Passwords do not match."},
    {"BlankPassphraseBeforePort",
     [](auto& f) {
       f.SetEncryption(true);
       f.SetEditText(TAdminEdit::edtEncryptionPassphrase, "  ");
       f.SetEditText(TAdminEdit::edtPort, "0");
     },
     "Encryption pass cannot be blank if encryption is enabled on this connection."},
    {"PortEmpty", Port(""), kPortMessage},
    {"PortZero", Port("0"), kPortMessage},
    {"PortNegative", Port("-1"), kPortMessage},
    {"Port65536", Port("65536"), kPortMessage},
    {"PortWithLetter", Port("8a"), kPortMessage},
    {"PortWithBlank", Port(" 80"), kPortMessage},
    {"IDOutside1252", [](auto& f) { f.SetEditText(TAdminEdit::edtID, "CLIENT-Ω"); },
     "The ID may hold only characters of the Windows-1252 code page."},
    {"PasswordOutside1252",
     [](auto& f) {
       f.SetEditText(TAdminEdit::edtPassword, "密码");
       f.SetEditText(TAdminEdit::edtPasswordVerify, "密码");
     },
     "The password may hold only characters of the Windows-1252 code page."},
    {"LoggingPort",
     [](auto& f) { f.fraKIVOCodeSitePersistedConfigFrame.EditRow(TCodeSiteRow::TCPPort, "99999"); },
     "The live logging port must be a number from 1 to 65535."},
};

INSTANTIATE_TEST_SUITE_P(Checks, SettingsRefusedTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsEditorTest, PortBoundsAreAccepted) {
  WriteSettings();
  TFaxClientAdminMainForm& form = Open();
  // Both ends of the range are accepted and stored exactly as typed.
  for (const char* port : {"1", "65535"}) {
    form.SetEditText(TAdminEdit::edtPort, port);
    form.bbnSaveClick();
    EXPECT_EQ(Stored("Comms", "TCPPort").AsString(), port);
  }
  EXPECT_TRUE(dialogs_.Shown.empty());
}

// Counts the files renamed into the folder while `action` runs.
int RenamesInto(const fs::path& dir, const std::function<void()>& action) {
  // Non-blocking, so the read loop below ends when the queue is empty instead of waiting.
  const int fd = inotify_init1(IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO);
  action();
  int renames = 0;
  alignas(inotify_event) char buf[4096];
  // One read can hold several events. Each is a header followed by ev->len bytes of name, so p
  // advances by both. Only moves onto SETTINGS.XML are counted.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len && std::string(ev->name) == "SETTINGS.XML") ++renames;
      p += sizeof(inotify_event) + ev->len;
    }
  close(fd);
  return renames;
}

TEST_F(SettingsEditorTest, SaveWritesAllThreeListsInOneReplacement) {
  WriteSettings();
  // Gives the file mode 0644, which the save must tighten to owner read and write only.
  fs::permissions(Settings(), fs::perms(0644));  // readable by others: the save tightens it
  TFaxClientAdminMainForm& form = Open();
  form.SetEditText(TAdminEdit::edtID, "CLIENT-9");
  form.SetEditText(TAdminEdit::edtHostname, "fax.example");
  form.fraKIVOCodeSitePersistedConfigFrame.EditRow(TCodeSiteRow::FileLogEnable, "True");
  form.fraKIVOCodeSitePersistedConfigFrame.EditRow(TCodeSiteRow::TCPPort, "4000");
  // Exactly one rename onto SETTINGS.XML means the save wrote another file and moved it into place
  // once. The checks that follow show Main, Comms and Logging all arrived by that one move.
  EXPECT_EQ(RenamesInto(dir_.path(), [&] { form.bbnSaveClick(); }), 1);
  EXPECT_EQ(Stored("Main", "ID").AsString(), "CLIENT-9");
  EXPECT_EQ(Stored("Comms", "TCPHost").AsString(), "fax.example");
  EXPECT_TRUE(Stored("Logging", "FileLog").AsBoolean());
  EXPECT_EQ(Stored("Logging", "TCPPort").AsInteger(), 4000);
  EXPECT_EQ(fs::status(Settings()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(busy_.Depth, 0);
}

TEST_F(SettingsEditorTest, AFailedWriteLeavesTheFileAndTheWindowModified) {
  WriteSettings();
  TFaxClientAdminMainForm& form = Open();
  form.SetEditText(TAdminEdit::edtDatabase, "lost?");
  // Another program damages the file after it was loaded; overwriting it is confirmed, and the
  // store refuses to replace what it cannot read.
  const std::string damaged = "<FaxClientSettings><DataLists>";
  // The file no longer matches what was loaded, so the save first asks to confirm overwriting it.
  // After the Yes, the write fails because the damaged file cannot be parsed.
  WriteFile(Settings(), damaged);
  dialogs_.Answers = {TModalResult::mrYes};
  form.bbnSaveClick();
  ASSERT_EQ(dialogs_.Shown.size(), 2u);
  EXPECT_EQ(dialogs_.Shown[0].Caption, "Confirm");
  EXPECT_EQ(dialogs_.Shown[1].Caption, "Error");
  EXPECT_NE(dialogs_.Shown[1].Text.find("not well-formed"), std::string::npos);
  EXPECT_EQ(ReadFile(Settings()), damaged);
  EXPECT_TRUE(form.Modified());
  EXPECT_TRUE(form.Controls().SaveEnabled);
  // Closing with Yes tries again, fails again, and keeps the window open.
  dialogs_.Answers = {TModalResult::mrYes, TModalResult::mrYes};
  EXPECT_FALSE(form.FormCloseQuery());
  EXPECT_EQ(ReadFile(Settings()), damaged);
  EXPECT_EQ(busy_.Depth, 0);
}

TEST_F(SettingsEditorTest, AnotherWritersChangesAreOverwrittenOnlyWhenConfirmed) {
  WriteSettings();
  TFaxClientAdminMainForm& form = Open();
  form.SetEditText(TAdminEdit::edtDatabase, "mine");
  WriteSettings([](auto& c) { Item(c, "Comms", "Database").SetAsString("theirs"); });
  const std::string theirs = ReadFile(Settings());

  // The file differs from the one loaded, so the save asks first, with No as the default button;
  // No leaves the other writer's file intact.
  dialogs_.Answers = {TModalResult::mrNo};
  form.bbnSaveClick();
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Caption, "Confirm");
  EXPECT_EQ(dialogs_.Shown[0].DefaultButton, TModalResult::mrNo);
  EXPECT_EQ(ReadFile(Settings()), theirs);
  EXPECT_TRUE(form.Modified());

  dialogs_.Answers = {TModalResult::mrYes};
  form.bbnSaveClick();
  EXPECT_EQ(Stored("Comms", "Database").AsString(), "mine");
  // The saved file is now the one known: the next save asks nothing.
  form.SetEditText(TAdminEdit::edtDatabase, "mine again");
  form.bbnSaveClick();
  // The overwritten file is now the one the form knows, so the last save adds no dialog and the
  // count stays at 2.
  EXPECT_EQ(dialogs_.Shown.size(), 2u);
}

TEST_F(SettingsEditorTest, ClosingAsksOnlyAfterChanges) {
  WriteSettings();
  const std::string before = ReadFile(Settings());
  TFaxClientAdminMainForm& form = Open();
  // An unmodified form closes without asking.
  EXPECT_TRUE(form.FormCloseQuery());
  EXPECT_TRUE(dialogs_.Shown.empty());

  form.SetEditText(TAdminEdit::edtPasswordVerify, "typo");
  dialogs_.Answers = {TModalResult::mrCancel};
  EXPECT_FALSE(form.FormCloseQuery());
  EXPECT_EQ(dialogs_.Shown.back().Text, TFaxClientAdminMainForm::kAskSaveOnClose);
  EXPECT_EQ(dialogs_.Shown.back().Buttons, unsigned(mbYes | mbNo | mbCancel));
  dialogs_.Answers = {TModalResult::mrYes};
  // Yes saves first; the failed password check keeps the window open.
  EXPECT_FALSE(form.FormCloseQuery());
  EXPECT_EQ(dialogs_.Shown.back().Text, "Passwords do not match.");
  dialogs_.Answers = {TModalResult::mrNo};
  // No closes without saving, so the file is unchanged.
  EXPECT_TRUE(form.FormCloseQuery());
  EXPECT_EQ(ReadFile(Settings()), before);
}

TEST_F(SettingsEditorTest, UncheckingEncryptedEmptiesThePassphraseForGood) {
  WriteSettings([](auto& c) {
    Item(c, "Comms", "Encryption").SetAsBoolean(true);
    Item(c, "Comms", "EncryptionPassphrase").SetAsString("open sesame");
  });
  TFaxClientAdminMainForm& form = Open();
  // Unchecking clears the passphrase. Checking again enables the field but does not bring the old
  // text back.
  form.SetEncryption(false);
  EXPECT_EQ(form.Controls().EncryptionPassphrase, "");
  EXPECT_FALSE(form.Controls().PassphraseEnabled);
  form.SetEncryption(true);
  EXPECT_EQ(form.Controls().EncryptionPassphrase, "");
  EXPECT_TRUE(form.Controls().PassphraseEnabled);
  form.SetEncryption(false);
  form.bbnSaveClick();
  EXPECT_EQ(Stored("Comms", "EncryptionPassphrase").AsString(), "");
  EXPECT_FALSE(Stored("Comms", "Encryption").AsBoolean());
}

// --- Bad settings files ----------------------------------------------------------------------

TEST_F(SettingsEditorTest, NoFileShowsDefaultsWritesNothingUntilSaved) {
  // Opening without a file shows one warning and creates nothing. The form shows defaults with a
  // 32-character ID, and the first save creates the file.
  TFaxClientAdminMainForm& form = Open();
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Caption, "Warning!");
  EXPECT_NE(dialogs_.Shown[0].Text.find("no settings file"), std::string::npos);
  EXPECT_FALSE(fs::exists(Settings()));
  EXPECT_EQ(form.Controls().TransportIndex, 1);
  EXPECT_EQ(form.Controls().ID.size(), 32u);
  EXPECT_TRUE(form.Controls().SettingsEditable);
  form.SetEditText(TAdminEdit::edtPassword, "pw");
  form.SetEditText(TAdminEdit::edtPasswordVerify, "pw");
  form.bbnSaveClick();
  EXPECT_EQ(ServiceDecrypts(Settings()), "pw");
}

TEST_F(SettingsEditorTest, OldRegistrySettingsAreTakenOverAndShown) {
  // Exported on Windows (UTF-16): ID, an 8-bit password text that is no encryption's output,
  // host, port 8091, database, encryption on without a passphrase.
  fs::copy_file(CVFAX_SOURCE_DIR "/tests/fixtures/faxconfig/legacy-faxclient.reg",
                services_.RegistryDir() / "HKLM.reg");
  TFaxClientAdminMainForm& form = Open();
  EXPECT_TRUE(fs::exists(Settings()));
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Text, "The stored password could not be decrypted; enter it again.");
  const TAdminControls& k = form.Controls();
  EXPECT_EQ(k.ID, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(k.Hostname, "faxserver.practice.local");
  EXPECT_EQ(k.Port, "8091");
  EXPECT_EQ(k.Database, "PRACTICE");
  EXPECT_TRUE(k.Encryption);
  EXPECT_EQ(k.EncryptionPassphrase, "");
  // The values taken over count as saved, so Save stays disabled until an edit.
  EXPECT_FALSE(k.SaveEnabled);
  // Saving asks for the passphrase the old settings lacked.
  form.SetEditText(TAdminEdit::edtDatabase, "PRACTICE2");
  form.bbnSaveClick();
  EXPECT_EQ(dialogs_.Shown.back().Text,
            "Encryption pass cannot be blank if encryption is enabled on this connection.");
}

TEST_F(SettingsEditorTest, AnEmptyFileIsToldAndReplacedOnSave) {
  // An empty file is reported but kept; only a save replaces it.
  WriteFile(Settings(), "");
  TFaxClientAdminMainForm& form = Open();
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_NE(dialogs_.Shown[0].Text.find("is empty"), std::string::npos);
  EXPECT_EQ(ReadFile(Settings()), "");
  form.SetEditText(TAdminEdit::edtDatabase, "db");
  form.bbnSaveClick();
  EXPECT_EQ(Stored("Comms", "Database").AsString(), "db");
}

struct TBadFileCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::string told;
};

std::ostream& operator<<(std::ostream& os, const TBadFileCase& c) {
  return os << c.name;
}

class BadSettingsFileTest : public SettingsEditorTest,
                            public ::testing::WithParamInterface<TBadFileCase> {};

// A file the editor cannot read as settings is told at once, its values are not replaced by
// defaults, and nothing can be saved over it.
TEST_P(BadSettingsFileTest, IsToldAndNeverOverwritten) {
  GetParam().make(Settings());
  // The folder case has no file content to compare, so its byte check is skipped.
  const bool isFile = fs::is_regular_file(Settings());
  const std::string before = isFile ? ReadFile(Settings()) : "";
  TFaxClientAdminMainForm& form = Open();
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Caption, "Error");
  EXPECT_NE(dialogs_.Shown[0].Text.find(GetParam().told), std::string::npos)
      << dialogs_.Shown[0].Text;
  EXPECT_FALSE(form.Controls().SettingsEditable);
  EXPECT_EQ(form.Controls().ID, "");
  EXPECT_EQ(form.Controls().TransportIndex, -1);
  // Edits to a file that could not be read are ignored: Save stays off, the form stays unmodified,
  // and closing asks nothing.
  form.SetEditText(TAdminEdit::edtDatabase, "x");
  form.fraKIVOCodeSitePersistedConfigFrame.EditRow(TCodeSiteRow::TCPHost, "y");
  EXPECT_FALSE(form.Controls().SaveEnabled);
  EXPECT_FALSE(form.Modified());
  EXPECT_TRUE(form.FormCloseQuery());
  EXPECT_EQ(dialogs_.Shown.size(), 1u);
  if (isFile) {
    EXPECT_EQ(ReadFile(Settings()), before);
  }
  EXPECT_EQ(fs::is_regular_file(Settings()), isFile);
}

// Each "told" value is a part that the single error message must contain.
const TBadFileCase kBadFiles[] = {
    {"NotWellFormed", [](const fs::path& p) { WriteFile(p, "<FaxClientSettings><DataLists>"); },
     "is damaged: it is not well-formed XML"},
    {"TextWithoutRoot", [](const fs::path& p) { WriteFile(p, "ID=CLIENT-1\n"); },
     "is damaged: it is not well-formed XML"},
    {"ForeignRoot",
     [](const fs::path& p) { WriteFile(p, "<?xml version=\"1.0\"?>\n<Settings/>\n"); },
     "its root element is Settings, not FaxClientSettings"},
    {"AFolder", [](const fs::path& p) { fs::create_directory(p); }, "Cannot read settings file"},
    {"TextInsideAList",
     [](const fs::path& p) {
       WriteFile(p,
                 "<FaxClientSettings><DataLists><Main>stray</Main></DataLists>"
                 "</FaxClientSettings>");
     },
     "holds text outside an item element"},
};

INSTANTIATE_TEST_SUITE_P(Files, BadSettingsFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsEditorTest, AnUndecryptablePasswordIsToldAndLeftEmpty) {
  // The text cannot be decrypted, so the password fields stay empty while every other value still
  // loads.
  WriteSettings([](auto& c) { Item(c, "Main", "Password").SetAsString("not*base64"); });
  TFaxClientAdminMainForm& form = Open();
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Text, "The stored password could not be decrypted; enter it again.");
  EXPECT_EQ(form.Controls().Password, "");
  EXPECT_EQ(form.Controls().PasswordVerify, "");
  // The rest loaded all the same.
  EXPECT_EQ(form.Controls().ID, "CLIENT-1");
  EXPECT_EQ(form.Controls().TransportIndex, 1);
  EXPECT_TRUE(form.Controls().SettingsEditable);
  EXPECT_FALSE(form.Controls().SaveEnabled);
}

TEST_F(SettingsEditorTest, AMissingServiceProgramDoesNotStopTheSettingsFromLoading) {
  // Init's error for the missing program is shown, but the settings still load and stay editable.
  fs::remove(dir_ / "CVFaxClientUpd");
  WriteSettings();
  TFaxClientAdminMainForm& form = Open();
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Text, "Service EXE does not exist: CVFaxClientUpd");
  EXPECT_EQ(form.Controls().Password, "secret");
  EXPECT_TRUE(form.Controls().SettingsEditable);
}

TEST_F(SettingsEditorTest, TheLogHoldsNoPasswordPassphraseOrStoredText) {
  const fs::path log = dir_ / "log" / "admin.log";
  fs::create_directories(log.parent_path());
  // Sends file logging to a separate folder, then sets an empty configuration and flushes before
  // reading the log. All files in that folder are read, however many there are.
  KIVOLogManager().SetupDefaultDestination();
  TKIVOCodeSiteConfig on;
  on.FileLog = true;
  on.FileLogFileName = log.string();
  KIVOCodeSitePersistedConfig::ApplySettings(on);

  WriteSettings([](auto& c) {
    Item(c, "Comms", "Encryption").SetAsBoolean(true);
    Item(c, "Comms", "EncryptionPassphrase").SetAsString("passphrase-XYZ");
  });
  const std::string storedText = Stored("Main", "Password").AsString();
  TFaxClientAdminMainForm& form = Open();
  form.SetEditText(TAdminEdit::edtPassword, "password-ABC");
  form.SetEditText(TAdminEdit::edtPasswordVerify, "password-ABC");
  form.bbnSaveClick();
  const std::string newStored = Stored("Main", "Password").AsString();

  KIVOCodeSitePersistedConfig::ApplySettings(TKIVOCodeSiteConfig{});
  KIVOLogManager().Flush();
  std::string all;
  for (const auto& e : fs::directory_iterator(log.parent_path())) all += ReadFile(e.path());
  // The SaveSettings entry shows the save was logged, so the absence checks below are not passing
  // merely because nothing was written.
  EXPECT_NE(all.find("TFaxClientAdminMainForm.SaveSettings"), std::string::npos);
  // Neither plain password, nor the passphrase, nor the stored ciphertext before or after the save
  // may appear anywhere in the log.
  for (const std::string& secret : {std::string("secret"), std::string("password-ABC"),
                                    std::string("passphrase-XYZ"), storedText, newStored})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

}  // namespace

// Calls through the periphery's proxies, answered with canned replies: the names and body bytes
// of each request, what each operation reads back, and out parameters that a failed call leaves
// empty.
#include <functional>

#include "PeripheryFixture.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

class Calls : public PeripheryTest {};

// An 8-bit text value (4-byte byte count, then the bytes).
TROBytes Ansi(const std::string& s) {
  // Gives the same bytes as Text. The separate name marks parameters declared as 8-bit text, which
  // travel with a 4-byte count, as opposed to the UTF-16 form built by Wide.
  return Text(s);
}

TEST_F(Calls, EachServiceSendsItsLiteralNamesAndParameterBytes) {
  struct Case {
    const char* label;
    TROMessageNames names;
    std::function<void()> call;
    TROBytes body;
    // Follows the operation's names in the canned reply. Empty for operations that read nothing
    // back.
    TROBytes reply;  // the canned reply body
  };
  // The lambdas below capture these records by reference, so the records must outlive the loop
  // that runs the cases.
  TKIVOProcessIDs ids;
  ids.Add("P1");
  TKIVOServerAutoUpdateConfig config;  // untouched: Days travels present and empty
  TKIVOObjectItem item;                // untouched: SubItems travels present and empty
  item.SetObjManID("O");
  // Each case pairs a call with the exact names and body bytes it must send, plus the reply body
  // the proxy must accept.
  const Case cases[] = {
      {"auto-update, a text list",
       {"KIVOServerAutoUpdateLib", "KIVOServerAutoUpdateSvc", "RemoveDataIDsToMonitor"},
       [&] { service.As<IKIVOServerAutoUpdateSvc>()->RemoveDataIDsToMonitor("A,B"); },
       Wide("A,B"),
       {}},
      {"auto-update, an untouched config",
       {"KIVOServerAutoUpdateLib", "KIVOServerAutoUpdateSvc", "SetConfig"},
       [&] { service.As<IKIVOServerAutoUpdateSvc>()->SetConfig(&config); },
       Concat({Fx("01"), Text("TKIVOServerAutoUpdateConfig"), Fx("01"),
               Text("TKIVOServerAutoUpdateConfigDays"),
               Fx("00000000 00000000 00000000 00000000 00000000 00000000 00000000"),  // 7 days
               Fx("00000000 00000000 0000000000000000")}),  // ReleaseType ScheduledChecking Time
       {}},
      {"what's new",
       {"KIVOServerWhatsNewLib", "KIVOWhatsNewSvc", "GetAllItems"},
       [&] { EXPECT_EQ(service.As<IKIVOWhatsNewSvc>()->GetAllItems("m")->Count(), 0); },
       Wide("m"),
       Fx("01 00000000")},
      {"long-process queue, an 8-bit ID list",
       {"KIVOServerLongProcessQueueLib", "KIVOLongProcessQueueSvc", "CancelProcess"},
       [&] { service.As<IKIVOLongProcessQueueSvc>()->CancelProcess(&ids); },
       Concat({Fx("01 01000000"), Ansi("P1")}),
       {}},
      {"long-process queue, no parameter",
       {"KIVOServerLongProcessQueueLib", "KIVOLongProcessQueueSvc",
        "UnregisterForUserProcessesStatus"},
       [&] { service.As<IKIVOLongProcessQueueSvc>()->UnregisterForUserProcessesStatus(); },
       {},
       {}},
      {"import",
       {"KIVOServerImportLib", "KIVOImportSvc", "StartImportItems"},
       [&] {
         // The out value is read from the reply body, Wide("LP") here, and replaces the empty
         // string.
         std::string id;
         service.As<IKIVOImportSvc>()->StartImportItems("F", id);
         EXPECT_EQ(id, "LP");
       },
       Wide("F"),
       Wide("LP")},
      {"object manager, an untouched item",
       {"KIVOServerObjManLib", "KIVOObjManSvc", "EditObject"},
       [&] { service.As<IKIVOObjManSvc>()->EditObject(&item); },
       Concat({Fx("01"), Text("TKIVOObjectItem"), Ansi("O"), Fx("00000000 00000000 01 00000000")}),
       {}},
      {"object manager administration, 8-bit out",
       {"KIVOServerObjManLib", "KIVOObjManAdminSvc", "VerifyArchiveContents"},
       [&] {
         // The same out value as the import case, but this operation declares it 8-bit, so the
         // reply carries Ansi rather than Wide.
         std::string id;
         service.As<IKIVOObjManAdminSvc>()->VerifyArchiveContents(id);
         EXPECT_EQ(id, "LP");
       },
       {},
       Ansi("LP")},
      {"database administration",
       {"KIVOServerAdminLib", "KIVODatabaseAdminSvc", "DBVersionSet"},
       [&] { service.As<IKIVODatabaseAdminSvc>()->DBVersionSet(7); },
       Fx("07000000"),
       {}},
      {"session administration",
       {"KIVOServerAdminLib", "KIVOSessionAdminSvc", "KillSession"},
       [&] { service.As<IKIVOSessionAdminSvc>()->KillSession("S"); },
       Wide("S"),
       {}},
      {"search index administration",
       {"KIVOServerAdminLib", "KIVOSearchIndexAdminSvc", "RebuildSearchIndex"},
       [&] { EXPECT_EQ(service.As<IKIVOSearchIndexAdminSvc>()->RebuildSearchIndex("I"), "ok"); },
       Wide("I"),
       Wide("ok")},
      {"user authentication administration",
       {"KIVOServerAdminLib", "KIVOUserAuthenticationAdminSvc", "IsDirectoryServerAvailable"},
       [&] {
         // The port 389 goes out as 85010000, the little-endian form of 0x185.
         EXPECT_TRUE(
             service.As<IKIVOUserAuthenticationAdminSvc>()->IsDirectoryServerAvailable("h", 389));
       },
       Concat({Wide("h"), Fx("85010000")}),
       Fx("01000000")},
      {"chat, an enumeration",
       {"KIVOServerChatLib", "KIVOChatSvc", "ChangeAction"},
       [&] { service.As<IKIVOChatSvc>()->ChangeAction(5, TKIVOChatUserAction::cuaTyping); },
       Fx("05000000 01000000"),
       {}},
      {"chat, an enumeration result: 4 bytes",
       {"KIVOServerChatLib", "KIVOChatSvc", "GetCurrentStatus"},
       [&] {
         // An enumeration result is a 4-byte ordinal: 02000000 reads back as cusOffline.
         EXPECT_EQ(service.As<IKIVOChatSvc>()->GetCurrentStatus(), TKIVOChatUserStatus::cusOffline);
       },
       {},
       Fx("02000000")},
      {"direct SQL, its own operation",
       {"KIVOServerSQLDirectLib", "KIVOSQLDirectSvc", "ExecuteSQLCommand"},
       [&] { EXPECT_EQ(service.As<IKIVOSQLDirectSvc>()->ExecuteSQLCommand("x"), 3); },
       Wide("x"),
       Fx("03000000")},
      {"direct SQL, the data-access pack's operation",
       {"DataAbstract4", "KIVOSQLDirectSvc", "SQLExecuteCommand"},
       [&] { EXPECT_EQ(service.As<IKIVOSQLDirectSvc>()->SQLExecuteCommand("q"), 4); },
       Text("q"),
       Fx("04000000")},  // UTF-8 text
      {"workflow, 8-bit WorkflowID",
       {"KIVOServerWorkflowLib", "KIVOWorkflowSvc", "DeleteWorkflow"},
       [&] { service.As<IKIVOWorkflowSvc>()->DeleteWorkflow("W1"); },
       Ansi("W1"),
       {}},
      {"workflow, UTF-16 WorkflowID",
       {"KIVOServerWorkflowLib", "KIVOWorkflowSvc", "GetDefinition"},
       [&] {
         // The reply's 01 marks the Binary as present, 01000000 gives its length of one, and ab is
         // its only byte.
         auto data = service.As<IKIVOWorkflowSvc>()->GetDefinition("W1");
         ASSERT_TRUE(data);
         EXPECT_EQ(data->Bytes(), (std::vector<std::uint8_t>{0xAB}));
       },
       Wide("W1"),
       Fx("01 01000000 ab")},
      {"workflow, the data-access pack's operation",
       {"DataAbstract4", "KIVOWorkflowSvc", "GetSchema"},
       [&] { EXPECT_EQ(service.As<IKIVOWorkflowSvc>()->GetSchema("f"), "s"); },
       Text("f"),
       Text("s")},
      {"feed",
       {"KIVOServerFeedLib", "KIVOFeedSvc", "MarkRead"},
       [&] { service.As<IKIVOFeedSvc>()->MarkRead("f"); },
       Wide("f"),
       {}},
  };
  // For each case: answer with that case's names and reply body, make the call, then check the
  // names and body of the request it sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built from the case's own names, so each operation gets a reply naming it.
    canned = Reply(c.names, c.reply);
    c.call();
    EXPECT_EQ(NamesOf(channel.LastRequest()), c.names);
    // Comparing hex strings makes a mismatch print as readable bytes.
    EXPECT_EQ(ToHex(BodyOf(channel.LastRequest())), ToHex(c.body));
  }
}

// Results are read before out values. CheckForAppUpdate shows that order, and the other two
// operations, which have no Result, read only the out value.
TEST_F(Calls, ResultAndOutValuesAreReadInTheirOrder) {
  auto update = service.As<IKIVOServerAutoUpdateSvc>();
  auto names = [](const char* op) {
    return TROMessageNames{"KIVOServerAutoUpdateLib", "KIVOServerAutoUpdateSvc", op};
  };
  // CheckForAppUpdate: "Result", then ReleaseVersion.
  canned = Reply(names("CheckForAppUpdate"), Concat({Fx("01000000"), Wide("5.1")}));
  std::string release;
  // 01000000 is read as the true Result, then "5.1" fills release.
  EXPECT_TRUE(update->CheckForAppUpdate(release));
  EXPECT_EQ(release, "5.1");
  // AppUpdateViaWeb and AppUpdateByFileID: no "Result", only the out value.
  canned = Reply(names("AppUpdateViaWeb"), Wide("LP-9"));
  std::string id;
  update->AppUpdateViaWeb(id);
  EXPECT_EQ(id, "LP-9");
  canned = Reply(names("AppUpdateByFileID"), Wide("LP-10"));
  // id still holds "LP-9". The reply overwrites it with "LP-10".
  update->AppUpdateByFileID("F", id);
  EXPECT_EQ(id, "LP-10");
  // Only the in parameter goes into the request. The out parameter adds no bytes.
  EXPECT_EQ(ToHex(BodyOf(channel.LastRequest())), ToHex(Wide("F")));
}

// Every operation with an out parameter, of the periphery and of the fax client's units: the
// value a caller left in it before the call.
struct OutCase {
  // call receives the fixture's service and a string in which it leaves what the out parameter
  // held after the failed call.
  TROMessageNames names;
  std::function<void(TRORemoteService&, std::string&)> call;
};

// Three kinds of failure are tried on each of the ten operations, 30 calls in all. Each call must
// throw and leave its out value empty.
TEST_F(Calls, AFailedCallLeavesEveryOutParameterEmpty) {
  const OutCase cases[] = {
      {{"KIVOServerAutoUpdateLib", "KIVOServerAutoUpdateSvc", "AppUpdateViaWeb"},
       [](TRORemoteService& s, std::string& out) {
         s.As<IKIVOServerAutoUpdateSvc>()->AppUpdateViaWeb(out);
       }},
      {{"KIVOServerAutoUpdateLib", "KIVOServerAutoUpdateSvc", "AppUpdateByFileID"},
       [](TRORemoteService& s, std::string& out) {
         s.As<IKIVOServerAutoUpdateSvc>()->AppUpdateByFileID("F", out);
       }},
      {{"KIVOServerAutoUpdateLib", "KIVOServerAutoUpdateSvc", "CheckForAppUpdate"},
       [](TRORemoteService& s, std::string& out) {
         s.As<IKIVOServerAutoUpdateSvc>()->CheckForAppUpdate(out);
       }},
      {{"KIVOServerImportLib", "KIVOImportSvc", "StartImportItems"},
       [](TRORemoteService& s, std::string& out) {
         s.As<IKIVOImportSvc>()->StartImportItems("F", out);
       }},
      {{"KIVOServerObjManLib", "KIVOObjManAdminSvc", "UpdateDatabaseObjectSizes"},
       [](TRORemoteService& s, std::string& out) {
         s.As<IKIVOObjManAdminSvc>()->UpdateDatabaseObjectSizes(out);
       }},
      {{"KIVOServerObjManLib", "KIVOObjManAdminSvc", "VerifyArchiveContents"},
       [](TRORemoteService& s, std::string& out) {
         s.As<IKIVOObjManAdminSvc>()->VerifyArchiveContents(out);
       }},
      {{"KIVOServerClientUpdateLib", "ClientUpdateSvc", "UpdateToProduct"},
       [](TRORemoteService& s, std::string& out) {
         s.As<IClientUpdateSvc>()->UpdateToProduct("A", "<m/>", out);
       }},
      {{"KIVOServerClientUpdateLib", "ClientUpdateSvc", "UpdateToServiceUpdater"},
       [](TRORemoteService& s, std::string& out) {
         s.As<IClientUpdateSvc>()->UpdateToServiceUpdater("A", "<m/>", out);
       }},
      {{"KIVOServerFileTransferLib", "ServerToClientFileTransferQueueSvc", "TransferFileStart"},
       [](TRORemoteService& s, std::string& out) {
         // Starts at 77, so a value the failed call did not reset shows up as "77". The check
         // below accepts only "0" for this case.
         std::int64_t total = 77;
         try {
           s.As<IServerToClientFileTransferQueueSvc>()->TransferFileStart("F", total);
         } catch (...) {
           // Copies the int64 out value into out before rethrowing, so EXPECT_ANY_THROW still sees
           // the failure.
           out = std::to_string(total);
           throw;
         }
       }},
      {{"DataAbstract4", "KIVOSQLDirectSvc", "ExecuteCommandEx"},
       [](TRORemoteService& s, std::string& out) {
         // The array holds one element named "stale". If the failed call leaves the array in
         // place, out becomes "array" and the check fails. Only a null params gives the accepted
         // empty string.
         auto params = std::make_unique<DataParameterArray>();
         params->Add().SetName("stale");
         try {
           s.As<IKIVOSQLDirectSvc>()->ExecuteCommandEx("c", nullptr, params);
         } catch (...) {
           out = params ? "array" : "";
           throw;
         }
       }},
  };
  // A server exception, a reply cut short after the result, and a reply that is no message.
  const std::pair<const char*, std::function<TROBytes(const TROMessageNames&)>> failures[] = {
      {"server exception",
       [](const TROMessageNames& n) {
         // The exception reply carries one UTF-16 field after the class name and the message.
         return ExceptionReply(n, "EKIVOServerAutoUpdate", "no", Wide("ui"));
       }},
      {"reply cut short", [](const TROMessageNames& n) { return Reply(n, Fx("01000000")); }},
      {"not a message", [](const TROMessageNames&) { return TROBytes{0x00}; }},
  };
  // Failures form the outer loop, so every operation meets one kind of failure before the next
  // kind. Four bytes after the names stop reading short, and a lone zero byte is no message at
  // all.
  for (const auto& [what, reply] : failures) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(what) + ": " + c.names.Operation);
      canned = reply(c.names);
      // Reset for every pair, so a value left by an earlier iteration cannot hide a failure.
      std::string out = "stale";
      EXPECT_ANY_THROW(c.call(service, out));
      // Empty for the string outs; "0" is the reset int64 of TransferFileStart. Streaming out
      // names the leftover value when the check fails.
      EXPECT_TRUE(out.empty() || out == "0") << out;
    }
  }
}

}  // namespace

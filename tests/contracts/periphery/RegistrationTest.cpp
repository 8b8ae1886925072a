// Start-up and shutdown of every unit: after RegisterServerInterfaces() each class, exception,
// proxy, sink and enumeration of the periphery resolves, after UnregisterServerInterfaces() none
// does; the fax client's own units follow the same routine.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "PeripheryFixture.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"
#include "interfaces/CVSvrCore_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

// The fixture adds nothing to PeripheryTest, yet each test here begins by expecting every unit to
// resolve before it registers anything, so it relies on PeripheryTest having run
// RegisterServerInterfaces() already.
class Registration : public PeripheryTest {};

// The same name lists check both states: with registered true each lookup must find its unit, with
// false each must come back empty, so start-up and shutdown are held to exactly the same set.
void ExpectRegistered(bool registered) {
  for (const char* cls :
       {"TKIVOUpdSvrDataAvailableResult", "TKIVOUpdSvrDataCheckList", "TKIVOServerAutoUpdateConfig",
        "TKIVOServerDataUpdateList", "TKIVOROWhatsNewItem", "TKIVOROWhatsNewItems",
        "TKIVOLongProcessStatus", "TKIVOProcessIDs", "TKIVOObjectItem", "TKIVOObjectItems",
        "TKIVOSessionAdminSession", "TKIVOSearchIndexes", "TKIVOChatMsgReceive", "TKIVOChatGroups",
        "TKIVOSchema", "TKIVOSchemaTables", "TKIVOFeed", "TKIVOFeedHeaderList",
        // the fax client's units, registered by the same routine
        "TKIVOFaxClientProfile", "TKIVOTmpFileStorageFiles", "TFax"}) {
    // The trace tags any failed expectation with the name being looked up, so a single missing
    // unit among many is named in the output.
    SCOPED_TRACE(cls);
    EXPECT_EQ(FindROClass(cls) != nullptr, registered);
  }
  for (const char* cls : {"EKIVOUpdSvrInvalidProductOrRelease", "EKIVOServerAutoUpdate",
                          "EKIVOServerAutoUpdateInvalidConfig", "EDBVersionNewValueInvalid",
                          "EKIVOClientUpdateUnavailable"}) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(FindExceptionClass(cls) != nullptr, registered);
  }
  const TROGuid proxies[] = {IKIVOServerAutoUpdateSvc::IID,
                             IKIVOWhatsNewSvc::IID,
                             IKIVOLongProcessQueueSvc::IID,
                             IKIVOImportSvc::IID,
                             IKIVOObjManSvc::IID,
                             IKIVOObjManAdminSvc::IID,
                             IKIVODatabaseAdminSvc::IID,
                             IKIVOSessionAdminSvc::IID,
                             IKIVOSearchIndexAdminSvc::IID,
                             IKIVOUserAuthenticationAdminSvc::IID,
                             IKIVOChatSvc::IID,
                             IKIVOSQLDirectSvc::IID,
                             IKIVOWorkflowSvc::IID,
                             IKIVOFeedSvc::IID,
                             IFaxClientSvc::IID,
                             ITmpFileStorageSvc::IID,
                             IUpdServerToClientFileTransferQueueSvc::IID};
  // Proxies are looked up by interface ID rather than by name, so the trace prints the ID as text.
  for (const auto& iid : proxies) {
    SCOPED_TRACE(iid.ToString());
    EXPECT_EQ(FindProxyClass(iid) != nullptr, registered);
  }
  for (const char* sink : {"KIVOLongProcessStatusSpecificEvt", "KIVOLongProcessStatusAllEvt",
                           "KIVOChatEvt", "FaxClientEvt"}) {
    SCOPED_TRACE(sink);
    EXPECT_EQ(FindEventInvokerClass(sink) != nullptr, registered);
  }
  for (const auto& iid : {IKIVOLongProcessStatusSpecificEvt::IID, IKIVOLongProcessStatusAllEvt::IID,
                          IKIVOChatEvt::IID}) {
    SCOPED_TRACE(iid.ToString());
    EXPECT_EQ(FindEventWriterClass(iid) != nullptr, registered);
  }
  for (const char* e :
       {"TKIVOUpdSvrDataCheckUpdateType", "TKIVOROWhatsNewChangeType", "TKIVOROWhatsNewPriority",
        "TKIVOLongProcessState", "TKIVOUserAuthenticationAuthAction", "TKIVOChatUserStatus",
        "TKIVOChatUserAction", "TFaxStatus"}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(IsEnumerationRegistered(e), registered);
  }
  // Registration alone is not enough for TKIVOLongProcessState: its mapping must list these five
  // names in this order, and after shutdown the mapping must be an empty vector.
  const std::vector<std::string> states{"lpsIdle", "lpsRunning", "lpsComplete", "lpsCancelled",
                                        "lpsRemoving"};
  EXPECT_EQ(EnumMappings("TKIVOLongProcessState"),
            registered ? states : std::vector<std::string>());
}

TEST_F(Registration, StartUpRegistersEveryUnitAndShutdownRemovesThem) {
  ExpectRegistered(true);
  // Shutdown must remove every unit, and RegisterServerInterfaces() must then bring all of them
  // back, so the routine works more than once in one process.
  UnregisterServerInterfaces();
  ExpectRegistered(false);
  RegisterServerInterfaces();
  ExpectRegistered(true);
}

// Every record, array, exception, sink and enumeration the oracle (tests/contracts/oracle) names,
// as (kind, name).
std::vector<std::pair<std::string, std::string>> OracleNames() {
  std::vector<std::pair<std::string, std::string>> names;
  // CVFAX_SOURCE_DIR makes the folder independent of the working directory the test runs from.
  const std::filesystem::path dir =
      std::filesystem::path(CVFAX_SOURCE_DIR) / "tests/contracts/oracle";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind, name;
      // Only the first two words of a line count: "record TKIVOFeed:" gives the kind "record" and
      // the name "TKIVOFeed" once the colon is dropped. A blank line leaves kind empty and fails
      // the kind test.
      words >> kind >> name;
      if (!name.empty() && name.back() == ':') name.pop_back();
      if (kind == "record" || kind == "array" || kind == "exception" || kind == "sink" ||
          kind == "enum")
        names.emplace_back(kind, name);
    }
  }
  return names;
}

bool Resolves(const std::string& kind, const std::string& name) {
  if (kind == "record" || kind == "array") return FindROClass(name) != nullptr;
  if (kind == "exception") return FindExceptionClass(name) != nullptr;
  if (kind == "sink") return FindEventInvokerClass(name) != nullptr;
  // Only the enum kind reaches here, because OracleNames keeps just the five kinds and the
  // branches above cover the other four.
  return IsEnumerationRegistered(name);
}

TEST_F(Registration, EveryNameTheOracleDeclaresResolvesAfterStartUpAndNoneAfterShutdown) {
  const auto names = OracleNames();
  // With a wrong or empty oracle folder, the loops below would find no names and pass without
  // checking anything; the size floor makes that case fail.
  ASSERT_GT(names.size(), 200u);
  for (const auto& [kind, name] : names) EXPECT_TRUE(Resolves(kind, name)) << kind << " " << name;
  UnregisterServerInterfaces();
  for (const auto& [kind, name] : names) EXPECT_FALSE(Resolves(kind, name)) << kind << " " << name;
  // Registering again leaves the interfaces registered, as they were when the test began.
  RegisterServerInterfaces();
}

TEST_F(Registration, TheFaxClientRoutineRegistersOnlyTheFaxClientUnits) {
  // Starting with nothing registered means that whatever resolves afterwards came from the fax
  // client routine alone.
  UnregisterServerInterfaces();
  RegisterFaxClientInterfaces();
  EXPECT_NE(FindROClass("TKIVOFaxClientProfile"), nullptr);
  EXPECT_NE(FindProxyClass(ITmpFileStorageSvc::IID), nullptr);
  // A record and a proxy of the server periphery stay unresolved, which shows the fax client
  // routine registers only its own units.
  EXPECT_EQ(FindROClass("TKIVOLongProcessStatus"), nullptr);
  EXPECT_EQ(FindProxyClass(IKIVOChatSvc::IID), nullptr);
  // Unregistering the fax client units on their own must also remove them, shown here by the
  // storage proxy.
  UnregisterFaxClientInterfaces();
  EXPECT_EQ(FindProxyClass(ITmpFileStorageSvc::IID), nullptr);
  // Ends with the server interfaces registered, as they were when the test began.
  RegisterServerInterfaces();
}

}  // namespace

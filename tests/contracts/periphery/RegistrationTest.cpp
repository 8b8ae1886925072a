// Start-up and shutdown of every unit: after RegisterServerInterfaces() each class, exception,
// proxy, sink and enumeration of the periphery resolves, after UnregisterServerInterfaces() none
// does; the fax client's own units follow the same routine.
#include "PeripheryFixture.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"
#include "interfaces/CVSvrCore_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"

namespace {

class Registration : public PeripheryTest {};

void ExpectRegistered(bool registered) {
  for (const char* cls :
       {"TKIVOUpdSvrDataAvailableResult", "TKIVOUpdSvrDataCheckList", "TKIVOServerAutoUpdateConfig",
        "TKIVOServerDataUpdateList", "TKIVOROWhatsNewItem", "TKIVOROWhatsNewItems",
        "TKIVOLongProcessStatus", "TKIVOProcessIDs", "TKIVOObjectItem", "TKIVOObjectItems",
        "TKIVOSessionAdminSession", "TKIVOSearchIndexes", "TKIVOChatMsgReceive", "TKIVOChatGroups",
        "TKIVOSchema", "TKIVOSchemaTables", "TKIVOFeed", "TKIVOFeedHeaderList",
        // the fax client's units, registered by the same routine
        "TKIVOFaxClientProfile", "TKIVOTmpFileStorageFiles", "TFax"}) {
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
  const std::vector<std::string> states{"lpsIdle", "lpsRunning", "lpsComplete", "lpsCancelled",
                                        "lpsRemoving"};
  EXPECT_EQ(EnumMappings("TKIVOLongProcessState"),
            registered ? states : std::vector<std::string>());
}

TEST_F(Registration, StartUpRegistersEveryUnitAndShutdownRemovesThem) {
  ExpectRegistered(true);
  UnregisterServerInterfaces();
  ExpectRegistered(false);
  RegisterServerInterfaces();
  ExpectRegistered(true);
}

TEST_F(Registration, TheFaxClientRoutineRegistersOnlyTheFaxClientUnits) {
  UnregisterServerInterfaces();
  RegisterFaxClientInterfaces();
  EXPECT_NE(FindROClass("TKIVOFaxClientProfile"), nullptr);
  EXPECT_NE(FindProxyClass(ITmpFileStorageSvc::IID), nullptr);
  EXPECT_EQ(FindROClass("TKIVOLongProcessStatus"), nullptr);
  EXPECT_EQ(FindProxyClass(IKIVOChatSvc::IID), nullptr);
  UnregisterFaxClientInterfaces();
  EXPECT_EQ(FindProxyClass(ITmpFileStorageSvc::IID), nullptr);
  RegisterServerInterfaces();
}

}  // namespace

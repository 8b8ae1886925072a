// Registration of all server interface units at start-up and their removal at shutdown; a
// service registered again by a later unit keeps the first registration, and unregistering
// twice does no harm.
#include "ContractsFixture.h"
#include "interfaces/KIVOCoreAgainLib_Intf.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

class Registration : public ContractsTest {};

// One registration of every kind from each unit, as the fax client and the record reader look
// them up.
void ExpectRegistered(bool registered) {
  for (const char* cls : {"TableRequestInfo", "TKIVOFaxClientProfile", "TKIVOFaxInterestedUserIDs",
                          "TKIVODataChangeInfo", "TKIVONotificationList", "TKIVOReportCriteriaDate",
                          "TKIVOObjectFolder", "TKIVOObjects", "TKIVOTmpFileStorageFiles", "TFax",
                          "TFaxCoverPageOptions"}) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(FindROClass(cls) != nullptr, registered);
  }
  for (const char* cls : {"EKIVOServerUnavailable", "EKIVOInvalidSearchCriteria",
                          "EKIVOReportEmpty", "EKIVOClientUpdateUnavailable"}) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(FindExceptionClass(cls) != nullptr, registered);
  }
  const TROGuid proxies[] = {IDataAbstractService::IID,
                             IKIVOFaxClientSvc::IID,
                             IKIVOGeneralServerSvc::IID,
                             IKIVOObjectFolderSvc::IID,
                             IKIVOClientUpdateSvc::IID,
                             IKIVOUpdServerToClientFileTransferQueueSvc::IID,
                             IFaxClientSvc::IID,
                             IFaxClientRegisterSvc::IID,
                             IPatientChartObjectBrowserSvc::IID,
                             ITmpFileStorageSvc::IID,
                             IClientUpdateSvc::IID,
                             IServerToClientFileTransferQueueSvc::IID,
                             IUpdServerToClientFileTransferQueueSvc::IID};
  for (const auto& iid : proxies) {
    SCOPED_TRACE(iid.ToString());
    EXPECT_EQ(FindProxyClass(iid) != nullptr, registered);
  }
  for (const char* sink : {"KIVOFaxClientEvt", "KIVOGeneralServerEvt", "FaxClientEvt"}) {
    SCOPED_TRACE(sink);
    EXPECT_EQ(FindEventInvokerClass(sink) != nullptr, registered);
  }
  EXPECT_EQ(FindEventWriterClass(IFaxClientEvt::IID) != nullptr, registered);
  EXPECT_EQ(FindEventWriterClass(IKIVOGeneralServerEvt::IID) != nullptr, registered);
  for (const char* e : {"TKIVOConnectionBandwidthType", "TKIVONotificationType", "TFaxStatus"}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(IsEnumerationRegistered(e), registered);
  }
  const std::vector<std::string> mappings{"fsOnHold", "fsOutgoing"};
  EXPECT_EQ(EnumMappings("TFaxStatus"), registered ? mappings : std::vector<std::string>());
}

TEST_F(Registration, AllUnitsRegisterAndUnregisterCleanly) {
  ExpectRegistered(true);
  // A derived record resolves to its own class, whose parent lives in another unit.
  ASSERT_NE(FindROClass("TNumberOfDocumentsReportOptions"), nullptr);
  EXPECT_TRUE(
      FindROClass("TNumberOfDocumentsReportOptions")->InheritsFrom(TKIVOReportOptions::ClassInfo));

  UnregisterFaxClientInterfaces();
  ExpectRegistered(false);
  UnregisterFaxClientInterfaces();  // once more: nothing left to remove, nothing fails
  ExpectRegistered(false);

  // A second start-up after a shutdown registers everything again.
  RegisterFaxClientInterfaces();
  ExpectRegistered(true);
  // Registering twice nests: one shutdown leaves the registrations of the other in place.
  RegisterFaxClientInterfaces();
  UnregisterFaxClientInterfaces();
  ExpectRegistered(true);
}

class TStore final : public ITmpFileStorageSvc {
 public:
  std::string TransferFileStart(const std::string&) override { return "T-1"; }
  void TransferFileChunk(const std::string&, const TROBinaryMemoryStream*) override {}
  void TransferFileFinished(const std::string&) override {}
  void TransferFileCancel(const std::string&) override {}
  void DeleteFile(const std::string&) override {}
  void DeleteFiles(const TKIVOTmpFileStorageFiles*) override {}
};

TEST_F(Registration, ASecondRegistrationKeepsTheFirstAndDoubleUnregistrationIsHarmless) {
  TStore impl;
  TTmpFileStorageSvc_Invoker::Register(server, impl);
  auto transferStart = [&] {
    EXPECT_EQ(service.As<ITmpFileStorageSvc>()->TransferFileStart(""), "T-1");
    EXPECT_EQ(
        NamesOf(channel.LastRequest()),
        (TROMessageNames{"KIVOServerFileTransferLib", "TmpFileStorageSvc", "TransferFileStart"}));
  };

  // A later unit registers the core aliases again, and another class is registered for one.
  KIVOCoreAgainLib_Intf_Initialize();
  RegisterProxyClass(ITmpFileStorageSvc::IID, &TKIVOTmpFileStorageSvc_Proxy::CreateProxy);
  EXPECT_EQ(FindProxyClass(ITmpFileStorageSvc::IID), &TTmpFileStorageSvc_Proxy::CreateProxy);
  transferStart();

  // The later registrations go away first; the core unit's own stays in force until it goes.
  UnregisterProxyClass(ITmpFileStorageSvc::IID);
  KIVOCoreAgainLib_Intf_Finalize();
  KIVOCoreAgainLib_Intf_Finalize();  // once more: no effect
  EXPECT_EQ(FindProxyClass(ITmpFileStorageSvc::IID), &TTmpFileStorageSvc_Proxy::CreateProxy);
  EXPECT_NE(FindProxyClass(IUpdServerToClientFileTransferQueueSvc::IID), nullptr);
  transferStart();

  // Shutdown, then every removal once more: nothing fails and nothing stays behind.
  UnregisterFaxClientInterfaces();
  CVSvrCoreAliases_Intf_Finalize();
  UnregisterProxyClass(ITmpFileStorageSvc::IID);
  EXPECT_EQ(FindProxyClass(ITmpFileStorageSvc::IID), nullptr);
  EXPECT_EQ(FindProxyClass(IUpdServerToClientFileTransferQueueSvc::IID), nullptr);
  EXPECT_THROW(service.As<ITmpFileStorageSvc>(), EROInterfaceNotSupported);
}

}  // namespace

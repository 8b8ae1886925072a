// The controller's fax legs: outgoing faxes fetched, submitted and reported; received faxes
// uploaded and reported; the fax engine's callbacks (docs/faxclient.md, "For the fax legs").
#include "faxclient/uServiceDataModule.h"
#include "foundation/uKIVOLogger.h"

void TServiceDataModule::CheckForOutgoing() {
  KIVO_TRACE("CheckForOutgoing");
}

bool TServiceDataModule::ProcessNumberToDial(const std::string& /*LocalAreaCode*/,
                                             const std::string& /*LocalPrefixes*/,
                                             const std::string& /*DialSecurityCode*/,
                                             bool /*AllPrefixesLocal*/, bool /*TenDigitDialing*/,
                                             std::string& /*NumToDial*/) {
  KIVO_TRACE("ProcessNumberToDial");
  return false;
}

void TServiceDataModule::CheckOutgoingArchive() {
  KIVO_TRACE("CheckOutgoingArchive");
}

void TServiceDataModule::CheckOutgoingQueue() {
  KIVO_TRACE("CheckOutgoingQueue");
}

void TServiceDataModule::CheckForIncoming() {
  KIVO_TRACE("CheckForIncoming");
}

void TServiceDataModule::ReceiveFaxFromFile(const std::string& /*FileName*/,
                                            const std::string& /*RemoteID*/) {
  KIVO_TRACE("ReceiveFaxFromFile");
}

void TServiceDataModule::FaxException(const std::string& /*Msg*/) {
  KIVO_TRACE("FaxException");
}

void TServiceDataModule::FaxStatus(int /*Page*/, int /*Bytes*/, int /*StatusCode*/,
                                   const std::string& /*Msg*/) {
  KIVO_TRACE("FaxStatus");
}

void TServiceDataModule::FaxSendFax(const std::string& /*FaxID*/, int /*ErrorCode*/,
                                    const std::string& /*ErrorMsg*/, bool /*Successful*/) {
  KIVO_TRACE("FaxSendFax");
}

void TServiceDataModule::FaxReceivedFax(TMemoryStream* /*TIFStream*/,
                                        const std::string& /*RemoteID*/, int /*ErrorCode*/,
                                        const std::string& /*ErrorMsg*/, int /*Pages*/) {
  KIVO_TRACE("FaxReceivedFax");
}

void TServiceDataModule::FaxProgress(int /*StatusCode*/, const std::string& /*StatusMsg*/,
                                     int /*Page*/, int /*Bytes*/, bool /*Sending*/) {
  KIVO_TRACE("FaxProgress");
}

void TServiceDataModule::FaxGotRemoteID(const std::string& /*RemoteID*/) {
  KIVO_TRACE("FaxGotRemoteID");
}

void TServiceDataModule::FaxGotSessionParams(int /*BitRate*/, int /*VerticalResolution*/) {
  KIVO_TRACE("FaxGotSessionParams");
}

void TServiceDataModule::FaxNewFaxInIncomingQueue() {
  KIVO_TRACE("FaxNewFaxInIncomingQueue");
}

// The controller's fax legs: outgoing faxes fetched, submitted and reported; received faxes
// uploaded and reported; the fax engine's callbacks. The work is TFaxClientRoad's
// (docs/faxlegs.md); these operations hand it the profile and the engine's reports.
#include "faxclient/uFaxNumberToDial.h"
#include "faxclient/uServiceDataModule.h"
#include "foundation/uKIVOLogger.h"

namespace kivo::faxclient {

using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// Turns a null FRoad into an Exception ("The fax legs are not set up"), so every leg and engine
// report below raises, rather than dereferencing null, when it runs before the fax legs are made.
faxclient::TFaxClientRoad& Road(const std::unique_ptr<faxclient::TFaxClientRoad>& road) {
  if (!road) throw Exception("The fax legs are not set up");
  return *road;
}

}  // namespace

void TServiceDataModule::CheckForOutgoing() {
  // FProfile.get() is null before the first successful registration and after a failed one; only a
  // registration tick replaces FProfile, so the legs see one profile for the whole tick.
  Road(FRoad).CheckForOutgoing(FProfile.get());
}

bool TServiceDataModule::ProcessNumberToDial(const std::string& LocalAreaCode,
                                             const std::string& LocalPrefixes,
                                             const std::string& DialSecurityCode,
                                             bool AllPrefixesLocal, bool TenDigitDialing,
                                             std::string& NumToDial) {
  KIVO_TRACE("ProcessNumberToDial");
  // Only traces and forwards to the free function of the same name; the result and NumToDial are
  // that function's.
  return faxclient::ProcessNumberToDial(LocalAreaCode, LocalPrefixes, DialSecurityCode,
                                        AllPrefixesLocal, TenDigitDialing, NumToDial);
}

void TServiceDataModule::CheckOutgoingArchive() {
  Road(FRoad).CheckOutgoingArchive();
}

void TServiceDataModule::CheckOutgoingQueue() {
  Road(FRoad).CheckOutgoingQueue();
}

void TServiceDataModule::CheckForIncoming() {
  Road(FRoad).CheckForIncoming();
}

void TServiceDataModule::ReceiveFaxFromFile(const std::string& FileName,
                                            const std::string& RemoteID) {
  // Reached from the test window on the main thread, not from the tick; it goes through the same
  // Road check and raises if the legs are not made yet.
  Road(FRoad).ReceiveFaxFromFile(FileName, RemoteID);
}

// Only traces; the engine's message is dropped here.
void TServiceDataModule::FaxException(const std::string& /*Msg*/) {
  KIVO_TRACE("FaxException");
}

void TServiceDataModule::FaxStatus(int Page, int Bytes, int /*StatusCode*/,
                                   const std::string& Msg) {
  KIVO_TRACE("FaxStatus");
  // Logs the page, the byte count and the message; the status code is not logged.
  KIVOLog().SendValue("Page", Page);
  KIVOLog().SendValue("Bytes", Bytes);
  KIVOLog().SendValue("Msg", Msg);
}

void TServiceDataModule::FaxSendFax(const std::string& FaxID, int ErrorCode,
                                    const std::string& ErrorMsg, bool Successful) {
  // The engine's send and receive results go to the road, which handles the reporting of the
  // outgoing and received faxes.
  Road(FRoad).FaxSendFax(FaxID, ErrorCode, ErrorMsg, Successful);
}

void TServiceDataModule::FaxReceivedFax(TMemoryStream* TIFStream, const std::string& RemoteID,
                                        int ErrorCode, const std::string& ErrorMsg, int Pages) {
  Road(FRoad).FaxReceivedFax(TIFStream, RemoteID, ErrorCode, ErrorMsg, Pages);
}

void TServiceDataModule::FaxProgress(int StatusCode, const std::string& StatusMsg, int Page,
                                     int Bytes, bool Sending) {
  // Unlike FaxStatus, this logs all five values, the direction flag included.
  KIVO_TRACE("FaxProgress");
  KIVOLog().SendValue("StatusCode", StatusCode);
  KIVOLog().SendValue("StatusMsg", StatusMsg);
  KIVOLog().SendValue("Page", Page);
  KIVOLog().SendValue("Bytes", Bytes);
  KIVOLog().SendValue("Sending", Sending);
}

void TServiceDataModule::FaxGotRemoteID(const std::string& /*RemoteID*/) {
  // These three engine notices are only traced; their arguments are ignored.
  KIVO_TRACE("FaxGotRemoteID");
}

void TServiceDataModule::FaxGotSessionParams(int /*BitRate*/, int /*VerticalResolution*/) {
  KIVO_TRACE("FaxGotSessionParams");
}

void TServiceDataModule::FaxNewFaxInIncomingQueue() {
  KIVO_TRACE("FaxNewFaxInIncomingQueue");
}

}  // namespace kivo::faxclient

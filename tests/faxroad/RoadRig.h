#pragma once
// The fax legs wired as the controller wires them: one message and one TCP channel to the server,
// the fax engine on a spool, the journal in a state folder, and a tick that runs each fax step in
// its own guard. Used in-process by the road tests and by cvfax-roadrun, the process that the
// crash-window tests kill.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/uROTCPChannel.h"
#include "faxclient/uFaxClientRoad.h"
#include "faxengine/uKIVOMSFaxMain.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"
#include "interfaces/FaxClientInterfaces.h"
#include "interfaces/KIVOServerFaxClientLib_Intf.h"
#include "remoting/uROBinMessage.h"
#include "remoting/uROException.h"
#include "remoting/uROProxy.h"

namespace kivo {

namespace roadtest {

inline const std::string kClientID = "FAXCLIENT1";
inline const std::string kPassword = "pa55word";
inline const std::string kDatabase = "PRACTICE";

inline void RegisterUnitsOnce() {
  static const bool done = [] {
    interfaces::RegisterFaxClientInterfaces();
    return true;
  }();
  (void)done;
}

class TRoadRig final : public faxengine::IKIVOFaxStatusCallback {
 public:
  // Adjust changes the road's options after the rig has set its own (a test's clock, say).
  TRoadRig(int tcpPort, const std::filesystem::path& spool, const std::filesystem::path& state,
           const std::function<void(kivo::faxclient::TFaxClientRoadOptions&)>& Adjust = {}) {
    RegisterUnitsOnce();
    channel.SetPort(tcpPort);
    services = std::make_unique<remoting::TRORemoteService>(message, channel);
    platform::TFaxServiceOptions fax;
    fax.SpoolRoot = spool;
    engine = std::make_unique<faxengine::TdatKIVOMSFaxMain>(*this, fax);
    kivo::faxclient::TFaxClientRoadOptions options;
    options.StateDir = state;
    options.TempDir = state / "tmp";
    options.MinFreeBytes = 0;
    options.OnOfferLost = [this] { needToRegister = true; };
    if (Adjust) Adjust(options);
    road = std::make_unique<kivo::faxclient::TFaxClientRoad>(
        kivo::faxclient::TFaxClientServices{
            services->As<interfaces::IFaxClientSvc>(),
            services->As<interfaces::IServerToClientFileTransferQueueSvc>(),
            services->As<interfaces::ITmpFileStorageSvc>()},
        *engine, kClientID, options);
  }
  ~TRoadRig() override {
    road.reset();
    engine.reset();
  }

  bool Register() {
    interfaces::TKIVOFaxClient identity;
    identity.SetFaxClientID(kClientID);
    identity.SetFaxClientPassword(kPassword);
    identity.SetDatabaseName(kDatabase);
    identity.SetComputerName("PC1");
    try {
      profile = services->As<interfaces::IFaxClientRegisterSvc>()->RegisterClient(&identity);
    } catch (const std::exception& e) {
      Errors.push_back(std::string("RegisterClient: ") + e.what());
      profile.reset();
    }
    needToRegister = profile == nullptr;
    return profile != nullptr;
  }

  // One working tick as the controller runs it: every fax step guarded on its own, so that a
  // failing step does not skip the others; a lost session registers again on the next tick.
  void Tick() {
    if (needToRegister) {
      Register();
      return;
    }
    Step("StillAlive", [&] { services->As<interfaces::IFaxClientSvc>()->StillAlive(); });
    if (needToRegister) return;
    Step("CheckForIncoming", [&] { road->CheckForIncoming(); });
    Step("CheckOutgoingArchive", [&] { road->CheckOutgoingArchive(); });
    Step("CheckOutgoingQueue", [&] { road->CheckOutgoingQueue(); });
    Step("CheckForOutgoing", [&] {
      if (!engine->OutgoingInProgress()) road->CheckForOutgoing(profile.get());
    });
  }

  // ---- IKIVOFaxStatusCallback, as the controller passes it on
  void FaxException(const std::string&) override {}
  void FaxStatus(int, int, int, const std::string&) override {}
  void FaxSendFax(const std::string& FaxID, int ErrorCode, const std::string& ErrorMsg,
                  bool Successful) override {
    road->FaxSendFax(FaxID, ErrorCode, ErrorMsg, Successful);
  }
  void FaxReceivedFax(platform::TMemoryStream* TIFStream, const std::string& RemoteID,
                      int ErrorCode, const std::string& ErrorMsg, int Pages) override {
    road->FaxReceivedFax(TIFStream, RemoteID, ErrorCode, ErrorMsg, Pages);
  }
  void FaxProgress(int, const std::string&, int, int, bool) override {}
  void FaxGotRemoteID(const std::string&) override {}
  void FaxGotSessionParams(int, int) override {}
  void FaxNewFaxInIncomingQueue() override {}

  remoting::TROBinMessage message;
  channels::TROTCPChannel channel;
  std::unique_ptr<remoting::TRORemoteService> services;
  std::unique_ptr<faxengine::TdatKIVOMSFaxMain> engine;
  std::unique_ptr<kivo::faxclient::TFaxClientRoad> road;
  std::unique_ptr<interfaces::TKIVOFaxClientProfile> profile;
  bool needToRegister = true;
  std::vector<std::string> Errors;

 private:
  template <class F>
  void Step(const char* name, F&& f) {
    try {
      f();
    } catch (const remoting::EROSessionNotFound& e) {
      needToRegister = true;
      Errors.push_back(std::string(name) + ": " + e.what());
    } catch (const std::exception& e) {
      Errors.push_back(std::string(name) + ": " + e.what());
    }
  }
};

}  // namespace roadtest

}  // namespace kivo

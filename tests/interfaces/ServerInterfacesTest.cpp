// All generated units together: registered in start-up order without conflicts, bound through
// the renamed services the fax client uses, and removed again.
#include "UnitsFixture.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"
#include "interfaces/FaxClientInterfaces.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

class ServerInterfaces : public UnitsTest {};

class TFaxServer final : public IFaxClientSvc {
 public:
  void FaxProgress(const TKIVOFaxProgress*) override {}
  void ReceivedFax(const TKIVOIncomingFax*) override {}
  void SentFax(const TKIVOSentFax*) override {}
  void UnregisterClient() override {}
  std::unique_ptr<TKIVOOutgoingFax> CheckForOutgoing() override { return nullptr; }
  void StillAlive() override { ++alive; }
  int alive = 0;
};

TEST_F(ServerInterfaces, RegisterAllBindRenamesAndUnregister) {
  RegisterFaxClientInterfaces();
  TFaxServer impl;
  TFaxClientSvc_Invoker::Register(server, impl);
  service.As<IFaxClientSvc>()->StillAlive();
  EXPECT_EQ(impl.alive, 1);
  EXPECT_EQ(NamesOf(channel.LastRequest()),
            (TROMessageNames{"KIVOServerFaxClientLib", "FaxClientSvc", "StillAlive"}));
  EXPECT_NE(FindProxyClass(IServerToClientFileTransferQueueSvc::IID), nullptr);

  UnregisterFaxClientInterfaces();
  EXPECT_EQ(FindProxyClass(IFaxClientSvc::IID), nullptr);
  EXPECT_EQ(FindProxyClass(ITmpFileStorageSvc::IID), nullptr);
  // The units this test registered itself stay until its own Finalize.
  EXPECT_NE(FindProxyClass(IKIVOFaxClientSvc::IID), nullptr);
}

}  // namespace

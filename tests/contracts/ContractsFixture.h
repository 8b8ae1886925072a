#pragma once
// The server-contract tests register every server interface unit as at start-up.
#include "../interfaces/InProcessServerFixture.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"
#include "interfaces/FaxClientInterfaces.h"

namespace kivo {

class ContractsTest : public InProcessServerTest {
 protected:
  void RegisterUnits() override { interfaces::RegisterFaxClientInterfaces(); }
  void UnregisterUnits() override { interfaces::UnregisterFaxClientInterfaces(); }
};

}  // namespace kivo

#pragma once
// The server-contract tests register every server interface unit as at start-up.
#include "../interfaces/InProcessServerFixture.h"
#include "interfaces/CVSvrCore_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"
#include "interfaces/ServerInterfaces.h"

class ContractsTest : public InProcessServerTest {
 protected:
  void RegisterUnits() override { RegisterServerInterfaces(); }
  void UnregisterUnits() override { UnregisterServerInterfaces(); }
};

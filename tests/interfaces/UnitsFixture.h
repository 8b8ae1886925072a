#pragma once
// The generated-unit tests register the fax client library and the test-only library.
#include "InProcessServerFixture.h"
#include "interfaces/KIVOServerFaxClientLib_Intf.h"
#include "interfaces/KIVOTestLib_Intf.h"

namespace kivo {

class UnitsTest : public InProcessServerTest {
 protected:
  void RegisterUnits() override {
    interfaces::KIVOServerFaxClientLib_Intf_Initialize();
    interfaces::KIVOTestLib_Intf_Initialize();
  }
  void UnregisterUnits() override {
    interfaces::KIVOTestLib_Intf_Finalize();
    interfaces::KIVOServerFaxClientLib_Intf_Finalize();
  }
};

}  // namespace kivo

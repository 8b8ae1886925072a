#pragma once
// The periphery tests register every unit as the fax client program does at start-up; replies
// are canned (set `canned`), and the requests are read back with channel.LastRequest().
#include <string>

#include "../../interfaces/InProcessServerFixture.h"
#include "interfaces/FaxClientInterfaces.h"
#include "interfaces/KIVOServerAdminLib_Intf.h"
#include "interfaces/KIVOServerAutoUpdateLib_Intf.h"
#include "interfaces/KIVOServerChatLib_Intf.h"
#include "interfaces/KIVOServerFaxClientLib_Intf.h"
#include "interfaces/KIVOServerFeedLib_Intf.h"
#include "interfaces/KIVOServerImportLib_Intf.h"
#include "interfaces/KIVOServerLongProcessQueueLib_Intf.h"
#include "interfaces/KIVOServerObjManLib_Intf.h"
#include "interfaces/KIVOServerSQLDirectLib_Intf.h"
#include "interfaces/KIVOServerWhatsNewLib_Intf.h"
#include "interfaces/KIVOServerWorkflowLib_Intf.h"
#include "interfaces/KIVOUpdateServerSharedLib_Intf.h"
#include "interfaces/ServerInterfaces.h"

class PeripheryTest : public InProcessServerTest {
 protected:
  void RegisterUnits() override { RegisterServerInterfaces(); }
  void UnregisterUnits() override { UnregisterServerInterfaces(); }
};

// Text with its 4-byte count, as the message writes a name or an 8-bit/UTF-8 text.
inline TROBytes Text(const std::string& s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  TROBytes out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The library, service and operation names of a message.
inline TROBytes Names(const std::string& library, const std::string& service,
                      const std::string& operation) {
  return Concat({Text(library), Text(service), Text(operation)});
}

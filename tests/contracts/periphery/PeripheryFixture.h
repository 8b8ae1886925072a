#pragma once
// The periphery tests register every unit as the fax client program does at start-up; replies
// are canned (set `canned`), and the requests are read back with channel.LastRequest().
#include <algorithm>
#include <cstdint>
#include <string>

#include "../../interfaces/InProcessServerFixture.h"
#include "interfaces/CVServerReportLib_Intf.h"
#include "interfaces/CVServerSharedLib_Intf.h"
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

namespace kivo {

class PeripheryTest : public InProcessServerTest {
 protected:
  void RegisterUnits() override { interfaces::RegisterServerInterfaces(); }
  void UnregisterUnits() override { interfaces::UnregisterServerInterfaces(); }
};

// Text with its 4-byte count, as the message writes a name or an 8-bit/UTF-8 text.
inline remoting::TROBytes Text(const std::string& s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  remoting::TROBytes out(4 + s.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(s.begin(), s.end(), out.begin() + 4);
  return out;
}

// UTF-16 text with its 4-byte count of code units (ASCII only, enough for the fixtures).
inline remoting::TROBytes Wide(const std::string& s) {
  remoting::TROBytes out = Text(std::string(s.size(), ' '));
  out.resize(4);
  for (char c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// The library, service and operation names of a message.
inline remoting::TROBytes Names(const std::string& library, const std::string& service,
                                const std::string& operation) {
  return Concat({Text(library), Text(service), Text(operation)});
}

inline remoting::TROBytes Names(const remoting::TROMessageNames& names) {
  return Names(names.Library, names.Interface, names.Operation);
}

// A reply to a call of the given names: the result and out values as given.
inline remoting::TROBytes Reply(const remoting::TROMessageNames& names,
                                const remoting::TROBytes& body) {
  return Concat({Header(0), Names(names), body});
}

// An exception reply: class name and message, then the exception's fields.
inline remoting::TROBytes ExceptionReply(const remoting::TROMessageNames& names,
                                         const std::string& cls, const std::string& message,
                                         const remoting::TROBytes& fields = {}) {
  return Concat({Header(1), Names(names), Text(cls), Text(message), fields});
}

}  // namespace kivo

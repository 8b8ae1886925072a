// The first byte picks what the rest is fed to. Only the errors the wire format specifies may
// come out (EROStreamError, remote exceptions re-created from an exception reply); anything else
// escapes and counts as a crash, as do leaks and sanitizer findings. Decoded values must encode
// to bytes that decode to the same encoding again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "interfaces/KIVOServerFaxClientLib_Intf.h"
#include "remoting/uROEvents.h"
#include "remoting/uROServer.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

// Answers every call with an empty object or nothing. RegisterClient copies the computer name into
// the station ID only when a client is given.
class TFaxServer final : public IKIVOFaxClientSvc, public IKIVOFaxClientRegisterSvc {
 public:
  void FaxProgress(const TKIVOFaxProgress*) override {}
  void ReceivedFax(const TKIVOIncomingFax*) override {}
  void SentFax(const TKIVOSentFax*) override {}
  void UnregisterClient() override {}
  std::unique_ptr<TKIVOOutgoingFax> CheckForOutgoing() override {
    return std::make_unique<TKIVOOutgoingFax>();
  }
  void StillAlive() override {}
  std::unique_ptr<TKIVOFaxClientProfile> RegisterClient(const TKIVOFaxClient* c) override {
    auto p = std::make_unique<TKIVOFaxClientProfile>();
    if (c) p->SetStationID(c->ComputerName());
    return p;
  }
};

// Event handlers with empty bodies, so dispatching decodes events without side effects.
class THandler final : public IKIVOFaxClientEvt, public IKIVOAllFaxEvt {
 public:
  void SendFax(const TKIVOOutgoingFax*) override {}
  void CancelFax(const std::string&) override {}
  void FaxProgress(const TKIVOFaxProgress*) override {}
  void SentFax(const TKIVOSentFax*) override {}
};

// Every reader, the server and the dispatcher here cap messages at 1 << 20 bytes.
TROReaderLimits Limits() {
  TROReaderLimits l;
  l.MaxMessageSize = 1 << 20;
  return l;
}

// Writes A, B and C in that fixed order with their type info; Body reads them back in the same
// order.
TROBytes Encode(const TROComplexType* a, const TROComplexType* b, const TROArray* c) {
  TROBytes out;
  TROBinaryWriter w(out);
  w.WriteStruct("A", a, TKIVOOutgoingFax::ClassInfo);
  w.WriteStruct("B", b, TKIVOFaxProgress::ClassInfo);
  w.WriteArray("C", c, TKIVOFaxInterestedUserIDs::ClassInfo);
  return out;
}

// Decodes, encodes, decodes that encoding and encodes again; the two encodings must match byte for
// byte, while the input itself may differ from them.
void Body(std::span<const std::uint8_t> data) {
  TROBinaryReader r(data, Limits());
  auto a = r.ReadStructAs<TKIVOOutgoingFax>("A");
  auto b = r.ReadStructAs<TKIVOFaxProgress>("B");
  auto c = r.ReadArrayAs<TKIVOFaxInterestedUserIDs>("C");
  const TROBytes once = Encode(a.get(), b.get(), c.get());
  TROBinaryReader again(once, Limits());
  auto a2 = again.ReadStructAs<TKIVOOutgoingFax>("A");
  auto b2 = again.ReadStructAs<TKIVOFaxProgress>("B");
  auto c2 = again.ReadArrayAs<TKIVOFaxInterestedUserIDs>("C");
  if (Encode(a2.get(), b2.get(), c2.get()) != once) std::abort();
}

// An exception reply is raised as the re-created remote exception; any other reply must carry a
// profile named "Result".
void Reply(std::span<const std::uint8_t> data) {
  TRODecodedMessage m = DecodeMessage(data, Limits());
  TROBinaryReader r(m.Body, Limits());
  if (m.Type == TROMessageType::Exception) RaiseServerException(r);
  auto profile = r.ReadStructAs<TKIVOFaxClientProfile>("Result");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TFaxServer impl;
  // Built once per process; interface registration runs before the invokers are registered.
  static TROServer* server = [] {
    KIVOServerFaxClientLib_Intf_Initialize();
    auto* s = new TROServer;
    s->Limits = Limits();
    TKIVOFaxClientSvc_Invoker::Register(*s, impl);
    TKIVOFaxClientRegisterSvc_Invoker::Register(*s, impl);
    return s;
  }();
  static THandler handler;
  static TROEventDispatcher* events = [] {
    auto* d = new TROEventDispatcher;
    d->RegisterEventHandler(IKIVOFaxClientEvt::IID, handler);
    d->RegisterEventHandler(IKIVOAllFaxEvt::IID, handler);
    return d;
  }();
  // Empty input has no selector byte.
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  // Only these two error types are caught; any other exception escapes and counts as a crash.
  try {
    // For example, a first byte of 6 gives 6 % 4 = 2, which feeds the rest to HandleMessage.
    switch (data[0] % 4) {
      case 0:
        Body(rest);
        break;
      case 1:
        Reply(rest);
        break;
      case 2:
        server->HandleMessage(rest);  // never throws: errors become exception replies
        break;
      case 3:
        events->Dispatch(rest, Limits());
        break;
    }
  } catch (const EROStreamError&) {
  } catch (const EROException&) {  // re-created server exceptions
  }
  return 0;
}

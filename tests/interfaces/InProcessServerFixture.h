#pragma once
// Shared set-up of the tests of generated units: a server with the runtime's dispatch, an
// in-process channel to it, and a client message with a fixed client ID, so that whole messages
// can be written by hand. Each suite says which units it registers.
#include <gtest/gtest.h>

#include "../remoting/HexFixture.h"
#include "remoting/uROBinMessage.h"
#include "remoting/uROInProcessChannel.h"
#include "remoting/uROProxy.h"
#include "remoting/uRORegistry.h"
#include "remoting/uROServer.h"
#include "remoting/uROTypes.h"

namespace kivo {

inline const remoting::TROGuid kClient =
    *remoting::TROGuid::FromString("{00112233-4455-6677-8899-AABBCCDDEEFF}");

// Header of a message of kClient: type 00 request or reply, 01 exception reply, 02 event.
inline remoting::TROBytes Header(std::uint8_t type) {
  return Concat({Fx(R"("RO107" 00)"), remoting::TROBytes{type},
                 Fx("000000 0000 33221100 5544 7766 8899aabbccddeeff")});
}

// The bytes after the header and the three names of a message.
inline remoting::TROBytes BodyOf(const remoting::TROBytes& message) {
  remoting::TRODecodedMessage m = remoting::DecodeMessage(message);
  return remoting::TROBytes(m.Body.begin(), m.Body.end());
}

inline remoting::TROMessageNames NamesOf(const remoting::TROBytes& message) {
  return remoting::DecodeMessage(message).Names;
}

class InProcessServerTest : public ::testing::Test {
 protected:
  virtual void RegisterUnits() = 0;
  virtual void UnregisterUnits() = 0;
  void SetUp() override {
    RegisterUnits();
    message.SetClientID(kClient);
  }
  void TearDown() override { UnregisterUnits(); }

  // Replies come from `server`, or from `canned` when it is set.
  remoting::TROServer server;
  remoting::TROBytes canned;
  remoting::TROInProcessChannel channel{[this](std::span<const std::uint8_t> request) {
    return canned.empty() ? server.HandleMessage(request) : canned;
  }};
  remoting::TROBinMessage message;
  remoting::TRORemoteService service{message, channel};
};

}  // namespace kivo

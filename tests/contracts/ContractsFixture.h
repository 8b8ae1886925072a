#pragma once
// Shared set-up of the server-contract tests: every server interface unit registered as at
// start-up, a server with the runtime's dispatch and an in-process channel to it, and a client
// message with a fixed client ID so that whole messages can be written by hand.
#include <gtest/gtest.h>

#include "../remoting/HexFixture.h"
#include "CVSvrCore_Intf.h"
#include "CVSvrDocMan_Intf.h"
#include "ServerInterfaces.h"
#include "uROInProcessChannel.h"

inline const TROGuid kClient = *TROGuid::FromString("{00112233-4455-6677-8899-AABBCCDDEEFF}");

// Header of a message of kClient: type 00 request or reply, 01 exception reply, 02 event.
inline TROBytes Header(std::uint8_t type) {
  return Concat(
      {Fx(R"("RO107" 00)"), TROBytes{type}, Fx("000000 0000 33221100 5544 7766 8899aabbccddeeff")});
}

inline TROMessageNames NamesOf(const TROBytes& message) {
  return DecodeMessage(message).Names;
}

inline TROBytes BodyOf(const TROBytes& message) {
  TRODecodedMessage m = DecodeMessage(message);
  return TROBytes(m.Body.begin(), m.Body.end());
}

class ContractsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterServerInterfaces();
    message.SetClientID(kClient);
  }
  void TearDown() override { UnregisterServerInterfaces(); }

  // Replies come from `server`, or from `canned` when it is set.
  TROServer server;
  TROBytes canned;
  TROInProcessChannel channel{[this](std::span<const std::uint8_t> request) {
    return canned.empty() ? server.HandleMessage(request) : canned;
  }};
  TROBinMessage message;
  TRORemoteService service{message, channel};
};

/*
 * Shared helpers for the integration tests, which build a client wired like the fax controller and
 * point it at a server on loopback. Kind selects the transport, and Client builds one channel of
 * that kind for the given port. When there is a passphrase, Client wraps that channel in an AES
 * envelope, then layers one remote service over the shared binary message and channel.
 * RegisterUnitsOnce must run before any proxy is made, so each Client constructor calls it first.
 * Register then identifies the client to the server. ChangeCounter and EventCapture are sinks that
 * tests hand to the event machinery to observe what arrives.
 */
#pragma once
// The fax client's side of the wire as the controller sets it up (one message, one channel, the
// remote services, the event receiver), against the stand-in server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "channels/uROEventReceiver.h"
#include "channels/uROHTTPChannel.h"
#include "channels/uROSuperTCPChannel.h"
#include "channels/uROTCPChannel.h"
#include "common/MainThreadQueue.h"
#include "faxserver/uFaxServer.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"
#include "interfaces/FaxClientInterfaces.h"
#include "interfaces/KIVOServerFaxClientLib_Intf.h"
#include "interfaces/KIVOServerSharedLib_Intf.h"
#include "remoting/uROEvents.h"
#include "remoting/uROProxy.h"

namespace kivo {

namespace integration {

enum class Kind { HTTP, TCP, SuperTCP };
inline const char* Name(Kind k) {
  // Any value other than HTTP or TCP prints as "SuperTCP".
  return k == Kind::HTTP ? "HTTP" : k == Kind::TCP ? "TCP" : "SuperTCP";
}

// Register's defaults use these credentials, and the server tests write the same three values into
// the server's clients file, so registration matches unless a test passes others.
inline const std::string kClientID = "FAXCLIENT1";
inline const std::string kPassword = "pa55word";
inline const std::string kDatabase = "PRACTICE";

// An event handler of the fax client's sink that counts configuration changes.
class ChangeCounter final : public interfaces::IFaxClientEvt {
 public:
  void SendFax(const interfaces::TFax*) override {}
  void ConfigurationChanged() override { ++changes; }
  std::atomic<int> changes{0};
};

// An event repository that keeps the last event message the server stored.
class EventCapture final : public remoting::IROEventRepository {
 public:
  void StoreEventData(const remoting::TROGuid&, remoting::TROBytes message, const std::string&,
                      bool, bool) override {
    // Only the most recent message is kept, and each store replaces the previous one.
    last = std::move(message);
  }
  remoting::TROBytes last;
};

using testsupport::MainThreadQueue;

inline void RegisterUnitsOnce() {
  // A function-local static initializer runs exactly once per process, even if the first calls
  // race, so the interfaces are registered a single time.
  static const bool done = [] {
    interfaces::RegisterFaxClientInterfaces();
    return true;
  }();
  (void)done;
}

// A client wired like the controller: one message and one channel for every service.
struct Client {
  // Delegates to the port constructor, taking the port from the server accessor that matches the
  // transport.
  Client(Kind kind, const kivo::faxserver::TFaxServer& server, const std::string& passphrase)
      : Client(kind,
               kind == Kind::HTTP  ? server.HTTPPort()
               : kind == Kind::TCP ? server.TCPPort()
                                   : server.SuperTCPPort(),
               passphrase) {}

  Client(Kind kind, int port, const std::string& passphrase)
      : envelope("CorvantaStrongEncryption", passphrase.empty() ? "unused" : passphrase) {
    RegisterUnitsOnce();
    switch (kind) {
      case Kind::HTTP: {
        auto c = std::make_unique<channels::TROHTTPChannel>();
        // HTTP is addressed by a full URL ending in /BIN, while the TCP kinds take only a port.
        c->SetTargetURL("http://127.0.0.1:" + std::to_string(port) + "/BIN");
        channel = std::move(c);
        break;
      }
      case Kind::TCP: {
        auto c = std::make_unique<channels::TROTCPChannel>();
        c->SetPort(port);
        channel = std::move(c);
        break;
      }
      case Kind::SuperTCP: {
        auto c = std::make_unique<channels::TROSuperTCPChannel>();
        c->SetPort(port);
        channel = std::move(c);
        break;
      }
    }
    if (!passphrase.empty()) channel->SetEnvelope(&envelope);
    // The service is built from references to the message and the channel, so both must already
    // exist and must outlive it.
    services = std::make_unique<remoting::TRORemoteService>(message, *channel);
  }

  // The password and client ID can be overridden so a test can present a wrong password or an
  // unknown client.
  std::unique_ptr<interfaces::TKIVOFaxClientProfile> Register(
      const std::string& password = kPassword, const std::string& faxClientID = kClientID) {
    interfaces::TKIVOFaxClient identity;
    identity.SetFaxClientID(faxClientID);
    identity.SetFaxClientPassword(password);
    identity.SetDatabaseName(kDatabase);
    identity.SetComputerName("PC1");
    return services->As<interfaces::IFaxClientRegisterSvc>()->RegisterClient(&identity);
  }

  // Members initialize in declaration order, so envelope and message exist before channel and
  // services use them. They are destroyed in reverse, so services goes first.
  channels::TROAESEncryptionEnvelope envelope;
  remoting::TROBinMessage message;
  std::unique_ptr<channels::TROTransportChannel> channel;
  std::unique_ptr<remoting::TRORemoteService> services;
};

}  // namespace integration

}  // namespace kivo

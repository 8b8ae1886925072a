#pragma once
// The client side of a call: TROProxy, the base of every generated proxy, with the call sequence
// each operation follows, and TRORemoteService, which binds a service interface to the proxy
// class registered for it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remoting/uROBinMessage.h"
#include "remoting/uRORegistry.h"
#include "remoting/uROTransport.h"

namespace kivo::remoting {

class TROProxy {
 public:
  // Message and Channel are borrowed and must outlive the proxy. An empty InterfaceName makes
  // the proxy send its DefaultInterfaceName.
  TROProxy(TROBinMessage& Message, IROTransportChannel& Channel, std::string InterfaceName = {})
      : message_(Message), channel_(Channel), interfaceName_(std::move(InterfaceName)) {}
  virtual ~TROProxy() = default;
  TROProxy(const TROProxy&) = delete;
  TROProxy& operator=(const TROProxy&) = delete;

  // The service-name literal; every generated proxy overrides it.
  virtual std::string_view DefaultInterfaceName() const = 0;
  std::string_view InterfaceName() const {
    return interfaceName_.empty() ? DefaultInterfaceName() : std::string_view(interfaceName_);
  }

 protected:
  // One call: a request with the declaring library's literal, the proxy's interface name and
  // the operation name; its body is written through Request(), then Dispatch() sends it and
  // decodes the reply (raising a server exception), and Reply() reads the result and the out
  // parameters. Each call has its own buffers, so a failed call leaves the proxy usable.
  class TCall {
   public:
    TCall(TROProxy& Proxy, std::string_view Library, std::string_view Operation);
    TROSerializer& Request() { return builder_.Body(); }
    void Dispatch();
    TROSerializer& Reply() { return *reader_; }

   private:
    TROProxy& proxy_;
    TROMessageNames names_;
    TROMessageBuilder builder_;
    TROBytes reply_;
    TRODecodedMessage decoded_;
    std::optional<TROBinaryReader> reader_;
  };

 private:
  TROBinMessage& message_;
  IROTransportChannel& channel_;
  std::string interfaceName_;
};

// Binds service interfaces: As<I>() makes a new proxy of the class registered for I's GUID over
// this component's message and channel (both borrowed; they must outlive every proxy made).
class TRORemoteService {
 public:
  TRORemoteService(TROBinMessage& Message, IROTransportChannel& Channel)
      : message_(Message), channel_(Channel) {}

  // Throws EROInterfaceNotSupported when no proxy class is registered for I.
  template <class I>
  std::shared_ptr<I> As() const {
    TROProxyFactory factory = FindProxyClass(I::IID);
    if (!factory) throw EROInterfaceNotSupported();
    std::shared_ptr<TROProxy> proxy = factory(message_, channel_);
    auto* intf = dynamic_cast<I*>(proxy.get());
    if (!intf) throw EROInterfaceNotSupported();
    return std::shared_ptr<I>(proxy, intf);
  }

  TROBinMessage& Message() const { return message_; }
  IROTransportChannel& Channel() const { return channel_; }

 private:
  TROBinMessage& message_;
  IROTransportChannel& channel_;
};

}  // namespace kivo::remoting

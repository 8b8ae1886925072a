#pragma once
// The server side of the runtime: decodes a request, runs the handler registered for its
// library, service and operation, and encodes the reply or the exception reply. The stand-in
// server and the tests use it; generated units register typed handlers through their service
// invokers (T<Service>_Invoker::Register).
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <tuple>

#include "remoting/uROBinMessage.h"

namespace kivo::remoting {

// What a handler may want to know of the call it runs in.
struct TROCallContext {
  TROGuid ClientID;
  TROMessageNames Names;
};

class TROServer {
 public:
  // Reads the in parameters from Request and writes the result and out parameters to Reply.
  // Throwing makes the reply an exception reply.
  using THandler = std::function<void(TROSerializer& Request, TROSerializer& Reply)>;

  // A later registration of the same names replaces the earlier one.
  void AddOperation(std::string_view Library, std::string_view Service, std::string_view Operation,
                    THandler Handler);
  void RemoveService(std::string_view Service);

  // One request message in, one reply message out; never throws for a bad request (the reply is
  // then an exception reply). Safe to call from several threads at once.
  TROBytes HandleMessage(std::span<const std::uint8_t> Request);

  // The call the current thread is handling, for use inside a handler; nullptr outside.
  static const TROCallContext* CurrentCall();

  TROReaderLimits Limits;

 private:
  using TKey = std::tuple<std::string, std::string, std::string>;
  std::mutex mutex_;
  std::map<TKey, std::shared_ptr<THandler>> handlers_;
};

}  // namespace kivo::remoting

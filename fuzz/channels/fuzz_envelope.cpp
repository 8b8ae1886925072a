// Hostile bytes against the AES envelope on both sides: opening must either succeed or fail with
// EROEnvelopeError; a server with a passphrase must refuse what it cannot open without calling
// its handler; sealing and opening round-trips.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "channels/uROServerEndpoint.h"
#include "channels/uROTransportChannel.h"

using namespace kivo;
using namespace kivo::channels;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TROAESEncryptionEnvelope envelope("CorvantaStrongEncryption", "fuzz passphrase");
  static bool handlerCalled = false;
  static TROServerEndpoint server([](const TROServerRequest& r) {
    handlerCalled = true;
    TROServerReply reply;
    reply.message = r.message;
    return reply;
  });
  static const bool configured = [] {
    server.SetEnvelope("CorvantaStrongEncryption", "another passphrase");
    return true;
  }();
  (void)configured;

  // A fresh replay memory per input: one that grew with every input would make each run look
  // like a leak to the fuzzer, which then scans the heap after every input.
  envelope.SetReplayMemory(std::make_shared<TROReplayMemory>());

  const std::string input(reinterpret_cast<const char*>(data), size);
  try {
    envelope.Unwrap(input);
  } catch (const EROEnvelopeError&) {
  }
  try {
    kivo::channels::OpenReply(envelope, input);
  } catch (const EROEnvelopeError&) {
  }

  // Sealed under another passphrase or not at all: refused, never handled.
  handlerCalled = false;
  TROServerRequest request;
  request.message = input;
  const TROServerReply reply = server.Process(request);
  if (handlerCalled && !envelope.IsEnveloped(input)) std::abort();
  if (!handlerCalled && !kivo::channels::LooksLikePlainMessage(reply.message)) std::abort();

  if (envelope.Unwrap(envelope.Wrap(input)) != input) std::abort();
  return 0;
}

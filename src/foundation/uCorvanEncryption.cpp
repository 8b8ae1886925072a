/*
 * Implements TCorvanEncryption: each call derives the key as the MD5 of the key text (the default
 * when empty), and encryption chains with two timer readings as its first block, then
 * Base64-encodes. Decryption decodes, then reverses the chaining.
 */
#include "foundation/uCorvanEncryption.h"

#include <time.h>

#include "foundation/uCorvanCipher.h"
#include "foundation/uKIVOLogger.h"

namespace kivo::foundation {

namespace {

std::uint32_t MillisecondTimer() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Truncation to 32 bits wraps about every 49.7 days.
  return static_cast<std::uint32_t>(std::uint64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

}  // namespace

TCorvanEncryption::TCorvanEncryption(TTimerReading Timer, std::string DefaultKeyText)
    : FTimer(Timer ? std::move(Timer) : MillisecondTimer), FDefaultKey(std::move(DefaultKeyText)) {}

std::string TCorvanEncryption::EffectiveKey(const std::string& Key) const {
  return Key.empty() ? FDefaultKey : Key;
}

std::string TCorvanEncryption::EncryptString(const std::string& SomeStr, const std::string& Key) {
  // Nothing is cached: the key is set up anew for every call, so one object serves all threads.
  const foundation::TBlowfishVariant cipher(foundation::MD5Digest(EffectiveKey(Key)));
  // The two readings are taken in this order; with the system timer they usually differ by at most
  // one.
  const std::uint32_t first = FTimer();
  const std::uint32_t second = FTimer();
  return foundation::Base64Encode(foundation::EncryptCBC(cipher, SomeStr, first, second));
}

std::string TCorvanEncryption::DecryptString(const std::string& SomeStr, const std::string& Key) {
  // Decoding runs first, so a bad character fails before any key setup.
  const std::string data = foundation::Base64Decode(SomeStr);
  const foundation::TBlowfishVariant cipher(foundation::MD5Digest(EffectiveKey(Key)));
  return foundation::DecryptCBC(cipher, data);
}

}  // namespace kivo::foundation

#pragma once
// The string encryption of the system: Base64 of a Blowfish variant in CBC chaining with an
// MD5-derived key, a first block made from the millisecond timer and a counted last block.
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/uKIVOEncryption.h"

namespace kivo::foundation {

class TCorvanEncryption final : public IKIVOEncryption {
 public:
  // One reading of the millisecond timer; called twice per encryption.
  using TTimerReading = std::function<std::uint32_t()>;
  // The key text used when a caller passes an empty key, unless the program sets another from
  // its settings.
  static constexpr const char* kDefaultKeyText = "qmv8r3pzc7ux9Wna6gy2bo";

  // The system's millisecond timer (monotonic milliseconds, cut to 32 bits) unless a reading is
  // given; tests give one to make texts reproducible.
  explicit TCorvanEncryption(TTimerReading Timer = {},
                             std::string DefaultKeyText = kDefaultKeyText);

  std::string DefaultKey() override { return FDefaultKey; }
  std::string EncryptString(const std::string& SomeStr, const std::string& Key) override;
  std::string DecryptString(const std::string& SomeStr, const std::string& Key) override;

 private:
  std::string EffectiveKey(const std::string& Key) const;
  TTimerReading FTimer;
  std::string FDefaultKey;
};

}  // namespace kivo::foundation

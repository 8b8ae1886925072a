#pragma once
// The AES envelope: seals a whole message under a passphrase and opens it again.
//
// Layout of an enveloped message (docs/wire.md, "Channels"):
//   marker text | 12-byte random IV | AES-256-GCM ciphertext of the message | 16-byte tag
// The key is PBKDF2-HMAC-SHA256 of the passphrase with a fixed salt and iteration count, derived
// once when the passphrase is set. The marker is authenticated as additional data, so a message
// sealed under another marker, another passphrase or damaged anywhere fails to open with
// EROEnvelopeError and never yields garbled bytes.
//
// Wrap and Unwrap may be called from several threads at once; setting the marker or the
// passphrase must not overlap them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "channels/uROChannelTypes.h"

class TROAESEncryptionEnvelope final {
 public:
  static constexpr std::size_t kIVSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr int kIterations = 100000;
  static constexpr std::string_view kSalt = "CVFax.AESEnvelope.v1";

  TROAESEncryptionEnvelope() = default;
  TROAESEncryptionEnvelope(std::string marker, std::string_view password);
  ~TROAESEncryptionEnvelope();
  TROAESEncryptionEnvelope(const TROAESEncryptionEnvelope&) = delete;
  TROAESEncryptionEnvelope& operator=(const TROAESEncryptionEnvelope&) = delete;

  // The text that opens every enveloped message; "AES" until set.
  const std::string& EnvelopeMarker() const { return marker_; }
  void SetEnvelopeMarker(std::string marker);

  // The passphrase is kept only as the derived key; an empty passphrase clears it.
  void SetPassword(std::string_view password);
  bool HasPassword() const { return hasKey_; }

  // Seals a message. Fails with Exception when no passphrase is set.
  std::string Wrap(std::string_view message) const;

  // Opens a sealed message; EROEnvelopeError when it is not enveloped under this marker, when the
  // passphrase differs or when any byte was changed or cut off.
  std::string Unwrap(std::string_view enveloped) const;

  // True when the bytes start with this envelope's marker.
  bool IsEnveloped(std::string_view message) const noexcept;

 private:
  std::string marker_ = "AES";
  std::array<std::uint8_t, 32> key_{};
  bool hasKey_ = false;
};

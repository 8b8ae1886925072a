#pragma once
// The AES envelope: seals a whole message under a passphrase and opens it again, once.
//
// Layout of an enveloped message (docs/wire.md, "Channels"):
//   marker text | version 0x02 | 12-byte random IV |
//   AES-256-GCM ciphertext of (8-byte time stamp | 16-byte random nonce | message) | 16-byte tag
// The key is PBKDF2-HMAC-SHA256 of the passphrase with a fixed salt and iteration count, derived
// once when the passphrase is set. The marker and version are authenticated as additional data,
// so a message sealed under another marker, another passphrase or damaged anywhere fails to open
// with EROEnvelopeError and never yields garbled bytes.
//
// Replays: the time stamp (milliseconds since 1970, UTC) and nonce are inside the authenticated
// part. A message whose stamp is further than the replay window from this end's clock is refused
// as a clock difference (the text starts with kClockRefusal and gives the difference and the
// limit), and one whose nonce was seen within the window as a replay; the replay memory
// (uROReplayMemory.h) says what is remembered and for how long. A message in the old form (no
// version, stamp or nonce) is refused with an error that says so.
//
// Wrap and Unwrap may be called from several threads at once; setting the marker, the
// passphrase, the window or the clock must not overlap them.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "channels/uROChannelTypes.h"
#include "channels/uROReplayMemory.h"

namespace kivo::channels {

class TROAESEncryptionEnvelope final {
 public:
  static constexpr std::uint8_t kVersion = 2;
  static constexpr std::size_t kIVSize = 12;
  static constexpr std::size_t kStampSize = 8;
  static constexpr std::size_t kNonceSize = 16;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::chrono::seconds kDefaultReplayWindow{300};
  using TIV = std::array<std::uint8_t, kIVSize>;
  using TNonce = TROReplayMemory::TNonce;
  // How the refusal of a message stamped outside the window begins, on either end.
  static constexpr std::string_view kClockRefusal = "The clocks differ";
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

  // What sealing adds to a message.
  std::size_t Overhead() const {
    return marker_.size() + 1 + kIVSize + kStampSize + kNonceSize + kTagSize;
  }

  // How far a message's time stamp may be from this end's clock, either way.
  void SetReplayWindow(std::chrono::seconds window) { window_ = window; }
  std::chrono::seconds ReplayWindow() const { return window_; }
  // The clock, in milliseconds since 1970 (UTC); for tests. Empty: the system clock.
  void SetClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }
  // What this envelope remembers of the messages it opened; a fresh one forgets everything (a
  // server keeps its own in a file across restarts, TROReplayMemory::KeepIn).
  TROReplayMemory& ReplayMemory() const { return *replay_; }
  void SetReplayMemory(std::shared_ptr<TROReplayMemory> memory) { replay_ = std::move(memory); }
  // Keeps the replay memory in this file across restarts (TROReplayMemory::KeepIn, at this
  // envelope's clock and window).
  void KeepReplayMemoryIn(const std::filesystem::path& file) const;

  // Seals a message with a fresh IV, nonce and the time now. Fails with Exception when no
  // passphrase is set.
  std::string Wrap(std::string_view message) const;
  // Seals with the given IV, nonce and time stamp: for fixtures only.
  std::string WrapWith(std::string_view message, std::int64_t stampMs, const TIV& iv,
                       const TNonce& nonce) const;

  // Opens a sealed message; EROEnvelopeError when it is not enveloped under this marker, when the
  // passphrase differs, when any byte was changed or cut off, when it is in the old form, and when
  // it is outside the replay window or was opened before.
  std::string Unwrap(std::string_view enveloped) const;

  // True when the bytes start with this envelope's marker.
  bool IsEnveloped(std::string_view message) const noexcept;

 private:
  bool Open(std::string_view aad, const char* iv, const char* body, std::size_t bodySize,
            const char* tag, std::string& out) const;
  bool OpensAsOldForm(std::string_view enveloped) const;
  std::int64_t NowMs() const;
  void CheckFresh(std::int64_t stampMs, const TNonce& nonce) const;

  std::string marker_ = "AES";
  std::array<std::uint8_t, 32> key_{};
  bool hasKey_ = false;
  std::chrono::seconds window_ = kDefaultReplayWindow;
  std::function<std::int64_t()> clock_;
  std::shared_ptr<TROReplayMemory> replay_ = std::make_shared<TROReplayMemory>();
};

}  // namespace kivo::channels

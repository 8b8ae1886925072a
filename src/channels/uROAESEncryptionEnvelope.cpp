/*
 * Seals messages with AES-256-GCM under a key derived from a passphrase by PBKDF2-HMAC-SHA256, and
 * opens them again with a freshness and replay check. Wrap lays out marker, version byte, IV, the
 * ciphertext of (little-endian millisecond stamp, nonce, message), then the tag. The marker and
 * version byte are authenticated as additional data. Unwrap checks the marker, opens the current
 * form, checks the stamp against the clock window and passes stamp and nonce to the replay memory.
 * Failing that, it tells the old form, truncation and a wrong key apart for its error text. A
 * non-empty passphrase must be set before Wrap or Unwrap.
 */
#include "channels/uROAESEncryptionEnvelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace kivo::channels {

using namespace kivo::platform;

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP_CIPHER_CTX_new returns null when allocation fails. The unique_ptr frees the context on every
// path, including throws.
CipherCtx NewCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw Exception("AES envelope: out of memory for the cipher");
  return ctx;
}

// OpenSSL takes unsigned char buffers; these only reinterpret the pointer.
const unsigned char* U(const char* p) {
  return reinterpret_cast<const unsigned char*>(p);
}
unsigned char* U(char* p) {
  return reinterpret_cast<unsigned char*>(p);
}

}  // namespace

TROAESEncryptionEnvelope::TROAESEncryptionEnvelope(std::string marker, std::string_view password) {
  SetEnvelopeMarker(std::move(marker));
  SetPassword(password);
}

TROAESEncryptionEnvelope::~TROAESEncryptionEnvelope() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

void TROAESEncryptionEnvelope::SetEnvelopeMarker(std::string marker) {
  if (marker.empty()) throw Exception("AES envelope: the marker must not be empty");
  marker_ = std::move(marker);
}

void TROAESEncryptionEnvelope::SetPassword(std::string_view password) {
  // The old key is wiped and hasKey_ cleared first, so an empty password or a failed derivation
  // leaves no key, and Wrap and Unwrap then throw.
  OPENSSL_cleanse(key_.data(), key_.size());
  hasKey_ = false;
  if (password.empty()) return;
  // The salt and iteration count are fixed, so the same passphrase always derives the same key at
  // both ends.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U(kSalt.data()),
                        static_cast<int>(kSalt.size()), kIterations, EVP_sha256(),
                        static_cast<int>(key_.size()), key_.data()) != 1)
    throw Exception("AES envelope: key derivation failed");
  hasKey_ = true;
}

bool TROAESEncryptionEnvelope::IsEnveloped(std::string_view message) const noexcept {
  // substr clamps, so a message shorter than the marker compares unequal instead of throwing.
  return message.substr(0, marker_.size()) == marker_;
}

std::string TROAESEncryptionEnvelope::Wrap(std::string_view message) const {
  TIV iv;
  TNonce nonce;
  // Each message gets a fresh random IV and nonce. WrapWith takes them explicitly, so a caller can
  // supply its own.
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1 ||
      RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    throw Exception("AES envelope: no random bytes");
  return WrapWith(message, NowMs(), iv, nonce);
}

std::string TROAESEncryptionEnvelope::WrapWith(std::string_view message, std::int64_t stampMs,
                                               const TIV& ivBytes, const TNonce& nonce) const {
  if (!hasKey_) throw Exception("AES envelope: no passphrase set");
  // Bounds the message so the int casts of the lengths passed to OpenSSL below stay in range.
  if (message.size() > static_cast<std::size_t>(INT32_MAX) - 128)
    throw Exception("AES envelope: message too large");
  // The plain part: time stamp, nonce, message.
  std::array<char, kStampSize + kNonceSize> prefix;
  const auto stamp = static_cast<std::uint64_t>(stampMs);
  // Little-endian: byte i holds bits 8i to 8i+7, so stamp 0x0102 gives prefix bytes 02 01 00 and
  // so on.
  for (std::size_t i = 0; i < kStampSize; ++i)
    prefix[i] = static_cast<char>((stamp >> (8 * i)) & 0xFF);
  std::copy(nonce.begin(), nonce.end(), prefix.begin() + kStampSize);

  std::string out;
  // The body starts after the marker, version byte and IV, and the tag fills the last kTagSize
  // bytes after bodySize body bytes.
  out.resize(Overhead() + message.size());
  std::copy(marker_.begin(), marker_.end(), out.data());
  out[marker_.size()] = static_cast<char>(kVersion);
  char* iv = out.data() + marker_.size() + 1;
  std::copy(ivBytes.begin(), ivBytes.end(), iv);
  char* body = iv + kIVSize;
  const std::size_t bodySize = prefix.size() + message.size();

  CipherCtx ctx = NewCtx();
  int len = 0, len2 = 0, len3 = 0;
  // The IV length must be set before the key and IV are given. The first update, with null output,
  // feeds marker and version byte as additional data, so changing either makes the tag fail.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIVSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), U(iv)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(out.data()),
                              static_cast<int>(marker_.size() + 1)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), U(body), &len, U(prefix.data()),
                              static_cast<int>(prefix.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), U(body) + len, &len2, U(message.data()),
                              static_cast<int>(message.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), U(body) + len + len2, &len3) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + bodySize) == 1;
  if (!ok) throw Exception("AES envelope: encryption failed");
  return out;
}

bool TROAESEncryptionEnvelope::Open(std::string_view aad, const char* iv, const char* body,
                                    std::size_t bodySize, const char* tagBytes,
                                    std::string& out) const {
  std::array<char, kTagSize> tag;
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so the tag is passed from a local copy.
  std::copy_n(tagBytes, kTagSize, tag.begin());
  out.assign(bodySize, '\0');
  CipherCtx ctx = NewCtx();
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIVSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), U(iv)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad.data()), static_cast<int>(aad.size())) ==
          1 &&
      EVP_DecryptUpdate(ctx.get(), U(out.data()), &len, U(body), static_cast<int>(bodySize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  // EVP_DecryptFinal_ex checks the tag, so a wrong key or any altered byte fails here.
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), U(out.data()) + len, &len) == 1;
  if (!ok) {
    // On failure the unverified plaintext is wiped and cleared, so the caller gets an empty
    // string.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  return ok;
}

// The form before replay protection: marker | IV | ciphertext of the message | tag, with the
// marker alone as additional data.
bool TROAESEncryptionEnvelope::OpensAsOldForm(std::string_view enveloped) const {
  // The old form has no version byte, stamp or nonce.
  const std::size_t overhead = marker_.size() + kIVSize + kTagSize;
  if (enveloped.size() < overhead) return false;
  const char* iv = enveloped.data() + marker_.size();
  const std::size_t bodySize = enveloped.size() - overhead;
  std::string out;
  // Only whether the message opens is used, and the plaintext is wiped right after.
  const bool opened = Open(marker_, iv, iv + kIVSize, bodySize, iv + kIVSize + bodySize, out);
  OPENSSL_cleanse(out.data(), out.size());
  return opened;
}

std::int64_t TROAESEncryptionEnvelope::NowMs() const {
  // A set clock_ replaces the system clock.
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TROAESEncryptionEnvelope::KeepReplayMemoryIn(const std::filesystem::path& file) const {
  // Passes the current time and the window, both in milliseconds, to the replay memory.
  replay_->KeepIn(file, NowMs(), std::chrono::milliseconds(window_).count());
}

namespace {

// stamp - now in milliseconds, held at the ends of the range instead of overflowing.
std::int64_t Difference(std::int64_t stampMs, std::int64_t nowMs) {
  std::int64_t d;
  // Saturates instead of overflowing. For example, stamp INT64_MAX and now -1 give INT64_MAX,
  // which is still outside any window.
  if (__builtin_sub_overflow(stampMs, nowMs, &d)) return stampMs < nowMs ? INT64_MIN : INT64_MAX;
  return d;
}

}  // namespace

void TROAESEncryptionEnvelope::CheckFresh(std::int64_t stampMs, const TNonce& nonce) const {
  const std::int64_t now = NowMs();
  const std::int64_t window = std::chrono::milliseconds(window_).count();
  const std::int64_t difference = Difference(stampMs, now);
  // The window is inclusive: a difference of exactly plus or minus window passes.
  if (difference < -window || difference > window) {
    // Whole seconds, away from zero: a difference just over the limit never reads as the limit.
    const std::uint64_t magnitude =
        difference < 0 ? 0 - static_cast<std::uint64_t>(difference) : difference;
    // Rounds up, so with a 30 s window a difference of 30001 ms reads as 31 s.
    const std::uint64_t seconds = magnitude / 1000 + (magnitude % 1000 != 0);
    throw EROEnvelopeError(std::string(kClockRefusal) + ": the encrypted message is stamped " +
                           std::to_string(seconds) + " s " +
                           (difference < 0 ? "behind" : "ahead of") +
                           " this end's clock, more than the " + std::to_string(window_.count()) +
                           " s allowed (keep the clocks of both machines right, for example by "
                           "NTP; else the message is a replay)");
  }
  // Only stamps within the window reach the replay memory, together with now and the window.
  replay_->Admit(stampMs, nonce, now, window);
}

std::string TROAESEncryptionEnvelope::Unwrap(std::string_view enveloped) const {
  if (!hasKey_) throw Exception("AES envelope: no passphrase set");
  if (!IsEnveloped(enveloped)) {
    // A message without the marker gets one of two error texts, chosen by whether it looks like a
    // plain message.
    if (channels::LooksLikePlainMessage(enveloped))
      throw EROEnvelopeError(
          "The message is not encrypted, but this end requires the AES envelope");
    throw EROEnvelopeError("The message does not start with the AES envelope marker \"" + marker_ +
                           "\"");
  }
  const std::size_t overhead = Overhead();
  std::string plain;
  // A message shorter than the overhead, or with another version byte, skips straight to the
  // fallbacks below.
  if (enveloped.size() >= overhead &&
      static_cast<std::uint8_t>(enveloped[marker_.size()]) == kVersion) {
    const char* iv = enveloped.data() + marker_.size() + 1;
    // The body is the encrypted stamp, nonce and message. For example, a 10-byte message gives
    // kStampSize + kNonceSize + 10.
    const std::size_t bodySize = enveloped.size() - overhead + kStampSize + kNonceSize;
    // The additional data is the marker plus the version byte, the same bytes Wrap fed in.
    if (Open(enveloped.substr(0, marker_.size() + 1), iv, iv + kIVSize, bodySize,
             iv + kIVSize + bodySize, plain)) {
      std::uint64_t stamp = 0;
      // Rebuilds the little-endian stamp, shifting in from the highest byte down.
      for (int i = static_cast<int>(kStampSize) - 1; i >= 0; --i)
        stamp = (stamp << 8) | static_cast<std::uint8_t>(plain[static_cast<std::size_t>(i)]);
      TNonce nonce;
      std::copy_n(plain.data() + kStampSize, kNonceSize, nonce.begin());
      // If the freshness check throws, the decrypted plaintext is wiped before the exception
      // leaves.
      try {
        CheckFresh(static_cast<std::int64_t>(stamp), nonce);
      } catch (...) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw;
      }
      // Strips stamp and nonce, leaving the original message.
      plain.erase(0, kStampSize + kNonceSize);
      return plain;
    }
  }
  // The old form is tried only after the current form fails, to give a clearer error.
  if (OpensAsOldForm(enveloped))
    throw EROEnvelopeError(
        "The message is sealed in the old form of the AES envelope, without replay protection; "
        "this end accepts only the current form (update the other end)");
  // Truncation is reported only when neither form opens.
  if (enveloped.size() < overhead) throw EROEnvelopeError("The encrypted message is truncated");
  throw EROEnvelopeError(
      "The encrypted message could not be opened: wrong passphrase or damaged message");
}

}  // namespace kivo::channels

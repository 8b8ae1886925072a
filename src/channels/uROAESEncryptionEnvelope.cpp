#include "channels/uROAESEncryptionEnvelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx NewCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw Exception("AES envelope: out of memory for the cipher");
  return ctx;
}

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
  OPENSSL_cleanse(key_.data(), key_.size());
  hasKey_ = false;
  if (password.empty()) return;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U(kSalt.data()),
                        static_cast<int>(kSalt.size()), kIterations, EVP_sha256(),
                        static_cast<int>(key_.size()), key_.data()) != 1)
    throw Exception("AES envelope: key derivation failed");
  hasKey_ = true;
}

bool TROAESEncryptionEnvelope::IsEnveloped(std::string_view message) const noexcept {
  return message.substr(0, marker_.size()) == marker_;
}

std::string TROAESEncryptionEnvelope::Wrap(std::string_view message) const {
  if (!hasKey_) throw Exception("AES envelope: no passphrase set");
  if (message.size() > static_cast<std::size_t>(INT32_MAX) - 64)
    throw Exception("AES envelope: message too large");
  std::string out;
  out.resize(marker_.size() + kIVSize + message.size() + kTagSize);
  char* iv = out.data() + marker_.size();
  char* body = iv + kIVSize;
  std::copy(marker_.begin(), marker_.end(), out.data());
  if (RAND_bytes(U(iv), kIVSize) != 1) throw Exception("AES envelope: no random bytes");

  CipherCtx ctx = NewCtx();
  int len = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIVSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), U(iv)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(marker_.data()),
                        static_cast<int>(marker_.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), U(body), &len, U(message.data()),
                        static_cast<int>(message.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), U(body) + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + message.size()) == 1;
  if (!ok) throw Exception("AES envelope: encryption failed");
  return out;
}

std::string TROAESEncryptionEnvelope::Unwrap(std::string_view enveloped) const {
  if (!hasKey_) throw Exception("AES envelope: no passphrase set");
  if (!IsEnveloped(enveloped)) {
    if (kivo::channels::LooksLikePlainMessage(enveloped))
      throw EROEnvelopeError(
          "The message is not encrypted, but this end requires the AES envelope");
    throw EROEnvelopeError("The message does not start with the AES envelope marker \"" + marker_ +
                           "\"");
  }
  const std::size_t overhead = marker_.size() + kIVSize + kTagSize;
  if (enveloped.size() < overhead) throw EROEnvelopeError("The encrypted message is truncated");
  const char* iv = enveloped.data() + marker_.size();
  const char* body = iv + kIVSize;
  const std::size_t bodySize = enveloped.size() - overhead;
  std::string tag(body + bodySize, kTagSize);

  std::string out(bodySize, '\0');
  CipherCtx ctx = NewCtx();
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIVSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), U(iv)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(marker_.data()),
                        static_cast<int>(marker_.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), U(out.data()), &len, U(body), static_cast<int>(bodySize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), U(out.data()) + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    throw EROEnvelopeError(
        "The encrypted message could not be opened: wrong passphrase or damaged message");
  }
  return out;
}

#pragma once
// The cipher routines behind the string encryption: the block function of the stored-text
// format (a Blowfish variant), its CBC chaining with a timer-made first block and a counted last
// block, MD5 key derivation and Base64. Every byte of the stored texts depends on these, so they
// compute exactly what the texts written by earlier versions need; see docs/encryption.md.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exception.h"

namespace kivo::foundation {

// The cipher pack's error class: raised for a text too short to hold an encrypted value.
class ECipherException : public platform::Exception {
 public:
  using Exception::Exception;
};

extern const std::uint32_t kInitialP[18];
extern const std::uint32_t kInitialS[4][256];

using TBlock = std::array<std::uint8_t, 8>;
using TKey128 = std::array<std::uint8_t, 16>;

// The block function with a 16-byte key. F is applied to the words as they were on entry to
// the block function, never to words changed by earlier rounds: that is what the stored texts
// were made with, so textbook Blowfish does not read them.
class TBlowfishVariant {
 public:
  explicit TBlowfishVariant(const TKey128& key);
  void EncryptBlock(TBlock& block) const;
  void DecryptBlock(TBlock& block) const;
  const std::uint32_t* PArray() const { return P_; }

 private:
  std::uint32_t F(std::uint32_t x) const;
  void Encrypt(std::uint32_t& left, std::uint32_t& right) const;
  std::uint32_t P_[18];
  std::uint32_t S_[4][256];
};

// MD5 digest of the bytes.
TKey128 MD5Digest(std::string_view bytes);

// Chaining. Encrypt writes C0 = E(timer words), the full blocks, and the last block holding the
// rest of the bytes with its count in byte 7. Decrypt reverses it; it fails with
// ECipherException("Invalid file format") for fewer than two blocks, ignores a trailing part
// shorter than a block, and returns at most 7 bytes of the last block whatever its count says.
std::string EncryptCBC(const TBlowfishVariant& cipher, std::string_view plain,
                       std::uint32_t firstReading, std::uint32_t secondReading);
std::string DecryptCBC(const TBlowfishVariant& cipher, std::string_view data);

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Groups of four characters; "=" ends the data of its group, a trailing group of two or three
// characters counts as padded, a single trailing character is ignored. Any character that is
// not in the alphabet and not "=" fails with "Invalid Base64 Character".
std::string Base64Decode(std::string_view text);

}  // namespace kivo::foundation

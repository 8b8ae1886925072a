/*
 * Implements the block function, chaining, MD5 key derivation and Base64 declared in the header.
 * The constructor mixes the key into kInitialP, then encrypts a running zero-started pair again
 * and again to refill P_ and then S_. EncryptCBC and DecryptCBC pass 8-byte blocks through
 * EncryptBlock and DecryptBlock, which read and write the two words little-endian. Base64 turns
 * the binary result into storable text and back.
 */
#include "foundation/uCorvanCipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace kivo::foundation {

using namespace kivo::platform;

namespace {

// Bytes 01 02 03 04 give the word 0x04030201; StoreLE writes it back in the same order.
std::uint32_t LoadLE(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void StoreLE(std::uint32_t v, std::uint8_t* p) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

}  // namespace

TBlowfishVariant::TBlowfishVariant(const TKey128& key) {
  std::memcpy(S_, kInitialS, sizeof S_);
  for (int i = 0; i < 18; ++i) {
    // The key bytes are reused in a cycle: i = 4 gives k = 0 again, so the 16 bytes cover all 18
    // entries; these words are built big-endian, unlike the block words.
    const int k = (4 * i) % 16;
    const std::uint32_t word = std::uint32_t(key[k]) << 24 | std::uint32_t(key[k + 1]) << 16 |
                               std::uint32_t(key[k + 2]) << 8 | std::uint32_t(key[k + 3]);
    P_[i] = kInitialP[i] ^ word;
  }
  // Each output pair becomes the next input, and P_ is refilled before S_, so changing this order
  // changes every stored text.
  std::uint32_t left = 0, right = 0;
  for (int i = 0; i < 18; i += 2) {
    Encrypt(left, right);
    P_[i] = left;
    P_[i + 1] = right;
  }
  for (auto& box : S_)
    for (int i = 0; i < 256; i += 2) {
      Encrypt(left, right);
      box[i] = left;
      box[i + 1] = right;
    }
}

std::uint32_t TBlowfishVariant::F(std::uint32_t x) const {
  return ((S_[0][x >> 24] + S_[1][(x >> 16) & 255]) ^ S_[2][(x >> 8) & 255]) + S_[3][x & 255];
}

void TBlowfishVariant::Encrypt(std::uint32_t& left, std::uint32_t& right) const {
  const std::uint32_t fl = F(left), fr = F(right);  // the entry words, see the header
  left ^= P_[0];
  for (int i = 1; i <= 15; i += 2) {
    right ^= P_[i] ^ fl;
    left ^= P_[i + 1] ^ fr;
  }
  right ^= P_[17];
}

void TBlowfishVariant::EncryptBlock(TBlock& block) const {
  std::uint32_t left = LoadLE(block.data()), right = LoadLE(block.data() + 4);
  Encrypt(left, right);
  StoreLE(left, block.data());
  StoreLE(right, block.data() + 4);
}

void TBlowfishVariant::DecryptBlock(TBlock& block) const {
  std::uint32_t left = LoadLE(block.data()), right = LoadLE(block.data() + 4);
  // The F values come from the words as received, and the P entries are applied in the reverse
  // order of Encrypt.
  const std::uint32_t fl = F(left), fr = F(right);
  right ^= P_[17];
  for (int i = 16; i >= 2; i -= 2) {
    left ^= P_[i] ^ fr;
    right ^= P_[i - 1] ^ fl;
  }
  left ^= P_[0];
  StoreLE(left, block.data());
  StoreLE(right, block.data() + 4);
}

TKey128 MD5Digest(std::string_view bytes) {
  TKey128 digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
      size != digest.size())
    throw Exception("MD5 digest failed");
  return digest;
}

// Output is one timer-made block plus plain.size() / 8 + 1 blocks: 10 bytes give 8 + 8 + 8 = 24
// bytes, and an empty text gives 16.
std::string EncryptCBC(const TBlowfishVariant& cipher, std::string_view plain,
                       std::uint32_t firstReading, std::uint32_t secondReading) {
  std::string out;
  out.reserve(16 + plain.size());
  TBlock chain{};
  StoreLE(firstReading, chain.data());
  StoreLE(secondReading, chain.data() + 4);
  cipher.EncryptBlock(chain);
  out.append(reinterpret_cast<const char*>(chain.data()), chain.size());

  const size_t full = plain.size() / 8 * 8;
  TBlock block{};
  // The loop runs through pos == full, so a last counted block is always written, even when the
  // text fills whole blocks (8 bytes give a last block of zeros with count 0).
  for (size_t pos = 0; pos <= full; pos += 8) {
    if (pos < full) {
      std::memcpy(block.data(), plain.data() + pos, 8);
    } else {
      block.fill(0);
      const size_t rest = plain.size() - full;
      std::memcpy(block.data(), plain.data() + pos, rest);
      // rest is at most 7, so the count fits in byte 7 without overwriting data.
      block[7] = std::uint8_t(rest);
    }
    for (int i = 0; i < 8; ++i) block[i] ^= chain[i];
    cipher.EncryptBlock(block);
    chain = block;
    out.append(reinterpret_cast<const char*>(block.data()), block.size());
  }
  return out;
}

std::string DecryptCBC(const TBlowfishVariant& cipher, std::string_view data) {
  // Integer division drops a trailing part shorter than a block.
  const size_t blocks = data.size() / 8;
  if (blocks < 2) throw ECipherException("Invalid file format");
  std::string out;
  out.reserve(data.size());
  TBlock previous{}, block{};
  // Block 0 is only the chaining start; its plaintext is never returned.
  std::memcpy(previous.data(), data.data(), 8);
  for (size_t k = 1; k < blocks; ++k) {
    std::memcpy(block.data(), data.data() + 8 * k, 8);
    TBlock plain = block;
    cipher.DecryptBlock(plain);
    for (int i = 0; i < 8; ++i) plain[i] ^= previous[i];
    // The last block carries its byte count; a damaged text or a wrong key can give any count,
    // and nothing past the block's own seven data bytes is ever returned.
    const size_t take = k + 1 < blocks ? 8 : std::min<size_t>(plain[7], 7);
    out.append(reinterpret_cast<const char*>(plain.data()), take);
    // The chain carries the ciphertext block, not the decrypted one.
    previous = block;
  }
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -1;
  throw Exception("Invalid Base64 Character");
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // "ab" gives n = 2, v = 0x616200, three alphabet characters and one "=".
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (size_t j = 0; j < 3; ++j) v = v << 8 | (j < n ? std::uint8_t(bytes[i + j]) : 0);
    for (size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  // Checking first makes a bad character fail even when it follows "=" in a group.
  for (char c : text) Base64Value(c);  // every character is checked, also in the last group
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // i + 1 < size skips a single trailing character.
  for (size_t i = 0; i + 1 < text.size(); i += 4) {
    const size_t n = std::min<size_t>(4, text.size() - i);
    std::uint32_t v = 0;
    size_t data = 0;
    for (size_t j = 0; j < n; ++j) {
      const int value = Base64Value(text[i + j]);
      if (value < 0) break;
      v |= std::uint32_t(value) << (18 - 6 * j);
      ++data;
    }
    // data sextets give data - 1 bytes: four give 3, two (as in "YQ==") give 1.
    for (size_t j = 0; j + 1 < data; ++j) out += char((v >> (16 - 8 * j)) & 255);
  }
  return out;
}

}  // namespace kivo::foundation

/*
 * Computes SHA-256 digests with OpenSSL's EVP calls and spells the raw bytes as lowercase hex
 * through one local helper. Sha256Hex hashes a buffer in one call; FileSha256Hex feeds a file
 * through a digest context in 64 KiB pieces.
 */
#include "foundation/uKIVODigest.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "platform/Exception.h"

namespace kivo::foundation {

using namespace kivo::platform;

namespace {

// Each byte becomes two digits, high half first: 0xA7 gives "a7", so the 32 bytes of SHA-256 give
// 64 characters.
std::string Hex(const unsigned char* Digest, unsigned int Size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * Size);
  for (unsigned int i = 0; i < Size; ++i) {
    hex += kDigits[Digest[i] >> 4];
    hex += kDigits[Digest[i] & 15];
  }
  return hex;
}

}  // namespace

std::string Sha256Hex(std::string_view Data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(Data.data(), Data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw Exception("SHA-256 failed");
  return Hex(digest, size);
}

std::string FileSha256Hex(const std::filesystem::path& File) {
  std::ifstream in(File, std::ios::binary);
  if (!in) throw Exception("Cannot read " + File.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw Exception("SHA-256 failed");
  char buffer[65536];
  // The last short read sets eof and fail, but gcount still counts its bytes, so they are hashed
  // before the loop stops.
  while (in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(in.gcount())) != 1)
      throw Exception("SHA-256 failed");
  }
  // Only bad() is checked, since eof and fail are expected after the final read.
  if (in.bad()) throw Exception("Cannot read " + File.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) throw Exception("SHA-256 failed");
  return Hex(digest, size);
}

}  // namespace kivo::foundation

#include "faxclient/uRefusedUpdateRecord.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

#include "platform/Exception.h"

namespace kivo::faxclient {

namespace {

std::optional<std::chrono::system_clock::time_point> ParseUTC(const std::string& text) {
  std::tm tm{};
  char z = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &z) != 7 ||
      z != 'Z')
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::optional<TRefusedUpdateRecord> ReadRefusedUpdateRecord(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  TRefusedUpdateRecord r;
  bool haveTime = false;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Digest") {
      r.Digest = value;
    } else if (key == "Time") {
      const auto t = ParseUTC(value);
      if (!t) return std::nullopt;
      r.Time = *t;
      haveTime = true;
    } else if (key == "Reason") {
      r.Reason = value;
    }
  }
  // An empty digest: the refused folder had no readable manifest (docs/updater.md).
  if (!haveTime || (r.Digest.size() != 64 && !r.Digest.empty())) return std::nullopt;
  return r;
}

std::string FileSHA256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Exception("Cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw Exception("Cannot read " + file.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace kivo::faxclient

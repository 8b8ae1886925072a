/*
 * Tests TCorvanEncryption, which turns a plaintext and key into Base64 text and back, together
 * with its block cipher and Base64 codec. Known answers come from a tab-separated fixture, and
 * Readings feeds fixed timer values so those texts are reproducible. Other tests use a counting or
 * default timer to show that texts vary yet still decrypt. Failure tests pin the exact messages
 * and check that damaged input or a wrong key never yields more output than the data can hold.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "foundation/uCorvanCipher.h"
#include "foundation/uCorvanEncryption.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

struct KnownAnswer {
  std::string name, key, plain;
  std::uint32_t first = 0, second = 0;
  std::string text;
};

std::string FromHex(const std::string& hex) {
  std::string out;
  // Pairs of hex digits become bytes; an odd trailing digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Texts computed by tests/fixtures/encryption/generate_known_answers.py from the format alone.
std::vector<KnownAnswer> LoadKnownAnswers() {
  std::ifstream in(CVFAX_SOURCE_DIR "/tests/fixtures/encryption/known_answers.tsv");
  std::vector<KnownAnswer> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string field; std::getline(s, field, '\t');) f.push_back(field);
    // Only rows with exactly six tab-separated fields are cases, so headers and blank lines are
    // skipped.
    if (f.size() != 6) continue;
    cases.push_back({f[0], FromHex(f[1]), FromHex(f[2]), std::uint32_t(std::stoul(f[3])),
                     std::uint32_t(std::stoul(f[4])), f[5]});
  }
  return cases;
}

TCorvanEncryption::TTimerReading Readings(std::uint32_t first, std::uint32_t second) {
  auto calls = std::make_shared<int>(0);
  // The counter sits behind a shared_ptr, so every copy of the returned function shares it: calls
  // alternate first, second, first, and so on.
  return [=] { return (*calls)++ % 2 == 0 ? first : second; };
}

template <class E>
std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace

TEST(CorvanEncryption, KnownAnswersEncryptAndDecrypt) {
  const auto cases = LoadKnownAnswers();
  // Pinning the count keeps a missing or unreadable fixture from passing with no cases.
  ASSERT_EQ(cases.size(), 7u);
  for (const auto& c : cases) {
    TCorvanEncryption enc(Readings(c.first, c.second));
    EXPECT_EQ(enc.EncryptString(c.plain, c.key), c.text) << c.name;
    EXPECT_EQ(enc.DecryptString(c.text, c.key), c.plain) << c.name;
    // The check expects 24 characters under 8 plain bytes, 32 from 8 to 15 and 44 from 16, which
    // matches the length rule in the next test for plaintexts up to 23 bytes.
    EXPECT_EQ(c.text.size(), c.plain.size() < 8 ? 24u : 32u + (c.plain.size() >= 16 ? 12 : 0))
        << c.name;
  }
}

TEST(CorvanEncryption, EmptyKeyMeansTheDefaultKey) {
  TCorvanEncryption enc;
  EXPECT_EQ(enc.DefaultKey(), "qmv8r3pzc7ux9Wna6gy2bo");
  const std::string withEmpty = enc.EncryptString("pass word", "");
  const std::string withDefault = enc.EncryptString("pass word", enc.DefaultKey());
  EXPECT_EQ(enc.DecryptString(withEmpty, enc.DefaultKey()), "pass word");
  EXPECT_EQ(enc.DecryptString(withDefault, ""), "pass word");
  // The program may take the default key from its settings instead.
  TCorvanEncryption other({}, "another default");
  EXPECT_EQ(other.DecryptString(other.EncryptString("x", ""), "another default"), "x");
}

TEST(CorvanEncryption, TimerMakesTextsDifferAndEveryLengthRoundTrips) {
  std::uint32_t tick = 1000;
  // The timer counts up on each call, so two encryptions of the same text differ yet decrypt
  // alike.
  TCorvanEncryption enc([&] { return tick++; });
  const std::string a = enc.EncryptString("same text", "K");
  const std::string b = enc.EncryptString("same text", "K");
  EXPECT_NE(a, b);
  EXPECT_EQ(enc.DecryptString(a, "K"), enc.DecryptString(b, "K"));

  std::string plain;
  // Plain grows one byte per round, each at or above 0x80, so lengths 0 to 40 are covered with
  // bytes that are not valid UTF-8.
  for (int n = 0; n <= 40; ++n, plain += char(0x80 + n)) {
    const std::string text = TCorvanEncryption().EncryptString(plain, "client-id");
    // The expected length is Base64 of 16 + 8*(n/8) bytes: n = 5 gives (16+2)/3*4 = 24, n = 8
    // gives 26/3*4 = 32, and n = 20 gives 34/3*4 = 44.
    EXPECT_EQ(text.size(), (16 + 8 * (n / 8) + 2) / 3 * 4) << n;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(TCorvanEncryption().DecryptString(text, "client-id"), plain) << n;
  }
}

TEST(CorvanEncryption, SpecifiedFailures) {
  TCorvanEncryption enc;
  const std::string good = enc.EncryptString("abc", "k");
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "Invalid file format"},
      {"zw+Roc1oCk4=", "Invalid file format"},  // one block only
      {good.substr(0, 20), "Invalid file format"},
  };
  // The text for abc is 24 characters, so its first 20 decode to 15 bytes, a truncated text.
  for (const auto& c : cases)
    EXPECT_EQ(FailureOf<ECipherException>([&] { enc.DecryptString(c.text, "k"); }), c.message)
        << c.text;
  // Line breaks, spaces, characters outside the Base64 alphabet and multi-byte characters fail in
  // the Base64 step with its own message, caught here as Exception.
  for (const std::string& bad :
       {good + "\n", " " + good, good.substr(0, 10) + "-" + good.substr(11),
        std::string("zw+R~c1o"), std::string("zw+R\xc3\xa9") + "c1o"})
    EXPECT_EQ(FailureOf<Exception>([&] { enc.DecryptString(bad, "k"); }),
              "Invalid Base64 Character")
        << bad;
}

TEST(CorvanEncryption, WrongKeyOrDamagedTextNeverReadsPastTheData) {
  TCorvanEncryption enc;
  const std::string text = enc.EncryptString("a longer secret value", "right");
  // A wrong key does not throw; it yields a result of at most 16 + 7 = 23 bytes.
  EXPECT_NO_THROW(enc.DecryptString(text, "wrong"));
  EXPECT_LE(enc.DecryptString(text, "wrong").size(), 16u + 7u);

  std::mt19937 rng(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (int i = 0; i < 2000; ++i) {
    std::string damaged(rng() % 60, 'A');
    for (char& ch : damaged) ch = alphabet[rng() % alphabet.size()];
    try {
      const std::string plain = enc.DecryptString(damaged, "right");
      // Base64 gives at most 3 bytes per 4 characters, so this bound shows that decryption never
      // returns more than the decoded data; ECipherException is an allowed outcome.
      EXPECT_LE(plain.size(), damaged.size() * 3 / 4);
    } catch (const ECipherException&) {
    }
  }
}

TEST(CorvanCipher, BlockFunctionIsTheEntryWordVariantAndInverts) {
  // The cipher is keyed with the MD5 digest of "key".
  const kivo::foundation::TBlowfishVariant cipher(kivo::foundation::MD5Digest("key"));
  std::uint32_t even = 0, odd = 0;
  // Folds the 18 P words into two XOR sums, even indexes for the first half of the block and odd
  // ones for the second; the checks below compare each half byte by byte, low byte first.
  for (int i = 0; i < 18; i += 2) {
    even ^= cipher.PArray()[i];
    odd ^= cipher.PArray()[i + 1];
  }
  std::mt19937 rng(1);
  for (int n = 0; n < 100; ++n) {
    kivo::foundation::TBlock block;
    for (auto& b : block) b = std::uint8_t(rng());
    const auto original = block;
    cipher.EncryptBlock(block);
    // With F taken from the entry words every F value cancels: E is a XOR with the P words.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(block[i], original[i] ^ std::uint8_t(even >> (8 * i)));
      EXPECT_EQ(block[4 + i], original[4 + i] ^ std::uint8_t(odd >> (8 * i)));
    }
    cipher.DecryptBlock(block);
    EXPECT_EQ(block, original);
  }
  // The first P entry and the last S entry pin the initial tables.
  EXPECT_EQ(kivo::foundation::kInitialP[0], 0x243F6A88u);
  EXPECT_EQ(kivo::foundation::kInitialS[3][255], 0x3AC372E6u);
}

TEST(CorvanCipher, Base64) {
  using kivo::foundation::Base64Decode;
  using kivo::foundation::Base64Encode;
  const struct {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
  EXPECT_EQ(Base64Decode("Zm9vYg"), "foob");   // a short last group counts as padded
  EXPECT_EQ(Base64Decode("Zm9vY"), "foo");     // a single trailing character is ignored
  EXPECT_EQ(Base64Decode("Zg==Zm8="), "ffo");  // "=" ends the data of its group only
}

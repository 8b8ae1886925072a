// The AES envelope must never hand back garbled bytes: every wrong passphrase, marker, cut or
// changed byte is an EROEnvelopeError, and the format is frozen by a fixture.
#include <gtest/gtest.h>

#include "channels/uROAESEncryptionEnvelope.h"

namespace {

const std::string kMarker = "CorvantaStrongEncryption";

std::string PlainMessage(const std::string& body) {
  return std::string("RO107\0\0\0\0\0\0\0", 12) + std::string(16, '\x11') + body;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The message `RO107 fixture message` sealed with the passphrase `fixture passphrase` at
// 1800000000000 ms, IV 00..0b, nonce 10..1f (docs/wire.md).
const char* const kFixtureHex =
    "436f7276616e74615374726f6e67456e6372797074696f6e02000102030405060708090a0bd1fc130d5cdcfff2"
    "3af6babd6ef00fd6a1e850fba5f955507320b33112c449b32c9b2bf73472b321d73af082c9cadda4cecc18daca"
    "3c5dd715ee8cadc2";

}  // namespace

TEST(AESEnvelope, SealsAndOpensMessagesOfAnySize) {
  TROAESEncryptionEnvelope envelope(kMarker, "s3cret passphrase");
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 65536u, 1000003u}) {
    const std::string message(size, static_cast<char>(size & 0xFF));
    const std::string sealed = envelope.Wrap(message);
    EXPECT_EQ(sealed.substr(0, kMarker.size()), kMarker);
    EXPECT_EQ(sealed.size(), kMarker.size() + 1 + 12 + 8 + 16 + size + 16);
    EXPECT_EQ(envelope.Unwrap(sealed), message) << size;
  }
  // A fresh IV each time: the same message never looks the same twice.
  EXPECT_NE(envelope.Wrap("same"), envelope.Wrap("same"));
}

TEST(AESEnvelope, AnyChangeCutOrWrongKeyIsAClearError) {
  TROAESEncryptionEnvelope envelope(kMarker, "right");
  const std::string sealed = envelope.Wrap(PlainMessage("body of the call"));

  TROAESEncryptionEnvelope wrong(kMarker, "wrong");
  TROAESEncryptionEnvelope otherMarker("AES", "right");
  EXPECT_THROW(wrong.Unwrap(sealed), EROEnvelopeError);
  EXPECT_THROW(otherMarker.Unwrap(sealed), EROEnvelopeError);

  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string damaged = sealed;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    EXPECT_THROW(envelope.Unwrap(damaged), EROEnvelopeError) << "byte " << i;
  }
  for (std::size_t keep : {0ul, 5ul, kMarker.size(), kMarker.size() + 27, sealed.size() - 1})
    EXPECT_THROW(envelope.Unwrap(sealed.substr(0, keep)), EROEnvelopeError) << keep;
  EXPECT_THROW(envelope.Unwrap(sealed + "x"), EROEnvelopeError);

  try {
    envelope.Unwrap(PlainMessage("not sealed"));
    FAIL();
  } catch (const EROEnvelopeError& e) {
    EXPECT_NE(std::string(e.what()).find("not encrypted"), std::string::npos) << e.what();
  }
  try {
    wrong.Unwrap(sealed);
  } catch (const EROEnvelopeError& e) {
    EXPECT_NE(std::string(e.what()).find("wrong passphrase"), std::string::npos) << e.what();
  }
}

TEST(AESEnvelope, NoPassphraseMeansNoSealing) {
  TROAESEncryptionEnvelope envelope;
  EXPECT_EQ(envelope.EnvelopeMarker(), "AES");
  EXPECT_FALSE(envelope.HasPassword());
  EXPECT_THROW(envelope.Wrap("x"), Exception);
  EXPECT_THROW(envelope.SetEnvelopeMarker(""), Exception);
}

// Frozen format: sealed once by this implementation and kept. A change of salt, iteration count,
// layout or additional data breaks this test and would break every deployed peer.
TEST(AESEnvelope, OpensTheFrozenFixture) {
  TROAESEncryptionEnvelope envelope(kMarker, "fixture passphrase");
  const std::int64_t stamp = 1800000000000;  // 2027-01-15 08:00:00 UTC
  envelope.SetClock([&] { return stamp + 1000; });
  const std::string fixture = FromHex(kFixtureHex);
  EXPECT_EQ(envelope.Unwrap(fixture), "RO107 fixture message");
  TROAESEncryptionEnvelope::TIV iv;
  TROAESEncryptionEnvelope::TNonce nonce;
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x10 + i);
  EXPECT_EQ(envelope.WrapWith("RO107 fixture message", stamp, iv, nonce), fixture);
}

// The form before replay protection opens no more, and says why.
TEST(AESEnvelope, TheOldFormIsRefusedClearly) {
  TROAESEncryptionEnvelope envelope(kMarker, "fixture passphrase");
  const std::string old = FromHex(
      "436f7276616e74615374726f6e67456e6372797074696f6e8c7fa4a02324c6b2ccbbd09b8d0a7c91edb8d633"
      "e5ecf1d86b01f791a9a3f26658fdc9d9dce45d7012fa6cc9158c19c65f");
  try {
    envelope.Unwrap(old);
    FAIL();
  } catch (const EROEnvelopeError& e) {
    EXPECT_NE(std::string(e.what()).find("old form"), std::string::npos) << e.what();
  }
}

TEST(AESEnvelope, AMessageOpensOnceAndOnlyWithinTheWindow) {
  TROAESEncryptionEnvelope sender(kMarker, "pass"), receiver(kMarker, "pass");
  std::int64_t senderNow = 1800000000000, receiverNow = senderNow;
  sender.SetClock([&] { return senderNow; });
  receiver.SetClock([&] { return receiverNow; });
  EXPECT_EQ(receiver.ReplayWindow(), std::chrono::seconds(300));

  const std::string sealed = sender.Wrap(PlainMessage("SentFax"));
  EXPECT_EQ(receiver.Unwrap(sealed), PlainMessage("SentFax"));
  try {
    receiver.Unwrap(sealed);
    FAIL() << "a replay opened";
  } catch (const EROEnvelopeError& e) {
    EXPECT_NE(std::string(e.what()).find("replay"), std::string::npos) << e.what();
  }
  // Another receiver never saw it; the sender's own envelope remembers what it opened only.
  TROAESEncryptionEnvelope other(kMarker, "pass");
  other.SetClock([&] { return receiverNow; });
  EXPECT_EQ(other.Unwrap(sealed), PlainMessage("SentFax"));

  struct Case {
    const char* name;
    std::int64_t skewMs;
    bool opens;
  };
  for (const Case& c :
       {Case{"just inside, behind", -299000, true}, Case{"just inside, ahead", 299000, true},
        Case{"too old", -301000, false}, Case{"from the future", 301000, false}}) {
    SCOPED_TRACE(c.name);
    senderNow = receiverNow + c.skewMs;
    const std::string m = sender.Wrap(PlainMessage(c.name));
    if (c.opens) {
      EXPECT_EQ(receiver.Unwrap(m), PlainMessage(c.name));
    } else {
      try {
        receiver.Unwrap(m);
        FAIL();
      } catch (const EROEnvelopeError& e) {
        EXPECT_NE(std::string(e.what()).find("time window"), std::string::npos) << e.what();
      }
    }
  }
  // A message remembered from long ago is forgotten with its window, and refused by its time.
  senderNow = receiverNow;
  const std::string late = sender.Wrap(PlainMessage("late"));
  EXPECT_NO_THROW(receiver.Unwrap(late));
  receiverNow += 301000;
  EXPECT_THROW(receiver.Unwrap(late), EROEnvelopeError);
}

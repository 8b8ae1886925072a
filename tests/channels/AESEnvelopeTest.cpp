// The AES envelope must never hand back garbled bytes: every wrong passphrase, marker, cut or
// changed byte is an EROEnvelopeError, and the format is frozen by a fixture.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "channels/uROAESEncryptionEnvelope.h"
#include "common/TestSupport.h"

using namespace kivo;
using namespace kivo::channels;
using namespace kivo::platform;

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
        EXPECT_NE(std::string(e.what()).find("The clocks differ"), std::string::npos) << e.what();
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

// A refusal for time says that the clocks differ, by how much and what the limit is; stamps at the
// ends of the 64-bit range are measured without overflow.
TEST(AESEnvelope, AStampOutsideTheWindowIsRefusedAsAClockDifference) {
  TROAESEncryptionEnvelope envelope(kMarker, "pass");
  const std::int64_t now = 1800000000000;
  envelope.SetClock([&] { return now; });
  struct Case {
    std::int64_t stamp;
    std::string says;
  };
  for (const Case& c : {Case{now + 400000, "stamped 400 s ahead of this end's clock"},
                        Case{now - 300001, "stamped 301 s behind this end's clock"},
                        Case{INT64_MIN, "s behind this end's clock"},
                        Case{INT64_MIN + 1, "s behind this end's clock"},
                        Case{INT64_MAX, "s ahead of this end's clock"}, Case{-1, "s behind"}}) {
    SCOPED_TRACE(c.stamp);
    TROAESEncryptionEnvelope::TNonce nonce{};
    const std::string sealed = envelope.WrapWith(PlainMessage("x"), c.stamp, {}, nonce);
    try {
      envelope.Unwrap(sealed);
      FAIL() << "opened";
    } catch (const EROEnvelopeError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("The clocks differ: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_NE(text.find("more than the 300 s allowed"), std::string::npos) << text;
    }
  }
}

namespace {

TROReplayMemory::TNonce Nonce(std::uint32_t n) {
  TROReplayMemory::TNonce nonce{};
  for (int i = 0; i < 4; ++i)
    nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  nonce[15] = 0xA5;
  return nonce;
}

// Admits and answers the refusal's text, empty when admitted.
std::string Refusal(TROReplayMemory& memory, std::int64_t stamp, std::uint32_t n,
                    std::int64_t now) {
  try {
    memory.Admit(stamp, Nonce(n), now, 300000);
    return {};
  } catch (const EROEnvelopeError& e) {
    return e.what();
  }
}

}  // namespace

// Messages stamped ahead (a flood from one passphrase holder, or a client whose clock runs ahead)
// never push out the others' or raise the floor over their stamps; replays stay refused.
TEST(ReplayMemory, MessagesStampedAheadNeverLockOutTheOthers) {
  constexpr std::size_t kCapacity = 50;
  TROReplayMemory memory(kCapacity);
  const std::int64_t start = 1800000000000;
  std::int64_t now = start;
  std::uint32_t n = 0;
  EXPECT_EQ(Refusal(memory, now - 20, ++n, now), "");
  const std::uint32_t ordinary = n;
  // The flood: three times what the memory holds, all stamped 295 s ahead.
  std::size_t refused = 0;
  for (std::size_t i = 0; i < 3 * kCapacity; ++i) {
    const std::string r = Refusal(memory, now + 295000, ++n, now);
    if (!r.empty()) {
      ++refused;
      EXPECT_NE(r.find("stamped ahead of this end's clock"), std::string::npos) << r;
    }
  }
  EXPECT_EQ(refused, 2 * kCapacity);
  EXPECT_NE(Refusal(memory, now + 295000, ordinary + 1, now).find("received before"),
            std::string::npos);
  // Everyone else goes on, now and all through the five minutes.
  for (int step = 0; step <= 300; step += 5, now += 5000) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Refusal(memory, now - 1500, ++n, now), "");
    EXPECT_EQ(Refusal(memory, now, ++n, now), "");
  }
  EXPECT_NE(Refusal(memory, start + 295000, ordinary + 1, now), "") << "a replay of the flood";
}

// More messages of the present than the memory holds: the oldest are forgotten and their stamps
// refused from then on, so no replay of a forgotten message opens.
TEST(ReplayMemory, ForgottenMessagesAreRefusedByTheirTime) {
  TROReplayMemory memory(10);  // 20 in all
  const std::int64_t now = 1800000000000;
  for (std::uint32_t i = 0; i < 30; ++i) ASSERT_EQ(Refusal(memory, now - 1000 + i, i, now), "");
  EXPECT_EQ(memory.Size(), 20u);
  EXPECT_NE(Refusal(memory, now - 1000, 0, now).find("older than"), std::string::npos);
  EXPECT_NE(Refusal(memory, now - 1000 + 9, 100, now).find("older than"), std::string::npos);
  EXPECT_NE(Refusal(memory, now - 1000 + 29, 29, now).find("received before"), std::string::npos);
  EXPECT_EQ(Refusal(memory, now - 1000 + 10, 101, now), "");
}

// Kept in a file, the memory outlives a restart: what was let through before is refused after,
// also what was stamped ahead or forgotten, and the file holds no more than the window needs.
TEST(ReplayMemory, AMemoryKeptInAFileRefusesReplaysAfterARestart) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "replay";
  const std::int64_t window = 300000;
  std::int64_t now = 1800000000000;
  {
    TROReplayMemory memory(4);  // 8 in all: the three oldest are forgotten
    memory.KeepIn(file, now, window);
    for (std::uint32_t i = 0; i < 10; ++i) memory.Admit(now - 100 + i, Nonce(i), now, window);
    memory.Admit(now + 200000, Nonce(50), now, window);  // a client whose clock runs ahead
  }
  {
    TROReplayMemory memory(4);
    memory.KeepIn(file, now + 1000, window);
    EXPECT_NE(Refusal(memory, now - 100, 0, now + 1000).find("older than"), std::string::npos)
        << "forgotten before the restart";
    EXPECT_NE(Refusal(memory, now - 91, 9, now + 1000).find("received before"), std::string::npos);
    EXPECT_NE(Refusal(memory, now + 200000, 50, now + 1000).find("received before"),
              std::string::npos);
    EXPECT_EQ(Refusal(memory, now + 500, 60, now + 1000), "");
  }
  // A record cut short at the end (a kill during its write) is left out; the rest still holds.
  testsupport::WriteFile(file, testsupport::ReadFile(file) + std::string(7, '\x01'));
  {
    TROReplayMemory memory(4);
    memory.KeepIn(file, now + 2000, window);
    EXPECT_NE(Refusal(memory, now + 500, 60, now + 2000).find("received before"),
              std::string::npos);
  }
  // Past the window nothing is left but the floor.
  now += 2 * window;
  TROReplayMemory memory(4);
  memory.KeepIn(file, now, window);
  EXPECT_EQ(memory.Size(), 0u);
  EXPECT_LE(std::filesystem::file_size(file), 25u);
}

// A message whose record cannot be written (a full disk) is refused, not let through unrecorded;
// the file stays whole and the memory goes on once writing works again.
TEST(ReplayMemory, AMessageThatCannotBeRecordedIsRefused) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "replay";
  const std::int64_t window = 300000, now = 1800000000000;
  {
    TROReplayMemory memory;
    memory.KeepIn(file, now, window);
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(Refusal(memory, now - 10 + i, i, now), "");
    // A file-size limit 10 bytes past the end makes the next record's write fail part-way
    // (EFBIG), as a full disk would.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = std::filesystem::file_size(file) + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string refused = Refusal(memory, now, 10, now);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(refused.find("could not be recorded against replays"), std::string::npos) << refused;
    EXPECT_EQ(Refusal(memory, now, 11, now), "");
  }
  TROReplayMemory memory;
  memory.KeepIn(file, now + 1000, window);
  for (std::uint32_t i : {0u, 1u, 2u, 11u})
    EXPECT_NE(Refusal(memory, now - 10 + (i < 3 ? i : 10), i, now + 1000), "") << i;
  EXPECT_EQ(Refusal(memory, now, 10, now + 1000), "") << "never let through";
}

namespace {

// One record of the replay file as the memory writes it: kind, time stamp, nonce.
std::string ReplayRecord(std::uint8_t kind, std::int64_t stamp, std::uint32_t n) {
  std::string r(1, static_cast<char>(kind));
  for (int i = 0; i < 8; ++i)
    r.push_back(static_cast<char>((static_cast<std::uint64_t>(stamp) >> (8 * i)) & 0xFF));
  const auto nonce = Nonce(n);
  return r + std::string(nonce.begin(), nonce.end());
}

}  // namespace

// What a crash or a power cut leaves at the end of the file (records never written out read as
// zeros), or a record of a kind this end does not know, is left out with a warning, and the
// start goes on: the messages recorded before it are still refused, the others let through.
TEST(ReplayMemory, ADamagedFileIsMendedAtTheStart) {
  const std::int64_t window = 300000, now = 1800000000000;
  const std::string good = ReplayRecord(1, now - 50, 1) + ReplayRecord(1, now - 40, 2);
  const struct {
    const char* name;
    std::string tail;
  } damages[] = {
      {"zero-filled records", std::string(3 * 25, '\0')},
      {"zeros and a torn record", std::string(2 * 25 + 11, '\0')},
      {"a record of an unknown kind", ReplayRecord(9, now - 30, 3)},
      {"an unknown kind between good records",
       ReplayRecord(0, 0, 0) + ReplayRecord(1, now - 20, 4)},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    testsupport::TempDir dir;
    const auto file = dir.path() / "replay";
    testsupport::WriteFile(file, good + damage.tail);
    TROReplayMemory memory;
    ASSERT_NO_THROW(memory.KeepIn(file, now, window));
    EXPECT_NE(Refusal(memory, now - 50, 1, now).find("received before"), std::string::npos);
    EXPECT_NE(Refusal(memory, now - 40, 2, now).find("received before"), std::string::npos);
    EXPECT_EQ(Refusal(memory, now - 10, 5, now), "");
    // Rewritten without the damage: whole records only, each of a known kind.
    const std::string kept = testsupport::ReadFile(file);
    ASSERT_EQ(kept.size() % 25, 0u);
    for (std::size_t at = 0; at < kept.size(); at += 25) EXPECT_EQ(kept[at], 1) << at;
  }
}

// Floors stamped further ahead than the window (a forged or damaged floor, a day ahead or the
// largest stamp there is) are dropped at the start: such a floor would refuse every encrypted
// message until the clock reached it. A floor within the window still holds, and so does a
// message stamped that far ahead (below).
TEST(ReplayMemory, FloorsStampedPastTheWindowAreDroppedAtTheStart) {
  const std::int64_t window = 300000, now = 1800000000000, day = 86400000;
  for (const std::int64_t floor : {now + day, INT64_MAX}) {
    SCOPED_TRACE(floor);
    testsupport::TempDir dir;
    const auto file = dir.path() / "replay";
    testsupport::WriteFile(file, ReplayRecord(1, now - 50, 1) + ReplayRecord(2, floor, 0) +
                                     ReplayRecord(1, now + day, 2));
    {
      TROReplayMemory memory;
      memory.KeepIn(file, now, window);
      EXPECT_EQ(Refusal(memory, now, 3, now), "");
      EXPECT_EQ(Refusal(memory, now + 1000, 4, now), "");
      EXPECT_NE(Refusal(memory, now - 50, 1, now).find("received before"), std::string::npos);
      EXPECT_EQ(memory.Size(), 4u) << "the message stamped a day ahead is kept";
    }
    TROReplayMemory memory;  // and it stays gone after the next restart
    memory.KeepIn(file, now + 1000, window);
    EXPECT_EQ(Refusal(memory, now + 1000, 5, now + 1000), "");
  }
  testsupport::TempDir dir;
  const auto file = dir.path() / "replay";
  testsupport::WriteFile(file, ReplayRecord(2, now + 60000, 0));
  TROReplayMemory memory;
  memory.KeepIn(file, now, window);
  EXPECT_NE(Refusal(memory, now, 1, now).find("older than"), std::string::npos);
  EXPECT_EQ(Refusal(memory, now + 60001, 2, now), "");
}

// The clock set back by more than the window, then a restart: the messages let through before
// are kept, stamped ahead now, and their replays are refused when the clock reaches them again.
TEST(ReplayMemory, AClockSetBackStillRefusesTheReplaysOfItsMessages) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "replay";
  const std::int64_t window = 300000, now = 1800000000000, hour = 3600000;
  {
    TROReplayMemory memory;
    memory.KeepIn(file, now, window);
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(Refusal(memory, now - 10 + i, i, now), "");
  }
  {
    TROReplayMemory memory;
    memory.KeepIn(file, now - hour, window);
    EXPECT_EQ(memory.Size(), 3u);
    EXPECT_EQ(Refusal(memory, now - hour, 10, now - hour), "");
  }
  TROReplayMemory memory;  // and after one more restart, once the clock is back
  memory.KeepIn(file, now - hour + 1000, window);
  EXPECT_NE(Refusal(memory, now - hour, 10, now - hour + 1000), "");
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_NE(Refusal(memory, now - 10 + i, i, now), "") << "message " << i << " replayed";
}

// Something other than a regular file of this user's in the file's place is refused with a
// message that names it; nothing is followed or read through it.
TEST(ReplayMemory, SomethingOtherThanAFileInItsPlaceIsRefused) {
  const std::int64_t window = 300000, now = 1800000000000;
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "elsewhere", ReplayRecord(1, now, 1));
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path& place, const std::filesystem::path& dir);
    const char* why;
  } cases[] = {
      {"folder", [](const auto& p, const auto&) { std::filesystem::create_directory(p); },
       "not a regular file"},
      {"link",
       [](const auto& p, const auto& d) { std::filesystem::create_symlink(d / "elsewhere", p); },
       "symbolic link"},
      {"fifo", [](const auto& p, const auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"writable by others",
       [](const auto& p, const auto&) {
         testsupport::WriteFile(p, "");
         ::chmod(p.c_str(), 0666);
       },
       "writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto place = dir.path() / c.name;
    c.make(place, dir.path());
    TROReplayMemory memory;
    try {
      memory.KeepIn(place, now, window);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(place.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "elsewhere"), ReplayRecord(1, now, 1));
  // A file longer than sixteen times what the memory writes before it writes the file whole
  // again (4 x twice the capacity, and 4096 records, of 25 bytes) is none of its own.
  const auto huge = dir.path() / "huge";
  testsupport::WriteFile(huge, "");
  const std::size_t limit = 16 * (8 * 1 + 4096) * 25;
  std::filesystem::resize_file(huge, limit);
  TROReplayMemory(1).KeepIn(huge, now, window);
  std::filesystem::resize_file(huge, limit + 1);
  try {
    TROReplayMemory(1).KeepIn(huge, now, window);
    ADD_FAILURE() << "a file of " << limit + 1 << " bytes read";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("holds more than " + std::to_string(limit) + " bytes"),
              std::string::npos)
        << e.what();
  }
}

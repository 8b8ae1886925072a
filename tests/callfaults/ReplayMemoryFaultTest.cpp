// The replay memory's file when writing it whole goes wrong part-way: nothing is let through that
// a restart would not refuse, and a rewrite that keeps failing is not tried at every message.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "CallFaults.h"
#include "channels/uROChannelTypes.h"
#include "channels/uROReplayMemory.h"
#include "common/TestSupport.h"

namespace {

using namespace kivo;
using namespace kivo::channels;

constexpr std::int64_t kWindow = 300000, kNow = 1800000000000;

TROReplayMemory::TNonce Nonce(std::uint32_t n) {
  TROReplayMemory::TNonce nonce{};
  for (int i = 0; i < 4; ++i)
    nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  nonce[15] = 0x5A;
  return nonce;
}

// Admits and answers the refusal's text, empty when admitted.
std::string Refusal(TROReplayMemory& memory, std::int64_t stamp, std::uint32_t n,
                    std::int64_t now) {
  try {
    memory.Admit(stamp, Nonce(n), now, kWindow);
    return {};
  } catch (const EROEnvelopeError& e) {
    return e.what();
  }
}

// With 8 remembered in all, the file is written whole once it holds 4 x 8 + 4096 records: the
// messages up to there, each stamped a millisecond after the one before.
constexpr std::uint32_t kUpToRewrite = 4 * 8 + 4096;

std::int64_t StampOf(std::uint32_t n) {
  return kNow - 20000 + n;
}

class ReplayFileFaults : public ::testing::Test {
 protected:
  void TearDown() override { callfaults::ClearFaults(); }
  testsupport::TempDir dir;
  std::filesystem::path file = dir.path() / "replay";
};

// The file was written whole but could not be opened again: the messages after it are refused
// until it can, never appended to the old file that has lost its name, so none of them can be
// replayed after a restart.
TEST_F(ReplayFileFaults, AFileThatCannotBeOpenedAgainLetsNothingThroughUnrecorded) {
  std::uint32_t n = 0;
  {
    TROReplayMemory memory(4);
    memory.KeepIn(file, kNow, kWindow);
    for (; n < kUpToRewrite; ++n) ASSERT_EQ(Refusal(memory, StampOf(n), n, kNow), "") << n;
    callfaults::FailAppendOpens(file, EMFILE);
    ASSERT_EQ(Refusal(memory, StampOf(n), n, kNow), "") << "recorded before the rewrite";
    ++n;
    callfaults::FailAppendOpens(file, EMFILE);
    EXPECT_NE(Refusal(memory, StampOf(n), n, kNow).find("could not be recorded"), std::string::npos)
        << "the file cannot be opened: nothing is let through";
    callfaults::ClearFaults();
    EXPECT_EQ(Refusal(memory, StampOf(n), n, kNow), "") << "written whole again and opened";
    ++n;
    EXPECT_EQ(Refusal(memory, StampOf(n), n, kNow), "");
  }
  TROReplayMemory restarted(4);
  restarted.KeepIn(file, kNow + 1000, kWindow);
  for (std::uint32_t last = n - 2; last <= n; ++last)
    EXPECT_NE(Refusal(restarted, StampOf(last), last, kNow + 1000), "")
        << "message " << last << " replayed after a restart";
}

// No room for the file written whole, room for appends: the messages go on, recorded, and the
// rewrite is tried again only after the file has grown by what a rewrite writes and 4096 more,
// not at every message; once it works, it is done.
TEST_F(ReplayFileFaults, ARewriteThatFailsIsNotTriedAtEveryMessage) {
  TROReplayMemory memory(4);
  memory.KeepIn(file, kNow, kWindow);
  std::uint32_t n = 0;
  for (; n < kUpToRewrite; ++n) ASSERT_EQ(Refusal(memory, StampOf(n), n, kNow), "") << n;
  callfaults::FailRenamesOnto(file, ENOSPC);
  for (int i = 0; i < 1000; ++i, ++n) ASSERT_EQ(Refusal(memory, StampOf(n), n, kNow), "") << n;
  EXPECT_EQ(callfaults::RenamesTriedOnto(), 1);
  for (int i = 0; i < 4096 + 8; ++i, ++n) ASSERT_EQ(Refusal(memory, StampOf(n), n, kNow), "");
  EXPECT_EQ(callfaults::RenamesTriedOnto(), 2) << "tried again once the file grew";
  callfaults::ClearFaults();
  for (int i = 0; i < 4096 + 8; ++i, ++n) ASSERT_EQ(Refusal(memory, StampOf(n), n, kNow), "");
  EXPECT_LT(std::filesystem::file_size(file), 4096u * 25) << "written whole again";

  TROReplayMemory restarted(4);
  restarted.KeepIn(file, kNow + 1000, kWindow);
  EXPECT_NE(Refusal(restarted, StampOf(n - 1), n - 1, kNow + 1000), "");
}

}  // namespace

#include "channels/uROReplayMemory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channels/uROChannelTypes.h"
#include "foundation/uKIVOLogger.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/FolderTrust.h"
#include "platform/SystemCall.h"
#include "platform/WholeFile.h"

namespace kivo::channels {

using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// A record of the file: kind (1 byte), time stamp (8 bytes, little-endian), nonce (16 bytes).
constexpr std::size_t kRecordSize = 1 + 8 + TROReplayMemory::kNonceSize;

// A failed read of the file, in the words of the replay memory.
auto CannotRead(const std::filesystem::path& file) {
  return [&file](int error) {
    return Exception("Replay memory: cannot read " + file.string() + ": " +
                     platform::ErrorText(error));
  };
}

std::int64_t Minus(std::int64_t a, std::int64_t b) {
  std::int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return b > 0 ? INT64_MIN : INT64_MAX;
  return d;
}

void PutRecord(char* out, std::uint8_t kind, std::int64_t stampMs,
               const TROReplayMemory::TNonce& nonce) {
  out[0] = static_cast<char>(kind);
  const auto stamp = static_cast<std::uint64_t>(stampMs);
  for (std::size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((stamp >> (8 * i)) & 0xFF);
  std::memcpy(out + 9, nonce.data(), nonce.size());
}

}  // namespace

TROReplayMemory::TROReplayMemory(std::size_t capacity) : capacity_(capacity) {}

TROReplayMemory::~TROReplayMemory() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t TROReplayMemory::Size() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

void TROReplayMemory::ForgetOldest() {
  const auto oldest = due_.begin();
  forgottenUpTo_ = std::max(forgottenUpTo_, oldest->first);
  seen_.erase(oldest->second);
  due_.erase(oldest);
}

void TROReplayMemory::Tidy(std::int64_t nowMs, std::int64_t windowMs) {
  while (!ahead_.empty() && ahead_.begin()->first <= nowMs) {
    due_.insert(ahead_.extract(ahead_.begin()));
  }
  const std::int64_t oldest = Minus(nowMs, windowMs);
  while (!due_.empty() && due_.begin()->first < oldest) {
    seen_.erase(due_.begin()->second);
    due_.erase(due_.begin());
  }
  while (seen_.size() > 2 * capacity_ && !due_.empty()) ForgetOldest();
}

void TROReplayMemory::Remember(std::int64_t stampMs, const TNonce& nonce, std::int64_t nowMs) {
  seen_.insert(nonce);
  (stampMs > nowMs ? ahead_ : due_).emplace(stampMs, nonce);
  while (seen_.size() > 2 * capacity_ && !due_.empty()) ForgetOldest();
}

void TROReplayMemory::Admit(std::int64_t stampMs, const TNonce& nonce, std::int64_t nowMs,
                            std::int64_t windowMs) {
  std::lock_guard lock(mutex_);
  Tidy(nowMs, windowMs);
  if (stampMs <= forgottenUpTo_)
    throw EROEnvelopeError(
        "The encrypted message is older than the messages this end still remembers; refused as a "
        "possible replay");
  if (seen_.count(nonce))
    throw EROEnvelopeError("The encrypted message was received before; refused as a replay");
  if (stampMs > nowMs && ahead_.size() >= capacity_)
    throw EROEnvelopeError(
        "The encrypted message is stamped ahead of this end's clock, and this end already "
        "remembers " +
        std::to_string(ahead_.size()) +
        " such messages; refused until the clock reaches them (the clocks of the two ends "
        "differ)");
  if (!file_.empty()) {
    // A file that went wrong before is written whole again first; until that works, nothing is
    // let through that could not be refused after a restart.
    if (fd_ < 0) {
      try {
        Rewrite();
      } catch (const std::exception& e) {
        throw EROEnvelopeError("The encrypted message could not be recorded against replays (" +
                               std::string(e.what()) + "); refused");
      }
    }
    Append(TRecord::Message, stampMs, nonce);
  }
  Remember(stampMs, nonce, nowMs);
  // The file holds what was forgotten since it was last written whole; that bounds it. A rewrite
  // that failed (no room for the whole file beside it, while appends still fit) is tried again
  // only once the file has grown by as many records as a rewrite writes, and 4096 more, so that
  // a failing rewrite never costs more than the appends it clears; it is told once, and again
  // when a rewrite works.
  if (fd_ >= 0 && records_ > 4 * seen_.size() + 4096 && records_ >= nextRewriteTry_) {
    try {
      Rewrite();
      if (rewriteFailed_) {
        rewriteFailed_ = false;
        KIVOLog().SendNote("Replay memory: " + file_.string() + " is written whole again");
      }
    } catch (const std::exception& e) {
      if (fd_ >= 0) {
        nextRewriteTry_ = records_ + seen_.size() + 4096;
        if (!rewriteFailed_)
          KIVOLog().SendError("Replay memory: " + std::string(e.what()) +
                              "; records are still appended, and writing it whole is tried "
                              "again after " +
                              std::to_string(seen_.size() + 4096) + " more messages");
        rewriteFailed_ = true;
      } else {
        KIVOLog().SendError("Replay memory: " + std::string(e.what()) +
                            "; messages are refused until it can be written whole again");
      }
    }
  }
}

void TROReplayMemory::Append(TRecord kind, std::int64_t stampMs, const TNonce& nonce) {
  char record[kRecordSize];
  PutRecord(record, static_cast<std::uint8_t>(kind), stampMs, nonce);
  std::size_t done = 0;
  while (done < kRecordSize) {
    const ssize_t n = ::write(fd_, record + done, kRecordSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = platform::CallError(n);
      const std::string why = error != 0 ? platform::ErrorText(error) : "nothing written";
      // A record cut short would shift every later one: the file ends where it ended.
      if (::ftruncate(fd_, static_cast<off_t>(records_ * kRecordSize)) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
      throw EROEnvelopeError("The encrypted message could not be recorded against replays (" +
                             file_.string() + ": " + why + "); refused");
    }
    done += static_cast<std::size_t>(n);
  }
  ++records_;
}

void TROReplayMemory::Rewrite() {
  std::string content;
  content.reserve((seen_.size() + 1) * kRecordSize);
  auto put = [&](TRecord kind, std::int64_t stampMs, const TNonce& nonce) {
    content.resize(content.size() + kRecordSize);
    PutRecord(content.data() + content.size() - kRecordSize, static_cast<std::uint8_t>(kind),
              stampMs, nonce);
  };
  if (forgottenUpTo_ != INT64_MIN) put(TRecord::Floor, forgottenUpTo_, TNonce{});
  for (const auto& [stamp, nonce] : due_) put(TRecord::Message, stamp, nonce);
  for (const auto& [stamp, nonce] : ahead_) put(TRecord::Message, stamp, nonce);
  platform::ReplaceFileContents(file_, content, 0600);
  // The file written before has lost its name: nothing more may go to it, or the messages let
  // through would not be read back after a restart. Until the new one is open, every message
  // is refused (Admit writes the file whole again first).
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  fd_ = platform::CheckedCall(::open(file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC),
                              [this](int error) {
                                return Exception("Replay memory: cannot open " + file_.string() +
                                                 ": " + platform::ErrorText(error));
                              });
  records_ = content.size() / kRecordSize;
  nextRewriteTry_ = 0;
}

namespace {

// What the file holds (platform/WholeFile.h), read only from a regular file of this user's (or
// root's) that no one else may write, of at most `limit` bytes; empty when there is no file.
// Nothing else in its place is read or followed, and a read that fails part-way fails the start.
std::string ReadOwnFile(const std::filesystem::path& file, std::size_t limit) {
  try {
    return platform::ReadOwnFileIfThere(file, "Cannot read the replay memory",
                                        {.MaxBytes = limit,
                                         .Owner = std::nullopt,
                                         .RootMayOwn = true,
                                         .OnlyOwnerWrites = true})
        .value_or(std::string());
  } catch (const platform::EFileRefused& e) {
    throw Exception("Replay memory: cannot use " + file.string() + ": " + e.Reason() +
                    " (it must be a regular file of this user's; move it away)");
  } catch (const platform::ESystemCallFailed& e) {
    throw CannotRead(file)(e.Errno());
  }
}

}  // namespace

void TROReplayMemory::KeepIn(const std::filesystem::path& file, std::int64_t nowMs,
                             std::int64_t windowMs) {
  std::lock_guard lock(mutex_);
  // The file is written whole again once it holds four times what the memory holds (at most
  // twice its capacity) and 4096 records more; while such rewrites fail for want of room, appends
  // go on. A file sixteen times that long is none of this memory's.
  const std::string content = ReadOwnFile(file, 16 * (8 * capacity_ + 4096) * kRecordSize);
  // Left out: a record cut short at the end (a crash during its write: its message was never let
  // through), records of no known kind (zeros where a power cut lost what was appended, or
  // damage), and floors stamped further ahead than the window (such a floor would refuse every
  // message until the clock reached it). A message stamped that far ahead is kept: the clock was
  // set back since it was let through, and its replay must still be refused once the clock
  // reaches its stamp again.
  const std::int64_t oldest = Minus(nowMs, windowMs);
  const std::int64_t latest = Minus(nowMs, -windowMs);
  std::size_t damaged = 0, ahead = 0;
  for (std::size_t at = 0; at + kRecordSize <= content.size(); at += kRecordSize) {
    std::uint64_t stamp = 0;
    for (int i = 7; i >= 0; --i)
      stamp =
          (stamp << 8) | static_cast<std::uint8_t>(content[at + 1 + static_cast<std::size_t>(i)]);
    const auto stampMs = static_cast<std::int64_t>(stamp);
    const auto kind = static_cast<TRecord>(content[at]);
    if (kind != TRecord::Floor && kind != TRecord::Message) {
      ++damaged;
      continue;
    }
    if (kind == TRecord::Floor && stampMs > latest) {
      ++ahead;
      continue;
    }
    if (kind == TRecord::Floor) {
      forgottenUpTo_ = std::max(forgottenUpTo_, stampMs);
    } else {
      TNonce nonce;
      std::memcpy(nonce.data(), content.data() + at + 9, nonce.size());
      if (stampMs >= oldest && !seen_.count(nonce)) Remember(stampMs, nonce, nowMs);
    }
  }
  if (const std::size_t torn = content.size() % kRecordSize; torn != 0)
    KIVOLog().SendWarning("Replay memory: " + file.string() + " ends in a record cut short (" +
                          std::to_string(torn) + " bytes); left out");
  if (damaged != 0)
    KIVOLog().SendWarning("Replay memory: " + file.string() + " holds " + std::to_string(damaged) +
                          " damaged records (no known kind; zeros where a power cut lost what "
                          "was written last); left out");
  if (ahead != 0)
    KIVOLog().SendWarning("Replay memory: " + file.string() + " holds " + std::to_string(ahead) +
                          " floors stamped more than the window ahead of this end's clock; "
                          "left out");
  Tidy(nowMs, windowMs);
  file_ = file;
  Rewrite();
}

}  // namespace kivo::channels

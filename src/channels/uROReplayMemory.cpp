#include "channels/uROReplayMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "channels/uROChannelTypes.h"
#include "foundation/uKIVOLogger.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"

namespace kivo {

namespace {

// A record of the file: kind (1 byte), time stamp (8 bytes, little-endian), nonce (16 bytes).
constexpr std::size_t kRecordSize = 1 + 8 + TROReplayMemory::kNonceSize;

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
  // The file holds what was forgotten since it was last written whole; that bounds it.
  if (fd_ >= 0 && records_ > 4 * seen_.size() + 4096) {
    try {
      Rewrite();
    } catch (const std::exception& e) {
      KIVOLog().SendError(std::string("Replay memory: ") + e.what());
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
      const std::string why = n < 0 ? std::strerror(errno) : "nothing written";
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
  kivo::platform::ReplaceFileContents(file_, content, 0600);
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0)
    throw Exception("Replay memory: cannot open " + file_.string() + ": " + std::strerror(errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  records_ = content.size() / kRecordSize;
}

void TROReplayMemory::KeepIn(const std::filesystem::path& file, std::int64_t nowMs,
                             std::int64_t windowMs) {
  std::lock_guard lock(mutex_);
  std::string content;
  std::error_code missing;
  if (std::filesystem::exists(file, missing)) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size >= 0) {
      content.resize(static_cast<std::size_t>(size));
      in.seekg(0);
      in.read(content.data(), size);
    }
    if (size < 0 || !in) throw Exception("Replay memory: cannot read " + file.string());
  } else if (missing) {
    throw Exception("Replay memory: cannot read " + file.string() + ": " + missing.message());
  }
  // A record cut short by a crash at the end is left out: its message was never let through.
  const std::int64_t oldest = Minus(nowMs, windowMs);
  for (std::size_t at = 0; at + kRecordSize <= content.size(); at += kRecordSize) {
    std::uint64_t stamp = 0;
    for (int i = 7; i >= 0; --i)
      stamp =
          (stamp << 8) | static_cast<std::uint8_t>(content[at + 1 + static_cast<std::size_t>(i)]);
    const auto stampMs = static_cast<std::int64_t>(stamp);
    switch (static_cast<TRecord>(content[at])) {
      case TRecord::Floor:
        forgottenUpTo_ = std::max(forgottenUpTo_, stampMs);
        break;
      case TRecord::Message: {
        TNonce nonce;
        std::memcpy(nonce.data(), content.data() + at + 9, nonce.size());
        if (stampMs >= oldest && !seen_.count(nonce)) Remember(stampMs, nonce, nowMs);
        break;
      }
      default:
        throw Exception("Replay memory: " + file.string() + " is damaged");
    }
  }
  Tidy(nowMs, windowMs);
  file_ = file;
  Rewrite();
}

}  // namespace kivo

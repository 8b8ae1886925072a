#pragma once
// What the AES envelope remembers of the messages it has opened, so that none is opened twice
// within the replay window.
//
// Messages are remembered by their nonce, filed under their time stamp, in two parts: those
// stamped at or before this end's clock ("due") and those stamped after it ("ahead"), which move
// to the due part as the clock reaches them. The memory holds at most twice its capacity:
// - at most the capacity stamped ahead; when that part is full, further messages stamped ahead
//   are refused and nothing is forgotten: only senders whose clocks run ahead meet that refusal,
//   until the clock catches up with theirs. A flood stamped ahead (from one passphrase holder, or
//   a client whose clock runs ahead) so never pushes out the others' messages.
// - when the whole memory is full, the due part forgets its oldest and from then on refuses every
//   message stamped no later than them. That floor is a stamp the clock has already passed, and
//   the due part always has room for the capacity, so what was stamped ahead cannot raise it
//   over the stamps of messages in flight.
// Messages older than the window are forgotten; the window refuses them anyway.
//
// Kept in a file (KeepIn), the memory survives a restart: every message is written to the file
// before it is let through, and what the file holds is read back at the next start, so a message
// captured before a restart is still refused after it. A message that cannot be written down is
// refused. The file is rewritten whole, without what the window has left behind, at the start and
// whenever it has grown to several times what it must hold. When the file written whole cannot be
// opened again, nothing more goes to the old one (it has lost its name): every message is refused
// until the file can be written whole and opened. When there is no room for the file written
// whole but appends still work, messages go on being recorded and let through; the failure is
// told once in the log and the rewrite is tried again only after as many more messages as it
// writes, and 4096 more.
//
// Records are appended without being flushed to the disk: a crash of the program loses nothing
// (the system writes them out), but a power cut can lose what was appended in the last half
// minute or so, leaving the file shorter or ending in zeros. The messages of that time are then
// not remembered: each could be replayed once after the restart, for as long as its stamp is
// still within the window (300 s after it was sealed). At the start a record cut short, records
// of no known kind (zeros) and floors stamped further ahead than the window are left out with a
// warning, and the rest is used: a message stamped that far ahead (the clock was set back since)
// is kept, so its replay is refused when the clock reaches its stamp again. Anything but a
// regular file of this user's that no one else may write, in the file's place, is refused.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace kivo::channels {

class TROReplayMemory final {
 public:
  static constexpr std::size_t kNonceSize = 16;
  using TNonce = std::array<std::uint8_t, kNonceSize>;
  static constexpr std::size_t kDefaultCapacity = 100000;  // stamped ahead; twice that in all

  explicit TROReplayMemory(std::size_t capacity = kDefaultCapacity);
  ~TROReplayMemory();
  TROReplayMemory(const TROReplayMemory&) = delete;
  TROReplayMemory& operator=(const TROReplayMemory&) = delete;

  // Reads what the file holds (a missing file is an empty memory), rewrites it without what is
  // past the window or damaged, and from then on writes every remembered message to it. Fails
  // with Exception naming the file when it cannot be read or written, or is not a regular file of
  // this user's (a folder, a link, a file others may write).
  void KeepIn(const std::filesystem::path& file, std::int64_t nowMs, std::int64_t windowMs);

  // Remembers a message, or refuses it with EROEnvelopeError: seen before, stamped no later than
  // what was forgotten, too many messages stamped ahead, or not recorded in the file.
  void Admit(std::int64_t stampMs, const TNonce& nonce, std::int64_t nowMs, std::int64_t windowMs);

  std::size_t Size() const;

 private:
  enum class TRecord : std::uint8_t { Message = 1, Floor = 2 };
  void Tidy(std::int64_t nowMs, std::int64_t windowMs);
  void Remember(std::int64_t stampMs, const TNonce& nonce, std::int64_t nowMs);
  void ForgetOldest();
  void Append(TRecord kind, std::int64_t stampMs, const TNonce& nonce);
  void Rewrite();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::set<TNonce> seen_;
  std::multimap<std::int64_t, TNonce> due_, ahead_;
  std::int64_t forgottenUpTo_ = INT64_MIN;  // stamps at or below this are refused
  std::filesystem::path file_;
  int fd_ = -1;
  std::size_t records_ = 0;  // in the file
  // After a rewrite that failed while appends still worked: the size at which it is tried again.
  std::size_t nextRewriteTry_ = 0;
  bool rewriteFailed_ = false;  // told, not yet mended
};

}  // namespace kivo::channels

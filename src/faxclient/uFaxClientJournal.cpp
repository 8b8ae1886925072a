/*
 * Keeps the outgoing and received fax entries in memory, each with the order it was first written
 * in, and mirrors both lists in one text file. Load runs once from the constructor. It checks the
 * header and the SHA-256 on the final "end" line, then parses the tab-separated "O" and "I" lines.
 * Any failure renames the file aside and leaves the journal empty. Put works on copies of both
 * lists: it updates the copy, trims finished entries, writes the whole file, and only then swaps
 * the copies in. Every read and write holds FMutex.
 */
#include "faxclient/uFaxClientJournal.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/uKIVODigest.h"
#include "foundation/uKIVOLogger.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/FieldText.h"
#include "platform/SystemCall.h"
#include "platform/WholeFile.h"

namespace kivo::faxclient {

using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {

using kivo::platform::EscapeField;
using kivo::platform::UnescapeField;

// A file that does not begin with exactly this line is taken for a damaged one.
constexpr std::string_view kHeader = "CVFaxClientJournal 1\n";
// Starts the checksum line. Load takes the last "\n" followed by this as the end of the entries.
constexpr std::string_view kEnd = "end\t";

// Fields are separated by tabs and escaped (platform/FieldText.h).
std::vector<std::string_view> Fields(std::string_view line) {
  // Every tab splits, and empty fields are kept: "a\t\tb" gives three fields and "" gives one, so
  // f[0] always exists.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// Parses the whole text as T. Empty text, a leading '+' or space, trailing characters or an
// out-of-range value throws, and Load then treats the journal as damaged.
template <class T>
T Number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) throw Exception("bad number");
  return value;
}

// The inverse of StateName, so a state name written by a different spelling throws here.
TOutgoingState StateFromName(std::string_view name) {
  for (auto s : {TOutgoingState::Fetched, TOutgoingState::Submitting, TOutgoingState::Submitted,
                 TOutgoingState::Report, TOutgoingState::Reported})
    if (name == TFaxClientJournal::StateName(s)) return s;
  throw Exception("bad state");
}

// Only Reported counts as finished for trimming. Report is still waiting for the server.
bool Finished(TOutgoingState s) {
  return s == TOutgoingState::Reported;
}

const std::string& KeyOf(const TOutgoingFaxEntry& e) {
  return e.FaxID;
}
const std::string& KeyOf(const TReceivedFaxEntry& e) {
  return e.MessageID;
}
bool IsFinished(const TOutgoingFaxEntry& e) {
  return Finished(e.State);
}
bool IsFinished(const TReceivedFaxEntry& e) {
  return e.Reported;
}

// The outgoing or the incoming entries, by the kind of entry.
template <class E, class Out, class In>
auto& KeptOf(Out& out, In& in) {
  // Chosen at compile time, so each instantiation returns a reference to one vector only.
  if constexpr (std::is_same_v<E, TOutgoingFaxEntry>)
    return out;
  else
    return in;
}

// Entries are kept in first-written order, so the oldest finished ones are at the front.
template <class Kept>
void DropOldestFinished(std::vector<Kept>& kept, std::size_t max) {
  // Counts first, then erases finished entries from the front until max remain; unfinished ones
  // are never dropped. With max 2 and finished entries at orders 1, 4 and 7, order 1 goes.
  std::size_t finished =
      std::count_if(kept.begin(), kept.end(), [](const Kept& k) { return IsFinished(k.Entry); });
  for (auto it = kept.begin(); finished > max && it != kept.end();) {
    if (IsFinished(it->Entry)) {
      it = kept.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
}

// The journal's text; std::nullopt when there is no journal (ENOENT). Any other failure raises.
std::optional<std::string> ReadJournalFile(const fs::path& Path) {
  return platform::ReadWholeFileIfThere(Path, "Cannot read the fax client journal");
}

}  // namespace

// These are the on-disk spellings: renaming one makes every existing journal fail StateFromName
// and be set aside.
const char* TFaxClientJournal::StateName(TOutgoingState State) {
  switch (State) {
    case TOutgoingState::Fetched:
      return "fetched";
    case TOutgoingState::Submitting:
      return "submitting";
    case TOutgoingState::Submitted:
      return "submitted";
    case TOutgoingState::Report:
      return "report";
    case TOutgoingState::Reported:
      return "reported";
  }
  return "?";
}

fs::path TFaxClientJournal::StateDirectory(const fs::path& ProgramFolder) {
  // A set but empty variable counts as unset.
  if (const char* env = std::getenv("CVFAX_CLIENT_STATE_DIR"); env && *env) return env;
  return ProgramFolder / "state";
}

TFaxClientJournal::TFaxClientJournal(const fs::path& Folder, std::size_t MaxFinished)
    : FPath(Folder / FileName), FMaxFinished(MaxFinished) {
  fs::create_directories(Folder);
  // A write killed before its rename leaves its temporary file behind.
  platform::RemoveStaleTemporaries(FPath);
  // Leftover temporaries are removed before the journal itself is read.
  Load();
}

void TFaxClientJournal::Load() {
  // Only a journal that is not there is an empty one: a journal that cannot be read now (no
  // descriptor left, no right to it, a folder in its place, a read error) stops the start with
  // its reason and is left as it is, never taken for a damaged one and set aside.
  const std::optional<std::string> read = ReadJournalFile(FPath);
  // No file: both lists stay empty and FNextOrder stays 1.
  if (!read) return;
  const std::string& text = *read;
  std::vector<TOut> out;
  std::vector<TIn> in;
  std::uint64_t next = 1;
  try {
    if (text.compare(0, kHeader.size(), kHeader) != 0) throw Exception("no journal header");
    const std::size_t endAt = text.rfind(std::string("\n") + std::string(kEnd));
    if (endAt == std::string::npos) throw Exception("no end line");
    // The body runs from the header through the newline before "end", the exact text WriteLocked
    // hashed.
    const std::string_view body(text.data(), endAt + 1);
    std::string_view endLine(text.data() + endAt + 1 + kEnd.size(),
                             text.size() - endAt - 1 - kEnd.size());
    // The final newline is optional, so a journal cut right after the checksum still loads.
    if (!endLine.empty() && endLine.back() == '\n') endLine.remove_suffix(1);
    if (endLine != Sha256Hex(body)) throw Exception("checksum does not match");
    std::string_view rest = body.substr(kHeader.size());
    // The body ends with '\n', so every line has one and nl is never npos here.
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      const auto f = Fields(line);
      if (f[0] == "O" && f.size() == 10) {
        TOut o{Number<std::uint64_t>(f[1]), {}};
        o.Entry.State = StateFromName(f[2]);
        o.Entry.DownloadAttempts = Number<int>(f[3]);
        // Only "1" is true; any other text reads as false.
        o.Entry.Successful = f[4] == "1";
        o.Entry.ErrorCode = Number<int>(f[5]);
        o.Entry.FaxID = UnescapeField(f[6]);
        o.Entry.FileID = UnescapeField(f[7]);
        o.Entry.FaxNumber = UnescapeField(f[8]);
        o.Entry.ErrorMsg = UnescapeField(f[9]);
        // One past the highest order read, so entries added later sort after every loaded one.
        next = std::max(next, o.Order + 1);
        out.push_back(std::move(o));
      } else if (f[0] == "I" && f.size() == 6) {
        TIn i{Number<std::uint64_t>(f[1]), {}};
        i.Entry.Reported = f[2] == "1";
        i.Entry.MessageID = UnescapeField(f[3]);
        i.Entry.Digest = UnescapeField(f[4]);
        i.Entry.FileID = UnescapeField(f[5]);
        next = std::max(next, i.Order + 1);
        in.push_back(std::move(i));
      } else {
        throw Exception("unknown line");
      }
    }
  } catch (const std::exception& e) {
    // The aside name is the journal's path plus ".damaged-" and the whole seconds since the epoch.
    FSetAside = FPath;
    FSetAside += fmt::format(".damaged-{}", std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    const std::string shown = FPath.string();
    CheckedCall(::rename(FPath.c_str(), FSetAside.c_str()), "rename",
                "Cannot set the damaged fax client journal {} aside", shown);
    KIVOLog().SendError(fmt::format("The fax client journal {} is damaged ({}); set aside as {}",
                                    FPath.string(), e.what(), FSetAside.string()));
    return;
  }
  // Committed only after every line parsed, so a damaged journal never leaves half its entries
  // loaded.
  FOut = std::move(out);
  FIn = std::move(in);
  FNextOrder = next;
}

// Outgoing lines come first, then incoming ones, each in first-written order. The file is replaced
// with mode 0600.
void TFaxClientJournal::WriteLocked(const std::vector<TOut>& Out, const std::vector<TIn>& In) {
  std::string text(kHeader);
  for (const TOut& o : Out) {
    const TOutgoingFaxEntry& e = o.Entry;
    text += fmt::format("O\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", o.Order, StateName(e.State),
                        e.DownloadAttempts, e.Successful ? 1 : 0, e.ErrorCode, EscapeField(e.FaxID),
                        EscapeField(e.FileID), EscapeField(e.FaxNumber), EscapeField(e.ErrorMsg));
  }
  for (const TIn& i : In) {
    const TReceivedFaxEntry& e = i.Entry;
    text += fmt::format("I\t{}\t{}\t{}\t{}\t{}\n", i.Order, e.Reported ? 1 : 0,
                        EscapeField(e.MessageID), EscapeField(e.Digest), EscapeField(e.FileID));
  }
  // The hash covers everything before this line, header included, matching the body Load checks.
  text += std::string(kEnd) + Sha256Hex(text) + "\n";
  platform::ReplaceFileContents(FPath, text, 0600);
}

// Each kind is trimmed on its own against the same limit.
void TFaxClientJournal::Trim(std::vector<TOut>& Out, std::vector<TIn>& In) const {
  DropOldestFinished(Out, FMaxFinished);
  DropOldestFinished(In, FMaxFinished);
}

template <class E>
std::optional<E> TFaxClientJournal::Find(const std::string& Key) const {
  std::lock_guard lock(FMutex);
  for (const auto& k : KeptOf<E>(FOut, FIn))
    if (KeyOf(k.Entry) == Key) return k.Entry;
  return std::nullopt;
}

template <class E>
void TFaxClientJournal::Put(const E& Entry) {
  std::lock_guard lock(FMutex);
  // Copies, so that a WriteLocked that throws leaves FOut, FIn and FNextOrder as they were.
  std::vector<TOut> out = FOut;
  std::vector<TIn> in = FIn;
  std::uint64_t next = FNextOrder;
  auto& kept = KeptOf<E>(out, in);
  auto it = std::find_if(kept.begin(), kept.end(),
                         [&](const auto& k) { return KeyOf(k.Entry) == KeyOf(Entry); });
  // A replaced entry keeps its old Order and place; only a new key takes the next order number.
  if (it != kept.end())
    it->Entry = Entry;
  else
    kept.push_back({next++, Entry});
  // An updated entry that has just finished can be dropped at once if it is the oldest beyond the
  // limit. With max 2, orders 1 and 2 finished, and order 3 now finishing, order 1 goes.
  Trim(out, in);
  WriteLocked(out, in);
  FOut = std::move(out);
  FIn = std::move(in);
  FNextOrder = next;
}

template <class E>
std::vector<E> TFaxClientJournal::All() const {
  std::lock_guard lock(FMutex);
  std::vector<E> result;
  // Returns copies taken under the lock, in first-written order.
  for (const auto& k : KeptOf<E>(FOut, FIn)) result.push_back(k.Entry);
  return result;
}

std::optional<TOutgoingFaxEntry> TFaxClientJournal::FindOutgoing(const std::string& FaxID) const {
  return Find<TOutgoingFaxEntry>(FaxID);
}

void TFaxClientJournal::PutOutgoing(const TOutgoingFaxEntry& Entry) {
  Put(Entry);
}

std::vector<TOutgoingFaxEntry> TFaxClientJournal::OutgoingIn(
    std::initializer_list<TOutgoingState> States) const {
  std::lock_guard lock(FMutex);
  std::vector<TOutgoingFaxEntry> result;
  // The result follows FOut's order; the order of States does not matter.
  for (const TOut& o : FOut)
    if (std::find(States.begin(), States.end(), o.Entry.State) != States.end())
      result.push_back(o.Entry);
  return result;
}

std::optional<TReceivedFaxEntry> TFaxClientJournal::FindReceived(
    const std::string& MessageID) const {
  return Find<TReceivedFaxEntry>(MessageID);
}

void TFaxClientJournal::PutReceived(const TReceivedFaxEntry& Entry) {
  Put(Entry);
}

std::vector<TOutgoingFaxEntry> TFaxClientJournal::AllOutgoing() const {
  return All<TOutgoingFaxEntry>();
}

std::vector<TReceivedFaxEntry> TFaxClientJournal::AllReceived() const {
  return All<TReceivedFaxEntry>();
}

}  // namespace kivo::faxclient

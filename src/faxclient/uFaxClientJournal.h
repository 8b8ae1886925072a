#pragma once
// The fax client's journal: what it has done with each outgoing and received fax, kept on disk so
// that a process killed between two steps neither loses a fax nor does a step twice.
//
// The journal is one file in the client's state folder, rewritten whole at every change
// (kivo::platform::ReplaceFileContents: a new file flushed to disk, then renamed over the old one),
// so after a kill it holds either the state before the change or the state after it. Every change
// is written before the step it stands for is taken (docs/faxlegs.md).
//
// A journal that cannot be read (damaged, cut, edited by hand) is renamed aside with the suffix
// ".damaged-<seconds since 1970>", logged as an error, and the client starts with an empty one;
// the fax service's own queues and archives still hold every fax it was given.
//
// Thread safety: every method may be called from any thread; changes are serialised.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::faxclient {

// Where an outgoing fax stands. The order is the order of the road.
enum class TOutgoingState {
  Fetched,     // handed out by the server; not yet given to the fax service
  Submitting,  // being given to the fax service (it may or may not hold it now)
  Submitted,   // held by the fax service; its outcome comes from the queue or the archive
  Report,      // the outcome is known and not yet accepted by the server
  Reported,    // the server accepted the outcome
};

struct TOutgoingFaxEntry {
  std::string FaxID;
  std::string FileID;
  std::string FaxNumber;
  TOutgoingState State = TOutgoingState::Fetched;
  // Downloads that the server answered without the whole file (refused, short, long).
  int DownloadAttempts = 0;
  // The outcome (States Report and Reported).
  bool Successful = false;
  int ErrorCode = 0;
  std::string ErrorMsg;
  bool operator==(const TOutgoingFaxEntry&) const = default;
};

// A received fax of the fax service's incoming archive that has been uploaded.
struct TReceivedFaxEntry {
  std::string MessageID;  // the archive message's ID
  std::string Digest;     // SHA-256 of the TIFF as the engine passed it, lower-case hex
  std::string FileID;     // the server's ID of the uploaded archive
  bool Reported = false;  // ReceivedFax was accepted
  bool operator==(const TReceivedFaxEntry&) const = default;
};

class TFaxClientJournal {
 public:
  static constexpr const char* FileName = "faxclient.journal";
  // Finished entries (outgoing Reported, received Reported) kept per kind; the oldest go first.
  static constexpr std::size_t DefaultMaxFinished = 2000;

  // Opens the journal in Folder (created when missing), reading what it holds. Leftover temporary
  // files of an interrupted write are removed. A damaged journal is set aside (see above).
  explicit TFaxClientJournal(const std::filesystem::path& Folder,
                             std::size_t MaxFinished = DefaultMaxFinished);
  TFaxClientJournal(const TFaxClientJournal&) = delete;
  TFaxClientJournal& operator=(const TFaxClientJournal&) = delete;

  // The client's state folder: $CVFAX_CLIENT_STATE_DIR, else "state" in the program folder, so
  // that two installed clients never share a journal.
  static std::filesystem::path StateDirectory(const std::filesystem::path& ProgramFolder);

  const std::filesystem::path& Path() const { return FPath; }
  // The name the damaged journal was set aside under when this one was opened; empty otherwise.
  const std::filesystem::path& SetAsidePath() const { return FSetAside; }

  std::optional<TOutgoingFaxEntry> FindOutgoing(const std::string& FaxID) const;
  // Adds or replaces the entry of its FaxID and rewrites the journal. Raises when the journal
  // cannot be written; the journal (in memory and on disk) is then unchanged.
  void PutOutgoing(const TOutgoingFaxEntry& Entry);
  // The entries in one of the states, in the order they were first written.
  std::vector<TOutgoingFaxEntry> OutgoingIn(std::initializer_list<TOutgoingState> States) const;

  std::optional<TReceivedFaxEntry> FindReceived(const std::string& MessageID) const;
  // As PutOutgoing, keyed by MessageID.
  void PutReceived(const TReceivedFaxEntry& Entry);

  std::vector<TOutgoingFaxEntry> AllOutgoing() const;
  std::vector<TReceivedFaxEntry> AllReceived() const;

  static const char* StateName(TOutgoingState State);

 private:
  // An entry with the place it was first written in.
  template <class E>
  struct TKept {
    std::uint64_t Order;
    E Entry;
  };
  using TOut = TKept<TOutgoingFaxEntry>;
  using TIn = TKept<TReceivedFaxEntry>;
  // The one find, put and listing of both kinds of entry, keyed by FaxID and MessageID.
  template <class E>
  std::optional<E> Find(const std::string& Key) const;
  template <class E>
  void Put(const E& Entry);
  template <class E>
  std::vector<E> All() const;
  void Load();
  // Writes Out and In as the new journal; raises without touching FOut/FIn on failure.
  void WriteLocked(const std::vector<TOut>& Out, const std::vector<TIn>& In);
  void Trim(std::vector<TOut>& Out, std::vector<TIn>& In) const;

  std::filesystem::path FPath;
  std::filesystem::path FSetAside;
  std::size_t FMaxFinished;
  mutable std::mutex FMutex;
  std::vector<TOut> FOut;
  std::vector<TIn> FIn;
  std::uint64_t FNextOrder = 1;
};

}  // namespace kivo::faxclient

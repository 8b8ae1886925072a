#include "platform/FaxSpoolService.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/FaxSpool.h"
#include "platform/SystemCall.h"

namespace kivo::platform {
namespace fs = std::filesystem;

namespace {

using TCode = EFaxServiceError::TCode;

std::string Field(const TRecord& r, const char* k) {
  auto it = r.find(k);
  return it == r.end() ? std::string() : it->second;
}

int IntField(const TRecord& r, const char* k) {
  return static_cast<int>(RecordInt(r, k, 0));
}

using TJobRecords = std::vector<std::pair<TSpoolEntry, TRecord>>;

// The jobs of a queue folder with their records (a job finished between the listing and the
// reading is left out).
TJobRecords ReadJobs(const TFaxSpool& spool, const fs::path& dir) {
  TJobRecords jobs;
  for (auto& e : spool.ListKept(dir, ".job"))
    if (auto r = TFaxSpool::ReadRecord(e.RecordPath))
      jobs.emplace_back(std::move(e), std::move(*r));
  return jobs;
}

// What a pass (IFaxService::BeginPass) reads once: the configuration, the accounts, the outgoing
// queue's jobs. Outside a pass every look reads again (the configuration only when its file
// changed, TFaxSpool::ReadConfig; a folder is listed again only when it changed,
// TFaxSpool::ListKept; the records are read each time).
class TSpoolPass {
 public:
  explicit TSpoolPass(TFaxSpool& spool) : spool_(spool) {}
  TFaxSpool& Spool() const { return spool_; }

  void Begin() {
    std::lock_guard lock(mutex_);
    ++depth_;
  }
  void End() {
    std::lock_guard lock(mutex_);
    if (depth_ > 0 && --depth_ == 0) {
      config_.reset();
      accounts_.reset();
      outgoing_.reset();
    }
  }
  TSpoolConfig Config() {
    std::lock_guard lock(mutex_);
    return Kept(config_, [&] { return spool_.ReadConfig(); });
  }
  std::vector<std::string> Accounts() {
    std::lock_guard lock(mutex_);
    return Kept(accounts_, [&] { return spool_.Accounts(); });
  }
  TJobRecords OutgoingJobs() {
    std::lock_guard lock(mutex_);
    return Kept(outgoing_, [&] { return ReadJobs(spool_, spool_.OutQueueDir()); });
  }
  // Every archive folder at the configured level.
  std::vector<fs::path> ArchiveDirs(TArchiveKind kind) {
    if (Config().Level == TFaxApiLevel::MachineWide) return {spool_.MachineArchiveDir(kind)};
    std::vector<fs::path> dirs;
    for (const auto& account : Accounts()) dirs.push_back(spool_.AccountArchiveDir(account, kind));
    return dirs;
  }

  // What this service object changed itself, kept in step with the pass.
  void JobGone(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (outgoing_) std::erase_if(*outgoing_, [&](const auto& job) { return job.first.Id == id; });
  }
  void JobsAdded() {
    std::lock_guard lock(mutex_);
    outgoing_.reset();
  }
  void ConfigWritten() {
    std::lock_guard lock(mutex_);
    config_.reset();
  }

 private:
  template <class T, class Read>
  T Kept(std::optional<T>& kept, Read&& read) {
    if (depth_ == 0) return read();
    if (!kept) kept = read();
    return *kept;
  }

  TFaxSpool& spool_;
  std::mutex mutex_;
  int depth_ = 0;
  std::optional<TSpoolConfig> config_;
  std::optional<std::vector<std::string>> accounts_;
  std::optional<TJobRecords> outgoing_;
};

// Which jobs and archives a folder set shows: the whole machine, or one account.
struct TScope {
  TSpoolPass* Pass = nullptr;
  std::optional<std::string> Account;
};

class TSpoolJob final : public IFaxJob {
 public:
  TSpoolJob(TSpoolPass& pass, TSpoolEntry entry, TRecord record)
      : pass_(pass), entry_(std::move(entry)), r_(std::move(record)) {}
  std::string Id() const override { return entry_.Id; }
  std::uint32_t Status() const override {
    return static_cast<std::uint32_t>(IntField(r_, platform::kStatus));
  }
  int ExtendedStatusCode() const override { return IntField(r_, platform::kExtStatus); }
  std::string DocumentName() const override { return Field(r_, platform::kDocument); }
  std::string RecipientNumber() const override { return Field(r_, platform::kRecipient); }
  std::string TSID() const override { return Field(r_, platform::kTsid); }
  std::string AccountName() const override { return Field(r_, platform::kAccount); }
  int CurrentPage() const override { return IntField(r_, platform::kCurrentPage); }
  int Pages() const override { return IntField(r_, platform::kPages); }
  std::int64_t Size() const override { return RecordInt(r_, platform::kSize, 0); }
  void Cancel() override {
    auto lock = pass_.Spool().Lock();
    if (!TFaxSpool::Exists(entry_.RecordPath)) {
      pass_.JobGone(entry_.Id);
      throw EFaxServiceError(TCode::NotFound,
                             fmt::format("The fax job {} no longer exists", entry_.Id));
    }
    // The record first: a body left by a kill here is removed by the service's recovery.
    TFaxSpool::RemoveFile(entry_.RecordPath);
    pass_.JobGone(entry_.Id);
    TFaxSpool::RemoveFile(fs::path(entry_.RecordPath).replace_extension(".tif"));
    TFaxSpool::SyncDir(entry_.RecordPath.parent_path());
  }

 private:
  TSpoolPass& pass_;
  TSpoolEntry entry_;
  TRecord r_;
};

class TSpoolJobCollection final : public IFaxJobCollection {
 public:
  TSpoolJobCollection(const TScope& scope, TJobRecords jobs) {
    for (auto& [entry, record] : jobs) {
      if (scope.Account && Field(record, platform::kAccount) != *scope.Account) continue;
      jobs_.push_back(
          std::make_unique<TSpoolJob>(*scope.Pass, std::move(entry), std::move(record)));
    }
  }
  int Count() const override { return static_cast<int>(jobs_.size()); }
  IFaxJob& Item(int index) override {
    if (index < 1 || index > Count())
      throw EFaxServiceError(TCode::InvalidArgument,
                             fmt::format("Job index {} outside 1..{}", index, Count()));
    return *jobs_[static_cast<std::size_t>(index - 1)];
  }

 private:
  std::vector<std::unique_ptr<TSpoolJob>> jobs_;
};

class TSpoolIncomingQueue final : public IFaxIncomingQueue {
 public:
  explicit TSpoolIncomingQueue(TScope scope) : scope_(std::move(scope)) {}
  void Refresh() override { (void)scope_.Pass->Config(); }
  std::unique_ptr<IFaxJobCollection> GetJobs() override {
    TFaxSpool& spool = scope_.Pass->Spool();
    return std::make_unique<TSpoolJobCollection>(scope_, ReadJobs(spool, spool.InQueueDir()));
  }

 private:
  TScope scope_;
};

class TSpoolOutgoingQueue final : public IFaxOutgoingQueue {
 public:
  // The retries are read at the first Refresh or Retries, not when the object is made: every
  // account's folders are made anew by each listing of the accounts.
  explicit TSpoolOutgoingQueue(TScope scope) : scope_(std::move(scope)) {}
  void Refresh() override { retries_ = scope_.Pass->Config().Retries; }
  std::unique_ptr<IFaxJobCollection> GetJobs() override {
    return std::make_unique<TSpoolJobCollection>(scope_, scope_.Pass->OutgoingJobs());
  }
  int Retries() const override {
    if (!retries_) retries_ = scope_.Pass->Config().Retries;
    return *retries_;
  }
  void SetRetries(int retries) override {
    if (retries < 0 || retries > 99)
      throw EFaxServiceError(TCode::InvalidArgument,
                             fmt::format("Retries must be 0 to 99, not {}", retries));
    retries_ = retries;
  }
  void Save() override {
    TFaxSpool& spool = scope_.Pass->Spool();
    TSpoolConfig config = spool.ReadConfig();
    config.Retries = Retries();
    spool.WriteConfig(config);
    scope_.Pass->ConfigWritten();
  }

 private:
  TScope scope_;
  mutable std::optional<int> retries_;
};

class TSpoolMessage final : public IFaxMessage {
 public:
  TSpoolMessage(TFaxSpool& spool, TSpoolEntry entry, TRecord record)
      : spool_(spool), entry_(std::move(entry)), r_(std::move(record)) {}
  std::string Id() const override { return entry_.Id; }
  std::string DocumentName() const override { return Field(r_, platform::kDocument); }
  std::string TSID() const override { return Field(r_, platform::kTsid); }
  std::string RecipientNumber() const override { return Field(r_, platform::kRecipient); }
  int Pages() const override { return IntField(r_, platform::kPages); }
  std::int64_t Size() const override { return RecordInt(r_, platform::kSize, 0); }
  void CopyTiff(const fs::path& path) override {
    if (!TFaxSpool::Exists(entry_.RecordPath)) Gone();
    TFaxSpool::CopyFileAtomic(Body(), path);
  }
  void Delete() override {
    auto lock = spool_.Lock();
    if (!TFaxSpool::Exists(entry_.RecordPath)) Gone();
    // The message first: a body left by a kill here is removed by the service's recovery.
    TFaxSpool::RemoveFile(entry_.RecordPath);
    TFaxSpool::RemoveFile(Body());
    TFaxSpool::SyncDir(entry_.RecordPath.parent_path());
  }

 private:
  fs::path Body() const { return fs::path(entry_.RecordPath).replace_extension(".tif"); }
  [[noreturn]] void Gone() const {
    throw EFaxServiceError(TCode::NotFound,
                           fmt::format("The fax message {} no longer exists", entry_.Id));
  }
  TFaxSpool& spool_;
  TSpoolEntry entry_;
  TRecord r_;
};

class TSpoolMessageIterator final : public IFaxMessageIterator {
 public:
  TSpoolMessageIterator(TFaxSpool& spool, const std::vector<fs::path>& dirs, int prefetch)
      : spool_(spool), prefetch_(prefetch) {
    for (const auto& d : dirs) {
      auto listed = spool.ListKept(d, ".msg");
      entries_.insert(entries_.end(), listed.begin(), listed.end());
    }
    std::sort(entries_.begin(), entries_.end(),
              [](const TSpoolEntry& a, const TSpoolEntry& b) { return a.Id < b.Id; });
  }
  int PrefetchSize() const override { return prefetch_; }
  bool AtEOF() const override { return pos_ >= entries_.size(); }
  void MoveFirst() override { pos_ = 0; }
  void MoveNext() override {
    if (!AtEOF()) ++pos_;
  }
  std::unique_ptr<IFaxMessage> Message() override {
    if (AtEOF())
      throw EFaxServiceError(TCode::InvalidArgument, "The message iterator is at its end");
    const auto& e = entries_[pos_];
    auto r = TFaxSpool::ReadRecord(e.RecordPath);
    if (!r)
      throw EFaxServiceError(TCode::NotFound,
                             fmt::format("The fax message {} no longer exists", e.Id));
    return std::make_unique<TSpoolMessage>(spool_, e, std::move(*r));
  }

 private:
  TFaxSpool& spool_;
  int prefetch_;
  std::vector<TSpoolEntry> entries_;
  std::size_t pos_ = 0;
};

class TSpoolArchive final : public IFaxArchive {
 public:
  TSpoolArchive(TScope scope, TArchiveKind kind) : scope_(std::move(scope)), kind_(kind) {}
  void Refresh() override { (void)scope_.Pass->Config(); }
  std::unique_ptr<IFaxMessageIterator> GetMessages(int prefetchSize) override {
    if (prefetchSize < 1)
      throw EFaxServiceError(TCode::InvalidArgument,
                             fmt::format("Prefetch size must be at least 1, not {}", prefetchSize));
    TFaxSpool& spool = scope_.Pass->Spool();
    std::vector<fs::path> dirs =
        scope_.Account ? std::vector<fs::path>{spool.AccountArchiveDir(*scope_.Account, kind_)}
                       : scope_.Pass->ArchiveDirs(kind_);
    return std::make_unique<TSpoolMessageIterator>(spool, dirs, prefetchSize);
  }

 private:
  TScope scope_;
  TArchiveKind kind_;
};

class TSpoolFolders final : public IFaxFolders {
 public:
  explicit TSpoolFolders(const TScope& scope)
      : inQueue_(scope),
        outQueue_(scope),
        inArchive_(scope, TArchiveKind::Incoming),
        outArchive_(scope, TArchiveKind::Outgoing) {}
  IFaxIncomingQueue& IncomingQueue() override { return inQueue_; }
  IFaxOutgoingQueue& OutgoingQueue() override { return outQueue_; }
  IFaxArchive& IncomingArchive() override { return inArchive_; }
  IFaxArchive& OutgoingArchive() override { return outArchive_; }

 private:
  TSpoolIncomingQueue inQueue_;
  TSpoolOutgoingQueue outQueue_;
  TSpoolArchive inArchive_;
  TSpoolArchive outArchive_;
};

class TSpoolAccount final : public IFaxAccount {
 public:
  TSpoolAccount(TSpoolPass& pass, std::string name)
      : name_(std::move(name)), folders_(TScope{&pass, name_}) {}
  std::string AccountName() const override { return name_; }
  IFaxFolders& Folders() override { return folders_; }

 private:
  std::string name_;
  TSpoolFolders folders_;
};

class TSpoolAccountCollection final : public IFaxAccountCollection {
 public:
  explicit TSpoolAccountCollection(TSpoolPass& pass) {
    for (auto& name : pass.Accounts())
      accounts_.push_back(std::make_unique<TSpoolAccount>(pass, std::move(name)));
  }
  int Count() const override { return static_cast<int>(accounts_.size()); }
  IFaxAccount& Item(int index) override {
    if (index < 1 || index > Count())
      throw EFaxServiceError(TCode::InvalidArgument,
                             fmt::format("Account index {} outside 1..{}", index, Count()));
    return *accounts_[static_cast<std::size_t>(index - 1)];
  }

 private:
  std::vector<std::unique_ptr<TSpoolAccount>> accounts_;
};

class TSpoolAccountSet final : public IFaxAccountSet {
 public:
  explicit TSpoolAccountSet(TSpoolPass& pass) : pass_(pass) {}
  std::unique_ptr<IFaxAccountCollection> GetAccounts() override {
    return std::make_unique<TSpoolAccountCollection>(pass_);
  }

 private:
  TSpoolPass& pass_;
};

bool Finished(std::uint32_t status) {
  return status & (fjsFAILED | fjsRETRIES_EXCEEDED | fjsCOMPLETED | fjsCANCELED);
}

class TSpoolActivity final : public IFaxActivity {
 public:
  explicit TSpoolActivity(TSpoolPass& pass) : pass_(pass) {}
  // The outgoing counters are taken here; the receiving count at its first reading after it
  // (the fax client asks only for the outgoing ones, on every tick).
  void Refresh() override {
    int out = 0, queued = 0;
    for (const auto& [entry, record] : pass_.OutgoingJobs()) {
      const auto status = static_cast<std::uint32_t>(IntField(record, platform::kStatus));
      if (status & fjsINPROGRESS)
        ++out;
      else if (!Finished(status))
        ++queued;
    }
    out_ = out;
    queued_ = queued;
    in_.reset();
  }
  int IncomingMessages() const override {
    if (!in_) in_ = static_cast<int>(TFaxSpool::List(pass_.Spool().InQueueDir(), ".job").size());
    return *in_;
  }
  int OutgoingMessages() const override { return out_; }
  int QueuedMessages() const override { return queued_; }
  int RoutingMessages() const override { return 0; }

 private:
  TSpoolPass& pass_;
  int out_ = 0, queued_ = 0;
  mutable std::optional<int> in_;
};

TFaxJobStatusInfo StatusOf(const TRecord& r) {
  TFaxJobStatusInfo s;
  s.Status = static_cast<std::uint32_t>(IntField(r, platform::kStatus));
  s.ExtendedStatusCode = IntField(r, platform::kExtStatus);
  s.CurrentPage = IntField(r, platform::kCurrentPage);
  s.Pages = IntField(r, platform::kPages);
  s.Size = RecordInt(r, platform::kSize, 0);
  return s;
}

std::string LocalHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

class TSpoolFaxService final : public IFaxService {
 public:
  TSpoolFaxService(TFaxApiLevel level, TFaxServiceOptions options)
      : level_(level), options_(std::move(options)) {}
  ~TSpoolFaxService() override { StopListening(); }

  TFaxApiLevel Level() const override { return level_; }

  void Connect(const std::string& serverName) override {
    if (!serverName.empty() && serverName != LocalHostName() && serverName != "localhost")
      throw EFaxServiceError(TCode::Unavailable,
                             fmt::format("The fax server \"{}\" cannot be reached", serverName));
    auto spool = std::make_unique<TFaxSpool>(IFaxService::SpoolRootFor(options_));
    TSpoolConfig config = spool->ReadConfig();
    if (level_ == TFaxApiLevel::Accounts && config.Level != TFaxApiLevel::Accounts)
      throw EFaxServiceError(TCode::Unavailable, "The fax service offers no fax accounts");
    std::string account = options_.Account.empty() ? config.DefaultAccount : options_.Account;
    if (!TFaxSpool::ValidAccountName(account))
      throw EFaxServiceError(TCode::InvalidArgument,
                             fmt::format("Not a valid fax account name: \"{}\"", account));
    StopListening();
    account_ = account;
    accountSet_.reset();
    activity_.reset();
    folders_.reset();
    pass_.reset();
    spool_ = std::move(spool);
    pass_ = std::make_unique<TSpoolPass>(*spool_);
    for (int i = 0; i < passDepth_; ++i) pass_->Begin();
    folders_ = std::make_unique<TSpoolFolders>(TScope{pass_.get(), std::nullopt});
    activity_ = std::make_unique<TSpoolActivity>(*pass_);
    accountSet_ = std::make_unique<TSpoolAccountSet>(*pass_);
  }

  void Disconnect() override {
    StopListening();
    accountSet_.reset();
    activity_.reset();
    folders_.reset();
    pass_.reset();
    spool_.reset();
  }

  // The depth is the caller's own (one thread's walks); the pass object counts it too once
  // connected.
  void BeginPass() override {
    ++passDepth_;
    if (pass_) pass_->Begin();
  }
  void EndPass() override {
    if (passDepth_ == 0) return;
    --passDepth_;
    if (pass_) pass_->End();
  }

  bool Connected() const override { return spool_ != nullptr; }

  IFaxFolders& Folders() override {
    CheckConnected();
    return *folders_;
  }
  IFaxActivity& Activity() override {
    CheckConnected();
    return *activity_;
  }
  IFaxAccountSet& FaxAccountSet() override {
    CheckConnected();
    if (level_ != TFaxApiLevel::Accounts)
      throw EFaxServiceError(TCode::Unavailable, "Fax accounts need the accounts level");
    return *accountSet_;
  }

  void SetEventSink(IFaxServiceEvents* sink) override {
    StopListening();
    sink_ = sink;
  }

  void ListenToServerEvents(std::uint32_t mask) override {
    CheckConnected();
    StopListening();
    mask_ = mask;
    if (sink_ && (mask & (fsetOUT_QUEUE | fsetIN_ARCHIVE))) StartListening();
  }

  std::vector<std::string> ConnectedSubmit(const TFaxDocument& doc) override {
    CheckConnected();
    // Only a body that is not there (or is no file) is the caller's mistake; one that cannot be
    // looked at is a failure with its reason.
    struct stat body {};
    const int error = CallError(::stat(doc.Body.c_str(), &body));
    if (error != 0 && error != ENOENT && error != ENOTDIR)
      throw EFaxServiceError(
          TCode::Io,
          fmt::format("Fax spool: cannot read \"{}\": {}", doc.Body.string(), ErrorText(error)),
          error);
    if (error != 0 || !S_ISREG(body.st_mode))
      throw EFaxServiceError(TCode::InvalidArgument,
                             fmt::format("The fax body \"{}\" is not a file", doc.Body.string()));
    if (doc.Recipients.empty())
      throw EFaxServiceError(TCode::InvalidArgument, "The fax document has no recipient");
    for (const auto& r : doc.Recipients)
      if (r.FaxNumber.find_first_not_of(" \t") == std::string::npos)
        throw EFaxServiceError(TCode::InvalidArgument, "A fax recipient has no fax number");
    if (doc.Priority < 0 || doc.Priority > 2)
      throw EFaxServiceError(TCode::InvalidArgument,
                             fmt::format("Not a fax priority: {}", doc.Priority));
    const std::int64_t size = body.st_size;
    TSpoolConfig config = pass_->Config();
    std::vector<std::string> ids;
    auto lock = spool_->Lock();
    // The pass lists the queue again at its next look, however far the submission got.
    struct TQueueChanged {
      TSpoolPass& Pass;
      ~TQueueChanged() { Pass.JobsAdded(); }
    } changed{*pass_};
    for (const auto& recipient : doc.Recipients) {
      TRecord r;
      r[platform::kStatus] = std::to_string(fjsPENDING);
      r[platform::kExtStatus] = std::to_string(fjesNONE);
      r[platform::kDocument] = doc.DocumentName;
      r[platform::kRecipient] = recipient.FaxNumber;
      r[platform::kRecipientName] = recipient.Name;
      r[platform::kSenderName] = doc.Sender.Name;
      r[platform::kTsid] = doc.Sender.TSID;
      r[platform::kAccount] = account_;
      r[platform::kPriority] = std::to_string(doc.Priority);
      r[platform::kCoverPage] = std::to_string(doc.CoverPageType);
      r[platform::kSize] = std::to_string(size);
      r[platform::kRetriesLeft] = std::to_string(config.Retries);
      r[platform::kSubmitted] = std::to_string(static_cast<long long>(std::time(nullptr)));
      const std::string id = spool_->SubmitOutgoing(doc.Body, r);
      ids.push_back(id);
    }
    return ids;
  }

 private:
  void CheckConnected() const {
    if (!spool_) throw EFaxServiceError(TCode::NotConnected, "The fax server is not connected");
  }

  void StartListening() {
    stop_ = false;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
      throw EFaxServiceError(TCode::Io, "Fax spool: cannot create the event wake-up");
    // The first picture is taken here, so that what exists already raises no event.
    Scan(/*deliver=*/false, IncomingArchives());
    listener_ = std::thread([this] { ListenLoop(); });
  }

  void StopListening() {
    if (listener_.joinable()) {
      stop_ = true;
      std::uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
      listener_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
  }

  // The incoming archives the events cover (none when the mask leaves them out); empty when the
  // spool cannot be read at the moment.
  std::vector<fs::path> IncomingArchives() const {
    if (!(mask_ & fsetIN_ARCHIVE)) return {};
    try {
      return spool_->AllArchiveDirs(TArchiveKind::Incoming);
    } catch (const std::exception&) {
      return {};
    }
  }

  // The listener sleeps until inotify reports a change in a folder the events come from, then
  // compares the spool with its last picture. Watched: the outgoing queue and the incoming
  // archives (their contents), the accounts folder (accounts come and go), and, for their names
  // only, the spool's root (service.conf, a queue or archive folder replaced), machine/ and each
  // account's folder (an archive folder made or replaced). A watch whose folder went away is
  // dropped and made again on the next pass. A slow safety pass catches what inotify cannot
  // report (an overflowed event queue, a folder replaced between two passes); without inotify
  // the listener looks every half second.
  void ListenLoop() {
    ::pthread_setname_np(::pthread_self(), "fax-events");
    using Clock = std::chrono::steady_clock;
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    constexpr std::uint32_t kContent =
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;
    constexpr std::uint32_t kNames = IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;
    struct TWatch {
      fs::path Dir;
      std::set<std::string> Names;  // empty: every entry counts
    };
    std::map<int, TWatch> watches;
    // Watching a folder again is cheap and answers the same watch; a folder replaced under the
    // same name gets a watch of its own.
    auto watch = [&](const fs::path& dir, std::uint32_t events, std::set<std::string> names) {
      const int wd = ::inotify_add_watch(in, dir.c_str(), events | IN_ONLYDIR | IN_MOVE_SELF);
      if (wd >= 0) watches[wd] = TWatch{dir, std::move(names)};
    };
    auto watchAll = [&](const std::vector<fs::path>& archives) {
      if (in < 0) return;
      // Not IN_CLOSE_WRITE here: every user of the spool closes its lock file (".lock") after
      // each operation, and service.conf is replaced by a rename like every record.
      watch(spool_->Root(), kNames, {"service.conf", "outqueue", "accounts", "machine"});
      watch(spool_->Root() / "machine", kNames, {"inarchive"});
      if (mask_ & fsetOUT_QUEUE) watch(spool_->OutQueueDir(), kContent, {});
      if (mask_ & fsetIN_ARCHIVE) {
        watch(spool_->AccountsDir(), kNames, {});
        for (const auto& account : spool_->Accounts())
          watch(spool_->AccountsDir() / account, kNames, {"inarchive"});
        for (const auto& d : archives) watch(d, kContent, {});
      }
    };
    // Reads the events; true when one of them may change what the events report.
    auto readEvents = [&] {
      bool relevant = false;
      alignas(inotify_event) char buf[8192];
      for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          if (e->mask & IN_Q_OVERFLOW) {
            relevant = true;
            continue;
          }
          const auto w = watches.find(e->wd);
          if (w == watches.end()) continue;
          if (e->mask & (IN_IGNORED | IN_MOVE_SELF)) {
            // The folder went away or moved: watched again under its name on the next pass.
            if (e->mask & IN_MOVE_SELF) ::inotify_rm_watch(in, e->wd);
            watches.erase(w);
            relevant = true;
            continue;
          }
          if (w->second.Names.empty() || (e->len && w->second.Names.count(e->name)))
            relevant = true;
        }
      }
      return relevant;
    };
    bool due = true;
    Clock::time_point safetyPass;
    while (!stop_) {
      if (due) {
        // The watches come first, so the pass sees everything that happened before them.
        const std::vector<fs::path> archives = IncomingArchives();
        try {
          watchAll(archives);
        } catch (const std::exception&) {
          // the spool is being changed under us; the pass and the next event look again
        }
        Scan(/*deliver=*/true, archives);
        due = false;
        safetyPass = Clock::now() + options_.SafetyRescan;
      }
      int timeout = 500;
      if (in >= 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(safetyPass - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
      }
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {in, POLLIN, 0}};
      const int ready = ::poll(fds, in >= 0 ? 2 : 1, timeout);
      if (stop_) break;
      if (ready < 0) continue;  // interrupted
      if (in >= 0 && (fds[1].revents & POLLIN) && readEvents()) due = true;
      if (in < 0 || Clock::now() >= safetyPass) due = true;
    }
    if (in >= 0) ::close(in);
  }

  // Compares the spool with the last picture and delivers the differences.
  void Scan(bool deliver, const std::vector<fs::path>& archives) {
    std::map<std::string, TFaxJobStatusInfo> jobs;
    std::set<std::string> messages;
    try {
      if (mask_ & fsetOUT_QUEUE)
        for (const auto& e : TFaxSpool::List(spool_->OutQueueDir(), ".job"))
          if (auto r = TFaxSpool::ReadRecord(e.RecordPath)) jobs[e.Id] = StatusOf(*r);
      for (const auto& d : archives)
        for (const auto& e : TFaxSpool::List(d, ".msg")) messages.insert(e.Id);
    } catch (const std::exception&) {
      return;  // the spool is being changed under us; the next wake-up looks again
    }
    if (deliver && sink_) {
      for (const auto& [id, status] : jobs) {
        auto old = jobs_.find(id);
        if (old != jobs_.end() && old->second.Status == status.Status &&
            old->second.ExtendedStatusCode == status.ExtendedStatusCode &&
            old->second.CurrentPage == status.CurrentPage)
          continue;
        try {
          sink_->OnOutgoingJobChanged(*this, id, status);
        } catch (...) {
          // A handler's failure must not end event delivery.
        }
      }
      for (const auto& id : messages) {
        if (messages_.count(id)) continue;
        try {
          sink_->OnIncomingMessageAdded(*this, id);
        } catch (...) {
        }
      }
    }
    jobs_ = std::move(jobs);
    messages_ = std::move(messages);
  }

  TFaxApiLevel level_;
  TFaxServiceOptions options_;
  std::string account_;
  std::unique_ptr<TFaxSpool> spool_;
  std::unique_ptr<TSpoolPass> pass_;
  int passDepth_ = 0;
  std::unique_ptr<TSpoolFolders> folders_;
  std::unique_ptr<TSpoolActivity> activity_;
  std::unique_ptr<TSpoolAccountSet> accountSet_;

  IFaxServiceEvents* sink_ = nullptr;
  std::uint32_t mask_ = 0;
  std::thread listener_;
  std::atomic<bool> stop_{false};
  int wakeFd_ = -1;
  // Owned by the listener thread while it runs.
  std::map<std::string, TFaxJobStatusInfo> jobs_;
  std::set<std::string> messages_;
};

}  // namespace

std::unique_ptr<IFaxService> CreateSpoolFaxService(TFaxApiLevel level,
                                                   const TFaxServiceOptions& options) {
  return std::make_unique<TSpoolFaxService>(level, options);
}

}  // namespace kivo::platform

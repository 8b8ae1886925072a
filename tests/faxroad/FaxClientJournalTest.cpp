// The fax client's journal: what it keeps, a damaged or unwritable journal, and kill -9 during its
// writes.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "common/OtherUser.h"
#include "common/TestSupport.h"
#include "faxclient/uFaxClientJournal.h"
#include "platform/SystemCall.h"

using namespace kivo;

using namespace kivo::faxclient;
namespace fs = std::filesystem;

namespace {

TOutgoingFaxEntry Out(const std::string& id, TOutgoingState state) {
  TOutgoingFaxEntry e;
  e.FaxID = id;
  e.FileID = "{" + id + "-FILE}";
  e.FaxNumber = "(316) 262-1234";
  e.State = state;
  return e;
}

TEST(FaxClientJournal, KeepsEveryFieldAcrossAReopenWhateverTheText) {
  testsupport::TempDir dir;
  TOutgoingFaxEntry odd = Out("FAX\t1%20\n", TOutgoingState::Report);
  odd.ErrorMsg = "Failed: Busy\r\n%%\x01 \xC3\xA9";
  odd.ErrorCode = -1;
  odd.Successful = false;
  odd.DownloadAttempts = 2;
  const TReceivedFaxEntry in{"0000000000000001", std::string(64, 'a'), "{F}", false};
  {
    TFaxClientJournal journal(dir.path());
    journal.PutOutgoing(Out("FAX2", TOutgoingState::Fetched));
    journal.PutOutgoing(odd);
    journal.PutReceived(in);
    TOutgoingFaxEntry second = Out("FAX2", TOutgoingState::Submitted);
    journal.PutOutgoing(second);  // replaces, keeps its place
  }
  TFaxClientJournal journal(dir.path());
  EXPECT_TRUE(journal.SetAsidePath().empty());
  const std::vector<TOutgoingFaxEntry> expected{Out("FAX2", TOutgoingState::Submitted), odd};
  EXPECT_EQ(journal.AllOutgoing(), expected);
  EXPECT_EQ(journal.FindReceived("0000000000000001"), in);
  EXPECT_FALSE(journal.FindOutgoing("FAX3"));
  EXPECT_EQ(journal.OutgoingIn({TOutgoingState::Report}), std::vector<TOutgoingFaxEntry>{odd});
}

// Damage of any kind: the journal is set aside under a new name and the client starts empty.
TEST(FaxClientJournal, ADamagedJournalIsSetAsideNeverACrash) {
  testsupport::TempDir dir;
  {
    TFaxClientJournal journal(dir.path());
    journal.PutOutgoing(Out("FAX1", TOutgoingState::Submitted));
  }
  const fs::path file = dir / TFaxClientJournal::FileName;
  const std::string good = testsupport::ReadFile(file);
  std::string flipped = good;
  flipped[good.find("FAX1")] = 'G';
  for (const std::string& damaged :
       {good.substr(0, good.size() / 2), flipped, std::string("\0\0\0", 3), std::string()}) {
    testsupport::WriteFile(file, damaged);
    TFaxClientJournal journal(dir.path());
    EXPECT_TRUE(journal.AllOutgoing().empty());
    ASSERT_FALSE(journal.SetAsidePath().empty());
    EXPECT_EQ(testsupport::ReadFile(journal.SetAsidePath()), damaged);
    EXPECT_FALSE(fs::exists(file));
    fs::remove(journal.SetAsidePath());
  }
}

// A journal that is there but cannot be read is no damaged journal: the open stops with the
// reason and the journal stays where it is, as it is, for the next start.
TEST(FaxClientJournal, AJournalThatCannotBeReadStopsTheOpenAndStaysInPlace) {
  struct TCase {
    const char* Name;
    bool AsRoot;                                   // else the journal is opened as the other user
    std::function<void(const fs::path&)> Arrange;  // the journal's path, the journal written
    int Errno;
  };
  const std::vector<TCase> cases = {
      {"a folder in the journal's place", true,
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directories(file / "kept");
       },
       EISDIR},
      {"a journal of another user, closed to this one", false,
       [](const fs::path& file) {
         ASSERT_EQ(
             ::chown(file.parent_path().c_str(), testsupport::kOtherUser, testsupport::kOtherUser),
             0);
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
       },
       EACCES},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.AsRoot && ::geteuid() != 0) {
      std::cout << "skipped: " << c.Name << " needs root beside the other user\n";
      continue;
    }
    testsupport::TempDir top;
    const fs::path dir = top / "state";
    const fs::path file = dir / TFaxClientJournal::FileName;
    {
      TFaxClientJournal journal(dir);
      journal.PutOutgoing(Out("FAX1", TOutgoingState::Submitting));
    }
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    c.Arrange(file);
    const int code = testsupport::RunInChild([&] {
      if (!c.AsRoot && (::setgroups(0, nullptr) != 0 ||
                        ::setresgid(testsupport::kOtherUser, testsupport::kOtherUser,
                                    testsupport::kOtherUser) != 0 ||
                        ::setresuid(testsupport::kOtherUser, testsupport::kOtherUser,
                                    testsupport::kOtherUser) != 0))
        return 10;
      try {
        TFaxClientJournal journal(dir);
        return 1;  // opened as if empty or damaged
      } catch (const platform::ESystemCallFailed& e) {
        const std::string text = e.what();
        if (e.Errno() != c.Errno) return 2;
        return text.find("Cannot read the fax client journal " + file.string()) == 0 ? 0 : 3;
      } catch (...) {
        return 4;
      }
    });
    EXPECT_EQ(code, 0);
    // Nothing was set aside or replaced.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{TFaxClientJournal::FileName});
    if (c.AsRoot) continue;
    TFaxClientJournal journal(dir);
    EXPECT_EQ(journal.AllOutgoing(),
              std::vector<TOutgoingFaxEntry>{Out("FAX1", TOutgoingState::Submitting)});
  }
}

TEST(FaxClientJournal, AFailedWriteChangesNothing) {
  testsupport::TempDir dir;
  TFaxClientJournal journal(dir.path());
  journal.PutOutgoing(Out("FAX1", TOutgoingState::Fetched));
  // A folder in the journal's place: the rename of the new journal fails.
  const fs::path file = dir / TFaxClientJournal::FileName;
  fs::remove(file);
  fs::create_directories(file / "blocker");
  EXPECT_THROW(journal.PutOutgoing(Out("FAX1", TOutgoingState::Submitting)), std::exception);
  EXPECT_THROW(journal.PutOutgoing(Out("FAX2", TOutgoingState::Fetched)), std::exception);
  EXPECT_EQ(journal.AllOutgoing(),
            std::vector<TOutgoingFaxEntry>{Out("FAX1", TOutgoingState::Fetched)});
  // No temporary file is left beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

// Finished entries are bounded, oldest first; unfinished ones are never dropped.
TEST(FaxClientJournal, DropsTheOldestFinishedEntriesOnly) {
  testsupport::TempDir dir;
  TFaxClientJournal journal(dir.path(), 2);
  journal.PutOutgoing(Out("OPEN", TOutgoingState::Submitted));
  for (const char* id : {"A", "B", "C"}) journal.PutOutgoing(Out(id, TOutgoingState::Reported));
  for (const char* id : {"M1", "M2", "M3"}) journal.PutReceived({id, "d", "f", true});
  journal.PutReceived({"M4", "d", "f", false});
  TFaxClientJournal reopened(dir.path(), 2);
  std::vector<std::string> out, in;
  for (const auto& e : reopened.AllOutgoing()) out.push_back(e.FaxID);
  for (const auto& e : reopened.AllReceived()) in.push_back(e.MessageID);
  EXPECT_EQ(out, (std::vector<std::string>{"OPEN", "B", "C"}));
  EXPECT_EQ(in, (std::vector<std::string>{"M2", "M3", "M4"}));
}

// kill -9 at any moment of a write: the journal then holds the state before or after the write,
// reads without damage, and the interrupted write's temporary file is cleared on the next open.
TEST(FaxClientJournal, KillDuringWritesLeavesTheOldOrTheNewJournal) {
  testsupport::TempDir dir;
  const fs::path file = dir / TFaxClientJournal::FileName;
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The writer never ends by itself: killed and reaped however the round ends.
    struct TKilledAtEnd {
      pid_t pid;
      ~TKilledAtEnd() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } killedAtEnd{child};
    if (child == 0) {
      // Each fax goes fetched -> submitted; the next one starts only after that.
      try {
        TFaxClientJournal journal(dir.path(), 100000);
        // A fax the last kill left fetched is finished first, as the client would.
        auto entries = journal.AllOutgoing();
        if (!entries.empty() && entries.back().State == TOutgoingState::Fetched)
          journal.PutOutgoing(Out(entries.back().FaxID, TOutgoingState::Submitted));
        for (std::size_t i = entries.size() + 1;; ++i) {
          journal.PutOutgoing(Out("FAX" + std::to_string(i), TOutgoingState::Fetched));
          journal.PutOutgoing(Out("FAX" + std::to_string(i), TOutgoingState::Submitted));
        }
      } catch (...) {
        ::_exit(1);
      }
    }
    // Let it write a little (a varying number of writes), then kill it wherever it is.
    const auto before = fs::exists(file) ? fs::last_write_time(file) : fs::file_time_type{};
    const int writes = 1 + round % 4;
    int seen = 0;
    auto last = before;
    ASSERT_TRUE(testsupport::WaitFor([&] {
      std::error_code ec;
      const auto now = fs::last_write_time(file, ec);
      if (!ec && now != last) {
        last = now;
        ++seen;
      }
      return seen >= writes;
    }));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    killedAtEnd.pid = -1;

    TFaxClientJournal journal(dir.path(), 100000);
    ASSERT_TRUE(journal.SetAsidePath().empty()) << "round " << round;
    const auto entries = journal.AllOutgoing();
    ASSERT_FALSE(entries.empty());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].FaxID, "FAX" + std::to_string(i + 1));
      if (i + 1 < entries.size()) {
        EXPECT_EQ(entries[i].State, TOutgoingState::Submitted);
      }
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename(), TFaxClientJournal::FileName);
  }
}

}  // namespace

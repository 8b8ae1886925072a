// The updater's refusal record as the updater writes it and counts the refusals in a row from it:
// a record always fits what both programs read (a long reason is cut and says so), and a record
// that is there but cannot be used counts as the long hold, never as none; what is not the
// updater's own record counts none and is replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "UpdaterTestSupport.h"
#include "foundation/uKIVORefusedUpdateRecord.h"

using namespace kivo;
using namespace updatertest;
using kivo::updater::TKIVOAppUpdateService;

namespace {

const std::string kDigest(64, 'c');

class RefusalRecord : public UpdateFolder {
 protected:
  fs::path Record() const { return app_ / kivo::updater::kRefusedRecordName; }
  // One refusal written by the updater's own writer; the record it leaves.
  std::string Refuse(const std::string& reason) {
    TKIVOAppUpdateService service(app_.string());
    EXPECT_TRUE(service.WriteRefusedRecord(kDigest, reason));
    return testsupport::ReadFile(Record());
  }
  // The refusals in a row the record says.
  static int Refusals(const std::string& record) {
    const auto parsed = foundation::ParseRefusedUpdateRecord(record);
    EXPECT_TRUE(parsed) << record;
    return parsed ? parsed->Refusals : 0;
  }
};

// The time of a record written now, as the record writes it.
std::string Now() {
  return foundation::RecordTimeText(std::chrono::system_clock::now());
}

}  // namespace

// A reason longer than the record's limit (5,000 characters) is cut, so the next refusal reads
// the record and counts on: two refusals in a row hold updates back for the long hold, where an
// uncut record read as none and every refusal held them back an hour only.
TEST_F(RefusalRecord, ALongReasonIsCutAndTheNextRefusalCountsOn) {
  const std::string first = Refuse(std::string(5000, 'r'));
  EXPECT_LE(first.size(), foundation::kRefusedUpdateRecordLimit);
  EXPECT_NE(first.find(" [cut short: the reason had 5000 bytes]\n"), std::string::npos) << first;
  EXPECT_EQ(Refusals(first), 1);
  EXPECT_EQ(Refusals(Refuse(std::string(5000, 's'))), 2);
  EXPECT_NE(testsupport::ReadFile(app_ / kivo::updater::kUpdateLogName)
                .find("Updates held back: refusal 2 in a row; the fax client takes no update for "
                      "24 hour(s)"),
            std::string::npos);
}

// What stands at the record's name decides the count of the next refusal: a record that is there
// but cannot be used counts as the long hold (its count cannot be told, so it is never taken to be
// none); what is not the updater's record counts none. Either way the new record replaces it, and
// looking never blocks nor reads more than the limit.
struct FoundCase {
  const char* Name;
  std::function<void(const fs::path& record)> Plant;
  int Refusals;  // of the refusal written over it
};
void PrintTo(const FoundCase& c, std::ostream* os) {
  *os << c.Name;
}
class FoundRecord : public RefusalRecord, public testing::WithParamInterface<FoundCase> {};

TEST_P(FoundRecord, CountsTheNextRefusalByItsRule) {
  GetParam().Plant(Record());
  const std::string record = Refuse("The update attempt died of signal 9, 3 times; it is refused");
  EXPECT_EQ(Refusals(record), GetParam().Refusals) << record;
  struct stat st {};
  ASSERT_EQ(::lstat(Record().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FoundRecord,
    testing::Values(
        FoundCase{"Nothing", [](const fs::path&) {}, 1},
        FoundCase{"OneRefusalAMinuteAgo",
                  [](const fs::path& f) {
                    testsupport::WriteFile(
                        f, "Digest=" + kDigest + "\nTime=" + Now() + "\nReason=x\nRefusals=1\n");
                  },
                  2},
        FoundCase{"AnEarlierVersionsLongRecord",
                  [](const fs::path& f) {
                    testsupport::WriteFile(f, "Digest=" + kDigest + "\nTime=" + Now() +
                                                  "\nReason=" + std::string(5000, 'r') +
                                                  "\nRefusals=1\n");
                  },
                  2},
        FoundCase{"Damaged",
                  [](const fs::path& f) { testsupport::WriteFile(f, "Digest=\nTime=soon\n"); }, 2},
        FoundCase{"ABigFile",
                  [](const fs::path& f) {
                    testsupport::WriteFile(f, "");
                    fs::resize_file(f, 256u << 20);
                  },
                  2},
        FoundCase{"AnotherUsersRecord",
                  [](const fs::path& f) {
                    testsupport::WriteFile(
                        f, "Digest=" + kDigest + "\nTime=" + Now() + "\nReason=x\nRefusals=5\n");
                    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                  },
                  1},
        FoundCase{"AFifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, 1},
        FoundCase{"ALinkToDevZero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
                  1}),
    [](const testing::TestParamInfo<FoundCase>& info) { return std::string(info.param.Name); });

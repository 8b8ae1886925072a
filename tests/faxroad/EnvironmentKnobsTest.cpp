// The knobs the fax client takes from its environment: a bad value refuses the start with an error
// that names it, never a silent default. The tick interval from $CVFAX_CLIENT_TICK_MS (unset keeps
// the deployed second; whole milliseconds from 1 to 1000 only); the fax legs' free-space floor
// from $CVFAX_CLIENT_MIN_FREE_BYTES (whole bytes).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "faxclient/uFaxClientProgram.h"
#include "faxclient/uFaxClientRoad.h"

using namespace kivo;
using namespace kivo::platform;

namespace {

// One row of the tick table: the variable's text as TickIntervalMs receives it, and the
// milliseconds it must give when the text is taken.
struct TTickCase {
  const char* Name;
  const char* Text;                 // nullptr: the variable is not set
  std::optional<std::uint32_t> Ms;  // nullopt: refused
};

// gtest calls this to print a failing case, so the output shows the case's Name rather than a byte
// dump of the struct.
void PrintTo(const TTickCase& c, std::ostream* os) {
  *os << c.Name;
}

class TickInterval : public testing::TestWithParam<TTickCase> {};

// A taken case must give exactly its Ms. A refused case must throw Exception with a text that
// quotes the refused value as given. For example, "5ms" must end in: not "5ms".
TEST_P(TickInterval, TakesWholeMillisecondsUpToTheDeployedSecondOnly) {
  const TTickCase& c = GetParam();
  if (c.Ms) {
    EXPECT_EQ(kivo::faxclient::TickIntervalMs(c.Text), *c.Ms);
    return;
  }
  try {
    kivo::faxclient::TickIntervalMs(c.Text);
    // Reached only if a refused text returned a value instead of throwing.
    ADD_FAILURE() << "taken: " << c.Text;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("CVFAX_CLIENT_TICK_MS must be a whole number of milliseconds from 1 to "
                          "1000, not \"") +
                  c.Text + "\"");
  }
}

// Unset and empty both give 1000. "0", "1001", a sign, a leading blank, a unit, a fraction and a
// number past 32 bits must all be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TickInterval,
    testing::Values(TTickCase{"Unset", nullptr, 1000}, TTickCase{"Empty", "", 1000},
                    TTickCase{"Fastest", "1", 1}, TTickCase{"FaultRun", "5", 5},
                    TTickCase{"Deployed", "1000", 1000}, TTickCase{"Zero", "0", std::nullopt},
                    TTickCase{"Slower", "1001", std::nullopt},
                    TTickCase{"Negative", "-5", std::nullopt},
                    TTickCase{"Blank", " 5", std::nullopt}, TTickCase{"Unit", "5ms", std::nullopt},
                    TTickCase{"Fraction", "2.5", std::nullopt},
                    TTickCase{"Overflow", "99999999999999999999", std::nullopt}),
    [](const testing::TestParamInfo<TTickCase>& i) { return std::string(i.param.Name); });

// Sets the variable for one case and puts the old value back.
class TScopedVariable {
 public:
  // Keeps any current value before setenv overwrites it (overwrite flag 1), so the destructor can
  // put it back. A variable that was unset beforehand is unset again afterwards.
  TScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~TScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals passed
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

// An empty CVFAX_CLIENT_STATE_DIR counts as unset, so the state folder is "state" under the
// program folder. A named folder is used as given, and the temp folder "tmp" goes inside it.
TEST(StateFolder, IsTheNamedOneElseTheProgramFoldersOwn) {
  {
    TScopedVariable v("CVFAX_CLIENT_STATE_DIR", "");
    EXPECT_EQ(kivo::faxclient::TFaxClientRoadOptions::FromEnvironment("/opt/cvfax").StateDir,
              "/opt/cvfax/state");
  }
  TScopedVariable v("CVFAX_CLIENT_STATE_DIR", "/var/lib/cvfax/second");
  const auto options = kivo::faxclient::TFaxClientRoadOptions::FromEnvironment("/opt/cvfax");
  EXPECT_EQ(options.StateDir, "/var/lib/cvfax/second");
  EXPECT_EQ(options.TempDir, "/var/lib/cvfax/second/tmp");
}

// Empty gives the default 16 << 20 = 16777216 bytes. "0" is taken as 0. "17179869184" is 16 << 30
// and needs the int64, because it does not fit in 32 bits.
TEST(MinFreeBytes, TakesWholeBytesAndRefusesWhatWouldSwitchTheFloorOff) {
  const char* kVar = "CVFAX_CLIENT_MIN_FREE_BYTES";
  {
    TScopedVariable v(kVar, "");
    EXPECT_EQ(kivo::faxclient::TFaxClientRoadOptions::FromEnvironment("/opt/cvfax").MinFreeBytes,
              16 << 20);
  }
  for (const auto& [text, bytes] : std::vector<std::pair<const char*, std::int64_t>>{
           {"0", 0}, {"65536", 65536}, {"17179869184", std::int64_t{16} << 30}}) {
    TScopedVariable v(kVar, text);
    EXPECT_EQ(kivo::faxclient::TFaxClientRoadOptions::FromEnvironment("/opt/cvfax").MinFreeBytes,
              bytes)
        << text;
  }
  // Each text here (a unit, letters, a sign, a blank, a fraction, or a number past int64) must
  // throw, with the exact message naming the text.
  for (const char* text : {"16M", "abc", "-1", " 65536", "1.5", "99999999999999999999"}) {
    TScopedVariable v(kVar, text);
    try {
      kivo::faxclient::TFaxClientRoadOptions::FromEnvironment("/opt/cvfax");
      ADD_FAILURE() << "taken: " << text;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("CVFAX_CLIENT_MIN_FREE_BYTES must be a whole number of bytes from 0 "
                            "up, not \"") +
                    text + "\"");
    }
  }
}

}  // namespace

// The program's tick interval from $CVFAX_CLIENT_TICK_MS: unset keeps the deployed second; only
// whole milliseconds from 1 to 1000 are taken, anything else refuses the start with a clear error.
#include <gtest/gtest.h>

#include <optional>

#include "faxclient/uFaxClientProgram.h"

namespace {

struct TTickCase {
  const char* Name;
  const char* Text;                 // nullptr: the variable is not set
  std::optional<std::uint32_t> Ms;  // nullopt: refused
};

void PrintTo(const TTickCase& c, std::ostream* os) {
  *os << c.Name;
}

class TickInterval : public testing::TestWithParam<TTickCase> {};

TEST_P(TickInterval, TakesWholeMillisecondsUpToTheDeployedSecondOnly) {
  const TTickCase& c = GetParam();
  if (c.Ms) {
    EXPECT_EQ(kivo::faxclient::TickIntervalMs(c.Text), *c.Ms);
    return;
  }
  try {
    kivo::faxclient::TickIntervalMs(c.Text);
    ADD_FAILURE() << "taken: " << c.Text;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("CVFAX_CLIENT_TICK_MS must be a whole number of milliseconds from 1 to "
                          "1000, not \"") +
                  c.Text + "\"");
  }
}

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

}  // namespace

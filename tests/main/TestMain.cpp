// The main of every test program. Before any test runs, the product's folders on the machine
// (lock folder, service state folder, unit folder, fax spool, registry) are replaced through the
// environment by folders of this run, and the local service manager is chosen: a test never reads
// or writes the machine's own, whatever is installed and running there. A test that sets one of
// these variables for itself has it back at the end, even when it unset it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/TestSupport.h"

using namespace kivo;

namespace {
class RestoreMachineSandbox : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { testsupport::UseMachineSandbox(); }
  void OnTestEnd(const ::testing::TestInfo&) override { testsupport::UseMachineSandbox(); }
};
}  // namespace

int main(int argc, char** argv) {
  testsupport::UseMachineSandbox();
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreMachineSandbox);
  return RUN_ALL_TESTS();
}

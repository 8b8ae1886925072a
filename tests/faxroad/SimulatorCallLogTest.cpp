// The simulator's call log: one line per dialled call, appended, never rewritten.
#include <gtest/gtest.h>

#include <sstream>

#include "FaxTestImages.h"
#include "common/TestSupport.h"
#include "faxsimd/FaxSimulator.h"
#include "platform/FaxSpool.h"
#include "platform/IFaxService.h"

using namespace kivo;
using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {

// Each call leaves one log line.
TEST(SimulatorCallLog, OneLinePerDialledCallWithDocumentNumberAndOutcome) {
  testsupport::TempDir dir;
  const fs::path root = dir / "spool";
  kivo::platform::TSpoolConfig config;
  // With one retry, the busy number yields exactly two lines.
  config.Retries = 1;  // a busy number is dialled twice
  kivo::platform::TFaxSpool::Install(root, config);
  TFaxServiceOptions options;
  options.SpoolRoot = root;
  auto service = IFaxService::Create(TFaxApiLevel::Accounts, options);
  service->Connect("");
  faxtest::WriteTiff(dir / "page.tif", {faxtest::TPage{}});
  // The three documents cover the three outcomes. The first is answered. The second is busy, and
  // its tab in the name must be logged as "%09" so the tab-separated fields stay aligned. The
  // third has no digits at all, is logged once as bad-address and is not retried.
  for (const auto& [name, number] : std::vector<std::pair<std::string, std::string>>{
           {"FAX1", "262-1234"}, {"FAX\t2", "555-0008"}, {"FAX3", "no digits"}}) {
    TFaxDocument doc;
    doc.Body = dir / "page.tif";
    doc.DocumentName = name;
    doc.Recipients.push_back({number, ""});
    service->ConnectedSubmit(doc);
  }
  TFaxSimulator sim(root);
  sim.RunUntilIdle();
  std::vector<std::string> calls;
  std::istringstream log(testsupport::ReadFile(TFaxSimulator::CallLogPath(root)));
  for (std::string line; std::getline(log, line);)
    calls.push_back(line.substr(line.find('\t') + 1));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"FAX1\t262-1234\tanswered", "FAX%092\t555-0008\tbusy",
                                      "FAX%092\t555-0008\tbusy", "FAX3\tno digits\tbad-address"}));
}

}  // namespace

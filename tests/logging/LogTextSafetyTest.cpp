// What reaches a log is safe to show: server passwords in URLs are masked, control characters are
// escaped, in the log file, the live viewer and crash reports alike.
#include <gtest/gtest.h>

#include "LoggingTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOLogRecord.h"
#include "foundation/uKIVOLogText.h"
#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
using kivo::foundation::MaskUrlPasswords;
using kivo::foundation::SafeLogText;

// Classes of the project's own kind: one directly in the root namespace, one in a folder's
// namespace below it and one nested in a class there.
namespace kivo {
struct ERootProbe : std::exception {};
}  // namespace kivo
namespace kivo::faxclient {
struct EFolderProbe : std::exception {};
struct TOuterProbe {
  struct EInnerProbe : std::exception {};
};
}  // namespace kivo::faxclient

namespace {

// Logs and crash reports name a class as the system always has ("Exception", "EROTimeout"),
// wherever in the project's namespaces it lives; anything else keeps its full name.
TEST(LogText, ClassNamesLeaveTheProjectsNamespacesOff) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kivo::foundation::ExceptionClassName(Exception("x")), "Exception"},
      {kivo::foundation::ExceptionClassName(kivo::ERootProbe()), "ERootProbe"},
      {kivo::foundation::ExceptionClassName(kivo::faxclient::EFolderProbe()), "EFolderProbe"},
      {kivo::foundation::ExceptionClassName(kivo::faxclient::TOuterProbe::EInnerProbe()),
       "kivo::faxclient::TOuterProbe::EInnerProbe"},
      {kivo::foundation::ExceptionClassName(std::runtime_error("x")), "std::runtime_error"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(name, expected);
}

TEST(LogText, PasswordsInUrlsAreMasked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://fax:s3cret@server:8099/BIN", "http://fax:********@server:8099/BIN"},
      {"URL=https://u:p@h and tcp://a:b@c/x", "URL=https://u:********@h and tcp://a:********@c/x"},
      {"http://fax:p@ss@server/", "http://fax:********@server/"},  // "@" inside the password
      {"http://user@server/", "http://user@server/"},              // no password
      {"http://server/a:b@c", "http://server/a:b@c"},              // "@" in the path only
      {"http://server:8099/BIN", "http://server:8099/BIN"},
      {"no url: a:b@c", "no url: a:b@c"},
      {"http://:@h", "http://:@h"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskUrlPasswords(in), out) << in;
}

TEST(LogText, ControlCharactersAreEscapedAndLineBreaksKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"windows\r\nline", "windows\r\nline"},
      {"\x1b[2Jcleared", "\\x1B[2Jcleared"},
      {"bell\a", "bell\\x07"},
      {"over\rwrite", "over\\x0Dwrite"},
      {"del\x7f", "del\\x7F"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009B31m"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // other UTF-8 stays
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"http://a:b@c\x1b", "http://a:********@c\\x1B"},
  };
  for (const auto& [in, out] : cases) {
    std::string scratch;
    EXPECT_EQ(SafeLogText(in, scratch), out) << in;
  }
  std::string scratch;
  const std::string plain = "nothing to change";
  EXPECT_EQ(SafeLogText(plain, scratch).data(), plain.data());  // no copy on the common road
}

TEST(LogText, TheFileAndTheViewerGetTheSafeForm) {
  testsupport::TempDir dir;
  logtest::Listener viewer;
  logtest::LogToViewer(viewer.Port(), dir / "logs" / "CVFaxClient.log");
  KIVOLog().SendValue("HTTPURL", "http://fax:s3cret@server:8099/BIN");
  KIVOLog().SendError("station \x1b]0;owned\a sent \r garbage");
  KIVOLog().SendNote("end");
  ASSERT_TRUE(testsupport::WaitFor([&] { return viewer.HasLineContaining("end"); }));
  KIVOLogManager().Flush();
  std::string file;
  for (const auto& e : fs::directory_iterator(dir / "logs"))
    file += testsupport::ReadFile(e.path());
  std::string wire;  // the texts as the viewer takes them apart again
  for (const auto& l : viewer.Lines())
    if (const auto w = kivo::foundation::ParseWireLine(l)) wire += w->Text + "\n";
  KIVOCodeSitePersistedConfig::ApplySettings({});
  for (const std::string& out : {file, wire}) {
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_NE(out.find("HTTPURL = http://fax:********@server:8099/BIN"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\a'), std::string::npos) << out;
    EXPECT_NE(out.find("station \\x1B]0;owned\\x07 sent \\x0D garbage"), std::string::npos) << out;
  }
}

TEST(LogText, CrashReportsMaskAndEscapeTheExceptionMessage) {
  testsupport::TempDir dir;
  const auto r = logtest::RunChild(
      {CVFAX_CRASH_CHILD, "secret-message", (dir / "reports").string()}, dir.path());
  ASSERT_TRUE(r.exited);
  const std::string report = testsupport::ReadFile(dir / "reports" / "bugreport.txt");
  EXPECT_NE(report.find("exception message : Cannot reach http://fax:********@server:8099/BIN "
                        "\\x1B[2J\\x07\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("s3cret"), std::string::npos);
}

}  // namespace

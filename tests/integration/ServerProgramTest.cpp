// cvfax-server as people run it: its help, its printed ports, a call from the command line, and
// a real server process that dies and comes back.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <vector>

#include "IntegrationSupport.h"
#include "common/OtherUser.h"
#include "common/ServerConsole.h"
#include "common/TestSupport.h"
#include "common/ZipFiles.h"
#include "platform/ChildProcess.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

using namespace integration;
using testsupport::WaitFor;

namespace {

const std::string kProgram = CVFAX_BINARY_DIR "/tools/faxserver/cvfax-server";

// The program running with its output in a file; killed at the end.
class ServerProcess {
 public:
  ServerProcess(const testsupport::TempDir& dir, std::vector<std::string> args) : dir_(dir) {
    testsupport::WriteFile(dir / "clients", kClientID + "\t" + kPassword + "\t" + kDatabase + "\n");
    kivo::platform::TSpawnOptions options;
    options.Argv = {kProgram, "--no-console", "--clients-file", (dir / "clients").string()};
    options.Argv.insert(options.Argv.end(), args.begin(), args.end());
    options.OutputFile = output_ = dir / ("out" + std::to_string(++runs_));
    // A killed server leaves its private uploads folder behind: in the test's folder, not /tmp.
    options.Env = {"TMPDIR=" + dir.path().string()};
    int error = 0;
    pid_ = kivo::platform::Spawn(options, error).value_or(-1);
    EXPECT_GT(pid_, 0) << "errno " << error;
    EXPECT_TRUE(WaitFor([&] { return Output().find("ready") != std::string::npos; }));
  }
  ~ServerProcess() { Kill(SIGTERM); }
  // Sends the signal and answers the exit code.
  int Kill(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    const int code = kivo::platform::WaitForExit(pid_);
    pid_ = -1;
    return code;
  }
  std::string Output() const {
    std::error_code ec;
    return std::filesystem::exists(output_, ec) ? testsupport::ReadFile(output_) : "";
  }
  int Port(const std::string& channel) const {
    std::smatch m;
    const std::string out = Output();
    if (!std::regex_search(out, m, std::regex(channel + " (http://)?127\\.0\\.0\\.1:([0-9]+)")))
      return -1;
    return std::stoi(m[2]);
  }

 private:
  const testsupport::TempDir& dir_;
  std::filesystem::path output_;
  pid_t pid_ = -1;
  static inline int runs_ = 0;
};

TEST(ServerProgram, HelpDescribesTheOptions) {
  const auto r = kivo::platform::RunAndCapture({kProgram, "--help"});
  EXPECT_EQ(r.ExitCode, 0);
  for (const char* word : {"--http-port", "--tcp-port", "--supertcp-port", "--passphrase-file",
                           "--clients-file", "queue", "config", "shutdown", "drop", "journal"})
    EXPECT_NE(r.Output.find(word), std::string::npos) << word;
  EXPECT_EQ(kivo::platform::RunAndCapture({kProgram, "--bogus"}).ExitCode, 2);
}

TEST(ServerProgram, AnswersACallSentWithCurlFromTheCommandLine) {
  testsupport::TempDir dir;
  ServerProcess server(dir, {"--tcp-port", "-1", "--supertcp-port", "-1"});
  const int port = server.Port("HTTP");
  ASSERT_GT(port, 0) << server.Output();
  TROMessageBuilder request(TROMessageType::Message, TROGuid::NewGuid(),
                            {"KIVOServerFaxClientLib", "FaxClientSvc", "StillAlive"});
  const TROBytes bytes = request.Finish();
  testsupport::WriteFile(dir / "request", std::string(bytes.begin(), bytes.end()));
  const auto r = kivo::platform::RunAndCapture(
      {"curl", "-sS", "--data-binary", "@" + (dir / "request").string(), "-H",
       "Content-Type: application/octet-stream", "-o", (dir / "reply").string(),
       "http://127.0.0.1:" + std::to_string(port) + "/BIN"});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const std::string reply = testsupport::ReadFile(dir / "reply");
  ASSERT_GT(reply.size(), 28u);
  EXPECT_EQ(reply.substr(0, 5), "RO107");
  EXPECT_EQ(reply[6], 0x01) << "an exception reply: no session yet";
  EXPECT_NE(reply.find("EROSessionNotFound"), std::string::npos);
}

TEST(ServerProgram, AKilledServerIsAClearErrorAndItsSuccessorIsReachedAgain) {
  testsupport::TempDir dir;
  auto server = std::make_unique<ServerProcess>(dir, std::vector<std::string>{});
  const int port = server->Port("TCP");
  ASSERT_GT(port, 0) << server->Output();
  Client client(Kind::TCP, port, "");
  ASSERT_NE(client.Register(), nullptr);
  auto svc = client.services->As<IFaxClientSvc>();
  EXPECT_NO_THROW(svc->StillAlive());

  server->Kill(SIGKILL);
  EXPECT_THROW(svc->StillAlive(), EROTransportError);

  server = std::make_unique<ServerProcess>(
      dir, std::vector<std::string>{"--tcp-port", std::to_string(port), "--http-port", "-1",
                                    "--supertcp-port", "-1"});
  // A new server knows no session: the call reaches it and is refused, then registration works.
  EXPECT_THROW(svc->StillAlive(), EROSessionNotFound);
  ASSERT_NE(client.Register(), nullptr);
  EXPECT_NO_THROW(svc->StillAlive());
}

// The server's folders for uploads under the temporary folder (cvfax-server-*).
std::vector<std::string> UploadFolders(const std::filesystem::path& tmp) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp))
    if (e.path().filename().string().rfind("cvfax-server-", 0) == 0)
      names.push_back(e.path().filename().string());
  return names;
}

// However the server is ended, short of a kill: "quit", the end of its input, or a stop signal
// with or without the console, it ends with exit code 0 and removes its folder for uploads.
TEST(ServerProgram, AServerThatEndsRemovesItsUploadsFolder) {
  struct TCase {
    const char* Name;
    std::function<int(testsupport::TServerConsole&)> End;  // null: without the console
    int Signal = 0;
  };
  const std::vector<TCase> cases = {
      {"quit", [](auto& c) { return c.Quit(); }},
      {"end of input", [](auto& c) { return c.EndInput(); }},
      {"SIGTERM at the console", [](auto& c) { return c.Signal(SIGTERM); }},
      {"SIGINT at the console", [](auto& c) { return c.Signal(SIGINT); }},
      {"SIGTERM without the console", nullptr, SIGTERM},
      {"SIGINT without the console", nullptr, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDir dir;
    int code = -1;
    if (c.End) {
      testsupport::TServerConsole console(kProgram, {}, dir / "server.out");
      EXPECT_EQ(UploadFolders(dir.path()).size(), 1u);
      code = c.End(console);
    } else {
      ServerProcess server(dir, {});
      EXPECT_EQ(UploadFolders(dir.path()).size(), 1u);
      code = server.Kill(c.Signal);
    }
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(UploadFolders(dir.path()).empty());
  }
}

// A document the operator names that cannot be read (here a folder in a file's place) is an
// error with its own reason, not taken for an empty document, and nothing is queued.
TEST(ServerProgram, AFileThatCannotBeReadIsAnErrorNotAnEmptyDocument) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "clients", kClientID + "\t" + kPassword + "\t" + kDatabase + "\n");
  std::filesystem::create_directories(dir / "document.tif" / "in-its-place");
  testsupport::TServerConsole server(
      kProgram,
      {"--clients-file", (dir / "clients").string(), "--http-port", "-1", "--supertcp-port", "-1"},
      dir / "server.out");
  ASSERT_GT(server.Port("TCP"), 0) << server.Output();
  const std::string folder = (dir / "document.tif").string();
  const auto queued = server.Command("queue 5551234 " + folder);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].rfind("error: cannot read " + folder + ": read failed: ", 0), 0u)
      << queued[0];
  // The next document that can be read is the first fax: nothing was queued before it.
  EXPECT_EQ(server.Command("queue 5551234 " + (dir / "clients").string())[0], "queued FAX1");
}

// A folder offered as an update whose files cannot be looked at (here a folder the server's user
// may list but not enter) is refused with the reason, never offered without those files.
TEST(ServerProgram, AnUpdateFolderWhoseFilesCannotBeLookedAtIsNotOffered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root beside the other user";
  testsupport::TempDir dir;
  namespace fs = std::filesystem;
  fs::permissions(dir.path(), fs::perms(0755));
  testsupport::WriteFile(dir / "clients", kClientID + "\t" + kPassword + "\t" + kDatabase + "\n");
  fs::permissions(dir / "clients", fs::perms(0644));
  fs::create_directories(dir / "update" / "lib");
  testsupport::WriteFile(dir / "update" / "manifest.xml", "<ManifestData Version=\"2\"/>");
  testsupport::WriteFile(dir / "update" / "lib" / "CVFaxClient", "the new program");
  fs::permissions(dir / "update" / "lib", fs::perms(0744));
  // The server's own temporary folder, for its uploads.
  fs::create_directories(dir / "tmp");
  ASSERT_EQ(::chown((dir / "tmp").c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
  const std::string other = std::to_string(testsupport::kOtherUser);
  testsupport::TServerConsole server(
      "/usr/bin/env",
      {"TMPDIR=" + (dir / "tmp").string(), "/usr/bin/setpriv", "--reuid=" + other,
       "--regid=" + other, "--clear-groups", kProgram, "--clients-file", (dir / "clients").string(),
       "--http-port", "-1", "--supertcp-port", "-1"},
      dir / "server.out");
  ASSERT_GT(server.Port("TCP"), 0) << server.Output();
  const auto offered = server.Command("offer product " + (dir / "update").string() + " APP");
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(
      offered[0].rfind("error: cannot read " + (dir / "update" / "lib" / "CVFaxClient").string() +
                           ": lstat failed: ",
                       0),
      0u)
      << offered[0];
}

// The offer's temporary archives (cvfax-offer-*) in a temporary folder.
std::vector<std::string> OfferTemporaries(const std::filesystem::path& tmp) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp))
    if (e.path().filename().string().rfind("cvfax-offer-", 0) == 0)
      names.push_back(e.path().filename().string());
  return names;
}

// A folder offered as an update that the archive cannot be made of: a file name the archive
// refuses (not UTF-8), a file the server's user may look at but not read (the archive fails as
// it is written). The offer is an error with the reason, the temporary archive is gone, and the
// server ends cleanly (under the address sanitizer: nothing of the refused file left behind).
TEST(ServerProgram, AnUpdateArchiveThatCannotBeMadeLeavesNoTemporary) {
  namespace fs = std::filesystem;
  struct TCase {
    const char* Name;
    bool OtherUser;  // the server runs as the other user
    std::string File;
    fs::perms Mode;
    std::string Error;  // how the reply begins
  };
  const std::vector<TCase> cases = {
      {"a name the archive refuses", false, "CVFax\xff", fs::perms(0644),
       "error: cannot add CVFax\xff"},
      {"a file the server may not read", true, "CVFaxClient", fs::perms(0600), "error: cannot "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.OtherUser && ::geteuid() != 0) continue;  // needs root beside the other user
    testsupport::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    testsupport::WriteFile(dir / "clients", kClientID + "\t" + kPassword + "\t" + kDatabase + "\n");
    fs::permissions(dir / "clients", fs::perms(0644));
    fs::create_directories(dir / "update");
    testsupport::WriteFile(dir / "update" / "manifest.xml", "<ManifestData Version=\"2\"/>");
    fs::permissions(dir / "update" / "manifest.xml", fs::perms(0644));
    testsupport::WriteFile(dir / "update" / c.File, "the new program");
    fs::permissions(dir / "update" / c.File, c.Mode);
    fs::create_directories(dir / "tmp");
    const std::string other = std::to_string(testsupport::kOtherUser);
    if (c.OtherUser) {
      ASSERT_EQ(::chown((dir / "tmp").c_str(), testsupport::kOtherUser, testsupport::kOtherUser),
                0);
    }
    std::vector<std::string> args = {"TMPDIR=" + (dir / "tmp").string()};
    if (c.OtherUser)
      args.insert(args.end(),
                  {"/usr/bin/setpriv", "--reuid=" + other, "--regid=" + other, "--clear-groups"});
    args.insert(args.end(), {kProgram, "--clients-file", (dir / "clients").string(), "--http-port",
                             "-1", "--supertcp-port", "-1"});
    testsupport::TServerConsole server("/usr/bin/env", args, dir / "server.out");
    ASSERT_GT(server.Port("TCP"), 0) << server.Output();
    const auto offered = server.Command("offer product " + (dir / "update").string() + " APP");
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].rfind(c.Error, 0), 0u) << offered[0];
    EXPECT_EQ(OfferTemporaries(dir / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(server.Quit(), 0) << server.Output();
  }
}

// The update an operator offers from the console reaches the next update check of that
// application, once, as a ZIP of the folder with every file's mode, or as the ZIP given.
TEST(ServerProgram, AnOfferedUpdateGoesToTheNextUpdateCheckOnce) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "clients", kClientID + "\t" + kPassword + "\t" + kDatabase + "\n");
  testsupport::TServerConsole server(
      kProgram,
      {"--clients-file", (dir / "clients").string(), "--http-port", "-1", "--supertcp-port", "-1"},
      dir / "server.out");
  const int port = server.Port("TCP");
  ASSERT_GT(port, 0) << server.Output();
  std::filesystem::create_directories(dir / "update" / "lib");
  testsupport::WriteFile(dir / "update" / "manifest.xml", "<ManifestData Version=\"2\"/>");
  testsupport::WriteFile(dir / "update" / "lib" / "CVFaxClient", "the new program");
  std::filesystem::permissions(dir / "update" / "lib" / "CVFaxClient",
                               std::filesystem::perms(0755));
  std::filesystem::permissions(dir / "update" / "manifest.xml", std::filesystem::perms(0644));

  const auto offered = server.Command("offer product " + (dir / "update").string() + " APP");
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].rfind("offered product update ", 0), 0u) << offered[0];
  testsupport::WriteFile(dir / "updater.zip", "a ZIP as it stands");
  EXPECT_EQ(server.Command("offer updater " + (dir / "updater.zip").string() + " APP")[0].rfind(
                "offered updater update ", 0),
            0u);
  const auto refused = server.Command("offer product");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("offer needs product or updater and a PATH"), std::string::npos)
      << refused[0];

  Client client(Kind::TCP, port, "");
  ASSERT_NE(client.Register(), nullptr);
  auto update = client.services->As<IClientUpdateSvc>();
  std::string fileID;
  EXPECT_FALSE(update->UpdateToProduct("OTHER", "", fileID));
  ASSERT_TRUE(update->UpdateToProduct("APP", "", fileID));
  std::string again;
  EXPECT_FALSE(update->UpdateToProduct("APP", "", again)) << "offered once";

  auto queue = client.services->As<IUpdServerToClientFileTransferQueueSvc>();
  std::int64_t total = 0;
  queue->TransferFileStart(fileID, total);
  std::string zip;
  for (std::int32_t seq = 1;; ++seq) {
    auto chunk = queue->TransferFileChunk(fileID, seq);
    ASSERT_NE(chunk, nullptr);
    if (chunk->Size() == 0) break;
    zip.append(chunk->AsString());
  }
  ASSERT_EQ(static_cast<std::int64_t>(zip.size()), total);
  const auto entries = testsupport::ReadZip(zip);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::map<std::string, testsupport::TZipContent>{
                          {"lib/CVFaxClient", {"the new program", 0755}},
                          {"manifest.xml", {"<ManifestData Version=\"2\"/>", 0644}}}));

  ASSERT_TRUE(update->UpdateToServiceUpdater("APP", "", fileID));
  queue->TransferFileStart(fileID, total);
  EXPECT_EQ(queue->TransferFileChunk(fileID, 1)->AsString(), "a ZIP as it stands");
  EXPECT_EQ(server.Quit(), 0);
}

}  // namespace

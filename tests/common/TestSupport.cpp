/*
 * Gives tests throwaway folders, a stretchable time budget and whole-file reads and writes. A
 * per-process sandbox, built on first use through a function-local static, holds the machine
 * folders that UseMachineSandbox exports through the environment. TempDir retries its removal
 * through WaitFor. WaitFor and RunInChild both stretch their limits by TimeScale, which reads its
 * variable once.
 */
#include "common/TestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivo {

namespace testsupport {

namespace {
struct TMachineSandbox {
  std::filesystem::path root;
  pid_t owner = 0;
  TMachineSandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvfax-machine-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    owner = getpid();
    // mkdtemp already makes the root 0700, but the subfolders get the umask's mode, so the loop
    // below narrows each direct child to owner access only.
    for (const char* sub : {"run", "services", "systemd", "spool", "registry"})
      std::filesystem::create_directory(root / sub);
    for (const auto& e : std::filesystem::directory_iterator(root))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all);
  }
  ~TMachineSandbox() {
    // A forked child that ends through exit() leaves its parent's folders alone.
    if (getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};
// Built on the first call and destroyed at normal process exit; a child ended with _exit, as in
// RunInChild, runs no static destructors at all.
TMachineSandbox& Sandbox() {
  static TMachineSandbox sandbox;
  return sandbox;
}
}  // namespace

const std::filesystem::path& MachineSandbox() {
  return Sandbox().root;
}

void UseMachineSandbox() {
  const auto& root = MachineSandbox();
  // The last argument 1 overwrites any earlier value, so each call restores the folders even if a
  // test pointed a variable elsewhere.
  setenv("CVFAX_LOCK_DIR", (root / "run").c_str(), 1);
  setenv("CVFAX_SERVICE_DIR", (root / "services").c_str(), 1);
  setenv("CVFAX_SYSTEMD_UNIT_DIR", (root / "systemd").c_str(), 1);
  setenv("CVFAX_FAX_SPOOL", (root / "spool").c_str(), 1);
  setenv("CVFAX_REGISTRY_DIR", (root / "registry").c_str(), 1);
  setenv("CVFAX_SERVICE_MANAGER", "local", 1);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvfax-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // What the test started may still write here as it ends (a thread that records a reaped
  // process, a service that finishes its stop): a removal that found a folder filled again is
  // repeated until the folder is gone.
  namespace fs = std::filesystem;
  const bool gone = WaitFor(
      [&] {
        std::error_code ec;
        fs::remove_all(path_, ec);
        // exists resets ec, so true needs both the folder gone and the check itself to have
        // worked; the 5 s limit is scaled, e.g. 15 s at scale 3.
        return !fs::exists(path_, ec) && !ec;
      },
      std::chrono::seconds(5));
  if (gone) return;
  // A test leaves nothing behind: one whose folder stays fails, naming what is left.
  std::string left;
  std::error_code ec;
  int shown = 0;
  // Names at most five leftover paths and stops early on an iteration error.
  for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end && shown < 5;
       it.increment(ec), ++shown)
    left += "\n  " + it->path().string();
  ADD_FAILURE() << "The test's temporary folder could not be removed: " << path_.string() << left;
}

int TimeScale() {
  static const int scale = [] {
    const char* text = std::getenv("CVFAX_TEST_TIME_SCALE");
    if (!text || !*text) return 1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // E.g. "4" gives 4; "4x" leaves end on 'x', and "0" or "150" fall outside 1 to 100, so each of
    // those gives 1.
    return (*end == '\0' && value >= 1 && value <= 100) ? static_cast<int>(value) : 1;
  }();
  return scale;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  while (!pred()) {
    // Checked once more at the deadline so that a condition which turned true during the last 2 ms
    // sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int RunInChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // An exception becomes code 98; _exit then skips atexit handlers, static destructors and stdio
    // flushing, so the child neither repeats the parent's cleanup nor its buffered output.
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    // The child was killed and reaped above, so no zombie stays behind.
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // E.g. a child ended by SIGSEGV (11) answers 139.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << content;
}

}  // namespace testsupport

}  // namespace kivo

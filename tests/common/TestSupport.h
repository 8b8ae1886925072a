#pragma once
// Helpers shared by the test suites.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace kivo {

namespace testsupport {

// A fresh folder under the system temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The factor by which every real-time limit in a test is stretched: CVFAX_TEST_TIME_SCALE (a whole
// number from 1 to 100), read once; 1 when unset or not such a number. CI sets it for the sanitizer
// stages, where a busy machine runs the code up to ten times slower than usual.
int TimeScale();

// A real-time limit stretched by TimeScale(). Where a test shows that a limit cuts a slow peer,
// the peer's slowness is scaled as well, so that the test keeps its meaning.
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(limit) * TimeScale();
}

// Waits until pred() is true or the time limit has passed; returns the last value of pred().
// Tests wait on conditions with a generous limit instead of sleeping; the limit is Scaled(). A
// wait that passes costs no more for a longer limit: the default is ten times the longest step a
// test waits for in a debug build (some take 6 s), so that a loaded machine does not fail it.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs body in a child process (fork) and answers its exit code: body's return value, 128 + the
// signal that ended it, or -1 when it had not ended within the limit (it is then killed). For
// faults that a process must meet alone: a lowered descriptor limit, another user's identity.
int RunInChild(const std::function<int()>& body,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// Points the environment variables that name the product's machine folders (CVFAX_LOCK_DIR,
// CVFAX_SERVICE_DIR, CVFAX_SYSTEMD_UNIT_DIR, CVFAX_FAX_SPOOL, CVFAX_REGISTRY_DIR) at folders of
// this test process, made 0700 on the first call and removed when the process that made them
// ends, and CVFAX_SERVICE_MANAGER at the local manager. Programs the tests start inherit them.
// Every test program's main calls it before and after each test.
void UseMachineSandbox();
// The folder the first call made.
const std::filesystem::path& MachineSandbox();

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

}  // namespace testsupport

}  // namespace kivo

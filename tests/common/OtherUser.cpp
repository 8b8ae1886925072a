#include "common/OtherUser.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/TestSupport.h"
#include "platform/ChildProcess.h"

namespace kivo {

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// A folder for the mark that says the lock is held, the user's own.
fs::path MarkerFolder(std::optional<uid_t> user) {
  std::string tmpl = (fs::temp_directory_path() / "cvfax-other-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  if (user && ::chown(tmpl.c_str(), *user, *user) != 0)
    throw std::runtime_error("cannot give the marker folder to the other user");
  return tmpl;
}

// flock(1) on `file`, as `user` (setpriv, without supplementary groups) or as this process's user,
// marking `markers`/held once it holds the lock; in a session of its own.
pid_t SpawnHolder(const fs::path& file, const fs::path& markers, std::optional<uid_t> user) {
  kivo::platform::TSpawnOptions o;
  if (user)
    o.Argv = {"setpriv", "--reuid=" + std::to_string(*user), "--regid=" + std::to_string(*user),
              "--clear-groups"};
  for (const std::string& arg :
       {std::string("flock"), std::string("-n"), file.string(), std::string("sh"),
        std::string("-c"), std::string("touch \"$0\" && exec sleep 600"),
        (markers / "held").string()})
    o.Argv.push_back(arg);
  o.NewSession = true;
  o.NullOutput = true;
  int error = 0;
  const pid_t pid = kivo::platform::Spawn(o, error).value_or(-1);
  if (pid < 0) throw std::runtime_error("cannot start flock: " + std::to_string(error));
  return pid;
}

void EndHolder(pid_t& pid, const fs::path& markers) {
  if (pid > 0) {
    ::kill(-pid, SIGKILL);  // flock's child inherits the locked descriptor
    kivo::platform::WaitForExit(pid);
  }
  pid = -1;
  std::error_code ec;
  fs::remove_all(markers, ec);
}

bool WaitHeld(pid_t& pid, const fs::path& markers) {
  const fs::path held = markers / "held";
  bool ended = false;
  WaitFor([&] {
    if (fs::exists(held)) return true;
    int status = 0;
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      pid = -1;
    }
    return ended;
  });
  return fs::exists(held);
}

// Whether /proc/locks lists a lock taken by the process `pid`.
bool ListsLockOf(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, type, kind, access, holder;
    if (words >> number >> type >> kind >> access >> holder && type != "->" &&
        holder == std::to_string(pid))
      return true;
  }
  return false;
}

}  // namespace

TOtherUsersLock::TOtherUsersLock(const fs::path& file, bool takerGone)
    : markers_(MarkerFolder(kOtherUser)), takerGone_(takerGone) {
  pid_ = SpawnHolder(file, markers_, kOtherUser);
}

TOtherUsersLock::~TOtherUsersLock() {
  if (gone_ > 0) {
    // The child that keeps the descriptor is in the taker's process group; it is waited for until
    // its lock, which /proc/locks still lists under the taker's number, is gone.
    ::kill(-gone_, SIGKILL);
    WaitFor([&] { return !ListsLockOf(gone_); });
  }
  EndHolder(pid_, markers_);
}

bool TOtherUsersLock::Holds() {
  if (!WaitHeld(pid_, markers_)) return false;
  if (takerGone_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    kivo::platform::WaitForExit(pid_);
    gone_ = pid_;
    pid_ = -1;
  }
  return true;
}

TOwnUsersLock::TOwnUsersLock(const fs::path& file) : markers_(MarkerFolder(std::nullopt)) {
  pid_ = SpawnHolder(file, markers_, std::nullopt);
}

TOwnUsersLock::~TOwnUsersLock() {
  EndHolder(pid_, markers_);
}

bool TOwnUsersLock::Holds() {
  return WaitHeld(pid_, markers_);
}

}  // namespace testsupport

}  // namespace kivo

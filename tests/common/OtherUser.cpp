#include "common/OtherUser.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "common/TestSupport.h"
#include "platform/ChildProcess.h"

namespace kivo {

namespace testsupport {

namespace fs = std::filesystem;

TOtherUsersLock::TOtherUsersLock(const fs::path& file) {
  // A folder of the other user's own, for the mark that says the lock is held.
  std::string tmpl = (fs::temp_directory_path() / "cvfax-other-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  markers_ = tmpl;
  if (::chown(markers_.c_str(), kOtherUser, kOtherUser) != 0)
    throw std::runtime_error("cannot give the marker folder to the other user");
  kivo::platform::TSpawnOptions o;
  o.Argv = {"setpriv",
            "--reuid=" + std::to_string(kOtherUser),
            "--regid=" + std::to_string(kOtherUser),
            "--clear-groups",
            "flock",
            "-n",
            file.string(),
            "sh",
            "-c",
            "touch \"$0\" && exec sleep 600",
            (markers_ / "held").string()};
  o.NewSession = true;
  o.NullOutput = true;
  int error = 0;
  pid_ = kivo::platform::Spawn(o, error).value_or(-1);
  if (pid_ < 0) throw std::runtime_error("cannot start setpriv: " + std::to_string(error));
}

TOtherUsersLock::~TOtherUsersLock() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // flock's child inherits the locked descriptor
    kivo::platform::WaitForExit(pid_);
  }
  std::error_code ec;
  fs::remove_all(markers_, ec);
}

bool TOtherUsersLock::Holds() {
  const fs::path held = markers_ / "held";
  bool ended = false;
  WaitFor([&] {
    if (fs::exists(held)) return true;
    int status = 0;
    if (!ended && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended = true;
      pid_ = -1;
    }
    return ended;
  });
  return fs::exists(held);
}

}  // namespace testsupport

}  // namespace kivo

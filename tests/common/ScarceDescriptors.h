#pragma once
// A process out of descriptors, as the kernel itself answers it: the descriptor limit is lowered
// and every descriptor below it taken but `spare`, so that the opens after the first `spare`
// fail with EMFILE. For the test helpers that show what a step does when it meets a full table;
// no stand-in for the system's calls is needed. The destructor gives the descriptors and the
// limit back (the process's own end, and the sanitizers' work at exit, need them).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace kivo::testsupport {

class TScarceDescriptors {
 public:
  explicit TScarceDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    if (low.rlim_cur > 256) low.rlim_cur = 256;  // few to take, whatever the system allows
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::fcntl(2, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~TScarceDescriptors() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  TScarceDescriptors(const TScarceDescriptors&) = delete;
  TScarceDescriptors& operator=(const TScarceDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace kivo::testsupport

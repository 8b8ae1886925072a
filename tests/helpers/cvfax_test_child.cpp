// A child program for process tests. Modes:
//   sleep <ms>                     sleeps, then exits 0
//   exit <code>                    exits with the code
//   ignore-term <ready-file>       ignores SIGTERM, creates the ready file, waits to be killed
//   ignore-term <ready-file> <MB>  the same holding MB megabytes of memory it has written, so that
//                                  its end after SIGKILL takes a while (the kernel frees it)
//   hold-lock <name> <ready-file>  takes the single-instance lock, creates the ready file, waits
//   leader-leaves <name> <ready-file>
//                                  takes the single-instance lock, starts a thread that holds it
//                                  until SIGUSR1, creates the ready file and ends its main thread
//                                  alone: the process is a zombie leader with a live thread
//   write-args <file> [args...]    writes each argument and the working folder to the file
//   parent-of <program> <args...>  starts the program with the arguments, exits with its code
//   terminate <path> <result-file> ends every process of <path>, writes "True" or "False"
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KIVO.Processes.Lib.h"

using namespace kivo;
using namespace kivo::foundation;

namespace {
void Touch(const std::string& path) {
  std::ofstream(path) << getpid() << "\n";
}
[[noreturn]] void WaitForever() {
  for (;;) pause();
}
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(a[1].c_str())));
    return 0;
  }
  if (a.size() == 2 && a[0] == "exit") return std::atoi(a[1].c_str());
  if ((a.size() == 2 || a.size() == 3) && a[0] == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
    if (a.size() == 3) {
      const std::size_t size = std::strtoul(a[2].c_str(), nullptr, 10) << 20;
      void* memory =
          mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) return 65;
      std::memset(memory, 1, size);
    }
    Touch(a[1]);
    WaitForever();
  }
  if (a.size() == 3 && a[0] == "hold-lock") {
    auto sem = KIVOProcessesLib::RegisterAppRunning(a[1]);
    Touch(a[2]);
    WaitForever();
  }
  if (a.size() == 3 && a[0] == "leader-leaves") {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // the thread below inherits the mask
    static auto sem = KIVOProcessesLib::RegisterAppRunning(a[1]);
    std::thread([usr1] {
      int signal = 0;
      sigwait(&usr1, &signal);
      std::_Exit(0);
    }).detach();
    Touch(a[2]);
    pthread_exit(nullptr);
  }
  if (a.size() >= 2 && a[0] == "write-args") {
    std::ofstream out(a[1] + ".tmp");
    for (size_t i = 2; i < a.size(); ++i) out << "arg:" << a[i] << "\n";
    out << "cwd:" << std::filesystem::current_path().string() << "\n";
    out.close();
    std::filesystem::rename(a[1] + ".tmp", a[1]);
    return 0;
  }
  if (a.size() >= 2 && a[0] == "parent-of") {
    std::uint32_t code = 0;
    const std::vector<std::string> child(a.begin() + 1, a.end());
    if (!KIVOProcessesLib::CreateProcessAndWait(child, KIVOProcessesLib::SW_SHOW, code)) return 99;
    return static_cast<int>(code);
  }
  if (a.size() == 3 && a[0] == "terminate") {
    const bool found = KIVOProcessesLib::TerminateProcess(a[1], true);
    std::ofstream(a[2]) << (found ? "True" : "False");
    return 0;
  }
  return 64;
}

// A program that fails on purpose, for the crash reporter's tests:
//   cvfax_crash_child <mode> <report folder> [service|application]
// modes: thread-exception (caught at the top of worker threads; the program goes on),
//        kivo-thread (an exception leaves a named thread's Execute; the program goes on),
//        segv (a write to a protected page in a named function), overflow (of the main stack),
//        uncaught (an exception leaves a thread).
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOMadExceptLib.h"
#include "foundation/uKIVOThread.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// The top of a worker thread, as every thread of the programs has it.
void Worker(const std::string& message) {
  try {
    throw Exception(message);
  } catch (const std::exception& e) {
    KIVOCrashReporter().HandleException(e, "TWorkerThread.Execute");
  }
}

__attribute__((noinline)) void CrashInNamedFunction(volatile int* where) {
  *where = 42;
}

volatile int gNoLimit = 1 << 30;  // far beyond any stack

__attribute__((noinline)) int RecurseForever(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < gNoLimit) return RecurseForever(depth + 1) + frame[0];
  return frame[0];
}

class TFailingThread final : public TKIVOThread {
 public:
  TFailingThread() : TKIVOThread(false, "TFailingThread", false) {}

 protected:
  void Execute() override {
    TKIVOThread::Execute();
    throw Exception("Spool folder vanished");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const bool service = argc < 4 || std::strcmp(argv[3], "service") == 0;
  KIVOCrashReporter().Install(TKIVOCrashReporterSettings::FaxClientService());
  KIVOMadExceptLib().InitComboService(service);
  KIVOMadExceptLib().SetBugReportOutputDir(argv[2]);

  if (mode == "kivo-thread") {
    auto thread = KIVONewThread<TFailingThread>();
    thread->WaitFor();
    std::printf("still running\n");
    return 0;
  }
  if (mode == "thread-exception") {
    // The same failure three times, then another one.
    for (const char* message :
         {"Fax engine lost", "Fax engine lost", "Fax engine lost", "Server refused the call"}) {
      std::thread t(Worker, message);
      t.join();
    }
    std::printf("still running\n");
    return 0;
  }
  if (mode == "segv") {
    // A page that may not be touched: a real fault, which no sanitizer intercepts beforehand.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::thread t([page] { CrashInNamedFunction(static_cast<volatile int*>(page)); });
    t.join();
    return 0;
  }
  if (mode == "overflow") return RecurseForever(0);
  if (mode == "secret-message") {
    KIVOCrashReporter().HandleException(
        Exception("Cannot reach http://fax:s3cret@server:8099/BIN \x1b[2J\a"), "TMainThread.Tick");
    return 0;
  }
  if (mode == "uncaught") {
    std::thread t([] { throw std::logic_error("nobody catches this"); });
    t.join();
    return 0;
  }
  return 2;
}

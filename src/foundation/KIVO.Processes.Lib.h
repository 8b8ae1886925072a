#pragma once
// Process control: start a program and wait for its exit code, open a program, document or URL,
// list running processes by name or full path, test whether a program runs, end every process of
// a program file, keep a named single-instance lock, and test for administrator rights.
//
// On this platform: processes are started with posix_spawn from an argument list (never a shell);
// process lists come from /proc/<pid>/exe; ending a process goes through a pidfd, so a reused
// process ID is never signalled; the single-instance "semaphore" is a flock'ed lock file that the
// system releases when its process dies, which only the program's own user can open;
// "administrator" is effective user ID 0; documents and URLs open through xdg-open.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exception.h"

namespace kivo::foundation {

// One line of a process list: the executable's base name (or full path), and its process ID.
struct TKIVOProcessListItem {
  std::string Name;
  std::uint32_t ProcessID = 0;
};
using TKIVOProcessList = std::vector<TKIVOProcessListItem>;

// The named single-instance lock is held by a process (this one included): "Semaphore already
// exists: <name>". Every other failure to take the lock is a plain Exception naming the path.
class ESemaphoreExists : public platform::Exception {
 public:
  using Exception::Exception;
};

// A held single-instance lock. `Handle` is the descriptor of the open lock file (-1 once
// released).
class TKIVOProcessesLibSemaphore {
 public:
  int Handle = -1;
  TKIVOProcessesLibSemaphore() = default;
  TKIVOProcessesLibSemaphore(const TKIVOProcessesLibSemaphore&) = delete;
  TKIVOProcessesLibSemaphore& operator=(const TKIVOProcessesLibSemaphore&) = delete;
  // Releases the lock if UnregisterAppRunning was not called.
  ~TKIVOProcessesLibSemaphore();
};

class KIVOProcessesLib {
 public:
  // Show commands callers pass as Visibility / ShowCmd.
  static constexpr int SW_HIDE = 0;
  static constexpr int SW_SHOWNORMAL = 1;
  static constexpr int SW_SHOW = 5;

  // Starts the command line (split into words like the platform split command lines: blanks
  // separate, double quotes group) and waits for the process to end. True with its exit code in
  // RetVal (128 + signal for a process ended by a signal); False with the system error in RetVal
  // when it cannot be started (2 for a program that does not exist). The child has its standard
  // input from /dev/null and, with SW_HIDE, its output discarded. Any length is accepted.
  static bool CreateProcessAndWait(const std::string& CmdLine, int Visibility,
                                   std::uint32_t& RetVal);
  // The same from an argument list; prefer this form: a path with blanks stays one word.
  static bool CreateProcessAndWait(const std::vector<std::string>& Argv, int Visibility,
                                   std::uint32_t& RetVal);
  // The same with a time limit, serving the caller while it waits: WhileWaiting (may be empty)
  // runs about every 50 ms, so a window on the calling thread keeps repainting. A process still
  // running after TimeLimit is killed and reaped; TimedOut is then true and RetVal 128 + SIGKILL.
  // The wait is platform::WaitForExitWithin, the reap after the kill platform::KillChild's: 2 s at
  // most, then a child that has not ended (in an uninterruptible sleep) is left to its reaper.
  static bool CreateProcessAndWait(const std::vector<std::string>& Argv, int Visibility,
                                   std::uint32_t& RetVal, std::chrono::milliseconds TimeLimit,
                                   const std::function<void()>& WhileWaiting, bool& TimedOut);

  // Opens ExeName without waiting: an executable file is started with Params (split like a
  // command line) in StartDir; a document or a URL is handed to xdg-open. True when the program
  // or xdg-open could be started. Handle and ShowCmd have no meaning here.
  static bool RunExecutable(int Handle, const std::string& ExeName, const std::string& Params,
                            const std::string& StartDir, int ShowCmd);
  static void OpenWebsite(int Handle, const std::string& URL);
  static void OpenWebsite(const std::string& URL);

  // Every process this user may name: "System Idle Process" for ID 0, then each process's
  // executable base name (or full path), with its ID. False with an empty list when there is no
  // /proc; one that cannot be listed raises ESystemCallFailed (IsProcessRunning too: a failed
  // listing is never "not running").
  static bool GetProcessList(TKIVOProcessList& ResultList, bool FullPathCheck);
  // The names (IDs left 0) of the processes that match SpecificProcess.
  static bool GetProcessListSpecific(const std::string& SpecificProcess,
                                     TKIVOProcessList& ResultList, bool FullPathCheck);
  // With FullPathCheck the whole path must match, else only the file names; letters a to z
  // compare without regard to case.
  static bool IsProcessRunning(const std::string& FileName, bool FullPathCheck);

  // Ends every process of FileName and waits up to 60000 ms for each: SIGTERM first, SIGKILL
  // after the grace period. Never signals process 1, this process or its parent. True when at
  // least one process matched. Throws Exception "Received timeout waiting on TerminateProcess
  // for <FileName>" when a process outlives the wait.
  static bool TerminateProcess(const std::string& FileName, bool FullPathCheck);
  static bool TerminateProcess(const std::string& FileName, bool FullPathCheck,
                               std::chrono::milliseconds GracePeriod);
  static constexpr std::chrono::milliseconds TerminateWaitLimit{60000};
  static constexpr std::chrono::milliseconds TerminateGracePeriod{5000};

  // Takes the named single-instance lock; throws ESemaphoreExists "Semaphore already exists:
  // <name>" when a process of this user (this one included) holds it. The lock file is made
  // 0600 and only this user's: a lock file that others could open (another user's, or readable
  // by group or others, as older versions made it) is replaced unless a live process of this
  // user provably holds it (platform/LockFile.h), so no other user can hold a program's lock. A
  // lock held only by this user's looks (IsAppRunning, a shared hold of a moment) is waited for,
  // up to a second, and taken when they end. Any other failure
  // (the lock file cannot be opened or locked, a lock path that is not a regular file, a lock
  // folder that others could write in, a lock held by a process of another user) throws
  // Exception naming the path and the reason (the holder with its user): a program never goes
  // on without its guard.
  static std::unique_ptr<TKIVOProcessesLibSemaphore> RegisterAppRunning(
      const std::string& SemaphoreName);
  // True when a process of this user holds the named lock.
  static bool IsAppRunning(const std::string& SemaphoreName);
  // Whether Fd (inherited from the process that took the lock, say) is an open lock file of the
  // named lock through which the lock is held: the same file as the lock's path, and taking the
  // lock again through it succeeds, which it does only for the open file that holds it.
  static bool HoldsAppRunning(const std::string& SemaphoreName, int Fd);
  // Releases the lock; the caller frees the object.
  static void UnregisterAppRunning(TKIVOProcessesLibSemaphore& Semaphore);
  // Folder of the lock files: CVFAX_LOCK_DIR, else /run/cvfax for root (created 0755), else
  // $XDG_RUNTIME_DIR/cvfax or <temporary folder>/cvfax-<uid> (created 0700). Throws Exception
  // "Refusing the lock folder ..." when it is not a folder, belongs to another user or is
  // writable by group or others (the world-writable /run/lock let anyone block the programs).
  static std::filesystem::path SemaphoreDirectory();

  // Effective user ID 0.
  static bool IsCurrentProcessRunAsAdmin();

  // Splits a command line into words: blanks and tabs separate; double quotes group; 2n
  // backslashes before a quote give n backslashes and a quote that groups, 2n+1 give n
  // backslashes and a literal quote; other backslashes are literal.
  static std::vector<std::string> SplitCommandLine(const std::string& CmdLine);

 private:
  static std::optional<pid_t> StartToWaitFor(const std::vector<std::string>& Argv, int Visibility,
                                             std::uint32_t& RetVal);
};

}  // namespace kivo::foundation

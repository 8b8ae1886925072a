#pragma once
// Starting, waiting for and identifying processes. Programs are always started from an argument
// list, never through a shell, so no argument can turn into an option of another program or a
// second command. Every child starts with the default signal dispositions and an empty signal
// mask (a service host blocks its stop signals in all its threads) and inherits no descriptor
// beyond standard input, output and error.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

struct TSpawnOptions {
  // Argv[0] names the program; without a "/" it is searched on PATH.
  std::vector<std::string> Argv;
  // Folder the child starts in; empty keeps the caller's.
  std::filesystem::path WorkDir;
  // "NAME=value" entries set in the child's environment on top of the caller's.
  std::vector<std::string> Env;
  // The child leads a session of its own (no controlling terminal, not in the caller's group).
  bool NewSession = false;
  // Standard input from /dev/null instead of the caller's.
  bool NullStdin = true;
  // Standard output and error to /dev/null instead of the caller's.
  bool NullOutput = false;
  // When set, standard output and error are appended to this file (created 0640) instead.
  std::filesystem::path OutputFile;
  // When set (>= 0), this descriptor of the caller is handed to the child as its descriptor 3
  // (the one descriptor beyond the standard three that a child inherits).
  int PassFd = -1;
};

// Starts a process. Returns its ID, or std::nullopt with the errno value in `error` when it could
// not be started (ENOENT for a program that does not exist, EACCES, ...).
std::optional<pid_t> Spawn(const TSpawnOptions& options, int& error);

// Waits for a child of this process to end and returns its exit code; a child ended by a signal
// gives 128 + the signal number. Interrupted waits are resumed.
int WaitForExit(pid_t pid);

struct TCaptureResult {
  int ExitCode = -1;      // as WaitForExit; -1 with StartError set when the start failed
  int StartError = 0;     // errno of a failed start
  std::string Output;     // standard output
  std::string Errors;     // standard error
  bool TimedOut = false;  // the time limit passed: the child was killed (ExitCode 128 + SIGKILL)
  bool Unreaped = false;  // killed, but not ended within 2 s after (ExitCode -1): see below
};
// Runs a program to its end and collects its standard output and error. With a time limit, the
// whole run is bounded: the reading of the output and the wait for the child's end (a child may
// close its output and go on). A child still running when it passes is sent SIGKILL (it is this
// process's own child, not yet reaped, so its ID cannot have passed to another process) and
// waited for up to 2 s more; one that has not ended then (in an uninterruptible sleep, on a hung
// disk or network file system) is left to the reaper (KillChild), and the call returns with
// TimedOut and Unreaped. When the output cannot be waited for (poll fails), the
// reading stops, the child's end is waited for as above (within the limit, then killed; without
// one, for as long as it runs), and ESystemCallFailed naming poll is raised: a run whose output
// was lost never reads as a finished one.
TCaptureResult RunAndCapture(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env = {},
                             std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

// Waits up to `limit` for a child of this process to end: its exit code as WaitForExit, or
// std::nullopt when it still runs (not reaped then). It looks with waitpid (WNOHANG), soon after
// the start and then every 50 ms, so nothing but the child's end or a failed wait (-1: it is no
// child of this process) ends the wait before the limit. `whileWaiting` (may be empty) runs about
// every 50 ms meanwhile, so a window on the calling thread keeps repainting.
std::optional<int> WaitForExitWithin(pid_t pid, std::chrono::milliseconds limit,
                                     const std::function<void()>& whileWaiting = {});

// Ends a child of this process, not yet reaped, with SIGKILL and reaps it: its exit code, or
// std::nullopt when it has not ended within 2 s (in an uninterruptible sleep, on a hung disk or
// network file system). Such a child is handed to the one reaper of this process: a thread that
// looks for the end of each child handed to it (waitpid of that ID, a child of this process no
// one else reaps, so its ID cannot have passed to another process) every 100 ms, reaps it then,
// and ends when none is left. At most kMaxPendingReaps children wait there; one more is left
// unreaped (a zombie once it ends, until this process ends). Each child handed over and each one
// left is noted (SetChildProcessNotes).
std::optional<int> KillChild(pid_t pid);

// The most killed children that wait for the reaper at once.
inline constexpr std::size_t kMaxPendingReaps = 32;
// How many killed children wait for the reaper now.
std::size_t PendingReaps();
// Where the notes of this unit go (a killed child handed to the reaper, one left unreaped, one
// the reaper found gone): the logging layer sets it up. Without it (empty), they go to standard
// error. Called on the thread that noted, never under a lock of this unit.
void SetChildProcessNotes(std::function<void(const std::string&)> notes);

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), which tells
// a process from a later one that got the same ID. std::nullopt when there is no such process.
// Both raise (ESystemCallFailed) when the process's /proc/<pid>/stat cannot be read for any other
// reason than its absence (no descriptor left, say): a process that cannot be looked at is not
// taken for ended.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

// True when the process exists and has not ended. It has ended when all its threads have: a
// zombie leader whose other threads still run counts as alive, as they still hold its files and
// locks; a zombie with no thread left counts as ended. With a start time, also only when the
// process is the one that had that start time.
bool IsProcessAlive(pid_t pid, std::optional<std::uint64_t> startTime = std::nullopt);

// The full path of a process's executable; empty when it cannot be read (no such process, no
// right to read it, a kernel thread). A " (deleted)" mark of a replaced file is removed.
std::string ProcessExePath(pid_t pid);

// The IDs of all processes, ascending; ESystemCallFailed when /proc cannot be listed.
std::vector<pid_t> ListProcessIds();

// A process held by a pidfd: signals reach the process it was opened for even when its ID is
// reused meanwhile, and its end can be waited for with a time limit.
class TProcessHandle {
 public:
  // Opens the process; std::nullopt with errno in `error` (ESRCH: no such process).
  static std::optional<TProcessHandle> Open(pid_t pid, int& error);
  TProcessHandle(TProcessHandle&& other) noexcept;
  TProcessHandle& operator=(TProcessHandle&& other) noexcept;
  TProcessHandle(const TProcessHandle&) = delete;
  TProcessHandle& operator=(const TProcessHandle&) = delete;
  ~TProcessHandle();

  pid_t Pid() const { return pid_; }
  // Sends a signal; false with errno in `error`.
  bool Signal(int signal, int& error);
  enum class TWaitResult { Ended, TimedOut, Failed };
  TWaitResult WaitForEnd(std::chrono::milliseconds limit);

 private:
  TProcessHandle(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  pid_t pid_ = 0;
};

}  // namespace kivo::platform

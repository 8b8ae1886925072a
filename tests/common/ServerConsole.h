#pragma once
// cvfax-server as a process of its own, driven through its console: its standard input is a pipe
// the test writes commands to, its output goes to a file the test reads the replies from. Its
// temporary folder is the output file's folder, so that what a killed server leaves there goes
// with the test's own folder.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kivo {

namespace testsupport {

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

class TServerConsole {
 public:
  // Starts the program with the arguments and waits for its "ready" line.
  TServerConsole(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& output);
  // Quits the server if the test has not (killed after a time limit).
  ~TServerConsole();
  TServerConsole(const TServerConsole&) = delete;
  TServerConsole& operator=(const TServerConsole&) = delete;

  // The listener's port as the server printed it ("TCP 127.0.0.1:<port>"); -1 when it has none.
  int Port(const std::string& listener) const;

  // Sends a console command and answers the lines it printed. The console marks no end of a
  // reply, so "counts" follows every command: its one line "queued ..." ends the reply and is
  // not part of it.
  std::vector<std::string> Command(const std::string& line);
  // The "counts" line.
  std::string Counts();
  // Sends "quit" and answers the exit code.
  int Quit();
  // Closes the server's input (its end of input) and answers the exit code.
  int EndInput();
  // Sends the signal and answers the exit code.
  int Signal(int signal);

  // Everything the server printed so far.
  std::string Output() const;
  // The server's process (to stop and continue it).
  pid_t Pid() const { return pid_; }

 private:
  void Send(const std::string& text);
  // Closes the input and waits for the end (a kill after the time limit); the exit code.
  int AwaitEnd();
  // Waits for the next "queued ..." line after the reply offset; answers the lines before it.
  std::vector<std::string> Reply(std::string& counts);

  std::filesystem::path output_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::size_t offset_ = 0;  // where the next reply starts in the output
};

}  // namespace testsupport

}  // namespace kivo

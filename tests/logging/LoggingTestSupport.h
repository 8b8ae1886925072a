#pragma once
// A viewer stand-in listening on 127.0.0.1, and a child-program runner.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo {

namespace logtest {

// Accepts connections on 127.0.0.1 at a free port and collects the lines it receives. With
// `read` false it accepts one connection, never reads from it and accepts no other (a stalled
// viewer).
class Listener {
 public:
  explicit Listener(bool read = true, int port = 0);
  ~Listener();
  int Port() const { return port_; }
  std::vector<std::string> Lines() const;
  bool HasLineContaining(const std::string& text) const;
  int Accepted() const { return accepted_.load(); }
  // Closes the listening socket and every connection.
  void Close();

 private:
  void Run();
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  bool read_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

struct ChildResult {
  bool exited = false;  // ended within the time limit
  int status = 0;       // waitpid status
  std::string out, err;
};
// Starts a program with arguments, standard output and error to "child.out" and "child.err" in
// `dir`; returns its process ID.
int SpawnChild(const std::vector<std::string>& args, const std::filesystem::path& dir);
// Runs a program to its end (or kills it after a minute).
ChildResult RunChild(const std::vector<std::string>& args, const std::filesystem::path& dir);

// Logs through the default destination and, as the settings would, to the live viewer at
// 127.0.0.1:`viewerPort` and, when `logFile` is not empty, to that file.
void LogToViewer(int viewerPort, const std::filesystem::path& logFile = {});

int CountOf(const std::string& haystack, const std::string& needle);

}  // namespace logtest

}  // namespace kivo

#pragma once
// A datagram socket standing in for systemd's notification socket ($NOTIFY_SOCKET), for tests of
// programs that report their state to the service manager.
#include <filesystem>
#include <string>

namespace kivo {

namespace testsupport {

class TNotifySocket {
 public:
  explicit TNotifySocket(const std::filesystem::path& path);
  ~TNotifySocket();
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;

  // The next message, or "" when none came within 20 s.
  std::string Next();

 private:
  int fd_ = -1;
};

}  // namespace testsupport

}  // namespace kivo

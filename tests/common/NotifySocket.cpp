/*
 * Binds an AF_UNIX datagram socket at the given path and hands back each datagram it receives as a
 * string, waiting up to 20 seconds for each one.
 */
#include "common/NotifySocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace kivo {

namespace testsupport {

TNotifySocket::TNotifySocket(const std::filesystem::path& path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address is zeroed and at most its size less one byte is copied, so the path always ends in
  // a terminator; a longer path is cut to fit.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
}

TNotifySocket::~TNotifySocket() {
  close(fd_);
}

std::string TNotifySocket::Next() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0) return {};
  char buf[512];
  // Each recv takes one whole datagram; any bytes past 512 are dropped.
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace testsupport

}  // namespace kivo

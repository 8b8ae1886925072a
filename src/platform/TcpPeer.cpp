/*
 * Tells, for a connected TCP socket, whether its peer is on this machine and which user ids own
 * the peer's end, by reading the kernel's TCP tables in /proc. LookAtTcpPeer reads both ends of
 * the socket and decides locality by loopback, by a shared address, or by matching any interface
 * address. It then finds the row whose local end is the peer and whose remote end is this socket.
 * A row with a nonzero inode has been accepted. A row with inode 0 is still queued, so the owners
 * of the listening sockets that may hold it are added. Every address is compared as 16 IPv6 bytes,
 * IPv4 mapped.
 */
#include "platform/TcpPeer.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string>

#include "platform/SystemCall.h"
#include "platform/WholeFile.h"

namespace kivo::platform {

namespace {

// An address as IPv6 (an IPv4 one mapped, ::ffff:a.b.c.d) with its port.
struct TEndpoint {
  // Stays all zero when the family is neither IPv4 nor IPv6.
  std::array<std::uint8_t, 16> Address{};
  unsigned Port = 0;
  bool operator==(const TEndpoint&) const = default;
};

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::array<std::uint8_t, 16> Mapped(const in_addr& a) {
  std::array<std::uint8_t, 16> out{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.begin());
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

// Answers nothing for a null pointer (a getifaddrs entry may have no address) and for families
// other than IPv4 and IPv6.
std::optional<std::array<std::uint8_t, 16>> AddressOf(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) return Mapped(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

TEndpoint EndpointOf(const sockaddr_storage& s) {
  TEndpoint e;
  const auto* sa = reinterpret_cast<const sockaddr*>(&s);
  if (auto a = AddressOf(sa)) e.Address = *a;
  e.Port = ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&s)->sin_port
                                        : reinterpret_cast<const sockaddr_in6*>(&s)->sin6_port);
  return e;
}

bool IsMapped(const std::array<std::uint8_t, 16>& a) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.begin());
}

bool IsLoopback(const std::array<std::uint8_t, 16>& a) {
  // For IPv4 the whole 127/8 range counts as loopback, so only the first IPv4 byte is tested; for
  // IPv6 only ::1 counts.
  if (IsMapped(a)) return a[12] == 127;  // 127.0.0.0/8
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return a == kLoopback6;
}

bool IsInterfaceAddress(const std::array<std::uint8_t, 16>& a) {
  ifaddrs* list = nullptr;
  // A failing getifaddrs raises; on success the list is freed after the first match ends the loop,
  // or after the list ends.
  CheckedCall(::getifaddrs(&list), "getifaddrs", "Cannot list this machine's addresses");
  bool found = false;
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) found = AddressOf(i->ifa_addr) == a;
  ::freeifaddrs(list);
  return found;
}

// One row of /proc/net/tcp or tcp6.
struct TRow {
  TEndpoint Local, Remote;
  unsigned State = 0;
  uid_t Uid = 0;
  unsigned long Inode = 0;
};

// A whole field of hexadecimal digits.
std::optional<unsigned long> Hex(const std::string& text) {
  // At most 8 digits, so the value fits in 32 bits: "0100007F" is read, while "" and "0x1" are
  // refused.
  if (text.empty() || text.size() > 8 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      }))
    return std::nullopt;
  return std::stoul(text, nullptr, 16);
}

// "0100007F:0D5A": the address as the kernel prints it, 32 bits at a time in this machine's
// byte order, then the port.
std::optional<TEndpoint> ParseEndpoint(const std::string& text) {
  const auto colon = text.find(':');
  // Eight digits before the colon mean an IPv4 row, which `at` = 12 places after the mapped
  // prefix; thirty-two digits mean an IPv6 row of four words.
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return std::nullopt;
  TEndpoint e;
  std::size_t at = colon == 8 ? 12 : 0;
  if (colon == 8) std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), e.Address.begin());
  for (std::size_t i = 0; i < colon; i += 8, at += 4) {
    const auto word = Hex(text.substr(i, 8));
    if (!word || text.substr(i, 8).size() != 8) return std::nullopt;
    const auto value = static_cast<std::uint32_t>(*word);
    // Copying the number in host order restores the bytes as the kernel printed them. On a
    // little-endian machine "0100007F" gives 0x0100007F, stored as 7F 00 00 01, which is
    // 127.0.0.1. The port is an ordinary number: "0D5A" is 3418.
    std::memcpy(e.Address.data() + at, &value, 4);
  }
  const auto port = Hex(text.substr(colon + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  e.Port = static_cast<unsigned>(*port);
  return e;
}

// The rows of one table; a table that does not exist has none. A line that does not read as a
// row (the heading) is passed over.
std::vector<TRow> ReadTable(const char* path) {
  std::vector<TRow> rows;
  const auto text = ReadWholeFileIfThere(path, "Cannot read");
  if (!text) return rows;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    const auto l = ParseEndpoint(local), r = ParseEndpoint(remote);
    const auto st = Hex(state);
    // A row whose endpoints or state cannot be read is skipped, not treated as an error.
    if (!l || !r || !st) continue;
    TRow row;
    row.Local = *l;
    row.Remote = *r;
    row.State = static_cast<unsigned>(*st);
    row.Uid = static_cast<uid_t>(uid);
    row.Inode = inode;
    rows.push_back(row);
  }
  return rows;
}

// The state value the table prints for a listening socket.
constexpr unsigned kListen = 0x0A;

}  // namespace

TTcpPeer LookAtTcpPeer(int fd) {
  sockaddr_storage own{}, peer{};
  socklen_t ownLen = sizeof own, peerLen = sizeof peer;
  // A socket that is not connected makes getpeername fail, and that raises.
  CheckedCall(::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen), "getsockname",
              "Cannot look at the connection");
  CheckedCall(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen), "getpeername",
              "Cannot look at the connection");
  const TEndpoint local = EndpointOf(own), far = EndpointOf(peer);

  TTcpPeer result;
  // The cheap tests come first; the interface list is read only when both of them fail.
  result.OnThisMachine =
      IsLoopback(far.Address) || far.Address == local.Address || IsInterfaceAddress(far.Address);
  if (!result.OnThisMachine) return result;

  // Within one table the kernel lists the listening sockets before the connections, so a
  // listening socket closed before it was listed has taken its queued connections with it.
  auto rows = ReadTable("/proc/net/tcp");
  auto rows6 = ReadTable("/proc/net/tcp6");
  rows.insert(rows.end(), rows6.begin(), rows6.end());

  // Listening rows are excluded, because a listener's local end can equal the peer's address and
  // port.
  const auto farEnd = std::find_if(rows.begin(), rows.end(), [&](const TRow& r) {
    return r.State != kListen && r.Local == far && r.Remote == local;
  });
  if (farEnd == rows.end()) return result;
  result.Found = true;
  // The first owner is always the user id of the peer's own row.
  result.Owners.push_back(farEnd->Uid);
  if (farEnd->Inode != 0) return result;  // accepted: the row is the accepting program's

  // Not accepted yet: the sockets that may hold it in their queue.
  TEndpoint anyV6;
  anyV6.Port = far.Port;
  TEndpoint anyV4 = anyV6;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), anyV4.Address.begin());
  bool listener = false;
  for (const TRow& r : rows) {
    if (r.State != kListen || r.Local.Port != far.Port) continue;
    if (r.Local == far || r.Local == anyV6 || (IsMapped(far.Address) && r.Local == anyV4)) {
      listener = true;
      result.Owners.push_back(r.Uid);
    }
  }
  // A queued connection with no listener left to hold it is reported as not found, with no owners.
  if (!listener) {
    result.Found = false;
    result.Owners.clear();
  }
  return result;
}

}  // namespace kivo::platform

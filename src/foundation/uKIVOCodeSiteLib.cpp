/*
 * Builds the text blocks of a status report and copies category settings between loggers.
 * SendAppStatusInfo gathers system, version, memory and heap information from uname, sysconf,
 * /proc and mallinfo2, and sends each block as one Status message. Nothing is read while logging
 * is disabled.
 */
#include "foundation/uKIVOCodeSiteLib.h"

#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kivo::foundation {

#ifndef CVFAX_VERSION
// Used when the build does not define CVFAX_VERSION, so VersionInfo always has text to print.
#define CVFAX_VERSION "unknown"
#endif

namespace {

// "Key: value" lines of a /proc file, only the keys asked for, each as "  Key: value\n".
std::string ProcLines(const char* path, std::initializer_list<std::string_view> keys) {
  std::ifstream in(path);
  std::string out, line;
  // If the file cannot be opened, getline fails at once and only the caller's heading remains.
  // Keys must equal the text before the first colon exactly. For example, "MemTotal:   8000 kB"
  // becomes "\n  MemTotal: 8000 kB", with the newline in front so that it follows the heading.
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key(line.data(), colon);
    for (auto k : keys) {
      if (key != k) continue;
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      out += fmt::format("\n  {}: {}", key, value);
    }
  }
  return out;
}

std::string SystemInfo() {
  utsname u{};
  ::uname(&u);
  // The buffer is zeroed and one byte less than its size is passed, so the host name stays
  // terminated even when it is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string uptime;
  // Only the first field of /proc/uptime, the seconds since boot, is read; it stays empty if the
  // file cannot be read.
  std::ifstream("/proc/uptime") >> uptime;
  return fmt::format(
      "System information\n  Host: {}\n  Operating system: {} {} {}\n  Machine: {}\n"
      "  Processors: {}\n  Page size: {}\n  Up-time (s): {}\n  User ID: {}",
      host, u.sysname, u.release, u.version, u.machine, ::sysconf(_SC_NPROCESSORS_ONLN),
      ::sysconf(_SC_PAGESIZE), uptime, ::geteuid());
}

std::string VersionInfo() {
  std::error_code ec;
  // With ec, a failed link read leaves exe empty instead of throwing.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return fmt::format("Version information\n  Program: {}\n  Version: {}\n  Process ID: {}",
                     exe.string(), CVFAX_VERSION, ::getpid());
}

std::string MemoryStatus() {
  return "Memory status" +
         ProcLines("/proc/meminfo",
                   {"MemTotal", "MemFree", "MemAvailable", "SwapTotal", "SwapFree"}) +
         ProcLines("/proc/self/status", {"VmSize", "VmPeak", "VmRSS", "VmHWM", "Threads"});
}

std::string HeapStatus() {
  // "In use" adds the mmapped blocks to the allocated heap blocks (uordblks + hblkhd), so large
  // mapped allocations count too.
  const struct mallinfo2 m = ::mallinfo2();
  return fmt::format(
      "Heap status\n  Arena (bytes): {}\n  Mapped (bytes): {}\n  In use (bytes): {}\n"
      "  Free (bytes): {}\n  Releasable (bytes): {}",
      m.arena, m.hblkhd, m.uordblks + m.hblkhd, m.fordblks, m.keepcost);
}

}  // namespace

void KIVOCodeSiteLib::CopyCodeSiteToCodeSiteEx(const TKIVOLoggerProperties& CodeSiteProperties,
                                               TKIVOLogger& ToCodeSiteEx) {
  ToCodeSiteEx.SetCategory(CodeSiteProperties.Category);
  ToCodeSiteEx.SetCategoryColor(CodeSiteProperties.CategoryColor);
  ToCodeSiteEx.SetCategoryFontColor(CodeSiteProperties.CategoryFontColor);
}

void KIVOCodeSiteLib::CopyCodeSiteToCodeSiteEx(const TKIVOLogger& CodeSite,
                                               TKIVOLogger& ToCodeSiteEx) {
  // Forwards the logger's own properties to the first overload.
  CopyCodeSiteToCodeSiteEx(CodeSite.Properties(), ToCodeSiteEx);
}

void KIVOCodeSiteLib::SendAppStatusInfo(TKIVOLogger& ACodeSite, bool IncludeSeparator) {
  // Checked first so that a disabled logger costs no reads of /proc.
  if (!TKIVOLogger::Enabled()) return;
  try {
    if (IncludeSeparator) ACodeSite.SendSeparator();
    ACodeSite.SendMsg(TLogMsgType::Status, SystemInfo());
    ACodeSite.SendMsg(TLogMsgType::Status, VersionInfo());
    ACodeSite.SendMsg(TLogMsgType::Status, MemoryStatus());
    ACodeSite.SendMsg(TLogMsgType::Status, HeapStatus());
  } catch (...) {
    // Status information is a diagnostic nicety; reading it never fails a caller.
  }
}

}  // namespace kivo::foundation

/*
 * Helpers for program and system facts, files and folders, text encodings, strings, GUIDs, dates
 * and a few formats for names, addresses and phone numbers. Strings are UTF-8, but character-level
 * work converts to UTF-16 first, so lengths and sets count UTF-16 units and case is ignored only
 * for ASCII letters. File and stream contents are treated as Windows-1252 bytes and turned into
 * UTF-8 on the way in. Dates are TDateTime values: whole days since 1899-12-30 plus the fraction
 * of a day. Failures mostly raise Exception; some lookups answer -1, false, 0 or an empty string
 * instead.
 */
#include "foundation/uKIVOLib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "foundation/uKIVOLogger.h"
#include "platform/AsciiText.h"
#include "platform/Exception.h"
#include "platform/FolderListing.h"
#include "platform/Registry.h"
#include "platform/SystemCall.h"
#include "platform/WholeFile.h"

namespace kivo::foundation {

using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {

// Only ASCII letters change, so "Ä" and "ä" stay different in every case-blind compare built on
// this.
char16_t AsciiLower(char16_t c) {
  return c < 0x80 ? static_cast<char16_t>(platform::AsciiLower(static_cast<char>(c))) : c;
}

std::u16string AsciiLower(std::u16string s) {
  for (auto& c : s) c = AsciiLower(c);
  return s;
}

// The run time's string splitter: items end at a separator; characters of WhiteSpace are
// skipped before an item; a quote (" or ') inside an item protects what follows up to the
// matching quote, and the quotes stay in the item. A zero character ends the text.
std::vector<std::u16string> ExtractStrings(const std::function<bool(char16_t)>& isSeparator,
                                           const std::function<bool(char16_t)>& isWhiteSpace,
                                           std::u16string_view content) {
  std::vector<std::u16string> items;
  const auto end = content.find(u'\0');
  if (end != std::u16string_view::npos) content = content.substr(0, end);
  const auto isQuote = [](char16_t c) { return c == u'"' || c == u'\''; };
  const auto separator = [&](char16_t c) {
    return isSeparator(c) || c == u'\r' || c == u'\n' || isQuote(c);
  };
  const auto white = [&](char16_t c) { return isWhiteSpace(c) || c == u'\r' || c == u'\n'; };
  size_t tail = 0;
  const size_t n = content.size();
  // With "," as separator and " " as white space, "a, 'b,c' ,d" gives "a", "'b,c' " and "d":
  // blanks after an item stay in it, only leading ones are skipped.
  while (tail < n) {
    while (tail < n && white(content[tail])) ++tail;
    const size_t head = tail;
    char16_t quote = 0;
    for (;;) {
      while (tail < n && (quote != 0 ? !isQuote(content[tail]) : !separator(content[tail]))) ++tail;
      if (tail < n && isQuote(content[tail])) {
        if (quote != 0 && quote == content[tail])
          quote = 0;
        else if (quote == 0)
          quote = content[tail];
        ++tail;
      } else {
        break;
      }
    }
    // Empty items are dropped, so "a,,b" gives just "a" and "b".
    if (tail > head) items.emplace_back(content.substr(head, tail - head));
    // Steps over the separator that ended the item.
    ++tail;
  }
  return items;
}

// Digits 48 to 57 and codes 126 and up fall outside, so using it as both separator and white space
// leaves runs of digits (and any control or non-ASCII characters) as the items.
bool InRanges(char16_t c) {  // codes 32 to 47 and 58 to 125: blanks, punctuation, letters
  return (c >= 32 && c <= 47) || (c >= 58 && c <= 125);
}

// Any byte up to the blank counts, tabs and line feeds included; bytes 0x80 and up are kept.
std::string Trim(const std::string& s) {  // blanks and control characters, as the run time
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string Iconv(std::string_view text, const char* to, const char* from, bool toAnsi) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw Exception("iconv_open failed");
  std::string out;
  // Four output bytes per input byte plus four: a Windows-1252 byte needs at most three UTF-8
  // bytes, and a replacement writes at most two.
  out.resize(text.size() * 4 + 4);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    // A result other than -1 means all the input was converted.
    if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1)) break;
    // EILSEQ is a bad or unmappable sequence and EINVAL an incomplete one at the end; both get a
    // replacement, any other error stops with what was converted so far.
    if (errno != EILSEQ && errno != EINVAL) break;
    // A character the target lacks (or a byte the source does not define): one replacement,
    // then go on after the offending sequence.
    if (toAnsi) {
      // The five codes the code page leaves undefined go back to the C1 controls they came from.
      const unsigned char lead = static_cast<unsigned char>(in[0]);
      const unsigned char next = inLeft > 1 ? static_cast<unsigned char>(in[1]) : 0;
      // U+0081 is "C2 81" in UTF-8 and comes out as the single byte 0x81; any other unmappable
      // character becomes one "?".
      const bool c1 = lead == 0xC2 && (next == 0x81 || next == 0x8D || next == 0x8F ||
                                       next == 0x90 || next == 0x9D);
      *dst++ = c1 ? char(next) : '?';
      --outLeft;
      size_t skip = 1;
      while (skip < inLeft && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) ++skip;
      in += skip;
      inLeft -= skip;
    } else {
      // Windows maps the five undefined bytes to the C1 control of the same code.
      const unsigned char b = static_cast<unsigned char>(*in);
      *dst++ = char(0xC0 | (b >> 6));
      *dst++ = char(0x80 | (b & 0x3F));
      outLeft -= 2;
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  // Cuts the buffer to what was written.
  out.resize(out.size() - outLeft);
  return out;
}

// The failure of a file call, as the file helpers word it: "Cannot open file "<name>". <text>".
auto FileFailure(std::string_view what, const std::string& name) {
  // The maker keeps a reference to name, so it is used within the call that owns name, as every
  // caller here does.
  return [what, &name](int error) {
    return Exception(fmt::format("{} \"{}\". {}", what, name, platform::ErrorText(error)));
  };
}

// The file read whole (platform/WholeFile.h): a failed read part-way raises with its reason,
// never reads as the end of the file. Told as the file helpers tell it.
std::string ReadWholeFile(const std::string& name) {
  try {
    return platform::ReadWholeFile(name, "Cannot read the file");
  } catch (const platform::ESystemCallFailed& e) {
    // A failing open is worded "Cannot open file", any other failure "Cannot read file", both with
    // the system's error text.
    throw FileFailure(e.Call() == "open" ? "Cannot open file" : "Cannot read file",
                      name)(e.Errno());
  }
}

void WriteWholeFile(const std::string& name, std::string_view bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  // CheckedCall gets -1 when the stream did not open and raises "Cannot create file" with errno's
  // text.
  platform::CheckedCall(out ? 0 : -1, FileFailure("Cannot create file", name));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw Exception(fmt::format("Cannot write file \"{}\".", name));
}

// File masks as the system's directory search reads them: "*" and "?", case ignored, and a
// mask ending in ".*" also matches a name without a dot.
bool MatchesMask(std::u16string_view name, std::u16string_view mask) {
  // "*" and "*.*" match every name, including names without a dot, without building the table.
  if (mask == u"*.*" || mask == u"*") return true;
  // m[i][j] is true when the first i mask characters match the first j name characters; the table
  // is (mask+1) by (name+1).
  std::vector<std::vector<bool>> m(mask.size() + 1, std::vector<bool>(name.size() + 1, false));
  m[0][0] = true;
  for (size_t i = 1; i <= mask.size(); ++i) {
    const char16_t p = AsciiLower(mask[i - 1]);
    // A run of "*" at the start of the mask matches the empty start of the name.
    if (p == u'*') m[i][0] = m[i - 1][0];
    for (size_t j = 1; j <= name.size(); ++j) {
      if (p == u'*')
        m[i][j] = m[i - 1][j] || m[i][j - 1];
      else
        m[i][j] = m[i - 1][j - 1] && (p == u'?' || p == AsciiLower(name[j - 1]));
    }
  }
  if (m[mask.size()][name.size()]) return true;
  // "readme.*" fails on "README" in the table, is retried as "readme", and matches.
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == u".*" &&
      name.find(u'.') == std::u16string_view::npos)
    return MatchesMask(name, mask.substr(0, mask.size() - 2));
  return false;
}

// A folder that does not exist holds nothing; one that cannot be listed raises (ESystemCallFailed).
std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e :
       platform::FolderEntriesAt(AT_FDCWD, dir).value_or(std::vector<platform::TFolderEntry>{}))
    names.push_back(std::move(e.Name));
  // Sorted case-blind by ASCII-lowered UTF-16 units, so "b.txt" follows "A.txt"; a folder that
  // does not exist gives no names.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return AsciiLower(KIVOLib::ToUTF16(a)) < AsciiLower(KIVOLib::ToUTF16(b));
  });
  return names;
}

constexpr double kMsPerDay = 86400000.0;

// Rounds half away from zero to whole milliseconds.
std::int64_t ToMilliseconds(TDateTime d) {
  return std::llround(d * kMsPerDay);
}

// TDateTime day 0.
std::chrono::sys_days Epoch() {
  return std::chrono::sys_days(std::chrono::year(1899) / 12 / 30);
}

double TimeOfDay(TDateTime d) {
  // The absolute value keeps the time of day positive for negative values, which TDateTime uses
  // for days before the epoch: -1.25 gives 0.25.
  return std::fabs(d - std::trunc(d));
}

}  // namespace

// --- Program and command line -----------------------------------------------------------------

std::string KIVOLib::AppDirectory() {
  std::error_code ec;
  // The kernel's link to this program's executable, already resolved.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) RaiseLastOSError("KIVOLib.AppDirectory", ec.value());
  return IncludeTrailingPathDelimiter(exe.parent_path().string());
}

std::vector<std::string> KIVOLib::ParamList() {
  std::vector<std::string> params;
  // Arguments are separated by zero bytes; the first one, the program itself, is skipped. An
  // unreadable file gives no parameters.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (!first) params.push_back(arg);
    first = false;
  }
  return params;
}

std::string KIVOLib::AppParamStr() {
  return AppParamStr(ParamList());
}

std::string KIVOLib::AppParamStr(const std::vector<std::string>& Params) {
  std::string result;
  for (const auto& p : Params)
    result += p.find(' ') != std::string::npos ? " \"" + p + "\"" : " " + p;
  return result;
}

int KIVOLib::ParamPos(const std::string& Switch, std::string_view Chars, bool IgnoreCase) {
  return ParamPos(Switch, Chars, IgnoreCase, ParamList());
}

int KIVOLib::ParamPos(const std::string& Switch, std::string_view Chars, bool IgnoreCase,
                      const std::vector<std::string>& Params) {
  // Compared as UTF-16 with only ASCII letters lowered when IgnoreCase is set.
  const std::u16string wanted = IgnoreCase ? AsciiLower(ToUTF16(Switch)) : ToUTF16(Switch);
  for (size_t i = 0; i < Params.size(); ++i) {
    std::u16string p = ToUTF16(Params[i]);
    if (p.empty()) continue;
    const char16_t introducer = p[0];
    // With Chars empty any first character is taken as the introducer and dropped, so "-x", "/x"
    // and "xx" all match the switch "x".
    if (!Chars.empty() &&
        (introducer > 127 || Chars.find(char(introducer)) == std::string_view::npos))
      continue;
    p.erase(0, 1);
    // 1-based, so Params[pos] is the parameter that follows the switch.
    if ((IgnoreCase ? AsciiLower(p) : p) == wanted) return static_cast<int>(i) + 1;
  }
  return -1;
}

std::string KIVOLib::ParamVal(const std::string& Switch, std::string_view Chars, bool IgnoreCase) {
  return ParamVal(Switch, Chars, IgnoreCase, ParamList());
}

std::string KIVOLib::ParamVal(const std::string& Switch, std::string_view Chars, bool IgnoreCase,
                              const std::vector<std::string>& Params) {
  const int pos = ParamPos(Switch, Chars, IgnoreCase, Params);
  // No switch, or a switch that is the last parameter, gives an empty value.
  if (pos < 1 || static_cast<size_t>(pos) >= Params.size()) return {};
  return Params[pos];  // the parameter after the switch (pos is 1-based)
}

std::string KIVOLib::GetModuleFileName(void* Inst) {
  // nullptr asks for this program's own path; any other value must be a handle from dlopen, whose
  // link map holds the loaded name. Empty on failure.
  if (Inst == nullptr) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
  }
  link_map* map = nullptr;
  if (dlinfo(Inst, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  return map->l_name;
}

void* KIVOLib::GetProcAddr(void* hModule, const std::string& ProcName, bool FailIfNoExist) {
  // A null handle finds nothing, which raises only with FailIfNoExist.
  void* address = hModule != nullptr ? dlsym(hModule, ProcName.c_str()) : nullptr;
  if (address == nullptr && FailIfNoExist)
    throw Exception("Could not find class procedure: " + ProcName);
  return address;
}

bool KIVOLib::LoadDLL(void*& DLLHandle, const std::string& DLLName, bool FailIfNotExist,
                      bool /*Package*/) {
  // RTLD_NOW resolves every symbol at load, so a missing one fails here, not at its first call;
  // RTLD_LOCAL keeps the library's symbols from later loads.
  DLLHandle = dlopen(DLLName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (DLLHandle == nullptr && FailIfNotExist) throw Exception("Could not load " + DLLName);
  return DLLHandle != nullptr;
}

// --- System -----------------------------------------------------------------------------------

std::string KIVOLib::ComputerName() {
  char name[256] = {};
  // One byte is held back so the name always ends in a zero even when cut; the result is cut to 15
  // characters.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name).substr(0, 15);
}

std::string KIVOLib::TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
  return IncludeTrailingPathDelimiter(dir);
}

bool KIVOLib::IsWow64() {
  // Only a 32-bit build can answer true, when the machine name holds "64" (x86_64, aarch64).
  if (sizeof(void*) != 4) return false;
  utsname u{};
  if (uname(&u) != 0) throw Exception("IsWow64Process call failed");
  return std::string_view(u.machine).find("64") != std::string_view::npos;
}

TKIVOLibMemoryStatusResult KIVOLib::MemoryStatus() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::int64_t kib = 0, total = -1, available = -1, free = -1;
  std::string unit;
  // Each line is "Key: number kB"; the rest of the line, the unit, is read and dropped.
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = kib;
    if (key == "MemAvailable:") available = kib;
    if (key == "MemFree:") free = kib;
  }
  if (available < 0) available = free;  // kernels before 3.14 have no MemAvailable
  const auto mib = [](std::int64_t k) {
    // Rounds to the nearest MiB: 1536 KiB gives (1572864 + 524288) / 1048576 = 2. A value not
    // found (-1) counts as 0.
    return static_cast<int>((std::max<std::int64_t>(k, 0) * 1024 + 524288) / 1048576);
  };
  // Available first, then total.
  return {mib(available), mib(total)};
}

TDateTime KIVOLib::SystemUpTime() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
    throw Exception("KIVOLib.SystemUpTime: QueryPerformance calls failed.");
  // CLOCK_BOOTTIME counts time spent suspended; whole seconds become a fraction of days,
  // nanoseconds dropped.
  return static_cast<double>(ts.tv_sec) / 86400.0;
}

std::int64_t KIVOLib::DiskFree(const std::string& Path) {
  struct statvfs s {};
  // f_bavail counts blocks free to unprivileged users; an empty path means the current folder, and
  // a failed call gives -1.
  if (statvfs(Path.empty() ? "." : Path.c_str(), &s) != 0) return -1;
  return static_cast<std::int64_t>(s.f_bavail) * static_cast<std::int64_t>(s.f_frsize);
}

std::int64_t KIVOLib::DiskSize(const std::string& Path) {
  struct statvfs s {};
  if (statvfs(Path.empty() ? "." : Path.c_str(), &s) != 0) return -1;
  return static_cast<std::int64_t>(s.f_blocks) * static_cast<std::int64_t>(s.f_frsize);
}

bool KIVOLib::HasRegistryWriteAccess() {
  try {
    TRegistry reg(TRegAccess::ReadWrite);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    // Probes by creating a random GUID-named key under Software and deleting it; only a full round
    // trip counts as write access.
    if (!reg.OpenKey("\\Software\\", true)) return false;
    const std::string probe = CreateGUIDAsString(true);
    if (!reg.CreateKey(probe)) return false;
    return reg.DeleteKey(probe);
  } catch (const std::exception& e) {
    KIVOLog().SendException("KIVOLib.HasRegistryWriteAccess", e);
    return false;
  }
}

namespace {

// The failure RaiseLastOSError raises, built once the error number was taken.
Exception OSError(std::string_view ExtraErrMsg, int ErrorCode) {
  std::string text = platform::ErrorText(ErrorCode);
  // The system's error text is cut to 255 characters.
  if (text.size() > 255) text.resize(255);
  return Exception(fmt::format("{}\nGetLastError returned: {}\nFormatMessage returned: {}",
                               ExtraErrMsg, ErrorCode, text));
}

// A failed call on a file, told as RaiseLastOSError tells it: `what` "<name>" first.
auto OSFailure(std::string_view what, const std::string& name) {
  // Holds name by reference, like FileFailure, so it is used within the caller's own call.
  return [what, &name](int error) { return OSError(fmt::format("{} \"{}\"", what, name), error); };
}

}  // namespace

void KIVOLib::RaiseLastOSError(std::string_view ExtraErrMsg, int ErrorCode) {
  throw OSError(ExtraErrMsg, ErrorCode);
}

// --- Files and folders ------------------------------------------------------------------------

std::string KIVOLib::IncludeTrailingPathDelimiter(const std::string& Path) {
  // An empty path becomes "/".
  if (!Path.empty() && Path.back() == '/') return Path;
  return Path + '/';
}

void KIVOLib::CopyFile(const std::string& FromFile, const std::string& ToFile,
                       bool KeepOrigFileDate) {
  // The copy goes to a hidden temporary file in the target's folder and is renamed over ToFile at
  // the end, so ToFile is either the old file or the whole copy.
  KIVOLog().Send(fmt::format("KIVOLib.CopyFile: Copying from {} to {}", FromFile, ToFile));
  const int in = platform::CheckedCall(::open(FromFile.c_str(), O_RDONLY | O_CLOEXEC),
                                       OSFailure("Cannot open file", FromFile));
  struct stat source {};
  fstat(in, &source);
  struct stat target {};
  const mode_t mode =
      (::stat(ToFile.c_str(), &target) == 0 ? target.st_mode : source.st_mode) & 07777;
  const fs::path to(ToFile);
  std::string temp = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
  // A bare file name keeps the temporary file in the current folder, next to where ToFile will be.
  if (to.parent_path().empty()) temp = "." + to.filename().string() + ".XXXXXX";
  const int out = mkstemp(temp.data());
  if (const int error = platform::CallError(out)) {
    ::close(in);
    throw OSFailure("Cannot create file", ToFile)(error);
  }
  // Closes and removes what was made, then raises the failure of a call on `name`.
  const auto fail = [&](std::string_view what, const std::string& name, int error) {
    ::close(in);
    ::close(out);
    ::unlink(temp.c_str());
    throw OSFailure(what, name)(error);
  };
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (const int error = platform::CallError(n)) {
      // A read broken by a signal is retried, not treated as a failure.
      if (error == EINTR) continue;
      fail("Cannot read file", FromFile, error);
    }
    if (n == 0) break;
    // write may take fewer bytes than asked; the loop sends the rest until the whole block is
    // written.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (const int error = platform::CallError(w)) {
        if (error == EINTR) continue;
        fail("Cannot write file", ToFile, error);
      }
      done += w;
    }
  }
  fchmod(out, mode);
  if (KeepOrigFileDate) {
    const timespec times[2] = {source.st_atim, source.st_mtim};
    futimens(out, times);
  }
  // Flushed before the rename, so the renamed file holds all its data after a power cut.
  if (const int error = platform::CallError(::fsync(out))) fail("Cannot write file", ToFile, error);
  ::close(in);
  int error = platform::CallError(::close(out));
  // The rename happens only after a successful close, since a failing close can be the first
  // report of a write error.
  if (error == 0) error = platform::CallError(::rename(temp.c_str(), ToFile.c_str()));
  if (error != 0) {
    ::unlink(temp.c_str());
    throw OSFailure("Cannot create file", ToFile)(error);
  }
}

void KIVOLib::CopyFiles(const std::string& FileMask, const std::string& SrcDir,
                        const std::string& DestDir) {
  KIVO_TRACE("KIVOLib.CopyFiles");
  const std::u16string mask = ToUTF16(FileMask);
  for (const auto& name : SortedEntries(SrcDir)) {
    const std::string from = IncludeTrailingPathDelimiter(SrcDir) + name;
    std::error_code ec;
    // Folders are skipped even when their name matches; is_directory follows links, so a link to a
    // folder is skipped too.
    if (fs::is_directory(from, ec) || !MatchesMask(ToUTF16(name), mask)) continue;
    CopyFile(from, IncludeTrailingPathDelimiter(DestDir) + name, true);
  }
}

void KIVOLib::FilesInDirectory(std::vector<std::string>& FileList, const std::string& Directory,
                               const std::string& SearchSpec) {
  FilesInDirectory(FileList, Directory,
                   std::vector<std::string>{SearchSpec.empty() ? "*" : SearchSpec});
}

void KIVOLib::FilesInDirectory(std::vector<std::string>& FileList, const std::string& Directory,
                               const std::vector<std::string>& SearchSpecs) {
  // The list is cleared first; specs are applied in order, and a name matched by two specs is
  // listed once, where the first spec put it: {"*.txt", "a*"} over "a.txt", "abc", "b.txt" gives
  // "a.txt", "b.txt", "abc".
  FileList.clear();
  std::vector<std::u16string> listed;
  const auto entries = SortedEntries(Directory);
  for (const auto& pattern : SearchSpecs) {
    const std::u16string mask = ToUTF16(pattern);
    for (const auto& name : entries) {
      std::error_code ec;
      if (fs::is_directory(IncludeTrailingPathDelimiter(Directory) + name, ec)) continue;
      const std::u16string wide = ToUTF16(name);
      if (!MatchesMask(wide, mask)) continue;
      // Duplicates are found case-blind, by the ASCII-lowered UTF-16 name.
      const std::u16string key = AsciiLower(wide);
      if (std::find(listed.begin(), listed.end(), key) != listed.end()) continue;
      listed.push_back(key);
      FileList.push_back(name);
    }
  }
}

std::int64_t KIVOLib::FileSize(const std::string& FileName) {
  const fs::path p(FileName);
  const std::string leaf = p.filename().string();
  std::error_code ec;
  // Without "*" or "?" in the leaf the path is looked up as it is: a folder gives 0, a missing one
  // -1.
  if (leaf.find_first_of("*?") == std::string::npos) {
    if (!fs::exists(p, ec)) return -1;
    return fs::is_directory(p, ec) ? 0 : static_cast<std::int64_t>(fs::file_size(p, ec));
  }
  const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  // With a wildcard, the first match in sorted order gives the answer.
  for (const auto& name : SortedEntries(dir)) {
    if (!MatchesMask(ToUTF16(name), ToUTF16(leaf))) continue;
    const fs::path found = fs::path(dir) / name;
    return fs::is_directory(found, ec) ? 0 : static_cast<std::int64_t>(fs::file_size(found, ec));
  }
  return -1;
}

TDateTime KIVOLib::FileDateTime(const std::string& Filename, bool FollowLink) {
  struct stat st {};
  // A failed stat gives 0, the same value as midnight of 1899-12-30.
  if ((FollowLink ? ::stat(Filename.c_str(), &st) : ::lstat(Filename.c_str(), &st)) != 0) return 0;
  tm local{};
  const time_t seconds = st.st_mtim.tv_sec;
  localtime_r(&seconds, &local);
  // The change time in local time, to the millisecond.
  return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         EncodeTime(local.tm_hour, local.tm_min, local.tm_sec,
                    static_cast<int>(st.st_mtim.tv_nsec / 1000000));
}

bool KIVOLib::IsFileInUse(const std::string& FileName) {
  struct stat file {};
  if (::stat(FileName.c_str(), &file) != 0) return false;
  // A process that has ended meanwhile leaves ENOENT (its /proc folder is gone) or ESRCH (it ended
  // while its files were being read), and one this user may not look into (EACCES, EPERM: another
  // user's when not run as root; even root is refused the processes of a sandbox's supervisor)
  // cannot be looked into by any means: those are passed over. Any other failure (no descriptor
  // left, an I/O error, no memory) is no proof that the process does not use the file: it raises,
  // never reads as "not in use".
  const auto passedOver = [](int error) {
    // These four errors are passed over, as the comment above says; every other error raises.
    return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM;
  };
  const auto same = [&](const std::string& path) {
    struct stat st {};
    const int result = ::stat(path.c_str(), &st);
    if (const int error = platform::CallError(result)) {
      if (passedOver(error)) return false;
      platform::CheckedErrorNumber(error, "stat", "Cannot look at " + path);
    }
    // stat follows the /proc links to what they point at, so the device and inode numbers decide,
    // not the path text.
    return st.st_dev == file.st_dev && st.st_ino == file.st_ino;
  };
  const auto processes = platform::FolderEntriesAt(AT_FDCWD, "/proc");
  // A /proc that cannot be listed raises instead of answering "not in use".
  if (!processes) throw platform::ESystemCallFailed("Cannot list the processes", "open", ENOENT);
  bool inUse = false;
  for (const auto& e : *processes) {
    if (inUse) break;
    // Only numeric entries are processes.
    if (e.Name[0] < '0' || e.Name[0] > '9') continue;
    const std::string base = "/proc/" + e.Name;
    if (same(base + "/exe")) inUse = true;
    std::vector<platform::TFolderEntry> fds;
    const int fdsFd = ::open((base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (const int error = platform::CallError(fdsFd)) {
      if (!passedOver(error))
        platform::CheckedErrorNumber(error, "open",
                                     "Cannot list the open files of process " + e.Name);
    } else {
      const int listError = platform::ReadFolderEntries(fdsFd, fds);
      ::close(fdsFd);
      if (listError != 0 && !passedOver(listError))
        throw platform::ESystemCallFailed("Cannot list the open files of process " + e.Name,
                                          "getdents64", listError);
    }
    for (const auto& fd : fds)
      if (!inUse && same(base + "/fd/" + fd.Name)) inUse = true;
    if (!inUse) {  // shared libraries and mapped files
      std::optional<std::string> maps;
      try {
        maps = platform::ReadWholeFileIfThere(base + "/maps",
                                              "Cannot read the mapped files of process");
      } catch (const platform::ESystemCallFailed& failure) {
        if (!passedOver(failure.Errno())) throw;
      }
      // The inode number with a blank on each side picks the candidate lines of the maps text; the
      // path after the first "/" is then compared by device and inode, because the same inode
      // number can occur on other file systems.
      const std::string inode = " " + std::to_string(file.st_ino) + " ";
      std::size_t at = 0;
      while (maps && !inUse && at < maps->size()) {
        const auto next = maps->find('\n', at);
        const std::string line =
            maps->substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? maps->size() : next + 1;
        if (line.find(inode) == std::string::npos) continue;
        const auto slash = line.find('/');
        inUse = slash != std::string::npos && same(line.substr(slash));
      }
    }
  }
  return inUse;
}

bool KIVOLib::DeleteDir(const std::string& DirName) {
  // A blank name raises, so an empty path never reaches remove_all.
  if (Trim(DirName).empty()) throw Exception("DirName cannot be blank");
  std::error_code ec;
  // symlink_status does not follow a link: a link to a folder answers false and its target is left
  // alone.
  if (!fs::is_directory(fs::symlink_status(DirName, ec))) return false;
  fs::remove_all(DirName, ec);
  // Any error from remove_all answers false; what was already removed stays removed.
  return !ec;
}

bool KIVOLib::DeleteFileIfExist(const std::string& Filename) {
  if (Filename.empty()) return false;
  std::error_code ec;
  const auto status = fs::symlink_status(Filename, ec);
  // Folders and missing names answer false; a link is removed itself, not its target.
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  return ::unlink(Filename.c_str()) == 0;
}

void KIVOLib::DeleteFiles(const std::vector<std::string>& FileList) {
  // Each result is dropped, so a file that cannot be removed does not stop the rest.
  for (const auto& name : FileList) DeleteFileIfExist(name);
}

std::string KIVOLib::LoadFromFileToString(const std::string& FileName) {
  // The file's bytes are read as Windows-1252 and returned as UTF-8.
  return AnsiToUTF8(ReadWholeFile(FileName));
}

void KIVOLib::SaveStringToFile(const std::string& SomeStr, const std::string& FileName) {
  // Characters outside Windows-1252 are written as "?".
  WriteWholeFile(FileName, UTF8ToAnsi(SomeStr));
}

// --- Streams ----------------------------------------------------------------------------------

std::string KIVOLib::LoadFromStreamToString(TMemoryStream& Stream) {
  return AnsiToUTF8(StreamToStringA(Stream));
}

void KIVOLib::SaveStringToStream(const std::string& SomeStr, TMemoryStream& Stream) {
  StringToStream(UTF8ToAnsi(SomeStr), Stream);
}

std::string KIVOLib::StreamToStringA(TMemoryStream& SomeStream) {
  // Rewinds first and reads to the end, leaving the position at the end of the stream.
  SomeStream.SetPosition(0);
  std::string bytes(static_cast<size_t>(SomeStream.Size()), '\0');
  bytes.resize(SomeStream.Read(bytes.data(), bytes.size()));
  return bytes;
}

std::string KIVOLib::StreamToStringW(TMemoryStream& SomeStream) {
  const std::string bytes = StreamToStringA(SomeStream);
  // Reads little-endian UTF-16 pairs; an odd last byte is dropped.
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = char16_t(static_cast<unsigned char>(bytes[2 * i]) |
                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return FromUTF16(text);
}

std::string KIVOLib::StreamToString(TMemoryStream& SomeStream) {
  return AnsiToUTF8(StreamToStringA(SomeStream));
}

void KIVOLib::StringToStream(std::string_view SomeStr, TMemoryStream& Stream) {
  // Writes at the stream's current position without rewinding.
  Stream.Write(SomeStr.data(), SomeStr.size());
}

void KIVOLib::StringToStreamW(const std::string& SomeStr, TMemoryStream& Stream) {
  std::string bytes;
  for (char16_t c : ToUTF16(SomeStr)) {
    // Little-endian, two bytes per UTF-16 unit, with no byte order mark.
    bytes += char(c & 0xFF);
    bytes += char(c >> 8);
  }
  Stream.Write(bytes.data(), bytes.size());
}

bool KIVOLib::AreStreamsEqual(TMemoryStream& Stream1, TMemoryStream& Stream2) {
  // Different sizes answer at once; otherwise both streams are rewound and compared in 4 KiB
  // blocks, and end where the comparison stopped.
  if (Stream1.Size() != Stream2.Size()) return false;
  Stream1.SetPosition(0);
  Stream2.SetPosition(0);
  std::array<char, 4096> a{}, b{};
  for (;;) {
    const size_t n1 = Stream1.Read(a.data(), a.size());
    const size_t n2 = Stream2.Read(b.data(), b.size());
    if (n1 != n2 || std::memcmp(a.data(), b.data(), n1) != 0) return false;
    if (n1 == 0) return true;
  }
}

// --- Text encodings ---------------------------------------------------------------------------

std::string KIVOLib::UTF8ToAnsi(std::string_view Text) {
  return Iconv(Text, "WINDOWS-1252", "UTF-8", true);
}

std::string KIVOLib::AnsiToUTF8(std::string_view Text) {
  return Iconv(Text, "UTF-8", "WINDOWS-1252", false);
}

std::u16string KIVOLib::ToUTF16(std::string_view Text) {
  std::u16string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size();) {
    const unsigned char b = static_cast<unsigned char>(Text[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len > 0 && i + static_cast<size_t>(len) <= Text.size();
    for (int k = 1; ok && k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(Text[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    // An invalid lead or continuation byte gives U+FFFD and moves one byte on: "C3 41" gives
    // U+FFFD then "A".
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 minus 0x10000 is 0xF600, giving D83D and DE00.
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string KIVOLib::FromUTF16(std::u16string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    char32_t cp = Text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 &&
        Text[i + 1] <= 0xDFFF) {
      // A high surrogate followed by a low one is combined; any lone surrogate becomes U+FFFD.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (Text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// --- Text -------------------------------------------------------------------------------------

bool KIVOLib::IsBlank(const std::string& SomeStr) {
  // Trim drops every byte up to the blank, so tabs and line breaks count as blank too.
  return Trim(SomeStr).empty();
}

std::string KIVOLib::IfBlank(const std::string& SomeStr, const std::string& StrIfBlank) {
  // Tests only emptiness, so "  " is returned as it is.
  return SomeStr.empty() ? StrIfBlank : SomeStr;
}

bool KIVOLib::InStr(const std::string& SubStr, const std::string& Str) {
  // An empty SubStr is never found; the list form needs every item present, and an empty list
  // answers true.
  return !SubStr.empty() && Str.find(SubStr) != std::string::npos;
}

bool KIVOLib::InStr(const std::vector<std::string>& SubStrs, const std::string& Str) {
  return std::all_of(SubStrs.begin(), SubStrs.end(),
                     [&](const std::string& s) { return InStr(s, Str); });
}

bool KIVOLib::StrIn(const std::string& Str, const std::vector<std::string>& Values) {
  return std::find(Values.begin(), Values.end(), Str) != Values.end();
}

namespace {
std::string FilterChars(const std::string& text, const std::string& chars, bool keep) {
  const std::u16string set = KIVOLib::ToUTF16(chars);
  std::u16string out;
  for (char16_t c : KIVOLib::ToUTF16(text))
    if ((set.find(c) != std::u16string::npos) == keep) out += c;
  return KIVOLib::FromUTF16(out);
}
}  // namespace

std::string KIVOLib::LeaveChars(const std::string& SomeStr, const std::string& Chars) {
  return FilterChars(SomeStr, Chars, true);
}

std::string KIVOLib::RemoveChars(const std::string& SomeStr, const std::string& Chars) {
  return FilterChars(SomeStr, Chars, false);
}

bool KIVOLib::HasInvalidChars(const std::string& SomeString, const std::string& ValidChars) {
  // True when some character is not in ValidChars.
  return !RemoveChars(SomeString, ValidChars).empty();
}

std::string KIVOLib::ExpandAmpersand(const std::string& SomeStr) {
  std::string out;
  for (char c : SomeStr) {
    out += c;
    // Each "&" is doubled: "A&B" gives "A&&B".
    if (c == '&') out += '&';
  }
  return out;
}

std::string KIVOLib::PadMinimumLength(const std::string& SomeStr, int MinLen, char16_t PadWith) {
  if (MinLen < 1) throw Exception("MinLen must be greater than 0");
  if (PadWith == 0) throw Exception("PadWith must be specified");
  std::u16string text = ToUTF16(SomeStr);
  // Length counts UTF-16 units; padding goes on the end.
  if (text.size() < static_cast<size_t>(MinLen)) text.append(MinLen - text.size(), PadWith);
  return FromUTF16(text);
}

std::string KIVOLib::CRLF(int Count) {
  if (Count < 1) throw Exception("Count should be 1 or greater");
  std::string out;
  for (int i = 0; i < Count; ++i) out += "\r\n";
  return out;
}

std::string KIVOLib::RemoveTrailingCRLF(const std::string& SomeStr) {
  std::string out = SomeStr;
  while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
  return out;
}

std::vector<std::string> KIVOLib::PhraseToWords(const std::string& Phrase) {
  // Blank is both separator and white space, and quotes group: `say "hi there"` gives `say` and
  // `"hi there"`, quotes kept.
  const auto blank = [](char16_t c) { return c == u' '; };
  std::vector<std::string> words;
  for (const auto& w : ExtractStrings(blank, blank, ToUTF16(Phrase))) words.push_back(FromUTF16(w));
  return words;
}

std::string KIVOLib::HumanReadableNonPrintable(const std::string& SomeStr) {
  std::u16string out;
  for (char16_t c : ToUTF16(SomeStr)) {
    // Characters outside 32 to 126 show their UTF-16 code: a tab gives "<9>" and "é" gives
    // "<233>".
    if (c < 32 || c > 126)
      out += ToUTF16("<" + std::to_string(c) + ">");
    else
      out += c;
  }
  return FromUTF16(out);
}

std::string KIVOLib::HumanReadableByteCount(std::int64_t SizeInBytes) {
  if (SizeInBytes < 1024) return std::to_string(SizeInBytes) + " B";
  // e is the power of 1024 below the size: 1536 gives e = 1 and "1.50 kB", the letter taken from
  // "kMGTPE" at e - 1.
  const int e = static_cast<int>(std::log(double(SizeInBytes)) / std::log(1024.0));
  return fmt::format("{:.2f} {}B", double(SizeInBytes) / std::pow(1024.0, e), "kMGTPE"[e - 1]);
}

bool KIVOLib::MatchesPattern(const std::string& TestStr, const std::string& TestPattern,
                             bool CaseSensitive) {
  // "*" matches any run, "?" one character, "[a-c]" one character of a set and "[^a-c]" one not in
  // it; "ab*[0-9]" matches "abx7".
  std::u16string text = ToUTF16(TestStr), pattern = ToUTF16(TestPattern);
  if (!CaseSensitive) {
    text = AsciiLower(text);
    pattern = AsciiLower(pattern);
  }
  // Recursion only at "*", over the rest of the text; each "*" tries each following position.
  std::function<bool(size_t, size_t)> match = [&](size_t p, size_t t) -> bool {
    while (p < pattern.size()) {
      const char16_t c = pattern[p];
      if (c == u'*') {
        // A trailing "*" matches whatever is left at once.
        if (p + 1 == pattern.size()) return true;
        for (size_t k = t; k <= text.size(); ++k)
          if (match(p + 1, k)) return true;
        return false;
      }
      if (c == u'?') {
        if (t >= text.size()) return false;
        ++p;
        ++t;
        continue;
      }
      if (c == u'[') {
        size_t q = p + 1;
        const bool negated = q < pattern.size() && pattern[q] == u'^';
        if (negated) ++q;
        // A "[" followed by nothing, "[" or "]" makes the whole match fail.
        if (q >= pattern.size() || pattern[q] == u'[' || pattern[q] == u']') return false;
        if (t >= text.size()) return false;
        bool inSet = false;
        while (q < pattern.size() && pattern[q] != u']') {
          char16_t low = pattern[q], high = low;
          // A "-" just before "]" is taken literally: "[a-]" matches "a" or "-".
          if (q + 2 < pattern.size() && pattern[q + 1] == u'-' && pattern[q + 2] != u']') {
            high = pattern[q + 2];
            q += 3;
          } else {
            ++q;
          }
          if (text[t] >= low && text[t] <= high) inSet = true;
        }
        if (q >= pattern.size()) return false;  // no closing "]"
        // A character in the set of a negated group, or outside a plain one, fails the match.
        if (inSet == negated) return false;
        p = q + 1;
        ++t;
        continue;
      }
      if (t >= text.size() || text[t] != c) return false;
      ++p;
      ++t;
    }
    // The pattern is used up; it matches only if the text is too.
    return t == text.size();
  };
  return match(0, 0);
}

std::string KIVOLib::StoreIntInString(std::int32_t IntValue) {
  const auto v = static_cast<std::uint32_t>(IntValue);
  std::u16string text;
  // Four characters U+0000 to U+00FF, lowest byte first: 0x01020304 gives U+0004, U+0003, U+0002,
  // U+0001; in UTF-8, codes 0x80 and up take two bytes.
  for (int i = 0; i < 4; ++i) text += char16_t((v >> (8 * i)) & 0xFF);
  return FromUTF16(text);
}

std::int32_t KIVOLib::UnstoreIntInString(const std::string& StrValue) {
  std::u16string text = ToUTF16(StrValue);
  if (text.size() > 4) text.resize(4);
  std::uint32_t value = 0;
  // The first four UTF-16 units are read back last to first, using the low byte of each.
  for (auto it = text.rbegin(); it != text.rend(); ++it) value = value << 8 | (*it & 0xFF);
  return static_cast<std::int32_t>(value);
}

std::string KIVOLib::BoolToStr(bool Value) {
  return Value ? "T" : "F";
}

bool KIVOLib::StrToBool(const std::string& Value) {
  // Only exactly "T" is true.
  return Value == "T";
}

std::string KIVOLib::BoolToYesNo(bool Value) {
  return Value ? "Yes" : "No";
}

int KIVOLib::VarToInt(const TKIVOVariant& SomeVar) {
  if (std::holds_alternative<std::monostate>(SomeVar)) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&SomeVar)) return static_cast<int>(*i);
  // A double is rounded in the current rounding mode, by default half to even: 2.5 gives 2; an
  // int64 is cut by the cast.
  if (const auto* d = std::get_if<double>(&SomeVar)) return static_cast<int>(std::nearbyint(*d));
  const std::string& s = std::get<std::string>(SomeVar);
  const std::string t = Trim(s);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  // The trimmed text must be a whole decimal number within 32 bits; anything else raises.
  if (t.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
    throw Exception("Could not convert variant of type (UnicodeString) into type (Integer)");
  return static_cast<int>(v);
}

bool KIVOLib::IsNumeric(char16_t Key) {
  return Key >= u'0' && Key <= u'9';
}

bool KIVOLib::IsValidNumber(char16_t Key, bool AllowPeriods, bool AllowMinus, bool AllowCommas) {
  // 8 is the backspace key, always allowed.
  return IsNumeric(Key) || Key == 8 || (AllowPeriods && Key == u'.') ||
         (AllowMinus && Key == u'-') || (AllowCommas && Key == u',');
}

bool KIVOLib::Between(int aVal, int aLow, int aHigh) {
  return aLow <= aVal && aVal <= aHigh;
}

int KIVOLib::CalcPercent(std::uint32_t Current, std::uint32_t Total) {
  if (Total == 0) return 0;
  // Truncates: 2 of 3 gives 66; a zero Total gives 0.
  return static_cast<int>(std::trunc(double(Current) / double(Total) * 100.0));
}

std::string KIVOLib::GetOrdinalSuffix(int ANumber) {
  if (ANumber < 0) return {};
  const int lastTwo = ANumber % 100;
  // 11, 12, 13 and 111 take "th"; 21 takes "st"; a negative number gives an empty suffix.
  if (lastTwo >= 11 && lastTwo <= 13) return "th";
  switch (ANumber % 10) {
    case 1:
      return "st";
    case 2:
      return "nd";
    case 3:
      return "rd";
    default:
      return "th";
  }
}

// --- GUID text --------------------------------------------------------------------------------

TGUID KIVOLib::CreateGUID() {
  std::uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Exception("CreateGUID: no random bytes");
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  TGUID g;
  // D1 to D3 are built from the bytes high first, so the text form shows the random bytes in their
  // order.
  g.D1 = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  g.D2 = std::uint16_t(b[4] << 8 | b[5]);
  g.D3 = std::uint16_t(b[6] << 8 | b[7]);
  std::memcpy(g.D4, b + 8, 8);
  return g;
}

std::string KIVOLib::CreateGUIDAsString(bool RemoveDashes) {
  return GUIDAsString(CreateGUID(), RemoveDashes);
}

std::string KIVOLib::GUIDAsString(const TGUID& GUID, bool RemoveDashes) {
  const std::string text =
      fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", GUID.D1,
                  GUID.D2, GUID.D3, GUID.D4[0], GUID.D4[1], GUID.D4[2], GUID.D4[3], GUID.D4[4],
                  GUID.D4[5], GUID.D4[6], GUID.D4[7]);
  return CleanGUIDString(text, RemoveDashes);
}

std::string KIVOLib::CleanGUIDString(const std::string& StrGUID, bool RemoveDashes) {
  // Braces are always removed, dashes only when asked.
  return RemoveChars(StrGUID, RemoveDashes ? "{}-" : "{}");
}

// --- Dates and ages ---------------------------------------------------------------------------

TDateTime KIVOLib::EncodeDate(int Year, int Month, int Day) {
  using namespace std::chrono;
  const year_month_day ymd{year(Year), month(static_cast<unsigned>(Month)),
                           day(static_cast<unsigned>(Day))};
  if (!ymd.ok()) throw Exception(fmt::format("Invalid date {}-{}-{}", Year, Month, Day));
  // Days since 1899-12-30: 1900-01-01 gives 2; an invalid date such as February 30 raises.
  return static_cast<double>((sys_days(ymd) - Epoch()).count());
}

TDateTime KIVOLib::EncodeTime(int Hour, int Minute, int Second, int MSec) {
  // A fraction of a day: 12:00 gives 0.5.
  return ((Hour * 60.0 + Minute) * 60.0 + Second + MSec / 1000.0) / 86400.0;
}

void KIVOLib::DecodeDate(TDateTime Value, int& Year, int& Month, int& Day) {
  using namespace std::chrono;
  // The day part is cut toward zero, so -1.5 gives day -1, 1899-12-29.
  const year_month_day ymd{Epoch() + days(static_cast<int>(std::trunc(Value)))};
  Year = static_cast<int>(ymd.year());
  Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
}

TDateTime KIVOLib::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // Local date and time, to the millisecond.
  return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         EncodeTime(local.tm_hour, local.tm_min, local.tm_sec,
                    static_cast<int>(ts.tv_nsec / 1000000));
}

TDateTime KIVOLib::DateTimeLow() {
  return EncodeDate(1850, 1, 1);
}

TDateTime KIVOLib::DateTimeHigh() {
  return EncodeDate(3000, 1, 1);
}

int KIVOLib::MinutesBetween(TDateTime ANow, TDateTime AThen) {
  // The difference in whole milliseconds, rounded to the nearest minute.
  const auto ms = std::llabs(ToMilliseconds(ANow) - ToMilliseconds(AThen));
  return static_cast<int>(std::nearbyint(static_cast<double>(ms) / 60000.0));
}

int KIVOLib::MonthsBetween(TDateTime ANow, TDateTime AThen) {
  const TDateTime later = std::max(ANow, AThen), earlier = std::min(ANow, AThen);
  int ly, lm, ld, ey, em, ed;
  DecodeDate(later, ly, lm, ld);
  DecodeDate(earlier, ey, em, ed);
  // Whole months, one less when the later day of month comes before the earlier: January 31 to
  // February 28 gives 0.
  return 12 * (ly - ey) + (lm - em) - (ld < ed ? 1 : 0);
}

int KIVOLib::GetDaysInMonth(int SomeYear, int SomeMonth) {
  using namespace std::chrono;
  if (SomeMonth < 1 || SomeMonth > 12) throw Exception("Invalid month");
  const year_month_day_last end{year(SomeYear) / month(static_cast<unsigned>(SomeMonth)) /
                                std::chrono::last};
  // The last day of the month, leap years included: 2024, 2 gives 29.
  return static_cast<int>(static_cast<unsigned>(end.day()));
}

std::string KIVOLib::CalcAgeString(TDateTime BirthDate, bool Short) {
  return CalcAgeStringOnDate(BirthDate, Now(), Short);
}

std::string KIVOLib::CalcAgeStringOnDate(TDateTime BirthDate, TDateTime ADate, bool Short) {
  // A zero birth date stands for none and gives an empty text.
  if (BirthDate == 0) return {};
  int by, bm, bd, ay, am, ad;
  DecodeDate(BirthDate, by, bm, bd);
  DecodeDate(ADate, ay, am, ad);
  int years = ay - by;
  // One year less while this year's birthday has not come.
  if (!(bm < am || (bm == am && ad >= bd))) --years;
  // An age of one year still shows in months, e.g. "18 mos".
  if (years > 1) return std::to_string(years) + (Short ? " yrs" : " year old");
  const int months = MonthsBetween(BirthDate, ADate);
  if (months != 0) return std::to_string(months) + (Short ? " mos" : " month old");
  // Whole days from the millisecond difference, cut down.
  const auto days = std::llabs(ToMilliseconds(ADate) - ToMilliseconds(BirthDate)) / 86400000;
  return std::to_string(days) + (Short ? " dys" : " day old");
}

bool KIVOLib::ConvertStringToTime(const std::string& InputStr, TDateTime StartTime,
                                  TDateTime EndTime, TDateTime& ResultTime) {
  std::u16string text = ToUTF16(Trim(InputStr));
  for (auto& c : text)
    if (c < 0x80) c = static_cast<char16_t>(platform::AsciiUpper(static_cast<char>(c)));
  enum { kNone, kAM, kPM } meridiem = kNone;
  const auto read = [&](char16_t c) {
    if (c == u'A') meridiem = kAM;
    if (c == u'P') meridiem = kPM;
  };
  // AM or PM is read from the last, second-to-last or first character: "7P", "7PM" and "P7" are
  // all afternoon.
  if (text.size() >= 2) read(text.back());
  if (meridiem == kNone && text.size() >= 2) read(text[text.size() - 2]);
  if (meridiem == kNone && !text.empty()) read(text.front());

  // Punctuation, blanks and letters separate groups, and letters are skipped before a group:
  // "7:30PM" gives "7" and "30".
  const auto groups = ExtractStrings(
      InRanges, [](char16_t c) { return c >= u'A' && c <= u'Z'; }, text);
  const auto number = [](const std::u16string& g, int& value) {
    if (g.empty() || g.size() > 9) return false;
    value = 0;
    for (char16_t c : g) {
      if (c < u'0' || c > u'9') return false;
      value = value * 10 + (c - u'0');
    }
    return true;
  };
  int hour = 0, minutes = 0;
  if (groups.empty() || groups.size() > 2) return false;
  if (!number(groups[0], hour)) return false;
  if (groups.size() == 2) {
    if (!number(groups[1], minutes)) return false;
  } else if (hour >= 101) {
    minutes = hour % 100;
    hour /= 100;
  }
  // "3P" becomes 15, "12A" and a bare "12" become 0; hours 13 to 23 are taken as written.
  if (hour <= 12) {
    if (meridiem == kPM && hour < 12) hour += 12;
    if (meridiem != kPM && hour == 12) hour = 0;
  }
  if (minutes > 59 || hour > 23) return false;
  TDateTime time = EncodeTime(hour, minutes, 0, 0);
  // Without AM or PM, a time outside the window is tried 12 hours later: in 08:00 to 18:00, "3"
  // becomes 15:00.
  if (meridiem == kNone && !IsTimeInWindow(StartTime, EndTime, time)) {
    const TDateTime later = EncodeTime((hour + 12) % 24, minutes, 0, 0);
    if (IsTimeInWindow(StartTime, EndTime, later)) time = later;
  }
  ResultTime = time;
  return true;
}

bool KIVOLib::IsTimeInWindow(TDateTime StartTime, TDateTime EndTime, TDateTime ATime) {
  // Times within a millisecond count as the same time, as the run time compares them.
  const auto ms = [](TDateTime d) { return std::llround(TimeOfDay(d) * kMsPerDay); };
  const auto start = ms(StartTime), end = ms(EndTime), t = ms(ATime);
  // A start not before the end means no window, so every time counts, a window crossing midnight
  // included; only the time of day is compared.
  if (start >= end) return true;
  return t >= start && t <= end;
}

// --- Names and addresses ----------------------------------------------------------------------

std::string KIVOLib::BuildName(const std::string& FirstName, const std::string& MiddleName,
                               const std::string& LastName, const std::string& GoByName) {
  // Last name, comma, first, middle, then the go-by name in brackets: ("F", "M", "L", "G") gives
  // "L, F M (G)"; with no last name it starts at the first name.
  std::string result = Trim(LastName);
  if (!result.empty()) result += ",";
  const auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!result.empty()) result += " ";
    result += part;
  };
  add(Trim(FirstName));
  add(Trim(MiddleName));
  const std::string goBy = Trim(GoByName);
  if (!goBy.empty()) add("(" + goBy + ")");
  return result;
}

std::string KIVOLib::BuildPrettyName(const std::string& NamePrefix, const std::string& FirstName,
                                     const std::string& MiddleName, const std::string& LastName,
                                     const std::string& NameSuffix) {
  std::string result;
  // Prefix, middle and suffix are tested trimmed but added as given; first and last are always
  // added, one blank between them.
  if (!Trim(NamePrefix).empty()) result += NamePrefix + " ";
  result += FirstName;
  if (!Trim(MiddleName).empty()) result += " " + MiddleName;
  result += " " + LastName;
  if (!Trim(NameSuffix).empty()) result += ", " + NameSuffix;
  return result;
}

std::string KIVOLib::BuildPrettyName(const std::string& FirstName, const std::string& MiddleName,
                                     const std::string& LastName) {
  return BuildPrettyName("", FirstName, MiddleName, LastName, "");
}

std::string KIVOLib::BuildPrettyUserName(const std::string& UserName, const std::string& FirstName,
                                         const std::string& LastName) {
  // The trimmed first and last name, then the user name in brackets; with neither name only the
  // user name is returned.
  if (FirstName.empty() && LastName.empty()) return UserName;
  std::string result = FirstName;
  if (!LastName.empty()) result += " " + LastName;
  result = Trim(result);
  if (!UserName.empty()) result += " (" + UserName + ")";
  return result;
}

std::string KIVOLib::BuildCSZ(const std::string& City, const std::string& State,
                              const std::string& Zipcode) {
  // Always "City, State Zip", even when parts are empty.
  return City + ", " + State + " " + Zipcode;
}

std::string KIVOLib::BuildSingleLineAddress(const std::string& Street, const std::string& Street2,
                                            const std::string& City, const std::string& State,
                                            const std::string& Zipcode) {
  std::string result;
  if (!Street.empty()) result += Street + ", ";
  if (!Street2.empty()) result += Street2 + ", ";
  return result + BuildCSZ(City, State, Zipcode);
}

std::string KIVOLib::BuildAddressWithLineFeeds(const std::string& Street,
                                               const std::string& Street2, const std::string& City,
                                               const std::string& State,
                                               const std::string& Zipcode) {
  std::string result = Street;
  if (!Street2.empty()) result += "\n" + Street2;
  return result + "\n" + BuildCSZ(City, State, Zipcode);
}

// --- Phone numbers and checks -----------------------------------------------------------------

bool KIVOLib::ParsePhoneNum(const std::string& PhoneNumber, std::string& Country,
                            std::string& AreaCode, std::string& Prefix, std::string& Number) {
  Country.clear();
  AreaCode.clear();
  Prefix.clear();
  Number.clear();
  if (PhoneNumber.empty()) return false;
  std::u16string digits;
  // Only characters outside InRanges remain, chiefly digits: "(123) 456-7890" gives "1234567890".
  for (const auto& piece : ExtractStrings(InRanges, InRanges, ToUTF16(PhoneNumber)))
    digits += piece;
  if (digits.empty()) return false;
  // Seven digits get four leading blanks (no country, no area code), ten get one (no country),
  // eleven stay; any other count fails.
  switch (digits.size()) {
    case 7:
      digits.insert(0, u"    ");
      break;
    case 10:
      digits.insert(0, u" ");
      break;
    case 11:
      break;
    default:
      return false;
  }
  const auto part = [&](size_t from, size_t count) {
    return Trim(FromUTF16(digits.substr(from, count)));
  };
  // Split 1/3/3/4 and each part trimmed, so padding blanks give empty parts.
  Country = part(0, 1);
  AreaCode = part(1, 3);
  Prefix = part(4, 3);
  Number = part(7, 4);
  return true;
}

bool KIVOLib::LuhnChecksum(const std::string& Digits) {
  if (Digits.empty()) return false;
  int sum = 0;
  bool doubled = false;
  // From the rightmost digit, every second one is doubled and reduced by 9 when over 9: "18" gives
  // 8 + 2 = 10, valid.
  for (auto it = Digits.rbegin(); it != Digits.rend(); ++it) {
    if (*it < '0' || *it > '9')
      throw Exception("LuhnChecksum: invalid input.  Param must contain only numeric characters.");
    int d = *it - '0';
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

bool KIVOLib::LuhnChecksum(int Digits) {
  // A negative number brings a "-", which raises.
  return LuhnChecksum(std::to_string(Digits));
}

bool KIVOLib::LuhnChecksumNPI(const std::string& NPI) {
  // The fixed digits are put in front before the check.
  return LuhnChecksum("80840" + NPI);
}

}  // namespace kivo::foundation

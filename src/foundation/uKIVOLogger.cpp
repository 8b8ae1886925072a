#include "foundation/uKIVOLogger.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOLogText.h"
#include "platform/AsciiText.h"

namespace kivo::foundation {

std::atomic<bool> TKIVOLogger::enabled_{false};

namespace {

thread_local int tDepth = 0;

long CurrentThreadId() noexcept {
  thread_local const long id = static_cast<long>(::syscall(SYS_gettid));
  return id;
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && platform::AsciiLower(haystack[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

}  // namespace

// Names that are secret by what they say, whatever the caller marked.
bool IsSecretName(std::string_view name) noexcept {
  return ContainsNoCase(name, "password") || ContainsNoCase(name, "passphrase");
}
std::string ClassName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // A name directly in the root namespace or in a folder's namespace below it loses them.
  constexpr std::string_view kRoot = "kivo::";
  if (!name.starts_with(kRoot)) return name;
  std::size_t start = kRoot.size();
  const std::size_t inner = name.find("::", start);
  if (inner != std::string::npos) start = inner + 2;
  if (name.find("::", start) == std::string::npos) name.erase(0, start);
  return name;
}
std::string ExceptionClassName(const std::exception& e) {
  return ClassName(typeid(e));
}

TKIVOLogger::TKIVOLogger(std::string category) : category_(std::move(category)) {}

TKIVOLogger::~TKIVOLogger() {
  KIVOLogManager().LoggerGone(this);
}

std::string TKIVOLogger::Category() const {
  std::lock_guard lk(categoryMutex_);
  return category_;
}

void TKIVOLogger::SetCategory(std::string category) {
  std::lock_guard lk(categoryMutex_);
  category_ = std::move(category);
}

TKIVOLoggerProperties TKIVOLogger::Properties() const {
  return {Category(), CategoryColor(), CategoryFontColor()};
}

void TKIVOLogger::Write(TLogMsgType type, std::string_view text) noexcept {
  try {
    TKIVOLogManager& manager = KIVOLogManager();
    if (!manager.DefaultDestination()) return;
    TKIVOLogRecord r;
    r.Time = manager.Now();
    r.Type = type;
    r.CategoryColor = CategoryColor();
    r.CategoryFontColor = CategoryFontColor();
    r.ThreadId = CurrentThreadId();
    r.Depth = tDepth;
    // No password of a server URL reaches a log, and no control character reaches a terminal.
    thread_local std::string safeText, safeCategory;
    r.Text = foundation::SafeLogText(text, safeText);
    thread_local std::string category;
    {
      std::lock_guard lk(categoryMutex_);
      category.assign(category_);
    }
    r.Category = foundation::SafeLogText(category, safeCategory);
    manager.Dispatch(r);
  } catch (...) {
    // A log line is never worth the caller's work.
  }
}

void TKIVOLogger::WriteValue(std::string_view name, std::string_view value) noexcept {
  try {
    thread_local std::string text;
    text.assign(name);
    text.append(" = ");
    text.append(foundation::IsSecretName(name) ? kSecretMask : value);
    Write(TLogMsgType::Value, text);
  } catch (...) {
  }
}

void TKIVOLogger::WriteException(std::string_view context, const std::exception& e) noexcept {
  try {
    std::string text;
    if (!context.empty()) {
      text.assign(context);
      text.append(": ");
    }
    text.append(foundation::ClassName(typeid(e)));
    text.append(": ");
    text.append(e.what());
    Write(TLogMsgType::Exception, text);
  } catch (...) {
  }
}

void TKIVOLogger::WriteEnter(std::string_view name) noexcept {
  Write(TLogMsgType::EnterMethod, name);
  ++tDepth;
}

void TKIVOLogger::WriteExit(std::string_view name) noexcept {
  if (tDepth > 0) --tDepth;
  Write(TLogMsgType::ExitMethod, name);
}

void TKIVOLogger::LeaveTraced(std::string_view name) noexcept {
  if (tDepth > 0) --tDepth;
  if (Enabled()) Write(TLogMsgType::ExitMethod, name);
}

TKIVOLogger& KIVOLog() {
  // Never freed: threads may log while the process ends.
  static TKIVOLogger* const logger = new TKIVOLogger();
  return *logger;
}

}  // namespace kivo::foundation

/*
 * Builds systemd unit files from registrations and runs systemctl as a child process, with a time
 * limit, to list, query, install, remove, start and stop services. Most methods that take a name
 * first turn it into a unit through ResolveUnit: an exact `systemctl show`, then a search that
 * ignores case over List. They then read properties through Show and map systemd's ActiveState
 * onto the service-control states with StatusFrom. Install writes the file, reloads systemd and
 * may enable the unit; Uninstall disables, deletes and reloads. Start and Stop do not raise for a
 * refused request: they answer an error code and the status seen.
 */
#include "platform/SystemdServiceManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/FolderListing.h"
#include "platform/PathLook.h"
#include "platform/SystemCall.h"

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

// The WaitHint of a pending state: how long a polling caller may wait before asking again.
constexpr std::uint32_t kPendingWaitHintMs = 100;
const std::string kSuffix = ".service";

std::string UnitOf(const std::string& name) {
  return name + kSuffix;
}

// The suffix is stripped only when something comes before it: "fax.service" gives "fax", while
// ".service" and "fax.socket" come back unchanged.
std::string NameOf(const std::string& unit) {
  if (unit.size() > kSuffix.size() &&
      unit.compare(unit.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return unit.substr(0, unit.size() - kSuffix.size());
  return unit;
}

// A unit file holds one setting per line, so a line break in a value would begin another setting.
void RejectLineBreaks(const std::string& what, const std::string& v) {
  if (v.find_first_of("\r\n") != std::string::npos)
    throw Exception("A service's " + what + " cannot hold a line break");
}

// systemd expands "%" specifiers in most settings.
std::string EscapeSpecifiers(const std::string& v) {
  // Doubling each "%" makes systemd read it back as a plain percent sign: "50%" is written as
  // "50%%".
  std::string out;
  for (char c : v) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One word of ExecStart=: quoted, so blanks and quotes stay in the word; "$" and "%" are not
// expanded.
std::string QuoteExecWord(const std::string& v) {
  // Backslash and quote get a backslash, and "$" and "%" are doubled: the word `a "b"$%` becomes
  // `"a \"b\"$$%%"`.
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"')
      out += '\\';
    else if (c == '$')
      out += '$';
    else if (c == '%')
      out += '%';
    out += c;
  }
  return out + "\"";
}

// Splits on any run of blanks, so no empty words come out; used for systemctl's columns and for
// the Requires list.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// "active" and "reloading" both map to Running; "activating" maps to StartPending and
// "deactivating" to StopPending; every other value ("inactive", "failed", an empty one) maps to
// Stopped. Only Running accepts a stop.
TServiceStatus StatusFrom(const std::string& active, const std::string& execMainStatus) {
  TServiceStatus s;
  // Every systemd service reports the own-process service type.
  s.ServiceType = kServiceWin32OwnProcess;
  TServiceState state = TServiceState::Stopped;
  if (active == "active" || active == "reloading")
    state = TServiceState::Running;
  else if (active == "activating")
    state = TServiceState::StartPending;
  else if (active == "deactivating")
    state = TServiceState::StopPending;
  s.CurrentState = static_cast<std::uint32_t>(state);
  if (state == TServiceState::Running) s.ControlsAccepted = kServiceAcceptStop;
  if (state == TServiceState::StartPending || state == TServiceState::StopPending)
    s.WaitHint = kPendingWaitHintMs;
  // A failed unit reports an aborted process. Its service-specific code is ExecMainStatus read as
  // a number; when that is empty or not numeric, stoul throws and the field keeps its default.
  if (active == "failed") {
    s.Win32ExitCode = kErrorProcessAborted;
    try {
      s.ServiceSpecificExitCode = static_cast<std::uint32_t>(std::stoul(execMainStatus));
    } catch (...) {
    }
  }
  return s;
}

// Answers the first value for the key, or an empty string when the key is absent. Callers
// therefore read an empty LoadState as a unit whose state could not be read.
std::string Get(const std::vector<std::pair<std::string, std::string>>& kv, const std::string& k) {
  for (const auto& [key, v] : kv)
    if (key == k) return v;
  return {};
}

// A refused request: the error code, plus the status seen or a default-built one.
TServiceRequestResult Refused(std::uint32_t error, const TServiceStatus& status = {}) {
  TServiceRequestResult r;
  r.Error = error;
  r.Status = status;
  return r;
}

}  // namespace

// Allows 1 to 200 characters. For example, "cv-fax.1" passes, while "-x", "fax@1" and "fax
// service" fail.
bool IsPlainUnitName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

TSystemdServiceManager::TSystemdServiceManager(fs::path unitDir, std::string systemctl,
                                               std::chrono::milliseconds systemctlLimit)
    : unitDir_(std::move(unitDir)),
      systemctl_(std::move(systemctl)),
      systemctlLimit_(systemctlLimit) {}

// `args` is taken by value, so putting the program name in front leaves the caller's list
// untouched.
TCaptureResult TSystemdServiceManager::Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), systemctl_);
  // A systemctl that hangs (a busy or stuck systemd) must not hold the caller: the fax client's
  // tick and its stop, or the updater's steps. A run cut off reads as a failed one.
  auto r = RunAndCapture(args, {}, systemctlLimit_);
  // The output a caller reports (Errors) is replaced, so a run cut off by the limit says why
  // rather than showing whatever it printed.
  if (r.TimedOut)
    r.Errors = "systemctl did not answer within " + std::to_string(systemctlLimit_.count()) + " ms";
  return r;
}

// Every check runs before any text is built, so an unfit registration raises without producing a
// partial file. The display name falls back to the service name, and the description goes into an
// "X-" key, which systemd does not act on.
std::string TSystemdServiceManager::UnitFileText(const TServiceRegistration& r) {
  if (!IsPlainUnitName(r.Name)) throw Exception("Invalid service name \"" + r.Name + "\"");
  if (!fs::path(r.Program).is_absolute())
    throw Exception("The program of a service must be given with its full path: " + r.Program);
  RejectLineBreaks("display name", r.DisplayName);
  RejectLineBreaks("description", r.Description);
  RejectLineBreaks("program", r.Program);
  for (const auto& a : r.Arguments) RejectLineBreaks("argument", a);
  RejectLineBreaks("account", r.Account);
  std::ostringstream u;
  u << "# Written when the service was installed; removed when it is uninstalled.\n"
    << "[Unit]\n"
    << "Description=" << EscapeSpecifiers(r.DisplayName.empty() ? r.Name : r.DisplayName) << "\n";
  if (!r.Description.empty())
    u << "X-CVFax-Description=" << EscapeSpecifiers(r.Description) << "\n";
  for (const auto& d : r.Dependencies) {
    if (!IsPlainUnitName(d)) throw Exception("Invalid service name \"" + d + "\"");
    // Requires= pulls the dependency in with this unit, and After= orders this unit's start after
    // it.
    u << "Requires=" << UnitOf(d) << "\nAfter=" << UnitOf(d) << "\n";
  }
  // At most 5 starts in 10 minutes: a service that keeps failing ends failed instead of looping.
  if (r.RestartOnFailure) u << "StartLimitIntervalSec=600\nStartLimitBurst=5\n";
  // With Type=notify and NotifyAccess=main, systemd counts the start as finished only when the
  // main process itself reports readiness.
  u << "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" << QuoteExecWord(r.Program);
  for (const auto& a : r.Arguments) u << " " << QuoteExecWord(a);
  u << "\n";
  if (!r.Account.empty()) u << "User=" << EscapeSpecifiers(r.Account) << "\n";
  // With KillMode=process, a stop signals only the main process and leaves the processes it
  // started to it.
  if (r.StopMainProcessOnly) u << "KillMode=process\n";
  // A service whose own process supervises what it starts (the updater: its supervising process
  // restarts a failed run, counts the attempts and ends them) is never restarted by systemd, as
  // the local service manager restarts nothing: one owner of restarts under both back ends.
  if (r.RestartOnFailure)
    u << "Restart=on-failure\nRestartSec=10\n";
  else if (!r.StopMainProcessOnly)
    u << "Restart=on-abnormal\n";
  u << "\n[Install]\nWantedBy=multi-user.target\n";
  return u.str();
}

// An exact name whose LoadState is neither empty nor "not-found" is used as given. Otherwise every
// known service is searched with SameServiceName. For example, "Fax", when only "fax.service"
// exists, finds "fax" and answers "fax.service". A name that is not plain never reaches systemctl.
std::optional<std::string> TSystemdServiceManager::ResolveUnit(const std::string& name) {
  if (!IsPlainUnitName(name)) return std::nullopt;
  const auto exact = Show(UnitOf(name));
  const std::string load = Get(exact, "LoadState");
  if (!load.empty() && load != "not-found") return UnitOf(name);
  for (const auto& e : List(TServiceListFilter::All))
    if (SameServiceName(e.Name, name)) return UnitOf(e.Name);
  return std::nullopt;
}

// A failing systemctl answers an empty list, which callers see as an empty LoadState. Each line is
// split at its first "=", so a value may itself hold "=".
std::vector<std::pair<std::string, std::string>> TSystemdServiceManager::Show(
    const std::string& unit) {
  const auto r = Systemctl({"show",
                            "--property=Id,Description,LoadState,ActiveState,SubState,"
                            "ExecMainStatus,UnitFileState,Requires",
                            "--", unit});
  std::vector<std::pair<std::string, std::string>> kv;
  if (r.ExitCode != 0) return kv;
  for (const auto& line : Lines(r.Output)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) kv.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return kv;
}

// A failure of list-units raises, with the start error's text when systemctl could not be started
// at all; a failure of list-unit-files only leaves out the units that are installed but not
// loaded.
std::vector<TServiceEntry> TSystemdServiceManager::List(TServiceListFilter filter) {
  std::map<std::string, TServiceEntry> byName;
  const auto units = Systemctl(
      {"list-units", "--type=service", "--all", "--plain", "--no-legend", "--no-pager", "--full"});
  if (units.ExitCode != 0)
    throw Exception("systemctl list-units failed: " +
                    (units.StartError ? ErrorText(units.StartError) : units.Errors));
  for (const auto& line : Lines(units.Output)) {
    auto w = Words(line);
    // systemctl puts a marker before a failed unit; it is removed so the columns read as UNIT LOAD
    // ACTIVE SUB DESCRIPTION.
    if (!w.empty() && (w[0] == "●" || w[0] == "*")) w.erase(w.begin());
    // Units whose file is missing and template instances (names holding "@") are left out.
    if (w.size() < 4 || w[1] == "not-found" || w[0].find('@') != std::string::npos) continue;
    std::string description;
    // Each column is searched for after the one before it, so the description keeps its inner
    // spacing. For example, "fax.service loaded active running Fax  relay" gives "Fax  relay".
    const auto pos = line.find(w[3], line.find(w[2], line.find(w[1]) + w[1].size()) + w[2].size());
    if (pos != std::string::npos) {
      description = line.substr(pos + w[3].size());
      const auto first = description.find_first_not_of(' ');
      description = first == std::string::npos ? "" : description.substr(first);
    }
    const std::string name = NameOf(w[0]);
    // The state comes from the ACTIVE column alone, so a listed failed unit carries no
    // service-specific exit code.
    byName[name] = {name, description, StatusFrom(w[2], {})};
  }
  const auto files = Systemctl(
      {"list-unit-files", "--type=service", "--plain", "--no-legend", "--no-pager", "--full"});
  for (const auto& line : Lines(files.ExitCode == 0 ? files.Output : std::string())) {
    const auto w = Words(line);
    if (w.empty() || w[0].find('@') != std::string::npos) continue;
    const std::string name = NameOf(w[0]);
    // A unit that is installed but not loaded appears as stopped, with its name as its
    // description. A loaded unit's entry is never overwritten, and the map keeps the result sorted
    // by name.
    if (!byName.count(name)) byName[name] = {name, name, StatusFrom("inactive", {})};
  }
  std::vector<TServiceEntry> out;
  for (auto& [n, e] : byName) {
    // Pending states count as not stopped, so they show under Active.
    const bool stopped = e.Status.State() == TServiceState::Stopped;
    if ((filter == TServiceListFilter::Active && stopped) ||
        (filter == TServiceListFilter::Inactive && !stopped))
      continue;
    out.push_back(std::move(e));
  }
  return out;
}

// Show runs again after ResolveUnit, because a unit found only through the search needs its own
// properties.
std::optional<TServiceStatus> TSystemdServiceManager::Query(const std::string& name) {
  const auto unit = ResolveUnit(name);
  if (!unit) return std::nullopt;
  const auto kv = Show(*unit);
  const std::string load = Get(kv, "LoadState");
  if (load.empty() || load == "not-found") return std::nullopt;
  return StatusFrom(Get(kv, "ActiveState"), Get(kv, "ExecMainStatus"));
}

std::optional<TServiceRegistration> TSystemdServiceManager::Registration(const std::string& name) {
  const auto unit = ResolveUnit(name);
  if (!unit) return std::nullopt;
  const auto kv = Show(*unit);
  const std::string load = Get(kv, "LoadState");
  if (load.empty() || load == "not-found") return std::nullopt;
  TServiceRegistration r;
  r.Name = NameOf(*unit);
  r.DisplayName = Get(kv, "Description");
  // "enabled" maps to Automatic and "masked" to Disabled; any other value ("disabled", "static",
  // an empty one) maps to Manual.
  const std::string fileState = Get(kv, "UnitFileState");
  r.StartType = fileState == "enabled"  ? TServiceStartType::Automatic
                : fileState == "masked" ? TServiceStartType::Disabled
                                        : TServiceStartType::Manual;
  // The ".service" suffix is stripped from each required unit; units of other types keep their
  // full names.
  for (const auto& dep : Words(Get(kv, "Requires"))) r.Dependencies.push_back(NameOf(dep));
  return r;
}

// The text is built first, so an unfit registration raises before the folder, the file or systemd
// is touched.
void TSystemdServiceManager::Install(const TServiceRegistration& r) {
  const std::string text = UnitFileText(r);
  // This check refuses a name that systemd already knows in any letter case; the next check
  // refuses a file already present in unitDir_.
  if (ResolveUnit(r.Name)) throw Exception("The specified service already exists.");
  fs::create_directories(unitDir_);
  const fs::path target = unitDir_ / UnitOf(r.Name);
  if (IsThere(target, "unit file")) throw Exception("The specified service already exists.");
  // The temporary name adds 8 characters, which the longest service name leaves room for.
  ReplaceFileContents(target, text, 0644);
  // systemd reads the new file only after daemon-reload, which must come before enable.
  auto reload = Systemctl({"daemon-reload"});
  if (reload.ExitCode != 0) throw Exception("systemctl daemon-reload failed: " + reload.Errors);
  if (r.StartType == TServiceStartType::Automatic) {
    auto en = Systemctl({"enable", "--", UnitOf(r.Name)});
    if (en.ExitCode != 0) throw Exception("systemctl enable failed: " + en.Errors);
  }
}

// The exact file name is tried first; only when it is absent is the folder searched with
// SameServiceName. The unit is disabled while its file still exists, the file is deleted, and a
// reload makes systemd drop it.
void TSystemdServiceManager::Uninstall(const std::string& name) {
  if (!IsPlainUnitName(name))
    throw Exception("The specified service does not exist as an installed service.");
  // Only units this manager wrote are removed; the file name may differ in case.
  fs::path file = unitDir_ / UnitOf(name);
  if (!IsThere(file, "unit file")) {
    file.clear();
    // A unit folder that cannot be listed is not an absent service: that raises with its reason.
    for (const auto& e : FolderEntriesAt(AT_FDCWD, unitDir_).value_or(std::vector<TFolderEntry>{}))
      if (SameServiceName(e.Name, UnitOf(name))) file = unitDir_ / e.Name;
  }
  if (file.empty())
    throw Exception("The specified service does not exist as an installed service.");
  Systemctl({"disable", "--", file.filename().string()});
  fs::remove(file);
  auto reload = Systemctl({"daemon-reload"});
  if (reload.ExitCode != 0) throw Exception("systemctl daemon-reload failed: " + reload.Errors);
}

// Any state other than Stopped, pending ones included, is refused as already running, and a masked
// unit is refused as disabled. A failing systemctl is answered with the request-timeout code. The
// status answered is StartPending with its wait hint, not one read again after queuing.
TServiceRequestResult TSystemdServiceManager::Start(const std::string& name) {
  const auto unit = ResolveUnit(name);
  if (!unit) return Refused(kErrorServiceDoesNotExist);
  const auto kv = Show(*unit);
  const auto status = StatusFrom(Get(kv, "ActiveState"), Get(kv, "ExecMainStatus"));
  if (status.State() != TServiceState::Stopped) return Refused(kErrorServiceAlreadyRunning, status);
  if (Get(kv, "UnitFileState") == "masked") return Refused(kErrorServiceDisabled, status);
  const auto r = Systemctl({"start", "--no-block", "--", *unit});
  if (r.ExitCode != 0) return Refused(kErrorServiceRequestTimeout, status);
  TServiceRequestResult ok;
  ok.Accepted = true;
  ok.Status = StatusFrom("activating", {});
  return ok;
}

// Pending states can also be stopped. Only a unit already stopped is refused as not active.
TServiceRequestResult TSystemdServiceManager::Stop(const std::string& name) {
  const auto unit = ResolveUnit(name);
  if (!unit) return Refused(kErrorServiceDoesNotExist);
  const auto kv = Show(*unit);
  const auto status = StatusFrom(Get(kv, "ActiveState"), Get(kv, "ExecMainStatus"));
  if (status.State() == TServiceState::Stopped) return Refused(kErrorServiceNotActive, status);
  const auto r = Systemctl({"stop", "--no-block", "--", *unit});
  if (r.ExitCode != 0) return Refused(kErrorServiceRequestTimeout, status);
  TServiceRequestResult ok;
  ok.Accepted = true;
  ok.Status = StatusFrom("deactivating", {});
  return ok;
}

}  // namespace kivo::platform

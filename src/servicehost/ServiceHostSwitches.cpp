/*
 * Turns command-line arguments into switch flags and an optional instance name, then picks a mode
 * from them. Each argument has its introducer removed and is compared with SameServiceName.
 */
#include "servicehost/ServiceHostSwitches.h"

#include "platform/ServiceManager.h"

namespace kivo::servicehost {
namespace {

// The switch word of an argument, or empty when it has no allowed introducer.
std::string SwitchWord(const std::string& arg, bool backslashToo) {
  // A lone "-" or "/" gives an empty word, which Is rejects.
  if (arg.size() < 2) return {};
  const char c = arg[0];
  if (c == '-' || c == '/' || (backslashToo && c == '\\')) return arg.substr(1);
  return {};
}

bool Is(const std::string& word, const char* name) {
  return !word.empty() && platform::SameServiceName(word, name);
}

}  // namespace

TServiceHostSwitches ParseServiceHostSwitches(const std::vector<std::string>& args) {
  TServiceHostSwitches s;
  for (size_t i = 0; i < args.size(); ++i) {
    // The backslash form counts only for standalone and servicename.
    const std::string strict = SwitchWord(args[i], false);
    const std::string loose = SwitchWord(args[i], true);
    if (Is(strict, "install")) s.Install = true;
    if (Is(strict, "uninstall")) s.Uninstall = true;
    if (Is(strict, "silent")) s.Silent = true;
    if (Is(loose, "standalone")) s.Standalone = true;
    // The value is consumed and not read as a switch; a trailing servicename with no value is
    // ignored.
    if (Is(loose, "servicename") && i + 1 < args.size()) s.ServiceName = args[++i];
  }
  return s;
}

TServiceHostMode DecideServiceHostMode(const TServiceHostSwitches& s, bool serviceRegistered) {
  if (s.Install) return TServiceHostMode::Install;
  if (s.Uninstall) return TServiceHostMode::Uninstall;
  if (s.Standalone) return TServiceHostMode::Application;
  return serviceRegistered ? TServiceHostMode::Service : TServiceHostMode::Application;
}

// For example "My Service" becomes "My_Service".
std::string ServiceNameWithoutBlanks(std::string name) {
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

}  // namespace kivo::servicehost

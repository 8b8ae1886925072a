#include "updater/uKIVOAppUpdateJournal.h"
#include "platform/KeyValueText.h"

#include <sstream>
#include <utility>

#include "platform/Exception.h"

namespace kivo::updater {
namespace {

using TKind = TUpdateJournalFileOp::TKind;

const std::pair<TUpdateJournalPhase, const char*> kPhases[] = {
    {TUpdateJournalPhase::Stop, "Stop"},           {TUpdateJournalPhase::Replace, "Replace"},
    {TUpdateJournalPhase::Installed, "Installed"}, {TUpdateJournalPhase::RollBack, "RollBack"},
    {TUpdateJournalPhase::Done, "Done"},
};

const std::pair<TKind, const char*> kKinds[] = {
    {TKind::Replace, "Replace"},
    {TKind::Create, "Create"},
    {TKind::Delete, "Delete"},
    {TKind::Staging, "Staging"},
};

std::string Escape(const std::string& v) {
  return kivo::platform::EscapeKeyValue(v);
}

std::string Unescape(const std::string& v) {
  return kivo::platform::UnescapeKeyValue(v);
}

[[noreturn]] void Damaged(const std::string& why) {
  throw Exception("Update journal damaged: " + why);
}

}  // namespace

const char* PhaseName(TUpdateJournalPhase Phase) {
  for (const auto& [p, name] : kPhases)
    if (p == Phase) return name;
  return "?";
}

std::string TUpdateJournal::Text() const {
  std::ostringstream s;
  s << "CVFaxUpdateJournal=1\n"
    << "Phase=" << PhaseName(Phase) << "\n"
    << "Digest=" << Escape(Digest) << "\n";
  const auto list = [&](const char* key, const std::vector<std::string>& values) {
    for (const auto& v : values) s << key << "=" << Escape(v) << "\n";
  };
  list("StoppedService", StoppedServices);
  list("KilledProcess", KilledProcesses);
  list("RestartService", RestartServices);
  list("RestartProcess", RestartProcesses);
  list("StartedService", StartedServices);
  list("StartedProcess", StartedProcesses);
  for (const auto& f : Files)
    for (const auto& [k, name] : kKinds)
      if (k == f.Kind) s << name << "=" << Escape(f.Name) << "\n";
  return s.str();
}

TUpdateJournal TUpdateJournal::Parse(const std::string& Text) {
  TUpdateJournal j;
  std::istringstream in(Text);
  std::string line;
  bool header = false, phase = false;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) Damaged("a line without \"=\"");
    const std::string key = line.substr(0, eq);
    const std::string value = Unescape(line.substr(eq + 1));
    if (!header) {
      if (key != "CVFaxUpdateJournal" || value != "1") Damaged("not a journal of this version");
      header = true;
      continue;
    }
    if (key == "Phase") {
      phase = false;
      for (const auto& [p, name] : kPhases)
        if (value == name) {
          j.Phase = p;
          phase = true;
        }
      if (!phase) Damaged("unknown phase " + value);
      continue;
    }
    if (key == "Digest") {
      j.Digest = value;
    } else if (key == "StoppedService") {
      j.StoppedServices.push_back(value);
    } else if (key == "KilledProcess") {
      j.KilledProcesses.push_back(value);
    } else if (key == "RestartService") {
      j.RestartServices.push_back(value);
    } else if (key == "RestartProcess") {
      j.RestartProcesses.push_back(value);
    } else if (key == "StartedService") {
      j.StartedServices.push_back(value);
    } else if (key == "StartedProcess") {
      j.StartedProcesses.push_back(value);
    } else {
      bool known = false;
      for (const auto& [k, name] : kKinds)
        if (key == name) {
          j.Files.push_back({k, value});
          known = true;
        }
      if (!known) Damaged("unknown key " + key);
    }
  }
  if (!header || !phase) Damaged("no header or no phase");
  return j;
}

}  // namespace kivo::updater

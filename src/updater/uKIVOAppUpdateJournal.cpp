/*
 * Converts a TUpdateJournal to journal text and back. Text writes Phase first, then Digest, then
 * each name list in field order, then one line per file change in the order made, with its key
 * taken from the change's kind. Parse accepts the lines in any order and appends each list entry
 * in the order read, so the order of every list survives the round trip. Every fault, including
 * those raised by ReadJournalText, surfaces as the one "Update journal damaged: ..." exception.
 */
#include "updater/uKIVOAppUpdateJournal.h"

#include <utility>

#include "platform/Exception.h"

namespace kivo::updater {

using namespace kivo::platform;
namespace {

using TKind = TUpdateJournalFileOp::TKind;

// Both directions use this table: PhaseName when writing and Parse when reading. A phase missing
// here would be written as "?", and Parse would then refuse that journal.
const std::pair<TUpdateJournalPhase, const char*> kPhases[] = {
    {TUpdateJournalPhase::Stop, "Stop"},           {TUpdateJournalPhase::Replace, "Replace"},
    {TUpdateJournalPhase::Installed, "Installed"}, {TUpdateJournalPhase::RollBack, "RollBack"},
    {TUpdateJournalPhase::Done, "Done"},
};

constexpr const char* kHeader = "CVFaxUpdateJournal";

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
  std::vector<foundation::TJournalLine> lines{{"Phase", PhaseName(Phase)}, {"Digest", Digest}};
  const auto list = [&](const char* key, const std::vector<std::string>& values) {
    for (const auto& v : values) lines.push_back({key, v});
  };
  list("StoppedService", StoppedServices);
  list("KilledProcess", KilledProcesses);
  list("RestartService", RestartServices);
  list("RestartProcess", RestartProcesses);
  list("StartedService", StartedServices);
  list("StartedProcess", StartedProcesses);
  for (const auto& f : Files) lines.push_back({foundation::FileChangeKey(f.Kind), f.Name});
  return foundation::JournalText(kHeader, lines);
}

TUpdateJournal TUpdateJournal::Parse(const std::string& Text) {
  foundation::TJournalRead read;
  try {
    read = foundation::ReadJournalText(Text, kHeader);
  } catch (const Exception& e) {
    // The reader's own message, such as a wrong first line, is kept after the common prefix.
    Damaged(e.what());
  }
  TUpdateJournal j;
  bool phase = false;
  for (const auto& [key, value] : read.Lines) {
    if (key == "Phase") {
      // Each Phase line is judged on its own and a later one overrides an earlier one, so an
      // unknown value fails the parse even after a good one.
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
      // A repeated Digest line is not refused; the last one read wins.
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
      // Any other key must name a file change. A Folder change is refused because a product update
      // never records one.
      const auto kind = foundation::FileChangeOfKey(key);
      if (!kind || *kind == TKind::Folder) Damaged("unknown key " + key);
      j.Files.push_back({*kind, value});
    }
  }
  // A journal that has the right header but no Phase line, or no lines at all, is refused here
  // rather than defaulting to Stop.
  if (!phase) Damaged("no header or no phase");
  return j;
}

}  // namespace kivo::updater

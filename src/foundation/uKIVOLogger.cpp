#include "uKIVOLogger.h"

// Placeholder destinations: the log file and the live viewer are added by the logging set-up.
// Until then the logger keeps its category and colours and writes nowhere.

std::atomic<bool> TKIVOLogger::enabled_{false};

TKIVOLogger::TKIVOLogger(std::string category) : category_(std::move(category)) {}

std::string TKIVOLogger::Category() const {
  return category_;
}
void TKIVOLogger::SetCategory(std::string category) {
  category_ = std::move(category);
}

void TKIVOLogger::Write(TLogMsgType, std::string_view) {}
void TKIVOLogger::WriteValue(std::string_view, std::string_view) {}
void TKIVOLogger::WriteException(std::string_view, const std::exception&) {}

TKIVOLogger& KIVOLog() {
  static TKIVOLogger logger;
  return logger;
}

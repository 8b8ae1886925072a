#pragma once
// The process's list of loggers that share one category colour and one viewer connection.
// It does not own its loggers: a logger is freed by whoever created it (and takes itself out of
// the list then). The process logger KIVOLog() is always the first member.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/uKIVOLogger.h"

namespace kivo::foundation {

class TKIVOCodeSiteManager {
 public:
  TKIVOCodeSiteManager();
  ~TKIVOCodeSiteManager();
  TKIVOCodeSiteManager(const TKIVOCodeSiteManager&) = delete;
  TKIVOCodeSiteManager& operator=(const TKIVOCodeSiteManager&) = delete;

  // Appends the logger (once; adding it again returns its index), gives it the manager's
  // colours and returns its index. All loggers send through the shared viewer connection.
  int Add(TKIVOLogger& CS);
  // Takes the logger out of the list; unknown loggers are ignored.
  void Remove(TKIVOLogger& CS);
  int Count() const;
  TKIVOLogger* Items(int index) const;

  std::uint32_t CategoryColor() const;
  std::uint32_t CategoryFontColor() const;
  // Store the colour and copy it into every logger of the list.
  void SetCategoryColor(std::uint32_t color);
  void SetCategoryFontColor(std::uint32_t color);

  // Points the shared viewer connection at host:port (the default destination's viewer).
  void ConnectUsingTcp(const std::string& TCPHost, int TCPPort);
  // The local machine's loopback host at port 3434.
  void ConnectUsingTcp();

 private:
  mutable std::mutex mu_;
  std::vector<TKIVOLogger*> loggers_;
  std::uint32_t categoryColor_ = 0x00FFFFFF;
  std::uint32_t categoryFontColor_ = 0;
};

// The process's manager, created on first use and never freed by callers.
TKIVOCodeSiteManager& KIVOCodeSiteManager();

}  // namespace kivo::foundation

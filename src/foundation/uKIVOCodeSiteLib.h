#pragma once
// Two small helpers over the logging layer.
#include "foundation/uKIVOLogger.h"

namespace kivo::foundation {

class KIVOCodeSiteLib {
 public:
  KIVOCodeSiteLib() = delete;

  // Copies the category text, the category colour and the category font colour.
  static void CopyCodeSiteToCodeSiteEx(const TKIVOLoggerProperties& CodeSiteProperties,
                                       TKIVOLogger& ToCodeSiteEx);
  static void CopyCodeSiteToCodeSiteEx(const TKIVOLogger& CodeSite, TKIVOLogger& ToCodeSiteEx);

  // Sends, in this order: a separator (when IncludeSeparator), the system information, the
  // program's version information, the memory status and the heap status.
  static void SendAppStatusInfo(TKIVOLogger& ACodeSite, bool IncludeSeparator);
};

}  // namespace kivo::foundation

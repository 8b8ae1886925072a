/*
 * Creates every fax service object through the spool back end, and finds the spool folder that the
 * options name.
 */
#include "platform/IFaxService.h"

#include <cstdlib>

#include "platform/FaxSpoolService.h"

namespace kivo::platform {

std::unique_ptr<IFaxService> IFaxService::Create(TFaxApiLevel level,
                                                 const TFaxServiceOptions& options) {
  return platform::CreateSpoolFaxService(level, options);
}

std::filesystem::path IFaxService::SpoolRootFor(const TFaxServiceOptions& options) {
  // Order of choice: the options' SpoolRoot, then a non-empty CVFAX_FAX_SPOOL, then the fixed
  // default; an empty variable counts as unset.
  if (!options.SpoolRoot.empty()) return options.SpoolRoot;
  if (const char* env = std::getenv("CVFAX_FAX_SPOOL"); env && *env) return env;
  return "/var/spool/cvfax";
}

}  // namespace kivo::platform

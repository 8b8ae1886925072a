#pragma once
// The updater's second logger: category "Update", white with black text, in the process's
// logger list, so the steps of an update are told apart from the program's own lines.
#include "foundation/uKIVOLogger.h"

namespace kivo::updater {

// Created and added to KIVOCodeSiteManager() on first use; lives until the process ends.
foundation::TKIVOLogger& KIVOUpdateLog();

}  // namespace kivo::updater

/*
 * Declares the factory for the spool-backed IFaxService and the field names that its job and
 * message records use. The keys are inline constexpr, so every file that includes this header
 * shares one definition of each.
 */
#pragma once
// The spool back end of IFaxService (layout in FaxSpool.h).
#include <memory>

#include "platform/IFaxService.h"

namespace kivo::platform {

// The caller owns the returned service through the unique_ptr.
std::unique_ptr<IFaxService> CreateSpoolFaxService(TFaxApiLevel level,
                                                   const TFaxServiceOptions& options);

// Job and message records share these keys with the simulator.
inline constexpr const char* kStatus = "status";
inline constexpr const char* kExtStatus = "extended-status";
inline constexpr const char* kDocument = "document";
inline constexpr const char* kRecipient = "recipient";
inline constexpr const char* kRecipientName = "recipient-name";
inline constexpr const char* kSenderName = "sender-name";
inline constexpr const char* kTsid = "tsid";
inline constexpr const char* kAccount = "account";
inline constexpr const char* kPriority = "priority";
inline constexpr const char* kCoverPage = "cover-page";
inline constexpr const char* kPages = "pages";
inline constexpr const char* kCurrentPage = "current-page";
inline constexpr const char* kSize = "size";
inline constexpr const char* kRetriesLeft = "retries-left";
inline constexpr const char* kSubmitted = "submitted";

}  // namespace kivo::platform

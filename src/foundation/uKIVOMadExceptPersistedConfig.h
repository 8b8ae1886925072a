#pragma once
// Names of a crash-report settings list ("ExceptionHandling") that no program creates or reads;
// kept so the names stay reserved. Immutable; read the fields of KIVOConfigMadExceptConsts.
#include <string_view>

namespace kivo::foundation {

struct TKIVOConfigMadExceptConsts {
  std::string_view ConfigName;
  std::string_view FreezeChecking;
  std::string_view FreezeCheckingTimeout;
  std::string_view SMTPMailRole;
  std::string_view SMTPServer;
  std::string_view SMTPServerPort;
  std::string_view SMTPAuthentication;
  std::string_view SMTPUsername;
  std::string_view SMTPPassword;
  std::string_view PauseThreadsOnException;
};

inline constexpr TKIVOConfigMadExceptConsts KIVOConfigMadExceptConsts{
    "ExceptionHandling", "FreezeChecking",          "FreezeCheckingTimeout", "SMTPMailRole",
    "SMTPServer",        "SMTPServerPort",          "SMTPAuthentication",    "SMTPUsername",
    "SMTPPassword",      "PauseThreadsOnException",
};

}  // namespace kivo::foundation

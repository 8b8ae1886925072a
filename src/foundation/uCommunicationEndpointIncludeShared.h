#pragma once
// Names of the server connection. Immutable; read the fields of
// CommunicationEndpointIncludeSharedConsts.
#include <cstdlib>
#include <string>
#include <string_view>

namespace kivo::foundation {

struct TCommunicationEndpointIncludeSharedConsts {
  std::string_view AutoDiscoveryServiceName;  // no program of the system reads it
  std::string_view AESEnvelopeMarker;         // marks the remoting AES envelope
};

inline constexpr TCommunicationEndpointIncludeSharedConsts CommunicationEndpointIncludeSharedConsts{
    "Corvanta",
    "CorvantaStrongEncryption",
};

// The suite's default envelope passphrase is a setting, not a constant: the environment variable
// CVFAX_DEFAULT_ENCRYPTION_PASSPHRASE when set, otherwise the suite's published default. No
// program of the system uses it; a site that relies on it should set its own.
inline std::string DefaultEncryptionPassphrase() {
  if (const char* env = std::getenv("CVFAX_DEFAULT_ENCRYPTION_PASSPHRASE"); env && *env) return env;
  return "5E7A9C13-B2D4-4F60-8A1E-3C95D07B6F28";
}

}  // namespace kivo::foundation

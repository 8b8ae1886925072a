/*
 * Prints the usage or the project version for the options every program shares and returns exit
 * code 0, or prints a usage error on standard error and returns 2.
 */
#include "platform/CommandLine.h"

#include <cstdio>

namespace kivo::platform {

std::string_view ProjectVersion() {
  return CVFAX_VERSION;
}

std::optional<int> HandleStandardOptions(int argc, char** argv, const TProgramUsage& usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Arguments after "--" are operands, so a "--help" or "--version" there is never taken as an
    // option.
    if (arg == "--") break;
    if (arg == "--help") {
      std::fwrite(usage.Text.data(), 1, usage.Text.size(), stdout);
      std::fflush(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", usage.Name.c_str(), CVFAX_VERSION);
      std::fflush(stdout);
      return 0;
    }
  }
  return std::nullopt;
}

int UsageError(const TProgramUsage& usage, std::string_view message) {
  if (!message.empty()) {
    std::fprintf(stderr, "%s: %.*s\n", usage.Name.c_str(), static_cast<int>(message.size()),
                 message.data());
  }
  std::fwrite(usage.Text.data(), 1, usage.Text.size(), stderr);
  return 2;
}

}  // namespace kivo::platform

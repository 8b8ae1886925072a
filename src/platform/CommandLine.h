#pragma once
// The manners every program and tool of the project keeps on its command line: "--help" prints
// the usage on standard output and ends with 0; "--version" prints the project version and ends
// with 0; a wrong option or a missing argument prints the usage on standard error and ends with
// 2. The Windows-style switches of the service programs ("/INSTALL", "-standalone") are theirs
// to parse; these two long options are taken beside them.
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

struct TProgramUsage {
  std::string Name;  // the program's file name, as the user types it
  std::string Text;  // the usage text, starting with "usage: <name> ..." and ending in a newline
};

// The project version ("5.0.0").
std::string_view ProjectVersion();

// Looks for "--help" or "--version" among the arguments (before a "--" that ends the options)
// and prints what it asks for. Returns the exit code (0) when one was given, else std::nullopt.
std::optional<int> HandleStandardOptions(int argc, char** argv, const TProgramUsage& usage);

// Prints "<name>: <message>" (when there is a message) and the usage on standard error, and
// returns 2, the exit code of a usage error.
int UsageError(const TProgramUsage& usage, std::string_view message = {});

}  // namespace kivo::platform

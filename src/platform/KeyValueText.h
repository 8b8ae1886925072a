#pragma once
// The values of the project's small "key=value" state files (service registrations, the
// updater's journal): a backslash, line feed or carriage return is written escaped, so one value
// is always one line.
#include <string>

namespace kivo::platform {

std::string EscapeKeyValue(const std::string& Value);
std::string UnescapeKeyValue(const std::string& Text);

}  // namespace kivo::platform

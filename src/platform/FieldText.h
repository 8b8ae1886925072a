#pragma once
// Fields of the project's tab-separated record files (the fax client's journal, the fax
// simulator's call log, the stand-in server's state): "%", tabs, line ends and every other
// control byte are written as %XX, so a field never splits a line or a record.
#include <string>
#include <string_view>

namespace kivo::platform {

std::string EscapeField(std::string_view Text);
// The field as it was escaped; raises Exception on a "%" not followed by two hex digits.
std::string UnescapeField(std::string_view Text);

}  // namespace kivo::platform

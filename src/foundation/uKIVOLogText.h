#pragma once
// Making a text safe to log. A password in a URL ("scheme://user:password@host") is masked, and
// control characters that a terminal or an editor would act on (ESC, BEL, a lone CR, ...) are
// written as escapes, so a logged value can neither leak a server password nor rewrite what the
// log file or the live viewer shows. Used by the logger for every message, by the crash reporter
// for exception messages, and by code that puts a URL into an exception text.
#include <string>
#include <string_view>

namespace kivo::foundation {

// The mask that stands for a secret.
inline constexpr std::string_view kPasswordMask = "********";

// Every "scheme://user:password@host" of the text with the password replaced by the mask:
// "http://fax:s3cret@server:8099/BIN" gives "http://fax:********@server:8099/BIN".
std::string MaskUrlPasswords(std::string_view text);

// The text with URL passwords masked and control characters escaped: line feed and tab stay (a
// log line continues on an indented line), CR before LF stays, every other C0 control, DEL and
// the C1 controls (U+0080 to U+009F) become "\x1B" or "\u009B". Answers text itself when nothing
// needs changing (no allocation), else a view of scratch.
std::string_view SafeLogText(std::string_view text, std::string& scratch);

}  // namespace kivo::foundation

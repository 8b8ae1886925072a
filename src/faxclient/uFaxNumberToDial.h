#pragma once
// The number to dial for a stored fax number, from the dialling rules of the client's profile.
#include <string>
#include <string_view>

namespace kivo::faxclient {

// True when the text may go to the fax service as (part of) a dial string: anything but control
// characters (C0 and DEL), which its records and logs cannot hold. Letters, blanks and the modem
// dial modifiers (W P T ! @ $ / , ; * #) are dialled as they stand.
bool IsDialableText(std::string_view Text);

// Turns NumToDial, a number as the server stores it, into the digits to dial from the client's
// location (the dial prefix is the caller's). With an empty LocalAreaCode the number is taken as
// it stands. Otherwise it is split into country, area code, prefix and number (7, 10 or 11
// digits); a number of the local area code whose prefix occurs in LocalPrefixes is dialled short
// (prefix and number, with the area code when TenDigitDialing), every other number, and every
// number when AllPrefixesLocal, long (country, area code, prefix, number, DialSecurityCode).
//
// Answers False, leaving NumToDial as it was, when the number cannot be dialled: the split fails
// or leaves anything but the digits 0-9, or a number taken as it stands or a security code that
// would be appended holds a control character (IsDialableText).
bool ProcessNumberToDial(const std::string& LocalAreaCode, const std::string& LocalPrefixes,
                         const std::string& DialSecurityCode, bool AllPrefixesLocal,
                         bool TenDigitDialing, std::string& NumToDial);

}  // namespace kivo::faxclient

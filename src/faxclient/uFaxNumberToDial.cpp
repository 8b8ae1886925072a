#include "faxclient/uFaxNumberToDial.h"

#include <algorithm>

#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/AsciiText.h"

namespace kivo::faxclient {

using namespace kivo::foundation;
namespace {

bool AllDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsDialableText(std::string_view Text) {
  return !platform::HasControlByte(Text);
}

bool ProcessNumberToDial(const std::string& LocalAreaCode, const std::string& LocalPrefixes,
                         const std::string& DialSecurityCode, bool AllPrefixesLocal,
                         bool TenDigitDialing, std::string& NumToDial) {
  KIVOLog().SendValue("NumToDial passed in", NumToDial);
  if (LocalAreaCode.empty()) {
    // Taken as it stands: the line dials it as the practice stored it (dial modifiers, letters of
    // vanity numbers); only what the fax service's records cannot hold is refused.
    if (!IsDialableText(NumToDial)) return false;
    KIVOLog().SendValue("NumToDial successfully processed", NumToDial);
    return true;
  }
  std::string country, areaCode, prefix, number;
  if (!KIVOLib::ParsePhoneNum(NumToDial, country, areaCode, prefix, number)) return false;
  // The split keeps every character outside its separator ranges (a tab, "~", a non-ASCII
  // letter) as if it were a digit, and trims blanks and control characters off the parts.
  if (!AllDigits(country) || !AllDigits(areaCode) || !AllDigits(prefix) || !AllDigits(number) ||
      country.size() > 1 || (areaCode.size() != 0 && areaCode.size() != 3) || prefix.size() != 3 ||
      number.size() != 4)
    return false;
  if (country.empty()) country = '1';
  if (areaCode.empty()) areaCode = LocalAreaCode;
  const bool longForm = areaCode != LocalAreaCode || AllPrefixesLocal ||
                        LocalPrefixes.find(prefix) == std::string::npos;
  if (longForm) {
    if (!IsDialableText(DialSecurityCode)) return false;
    NumToDial = country + areaCode + prefix + number + DialSecurityCode;
  } else if (TenDigitDialing) {
    NumToDial = areaCode + prefix + number;
  } else {
    NumToDial = prefix + number;
  }
  KIVOLog().SendValue("NumToDial successfully processed", NumToDial);
  return true;
}

}  // namespace kivo::faxclient

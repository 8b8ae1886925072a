// Phone numbers, typed times and phrases from arbitrary text: no crash, no overrun, no hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/uKIVOLib.h"

using namespace kivo;
using namespace kivo::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string country, area, prefix, number;
  if (KIVOLib::ParsePhoneNum(text, country, area, prefix, number) &&
      KIVOLib::ToUTF16(country + area + prefix + number).size() > 11)
    std::abort();
  TDateTime result = 0;
  KIVOLib::ConvertStringToTime(text, 0.3, 0.7, result);
  KIVOLib::PhraseToWords(text);
  return 0;
}

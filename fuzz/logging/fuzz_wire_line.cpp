// The live viewer reads lines from the network: parse anything, and what parses survives
// being written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/uKIVOLogRecord.h"

using namespace kivo;
using namespace kivo::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // Input that does not parse is accepted without a check; only a parsed line must survive the
  // round trip.
  const auto w = kivo::foundation::ParseWireLine(line);
  if (!w) return 0;
  // Copies the parsed fields into a record, so the writer sees exactly what the parser produced.
  TKIVOLogRecord r;
  r.Type = w->Type;
  r.Category = w->Category;
  r.CategoryColor = w->CategoryColor;
  r.CategoryFontColor = w->CategoryFontColor;
  r.ThreadId = w->ThreadId;
  r.Depth = w->Depth;
  r.Text = w->Text;
  std::string again;
  kivo::foundation::AppendWireLine(r, again);
  again.pop_back();  // the '\n'
  const auto w2 = kivo::foundation::ParseWireLine(again);
  // Only the low 24 bits of the category colour must come back; for example, 0x12ABCDEF must read
  // back as 0xABCDEF. The font colour is not compared.
  if (!w2 || w2->Category != w->Category || w2->Text != w->Text || w2->Type != w->Type ||
      w2->ThreadId != w->ThreadId || w2->Depth != w->Depth ||
      w2->CategoryColor != (w->CategoryColor & 0xFFFFFF))
    std::abort();
  return 0;
}

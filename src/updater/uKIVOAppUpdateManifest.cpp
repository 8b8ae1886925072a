/*
 * Reads manifest XML with an expat parser that TManifestReader feeds in pieces. TParseData follows
 * the element depth: at depth 2 it chooses the section and at depth 3 the item. It collects
 * character data only inside a chosen item and commits the item at its end tag. Feed counts the
 * bytes across all pieces and refuses past kMaxManifestSize. Every refusal throws with expat's
 * line and column. ReadManifestText empties the data and feeds the whole text as one final piece.
 */
#include "updater/uKIVOAppUpdateManifest.h"

#include <expat.h>

#include "foundation/uKIVOAppUpdateInclude.h"
#include "platform/AsciiText.h"
#include "platform/Exception.h"

namespace kivo::updater {

using namespace kivo::foundation;
using namespace kivo::platform;
namespace {

const auto& kXML = AppUpdateConsts.Manifest.XML;

// The characters of the Windows code page 1252 at 0x80 to 0x9F (-1: no character); every other
// byte is the Latin-1 character of the same number.
constexpr int kCp1252High[32] = {0x20AC, -1,     0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, -1,     0x017D, -1,
                                 -1,     0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, -1,     0x017E, 0x0178};

// Expat knows UTF-8, UTF-16 and Latin-1 itself; the server also writes manifests that declare
// the Windows code page, which it takes through this table.
int XMLCALL UnknownEncoding(void*, const XML_Char* Name, XML_Encoding* Info) {
  // Any other unknown name makes expat stop with its unknown-encoding error, which Feed then
  // reports as a refusal.
  if (!SameIgnoringAsciiCase(Name, "windows-1252") && !SameIgnoringAsciiCase(Name, "cp1252"))
    return XML_STATUS_ERROR;
  // For example, byte 0x85 maps through kCp1252High[5] while 0x41 and 0xA0 map to themselves; to
  // expat a -1 entry marks a byte that may not occur.
  for (int b = 0; b < 256; ++b) Info->map[b] = b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b;
  // Every entry is a single byte, so expat needs no convert function, data or release.
  Info->data = nullptr;
  Info->convert = nullptr;
  Info->release = nullptr;
  return XML_STATUS_OK;
}

}  // namespace

void TManifestData::ClearAll() {
  DeleteFiles.clear();
  StopServices.clear();
  KillProcesses.clear();
  RestartProcesses.clear();
  RestartServices.clear();
}

std::vector<std::string> SplitCommaText(std::string_view Text) {
  std::vector<std::string> out;
  size_t p = 0;
  // NUL is never counted as a blank, so blank skipping stops at it.
  const auto blank = [&](size_t i) {
    return i < Text.size() && Text[i] != '\0' && static_cast<unsigned char>(Text[i]) <= ' ';
  };
  while (blank(p)) ++p;
  while (p < Text.size()) {
    std::string item;
    // A quoted item runs to its closing quote, blanks and commas included. With no closing quote
    // it takes the rest of the text.
    if (Text[p] == '"') {
      ++p;
      while (p < Text.size()) {
        if (Text[p] == '"') {
          // A doubled quote inside quotes gives one quote: `"b""c"` yields b"c.
          if (p + 1 < Text.size() && Text[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += Text[p++];
      }
    } else {
      // An unquoted item ends at the first blank or comma.
      const size_t start = p;
      while (p < Text.size() && static_cast<unsigned char>(Text[p]) > ' ' && Text[p] != ',') ++p;
      item.assign(Text.substr(start, p - start));
    }
    out.push_back(std::move(item));
    while (blank(p)) ++p;
    if (p < Text.size() && Text[p] == ',') {
      // A comma at the very end adds an empty last item. Tracing `a,"b""c",` gives a, b"c and an
      // empty item.
      if (p + 1 == Text.size()) out.emplace_back();
      // The comma and any blanks after it are skipped. A second comma right after is not a blank,
      // so "A,,B" reads an empty item between A and B.
      do ++p;
      while (blank(p));
    }
  }
  return out;
}

struct TManifestReader::TParseData {
  TManifestData& Data;
  XML_Parser Parser = nullptr;
  // The root element is depth 1, its sections are depth 2 and their items are depth 3.
  int Depth = 0;
  TManifestParseRootValue RootValue = TManifestParseRootValue::mrvNone;
  TManifestParseValue CurValue = TManifestParseValue::mvNone;
  std::string Text;  // the current item's text so far
  bool HasText = false;
  bool Doctype = false;
  std::size_t Fed = 0;

  explicit TParseData(TManifestData& d) : Data(d) {}

  void StartElement(std::string_view name) {
    ++Depth;
    // A section whose name is unknown sets mrvNone, so every item inside it is ignored.
    if (Depth == 2) {
      using R = TManifestParseRootValue;
      if (name == kXML.DeleteFiles.RootName)
        RootValue = R::mrvDeleteFiles;
      else if (name == kXML.KillProcesses.RootName)
        RootValue = R::mrvKillProcesses;
      else if (name == kXML.RestartProcesses.RootName)
        RootValue = R::mrvRestartProcesses;
      else if (name == kXML.RestartServices.RootName)
        RootValue = R::mrvRestartServices;
      else if (name == kXML.StopServices.RootName)
        RootValue = R::mrvStopServices;
      else
        RootValue = R::mrvNone;
    } else if (Depth == 3) {
      // Only the section's own item element counts; any other ends the section.
      using R = TManifestParseRootValue;
      using V = TManifestParseValue;
      // Each item starts with empty text, so nothing from an earlier item or from other elements
      // leaks in.
      Text.clear();
      HasText = false;
      if (RootValue == R::mrvDeleteFiles && name == kXML.DeleteFiles.FileName)
        CurValue = V::mvFileName;
      else if ((RootValue == R::mrvKillProcesses && name == kXML.KillProcesses.ProcName) ||
               (RootValue == R::mrvRestartProcesses && name == kXML.RestartProcesses.ProcName))
        CurValue = V::mvProcName;
      else if ((RootValue == R::mrvStopServices && name == kXML.StopServices.ServiceName) ||
               (RootValue == R::mrvRestartServices && name == kXML.RestartServices.ServiceName))
        CurValue = V::mvServiceName;
      else
        RootValue = R::mrvNone;
    }
  }

  void CharData(std::string_view piece) {
    // Text of an element nested in an item comes at depth 4 and is dropped:
    // <ProcName>a<x>b</x>c</ProcName> gives "ac".
    if (Depth != 3 || CurValue == TManifestParseValue::mvNone) return;
    Text.append(piece);
    HasText = true;
  }

  void TakeItem() {
    using R = TManifestParseRootValue;
    using V = TManifestParseValue;
    // An empty item such as <FileName/> adds nothing, but an item holding only blanks is added.
    if (!HasText) return;
    if (RootValue == R::mrvDeleteFiles && CurValue == V::mvFileName)
      Data.DeleteFiles.push_back(Text);
    else if (RootValue == R::mrvStopServices && CurValue == V::mvServiceName)
      Data.StopServices.push_back(Text);
    else if (RootValue == R::mrvKillProcesses && CurValue == V::mvProcName)
      Data.KillProcesses = SplitCommaText(Text);
    else if (RootValue == R::mrvRestartProcesses && CurValue == V::mvProcName)
      Data.RestartProcesses.push_back(Text);
    else if (RootValue == R::mrvRestartServices && CurValue == V::mvServiceName)
      Data.RestartServices.push_back(Text);
  }

  void EndElement() {
    // Depth here is still that of the element being closed, so it is lowered only after these
    // checks.
    if (Depth == 2) RootValue = TManifestParseRootValue::mrvNone;
    if (Depth == 3) {
      TakeItem();
      CurValue = TManifestParseValue::mvNone;
      Text.clear();
      HasText = false;
    }
    --Depth;
  }

  [[noreturn]] void Refuse(const std::string& reason) {
    // Expat counts columns from 0, hence the + 1; line numbers already start at 1.
    throw Exception("Manifest refused: " + reason + " at line " +
                    std::to_string(XML_GetCurrentLineNumber(Parser)) + ", column " +
                    std::to_string(XML_GetCurrentColumnNumber(Parser) + 1));
  }
};

TManifestReader::TManifestReader(TManifestData& Data)
    : FParseData(std::make_unique<TParseData>(Data)) {
  // No encoding is forced, so the document's own declaration decides, and unknown names go to
  // UnknownEncoding.
  FParseData->Parser = XML_ParserCreate(nullptr);
  if (!FParseData->Parser) throw Exception("Manifest refused: out of memory");
  XML_Parser p = FParseData->Parser;
  // Each handler reaches the TParseData through this user-data pointer.
  XML_SetUserData(p, FParseData.get());
  XML_SetUnknownEncodingHandler(p, UnknownEncoding, nullptr);
  XML_SetElementHandler(
      p,
      [](void* d, const XML_Char* name, const XML_Char**) {
        static_cast<TParseData*>(d)->StartElement(name);
      },
      [](void* d, const XML_Char*) { static_cast<TParseData*>(d)->EndElement(); });
  XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int len) {
    static_cast<TParseData*>(d)->CharData(std::string_view(s, static_cast<size_t>(len)));
  });
  // A document type could declare entities; a manifest never needs one.
  XML_SetStartDoctypeDeclHandler(
      p, [](void* d, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* data = static_cast<TParseData*>(d);
        // The flag lets Feed give this reason, because a stopped parser reports only an aborted
        // parse.
        data->Doctype = true;
        XML_StopParser(data->Parser, XML_FALSE);
      });
}

TManifestReader::~TManifestReader() {
  if (FParseData->Parser) XML_ParserFree(FParseData->Parser);
}

void TManifestReader::Feed(std::string_view Piece, bool IsFinal) {
  TParseData& d = *FParseData;
  // The count runs across all pieces and is checked before parsing. A piece that crosses the limit
  // is refused unparsed: 600 KiB followed by 500 KiB fails on the second. This also keeps each
  // size within int.
  d.Fed += Piece.size();
  if (d.Fed > kMaxManifestSize)
    d.Refuse("larger than " + std::to_string(kMaxManifestSize) + " bytes");
  if (XML_Parse(d.Parser, Piece.data(), static_cast<int>(Piece.size()), IsFinal ? 1 : 0) ==
      XML_STATUS_OK)
    return;
  // A DOCTYPE's reason wins over expat's generic stop error.
  if (d.Doctype) d.Refuse("a DOCTYPE is not allowed");
  d.Refuse(XML_ErrorString(XML_GetErrorCode(d.Parser)));
}

void ReadManifestText(std::string_view Text, TManifestData& Data) {
  // Items are only ever appended, so the data is emptied first. A refusal part-way leaves the
  // lists partly filled.
  Data.ClearAll();
  TManifestReader reader(Data);
  reader.Feed(Text, true);
}

}  // namespace kivo::updater

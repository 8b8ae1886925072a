#include "foundation/uKIVODataListXML.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "foundation/uKIVOLogger.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/SystemCall.h"

namespace kivo::foundation {

using namespace kivo::platform;

namespace {

// Comments, processing instructions and the declaration are kept so that a rewrite loses nothing;
// a lone whitespace text is kept so that a value of blanks reads back.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration |
                                   pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype |
                                   pugi::parse_ws_pcdata_single;

// The file's bytes; false when it does not exist. Any other failure to read it is an error: a
// settings file that exists but cannot be read must not pass for an absent one.
bool ReadFileBytes(const std::string& path, std::string& out) {
  const auto failure = [&path](int error) {
    return Exception(
        fmt::format("Cannot read settings file {}: {}", path, platform::ErrorText(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (const int error = platform::CallError(fd)) {
    if (error == ENOENT || error == ENOTDIR) return false;
    throw failure(error);
  }
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (const int error = platform::CallError(n)) {
      if (error == EINTR) continue;
      ::close(fd);
      throw failure(error);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The XML Name production, with every non-ASCII character taken as a name character.
bool IsValidElementName(std::string_view name) {
  if (name.empty()) return false;
  const auto start = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
  };
  if (!start(static_cast<unsigned char>(name.front()))) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

void CheckElementName(std::string_view name) {
  if (!IsValidElementName(name))
    throw Exception(fmt::format("Invalid XML element name '{}'", name));
}

// All text below the node: plain text and CDATA sections in document order. A value holding
// "]]>" is written as two CDATA sections and reads back whole.
void AppendText(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      out += child.value();
    else if (child.type() == pugi::node_element)
      AppendText(child, out);
  }
}

struct StringWriter final : pugi::xml_writer {
  std::string text;
  void write(const void* data, std::size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

}  // namespace

TKIVODataListXML::TKIVODataListXML(std::string_view AFileName,
                                   std::string_view ARootSettingsNodeName,
                                   std::string_view ADataListsNodeName,
                                   std::string_view AConfigName)
    : TKIVODataList(AConfigName),
      FFileName(AFileName),
      FRootSettingsNodeName(ARootSettingsNodeName),
      FDataListsNodeName(ADataListsNodeName) {
  SetStoreItemValsAsString(true);
  SetForceUppercaseConfigName(false);
}

std::string TKIVODataListXML::EncryptValue(const std::string&, const TKIVODataListItem&) {
  throw Exception("Abstract Error");
}

std::string TKIVODataListXML::DecryptValue(const std::string&, const TKIVODataListItem&) {
  throw Exception("Abstract Error");
}

std::unique_ptr<TKIVODataListItem> TKIVODataListXML::CreateItem(
    std::string_view AName, TKIVODataListItemDataType ADataType) {
  return NewStoreItem(AName, ADataType);
}

void TKIVODataListXML::ReadConfigFromStorage() {
  KIVO_TRACE("TKIVODataListXML.ReadConfigFromStorage");
  KIVO_ASSERT(!FRootSettingsNodeName.empty(), "No root settings node name specified!");
  KIVO_ASSERT(!FDataListsNodeName.empty(), "No datalists node name specified!");
  KIVOLog().SendValue("FileName", FFileName);
  KIVOLog().SendValue("ConfigName", ConfigName());
  ResetToDefaults();

  std::string bytes;
  if (!ReadFileBytes(FFileName, bytes)) return;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size(), kParseOptions);
  if (!parsed) {
    // What the parser rejects counts as absent: the list keeps its defaults.
    if (!IsBlank(bytes))
      KIVOLog().SendWarning(
          fmt::format("Settings file {} is not well-formed XML ({}); defaults used", FFileName,
                      parsed.description()));
    return;
  }
  const pugi::xml_node root = doc.child(FRootSettingsNodeName.c_str());
  if (!root) {
    KIVOLog().SendWarning(fmt::format("Settings file {} has no root element {}; defaults used",
                                      FFileName, FRootSettingsNodeName));
    return;
  }
  const pugi::xml_node list = root.child(FDataListsNodeName.c_str()).child(ConfigName().c_str());
  if (!list) return;

  for (pugi::xml_node node : list.children()) {
    switch (node.type()) {
      case pugi::node_element:
        break;
      case pugi::node_comment:
      case pugi::node_pi:
        continue;  // a note someone added by hand is no reason to lose the settings
      case pugi::node_pcdata:
        if (IsBlank(node.value())) continue;
        [[fallthrough]];
      default:
        throw Exception(fmt::format("Settings file {}: list {} holds text outside an item element",
                                    FFileName, ConfigName()));
    }
    std::string text;
    AppendText(node, text);
    for (auto& item : Items)
      if (item.ItemName == node.name()) item.SetValue(text);
  }
}

void TKIVODataListXML::WriteConfigToStorage() {
  WriteListsToStorage({this});
}

void TKIVODataListXML::CheckWritable() const {
  KIVO_ASSERT(!FRootSettingsNodeName.empty(), "No root settings node name specified!");
  KIVO_ASSERT(!FDataListsNodeName.empty(), "No datalist node name specified!");
  CheckElementName(FRootSettingsNodeName);
  CheckElementName(FDataListsNodeName);
  CheckElementName(ConfigName());
  for (const auto& item : Items) {
    CheckElementName(item.ItemName);
    if (item.DataType != idtInteger && item.DataType != idtString)
      throw Exception("Unhandled DataType on WriteConfigToStorage");
  }
}

void TKIVODataListXML::PutInto(pugi::xml_node lists) const {
  pugi::xml_node list = lists.child(ConfigName().c_str());
  if (list) {
    while (list.first_child()) list.remove_child(list.first_child());
  } else {
    list = lists.append_child(ConfigName().c_str());
  }
  for (const auto& item : Items) {
    pugi::xml_node element = list.append_child(item.ItemName.c_str());
    element.append_child(item.DataType == idtInteger ? pugi::node_pcdata : pugi::node_cdata)
        .set_value(item.Value().c_str());
  }
}

void TKIVODataListXML::WriteListsToStorage(const std::vector<TKIVODataListXML*>& Lists) {
  KIVO_TRACE("TKIVODataListXML.WriteConfigToStorage");
  if (Lists.empty()) return;
  const TKIVODataListXML& first = *Lists.front();
  std::string names;
  // Everything that can fail is checked before the file is touched.
  for (const TKIVODataListXML* list : Lists) {
    KIVO_ASSERT(list->FFileName == first.FFileName &&
                    list->FRootSettingsNodeName == first.FRootSettingsNodeName &&
                    list->FDataListsNodeName == first.FDataListsNodeName,
                "Lists written together must share file, root and lists element");
    list->CheckWritable();
    names += (names.empty() ? "" : ", ") + list->ConfigName();
  }
  const std::string& fileName = first.FFileName;
  const std::string& rootName = first.FRootSettingsNodeName;
  KIVOLog().SendValue("FileName", fileName);
  KIVOLog().SendValue("ConfigName", names);
  const auto refuse = [&](std::string_view why) {
    return Exception(
        fmt::format("Cannot write settings list {} to {}: {}; the file was left as it is", names,
                    fileName, why));
  };

  pugi::xml_document doc;
  std::string bytes;
  if (ReadFileBytes(fileName, bytes) && !IsBlank(bytes)) {
    const pugi::xml_parse_result parsed =
        doc.load_buffer(bytes.data(), bytes.size(), kParseOptions);
    // Replacing a damaged file by one holding only these lists would lose every other list. A
    // file without a root element is not well-formed either; only an empty file starts afresh.
    if (!parsed)
      throw refuse(fmt::format("it is not well-formed XML ({} at byte {})", parsed.description(),
                               parsed.offset));
  }
  if (!doc.first_child()) {
    const std::string fresh = "<?xml version=\"1.0\"?><" + rootName + "/>";
    doc.load_string(fresh.c_str(), kParseOptions);
  }
  // The file is written in UTF-8 whatever it was read in.
  if (pugi::xml_node decl = doc.first_child(); decl.type() == pugi::node_declaration)
    if (pugi::xml_attribute enc = decl.attribute("encoding")) enc.set_value("UTF-8");

  pugi::xml_node root = doc.child(rootName.c_str());
  if (!root) {
    if (const pugi::xml_node other = doc.document_element())
      throw refuse(fmt::format("its root element is {}, not {}", other.name(), rootName));
    root = doc.append_child(rootName.c_str());
  }
  pugi::xml_node lists = root.child(first.FDataListsNodeName.c_str());
  if (!lists) lists = root.append_child(first.FDataListsNodeName.c_str());
  for (const TKIVODataListXML* list : Lists) list->PutInto(lists);

  StringWriter out;
  doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  // The file holds secrets (the client password): owner only.
  platform::ReplaceFileContents(fileName, out.text, 0600);
}

}  // namespace kivo::foundation

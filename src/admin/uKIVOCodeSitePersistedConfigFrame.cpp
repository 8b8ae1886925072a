/*
 * Moves the live and file logging settings between a settings list and the frame's editable rows.
 * ConfigToUI fills the rows, EditRow changes one row and reports the change through the callback,
 * and UIToConfig writes the rows back. While ConfigToUI runs, FLoading is set so that no change is
 * reported. The port stays as typed text; a port that does not parse is saved as kDefaultPort.
 */
#include "admin/uKIVOCodeSitePersistedConfigFrame.h"

#include <charconv>

#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "platform/Exception.h"

namespace kivo::admin {

using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// A missing item throws an Exception naming the list and the item, instead of returning null.
const TKIVODataListItem& Item(const TKIVODataList& list, std::string_view name) {
  const TKIVODataListItem* item = list.LookUp(name);
  if (!item)
    throw Exception("The settings list " + list.ConfigName() + " has no item " + std::string(name));
  return *item;
}

// The non-const overload reuses the const lookup; casting away const is sound because the list
// passed in is not const.
TKIVODataListItem& Item(TKIVODataList& list, std::string_view name) {
  return const_cast<TKIVODataListItem&>(Item(static_cast<const TKIVODataList&>(list), name));
}

}  // namespace

// Both check rows start cleared until ConfigToUI fills them.
TfraKIVOCodeSitePersistedConfigFrame::TfraKIVOCodeSitePersistedConfigFrame() {
  KIVOInspectorLib::SetTextCheckRowValue(LiveLogEnable, false);
  KIVOInspectorLib::SetTextCheckRowValue(FileLogEnable, false);
}

void TfraKIVOCodeSitePersistedConfigFrame::SetCallback(
    IKIVOCodeSitePersistedConfigFrameCallback* Callback) {
  FCallback = Callback;
}

void TfraKIVOCodeSitePersistedConfigFrame::ConfigToUI(const TKIVODataList* DataList) {
  KIVO_ASSERT(DataList != nullptr, "uKIVOCodeSitePersistedConfigFrame: DataList is nil");
  const auto names = KIVOCodeSitePersistedConfig::Consts();
  CodeSiteConfig config;
  config.LiveLog = Item(*DataList, names.LiveLog).AsBoolean();
  config.FileLog = Item(*DataList, names.FileLog).AsBoolean();
  config.FileLogFilename = Item(*DataList, names.FileLogFileName).AsString();
  config.Host = Item(*DataList, names.TCPHost).AsString();
  config.Port = Item(*DataList, names.TCPPort).AsInteger();
  ConfigToUI(config);
}

// The guard clears FLoading on every exit, exceptions included; insOptionsEditChange reports
// nothing while FLoading is set.
void TfraKIVOCodeSitePersistedConfigFrame::ConfigToUI(const CodeSiteConfig& Config) {
  struct TLoadingGuard {
    bool& flag;
    explicit TLoadingGuard(bool& f) : flag(f) { flag = true; }
    ~TLoadingGuard() { flag = false; }
  } guard(FLoading);
  KIVOInspectorLib::SetTextCheckRowValue(LiveLogEnable, Config.LiveLog);
  KIVOInspectorLib::SetTextCheckRowValue(FileLogEnable, Config.FileLog);
  FFileLogFilename = Config.FileLogFilename;
  FHost = Config.Host;
  // A stored port outside 1..65535 is shown as it is; ValidateUI refuses it, nothing clamps it.
  FPort = std::to_string(Config.Port);
  // OnRowsLoaded runs while FLoading is still set.
  if (OnRowsLoaded) OnRowsLoaded();
}

void TfraKIVOCodeSitePersistedConfigFrame::UIToConfig(TKIVODataList* DataList) const {
  KIVO_ASSERT(DataList != nullptr, "uKIVOCodeSitePersistedConfigFrame: DataList is nil");
  const auto names = KIVOCodeSitePersistedConfig::Consts();
  CodeSiteConfig config;
  UIToConfig(config);
  Item(*DataList, names.LiveLog).SetAsBoolean(config.LiveLog);
  Item(*DataList, names.FileLog).SetAsBoolean(config.FileLog);
  Item(*DataList, names.FileLogFileName).SetAsString(config.FileLogFilename);
  Item(*DataList, names.TCPHost).SetAsString(config.Host);
  Item(*DataList, names.TCPPort).SetAsInteger(config.Port);
}

void TfraKIVOCodeSitePersistedConfigFrame::UIToConfig(CodeSiteConfig& Config) const {
  Config.LiveLog = KIVOInspectorLib::GetTextCheckRowValue(LiveLogEnable);
  Config.FileLog = KIVOInspectorLib::GetTextCheckRowValue(FileLogEnable);
  Config.FileLogFilename = FFileLogFilename;
  Config.Host = FHost;
  // Text that does not parse becomes kDefaultPort. ValidateUI refuses it unless it is empty, so an
  // empty port is saved as the default.
  Config.Port = PortFromText(FPort).value_or(kDefaultPort);
}

// from_chars must use up the whole text: "8090" gives 8090, while " 8090" and "8090a" fail, and a
// value outside kPortMin to kPortMax is refused.
std::optional<int> TfraKIVOCodeSitePersistedConfigFrame::PortFromText(const std::string& Text) {
  int value = 0;
  const char* end = Text.data() + Text.size();
  const auto [ptr, ec] = std::from_chars(Text.data(), end, value);
  if (Text.empty() || ec != std::errc() || ptr != end || value < kPortMin || value > kPortMax)
    return std::nullopt;
  return value;
}

std::string TfraKIVOCodeSitePersistedConfigFrame::ValidateUI() const {
  // An empty port passes validation.
  if (FPort.empty() || PortFromText(FPort)) return {};
  return "The live logging port must be a number from 1 to 65535.";
}

// The const_cast is sound because Row only selects a field and changes nothing.
const std::string& TfraKIVOCodeSitePersistedConfigFrame::RowText(TCodeSiteRow Which) const {
  return const_cast<TfraKIVOCodeSitePersistedConfigFrame*>(this)->Row(Which);
}

// FileLogFilename, and any value not listed, falls through to the file name row.
std::string& TfraKIVOCodeSitePersistedConfigFrame::Row(TCodeSiteRow Which) {
  switch (Which) {
    case TCodeSiteRow::TCPHost:
      return FHost;
    case TCodeSiteRow::TCPPort:
      return FPort;
    case TCodeSiteRow::LiveLogEnable:
      return LiveLogEnable.Text;
    case TCodeSiteRow::FileLogEnable:
      return FileLogEnable.Text;
    case TCodeSiteRow::FileLogFilename:
      break;
  }
  return FFileLogFilename;
}

void TfraKIVOCodeSitePersistedConfigFrame::EditRow(TCodeSiteRow Which, const std::string& Text) {
  std::string& row = Row(Which);
  // Setting a row to its current text reports no change.
  if (row == Text) return;
  row = Text;
  insOptionsEditChange();
}

// A null callback is allowed; changes are then not reported.
void TfraKIVOCodeSitePersistedConfigFrame::insOptionsEditChange() {
  if (!FLoading && FCallback) FCallback->ConfigModified();
}

}  // namespace kivo::admin

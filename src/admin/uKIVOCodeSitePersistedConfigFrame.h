#pragma once
// The logging settings frame: shows and edits the five items of a program's "Logging" list (live
// viewer host and port, live logging on/off, log file on/off, log file path) as rows of a
// two-column grid, and tells its owner of every edit by the user. Filling the rows from the
// settings is not an edit.
//
// This is the frame's logic; the grid itself is a widget over it (src/admin/ui). The widget
// shows RowText and hands every edit to EditRow.
#include <functional>
#include <optional>
#include <string>

#include "admin/uKIVOInspectorLib.h"
#include "foundation/uKIVODataList.h"

namespace kivo::admin {

// The frame's in-memory form of the settings.
struct CodeSiteConfig {
  bool LiveLog = false;
  bool FileLog = false;
  std::string FileLogFilename;
  std::string Host;
  int Port = 3434;
};

class IKIVOCodeSitePersistedConfigFrameCallback {
 public:
  virtual ~IKIVOCodeSitePersistedConfigFrameCallback() = default;
  virtual void ConfigModified() = 0;
};

// The editable rows, in tree order below their categories "Dispatcher Host" (Host, Port), "Live
// Logging" (Enable) and "File Logging" (Enable, Log File Path).
enum class TCodeSiteRow { TCPHost, TCPPort, LiveLogEnable, FileLogEnable, FileLogFilename };

class TfraKIVOCodeSitePersistedConfigFrame {
 public:
  static constexpr int kPortMin = 1;
  static constexpr int kPortMax = 65535;
  // The port an empty row stands for.
  static constexpr int kDefaultPort = 3434;

  TfraKIVOCodeSitePersistedConfigFrame();

  // Borrowed; may be null. Must outlive the frame or be reset.
  void SetCallback(IKIVOCodeSitePersistedConfigFrameCallback* Callback);

  // Fill the rows. A missing list is a programming error.
  void ConfigToUI(const foundation::TKIVODataList* DataList);
  void ConfigToUI(const CodeSiteConfig& Config);
  // Read the rows back. The list is not stored here; its owner writes it. A missing list is a
  // programming error. Call ValidateUI first: a port row that is not a valid port is read as
  // the default port.
  void UIToConfig(foundation::TKIVODataList* DataList) const;
  void UIToConfig(CodeSiteConfig& Config) const;

  // Empty when the rows can be stored; otherwise the message that tells what to correct. The
  // port row must hold a whole number from 1 to 65535, or nothing (which stands for 3434).
  std::string ValidateUI() const;
  // The port a row text stands for, or nothing when it is not a valid port.
  static std::optional<int> PortFromText(const std::string& Text);

  // The text a row shows.
  const std::string& RowText(TCodeSiteRow Row) const;
  // An edit by the user: the row takes the text and the grid's edit-change event follows.
  void EditRow(TCodeSiteRow Row, const std::string& Text);
  // The grid's edit-change event: tells the owner unless the frame is filling the rows itself.
  void insOptionsEditChange();

  // True while the frame fills the rows itself.
  bool Loading() const { return FLoading; }
  // Run after the rows were filled from settings (the widget refreshes and focuses "Host").
  std::function<void()> OnRowsLoaded;

  TTextCheckRow LiveLogEnable;
  TTextCheckRow FileLogEnable;

 private:
  std::string& Row(TCodeSiteRow Row);

  IKIVOCodeSitePersistedConfigFrameCallback* FCallback = nullptr;
  bool FLoading = false;
  std::string FHost;
  std::string FPort;
  std::string FFileLogFilename;
};

}  // namespace kivo::admin

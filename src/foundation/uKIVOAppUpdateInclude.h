/*
 * Gathers every name that application updates use into one constexpr value, AppUpdateConsts, built
 * from nested aggregates. It holds the client's staging folder, the server's updates folder and
 * what's-new file, and the manifest file name. It also holds the element and attribute names of
 * each manifest section. Each section struct pairs a RootName, the section's element, with the
 * names of its child items, and the update-file sections add Version and Timestamp names.
 */
#pragma once
// Names of application updates: the staging folder, the manifest file and its element and
// attribute names. Immutable; read the fields of AppUpdateConsts.
#include <cstdint>
#include <string_view>

namespace kivo::foundation {

struct TAppUpdateConstsClient {
  std::string_view TempUpdDirName;  // staging folder below the program folder
};

// Server-side names; no program of the system reads them.
struct TAppUpdateConstsServer {
  std::string_view UpdatesDir;
  std::string_view WhatsNewFile;
};

struct TManifestXMLUpdaterUpdateFileAttributes {
  std::string_view FileName;
};

struct TManifestXMLUpdaterUpdateFile {
  std::string_view RootName;
  TManifestXMLUpdaterUpdateFileAttributes Attributes;
  std::string_view Version;
  std::string_view Timestamp;
};

struct TManifestXMLUpdater {
  std::string_view RootName;
  TManifestXMLUpdaterUpdateFile UpdateFile;
};

struct TManifestXMLUpdateFilesUpdateFileAttrs {
  std::string_view FileName;
};

// Has the same members as TManifestXMLUpdaterUpdateFile but is a distinct type; the UpdateFiles
// section uses this one and the Updater section uses the other.
struct TManifestXMLUpdateFilesUpdateFile {
  std::string_view RootName;
  TManifestXMLUpdateFilesUpdateFileAttrs Attributes;
  std::string_view Version;
  std::string_view Timestamp;
};

struct TManifestXMLUpdateFiles {
  std::string_view RootName;
  TManifestXMLUpdateFilesUpdateFile UpdateFile;
};

struct TManifestXMLDeleteFiles {
  std::string_view RootName;
  std::string_view FileName;
};

struct TManifestXMLStopServices {
  std::string_view RootName;
  std::string_view ServiceName;
};

struct TManifestXMLKillProcesses {
  std::string_view RootName;
  std::string_view ProcName;
};

struct TManifestXMLRestartProcesses {
  std::string_view RootName;
  std::string_view ProcName;
};

struct TManifestXMLRestartServices {
  std::string_view RootName;
  std::string_view ServiceName;
};

// VersionVal is the only field that is not a name. It is 1 in AppUpdateConsts and sits beside the
// name of the Version attribute.
struct TManifestXMLManifestData {
  std::string_view XMLRoot;  // the XML declaration
  std::string_view RootName;
  std::string_view Version;
  std::int32_t VersionVal;
  std::string_view AppVersion;
  TManifestXMLUpdater Updater;
  TManifestXMLUpdateFiles UpdateFiles;
  TManifestXMLDeleteFiles DeleteFiles;
  TManifestXMLStopServices StopServices;
  TManifestXMLKillProcesses KillProcesses;
  TManifestXMLRestartProcesses RestartProcesses;
  TManifestXMLRestartServices RestartServices;
};

struct TAppUpdateConstsManifest {
  std::string_view FileName;
  TManifestXMLManifestData XML;
};

struct TAppUpdateConsts {
  TAppUpdateConstsClient Client;
  TAppUpdateConstsServer Server;
  TAppUpdateConstsManifest Manifest;
};

// The braces fill each struct's fields in declaration order. Nearly every field is a string_view,
// so reordering or inserting a field in any struct above still compiles but moves names into the
// wrong members. The initializer must change along with the structs.
inline constexpr TAppUpdateConsts AppUpdateConsts{
    {"$APPUPDATE$"},
    {"UPDATES", "whatsnew.xml"},
    {"manifest.xml",
     {
         "<?xml version=\"1.0\"?>",
         "ManifestData",
         "Version",
         1,
         "AppVersion",
         {"Updater", {"UpdateFile", {"FileName"}, "Version", "Timestamp"}},
         {"UpdateFiles", {"UpdateFile", {"FileName"}, "Version", "Timestamp"}},
         {"DeleteFiles", "FileName"},
         {"StopServices", "ServiceName"},
         {"KillProcesses", "ProcName"},
         {"RestartProcesses", "ProcName"},
         {"RestartServices", "ServiceName"},
     }},
};

}  // namespace kivo::foundation

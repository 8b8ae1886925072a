#pragma once
// The process-wide maker of unique temporary files.
#include <mutex>
#include <string>

namespace kivo::foundation {

class TKIVOTempFileLib {
 public:
  // DefaultTempPath starts as the user's temporary folder (KIVOLib::TempDirectory).
  TKIVOTempFileLib();

  std::string DefaultTempPath() const;
  // Stores the folder with a trailing "/" added when missing.
  void SetDefaultTempPath(const std::string& Value);

  // A new empty file in DefaultTempPath, named "tmp", four hexadecimal digits and ".TMP". The
  // file is created as it is named (O_EXCL, mode 0600), so the name is unique across threads
  // and processes. The caller owns the file and deletes it. Fails with "Dir is cannot be blank"
  // for an empty folder and with the operating-system error when no file can be made.
  std::string MakeTempFile();
  // The same in Dir.
  std::string MaketempFileInSpecificDir(const std::string& Dir);

  // Removes from Dir the files that a killed process of this program left: the names
  // MakeTempFile gives ("tmp", four hexadecimal digits, ".TMP") and those of a copy being written
  // beside one (such a name + "." and six letters or digits, with or without a leading "."; or
  // the fax spool's copy into one, "." + such a name + "." + 16 lowercase hexadecimal digits +
  // ".tmp").
  // Nothing else is touched, no link is followed, no folder is entered. Answers how many were
  // removed: none from a folder that does not exist; a folder that cannot be opened or listed
  // raises ESystemCallFailed and nothing is removed.
  static int RemoveOwnFiles(const std::string& Dir);
  // Whether a file name is one that RemoveOwnFiles removes.
  static bool IsOwnName(const std::string& Name);

 private:
  mutable std::mutex FMutex;
  std::string FDefaultTempPath;
};

// The one instance of the process, created on first use and never freed by callers.
TKIVOTempFileLib& KIVOTempFileLib();

}  // namespace kivo::foundation

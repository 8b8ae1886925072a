#pragma once
// KIVOLib: the stateless helpers every program uses (program folder and command line, files,
// folders and streams, system information, text, GUID text, dates, names and addresses, phone
// numbers and checks).
//
// Text is UTF-8 in memory; "characters" are UTF-16 code units, as the helpers were defined on
// UTF-16 text (a length or a character code means the same as there). "8-bit text" is
// Windows-1252 (UTF8ToAnsi / AnsiToUTF8). Folder results end with the path delimiter "/".
// Date-time values are days since 1899-12-30 with the time as the fraction.
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/MemoryStream.h"

namespace kivo::foundation {

using TDateTime = double;

struct TKIVOLibMemoryStatusResult {
  int Free = 0;   // available physical memory in MiB
  int Total = 0;  // total physical memory in MiB
};

struct TGUID {
  std::uint32_t D1 = 0;
  std::uint16_t D2 = 0;
  std::uint16_t D3 = 0;
  std::uint8_t D4[8] = {};
  bool operator==(const TGUID&) const = default;
};

// A value that may be Null (std::monostate), for VarToInt.
using TKIVOVariant = std::variant<std::monostate, std::int64_t, double, std::string>;

class KIVOLib {
 public:
  KIVOLib() = delete;

  // --- Program and command line ------------------------------------------------------------
  // The folder of the running program file (/proc/self/exe), with a trailing "/".
  static std::string AppDirectory();
  // The command-line parameters after the program name (from /proc/self/cmdline).
  static std::vector<std::string> ParamList();
  // All parameters, each after one blank; a parameter holding a blank is put in double quotes.
  static std::string AppParamStr();
  static std::string AppParamStr(const std::vector<std::string>& Params);
  // 1-based index of the first parameter that is the switch: its first character dropped (and,
  // when Chars is not empty, found in Chars), the rest equal to Switch (ASCII case ignored when
  // IgnoreCase). -1 when none.
  static int ParamPos(const std::string& Switch, std::string_view Chars, bool IgnoreCase);
  static int ParamPos(const std::string& Switch, std::string_view Chars, bool IgnoreCase,
                      const std::vector<std::string>& Params);
  // The parameter after the switch; empty when the switch is missing or is the last parameter.
  static std::string ParamVal(const std::string& Switch, std::string_view Chars, bool IgnoreCase);
  static std::string ParamVal(const std::string& Switch, std::string_view Chars, bool IgnoreCase,
                              const std::vector<std::string>& Params);
  // The full path of a module loaded with LoadDLL; the program's own path for nullptr.
  static std::string GetModuleFileName(void* Inst);
  // The address of an exported routine; nullptr when missing, or failure
  // "Could not find class procedure: " + ProcName when FailIfNoExist.
  static void* GetProcAddr(void* hModule, const std::string& ProcName, bool FailIfNoExist);
  // Loads a shared library (dlopen); Package loads the same way. Without a handle and with
  // FailIfNotExist, fails with "Could not load <name>". Answers whether a handle was obtained.
  static bool LoadDLL(void*& DLLHandle, const std::string& DLLName, bool FailIfNotExist,
                      bool Package);

  // --- System ------------------------------------------------------------------------------
  // The host name cut to 15 characters; empty when the system refuses.
  static std::string ComputerName();
  // The temporary folder from the environment (TMPDIR, else /tmp), with a trailing "/".
  static std::string TempDirectory();
  // Whether this is a 32-bit process on a 64-bit kernel.
  static bool IsWow64();
  // Available (MemAvailable) and total physical memory, each rounded to the nearest MiB.
  static TKIVOLibMemoryStatusResult MemoryStatus();
  // Time since the system started, in days counted in whole seconds.
  static TDateTime SystemUpTime();
  // Free bytes (for an unprivileged user) and size of the file system holding Path (the current
  // folder for an empty path); -1 when the path does not exist.
  static std::int64_t DiskFree(const std::string& Path);
  static std::int64_t DiskSize(const std::string& Path);
  // Creates and deletes a subkey named by a new dash-free GUID under "\Software\" of
  // HKEY_LOCAL_MACHINE in the registry stand-in; False on any error.
  static bool HasRegistryWriteAccess();
  // Always throws Exception: ExtraErrMsg, a line break, "GetLastError returned: " and the error
  // number, a line break, "FormatMessage returned: " and the system's text for it (errno and
  // platform::ErrorText; at most 255 characters of text). A view, so that taking the text
  // cannot change the errno read beside it.
  [[noreturn]] static void RaiseLastOSError(std::string_view ExtraErrMsg, int ErrorCode = errno);

  // --- Files and folders -------------------------------------------------------------------
  static std::string IncludeTrailingPathDelimiter(const std::string& Path);
  // Copies all bytes into ToFile (through a temporary file in its folder and a rename, so a
  // reader never sees half a file and a running program's file can be replaced); the target
  // keeps its mode, a new target gets the source's. With KeepOrigFileDate the target gets the
  // source's modification time. Fails with the file system's error text.
  static void CopyFile(const std::string& FromFile, const std::string& ToFile,
                       bool KeepOrigFileDate);
  // CopyFile of every file (not folder) of SrcDir matching FileMask into DestDir, keeping dates.
  static void CopyFiles(const std::string& FileMask, const std::string& SrcDir,
                        const std::string& DestDir);
  // Empties FileList, then adds for each pattern in order the bare names of the files (not
  // folders) of Directory that match it, in name order, skipping names already listed (ignoring
  // case). Patterns are file masks: "*" and "?", ASCII case ignored, "*.*" matches every name.
  // A folder that does not exist holds no files; one that cannot be listed (any other error)
  // raises ESystemCallFailed, here and in CopyFiles and FileSize.
  static void FilesInDirectory(std::vector<std::string>& FileList, const std::string& Directory,
                               const std::string& SearchSpec);
  static void FilesInDirectory(std::vector<std::string>& FileList, const std::string& Directory,
                               const std::vector<std::string>& SearchSpecs);
  // Size of the first entry matching the name (a file mask in its last part); -1 when none.
  static std::int64_t FileSize(const std::string& FileName);
  // Last modification time in local time; FollowLink uses a symbolic link's target. 0 for a
  // name that does not exist.
  static TDateTime FileDateTime(const std::string& Filename, bool FollowLink);
  // False for a missing file; otherwise whether any process (this one included) has the file
  // open or runs it, found through /proc/<pid>/fd, /proc/<pid>/exe and /proc/<pid>/maps. A
  // process that ends meanwhile (ENOENT, ESRCH), or that this user may not look into (EACCES,
  // EPERM: another user's when not run as root, a sandbox's supervisor even for root), is passed
  // over; /proc, or a process whose descriptors, program or mappings cannot be looked at for any
  // other reason (no descriptor left, an I/O error, no memory), raises ESystemCallFailed: that is
  // no proof that the file is not in use.
  static bool IsFileInUse(const std::string& FileName);
  // Deletes the folder with everything in it. Fails with "DirName cannot be blank"; False when
  // the folder does not exist or cannot be removed.
  static bool DeleteDir(const std::string& DirName);
  // False for an empty name or a missing file; otherwise deletes it (a symbolic link itself,
  // also one to a folder) and answers whether that worked.
  static bool DeleteFileIfExist(const std::string& Filename);
  // Deletes every file of the list; failures are ignored.
  static void DeleteFiles(const std::vector<std::string>& FileList);
  // The whole file read as 8-bit text.
  static std::string LoadFromFileToString(const std::string& FileName);
  // Creates or empties the file and writes the text as 8-bit text.
  static void SaveStringToFile(const std::string& SomeStr, const std::string& FileName);

  // --- Streams -----------------------------------------------------------------------------
  // The whole stream from position 0 read as 8-bit text.
  static std::string LoadFromStreamToString(platform::TMemoryStream& Stream);
  // The text as 8-bit text at the stream's position.
  static void SaveStringToStream(const std::string& SomeStr, platform::TMemoryStream& Stream);
  // The whole stream from position 0, one byte per character (raw bytes).
  static std::string StreamToStringA(platform::TMemoryStream& SomeStream);
  // The whole stream from position 0 as UTF-16LE text (size div 2 characters).
  static std::string StreamToStringW(platform::TMemoryStream& SomeStream);
  // One character per byte, each byte taken as 8-bit text.
  static std::string StreamToString(platform::TMemoryStream& SomeStream);
  // The bytes at the stream's position.
  static void StringToStream(std::string_view SomeStr, platform::TMemoryStream& Stream);
  // The text's UTF-16LE bytes at the stream's position.
  static void StringToStreamW(const std::string& SomeStr, platform::TMemoryStream& Stream);
  // Equal sizes and bytes (compared from position 0 in blocks of 4096 bytes).
  static bool AreStreamsEqual(platform::TMemoryStream& Stream1, platform::TMemoryStream& Stream2);

  // --- Text encodings ----------------------------------------------------------------------
  // UTF-8 to Windows-1252 (characters it lacks become "?") and back.
  static std::string UTF8ToAnsi(std::string_view Text);
  static std::string AnsiToUTF8(std::string_view Text);
  static std::u16string ToUTF16(std::string_view Text);
  static std::string FromUTF16(std::u16string_view Text);

  // --- Text --------------------------------------------------------------------------------
  // Empty once leading and trailing blanks and control characters are removed.
  static bool IsBlank(const std::string& SomeStr);
  static std::string IfBlank(const std::string& SomeStr, const std::string& StrIfBlank);
  template <class T>
  static T IfThen(bool Condition, const T& TrueVal, const T& FalseVal) {
    return Condition ? TrueVal : FalseVal;
  }
  static std::string IfThen(bool Condition, const char* TrueVal, const char* FalseVal) {
    return Condition ? TrueVal : FalseVal;
  }
  // SubStr occurs in Str; an empty SubStr never occurs.
  static bool InStr(const std::string& SubStr, const std::string& Str);
  // Every element occurs in Str; True for none.
  static bool InStr(const std::vector<std::string>& SubStrs, const std::string& Str);
  static bool StrIn(const std::string& Str, const std::vector<std::string>& Values);
  static std::string LeaveChars(const std::string& SomeStr, const std::string& Chars);
  static std::string RemoveChars(const std::string& SomeStr, const std::string& Chars);
  static bool HasInvalidChars(const std::string& SomeString, const std::string& ValidChars);
  static std::string ExpandAmpersand(const std::string& SomeStr);
  // Fails with "MinLen must be greater than 0" and "PadWith must be specified".
  static std::string PadMinimumLength(const std::string& SomeStr, int MinLen, char16_t PadWith);
  // Count CR LF pairs; fails with "Count should be 1 or greater".
  static std::string CRLF(int Count);
  static std::string RemoveTrailingCRLF(const std::string& SomeStr);
  static std::vector<std::string> PhraseToWords(const std::string& Phrase);
  static std::string HumanReadableNonPrintable(const std::string& SomeStr);
  // "1023 B", "1.50 kB", with the C locale's decimal point.
  static std::string HumanReadableByteCount(std::int64_t SizeInBytes);
  static bool MatchesPattern(const std::string& TestStr, const std::string& TestPattern,
                             bool CaseSensitive);
  // Four characters whose codes are the value's bytes, lowest first, and back.
  static std::string StoreIntInString(std::int32_t IntValue);
  static std::int32_t UnstoreIntInString(const std::string& StrValue);
  static std::string BoolToStr(bool Value);
  static bool StrToBool(const std::string& Value);
  static std::string BoolToYesNo(bool Value);
  // 0 for Null; a number rounded (half to even); a text that is not a whole number fails.
  static int VarToInt(const TKIVOVariant& SomeVar);
  static bool IsNumeric(char16_t Key);
  static bool IsValidNumber(char16_t Key, bool AllowPeriods, bool AllowMinus, bool AllowCommas);
  static bool Between(int aVal, int aLow, int aHigh);
  // Current / Total * 100 truncated; 0 for a Total of 0.
  static int CalcPercent(std::uint32_t Current, std::uint32_t Total);
  static std::string GetOrdinalSuffix(int ANumber);

  // --- GUID text ---------------------------------------------------------------------------
  static TGUID CreateGUID();
  static std::string CreateGUIDAsString(bool RemoveDashes);
  // Capital hexadecimal digits, no braces; 36 characters, or 32 without dashes.
  static std::string GUIDAsString(const TGUID& GUID, bool RemoveDashes);
  static std::string CleanGUIDString(const std::string& StrGUID, bool RemoveDashes);
  static TGUID EmptyGUID() { return {}; }
  static bool IsEmptyGUID(const TGUID& GUID) { return GUID == TGUID{}; }

  // --- Dates and ages ----------------------------------------------------------------------
  static TDateTime EncodeDate(int Year, int Month, int Day);
  static TDateTime EncodeTime(int Hour, int Minute, int Second, int MSec);
  static void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day);
  static TDateTime Now();
  static TDateTime DateTimeLow();   // 1850-01-01
  static TDateTime DateTimeHigh();  // 3000-01-01
  static int MinutesBetween(TDateTime ANow, TDateTime AThen);
  static int MonthsBetween(TDateTime ANow, TDateTime AThen);
  // Fails with "Invalid month" for a month outside 1 to 12.
  static int GetDaysInMonth(int SomeYear, int SomeMonth);
  static std::string CalcAgeString(TDateTime BirthDate, bool Short);
  static std::string CalcAgeStringOnDate(TDateTime BirthDate, TDateTime ADate, bool Short);
  // A time a user typed; without AM or PM the reading inside [StartTime, EndTime] is chosen.
  // False leaves ResultTime unchanged.
  static bool ConvertStringToTime(const std::string& InputStr, TDateTime StartTime,
                                  TDateTime EndTime, TDateTime& ResultTime);
  static bool IsTimeInWindow(TDateTime StartTime, TDateTime EndTime, TDateTime ATime);

  // --- Names and addresses -----------------------------------------------------------------
  static std::string BuildName(const std::string& FirstName, const std::string& MiddleName,
                               const std::string& LastName, const std::string& GoByName);
  static std::string BuildPrettyName(const std::string& NamePrefix, const std::string& FirstName,
                                     const std::string& MiddleName, const std::string& LastName,
                                     const std::string& NameSuffix);
  static std::string BuildPrettyName(const std::string& FirstName, const std::string& MiddleName,
                                     const std::string& LastName);
  static std::string BuildPrettyUserName(const std::string& UserName, const std::string& FirstName,
                                         const std::string& LastName);
  static std::string BuildCSZ(const std::string& City, const std::string& State,
                              const std::string& Zipcode);
  static std::string BuildSingleLineAddress(const std::string& Street, const std::string& Street2,
                                            const std::string& City, const std::string& State,
                                            const std::string& Zipcode);
  // Lines separated by "\n".
  static std::string BuildAddressWithLineFeeds(const std::string& Street,
                                               const std::string& Street2, const std::string& City,
                                               const std::string& State,
                                               const std::string& Zipcode);

  // --- Phone numbers and checks ------------------------------------------------------------
  // Splits a phone number of 7, 10 or 11 digits (separators, punctuation and letters dropped)
  // into country, area code, prefix and number; False with all four empty otherwise.
  static bool ParsePhoneNum(const std::string& PhoneNumber, std::string& Country,
                            std::string& AreaCode, std::string& Prefix, std::string& Number);
  // Fails with "LuhnChecksum: invalid input.  Param must contain only numeric characters."
  static bool LuhnChecksum(const std::string& Digits);
  static bool LuhnChecksum(int Digits);
  static bool LuhnChecksumNPI(const std::string& NPI);
};

}  // namespace kivo::foundation

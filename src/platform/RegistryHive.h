#pragma once
// One registry hive in memory and its text form: the ".reg" export format (a header line, then
// one "[HIVE\key\path]" section per key with "name"=data lines). The registry stand-in keeps each
// hive in one such file (Registry.h); a key exported on Windows (UTF-16LE with BOM) reads as it is.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace kivo::platform {

// A registry failure: a value of the wrong type, a key that cannot be created or written, a hive
// file that cannot be read or parsed. The message names the value, key or file and line.
class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

// Value types as the registry numbers them; other numbers occur in exported files (hex(N):) and
// are kept as they are.
enum class ValueType : std::uint32_t {
  None = 0,
  String = 1,
  ExpandString = 2,
  Binary = 3,
  DWord = 4,
  MultiString = 7,
  QWord = 11,
};

// A value holds its data exactly as the registry would: strings as UTF-16LE with a terminating
// NUL, 32-bit numbers as four bytes low byte first. That keeps every value of a dropped-in export
// intact through a rewrite, whatever its type.
struct Value {
  std::string name;  // "" is the key's default value ("@" in the file)
  ValueType type = ValueType::None;
  std::vector<std::uint8_t> data;
};

// Names of keys and values are matched ignoring the case of ASCII letters, as the registry does;
// a name keeps the case it was created with.
bool NamesEqual(std::string_view a, std::string_view b) noexcept;

class Key {
 public:
  explicit Key(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  Key* FindSubkey(std::string_view name) const;
  // The existing subkey of that name, or a new one. Subkeys are kept sorted by name ignoring
  // case, the order in which the registry lists them.
  Key& AddSubkey(std::string_view name);
  bool RemoveSubkey(std::string_view name);
  const std::vector<std::unique_ptr<Key>>& Subkeys() const { return subkeys_; }

  const Value* FindValue(std::string_view name) const;
  // Replaces the value of that name (keeping its place and the case of its name) or appends it.
  void SetValue(std::string_view name, ValueType type, std::vector<std::uint8_t> data);
  bool RemoveValue(std::string_view name);
  // Values in the order in which they were first set.
  const std::vector<Value>& Values() const { return values_; }

 private:
  std::string name_;
  std::vector<Value> values_;
  std::vector<std::unique_ptr<Key>> subkeys_;
};

// "\SOFTWARE\Quentar\" -> {"SOFTWARE", "Quentar"}: leading, trailing and doubled backslashes
// carry no meaning.
std::vector<std::string> SplitKeyPath(std::string_view path);

class Hive {
 public:
  // rootName is the hive's full name as it heads every section: "HKEY_LOCAL_MACHINE".
  explicit Hive(std::string rootName) : root_(std::move(rootName)) {}

  const std::string& RootName() const { return root_.Name(); }
  Key& Root() { return root_; }
  const Key& Root() const { return root_; }

  // The key at path below the root, or nullptr. An empty path is the root itself.
  Key* Find(const std::vector<std::string>& path);
  const Key* Find(const std::vector<std::string>& path) const;
  // The key at path, created with every missing parent. Fails on an invalid key name.
  Key& Create(const std::vector<std::string>& path);
  // Removes the key at path with everything below it; false when it does not exist or is the root.
  bool Remove(const std::vector<std::string>& path);

  // Reads the bytes of a ".reg" file: UTF-16LE with BOM, UTF-8 with or without BOM, and as a last
  // resort Windows-1252 (the 8-bit "REGEDIT4" form). Line ends CRLF or LF; hex data continued
  // over lines with "\"; ";" comment lines; "[-key]" and "name"=- deletions. Empty input is an
  // empty hive. Every section must belong to this hive. `source` names the file in errors.
  static Hive Parse(std::string_view bytes, std::string rootName, std::string_view source);

  // The ".reg" text of the whole hive in UTF-8 without BOM and LF line ends: the version 5 header,
  // then every key in tree order, parents before children, each section followed by a blank line.
  // Strings that a quoted line cannot hold (line breaks, NULs, invalid UTF-16) are written as
  // hex(1) bytes, so every value reads back exactly.
  std::string Serialize() const;

 private:
  Key root_;
};

// Text coding between the registry's UTF-16LE and the UTF-8 the programs use in memory. Invalid
// sequences become U+FFFD.
std::string Utf16LeToUtf8(const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> Utf8ToUtf16Le(std::string_view text);

// A string value's text: the UTF-16LE data up to the first NUL.
std::string DecodeStringData(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> EncodeStringData(std::string_view text);

}  // namespace kivo::platform

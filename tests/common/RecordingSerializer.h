/*
 * Every write and read override reduces to a log entry, so a test compares log with the sequence
 * of names it expects. The values written are dropped. Each read returns zero, an empty string, a
 * default variant, null, or the array it was passed, so the generated reading code runs without
 * real data.
 */
#pragma once
// A serializer that keeps the parent-first, declared order (as a named message format would) and
// records what the generated code hands it: class changes ("class <name>") and value names, an
// enumeration with its type and ordinal ("<name>:<type>=<ordinal>") when EnumValues is set. Reads
// are recorded the same way and answer empty values.
#include <string>
#include <string_view>
#include <vector>

#include "remoting/uROSerializer.h"

namespace kivo {

namespace testsupport {

class TRecordingSerializer : public remoting::TROSerializer {
 public:
  // One entry per call, in call order; tests read it or clear it directly.
  std::vector<std::string> log;
  // When off, an enumeration is logged like any other value. When on, only WriteEnumerated adds
  // the type and ordinal; ReadEnumerated always logs the name alone.
  bool EnumValues = false;

  // Always true; the log is checked against declared order.
  bool RecordStrictOrder() const override { return true; }
  void ChangeClass(const remoting::TROTypeInfo& c) override {
    log.push_back(std::string("class ") + c.Name);
  }
  // An exception class logs the same "class <name>" entry as any other class, so the log does not
  // tell the two apart.
  void ChangeExceptionClass(const remoting::TROExceptionInfo& c) override {
    log.push_back(std::string("class ") + c.Name);
  }
  // The common path for all values: it appends the name unchanged, so writing one name twice gives
  // two equal entries.
  void Note(std::string_view n) { log.emplace_back(n); }
  void WriteInteger(std::string_view n, std::int32_t) override { Note(n); }
  void WriteInt64(std::string_view n, std::int64_t) override { Note(n); }
  void WriteEnumerated(std::string_view n, const remoting::TROEnumInfo& t,
                       std::int32_t v) override {
    // For example, a value named Kind of an enumeration named TKind with ordinal 2 is logged as
    // "Kind:TKind=2".
    if (EnumValues)
      log.push_back(std::string(n) + ":" + t.Name + "=" + std::to_string(v));
    else
      Note(n);
  }
  void WriteDouble(std::string_view n, double) override { Note(n); }
  void WriteDateTime(std::string_view n, double) override { Note(n); }
  void WriteCurrency(std::string_view n, std::int64_t) override { Note(n); }
  void WriteAnsiString(std::string_view n, std::string_view) override { Note(n); }
  void WriteUTF8String(std::string_view n, std::string_view) override { Note(n); }
  void WriteUnicodeString(std::string_view n, std::string_view) override { Note(n); }
  void WriteVariant(std::string_view n, const remoting::TROVariant&) override { Note(n); }
  void WriteBinary(std::string_view n, const remoting::TROBinaryMemoryStream*) override { Note(n); }
  void WriteStruct(std::string_view n, const remoting::TROComplexType*,
                   const remoting::TROTypeInfo&) override {
    Note(n);
  }
  void WriteArray(std::string_view n, const remoting::TROArray*,
                  const remoting::TROTypeInfo&) override {
    Note(n);
  }
  // The comma operator records the name first and then yields the zero value.
  std::int32_t ReadInteger(std::string_view n) override { return Note(n), 0; }
  std::int64_t ReadInt64(std::string_view n) override { return Note(n), 0; }
  std::int32_t ReadEnumerated(std::string_view n, const remoting::TROEnumInfo&) override {
    return Note(n), 0;
  }
  double ReadDouble(std::string_view n) override { return Note(n), 0; }
  double ReadDateTime(std::string_view n) override { return Note(n), 0; }
  std::int64_t ReadCurrency(std::string_view n) override { return Note(n), 0; }
  std::string ReadAnsiString(std::string_view n) override { return Note(n), ""; }
  std::string ReadUTF8String(std::string_view n) override { return Note(n), ""; }
  std::string ReadUnicodeString(std::string_view n) override { return Note(n), ""; }
  remoting::TROVariant ReadVariant(std::string_view n) override {
    return Note(n), remoting::TROVariant();
  }
  std::unique_ptr<remoting::TROBinaryMemoryStream> ReadBinary(std::string_view n) override {
    // ReadBinary and ReadStruct give null instead of an object.
    return Note(n), nullptr;
  }
  std::unique_ptr<remoting::TROComplexType> ReadStruct(std::string_view n,
                                                       const remoting::TROTypeInfo&) override {
    return Note(n), nullptr;
  }
  std::unique_ptr<remoting::TROArray> ReadArray(std::string_view n, const remoting::TROTypeInfo&,
                                                std::unique_ptr<remoting::TROArray> c) override {
    // The array passed in is handed back untouched, with nothing read into it.
    return Note(n), std::move(c);
  }
};

}  // namespace testsupport

}  // namespace kivo

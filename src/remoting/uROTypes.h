#pragma once
// Base types of the remoting runtime that generated units build on: GUIDs, class information,
// the record base class TROComplexType, the owned byte stream TROBinaryMemoryStream, the variant
// value and the runtime's error classes.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace kivo::remoting {

class TROComplexType;
class TROSerializer;

// A 16-byte GUID in its binary (Windows) layout. Interface GUIDs key the proxy and writer
// registries; client IDs travel in the message header.
struct TROGuid {
  std::array<std::uint8_t, 16> Bytes{};

  static TROGuid NewGuid();  // random (version 4)
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
  std::string ToString() const;
  // Parses the form above, braces optional; nullopt when it is not a GUID.
  static std::optional<TROGuid> FromString(std::string_view text);
  bool IsEmpty() const;
  friend bool operator==(const TROGuid&, const TROGuid&) = default;
  friend auto operator<=>(const TROGuid&, const TROGuid&) = default;
};

// Failures while reading or writing a message body or envelope; the texts are the protocol's own.
class EROStreamError : public platform::Exception {
 public:
  using Exception::Exception;
};
// A record or array class whose name another class holds.
class EROClassRegistrationError : public platform::Exception {
 public:
  using Exception::Exception;
};
// An element operation of an array with a bad index.
class EROListError : public platform::Exception {
 public:
  using Exception::Exception;
};
// A cast to an interface that the object (proxy or event handler) does not implement.
class EROInterfaceNotSupported : public platform::Exception {
 public:
  EROInterfaceNotSupported() : platform::Exception("Interface not supported") {}
};

enum class TROTypeKind : std::uint8_t { Record, Array };

// What the runtime knows of a record or array class: its wire name, its parent (nullptr for a
// class directly on TROComplexType or TROArray) and how to make an empty instance. Generated
// classes define one constant-initialised instance each (`Info`).
struct TROTypeInfo {
  const char* Name;
  const TROTypeInfo* Parent;
  std::unique_ptr<TROComplexType> (*Create)();
  TROTypeKind Kind;

  // True for this class and its descendants.
  bool InheritsFrom(const TROTypeInfo& other) const {
    for (const TROTypeInfo* t = this; t; t = t->Parent)
      if (t == &other) return true;
    return false;
  }
};

template <class T>
std::unique_ptr<TROComplexType> TROCreateInstance() {
  return std::make_unique<T>();
}

// An enumeration's name and value names (Boolean is one with False and True).
struct TROEnumInfo {
  const char* Name;
  std::span<const char* const> Values;
};
const TROEnumInfo& TROBooleanInfo();

// A variant value: what the binary message can carry of one.
class TROVariant {
 public:
  enum class TKind : std::uint8_t {
    Empty,
    Null,
    Integer,
    Int64,
    Double,
    Currency,
    DateTime,
    Boolean,
    Text
  };

  TROVariant() = default;
  static TROVariant Null() { return TROVariant(TKind::Null); }
  static TROVariant FromInteger(std::int32_t v) { return TROVariant(TKind::Integer, v); }
  static TROVariant FromInt64(std::int64_t v) { return TROVariant(TKind::Int64, v); }
  static TROVariant FromCurrency(std::int64_t scaled) {
    return TROVariant(TKind::Currency, scaled);
  }
  static TROVariant FromDouble(double v) { return TROVariant(TKind::Double, 0, v); }
  static TROVariant FromDateTime(double v) { return TROVariant(TKind::DateTime, 0, v); }
  static TROVariant FromBoolean(bool v) { return TROVariant(TKind::Boolean, v ? 1 : 0); }
  static TROVariant FromText(std::string utf8) {
    TROVariant v(TKind::Text);
    v.text_ = std::move(utf8);
    return v;
  }

  TKind Kind() const { return kind_; }
  bool IsEmptyOrNull() const { return kind_ == TKind::Empty || kind_ == TKind::Null; }
  std::int64_t AsInt64() const { return int_; }  // Integer, Int64, Currency (scaled), Boolean
  double AsDouble() const { return double_; }    // Double, DateTime
  const std::string& AsText() const { return text_; }
  // The value as text, as a comparison "as text" sees it.
  std::string ToString() const;

  // Equality as variants: numbers by value across integer and floating kinds, text by bytes,
  // empty and null only to themselves.
  friend bool operator==(const TROVariant& a, const TROVariant& b);

 private:
  explicit TROVariant(TKind k, std::int64_t i = 0, double d = 0) : kind_(k), int_(i), double_(d) {}
  TKind kind_ = TKind::Empty;
  std::int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
};

// The owned in-memory byte stream that `Binary` values are. The bytes travel from the start of
// the stream whatever its position.
class TROBinaryMemoryStream {
 public:
  TROBinaryMemoryStream() = default;
  explicit TROBinaryMemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  TROBinaryMemoryStream(const void* data, std::size_t size);

  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  std::vector<std::uint8_t>& Bytes() { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }
  std::size_t Position() const { return position_; }
  void SetPosition(std::size_t p) { position_ = p; }
  void Assign(const TROBinaryMemoryStream& source) {
    bytes_ = source.bytes_;
    position_ = 0;
  }
  std::string AsString() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Base of every record (and, through TROArray, every array) of the generated units.
class TROComplexType {
 public:
  virtual ~TROComplexType() = default;
  TROComplexType() = default;
  TROComplexType(const TROComplexType&) = delete;
  TROComplexType& operator=(const TROComplexType&) = delete;

  virtual const TROTypeInfo& ClassType() const = 0;
  std::string_view ClassName() const { return ClassType().Name; }

  // Copies what Source holds of this class's fields. The base accepts any TROComplexType and
  // copies nothing; a source of an unrelated record class leaves the fields unchanged.
  virtual void Assign(const TROComplexType& Source) { (void)Source; }
  // A class without fields reads and writes nothing.
  virtual void ReadComplex(TROSerializer& Serializer) { (void)Serializer; }
  virtual void WriteComplex(TROSerializer& Serializer) const { (void)Serializer; }

  // The value of a scalar field by name (exact name), nullopt for an object field or no such
  // field; what an array's GetIndex compares.
  virtual std::optional<TROVariant> GetFieldValue(std::string_view Name) const {
    (void)Name;
    return std::nullopt;
  }
};

// A new object of the same class as Source, assigned from it.
std::unique_ptr<TROComplexType> TROClone(const TROComplexType& Source);

// Compares ASCII letters without regard to case (class, field and member names).
bool ROSameText(std::string_view a, std::string_view b);
bool ROTextLess(std::string_view a, std::string_view b);

}  // namespace kivo::remoting

// The body codec on values that need no generated class: scalars, text in its three encodings,
// Binary, Variant, and the reader's checks of counts and limits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "HexFixture.h"
#include "remoting/uROArray.h"
#include "remoting/uROBinSerializer.h"

using namespace kivo;
using namespace kivo::remoting;

namespace {

// A concrete array of integers with its own type record, so that ReadArray and ReadArrayAs have a
// class to build.
class TIntList final : public TROScalarArray<TROIntegerElement> {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
};
const TROTypeInfo TIntList::ClassInfo{"TIntList", nullptr, &TROCreateInstance<TIntList>,
                                      TROTypeKind::Array};

// Names are ignored on the wire; each value has a fixed width, and a Boolean takes four bytes like
// an Integer.
TEST(BinSerializer, ScalarsAreLittleEndianWithoutNamesOrTags) {
  TROBytes buf;
  TROBinaryWriter w(buf);
  w.WriteInteger("I", -2);
  w.WriteBoolean("B", true);
  w.WriteInt64("L", 0x0102030405060708);
  w.WriteCurrency("C", 12345678);  // 1234.5678
  w.WriteDateTime("D", 1.5);       // 1899-12-31 12:00
  EXPECT_EQ(ToHex(buf), ToHex(Fx("feffffff 01000000 0807060504030201 4e61bc0000000000"
                                 "000000000000f83f")));
  TROBinaryReader r(buf);
  EXPECT_EQ(r.ReadInteger("I"), -2);
  EXPECT_TRUE(r.ReadBoolean("B"));
  EXPECT_EQ(r.ReadInt64("L"), 0x0102030405060708);
  EXPECT_EQ(r.ReadCurrency("C"), 12345678);
  EXPECT_EQ(r.ReadDateTime("D"), 1.5);
  // Nothing remains after the five reads, so the writer added no padding or terminator.
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(BinSerializer, TextInItsThreeEncodings) {
  struct Case {
    const char* name;
    void (TROSerializer::*write)(std::string_view, std::string_view);
    std::string (TROSerializer::*read)(std::string_view);
    std::string utf8;
    const char* wire;
    std::string back;
  };
  // Member pointers let one loop drive all three encodings: ANSI maps UTF-8 to a single-byte code
  // page and writes '?' for what it lacks, UTF8 copies the bytes, and Unicode writes UTF-16 with
  // the count in code units, so A plus one emoji counts 1 + 2 = 3.
  const Case cases[] = {
      {"ansi ascii", &TROSerializer::WriteAnsiString, &TROSerializer::ReadAnsiString, "PC1",
       R"(03000000 "PC1")", "PC1"},
      {"ansi latin and euro", &TROSerializer::WriteAnsiString, &TROSerializer::ReadAnsiString,
       "M\xC3\xBCller \xE2\x82\xAC", R"(08000000 "M" fc "ller " 80)", "M\xC3\xBCller \xE2\x82\xAC"},
      {"ansi outside the code page", &TROSerializer::WriteAnsiString,
       &TROSerializer::ReadAnsiString, "\xE4\xB8\xAD", R"(01000000 "?")", "?"},
      {"ansi empty", &TROSerializer::WriteAnsiString, &TROSerializer::ReadAnsiString, "",
       "00000000", ""},
      {"utf8 bytes as they are", &TROSerializer::WriteUTF8String, &TROSerializer::ReadUTF8String,
       "\xC3\xBC", "02000000 c3bc", "\xC3\xBC"},
      {"unicode counts code units", &TROSerializer::WriteUnicodeString,
       &TROSerializer::ReadUnicodeString, "A\xF0\x9F\x98\x80", "03000000 4100 3dd8 00de",
       "A\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TROBytes buf;
    TROBinaryWriter w(buf);
    (w.*c.write)("S", c.utf8);
    EXPECT_EQ(ToHex(buf), ToHex(Fx(c.wire)));
    TROBinaryReader r(buf);
    // The text read back is UTF-8 again, except where the code page lost a character.
    EXPECT_EQ((r.*c.read)("S"), c.back);
  }
}

TEST(BinSerializer, ReadingOddText) {
  struct Case {
    const char* wire;
    std::string (TROSerializer::*read)(std::string_view);
    std::string expected;
  };
  // Text that cannot be read as it stands does not raise: a negative count reads as empty, and a
  // unit that cannot be decoded becomes the replacement character.
  const Case cases[] = {
      {"ffffffff", &TROSerializer::ReadAnsiString, ""},  // a negative count is empty text
      {"00000000", &TROSerializer::ReadUnicodeString, ""},
      {"01000000 00d8", &TROSerializer::ReadUnicodeString, "\xEF\xBF\xBD"},  // lone surrogate
      {"01000000 81", &TROSerializer::ReadAnsiString, "\xEF\xBF\xBD"},       // undefined byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const auto bytes = Fx(c.wire);
    TROBinaryReader r(bytes);
    EXPECT_EQ((r.*c.read)("S"), c.expected);
  }
}

TEST(BinSerializer, BinaryTravelsFromTheStartOfTheStream) {
  TROBinaryMemoryStream data("abc", 3);
  data.SetPosition(2);
  TROBytes buf;
  TROBinaryWriter w(buf);
  // WriteBinary writes the whole stream from its start, whatever its position, after a presence
  // byte and a count; a null stream writes the presence byte alone.
  w.WriteBinary("B", &data);
  w.WriteBinary("N", nullptr);
  EXPECT_EQ(ToHex(buf), ToHex(Fx(R"(01 03000000 "abc" 00)")));
  TROBinaryReader r(buf);
  auto back = r.ReadBinary("B");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AsString(), "abc");
  // The stream read back is positioned at its start, ready for reading.
  EXPECT_EQ(back->Position(), 0u);
  EXPECT_EQ(r.ReadBinary("N"), nullptr);
}

TEST(BinSerializer, VariantsCarryATypeCode) {
  struct Case {
    TROVariant value;
    const char* wire;
  };
  // Each variant begins with a four-byte type code; empty and null carry nothing more, and text
  // follows as a count and UTF-16 units.
  const Case cases[] = {
      {TROVariant(), "00000000"},
      {TROVariant::Null(), "01000000"},
      {TROVariant::FromInteger(7), "03000000 07000000"},
      {TROVariant::FromDouble(1.5), "05000000 000000000000f83f"},
      {TROVariant::FromCurrency(10000), "06000000 1027000000000000"},
      {TROVariant::FromDateTime(2.0), "07000000 0000000000000040"},
      {TROVariant::FromText("Hi"), "08000000 02000000 4800 6900"},
      {TROVariant::FromBoolean(true), "0b000000 01000000"},
      {TROVariant::FromInt64(-1), "14000000 ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    TROBytes buf;
    TROBinaryWriter w(buf);
    w.WriteVariant("V", c.value);
    EXPECT_EQ(ToHex(buf), ToHex(Fx(c.wire)));
    TROBinaryReader r(buf);
    const TROVariant back = r.ReadVariant("V");
    EXPECT_EQ(back.Kind(), c.value.Kind());
    // Both the kind and the value must survive the round trip.
    EXPECT_TRUE(back == c.value);
  }
  // Type code 9 is refused, with a message that has no read-error prefix.
  const auto bad = Fx("09000000");
  TROBinaryReader r(bad);
  EXPECT_THROW(
      {
        try {
          r.ReadVariant("V");
        } catch (const EROStreamError& e) {
          EXPECT_STREQ(e.what(), "Unsupported variant type 9");
          throw;
        }
      },
      EROStreamError);
}

// Every count is checked against the bytes left before anything is allocated.
TEST(BinSerializer, CountsBeyondTheDataAreRefused) {
  struct Case {
    const char* name;
    const char* wire;
    std::function<void(TROBinaryReader&)> read;
    const char* message;
  };
  // An array begins with a presence byte and a count; a count of 2 with one integer left, and a
  // negative count, are both refused as lengths.
  const Case cases[] = {
      {"ansi", R"(05000000 "abcd")", [](auto& r) { r.ReadAnsiString("S"); },
       "Stream read error: Invalid string length \"5\""},
      {"utf8 huge", "ffffff7f", [](auto& r) { r.ReadUTF8String("S"); },
       "Stream read error: Invalid string length \"2147483647\""},
      {"unicode units", "02000000 4100", [](auto& r) { r.ReadUnicodeString("S"); },
       "Stream read error: Invalid string length \"2\""},
      {"binary", "01 04000000 616263", [](auto& r) { r.ReadBinary("B"); },
       "Stream read error: Invalid string length \"4\""},
      {"integer array", "01 02000000 01000000",
       [](auto& r) { r.ReadArray("A", TIntList::ClassInfo, nullptr); },
       "Stream read error: Invalid array length \"2\""},
      {"negative array", "01 ffffffff",
       [](auto& r) { r.ReadArray("A", TIntList::ClassInfo, nullptr); },
       "Stream read error: Invalid array length \"-1\""},
      {"truncated integer", "0100", [](auto& r) { r.ReadInteger("I"); }, "Stream read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Fx(c.wire);
    TROBinaryReader r(bytes);
    try {
      c.read(r);
      ADD_FAILURE() << "no error";
    } catch (const EROStreamError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(BinSerializer, ArraysReuseTheObjectHandedIn) {
  // The fixture holds a present array of two integers, then a single 00 byte that is read as the
  // absent array "N".
  const auto bytes = Fx("01 02000000 05000000 06000000 00");
  TROBinaryReader r(bytes);
  auto current = std::make_unique<TIntList>();
  current->Add(99);
  TIntList* raw = current.get();
  // ReadArrayAs fills the object handed in instead of allocating one: the same pointer comes back,
  // and its earlier element 99 is gone.
  auto back = r.ReadArrayAs<TIntList>("A", std::move(current));
  EXPECT_EQ(back.get(), raw);
  ASSERT_EQ(back->Count(), 2);
  EXPECT_EQ(back->Items(0), 5);
  EXPECT_EQ(back->Items(1), 6);
  // Without an object handed in, an absent array reads as nullptr.
  EXPECT_EQ(r.ReadArrayAs<TIntList>("N"), nullptr);
}

}  // namespace

// Records and arrays of the generated units: field orders, derived classes, the reader's class
// checks and limits, Assign, record arrays.
#include <functional>

#include "UnitsFixture.h"
#include "common/RecordingSerializer.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

class Records : public UnitsTest {};

// Writes rec as one struct named "R" into a new buffer. A null rec gives the single absence byte,
// as the "none" case shows; otherwise the record's own class name is written even when only its
// parent is declared.
TROBytes Write(const TROComplexType* rec, const TROTypeInfo& declared) {
  TROBytes buf;
  TROBinaryWriter w(buf);
  w.WriteStruct("R", rec, declared);
  return buf;
}

TEST_F(Records, BinaryOrderIsByNameIgnoringCase) {
  TTestPerson person;
  person.SetNPIGroupNumber("N");
  person.SetNameSuffix("S");
  person.SetNamePrefix("P");
  TTestPatient patient;  // derived: all fields, inherited ones included, in one run
  patient.SetAge(9);
  patient.SetColour(TTestColour::tcBlue);
  patient.SetNamePrefix("P");
  TKIVOFaxProgress progress;
  progress.SetBytes(1);
  progress.SetFaxID("F");
  progress.SetPage(2);
  progress.SetSending(true);
  progress.SetStatusMsg("M");
  struct Case {
    const char* name;
    const TROComplexType* rec;
    const TROTypeInfo& declared;
    const char* wire;
  };
  // Ignoring case, "nameprefix" and "namesuffix" sort before "npigroupnumber" because 'a' comes
  // before 'p'. A case-sensitive order would put NPIGroupNumber first, since 'P' sorts before 'a'.
  const Case cases[] = {
      {"NamePrefix, NameSuffix, NPIGroupNumber", &person, TTestPerson::ClassInfo,
       R"(01 0b000000 "TTestPerson" 01000000 5000 01000000 5300 01000000 4e00)"},
      {"derived where the parent is declared", &patient, TTestPerson::ClassInfo,
       R"(01 0c000000 "TTestPatient"
          01 0c000000 "TTestAddress" 00000000 00000000   # Address (never touched): City, Street
          09000000                                       # Age
          02000000                                       # Colour
          01000000 5000 00000000 00000000                # NamePrefix, NameSuffix, NPIGroupNumber
       )"},
      {"Bytes, FaxID, InterestedUserIDs, Page, Sending, StatusMsg", &progress,
       TKIVOFaxProgress::ClassInfo,
       R"(01 10000000 "TKIVOFaxProgress" 01000000 01000000 "F" 01 00000000 02000000 01000000
          01000000 "M")"},
      {"none", nullptr, TTestPerson::ClassInfo, "00"},
  };
  // Each case writes the record, compares the bytes with the expected wire, reads them back as the
  // declared class and checks nothing is left over. It then writes the result again and expects
  // the same bytes, so writer and reader agree on the field order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TROBytes bytes = Write(c.rec, c.declared);
    EXPECT_EQ(ToHex(bytes), ToHex(Fx(c.wire)));
    TROBinaryReader r(bytes);
    auto back = r.ReadStruct("R", c.declared);
    EXPECT_EQ(r.Remaining(), 0u);
    // The "none" case is only the absence byte and must read back as null.
    if (!c.rec) {
      EXPECT_EQ(back, nullptr);
      continue;
    }
    ASSERT_TRUE(back);
    // In the derived case the stream names TTestPatient, so the reader builds that class although
    // TTestPerson was declared.
    EXPECT_EQ(&back->ClassType(), &c.rec->ClassType());  // arrives as its own class
    EXPECT_EQ(ToHex(Write(back.get(), c.declared)), ToHex(bytes));
  }
}

TEST_F(Records, NestedRecordArrayAndBinaryNeverTouchedArePresentAndEmpty) {
  TTestHolder holder;
  // An untouched holder still writes each nested value as present: the binary and the array as
  // empty, and the person as a record whose three fields are empty.
  EXPECT_EQ(ToHex(Write(&holder, TTestHolder::ClassInfo)), ToHex(Fx(R"(01 0b000000 "TTestHolder"
                        01 00000000                       # Data
                        01 00000000                       # Ids
                        01 0b000000 "TTestPerson" 00000000 00000000 00000000   # Person
                     )")));
  // Absent nested values read as none and come back empty on the next access.
  const auto absent = Fx(R"(01 0b000000 "TTestHolder" 00 00 00)");
  // Each of the three nested fields in `absent` is a single absence byte. The reader accepts this,
  // and the getters below create empty values on access.
  TROBinaryReader r(absent);
  auto back = r.ReadStructAs<TTestHolder>("R");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Data().Size(), 0u);
  EXPECT_EQ(back->Ids().Count(), 0);
  EXPECT_EQ(back->Person().NamePrefix(), "");
}

TEST_F(Records, ReaderChecksTheClassName) {
  struct Case {
    const char* name;
    const char* wire;
    const TROTypeInfo& declared;
    const char* error;  // nullptr: reads
    const TROTypeInfo* arrives;
  };
  // A case either reads and must arrive as the given class, or must throw EROStreamError with
  // exactly the given text. The stream's class must be registered and equal to, or descend from,
  // the declared class, with names compared without case.
  const Case cases[] = {
      {"other letter case", R"(01 0b000000 "ttestPERSON" 00000000 00000000 00000000)",
       TTestPerson::ClassInfo, nullptr, &TTestPerson::ClassInfo},
      {"derived without own fields", R"(01 11000000 "TTestPatientAlias" 00 00000000 00000000
          00000000 00000000 00000000)",
       TTestPerson::ClassInfo, nullptr, &TTestPatientAlias::ClassInfo},
      {"unknown", R"(01 05000000 "TNope")", TTestPerson::ClassInfo,
       "Unknown class \"TNope\" found in stream.", nullptr},
      {"not a descendant", R"(01 0c000000 "TTestAddress" 00000000 00000000)",
       TTestPerson::ClassInfo,
       "Unexpected class found in stream; class \"TTestAddress\" does not descend from "
       "\"TTestPerson\".",
       nullptr},
      {"parent where a child is declared",
       R"(01 0b000000 "TTestPerson" 00000000 00000000 00000000)", TTestPatient::ClassInfo,
       "Unexpected class found in stream; class \"TTestPerson\" does not descend from "
       "\"TTestPatient\".",
       nullptr},
      {"class name over 256 bytes", "01 01010000", TTestPerson::ClassInfo,
       "Stream read error: Invalid string length \"257\"", nullptr},
      {"an array class as a record", R"(01 0f000000 "TTestPersonList" 00000000)",
       TTestPerson::ClassInfo,
       "Unexpected class found in stream; class \"TTestPersonList\" does not descend from "
       "\"TTestPerson\".",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TROBytes bytes = Fx(c.wire);
    // That case's wire ends after the length 257, so 257 filler bytes are appended. The stream
    // then really holds a name of that length, and the reader rejects it by size alone, one over
    // the 256 limit.
    if (std::string(c.name) == "class name over 256 bytes") bytes.resize(bytes.size() + 257, 'T');
    TROBinaryReader r(bytes);
    try {
      auto rec = r.ReadStruct("R", c.declared);
      // Getting here without an exception fails every case that expects an error.
      ASSERT_EQ(c.error, nullptr) << "read without error";
      EXPECT_EQ(&rec->ClassType(), c.arrives);
    } catch (const EROStreamError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST_F(Records, NestingIsBounded) {
  // TTestNode holds its children in an array: each level is a record and an array.
  auto nested = [](int levels) {
    TROBytes out;
    for (int i = 0; i < levels; ++i)
      out = Concat({out, Fx(R"(01 09000000 "TTestNode" 01 01000000)")});
    return Concat({out, Fx(R"(01 09000000 "TTestNode" 01 00000000)")});
  };
  TROReaderLimits limits;
  // MaxDepth counts records and arrays together. With 64, nested(31), which is 32 records and 32
  // arrays, is exactly within the limit.
  limits.MaxDepth = 64;
  {
    const TROBytes ok = nested(31);  // 32 records and 32 arrays
    TROBinaryReader r(ok, limits);
    EXPECT_TRUE(r.ReadStructAs<TTestNode>("R"));
  }
  // nested(32) gives 33 records and 33 arrays, 66 steps, beyond the limit of 64, so the reader
  // must throw before building the tree.
  const TROBytes deep = nested(32);
  TROBinaryReader r(deep, limits);
  try {
    r.ReadStructAs<TTestNode>("R");
    ADD_FAILURE();
  } catch (const EROStreamError& e) {
    EXPECT_STREQ(e.what(), "Stream read error: Nesting deeper than 64 levels");
  }
}

TEST_F(Records, AssignCopiesOwnClassAndIgnoresUnrelatedSources) {
  TTestPatient source;
  source.SetNamePrefix("Dr");
  source.SetAge(40);
  source.Address().SetCity("Ulm");
  TTestPatient copy;
  // Assign copies inherited and own fields. The nested Address is copied into a separate object
  // rather than shared, which the address comparison below shows.
  copy.Assign(source);
  EXPECT_EQ(copy.NamePrefix(), "Dr");
  EXPECT_EQ(copy.Age(), 40);
  EXPECT_EQ(copy.Address().City(), "Ulm");
  EXPECT_NE(&copy.Address(), &source.Address());

  TTestAddress address;
  address.SetCity("Bonn");
  address.Assign(source);  // unrelated class: unchanged, no error
  EXPECT_EQ(address.City(), "Bonn");

  TTestPerson parent;
  parent.SetNamePrefix("Prof");
  copy.Assign(parent);  // the parent part is copied, the own fields stay
  EXPECT_EQ(copy.NamePrefix(), "Prof");
  EXPECT_EQ(copy.Age(), 40);

  TTestAllTypes all;
  all.ABinary().Bytes() = {1, 2};
  all.APeople().Add().SetNamePrefix("A");
  // A null element in a record array is copied as null, not as an empty record.
  all.APeople().Add(nullptr);
  TTestAllTypes all2;
  all2.Assign(all);
  EXPECT_EQ(all2.ABinary().Bytes(), (std::vector<std::uint8_t>{1, 2}));
  ASSERT_EQ(all2.APeople().Count(), 2);
  EXPECT_EQ(all2.APeople().Items(0)->NamePrefix(), "A");
  EXPECT_EQ(all2.APeople().Items(1), nullptr);
}

TEST_F(Records, RecordArrays) {
  TTestPersonList list;
  list.Resize(2);
  ASSERT_NE(list.Items(0), nullptr);  // new elements are empty records, never none
  list.Items(0)->SetNamePrefix("a");
  list.Items(1)->SetNamePrefix("B");
  list.Add(nullptr);
  list.Add().SetNamePrefix("b");
  // Elements are "a", "B", none and "b". Case-sensitive, only index 3 matches "b". Ignoring case
  // finds "B" at index 1 first. Starting at index 2 skips that and gives 3. An unknown field name
  // gives -1 rather than an error.
  EXPECT_EQ(list.GetIndex("NamePrefix", TROVariant::FromText("b")), 3);
  EXPECT_EQ(list.GetIndex("NamePrefix", TROVariant::FromText("b"), true), 1);
  EXPECT_EQ(list.GetIndex("NamePrefix", TROVariant::FromText("b"), true, 2), 3);
  EXPECT_EQ(list.GetIndex("Nope", TROVariant::FromText("b"), true), -1);

  // Removing index 2 moves "b" from 3 to 2 and leaves three elements, so index 3 is then out of
  // range.
  list.Delete(2);  // the none element
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Items(2)->NamePrefix(), "b");
  try {
    list.Delete(3);
    ADD_FAILURE();
  } catch (const EROListError& e) {
    EXPECT_STREQ(e.what(), "Invalid index 3");
  }
  // Derived elements keep their class through the wire.
  auto patient = std::make_unique<TTestPatient>();
  patient->SetAge(5);
  // SetItems takes ownership of the derived element and replaces the empty record at index 0.
  list.SetItems(0, std::move(patient));
  TROBytes buf;
  TROBinaryWriter w(buf);
  // Each element is written under its own class name, so the reader rebuilds a TTestPatient at
  // index 0 and a TTestPerson at index 1.
  w.WriteArray("A", &list, TTestPersonList::ClassInfo);
  TROBinaryReader r(buf);
  auto back = r.ReadArrayAs<TTestPersonList>("A");
  ASSERT_EQ(back->Count(), 3);
  auto* p = dynamic_cast<TTestPatient*>(back->Items(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Age(), 5);
  EXPECT_EQ(back->Items(1)->NamePrefix(), "B");
}

TEST_F(Records, EveryValueTypeRoundTrips) {
  TTestAllTypes v;
  v.SetAInteger(-7);
  // 1 << 40 does not fit in 32 bits, so this value checks that the 64-bit field keeps its upper
  // bits.
  v.SetAInt64(1LL << 40);
  v.SetABoolean(true);
  v.SetADouble(0.25);
  v.SetADateTime(45000.5);
  v.SetACurrency(-15000);
  // The literal is split because a hex escape would otherwise run on into the following 'e', which
  // is itself a hex digit.
  v.SetAAnsi(
      "Stra\xC3\x9F"
      "e");
  v.SetAUtf8("\xE2\x9C\x93");
  v.SetAUnicode("\xE4\xB8\xAD\xE6\x96\x87");
  v.SetAWide("w");
  v.SetAVariant(TROVariant::FromText("v"));
  v.ABinary().Bytes() = {0, 255};
  v.SetAColour(TTestColour::tcGreen);
  v.APerson().SetNameSuffix("Jr");
  v.APeople().Add().SetNamePrefix("X");
  v.AIds().Add(3);
  v.ANames().Add("n");
  v.AColours().Add(TTestColour::tcBlue);
  const TROBytes bytes = Write(&v, TTestAllTypes::ClassInfo);
  TROBinaryReader r(bytes);
  auto back = r.ReadStructAs<TTestAllTypes>("R");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AInteger(), -7);
  EXPECT_EQ(back->AInt64(), 1LL << 40);
  EXPECT_TRUE(back->ABoolean());
  EXPECT_EQ(back->ADouble(), 0.25);
  EXPECT_EQ(back->ADateTime(), 45000.5);
  EXPECT_EQ(back->ACurrency(), -15000);
  EXPECT_EQ(back->AAnsi(),
            "Stra\xC3\x9F"
            "e");
  EXPECT_EQ(back->AUtf8(), "\xE2\x9C\x93");
  EXPECT_EQ(back->AUnicode(), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(back->AWide(), "w");
  EXPECT_EQ(back->AVariant().AsText(), "v");
  EXPECT_EQ(back->ABinary().Bytes(), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(back->AColour(), TTestColour::tcGreen);
  EXPECT_EQ(back->APerson().NameSuffix(), "Jr");
  EXPECT_EQ(back->APeople().Items(0)->NamePrefix(), "X");
  EXPECT_EQ(back->AIds().Items(0), 3);
  EXPECT_EQ(back->ANames().Items(0), "n");
  EXPECT_EQ(back->AColours().Items(0), TTestColour::tcBlue);
  // Writing the read-back record must give the same bytes, so no field is lost, changed or
  // reordered in the round trip.
  EXPECT_EQ(ToHex(Write(back.get(), TTestAllTypes::ClassInfo)), ToHex(bytes));
}

TEST_F(Records, StrictOrderIsParentFirstThenDeclaredOrder) {
  TTestPatient patient;
  // The recording serializer logs each class marker and field name in the order the record visits
  // them.
  testsupport::TRecordingSerializer w;
  // The strict order differs from the binary name order. The parent's fields come first under
  // their own class marker, in declaration order, and then the derived class's fields.
  patient.WriteComplex(w);
  EXPECT_EQ(w.log, (std::vector<std::string>{"class TTestPerson", "NPIGroupNumber", "NameSuffix",
                                             "NamePrefix", "class TTestPatient", "Age", "Colour",
                                             "Address"}));
  testsupport::TRecordingSerializer r;
  // Reading visits the same fields in the same order but logs no class markers.
  patient.ReadComplex(r);
  EXPECT_EQ(r.log, (std::vector<std::string>{"NPIGroupNumber", "NameSuffix", "NamePrefix", "Age",
                                             "Colour", "Address"}));
  // A record handed back as none is kept as none and recreated empty on access.
  EXPECT_EQ(patient.Address().City(), "");

  ETestDerived e("m", 1, "d", nullptr, "x");
  testsupport::TRecordingSerializer x;
  e.WriteException(x);
  EXPECT_EQ(x.log,
            (std::vector<std::string>{"class ETestDerived", "Code", "Detail", "Person", "Extra"}));
}

}  // namespace

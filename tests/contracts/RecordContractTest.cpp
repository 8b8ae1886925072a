// The records' wire form where the published binary order has its edge cases: a derived record
// sent where its parent is declared, a folder tree nested through arrays, and a nullable date
// that carries its value all the same.
#include "ContractsFixture.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

class Records : public ContractsTest {};

TROBytes Write(const TROComplexType* rec, const TROTypeInfo& declared) {
  TROBytes buf;
  TROBinaryWriter w(buf);
  w.WriteStruct("R", rec, declared);
  return buf;
}

std::unique_ptr<TROComplexType> Read(const TROBytes& bytes, const TROTypeInfo& declared) {
  TROBinaryReader r(bytes);
  return r.ReadStruct("R", declared);
}

TEST_F(Records, DataChangeInfoTravelsAsItselfWhereItsParentIsDeclared) {
  TKIVODataChangeInfo info;
  info.SetChangeType(TKIVOGeneralDataChangeType::gdctDeleted);
  info.SetDataID("P");
  info.SetID("7");
  info.SetIsInteger(true);
  info.RelatedDataIDList().Add().SetDataID("Q");
  // Own and inherited fields in one alphabetical run: ChangeType, DataID, ID, IsInteger,
  // RelatedDataIDList.
  const TROBytes wire = Fx(R"(01 13000000 "TKIVODataChangeInfo"
      02000000                                  # ChangeType gdctDeleted
      01000000 5000                             # DataID "P"
      01000000 3700                             # ID "7"
      01000000                                  # IsInteger
      01 01000000                               # RelatedDataIDList, one element
        01 11000000 "TKIVODataChangeID" 01000000 5100 00000000 00000000
  )");
  EXPECT_EQ(ToHex(Write(&info, TKIVODataChangeID::ClassInfo)), ToHex(wire));

  auto back = Read(wire, TKIVODataChangeID::ClassInfo);
  auto* read = dynamic_cast<TKIVODataChangeInfo*>(back.get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->ChangeType(), TKIVOGeneralDataChangeType::gdctDeleted);
  EXPECT_EQ(read->DataID(), "P");
  EXPECT_EQ(read->ID(), "7");
  EXPECT_TRUE(read->IsInteger());
  ASSERT_EQ(read->RelatedDataIDList().Count(), 1);
  EXPECT_EQ(read->RelatedDataIDList().Items(0)->DataID(), "Q");
}

// A folder with the given ID under ParentID.
TKIVOObjectFolder& AddFolder(TKIVOObjectFolders& list, const std::string& id,
                             const std::string& parent) {
  auto& f = list.Add();
  f.SetObjectFolderID(id);
  f.SetParentID(parent);
  f.SetObjectFolderName("Folder " + id);
  f.SetObjectCount(static_cast<std::int32_t>(id.size()));
  return f;
}

// "id(child,child)" of a tree, to compare trees at a glance.
std::string Shape(const TKIVOObjectFolder& f) {
  std::string s = f.ObjectFolderID() + "<" + f.ParentID() + ">";
  if (f.SubFolders().Count() == 0) return s;
  s += "(";
  for (std::int32_t i = 0; i < f.SubFolders().Count(); ++i)
    s += (i ? "," : "") + Shape(*f.SubFolders().Items(i));
  return s + ")";
}

TEST_F(Records, AThreeLevelFolderTreeRoundTrips) {
  // One folder per level, written by hand: ObjectCount, ObjectFolderID, ObjectFolderName,
  // ParentID, SubFolders; the leaf's untouched SubFolders present and empty.
  TKIVOObjectFolder chain;
  chain.SetObjectFolderID("1");
  auto& level2 = chain.SubFolders().Add();
  level2.SetObjectFolderID("2");
  level2.SetParentID("1");
  auto& level3 = level2.SubFolders().Add();
  level3.SetObjectFolderID("3");
  level3.SetParentID("2");
  EXPECT_EQ(ToHex(Write(&chain, TKIVOObjectFolder::ClassInfo)),
            ToHex(Fx(R"(01 11000000 "TKIVOObjectFolder" 00000000 01000000 "1" 00000000 00000000
                        01 01000000
                          01 11000000 "TKIVOObjectFolder" 00000000 01000000 "2" 00000000 01000000 "1"
                          01 01000000
                            01 11000000 "TKIVOObjectFolder" 00000000 01000000 "3" 00000000
                            01000000 "2" 01 00000000)")));

  // A wider tree keeps every level's folders in order.
  TKIVOObjectFolder root;
  root.SetObjectFolderID("R");
  auto& a = AddFolder(root.SubFolders(), "A", "R");
  AddFolder(a.SubFolders(), "A1", "A");
  AddFolder(a.SubFolders(), "A2", "A");
  AddFolder(root.SubFolders(), "B", "R");
  const TROBytes bytes = Write(&root, TKIVOObjectFolder::ClassInfo);
  auto back = Read(bytes, TKIVOObjectFolder::ClassInfo);
  auto* tree = dynamic_cast<TKIVOObjectFolder*>(back.get());
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(Shape(*tree), "R<>(A<R>(A1<A>,A2<A>),B<R>)");
  EXPECT_EQ(tree->SubFolders().Items(0)->SubFolders().Items(1)->ObjectFolderName(), "Folder A2");
  EXPECT_EQ(tree->SubFolders().Items(0)->SubFolders().Items(1)->ObjectCount(), 2);
  EXPECT_EQ(ToHex(Write(tree, TKIVOObjectFolder::ClassInfo)), ToHex(bytes));
}

TEST_F(Records, ANullDateStillCarriesItsValue) {
  TKIVODateNullable date;
  date.SetIsNull(true);
  date.SetValue(45000.5);
  const TROBytes wire =
      Fx(R"(01 11000000 "TKIVODateNullable" 01000000 0000000010f9e540)");  // IsNull, Value
  EXPECT_EQ(ToHex(Write(&date, TKIVODateNullable::ClassInfo)), ToHex(wire));
  auto back = Read(wire, TKIVODateNullable::ClassInfo);
  auto* read = dynamic_cast<TKIVODateNullable*>(back.get());
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->IsNull());
  EXPECT_EQ(read->Value(), 45000.5);
}

}  // namespace

// The records, arrays and enumerations of the periphery units: what new objects hold, how they
// are copied, and their wire form.
#include <functional>

#include "PeripheryFixture.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

class Records : public PeripheryTest {};

// Unlike the shared-library helper, this uses the writer's own default nesting limit.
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

// fields is hex text given to Fx and placed after the 01 present marker and the class name. An
// empty string gives a record whose fields come from whatever the caller concatenates next.
TROBytes Record(const std::string& cls, const char* fields) {
  return Concat({Fx("01"), Text(cls), Fx(fields)});
}

// A nested record that was never set is still written as present, with zeroed fields. A nested
// array is written as 01 followed by a count of 00000000, never as absent.
TEST_F(Records, NeverTouchedNestedObjectsTravelPresentAndEmpty) {
  struct Case {
    std::function<std::unique_ptr<TROComplexType>()> make;
    TROBytes wire;
  };
  // For TKIVOServerAutoUpdateConfig the Days record is the first field, so its record follows the
  // outer header directly. The three remaining fields come after it.
  const Case cases[] = {
      {[] { return std::make_unique<TKIVOServerAutoUpdateConfig>(); },
       Concat({Record("TKIVOServerAutoUpdateConfig", ""),
               Record("TKIVOServerAutoUpdateConfigDays",
                      "00000000 00000000 00000000 00000000 00000000 00000000 00000000"),
               Fx("00000000 00000000 0000000000000000")})},  // ReleaseType ScheduledChecking Time
      {[] { return std::make_unique<TKIVOObjectItem>(); },
       Record("TKIVOObjectItem", "00000000 00000000 00000000 01 00000000")},  // ... SubItems
      {[] { return std::make_unique<TKIVOChatMsgReceive>(); },
       Concat({Record("TKIVOChatMsgReceive", "00000000"),  // FromSessionID, then FromUser
               Record("TKIVOChatUser", "00000000 00000000 00000000 00000000 00000000 00000000"),
               Fx("00000000")})},  // Msg
      {[] { return std::make_unique<TKIVOChatGroup>(); },
       Record("TKIVOChatGroup", "00000000 00000000 00000000 01 00000000")},  // ... Users
      {[] { return std::make_unique<TKIVOSchema>(); }, Record("TKIVOSchema", "01 00000000")},
      {[] { return std::make_unique<TKIVOSchemaTable>(); },
       Record("TKIVOSchemaTable", "01 00000000 00000000")},  // Fields, TableName
      {[] { return std::make_unique<TKIVOFeed>(); },
       Record("TKIVOFeed", "01 00000000 00000000")},  // FeedData, FeedFormat
  };
  for (const auto& c : cases) {
    auto rec = c.make();
    SCOPED_TRACE(std::string(rec->ClassName()));
    EXPECT_EQ(ToHex(Write(rec.get(), rec->ClassType())), ToHex(c.wire));
  }
}

// A new object holds the enumeration's first value. Writing an enumeration gives its ordinal as a
// 4-byte integer, for example lpsRemoving as 04000000.
TEST_F(Records, EnumerationsStartAtTheirFirstValueAndTravelAsOrdinals) {
  EXPECT_EQ(TKIVOUpdSvrDataCheck().UpdateType(), TKIVOUpdSvrDataCheckUpdateType::utFull);
  EXPECT_EQ(TKIVOUpdSvrDataUpdateAvailableResult().UpdateType(),
            TKIVOUpdSvrDataCheckUpdateType::utFull);
  EXPECT_EQ(TKIVOROWhatsNewItem().ChangeType(), TKIVOROWhatsNewChangeType::ctUnknown);
  EXPECT_EQ(TKIVOROWhatsNewItem().Priority(), TKIVOROWhatsNewPriority::prNormal);
  EXPECT_EQ(TKIVOChatUser().UserStatus(), TKIVOChatUserStatus::cusAvailable);

  TKIVOLongProcessStatus status;
  status.SetState(TKIVOLongProcessState::lpsRemoving);
  status.SetProcessID("P");
  // ElapsedTimeInSecs IsCancellable IsDone IsPrivate Name ProcessID ProgressCurr ProgressMax
  // ProgressMin ProgressPercent State StatusMsg Username
  const TROBytes wire = Record("TKIVOLongProcessStatus", R"(
      00000000 00000000 00000000 00000000 00000000 01000000 "P"
      00000000 00000000 00000000 00000000
      04000000                                  # State lpsRemoving
      00000000 00000000)");
  EXPECT_EQ(ToHex(Write(&status, TKIVOLongProcessStatus::ClassInfo)), ToHex(wire));

  TKIVOUserAuthenticationSettings settings;
  settings.SetAuthAction(TKIVOUserAuthenticationAuthAction::aaDelayRetry);
  const TROBytes written = Write(&settings, TKIVOUserAuthenticationSettings::ClassInfo);
  // Only the head is compared: the header and AuthAction's ordinal 2 for aaDelayRetry as the first
  // field. The bytes after it are left unchecked.
  const TROBytes head = Concat({Record("TKIVOUserAuthenticationSettings", "02000000")});
  ASSERT_GE(written.size(), head.size());
  // written is cut to head's length. ASSERT_GE above prevents reading past its end.
  EXPECT_EQ(ToHex(TROBytes(written.begin(), written.begin() + head.size())), ToHex(head));

  TKIVOROWhatsNewItem item;
  item.SetChangeType(TKIVOROWhatsNewChangeType::ctImproved);
  // Both enumeration fields travel as ordinals: ChangeType 03000000 first and Priority 02000000
  // seventh, among zeros.
  item.SetPriority(TKIVOROWhatsNewPriority::prCritical);
  // ChangeType Description HelpContextID HelpJump ItemDate Module Priority UniqueID Version
  EXPECT_EQ(ToHex(Write(&item, TKIVOROWhatsNewItem::ClassInfo)),
            ToHex(Record("TKIVOROWhatsNewItem", R"(03000000 00000000 00000000 00000000
                0000000000000000 00000000 02000000 00000000 00000000)")));
}

// The ordinal 9 in the second field belongs to no UpdateType value. The reader must keep it as a
// number, and the writer must emit it again unchanged.
TEST_F(Records, AnOrdinalOutsideTheValuesIsKeptAsItsNumber) {
  const TROBytes wire = Record("TKIVOUpdSvrDataCheck", R"(00000000 09000000 00000000)");
  auto back = Read(wire, TKIVOUpdSvrDataCheck::ClassInfo);
  auto* check = dynamic_cast<TKIVOUpdSvrDataCheck*>(back.get());
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(static_cast<int>(check->UpdateType()), 9);
  // Rewriting gives the same bytes, so the unknown ordinal is neither clamped nor replaced by the
  // first value.
  EXPECT_EQ(ToHex(Write(check, TKIVOUpdSvrDataCheck::ClassInfo)), ToHex(wire));
}

// After Assign, editing the source's nested table field must not reach the copy, since each table
// and field is the copy's own object.
TEST_F(Records, AssignCopiesNestedObjectsIntoTheTargetsOwn) {
  TKIVOSchema schema;
  auto& table = schema.Tables().Add();
  table.SetTableName("T");
  table.Fields().Add().SetFieldName("F");
  TKIVOSchema copy;
  copy.Assign(schema);
  table.Fields().Items(0)->SetFieldName("changed");
  ASSERT_EQ(copy.Tables().Count(), 1);
  EXPECT_EQ(copy.Tables().Items(0)->TableName(), "T");
  EXPECT_EQ(copy.Tables().Items(0)->Fields().Items(0)->FieldName(), "F");

  TKIVOFeed feed;
  feed.FeedData().Assign(TROBinaryMemoryStream(std::vector<std::uint8_t>{1, 2}));
  TKIVOFeed feedCopy;
  feedCopy.Assign(feed);
  // The stream bytes are copied, not shared. Replacing the source with {9} leaves the copy at {1,
  // 2}.
  feed.FeedData().Assign(TROBinaryMemoryStream(std::vector<std::uint8_t>{9}));
  EXPECT_EQ(feedCopy.FeedData().Bytes(), (std::vector<std::uint8_t>{1, 2}));
}

// An Assign that cleared the target before copying would empty these objects when the source is
// the target itself.
TEST_F(Records, AssigningFromItselfKeepsTheValues) {
  TKIVOProcessIDs ids;
  ids.Add("P-1");
  ids.Add("P-2");
  // With two strings, self-assignment must keep both the count and the order.
  ids.Assign(ids);
  ASSERT_EQ(ids.Count(), 2);
  EXPECT_EQ(ids.Items(1), "P-2");

  // A record's scalar-array field is assigned from itself when the record is.
  TKIVOOutgoingFax fax;
  fax.SetFaxID("F-1");
  fax.InterestedUserIDs().Add(7);
  // Self-assigning the record also self-assigns its InterestedUserIDs array and keeps the value 7.
  fax.Assign(fax);
  EXPECT_EQ(fax.FaxID(), "F-1");
  ASSERT_EQ(fax.InterestedUserIDs().Count(), 1);
  EXPECT_EQ(fax.InterestedUserIDs().Items(0), 7);

  TKIVOChatGroup group;
  group.Users().Add().SetUserName("ann");
  group.Assign(group);
  ASSERT_EQ(group.Users().Count(), 1);
  EXPECT_EQ(group.Users().Items(0)->UserName(), "ann");
}

}  // namespace

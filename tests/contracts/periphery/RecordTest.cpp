// The records, arrays and enumerations of the periphery units: what new objects hold, how they
// are copied, and their wire form.
#include "PeripheryFixture.h"

namespace {

class Records : public PeripheryTest {};

TEST_F(Records, AssigningFromItselfKeepsTheValues) {
  TKIVOProcessIDs ids;
  ids.Add("P-1");
  ids.Add("P-2");
  ids.Assign(ids);
  ASSERT_EQ(ids.Count(), 2);
  EXPECT_EQ(ids.Items(1), "P-2");

  // A record's scalar-array field is assigned from itself when the record is.
  TKIVOOutgoingFax fax;
  fax.SetFaxID("F-1");
  fax.InterestedUserIDs().Add(7);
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

// The array templates: growth, element access and their messages (record arrays are tested with
// generated records in tests/interfaces).
#include <gtest/gtest.h>

#include <functional>

#include "remoting/uROArray.h"

using namespace kivo;
using namespace kivo::remoting;

namespace {

// A concrete array of Unicode string elements with its own type record, so that the scalar array
// template can be built and tested directly.
class TStrList final : public TROScalarArray<TROUnicodeStringElement> {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
};
const TROTypeInfo TStrList::ClassInfo{"TStrList", nullptr, &TROCreateInstance<TStrList>,
                                      TROTypeKind::Array};

// The expected capacities grow by 4 from 4 to 12, then by 16 up to 76, then by a quarter of the
// capacity rounded down: 76 + 19 = 95, 95 + 23 = 118, 118 + 29 = 147.
TEST(Array, GrowthFromEmpty) {
  TStrList a;
  std::vector<int> capacities;
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(a.Add(std::to_string(i)), i);
    if (capacities.empty() || capacities.back() != a.Capacity()) capacities.push_back(a.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int>{4, 8, 12, 28}));
  // Each round fills the store to its capacity and adds one more, so exactly one growth step
  // happens before the check.
  for (int expected : {44, 60, 76, 95, 118, 147}) {
    while (a.Count() < a.Capacity()) a.Add("x");
    a.Add("x");
    EXPECT_EQ(a.Capacity(), expected);
  }
}

TEST(Array, IndexErrorsLeaveTheArrayUnchanged) {
  TStrList a;
  a.Add("a");
  a.Add("b");
  struct Case {
    const char* name;
    std::function<void()> op;
    const char* message;
  };
  // Delete names the bad index in its own words, while Items and SetItems use the bounds message;
  // both sides of the range, -1 and Count, are tried.
  const Case cases[] = {
      {"Delete(Count)", [&] { a.Delete(2); }, "Invalid index 2"},
      {"Delete(-1)", [&] { a.Delete(-1); }, "Invalid index -1"},
      {"Items(2)", [&] { a.Items(2); }, "Array index out of bounds (2)."},
      {"SetItems(-1)", [&] { a.SetItems(-1, "z"); }, "Array index out of bounds (-1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.op();
      ADD_FAILURE() << "no error";
    } catch (const EROListError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // ASSERT ends the test at the first case that changed the array, because every later case
    // checks against the same two elements.
    ASSERT_EQ(a.Count(), 2);
    EXPECT_EQ(a.Items(0), "a");
    EXPECT_EQ(a.Items(1), "b");
  }
}

TEST(Array, DeleteMovesLaterElementsDownAndCutsTheStore) {
  TStrList a;
  for (const char* s : {"a", "b", "c"}) a.Add(s);
  a.Delete(0);
  EXPECT_EQ(a.Count(), 2);
  // Delete also cuts the capacity to the new count: three elements in a store of 4 leave count 2
  // and capacity 2.
  EXPECT_EQ(a.Capacity(), 2);
  EXPECT_EQ(a.Items(0), "b");
  EXPECT_EQ(a.Items(1), "c");
}

TEST(Array, ResizeFillsWithEmptyValuesAndAssignCopies) {
  TStrList a;
  a.Add("a");
  a.Resize(3);
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(a.Items(2), "");
  a.Resize(1);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(a.GetIndex("x", TROVariant::FromText("a")), -1);  // scalar arrays never find

  TStrList b;
  b.Add("old");
  b.Add("older");
  // Assign replaces both elements b held rather than appending to them.
  b.Assign(a);
  ASSERT_EQ(b.Count(), 1);
  EXPECT_EQ(b.Items(0), "a");
}

}  // namespace

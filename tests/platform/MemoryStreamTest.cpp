#include "platform/MemoryStream.h"

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "platform/Exception.h"

TEST(MemoryStream, WritesAtThePositionReadsToTheEndAndSeeks) {
  TMemoryStream s;
  s.Write("hello", 5);
  s.SetPosition(1);
  s.Write("ipp", 3);  // overwrites inside
  s.Seek(0, TSeekOrigin::soEnd);
  s.Write("!!", 2);  // extends
  EXPECT_EQ(s.AsStringView(), "hippo!!");
  char buf[16] = {};
  s.SetPosition(5);
  EXPECT_EQ(s.Read(buf, sizeof buf), 2u);
  EXPECT_EQ(s.Read(buf, sizeof buf), 0u);
  s.SetPosition(9);  // past the end: the gap fills with zeros
  s.Write("x", 1);
  EXPECT_EQ(s.AsStringView(), std::string_view("hippo!!\0\0x", 10));
  s.SetSize(3);
  EXPECT_EQ(s.Position(), 3);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_THROW(s.SetPosition(-1), EAssertionFailed);
}

TEST(MemoryStream, LoadsAndSavesFiles) {
  testsupport::TempDir dir;
  TMemoryStream s(std::string("a\0b", 3));
  s.SaveToFile(dir / "f");
  TMemoryStream back;
  back.LoadFromFile(dir / "f");
  EXPECT_EQ(back.AsStringView(), std::string_view("a\0b", 3));
  EXPECT_THROW(back.LoadFromFile(dir / "missing"), Exception);
  EXPECT_EQ(back.Size(), 3);  // a failed load keeps the content
}

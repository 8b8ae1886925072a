#include "platform/MemoryStream.h"

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::platform;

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

// Filling in place, taking a buffer over and handing it back: no byte is copied or lost, and
// large buffers (placed for huge pages) behave like small ones.
TEST(MemoryStream, FillsInPlaceAndHandsBuffersOverWithoutCopies) {
  for (std::size_t size : {std::size_t{10}, std::size_t{5u << 20}}) {
    SCOPED_TRACE(size);
    TMemoryStream s;
    s.Write("ab", 2);
    std::uint8_t* room = s.AppendSpace(size);
    for (std::size_t i = 0; i < size; ++i) room[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(s.Size(), static_cast<std::int64_t>(size + 2));
    EXPECT_EQ(s.Position(), 2) << "filling in place leaves the position";
    s.SetSize(static_cast<std::int64_t>(size + 1));  // the last byte was not wanted after all
    EXPECT_EQ(s.Memory()[size], static_cast<std::uint8_t>(size - 2));

    const std::uint8_t* memory = s.Memory();
    TMemoryStream::Buffer taken = s.Release();
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(taken.data(), memory) << "handed over, not copied";
    TMemoryStream other(std::move(taken));
    EXPECT_EQ(other.Memory(), memory);
    EXPECT_EQ(other.Size(), static_cast<std::int64_t>(size + 1));
    EXPECT_EQ(other.AsStringView().substr(0, 3), std::string_view("ab\0", 3));
    s.Adopt(other.Release());
    EXPECT_EQ(s.Memory(), memory);
  }
}

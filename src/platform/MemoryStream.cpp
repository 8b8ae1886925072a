/*
 * Implements TMemoryStream over a byte vector whose allocator leaves new bytes unset and hands
 * blocks of kLargeBlock or more to AllocateLarge and FreeLarge. The position is kept apart from
 * the size and may lie past the end. Write, AppendSpace and SetSize grow the vector, doubling its
 * capacity when it runs out. Only SetSize and Write zero the bytes they expose, since the
 * allocator leaves them unset. LoadFromFile and SaveToFile move the whole content to and from a
 * file in one piece.
 */
#include "platform/MemoryStream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "platform/Assert.h"
#include "platform/SystemCall.h"

namespace kivo::platform {

void* AllocateLarge(std::size_t bytes) {
  // aligned_alloc needs a size that is a multiple of the alignment: 3,000,000 bytes becomes 2 ×
  // 2,097,152 = 4,194,304.
  const std::size_t rounded = (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
  void* p = std::aligned_alloc(kLargeBlock, rounded);
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without huge pages nothing changes
#endif
  return p;
}

// Memory from aligned_alloc is released with free, so every large block must come from
// AllocateLarge.
void FreeLarge(void* p) noexcept {
  std::free(p);
}

std::uint8_t* TMemoryStream::AppendSpace(std::size_t count) {
  const std::size_t old = data_.size();
  // Doubling, also when the caller asks for a little at a time.
  if (old + count > data_.capacity()) data_.reserve(std::max(old + count, 2 * data_.capacity()));
  // New bytes are left unset by the allocator; the caller must fill them or give them back with
  // SetSize.
  data_.resize(old + count);
  return data_.data() + old;
}

void TMemoryStream::SetSize(std::int64_t size) {
  KIVO_ASSERT_GE(size, 0, "Stream size cannot be negative");
  const std::size_t old = data_.size();
  data_.resize(static_cast<std::size_t>(size));
  // Needed because the allocator does not zero the bytes that resize adds.
  if (data_.size() > old) std::memset(data_.data() + old, 0, data_.size() - old);
  if (position_ > size) position_ = size;
}

void TMemoryStream::SetPosition(std::int64_t position) {
  KIVO_ASSERT_GE(position, 0, "Stream position cannot be negative");
  // No upper bound, so Seek can leave the position past the end.
  position_ = position;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      SetPosition(offset);
      break;
    case TSeekOrigin::soCurrent:
      SetPosition(position_ + offset);
      break;
    case TSeekOrigin::soEnd:
      // A result below 0, such as Seek(-10, soEnd) on a 4-byte stream giving -6, fails the
      // assertion in SetPosition.
      SetPosition(Size() + offset);
      break;
  }
  return position_;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  // A position at or past the end reads nothing rather than failing.
  if (position_ >= Size() || count == 0) return 0;
  const std::size_t available = static_cast<std::size_t>(Size() - position_);
  const std::size_t n = count < available ? count : available;
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += static_cast<std::int64_t>(n);
  return n;
}

void TMemoryStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return;
  const std::size_t start = static_cast<std::size_t>(position_);
  const std::size_t end = start + count;
  if (end > data_.size()) {
    const std::size_t old = data_.size();
    if (end > data_.capacity()) data_.reserve(std::max(end, 2 * data_.capacity()));
    data_.resize(end);
    // With size 10, position 15 and count 3, the size becomes 18, bytes 10 to 14 are zeroed and 15
    // to 17 are written.
    if (start > old) std::memset(data_.data() + old, 0, start - old);  // the gap past the old end
  }
  std::memcpy(data_.data() + position_, buffer, count);
  position_ = static_cast<std::int64_t>(end);
}

void TMemoryStream::Clear() noexcept {
  data_.clear();
  position_ = 0;
}

void TMemoryStream::LoadFromFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  platform::CheckedCall(in ? 0 : -1, [&path](int error) {
    return Exception("Cannot open file \"" + path.string() + "\". " + platform::ErrorText(error));
  });
  // The file was opened at its end, so tellg gives its size; -1 means the size could not be had.
  const std::streamoff size = in.tellg();
  in.seekg(0);
  decltype(data_) bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (size < 0 || !in.read(reinterpret_cast<char*>(bytes.data()), size))
    throw Exception("Cannot read file \"" + path.string() + "\"");
  // The content is replaced only after a full read, so a failed load leaves the stream as it was.
  data_ = std::move(bytes);
  position_ = 0;
}

void TMemoryStream::SaveToFile(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  platform::CheckedCall(out ? 0 : -1, [&path](int error) {
    return Exception("Cannot create file \"" + path.string() + "\". " + platform::ErrorText(error));
  });
  out.write(reinterpret_cast<const char*>(data_.data()),
            static_cast<std::streamsize>(data_.size()));
  // close flushes, so checking the stream afterwards also catches failures of the last write.
  out.close();
  if (!out) throw Exception("Cannot write file \"" + path.string() + "\"");
}

}  // namespace kivo::platform

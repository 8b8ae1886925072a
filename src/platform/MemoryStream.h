#pragma once
// TMemoryStream: the class library's growable in-memory stream, as the system's units use it to
// pass documents around (a fax TIFF, a ZIP archive, a downloaded chunk). Bytes plus a position;
// reads stop at the end, writes at the position overwrite and extend.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::platform {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// Blocks of at least this size are placed on huge-page boundaries and offered to the kernel for
// huge pages: a 20 MB fax then costs about ten page faults instead of five thousand.
constexpr std::size_t kLargeBlock = 2u << 20;
void* AllocateLarge(std::size_t bytes);
void FreeLarge(void* p) noexcept;

// Leaves new bytes uninitialised when a vector grows, so that bytes about to be overwritten are
// written once, not zeroed first (the stream zeroes only gaps it exposes).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kLargeBlock) return std::allocator<T>::allocate(n);
    return static_cast<T*>(AllocateLarge(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kLargeBlock)
      std::allocator<T>::deallocate(p, n);
    else
      FreeLarge(p);
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class TMemoryStream {
 public:
  using Buffer = std::vector<std::uint8_t, platform::DefaultInitAllocator<std::uint8_t>>;

  TMemoryStream() = default;
  // Takes the buffer over without copying it (position 0).
  explicit TMemoryStream(Buffer bytes) noexcept : data_(std::move(bytes)) {}
  explicit TMemoryStream(std::span<const std::uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}
  explicit TMemoryStream(std::string_view bytes) : data_(bytes.begin(), bytes.end()) {}

  std::int64_t Size() const noexcept { return static_cast<std::int64_t>(data_.size()); }
  // Growing fills with zeros; shrinking below the position moves the position to the new end.
  void SetSize(std::int64_t size);
  std::int64_t Position() const noexcept { return position_; }
  // Positions past the end are allowed; the next write fills the gap with zeros.
  void SetPosition(std::int64_t position);
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin);

  // Reads up to count bytes from the position; returns how many were read.
  std::size_t Read(void* buffer, std::size_t count);
  // Writes count bytes at the position, extending the stream when needed.
  void Write(const void* buffer, std::size_t count);
  void Write(std::span<const std::uint8_t> bytes) { Write(bytes.data(), bytes.size()); }
  // Empties the stream; the position goes to 0.
  void Clear() noexcept;

  // The whole content, independent of the position.
  const std::uint8_t* Memory() const noexcept { return data_.data(); }
  std::span<const std::uint8_t> Bytes() const noexcept { return data_; }
  std::string_view AsStringView() const noexcept {
    return {reinterpret_cast<const char*>(data_.data()), data_.size()};
  }
  // Room for size bytes without a reallocation (a size hint: the declared size of an entry, the
  // announced total of a download); content and position are unchanged. Growth beyond it doubles.
  void Reserve(std::size_t size) { data_.reserve(size); }
  std::size_t Capacity() const noexcept { return data_.capacity(); }
  // Appends count bytes that the caller fills in place (they are not initialised) and answers
  // where they are; the position is unchanged. SetSize gives back what was not filled. The
  // pointer is valid until the stream next grows.
  std::uint8_t* AppendSpace(std::size_t count);
  // Takes a buffer over without copying (position 0), or hands the content over (the stream is
  // then empty).
  void Adopt(Buffer bytes) noexcept {
    data_ = std::move(bytes);
    position_ = 0;
  }
  Buffer Release() noexcept {
    position_ = 0;
    return std::exchange(data_, Buffer{});
  }

  // Replaces the content with the file's bytes (position 0); fails with the file system's error.
  void LoadFromFile(const std::filesystem::path& path);
  // Writes the whole content to the file, replacing it.
  void SaveToFile(const std::filesystem::path& path) const;

 private:
  Buffer data_;
  std::int64_t position_ = 0;
};

}  // namespace kivo::platform

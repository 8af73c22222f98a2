// Large buffers for file data in transit (transfer blocks, upload ranges,
// download batches). Each is one anonymous mapping of its own, aligned to and
// advised for 2 MiB pages where the system has them: memory that is touched
// for the first time costs one fault per 2 MiB instead of one per 4 KiB page,
// which on virtual machines dominates the cost of a short transfer. The
// mapping is returned to the system when the region goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace parlaneo::common {

class ByteRegion {
 public:
  ByteRegion() = default;
  // `size` bytes, readable and writable, zero when first read; size 0 maps
  // nothing. Throws std::bad_alloc when the system refuses the mapping.
  explicit ByteRegion(std::size_t size);
  ByteRegion(ByteRegion&& other) noexcept;
  ByteRegion& operator=(ByteRegion&& other) noexcept;
  ByteRegion(const ByteRegion&) = delete;
  ByteRegion& operator=(const ByteRegion&) = delete;
  ~ByteRegion();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }
  char* chars() const { return reinterpret_cast<char*>(data_); }

 private:
  void release();

  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace parlaneo::common

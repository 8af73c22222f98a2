// Buffers for file data in transit (transfer blocks, upload ranges, download
// batches), sized to what they carry. A region of 2 MiB or more is one
// anonymous mapping of its own, aligned to and advised for 2 MiB pages where
// the system has them: memory that is touched for the first time costs one
// fault per 2 MiB instead of one per 4 KiB page, which on virtual machines
// dominates the cost of a long transfer, and the mapping is returned to the
// system when the region goes. A smaller region comes from the heap: a small
// file's buffer neither faults in nor zeroes a large page, nor does its
// release interrupt every thread to drop the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace parlaneo::common {

class ByteRegion {
 public:
  ByteRegion() = default;
  // `size` bytes, readable and writable, never zero-filled: a byte is read
  // only after it was written. Size 0 holds nothing. Throws std::bad_alloc
  // when the system refuses the memory.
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

  void* mapping_ = nullptr;  // a large region's mapping
  std::size_t mapped_ = 0;
  std::uint8_t* heap_ = nullptr;  // a small region's allocation
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace parlaneo::common

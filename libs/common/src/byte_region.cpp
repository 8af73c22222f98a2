/*
 * Allocates byte buffers: those below 2 MiB on the heap, larger ones as an anonymous mapping whose
 * start is rounded up to a large page. A region owns one or the other, and data_ points at its
 * usable bytes. A move empties its source and release() clears every field, so memory is freed
 * once.
 */
#include "parlaneo/common/byte_region.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace parlaneo::common {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

ByteRegion::ByteRegion(std::size_t size) {
  if (size == 0) return;
  if (size < kLargePage) {
    heap_ = new std::uint8_t[size];  // default-initialised: not zero-filled
    data_ = heap_;
    size_ = size;
    return;
  }
  // Mapped with room to start on a large page boundary.
  if (size > SIZE_MAX - kLargePage) throw std::bad_alloc();
  // One large page extra, since mmap promises only small-page alignment: a mapping at 0x201000
  // starts its data at 0x400000, and `size` bytes still fit behind it.
  void* mapping = ::mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  // munmap needs the original address and length, not the rounded start.
  mapping_ = mapping;
  mapped_ = size + kLargePage;
  auto start = reinterpret_cast<std::uintptr_t>(mapping);
  start = (start + kLargePage - 1) & ~(kLargePage - 1);
  // Only a hint: systems without such pages keep small ones.
  (void)::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
  data_ = reinterpret_cast<std::uint8_t*>(start);
  size_ = size;
}

ByteRegion::ByteRegion(ByteRegion&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      heap_(std::exchange(other.heap_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ByteRegion& ByteRegion::operator=(ByteRegion&& other) noexcept {
  if (this != &other) {
    // Frees the old memory before its pointers are overwritten; the self-check above keeps a
    // region from freeing its own.
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    heap_ = std::exchange(other.heap_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ByteRegion::~ByteRegion() { release(); }

void ByteRegion::release() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
  delete[] heap_;
  mapping_ = nullptr;
  mapped_ = 0;
  heap_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace parlaneo::common

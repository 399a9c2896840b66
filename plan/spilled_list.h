// A list of plain items, as a std::vector of them, whose memory is a
// region of os/spill_memory: where the list is long and has a directory
// to spill into, the pages of an unnamed file there, which the kernel
// may write out and drop, else anonymous memory. A plan holds one item
// for every memo pointer of its table, from its reading to the pack's
// end: tens of millions in a large table.
#ifndef ZELVORN_PLAN_SPILLED_LIST_H_
#define ZELVORN_PLAN_SPILLED_LIST_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "os/spill_memory.h"

namespace zelvorn {

template <typename T>
class SpilledList {
  static_assert(std::is_trivially_copyable<T>::value,
                "a spilled list holds plain items");

 public:
  SpilledList() = default;
  SpilledList(const SpilledList& other)
      : keep_free_(other.keep_free_), dir_(other.dir_) {
    append(other.begin(), other.end());
  }
  SpilledList(SpilledList&& other) noexcept { swap(other); }
  SpilledList& operator=(const SpilledList& other) {
    if (this != &other) {
      SpilledList copy(other);
      swap(copy);
    }
    return *this;
  }
  SpilledList& operator=(SpilledList&& other) noexcept {
    SpilledList gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~SpilledList() { unmap_spill_region(&region_); }

  void swap(SpilledList& other) noexcept {
    std::swap(region_, other.region_);
    std::swap(size_, other.size_);
    std::swap(populated_, other.populated_);
    std::swap(keep_free_, other.keep_free_);
    dir_.swap(other.dir_);
  }

  // The directory whose file system takes the list's pages from its next
  // allocation on, where it keeps `keep_free` bytes free beside them (the
  // room a pack's new files need is not taken); empty: anonymous memory
  // only.
  void spill_into(const std::string& dir, std::uint64_t keep_free = 0) {
    dir_ = dir;
    keep_free_ = keep_free;
  }
  std::uint64_t spill_keep_free() const { return keep_free_; }
  // Spills where `other` does, on the same terms.
  template <typename U>
  void spill_as(const SpilledList<U>& other) {
    spill_into(other.spill_dir(), other.spill_keep_free());
  }
  const std::string& spill_dir() const { return dir_; }
  // Whether the items lie in a file's pages.
  bool spilled() const { return region_.in_file; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return region_.bytes / sizeof(T); }
  T* data() { return static_cast<T*>(region_.data); }
  const T* data() const { return static_cast<const T*>(region_.data); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  // Room for `count` items in all; throws std::bad_alloc where there is
  // none, as a vector would.
  void reserve(std::size_t count) {
    if (count <= capacity()) return;
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    SpillRegion grown;
    if (!map_spill_region(dir_, count * sizeof(T), kLeastSpilledBytes,
                          keep_free_, &grown)) {
      throw std::bad_alloc();
    }
    if (size_ > 0) std::memcpy(grown.data, region_.data, size_ * sizeof(T));
    unmap_spill_region(&region_);
    region_ = grown;
    populated_ = size_;
  }
  void push_back(const T& item) {
    if (size_ == populated_) make_room_for(size_ + 1);
    data()[size_++] = item;
  }
  void append(const T* first, const T* last) {
    const std::size_t count = static_cast<std::size_t>(last - first);
    if (count == 0) return;
    if (size_ + count > populated_) make_room_for(size_ + count);
    std::memcpy(data() + size_, first, count * sizeof(T));
    size_ += count;
  }
  // `count` items, those past the old size zero.
  void resize(std::size_t count) {
    if (count > populated_) make_room_for(count);
    if (count > size_) {
      std::memset(static_cast<void*>(data() + size_), 0,
                  (count - size_) * sizeof(T));
    }
    size_ = count;
  }
  void assign(std::size_t count, const T& item) {
    size_ = 0;
    if (count > populated_) make_room_for(count);
    std::fill(data(), data() + count, item);
    size_ = count;
  }
  void clear() { size_ = 0; }

 private:
  // Pages behind the first `count` items and some way beyond, put in
  // place a run at a time (populate_spill_region): the list grows by
  // doubling where it lacks room.
  void make_room_for(std::size_t count) {
    if (count > capacity()) {
      reserve(std::max(count, std::max<std::size_t>(2 * capacity(), 64)));
    }
    const std::size_t ahead = kPopulatedAhead / sizeof(T);
    const std::size_t until =
        std::min(capacity(), std::max(count, populated_ + ahead));
    populate_spill_region(region_, populated_ * sizeof(T),
                          (until - populated_) * sizeof(T));
    populated_ = until;
  }

  static constexpr std::size_t kPopulatedAhead = std::size_t{4} << 20;

  SpillRegion region_;
  std::size_t size_ = 0;
  std::size_t populated_ = 0;  // items whose pages are in place
  std::uint64_t keep_free_ = 0;
  std::string dir_;
};

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_SPILLED_LIST_H_

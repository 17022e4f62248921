// vel_small_vec_priv.h: a growable array whose first elements live inside
// it (private, not installed).
#ifndef VEL_SMALL_VEC_PRIV_H
#define VEL_SMALL_VEC_PRIV_H

#include <stddef.h>
#include <string.h>

#include <type_traits>

#include "vel_alloc_priv.h"

// Up to N elements of T need no allocation; more are moved to the heap,
// through the allocation seam. T is copied as bytes.
template <typename T, size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable<T>::value,
                "elements are moved as bytes");

 public:
  SmallVec() = default;
  SmallVec(const SmallVec &) = delete;
  SmallVec &operator=(const SmallVec &) = delete;
  ~SmallVec() {
    if (data_ != inline_)
      vel_free(data_);
  }

  // Room for capacity elements in all, in one allocation of exactly that
  // many; false (and nothing changed) when the heap has none.
  // NOLINTBEGIN(bugprone-sizeof-expression): T may be a pointer type, whose
  // size is the element's size here.
  bool reserve(size_t capacity) {
    if (capacity <= capacity_)
      return true;
    if (capacity > static_cast<size_t>(-1) / sizeof(T))
      return false;
    T *data;
    if (data_ == inline_) {
      data = static_cast<T *>(vel_malloc(capacity * sizeof(T)));
      if (data != nullptr)
        memcpy(static_cast<void *>(data), inline_, size_ * sizeof(T));
    } else {
      data = static_cast<T *>(vel_realloc(data_, capacity * sizeof(T)));
    }
    if (data == nullptr)
      return false;
    data_ = data;
    capacity_ = capacity;
    return true;
  }
  // NOLINTEND(bugprone-sizeof-expression)

  // The new last element, left as it was, or null when there is no memory
  // for it (the capacity doubles when full).
  T *push() {
    if (size_ == capacity_ && !reserve(capacity_ * 2))
      return nullptr;
    return &data_[size_++];
  }
  // False when there is no memory for it; the array is then unchanged.
  bool push_back(const T &item) {
    T *slot = push();
    if (slot == nullptr)
      return false;
    *slot = item;
    return true;
  }
  // Appends count elements; false (and nothing changed) when there is no
  // memory for them.
  bool append(const T *items, size_t count) {
    if (count > static_cast<size_t>(-1) - size_)
      return false;
    T *first = grow_by(count);
    if (first == nullptr)
      return false;
    if (count > 0)
      memcpy(static_cast<void *>(first), items, count * sizeof(T));
    return true;
  }
  // count new last elements, left as they were, or null (and nothing
  // changed) when there is no memory for them.
  T *grow_by(size_t count) {
    if (count > static_cast<size_t>(-1) - size_)
      return nullptr;
    size_t need = size_ + count;
    if (need > capacity_ &&
        !reserve(capacity_ * 2 > need ? capacity_ * 2 : need))
      return nullptr;
    T *first = data_ + size_;
    size_ = need;
    return first;
  }
  void pop() { size_--; }
  // Keeps the first size elements (size at most size()); never fails.
  void truncate(size_t size) { size_ = size; }
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  T &back() { return data_[size_ - 1]; }
  const T &back() const { return data_[size_ - 1]; }
  T &operator[](size_t i) { return data_[i]; }
  const T &operator[](size_t i) const { return data_[i]; }
  T *data() { return data_; }
  const T *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  T inline_[N];
  T *data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

#endif  // VEL_SMALL_VEC_PRIV_H

#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

// InlineBytes: a byte string of at most 65535 bytes that keeps up to
// INLINE_BYTES of them inside itself, so the small records of game traffic
// need no memory of their own. A longer string gets a heap block, reused
// while later strings fit it and released as soon as a string fits inline
// again, so one large lobby message is not kept for the rest of a game.
// Movable, not copyable.
template <int InlineCapacity>
class InlineBytes {
 public:
  static constexpr int INLINE_BYTES = InlineCapacity;

  InlineBytes() = default;
  InlineBytes(InlineBytes&& other) noexcept { *this = std::move(other); }
  InlineBytes& operator=(InlineBytes&& other) noexcept {
    if (this == &other) return *this;
    delete[] heap;
    heap = std::exchange(other.heap, nullptr);
    length = std::exchange(other.length, 0);
    heap_capacity = std::exchange(other.heap_capacity, 0);
    memcpy(inline_bytes, other.inline_bytes, sizeof inline_bytes);
    return *this;
  }
  ~InlineBytes() { delete[] heap; }

  const uint8_t* data() const { return length > INLINE_BYTES ? heap : inline_bytes; }
  uint16_t size() const { return length; }
  bool equals(const uint8_t* bytes, int count) const {
    return length == count && (count == 0 || memcmp(data(), bytes, static_cast<size_t>(count)) == 0);
  }

  // count is cut to 0..65535.
  void assign(const uint8_t* bytes, int count) {
    length = static_cast<uint16_t>(std::clamp(count, 0, 65535));
    if (length <= INLINE_BYTES && heap) {
      delete[] heap;
      heap = nullptr;
      heap_capacity = 0;
    } else if (length > INLINE_BYTES && length > heap_capacity) {
      delete[] heap;
      heap = new uint8_t[length];
      heap_capacity = length;
    }
    if (length > 0) memcpy(length > INLINE_BYTES ? heap : inline_bytes, bytes, length);
  }

 private:
  uint8_t* heap = nullptr;
  uint16_t length = 0;
  uint16_t heap_capacity = 0;
  uint8_t inline_bytes[INLINE_BYTES] = {};
};

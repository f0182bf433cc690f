#pragma once
#include <cstdint>
#include <cstring>
#include <memory>

// Byte storage a client owns for the game relay. Both kinds keep their
// memory once a game runs, so the relay does not allocate per frame.

// ByteBuffer: a growable byte string, read from the front. The first
// allocation holds 16 times the first piece stored; later growth doubles.
// assign sizes exactly instead, for entries that are rewritten whole.
// Consumed bytes are reclaimed lazily (the buffer slides back when empty
// or when the free space at the front is needed).
class ByteBuffer {
 public:
  const uint8_t* data() const { return storage.get() + start; }
  int size() const { return end - start; }
  int capacity() const { return allocated; }
  void clear() { start = end = 0; }
  void append(const uint8_t* bytes, int count);
  // Replaces the contents; a cache entry is sized to fit, not 16 times over.
  void assign(const uint8_t* bytes, int count);
  void consume(int count);
  bool equals(const uint8_t* bytes, int count) const {
    return size() == count && (count == 0 || memcmp(data(), bytes, static_cast<size_t>(count)) == 0);
  }

 private:
  std::unique_ptr<uint8_t[]> storage;
  int allocated = 0;
  int start = 0;
  int end = 0;
};

// CacheRing: the last CACHE_SLOTS payloads, oldest first. Position 0 is the
// oldest; pushing onto a full ring drops it (and reuses its memory), so
// every position moves down by one.
inline constexpr int CACHE_SLOTS = 256;

class CacheRing {
 public:
  int count() const { return held; }
  const ByteBuffer& at(int position) const { return entries[index(position)]; }
  void push(const uint8_t* bytes, int length);
  // The first position, from the oldest, whose bytes equal these; -1 for none.
  int find(const uint8_t* bytes, int length) const;
  void clear() {
    held = 0;
    oldest = 0;
  }

 private:
  int index(int position) const { return (oldest + position) % CACHE_SLOTS; }
  static uint32_t fingerprint(const uint8_t* bytes, int length);

  std::unique_ptr<ByteBuffer[]> entries;
  std::unique_ptr<uint32_t[]> fingerprints;
  int oldest = 0;
  int held = 0;
};

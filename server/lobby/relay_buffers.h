#pragma once
#include <cstdint>
#include <cstring>
#include <memory>

#include "inline_bytes.h"

// Byte storage a client owns for the game relay. Both kinds keep their
// memory once a game runs, so the relay does not allocate per frame.

// ByteBuffer: a growable byte string, read from the front. The first
// allocation holds 16 times the first piece stored; later growth doubles.
// Consumed bytes are reclaimed lazily (the buffer slides back when empty
// or when the free space at the front is needed).
class ByteBuffer {
 public:
  const uint8_t* data() const { return storage.get() + start; }
  int size() const { return end - start; }
  int capacity() const { return allocated; }
  void clear() { start = end = 0; }
  void append(const uint8_t* bytes, int count);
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

// CacheEntry: one cached payload; short ones (a few frames of a few
// players) sit inside the entry.
using CacheEntry = InlineBytes<20>;
static_assert(sizeof(CacheEntry) == 32);

// CacheRing: the last CACHE_SLOTS payloads, oldest first. Position 0 is the
// oldest; pushing onto a full ring drops it (and reuses its memory), so
// every position moves down by one. Memory is taken at the first push.
inline constexpr int CACHE_SLOTS = 256;

class CacheRing {
 public:
  int count() const { return held; }
  const CacheEntry& at(int position) const { return entries[index(position)]; }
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

  std::unique_ptr<CacheEntry[]> entries;
  std::unique_ptr<uint32_t[]> fingerprints;
  int oldest = 0;
  int held = 0;
};

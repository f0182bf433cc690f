/*
 * Implements the relay's byte storage: ByteBuffer appends at its end and consumes from its front
 * within one reused or grown heap block, and CacheRing keeps the last CACHE_SLOTS payloads, each
 * with a hash, so that find can rule out a miss before comparing any bytes.
 */
#include "relay_buffers.h"

#include <algorithm>

void ByteBuffer::append(const uint8_t* bytes, int count) {
  if (count <= 0) return;
  // When the space past end is short, the live bytes slide back to the front if that alone makes
  // room; otherwise they move into a larger block. Example: an empty buffer given 10 bytes
  // allocates 160, and later growth doubles until live + count fits.
  if (end + count > allocated) {
    int live = size();
    if (live + count <= allocated) {
      memmove(storage.get(), storage.get() + start, static_cast<size_t>(live));
    } else {
      int grown = allocated > 0 ? allocated : 16 * count;
      while (grown < live + count) grown *= 2;
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[static_cast<size_t>(grown)]);
      if (live > 0) memcpy(bigger.get(), storage.get() + start, static_cast<size_t>(live));
      storage = std::move(bigger);
      allocated = grown;
    }
    start = 0;
    end = live;
  }
  memcpy(storage.get() + end, bytes, static_cast<size_t>(count));
  end += count;
}

void ByteBuffer::consume(int count) {
  start += std::clamp(count, 0, size());
  // Rewinding an emptied buffer lets the next append start at offset 0 without a move.
  if (start == end) start = end = 0;
}

uint32_t CacheRing::fingerprint(const uint8_t* bytes, int length) {
  // FNV-1a over the bytes, with the length mixed into the starting value.
  uint32_t hash = 2166136261u ^ static_cast<uint32_t>(length);
  for (int i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

void CacheRing::push(const uint8_t* bytes, int length) {
  if (!entries) {
    entries.reset(new CacheEntry[CACHE_SLOTS]);
    fingerprints.reset(new uint32_t[CACHE_SLOTS]);
  }
  int slot;
  // A full ring overwrites the oldest slot and advances oldest, so the new payload takes position
  // held-1 and every other position drops by one.
  if (held == CACHE_SLOTS) {
    slot = oldest;
    oldest = (oldest + 1) % CACHE_SLOTS;
  } else {
    slot = index(held);
    ++held;
  }
  entries[static_cast<size_t>(slot)].assign(bytes, length);
  fingerprints[static_cast<size_t>(slot)] = fingerprint(bytes, length);
}

int CacheRing::find(const uint8_t* bytes, int length) const {
  uint32_t wanted = fingerprint(bytes, length);
  // Most batches match nothing: one flat pass over the fingerprints (the
  // occupied slots are always 0..held-1) settles that before any ordered
  // search.
  bool seen = false;
  for (int slot = 0; slot < held; ++slot) seen |= fingerprints[static_cast<size_t>(slot)] == wanted;
  if (!seen) return -1;
  for (int position = 0; position < held; ++position) {
    int slot = index(position);
    if (fingerprints[static_cast<size_t>(slot)] == wanted && entries[static_cast<size_t>(slot)].equals(bytes, length)) {
      return position;
    }
  }
  return -1;
}

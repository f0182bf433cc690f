/*
 * Builds a SendStream's datagrams: a ring of fixed-size slots keeps the latest records, and each
 * push stores one and writes every held one, newest first.
 */
#include "peer_stream.h"

#include <cstring>

void SendStream::reset(int slot_size) {
  slot_bytes = slot_size;
  slots.assign(static_cast<size_t>(REDUNDANCY_DEPTH) * static_cast<size_t>(slot_bytes), 0);
  held = 0;
  newest = -1;
  next_serial = 0;
}

int SendStream::push(const uint8_t* record, int length, uint8_t* out, int& datagram_length) {
  // Checked before the ring moves, so a refused record changes no state.
  if (length < 0 || length > slot_bytes) return 1;
  newest = (newest + 1) % REDUNDANCY_DEPTH;
  if (held < REDUNDANCY_DEPTH) ++held;
  serials[newest] = next_serial++;
  lengths[newest] = static_cast<uint16_t>(length);
  memcpy(slots.data() + static_cast<size_t>(newest) * static_cast<size_t>(slot_bytes), record,
         static_cast<size_t>(length));

  // Each entry is serial then length, two bytes each, low byte first; byte 0 takes the count once
  // it is known.
  int at = 1;
  for (int i = 0; i < held; ++i) {
    int slot = (newest - i + REDUNDANCY_DEPTH) % REDUNDANCY_DEPTH;
    out[at] = static_cast<uint8_t>(serials[slot]);
    out[at + 1] = static_cast<uint8_t>(serials[slot] >> 8);
    out[at + 2] = static_cast<uint8_t>(lengths[slot]);
    out[at + 3] = static_cast<uint8_t>(lengths[slot] >> 8);
    memcpy(out + at + 4, slots.data() + static_cast<size_t>(slot) * static_cast<size_t>(slot_bytes), lengths[slot]);
    at += 4 + lengths[slot];
  }
  out[0] = static_cast<uint8_t>(held);
  datagram_length = at;
  return 0;
}

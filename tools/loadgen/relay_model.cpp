/*
 * Derives, without storing anything, the input bytes each player sends and the combined frames and
 * batches a lockstep relay must return, from player and frame numbers alone. CacheMirror tracks
 * which batch each position of a bounded cache holds, as a ring of tags.
 */
#include "relay_model.h"

#include <cstring>

namespace {

// Xor-shift and multiply rounds spread every input bit across the whole word.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

}  // namespace

// Example: connection type 3 with frame delay 1 gives due frame 5; type 1 with delay 1 gives 1.
int due_frame_for(int connection_type, int frame_delay) { return connection_type * (frame_delay + 1) - 1; }

void fill_input_frame(uint8_t* out, int frame_bytes, int player, uint32_t frame, int repeat_period) {
  // With a period R, frame j and frame j mod R produce identical bytes. The two low bytes come
  // straight from the counter, and later bytes are mixed from the counter and the byte index.
  if (repeat_period > 0) frame %= static_cast<uint32_t>(repeat_period);
  uint32_t counter = frame + static_cast<uint32_t>(player) * 40503U;
  for (int b = 0; b < frame_bytes; ++b) {
    if (b < 2) {
      out[b] = static_cast<uint8_t>(counter >> (8 * b));
    } else {
      out[b] = static_cast<uint8_t>(mix(counter ^ (static_cast<uint32_t>(b) * 0x9E3779B9U)));
    }
  }
}

void fill_input_batch(uint8_t* out, int frame_bytes, int connection_type, int player, uint32_t batch,
                      int repeat_period) {
  // Batch b starts at frame b x t; with t 3, batch 2 covers frames 6 to 8.
  uint32_t first = batch * static_cast<uint32_t>(connection_type);
  for (int i = 0; i < connection_type; ++i) {
    fill_input_frame(out + i * frame_bytes, frame_bytes, player, first + static_cast<uint32_t>(i), repeat_period);
  }
}

void GamePlan::fill_combined(uint8_t* out, int position, uint32_t j) const {
  int64_t game_frame = static_cast<int64_t>(due_frames[static_cast<size_t>(position)]) + j;
  for (size_t m = 0; m < players.size(); ++m) {
    uint8_t* place = out + m * static_cast<size_t>(frame_bytes);
    // Input frame of member m in this game frame. With due frames 1 and 3, member 0's combined
    // frame 0 is game frame 1, which gives member 1 an input of -2 and so zeros.
    int64_t input = game_frame - due_frames[m];
    if (input < 0) {
      memset(place, 0, static_cast<size_t>(frame_bytes));
    } else {
      fill_input_frame(place, frame_bytes, players[m], static_cast<uint32_t>(input), repeat_period);
    }
  }
}

void GamePlan::fill_batch(uint8_t* out, int position, uint32_t batch) const {
  uint32_t first = batch * static_cast<uint32_t>(connection_type);
  for (int i = 0; i < connection_type; ++i) {
    fill_combined(out + i * combined_bytes(), position, first + static_cast<uint32_t>(i));
  }
}

uint32_t CacheMirror::tag_at(int position) const {
  if (position < 0 || position >= count()) return UNKNOWN_TAG;
  // Sequence number of the oldest held entry. After 257 appends it is 1, so position 0 reads ring
  // slot 1.
  uint64_t oldest = appended - static_cast<uint64_t>(count());
  return tags[(oldest + static_cast<uint64_t>(position)) % CACHE_POSITIONS];
}

int CacheMirror::position_of(uint64_t sequence) const {
  uint64_t oldest = appended - static_cast<uint64_t>(count());
  if (sequence < oldest || sequence >= appended) return -1;
  return static_cast<int>(sequence - oldest);
}

#pragma once
#include <cstdint>
#include <vector>

// What a lockstep relay must send back, computed from what the players sent.
//
// Inputs: player p's frame j is a pure function of (p, j), so nothing sent
// needs to be kept. With repeat_period 0 the first two bytes of a frame are a
// 16-bit counter offset by the player, so no two frames of a player within
// 65536 agree and no batch repeats inside a 256-entry cache; with a repeat
// period R, frame j equals frame j mod R.
//
// Combined frames: a member whose due frame is d takes part from game frame d
// on, its input frame i filling game frame d + i; before that its place holds
// zeros. A member with due frame d receives game frames d, d+1, ... as its
// combined frames 0, 1, ..., so its own input frame j comes back in its own
// combined frame j. Batches: a player of connection type t sends frames
// bt .. bt+t-1 as its batch b and receives its combined frames in the same
// batches.

inline constexpr uint32_t UNKNOWN_TAG = 0xFFFFFFFFu;
inline constexpr int CACHE_POSITIONS = 256;

// The game frame of a member's first input: connection_type x (frame_delay + 1) - 1.
int due_frame_for(int connection_type, int frame_delay);

void fill_input_frame(uint8_t* out, int frame_bytes, int player, uint32_t frame, int repeat_period);
// Batch b of a player: frames bt .. bt+t-1 back to back (t x frame_bytes bytes).
void fill_input_batch(uint8_t* out, int frame_bytes, int connection_type, int player, uint32_t batch,
                      int repeat_period);

// GamePlan: the members of one started game in member order.
struct GamePlan {
  int frame_bytes = 0;
  int connection_type = 1;
  int repeat_period = 0;
  std::vector<int> players;     // player number per member position
  std::vector<int> due_frames;  // due frame per member position

  int combined_bytes() const { return static_cast<int>(players.size()) * frame_bytes; }
  int batch_bytes() const { return combined_bytes() * connection_type; }
  // Combined frame j of the member at position; out holds combined_bytes().
  void fill_combined(uint8_t* out, int position, uint32_t j) const;
  // Combined batch b of the member at position; out holds batch_bytes().
  void fill_batch(uint8_t* out, int position, uint32_t batch) const;
};

// CacheMirror: the positions of a 256-entry cache as both ends hold it
// (append newest; a full cache drops its oldest, moving every position down
// by one). Each entry keeps a tag, not its bytes: the batch number whose
// bytes the entry holds, or UNKNOWN_TAG. Never allocates.
// tag_at: UNKNOWN_TAG for a position that holds nothing.
// position_of: the position of the entry appended as the sequence-th
//   (counting from 0 since the last clear), or -1 once it has been dropped.
class CacheMirror {
 public:
  void clear() { appended = 0; }
  void append(uint32_t tag) { tags[appended++ % CACHE_POSITIONS] = tag; }
  int count() const { return appended < CACHE_POSITIONS ? static_cast<int>(appended) : CACHE_POSITIONS; }
  uint32_t tag_at(int position) const;
  int position_of(uint64_t sequence) const;
  uint64_t sequence_count() const { return appended; }

 private:
  uint64_t appended = 0;
  uint32_t tags[CACHE_POSITIONS] = {};
};

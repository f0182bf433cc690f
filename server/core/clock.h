#pragma once
#include <cstdint>

// The server's millisecond clock. Every timer reads it through tick_ms(),
// so tests can replace it with a fake clock.
//
// tick_ms: monotonic milliseconds since system start, as an unsigned 32-bit
//   count that wraps to 0 after 2^32 ms (about 49.7 days).
// uptime_ms: milliseconds since the program started; unsigned arithmetic keeps
//   it right across one wrap of the tick count.
// timer_expired: true when more than limit_ms have passed since noted_at.
//   Unsigned 32-bit difference, so a timer noted before a wrap still runs out
//   on time after it.
// set_tick_source: replaces the clock (tests); nullptr restores the system's.
// set_start_tick: moves the program's start stamp (tests).

using TickSource = uint32_t (*)();

uint32_t tick_ms();
uint32_t uptime_ms();
void set_tick_source(TickSource source);
void set_start_tick(uint32_t tick);

inline bool timer_expired(uint32_t noted_at, uint32_t limit_ms, uint32_t now_ms) {
  return static_cast<uint32_t>(now_ms - noted_at) > limit_ms;
}

/*
 * Gives the millisecond tick from CLOCK_MONOTONIC, or from a function set by tests, and measures
 * uptime against a start stamp taken at static initialisation.
 */
#include "clock.h"

#include <ctime>

namespace {

uint32_t system_tick_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

TickSource tick_source = nullptr;
// Taken during static initialisation, before main() prints the banner.
uint32_t start_tick = system_tick_ms();

}  // namespace

uint32_t tick_ms() { return tick_source ? tick_source() : system_tick_ms(); }

// Goes through tick_ms, so a fake tick source also moves uptime; set_start_tick rebases the start.
uint32_t uptime_ms() { return tick_ms() - start_tick; }

void set_tick_source(TickSource source) { tick_source = source; }

void set_start_tick(uint32_t tick) { start_tick = tick; }

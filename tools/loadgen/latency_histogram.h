#pragma once
#include <cstdint>

// LatencyHistogram: counts of microsecond values in log-linear buckets:
// exact below 64, then 32 buckets per power of two, so a reported value is
// at most 1/32 (about 3%) above the true one. Fixed size; never allocates.
// percentile(f): the smallest bucket top at or below which a fraction f of
//   the values lie, capped at max(); 0 when empty.
class LatencyHistogram {
 public:
  static constexpr int EXACT = 64;
  static constexpr int SUB_BUCKETS = 32;
  static constexpr int BUCKETS = EXACT + (64 - 6) * SUB_BUCKETS;

  void add(uint64_t value_us, uint64_t times = 1);
  void clear();
  uint64_t count() const { return total; }
  uint64_t max() const { return largest; }
  uint64_t percentile(double fraction) const;

  static int bucket_of(uint64_t value);
  static uint64_t bucket_top(int bucket);

 private:
  uint64_t buckets[BUCKETS] = {};
  uint64_t total = 0;
  uint64_t largest = 0;
};

/*
 * Sorts microsecond values into buckets: values below 64 get one bucket each, and larger ones get
 * one bucket per 1/32 of their power of two. add counts into a bucket and tracks the total and the
 * maximum. percentile walks the buckets in order to the first whose running count reaches the
 * target rank.
 */
#include "latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// Example: 100 has exponent 6, and sub = (100 >> 1) & 31 = 18, so the bucket is 64 + 0 + 18 = 82.
// bucket_top(82) gives (32 + 18) << 1 = 100, plus 1, which is 101; so 100 and 101 share that
// bucket.
int LatencyHistogram::bucket_of(uint64_t value) {
  if (value < EXACT) return static_cast<int>(value);
  int exponent = 63 - std::countl_zero(value);  // 6 or more here
  int sub = static_cast<int>((value >> (exponent - 5)) & (SUB_BUCKETS - 1));
  return EXACT + (exponent - 6) * SUB_BUCKETS + sub;
}

uint64_t LatencyHistogram::bucket_top(int bucket) {
  if (bucket < EXACT) return static_cast<uint64_t>(bucket);
  int exponent = (bucket - EXACT) / SUB_BUCKETS + 6;
  uint64_t sub = static_cast<uint64_t>((bucket - EXACT) % SUB_BUCKETS);
  uint64_t base = (static_cast<uint64_t>(SUB_BUCKETS) + sub) << (exponent - 5);
  return base + ((uint64_t{1} << (exponent - 5)) - 1);
}

void LatencyHistogram::add(uint64_t value_us, uint64_t times) {
  buckets[bucket_of(value_us)] += times;
  total += times;
  largest = std::max(largest, value_us);
}

void LatencyHistogram::clear() {
  memset(buckets, 0, sizeof buckets);
  total = 0;
  largest = 0;
}

uint64_t LatencyHistogram::percentile(double fraction) const {
  if (total == 0) return 0;
  // Rank = ceil(fraction * total), at least 1, e.g. 0.99 of 1000 values is rank 990.
  double wanted = std::ceil(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(total));
  uint64_t target = std::max<uint64_t>(1, static_cast<uint64_t>(wanted));
  uint64_t seen = 0;
  for (int b = 0; b < BUCKETS; ++b) {
    seen += buckets[b];
    if (seen >= target) return std::min(bucket_top(b), largest);
  }
  return largest;
}

#pragma once
#include <cstdint>

// ProcSample: what /proc tells about another process (Linux).
// read_proc_sample: 0 = cpu_us and rss_kib filled (io_known says whether
//   /proc/<pid>/io could be read as well); 1 = no such process (sample
//   untouched).
struct ProcSample {
  uint64_t cpu_us = 0;   // user + system time
  uint64_t rss_kib = 0;  // VmRSS
  bool io_known = false;
  uint64_t read_calls = 0;   // syscr: read-type system calls
  uint64_t write_calls = 0;  // syscw: write-type system calls
};

int read_proc_sample(int pid, ProcSample& sample);

/*
 * Samples another process from /proc: CPU time from stat, resident memory from status and
 * read/write system-call counts from io. Only a failure to read stat makes the sample fail; the
 * other two files leave zeros when absent.
 */
#include "proc_sample.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Fields 14 and 15 of /proc/<pid>/stat, counted after the ")" that closes
// the command name (which may itself hold blanks and parentheses).
int read_cpu_ticks(int pid, uint64_t& ticks) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* file = fopen(path, "r");
  if (!file) return 1;
  char text[1024];
  // At most 1023 bytes are read, leaving room for the terminator written next.
  size_t got = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[got] = '\0';
  const char* close = strrchr(text, ')');
  if (!close) return 1;
  unsigned long long user = 0;
  unsigned long long system = 0;
  // After ")": state(3) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime(14) stime(15)
  if (sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) return 1;
  ticks = user + system;
  return 0;
}

// Returns the number after the first line starting with key; a match whose number doesn't parse
// still ends the search, returning 0 with found false.
uint64_t read_key(const char* path, const char* key, bool& found) {
  found = false;
  FILE* file = fopen(path, "r");
  if (!file) return 0;
  char line[256];
  size_t key_length = strlen(key);
  uint64_t value = 0;
  while (fgets(line, sizeof line, file)) {
    if (strncmp(line, key, key_length) == 0) {
      unsigned long long number = 0;
      if (sscanf(line + key_length, " %llu", &number) == 1) {
        value = number;
        found = true;
      }
      break;
    }
  }
  fclose(file);
  return value;
}

}  // namespace

int read_proc_sample(int pid, ProcSample& sample) {
  uint64_t ticks = 0;
  if (read_cpu_ticks(pid, ticks) != 0) return 1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  bool found = false;
  uint64_t rss = read_key(path, "VmRSS:", found);
  // Clock ticks per second for utime and stime; 100 is assumed if sysconf can't tell.
  long per_second = sysconf(_SC_CLK_TCK);
  if (per_second <= 0) per_second = 100;

  // For example 250 ticks at 100 per second give 2,500,000 µs.
  sample.cpu_us = ticks * 1000000ULL / static_cast<uint64_t>(per_second);
  sample.rss_kib = rss;
  snprintf(path, sizeof path, "/proc/%d/io", pid);
  bool reads_found = false;
  bool writes_found = false;
  sample.read_calls = read_key(path, "syscr:", reads_found);
  sample.write_calls = read_key(path, "syscw:", writes_found);
  sample.io_known = reads_found && writes_found;
  return 0;
}

#pragma once
#include <cstdio>
#include <cstdlib>

// A broken invariant under fuzzing: report it and abort, which both the
// fuzzer and the corpus replay count as a crash.
#define FUZZ_CHECK(condition)                                                             \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      abort();                                                                            \
    }                                                                                     \
  } while (0)

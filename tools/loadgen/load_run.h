#pragma once
#include <string>

#include "load_options.h"
#include "load_report.h"

// run_load: plays the options against a server on one thread, from the first
// handshake to the last USER_QUIT, and ends by itself: set-up (bounded by
// setup_timeout_s and per-phase limits), warm-up, the measurement window,
// then at most 2 s to collect frames still on their way.
// Progress lines ("loadgen: ...") go to standard error; "loadgen: measuring"
// marks the start of the measurement window.
// 0 = the run took place and report holds its figures (failed players
//   included); 1 = it could not begin (address, descriptors), reason in error.
int run_load(const LoadOptions& options, LoadReport& report, std::string& error);

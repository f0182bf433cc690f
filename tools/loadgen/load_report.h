#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "latency_histogram.h"
#include "load_options.h"
#include "proc_sample.h"

// LoadReport: everything one run measured. Relay figures count only the
// measurement window; set-up figures and totals count the whole run.

enum SetupPhase { PHASE_HANDSHAKE, PHASE_LOGIN, PHASE_GAME_SETUP, PHASE_NETSYNC, SETUP_PHASES };

struct RunErrors {
  uint64_t mismatched_frames = 0;    // combined frames whose bytes differ from what the members sent
  uint64_t unexpected_messages = 0;  // messages a player in its phase must not receive
  uint64_t rejections = 0;           // "TOO", "VER", CONNECTION_REJECTED
  uint64_t lost_records = 0;         // channel records that never arrived
  uint64_t malformed_datagrams = 0;  // shorter than 2 bytes, or cut by the receive buffer
  uint64_t bad_cache_refs = 0;       // GAME_CACHE positions the player's cache does not hold
  uint64_t send_failures = 0;        // datagrams the system refused to send
  uint64_t total() const {
    return mismatched_frames + unexpected_messages + rejections + lost_records + malformed_datagrams + bad_cache_refs +
           send_failures;
  }
};

struct LoadReport {
  // Set-up.
  int players_ready = 0;  // logged in (idle mode) or playing
  int games_playing = 0;
  int setup_failed[SETUP_PHASES] = {};
  double setup_s = 0;
  bool setup_timed_out = false;

  // Measurement window.
  double window_s = 0;
  uint64_t frames_relayed = 0;  // combined frames received by the players
  LatencyHistogram round_trip;  // per frame, microseconds
  uint64_t stalls = 0;
  double stall_ms = 0;
  double loadgen_cpu_s = 0;
  uint64_t max_send_lateness_us = 0;  // paced: how late the latest send left
  uint64_t sends_skipped = 0;
  uint64_t nudges = 0;  // lockstep: keepalives sent to wake a server that sat on a frame (whole run)         // paced: sends the generator fell too far behind to make

  // Whole run.
  uint64_t frames_sent = 0;
  uint64_t frames_received = 0;
  uint64_t frames_undelivered = 0;  // sent frames whose combined frame never came back
  uint64_t cache_hits_received = 0;
  uint64_t cache_refs_sent = 0;
  RunErrors errors;

  // The watched process over the window (when --watch-pid was given).
  bool watched = false;
  ProcSample watched_begin;
  ProcSample watched_end;

  int setup_failures() const;
  double frames_per_s() const { return window_s > 0 ? static_cast<double>(frames_relayed) / window_s : 0; }
};

const char* setup_phase_name(int phase);
void print_summary(FILE* out, const LoadOptions& options, const LoadReport& report);
// One line of JSON, without the "RESULT " prefix and the newline.
std::string result_json(const LoadOptions& options, const LoadReport& report);
// 0 when every player got through set-up, no error occurred, frames were
// relayed (unless idle) and every frame sent came back combined; else 1.
int run_exit_code(const LoadOptions& options, const LoadReport& report);

/*
 * Turns a finished run's options and report into three outputs: a human-readable summary on a
 * stream, a one-line JSON object, and the process exit code. All three only read the report. Rates
 * are divided by the measurement window's length and print as 0 when the window is empty. The
 * watched process's figures are differences between its begin and end samples, and appear only
 * when report.watched is set.
 */
#include "load_report.h"

#include <cinttypes>

#include "messages.h"

namespace {

// Indexed by SetupPhase, so the names must stay in the enum's order.
const char* const PHASE_NAMES[SETUP_PHASES] = {"handshake", "login", "game_setup", "netsync"};

// CPU time the watched process used per combined frame relayed in the window: 2,000,000 us over
// 400,000 frames gives 5.0. Returns 0 when no process was watched or nothing was relayed, which
// also avoids a division by zero.
double watched_cpu_us_per_frame(const LoadReport& report) {
  if (!report.watched || report.frames_relayed == 0) return 0;
  return static_cast<double>(report.watched_end.cpu_us - report.watched_begin.cpu_us) /
         static_cast<double>(report.frames_relayed);
}

}  // namespace

// Out-of-range phases, including SETUP_PHASES itself, give "?" instead of reading past the table.
const char* setup_phase_name(int phase) { return phase >= 0 && phase < SETUP_PHASES ? PHASE_NAMES[phase] : "?"; }

int LoadReport::setup_failures() const {
  int failed = 0;
  // Adds up the per-phase counts, so a player is counted once for each time it was charged to a
  // phase.
  for (int count : setup_failed) failed += count;
  return failed;
}

int run_exit_code(const LoadOptions& options, const LoadReport& report) {
  // Idle mode relays nothing, so only set-up and errors decide its result. The other modes also
  // need at least one relayed frame and no undelivered ones.
  bool relayed = options.mode == MODE_IDLE || (report.frames_relayed > 0 && report.frames_undelivered == 0);
  return report.setup_failures() == 0 && !report.setup_timed_out && report.errors.total() == 0 && relayed ? 0 : 1;
}

void print_summary(FILE* out, const LoadOptions& options, const LoadReport& report) {
  fprintf(out, "morvanta-loadgen: %d players, %s, %s (%d), %d-byte frames", options.players, mode_name(options.mode),
          connection_type_name(options.connection_type), options.connection_type, options.frame_bytes);
  if (options.mode != MODE_IDLE) fprintf(out, ", games of %d", options.game_size);
  if (options.mode == MODE_PACED) fprintf(out, ", %.4g frames/s per player", options.rate);
  if (options.repeat_period > 0) fprintf(out, ", inputs repeat every %d frames", options.repeat_period);
  fprintf(out, "\n");

  // Ready players are described as logged in for idle mode and as playing otherwise, matching how
  // players_ready is counted.
  fprintf(out, "set-up:       %d of %d players %s", report.players_ready, options.players,
          options.mode == MODE_IDLE ? "logged in" : "playing");
  if (options.mode != MODE_IDLE) fprintf(out, " in %d games", report.games_playing);
  fprintf(out, " after %.1f s; failed: handshake %d, login %d, game setup %d, netsync %d%s\n", report.setup_s,
          report.setup_failed[PHASE_HANDSHAKE], report.setup_failed[PHASE_LOGIN],
          report.setup_failed[PHASE_GAME_SETUP], report.setup_failed[PHASE_NETSYNC],
          report.setup_timed_out ? " (set-up timed out)" : "");

  // Idle runs have no games, so every relay, round-trip, stall and traffic line is left out.
  if (options.mode != MODE_IDLE) {
    fprintf(out, "relay:        %" PRIu64 " combined frames in %.2f s = %.0f frames/s\n", report.frames_relayed,
            report.window_s, report.frames_per_s());
    fprintf(out, "round trip:   p50 %" PRIu64 " us, p99 %" PRIu64 " us, p99.9 %" PRIu64 " us, max %" PRIu64
                 " us (%" PRIu64 " frames)\n",
            report.round_trip.percentile(0.50), report.round_trip.percentile(0.99),
            report.round_trip.percentile(0.999), report.round_trip.max(), report.round_trip.count());
    fprintf(out, "stalls:       %" PRIu64 " (%.0f ms without progress)", report.stalls, report.stall_ms);
    if (report.nudges > 0) fprintf(out, "; %" PRIu64 " keepalives sent to wake the server", report.nudges);
    fprintf(out, "\n");
    fprintf(out, "whole run:    %" PRIu64 " frames sent, %" PRIu64 " received, %" PRIu64 " undelivered; cache: %" PRIu64
                 " references sent, %" PRIu64 " received\n",
            report.frames_sent, report.frames_received, report.frames_undelivered, report.cache_refs_sent,
            report.cache_hits_received);
  }
  const RunErrors& e = report.errors;
  fprintf(out, "errors:       %" PRIu64 " (mismatched frames %" PRIu64 ", unexpected messages %" PRIu64
               ", rejections %" PRIu64 ", lost records %" PRIu64 ", malformed datagrams %" PRIu64
               ", bad cache references %" PRIu64 ", send failures %" PRIu64 ")\n",
          e.total(), e.mismatched_frames, e.unexpected_messages, e.rejections, e.lost_records, e.malformed_datagrams,
          e.bad_cache_refs, e.send_failures);
  // Load generator CPU as a share of one core over the window: 3.0 s of CPU in a 10 s window
  // prints 30%.
  fprintf(out, "loadgen:      %.0f%% of one core", report.window_s > 0 ? 100.0 * report.loadgen_cpu_s / report.window_s : 0);
  // Send lateness and skipped sends are only measured by paced runs.
  if (options.mode == MODE_PACED) {
    fprintf(out, ", latest send %" PRIu64 " us behind schedule", report.max_send_lateness_us);
    if (report.sends_skipped > 0) {
      fprintf(out, "; OVERLOADED: %" PRIu64 " sends skipped, the figures understate the load", report.sends_skipped);
    }
  }
  fprintf(out, "\n");
  if (report.watched) {
    // CPU seconds the watched process used between the two samples; it is divided by the window's
    // length for the percentage.
    double cpu_s = static_cast<double>(report.watched_end.cpu_us - report.watched_begin.cpu_us) / 1e6;
    fprintf(out, "pid %d:    CPU %.2f s (%.0f%% of one core), %.2f us per relayed frame; RSS %" PRIu64 " KiB\n",
            options.watch_pid, cpu_s, report.window_s > 0 ? 100.0 * cpu_s / report.window_s : 0,
            watched_cpu_us_per_frame(report), report.watched_end.rss_kib);
  }
  fflush(out);
}

std::string result_json(const LoadOptions& options, const LoadReport& report) {
  // One fixed buffer serves both formats. The main object is copied into json before the buffer is
  // reused for the watched part.
  char text[4096];
  const RunErrors& e = report.errors;
  int used = snprintf(
      text, sizeof text,
      "{\"mode\":\"%s\",\"players\":%d,\"game_size\":%d,\"connection_type\":%d,\"frame_bytes\":%d,\"rate\":%.6g,"
      "\"repeat_period\":%d,\"duration_s\":%.6g,\"warmup_s\":%.6g,"
      "\"players_ready\":%d,\"games_playing\":%d,\"setup_s\":%.3f,\"setup_timed_out\":%s,"
      "\"setup_failed\":{\"handshake\":%d,\"login\":%d,\"game_setup\":%d,\"netsync\":%d},"
      "\"window_s\":%.3f,\"frames_relayed\":%" PRIu64 ",\"frames_per_s\":%.1f,"
      "\"rtt_us\":{\"p50\":%" PRIu64 ",\"p99\":%" PRIu64 ",\"p999\":%" PRIu64 ",\"max\":%" PRIu64 ",\"samples\":%" PRIu64
      "},"
      "\"stalls\":%" PRIu64 ",\"stall_ms\":%.1f,"
      "\"frames_sent\":%" PRIu64 ",\"frames_received\":%" PRIu64 ",\"frames_undelivered\":%" PRIu64
      ",\"cache_refs_sent\":%" PRIu64 ",\"cache_hits_received\":%" PRIu64 ","
      "\"errors\":{\"total\":%" PRIu64 ",\"mismatched_frames\":%" PRIu64 ",\"unexpected_messages\":%" PRIu64
      ",\"rejections\":%" PRIu64 ",\"lost_records\":%" PRIu64 ",\"malformed_datagrams\":%" PRIu64
      ",\"bad_cache_refs\":%" PRIu64 ",\"send_failures\":%" PRIu64
      "},"
      "\"loadgen_cpu_s\":%.3f,\"max_send_lateness_us\":%" PRIu64 ",\"sends_skipped\":%" PRIu64 ",\"nudges\":%" PRIu64,
      mode_name(options.mode), options.players, options.game_size, options.connection_type, options.frame_bytes,
      options.rate, options.repeat_period, options.duration_s, options.warmup_s, report.players_ready,
      report.games_playing, report.setup_s, report.setup_timed_out ? "true" : "false",
      report.setup_failed[PHASE_HANDSHAKE], report.setup_failed[PHASE_LOGIN], report.setup_failed[PHASE_GAME_SETUP],
      report.setup_failed[PHASE_NETSYNC], report.window_s, report.frames_relayed, report.frames_per_s(),
      report.round_trip.percentile(0.50), report.round_trip.percentile(0.99), report.round_trip.percentile(0.999),
      report.round_trip.max(), report.round_trip.count(), report.stalls, report.stall_ms, report.frames_sent,
      report.frames_received, report.frames_undelivered, report.cache_refs_sent, report.cache_hits_received, e.total(),
      e.mismatched_frames, e.unexpected_messages, e.rejections, e.lost_records, e.malformed_datagrams,
      e.bad_cache_refs, e.send_failures,
      report.loadgen_cpu_s, report.max_send_lateness_us, report.sends_skipped, report.nudges);
  std::string json(text, static_cast<size_t>(used));
  // The watched object is added only when both samples were read. CPU and I/O call counts are
  // differences over the window, RSS is given at both ends, and io_known comes from the end sample
  // alone.
  if (report.watched) {
    const ProcSample& b = report.watched_begin;
    const ProcSample& w = report.watched_end;
    snprintf(text, sizeof text,
             ",\"watched\":{\"pid\":%d,\"cpu_us\":%" PRIu64 ",\"cpu_us_per_frame\":%.3f,\"rss_kib_begin\":%" PRIu64
             ",\"rss_kib_end\":%" PRIu64 ",\"io_known\":%s,\"read_calls\":%" PRIu64 ",\"write_calls\":%" PRIu64 "}",
             options.watch_pid, w.cpu_us - b.cpu_us, watched_cpu_us_per_frame(report), b.rss_kib, w.rss_kib,
             w.io_known ? "true" : "false", w.read_calls - b.read_calls, w.write_calls - b.write_calls);
    json += text;
  }
  // Closes the top-level object opened by the first format string, after the optional watched
  // member.
  json += "}";
  return json;
}

/*
 * Turns the load generator's command line into LoadOptions and supplies its help text, mode names
 * and player names. parse_options takes arguments in order, each as "--opt=value" or "--opt
 * value". It checks each value against a range and stops with an error message at the first bad
 * one. After the loop it checks rules that combine several options. format_player_name expands a
 * name pattern that check_pattern has limited to one "%d" and any "%%" escapes.
 */
#include "load_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol_message.h"

namespace {

// Text returned by help_text only. The limits it states are enforced separately, by the checks in
// parse_options and the constants they use.
const char HELP[] = R"(morvanta-loadgen: plays many emulators against a Morvanta server and measures the relay.

Usage: morvanta-loadgen [options]

Each simulated player has its own UDP socket, like a real emulator: it shakes
hands on the main port ("HELLO0.83"), logs in, answers the ping test, and
sends a keepalive every 30 s. Players form games of --game-size: the first
creates the game, the others join it, the creator starts it once everyone has
joined, every member answers START_GAME with READY_TO_PLAY, and then all
members stream input frames. Every combined frame that comes back is checked
byte for byte against what the members sent (cache references included).

Server and players:
  --host ADDRESS         server address (default 127.0.0.1)
  --port N               server main port (default 27888)
  --players N            simulated players (default 2); a multiple of --game-size
  --game-size K          players per game (default 2)
  --connection-type T    1 LAN .. 6 Bad (default 1); a player sends T frames
                         per GAME_DATA and receives combined frames in batches of T
  --name PATTERN         user names; "%d" is replaced by the player number
                         (default "load%d"; names should differ, at most 31 characters)
  --emulator TEXT        emulator name sent at login (default "Morvanta loadgen")

Relay:
  --mode MODE            lockstep: send frame n+1 once combined frame n is back
                                   (default; measures how fast the relay can go)
                         paced:    send --rate frames per second per player on a
                                   fixed schedule, whatever comes back
                                   (measures whether a server keeps up with real play)
                         idle:     log in and stay in the lobby (no games)
  --rate N               frames per second per player in paced mode (default 60)
  --frame-bytes F        bytes of one player frame (default 2)
  --repeat-inputs[=R]    repeat every player's inputs every R frames (default 16,
                         at most 256) so that both caches are used: the players
                         send GAME_CACHE for repeated inputs and must resolve
                         the server's GAME_CACHE replies. Without it every frame
                         differs (with frames of 2 bytes or more) and no cache
                         ever hits.

Timing:
  --warmup S             seconds of play after set-up before measuring (default 2)
  --duration S           seconds of measurement (default 10)
  --setup-timeout S      seconds allowed for the whole set-up (default 120);
                         each player also has its own limit per phase
  --connect-window N     players in handshake or login at once (default 32)
  --watch-pid PID        also report CPU time, resident memory and read/write
                         call counts of that process (the server) over the
                         measurement window
  --no-quit              leave without USER_QUIT (the server times the players out)

In lockstep mode a game that has waited 50 ms for a combined frame sends the
server a KEEPALIVE: a relay that is waiting on nobody (at the start, before any
player is due) may only advance once per pass of its loop, and its loop may
sleep until a datagram arrives. The summary counts these wake-ups.
  --help                 this text

Can my server carry N players?
  1. Allow them: MaxUsers in morvantasrv.conf must be at least N (the
     handshake answers "TOO" past it), and the server needs one UDP port and
     one descriptor per player.
  2. Run the real pace:  morvanta-loadgen --players N --mode paced --rate 60
     (add --connection-type 3 etc. for the mix you expect, and
     --watch-pid $(pidof morvantasrv) to see the server's cost).
  3. Read the figures:
     frames/s        combined frames the players received per second; in paced
                     mode it should equal players x rate
     round trip      per frame, from sending it to receiving the combined frame
                     that holds it (p50, p99, p99.9, max, in microseconds);
                     in paced mode it should stay far below one frame time
                     (16667 us at 60 Hz)
     stalls          times a game made no progress for 100 ms (or two batch
                     periods, if longer); any stall means a player would see
                     the game freeze
     undelivered     frames sent but never returned combined (paced mode)
     errors          mismatched bytes, unexpected messages, rejections, lost
                     records, malformed datagrams, bad cache references:
                     all must be 0
     set-up failures which phase (handshake, login, game setup, netsync)
                     failed for how many players
     loadgen CPU     if it nears 100% the generator, not the server, is the
                     limit; "OVERLOADED: n sends skipped" says the generator
                     fell more than 250 ms behind its own schedule (give it a
                     core of its own: taskset -c 1 morvanta-loadgen ...)
  A healthy run: every player playing, frames/s = players x rate, zero stalls,
  zero errors and undelivered frames, p99 round trip of a few milliseconds at
  most. Raise N until one of these breaks; that N is past the server's limit.

Output: a readable summary, then one line "RESULT {json}" with every figure.
Exit code: 0 when set-up succeeded for every player, no error occurred and
every frame sent came back combined; 1 otherwise; 2 for bad options.
)";

// The whole string must be a base-10 integer in [low, high]. errno catches strtol overflow, end ==
// text catches a missing number, and *end catches trailing characters, so "0x10" stops at 'x' and
// fails. Returns 0 on success and 1 otherwise, leaving out untouched on failure.
int parse_int(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return 1;
  out = static_cast<int>(value);
  return 0;
}

// strtod accepts "inf" and "nan". isfinite rejects them, which matters for NaN because both range
// comparisons would be false. It also rejects the infinite result of an overflow.
int parse_seconds(const char* text, double low, double high, double& out) {
  char* end = nullptr;
  double value = strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value < low || value > high) return 1;
  out = value;
  return 0;
}

// A user name pattern may hold one "%d" and any "%%"; nothing else reaches a
// formatter, so a stray "%s" cannot read memory.
int check_pattern(const std::string& pattern) {
  // Each '%' must be followed by 'd' or '%', and the pair is skipped as a unit. So "%%d" is an
  // escaped percent followed by a literal d, and a lone trailing '%' fails. For example, "p%d_%%"
  // passes and "%d%d" fails.
  int numbers = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 >= pattern.size()) return 1;
    char next = pattern[i + 1];
    if (next == 'd') {
      ++numbers;
    } else if (next != '%') {
      return 1;
    }
    ++i;
  }
  return numbers <= 1 ? 0 : 1;
}

}  // namespace

const char* help_text() { return HELP; }

// "?" covers a value outside the enumeration, which the switch leaves unhandled.
const char* mode_name(LoadMode mode) {
  switch (mode) {
    case MODE_LOCKSTEP:
      return "lockstep";
    case MODE_PACED:
      return "paced";
    case MODE_IDLE:
      return "idle";
  }
  return "?";
}

// "%d" becomes the number and "%%" becomes '%'. Any other character after '%' is dropped together
// with it, and a trailing '%' is copied as is. Patterns that pass check_pattern hold only the two
// escapes.
std::string format_player_name(const std::string& pattern, int number) {
  std::string name;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'd') name += std::to_string(number);
      if (pattern[i + 1] == '%') name += '%';
      ++i;
      continue;
    }
    name += pattern[i];
  }
  return name;
}

int parse_options(int argc, char** argv, LoadOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    std::string value;
    bool has_value = false;
    size_t equals = option.find('=');
    // Only arguments beginning with "--" are split at the first '=', so "--rate=30" gives option
    // "--rate" and value "30", while "-h" stays whole. "--host=" yields an empty value, which
    // --host then rejects.
    if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option = option.substr(0, equals);
      has_value = true;
    }
    // Uses the inline value if there was one. Otherwise it consumes the next argument, advancing i
    // so the outer loop skips it, and fails only at the end of argv.
    auto take_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      has_value = true;
      return true;
    };
    bool bad = false;
    // Returns at once, so later arguments and the checks after the loop are skipped.
    if (option == "--help" || option == "-h") {
      options.help = true;
      return 0;
    } else if (option == "--no-quit") {
      options.quit_at_end = false;
    } else if (option == "--repeat-inputs") {
      options.repeat_period = DEFAULT_REPEAT_PERIOD;
      if (has_value) bad = parse_int(value.c_str(), 1, MAX_REPEAT_PERIOD, options.repeat_period) != 0;
    } else if (!take_value()) {
      error = "option " + option + " needs a value (see --help)";
      return 1;
    } else if (option == "--host") {
      options.host = value;
      bad = value.empty();
    } else if (option == "--port") {
      bad = parse_int(value.c_str(), 1, 65535, options.port) != 0;
    } else if (option == "--players") {
      bad = parse_int(value.c_str(), 1, 60000, options.players) != 0;
    } else if (option == "--game-size") {
      bad = parse_int(value.c_str(), 1, 255, options.game_size) != 0;
    } else if (option == "--connection-type") {
      bad = parse_int(value.c_str(), 1, 6, options.connection_type) != 0;
    } else if (option == "--frame-bytes") {
      bad = parse_int(value.c_str(), 1, MAX_FRAME_BUFFER_BYTES, options.frame_bytes) != 0;
    } else if (option == "--mode") {
      if (value == "lockstep") {
        options.mode = MODE_LOCKSTEP;
      } else if (value == "paced") {
        options.mode = MODE_PACED;
      } else if (value == "idle") {
        options.mode = MODE_IDLE;
      } else {
        bad = true;
      }
    } else if (option == "--rate") {
      bad = parse_seconds(value.c_str(), 0.1, 10000, options.rate) != 0;
    } else if (option == "--name") {
      options.name_pattern = value;
      bad = check_pattern(value) != 0;
    } else if (option == "--emulator") {
      options.emulator = value;
      bad = value.size() > MAX_EMULATOR_NAME;
    } else if (option == "--duration") {
      bad = parse_seconds(value.c_str(), 0, 86400, options.duration_s) != 0;
    } else if (option == "--warmup") {
      bad = parse_seconds(value.c_str(), 0, 86400, options.warmup_s) != 0;
    } else if (option == "--setup-timeout") {
      bad = parse_seconds(value.c_str(), 1, 86400, options.setup_timeout_s) != 0;
    } else if (option == "--connect-window") {
      bad = parse_int(value.c_str(), 1, 60000, options.connect_window) != 0;
    } else if (option == "--watch-pid") {
      bad = parse_int(value.c_str(), 1, 1 << 30, options.watch_pid) != 0;
    } else {
      error = "unknown option " + option + " (see --help)";
      return 1;
    }
    if (bad) {
      error = "bad value for " + option + ": \"" + value + "\"";
      return 1;
    }
  }

  // Idle mode forms no games, so only the other modes need the players to fill whole games, e.g.
  // 10 players fail with game size 4 and pass with 5.
  if (options.mode != MODE_IDLE && options.players % options.game_size != 0) {
    error = "--players must be a multiple of --game-size";
    return 1;
  }
  // Bytes of one combined batch, e.g. game size 4, 2 frame bytes and type 6 give 48.
  int batch_bytes = options.game_size * options.frame_bytes * options.connection_type;
  if (options.mode != MODE_IDLE && batch_bytes > MAX_FRAME_BUFFER_BYTES) {
    error = "game size x frame bytes x connection type must not exceed 1024 (the relay's batch limit)";
    return 1;
  }
  // Only the name for number players - 1 is checked, e.g. "load%d" with 1000 players gives
  // "load999" (7 characters). Any smaller number has no more digits, so its name is no longer. The
  // default pattern is checked too when --name is absent.
  if (format_player_name(options.name_pattern, options.players - 1).size() > USER_NAME_MAX) {
    error = "user names from --name must not exceed 31 characters";
    return 1;
  }
  return 0;
}

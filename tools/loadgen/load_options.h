#pragma once
#include <string>

// LoadOptions: what one run of the load generator does, as set on its
// command line. Every field starts at the default the help text names.
//
// parse_options: 0 = options filled (help set when --help was asked);
//   1 = a bad option, with the reason in error (options may be half filled).
// format_player_name: the pattern with its one "%d" replaced by the number
//   and "%%" by "%"; the caller checked the pattern with parse_options.

enum LoadMode { MODE_LOCKSTEP, MODE_PACED, MODE_IDLE };

inline constexpr int DEFAULT_SERVER_PORT = 27888;
inline constexpr int MAX_FRAME_BUFFER_BYTES = 1024;  // the relay's limit for a frame, combined frame and batch
inline constexpr int MAX_REPEAT_PERIOD = 256;         // repeats must fall within the 256-entry caches
inline constexpr int DEFAULT_REPEAT_PERIOD = 16;
inline constexpr int MAX_EMULATOR_NAME = 128;

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = DEFAULT_SERVER_PORT;
  int players = 2;
  int game_size = 2;
  LoadMode mode = MODE_LOCKSTEP;
  double rate = 60;  // frames per second per player (paced)
  int frame_bytes = 2;
  int connection_type = 1;
  std::string name_pattern = "load%d";
  std::string emulator = "Morvanta loadgen";
  double duration_s = 10;
  double warmup_s = 2;
  int repeat_period = 0;  // frames; 0 = every frame differs
  int connect_window = 32;
  double setup_timeout_s = 120;
  int watch_pid = 0;
  bool quit_at_end = true;
  bool help = false;
};

int parse_options(int argc, char** argv, LoadOptions& options, std::string& error);
std::string format_player_name(const std::string& pattern, int number);
const char* help_text();
const char* mode_name(LoadMode mode);

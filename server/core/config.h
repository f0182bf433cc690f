#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ServerConfig: the settings read once at start from "morvantasrv.conf".
// Every field starts at its built-in default; read-only after load_config.

inline constexpr const char* CONFIG_FILE_NAME = "morvantasrv.conf";
inline constexpr size_t SERVER_NAME_MAX = 63;
inline constexpr size_t LOCATION_MAX = 63;
inline constexpr size_t IP_MAX = 31;
inline constexpr size_t URL_MAX = 127;

struct ServerConfig {
  std::string server_name = "Unknown serv0r";
  int32_t max_users = 50;
  int32_t port = 27888;
  int32_t public_ = 1;  // "Public": non-zero announces the server once a minute
  std::string location = "Unknown";
  std::string ip;
  std::string url;
  int32_t flood_msg_nb = 5;
  int32_t flood_msg_time = 3;  // seconds
  int32_t min_ping = 0;        // ms, 0 = off
  int32_t max_conn_set = 0;    // 0 = off; negative values are read as 0 (see load_config)
  std::vector<std::string> motd_lines;
  int32_t emulator_default_deny = 0;  // stored, not consulted
  int32_t game_default_deny = 0;      // stored, not consulted
  std::vector<std::string> emulator_accept;
  std::vector<std::string> emulator_ban;
  std::vector<std::string> game_accept;
  std::vector<std::string> game_ban;
  int32_t allow_web_access = 1;
};

// The process-wide settings.
ServerConfig& server_config();

// load_config: reads CONFIG_FILE_NAME from the current directory into
// server_config(). A missing file keeps every default; bad lines are logged
// by number and skipped.
void load_config();

// read_config: applies every line of an open file to config (no defaults are
// reset first). Logs "Config: error on line %d" for lines it cannot use.
void read_config(FILE* file, ServerConfig& config);

// parse_config_int: leading blanks, one sign, digits up to the first
// non-digit; no digits gives 0. Wraps like 32-bit arithmetic on overflow.
int32_t parse_config_int(const char* text);

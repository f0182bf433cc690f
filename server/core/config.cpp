/*
 * Reads the key=value settings file into the process-wide ServerConfig. A table ties each known
 * key, through member pointers, to an integer, text, list or flag field. read_config matches the
 * key of each line without regard to case, and store_value writes the value into that field.
 * load_config opens the file in the working directory and applies it over the current values. It
 * then turns a negative MaxConnSet into 0.
 */
#include "config.h"

#include <cstring>
#include <strings.h>

#include "log.h"

namespace {

constexpr size_t CONFIG_LINE_BUFFER_SIZE = 4096;

enum class KeyKind { integer, text, list, flag };

// One row per key. Of the three member pointers, only the one named by kind is set and the others
// stay null; text_max is read only for text keys.
struct ConfigKey {
  const char* name;
  KeyKind kind;
  int32_t ServerConfig::*integer;
  std::string ServerConfig::*text;
  size_t text_max;
  std::vector<std::string> ServerConfig::*list;
};

constexpr ConfigKey int_key(const char* name, int32_t ServerConfig::*field) {
  return {name, KeyKind::integer, field, nullptr, 0, nullptr};
}
constexpr ConfigKey text_key(const char* name, std::string ServerConfig::*field, size_t max) {
  return {name, KeyKind::text, nullptr, field, max, nullptr};
}
constexpr ConfigKey list_key(const char* name, std::vector<std::string> ServerConfig::*field) {
  return {name, KeyKind::list, nullptr, nullptr, 0, field};
}
// Flag keys use the same integer member pointer as integer keys; only kind makes store_value
// compare against "accept" instead of parsing a number.
constexpr ConfigKey flag_key(const char* name, int32_t ServerConfig::*field) {
  return {name, KeyKind::flag, field, nullptr, 0, nullptr};
}

const ConfigKey CONFIG_KEYS[] = {
    text_key("ServerName", &ServerConfig::server_name, SERVER_NAME_MAX),
    int_key("MaxUsers", &ServerConfig::max_users),
    int_key("Port", &ServerConfig::port),
    int_key("Public", &ServerConfig::public_),
    text_key("Location", &ServerConfig::location, LOCATION_MAX),
    text_key("IP", &ServerConfig::ip, IP_MAX),
    text_key("URL", &ServerConfig::url, URL_MAX),
    int_key("FloodMsgNb", &ServerConfig::flood_msg_nb),
    int_key("FloodMsgTime", &ServerConfig::flood_msg_time),
    int_key("MinPing", &ServerConfig::min_ping),
    int_key("MaxConnSet", &ServerConfig::max_conn_set),
    list_key("MotdLine", &ServerConfig::motd_lines),
    flag_key("EmulatorDefault", &ServerConfig::emulator_default_deny),
    flag_key("GameDefault", &ServerConfig::game_default_deny),
    list_key("EmulatorAccept", &ServerConfig::emulator_accept),
    list_key("EmulatorBan", &ServerConfig::emulator_ban),
    list_key("GameAccept", &ServerConfig::game_accept),
    list_key("GameBan", &ServerConfig::game_ban),
    int_key("AllowWebAccess", &ServerConfig::allow_web_access),
};

// Both the length and the letters must match, ignoring case, so blanks before '=' belong to the
// key and make it unknown: "Port = 1" is rejected.
const ConfigKey* find_key(const char* key, size_t length) {
  for (const ConfigKey& entry : CONFIG_KEYS) {
    if (strlen(entry.name) == length && strncasecmp(entry.name, key, length) == 0) return &entry;
  }
  return nullptr;
}

void store_value(const ConfigKey& key, const char* value, ServerConfig& config) {
  switch (key.kind) {
    case KeyKind::integer:
      config.*key.integer = parse_config_int(value);
      break;
    case KeyKind::text:
      // strnlen caps the copy at text_max characters, so a 200-character ServerName keeps its
      // first 63.
      config.*key.text = std::string(value, strnlen(value, key.text_max));
      break;
    case KeyKind::list:
      (config.*key.list).emplace_back(value);
      break;
    case KeyKind::flag:
      // Only the whole word accept, in any case, gives 0; any other value, including an empty one
      // or "accept " with a trailing blank, gives 1.
      config.*key.integer = strcasecmp(value, "accept") == 0 ? 0 : 1;
      break;
  }
}

}  // namespace

ServerConfig& server_config() {
  static ServerConfig config;
  return config;
}

int32_t parse_config_int(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  // Accumulating in unsigned 32-bit makes overflow wrap instead of being undefined; "-7" collects
  // 7, then 0u - 7 reads back as -7.
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<uint32_t>(*text - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

void read_config(FILE* file, ServerConfig& config) {
  char line[CONFIG_LINE_BUFFER_SIZE];
  int line_number = 0;
  // fgets reads at most 4095 characters, so a longer line arrives in pieces
  // and each piece counts as a line of its own.
  while (fgets(line, sizeof line, file)) {
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) line[--length] = '\0';
    // Counted before any line is skipped, so blank, comment and section lines still advance the
    // number that error messages report.
    ++line_number;

    const char* start = line;
    while (*start == ' ' || *start == '\t') ++start;
    if (*start == '\0' || *start == '#' || *start == ';' || *start == '[') continue;

    const char* equals = strchr(start, '=');
    const ConfigKey* key = equals ? find_key(start, static_cast<size_t>(equals - start)) : nullptr;
    if (!key) {
      log_line("Config: error on line %d", line_number);
      continue;
    }
    const char* value = equals + 1;
    while (*value == ' ') ++value;
    store_value(*key, value, config);
  }
}

void load_config() {
  ServerConfig& config = server_config();
  FILE* file = fopen(CONFIG_FILE_NAME, "rb");
  if (!file) {
    log_line("No config file found... Loading default settings...");
    return;
  }
  read_config(file, config);
  fclose(file);
  if (config.max_conn_set < 0) {
    // A negative limit would refuse every connection type while naming no
    // allowed one; an operator who writes it means "no limit".
    log_line("Config: MaxConnSet=%d is below 0, connection types are not limited", config.max_conn_set);
    config.max_conn_set = 0;
  }
}

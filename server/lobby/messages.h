#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "protocol_message.h"

// The catalogue of client-protocol messages: type numbers, connection types,
// and the one place that knows each payload layout. A request and the notice
// of the same type share one struct, so both directions use the same code.
// write() sets the type and the payload (the header user name is the
// caller's); read() takes the fields off a received message in wire order and
// never fails (missing fields read as zero or empty).

enum MessageType : int32_t {
  USER_QUIT = 1,
  USER_JOINED = 2,
  USER_LOGIN = 3,
  SERVER_STATUS = 4,
  SERVER_PING = 5,
  CLIENT_PONG = 6,
  GLOBAL_CHAT = 7,
  GAME_CHAT = 8,
  KEEPALIVE = 9,
  CREATE_GAME = 10,
  QUIT_GAME = 11,
  JOIN_GAME = 12,
  PLAYER_LIST = 13,
  GAME_STATUS = 14,
  KICK_PLAYER = 15,
  CLOSE_GAME = 16,
  START_GAME = 17,
  GAME_DATA = 18,
  GAME_CACHE = 19,
  DROP_GAME = 20,
  READY_TO_PLAY = 21,
  CONNECTION_REJECTED = 22,
  SERVER_INFO = 23,
};

enum ConnectionType : int32_t {
  CONNECTION_LAN = 1,
  CONNECTION_EXCELLENT = 2,
  CONNECTION_GOOD = 3,
  CONNECTION_AVERAGE = 4,
  CONNECTION_LOW = 5,
  CONNECTION_BAD = 6,
};

inline constexpr const char* SERVER_SENDER = "Server";
inline constexpr int LONG_TEXT_MAX = 128;
inline constexpr int JOIN_NAME_MAX = 32;
// What a client reads for texts the server sends (names and game entries).
inline constexpr int NOTICE_TEXT_MAX = 1023;

// "LAN" .. "Bad"; "?" outside 1..6.
const char* connection_type_name(int type);
// "USER_QUIT" .. "SERVER_INFO"; "UNKNOWN" outside 1..23.
const char* message_type_name(int type);

std::string take_text(ProtocolMessage& message, int maximum);

struct UserQuitMessage {  // USER_QUIT, both directions
  uint16_t user_id = 0;
  std::string text;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m, int text_max = LONG_TEXT_MAX);
};

struct UserJoinedMessage {  // USER_JOINED
  uint16_t user_id = 0;
  int32_t latency_ms = 0;
  uint8_t connection_type = 0;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m);
};

struct UserLoginMessage {  // USER_LOGIN; the user name travels in the header
  std::string emulator_name;
  uint8_t connection_type = 0;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m, int text_max = LONG_TEXT_MAX);
};

struct StatusUserEntry {
  std::string user_name;
  int32_t latency_ms = 0;
  uint8_t state = 0;
  uint16_t user_id = 0;
  uint8_t connection_type = 0;
};

struct StatusGameEntry {
  std::string name;
  int32_t game_id = 0;
  std::string emulator_name;
  std::string owner_name;
  std::string players;  // "%i/%i"
  uint8_t state = 0;
};

struct ServerStatusMessage {  // SERVER_STATUS
  std::vector<StatusUserEntry> users;
  std::vector<StatusGameEntry> games;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m);
};
// The pieces the server appends while it walks its own lists.
void write_status_counts(ProtocolMessage& m, int32_t users, int32_t games);
void write_status_user(ProtocolMessage& m, const StatusUserEntry& entry);
void write_status_game(ProtocolMessage& m, const StatusGameEntry& entry);

void write_server_ping(ProtocolMessage& m);                              // SERVER_PING: 0, 1, 2, 3
void write_empty(ProtocolMessage& m, MessageType type);                  // no payload
void write_chat(ProtocolMessage& m, MessageType type, const char* text);  // GLOBAL_CHAT, GAME_CHAT

struct CreateGameMessage {  // CREATE_GAME, both directions
  std::string game_name;
  std::string emulator_name;
  int32_t game_id = 0;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m, int text_max = LONG_TEXT_MAX);
};

struct UserIdMessage {  // QUIT_GAME notice, KICK_PLAYER request
  uint16_t user_id = 0;
  void write(ProtocolMessage& m, MessageType type) const;
  void read(ProtocolMessage& m);
};

struct JoinGameMessage {  // JOIN_GAME, both directions
  int32_t game_id = 0;
  std::string user_name;
  int32_t latency_ms = 0;
  uint16_t user_id = 0;
  uint8_t connection_type = 0;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m, int text_max = JOIN_NAME_MAX);
};

struct PlayerEntry {
  std::string user_name;
  int32_t latency_ms = 0;
  uint16_t user_id = 0;
  uint8_t connection_type = 0;
};

struct PlayerListMessage {  // PLAYER_LIST
  std::vector<PlayerEntry> players;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m);
};
void write_player_count(ProtocolMessage& m, int32_t count);
void write_player_entry(ProtocolMessage& m, const PlayerEntry& entry);

struct GameStatusMessage {  // GAME_STATUS
  int32_t game_id = 0;
  uint8_t state = 0;
  uint8_t members = 0;
  uint8_t max_players = 0;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m);
};

struct GameIdMessage {  // CLOSE_GAME
  int32_t game_id = 0;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m);
};

struct StartGameMessage {  // START_GAME notice
  uint16_t frame_delay = 0;
  uint8_t player_number = 0;
  uint8_t players = 0;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m);
};

// GAME_DATA: uint16 length, then that many bytes. read_game_data copies at
// most capacity bytes and never past the message: it returns the number of
// bytes present, or -1 when the length field claims more than follow.
void write_game_data(ProtocolMessage& m, const uint8_t* bytes, uint16_t length);
int read_game_data(ProtocolMessage& m, uint8_t* out, int capacity);

struct CachePositionMessage {  // GAME_CACHE
  uint8_t position = 0;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m);
};

struct DropGameMessage {  // DROP_GAME notice
  uint8_t player_number = 0;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m);
};

struct ConnectionRejectedMessage {  // CONNECTION_REJECTED
  uint16_t user_id = 0;
  std::string reason;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m);
};

struct ServerInfoMessage {  // SERVER_INFO
  std::string text;
  void write(ProtocolMessage& m) const;
  void read(ProtocolMessage& m);
};

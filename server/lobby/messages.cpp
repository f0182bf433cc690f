/*
 * Serializes and parses every client-protocol payload. Each write sets the message type and
 * appends fields in wire order, and each read takes them off in that same order, so a struct's
 * write and read must list the same fields with the same widths. Signed 32-bit fields travel as
 * their unsigned bit pattern and come back through take_i32. List messages are a count followed by
 * entries, written either whole from a struct or piece by piece by the server as it walks its own
 * lists; their reads trust the count only while payload remains.
 */
#include "messages.h"

#include <vector>

namespace {

// Indexed by connection type minus one, so the order must match ConnectionType 1..6.
const char* const CONNECTION_NAMES[] = {"LAN", "Excellent", "Good", "Average", "Low", "Bad"};

// Indexed by message type minus one; the 23 names must stay in MessageType order.
const char* const MESSAGE_NAMES[] = {
    "USER_QUIT",  "USER_JOINED", "USER_LOGIN",  "SERVER_STATUS", "SERVER_PING",   "CLIENT_PONG",
    "GLOBAL_CHAT", "GAME_CHAT",  "KEEPALIVE",   "CREATE_GAME",   "QUIT_GAME",     "JOIN_GAME",
    "PLAYER_LIST", "GAME_STATUS", "KICK_PLAYER", "CLOSE_GAME",   "START_GAME",    "GAME_DATA",
    "GAME_CACHE",  "DROP_GAME",  "READY_TO_PLAY", "CONNECTION_REJECTED", "SERVER_INFO"};

// Reinterprets the unsigned wire value, so a negative field written as its uint32 pattern (a
// latency or game id) reads back as the same negative number.
int32_t take_i32(ProtocolMessage& m) { return static_cast<int32_t>(m.take_u32()); }

// Entry counts come from the network: never trust them for a reservation,
// and stop once the payload is used up.
bool has_more(const ProtocolMessage& m) { return m.payload_length() > 0; }

}  // namespace

// Example: type 3 gives CONNECTION_NAMES[2], "Good"; 0 or 7 gives "?".
const char* connection_type_name(int type) { return type >= 1 && type <= 6 ? CONNECTION_NAMES[type - 1] : "?"; }

const char* message_type_name(int type) { return type >= 1 && type <= 23 ? MESSAGE_NAMES[type - 1] : "UNKNOWN"; }

// The result holds at most maximum characters and ends at the first zero byte taken.
std::string take_text(ProtocolMessage& message, int maximum) {
  // Zero-filled with one byte past maximum, so the text stays terminated even when take_string
  // fills all maximum bytes, and the std::string stops at the first zero.
  std::vector<char> text(static_cast<size_t>(maximum) + 1);
  message.take_string(text.data(), maximum);
  return std::string(text.data());
}

void UserQuitMessage::write(ProtocolMessage& m) const {
  m.type = USER_QUIT;
  m.append_u16(user_id);
  m.append_string(text.c_str());
}
void UserQuitMessage::read(ProtocolMessage& m, int text_max) {
  user_id = m.take_u16();
  text = take_text(m, text_max);
}

void UserJoinedMessage::write(ProtocolMessage& m) const {
  m.type = USER_JOINED;
  m.append_u16(user_id);
  m.append_u32(static_cast<uint32_t>(latency_ms));
  m.append_u8(connection_type);
}
void UserJoinedMessage::read(ProtocolMessage& m) {
  user_id = m.take_u16();
  latency_ms = take_i32(m);
  connection_type = m.take_u8();
}

void UserLoginMessage::write(ProtocolMessage& m) const {
  m.type = USER_LOGIN;
  m.append_string(emulator_name.c_str());
  m.append_u8(connection_type);
}
void UserLoginMessage::read(ProtocolMessage& m, int text_max) {
  emulator_name = take_text(m, text_max);
  connection_type = m.take_u8();
}

// Writes only the two counts; the caller then appends user entries and then game entries, in that
// order, because read takes them in the same sequence.
void write_status_counts(ProtocolMessage& m, int32_t users, int32_t games) {
  m.type = SERVER_STATUS;
  m.append_u32(static_cast<uint32_t>(users));
  m.append_u32(static_cast<uint32_t>(games));
}
void write_status_user(ProtocolMessage& m, const StatusUserEntry& entry) {
  m.append_string(entry.user_name.c_str());
  m.append_u32(static_cast<uint32_t>(entry.latency_ms));
  m.append_u8(entry.state);
  m.append_u16(entry.user_id);
  m.append_u8(entry.connection_type);
}
void write_status_game(ProtocolMessage& m, const StatusGameEntry& entry) {
  m.append_string(entry.name.c_str());
  m.append_u32(static_cast<uint32_t>(entry.game_id));
  m.append_string(entry.emulator_name.c_str());
  m.append_string(entry.owner_name.c_str());
  m.append_string(entry.players.c_str());
  m.append_u8(entry.state);
}
void ServerStatusMessage::write(ProtocolMessage& m) const {
  write_status_counts(m, static_cast<int32_t>(users.size()), static_cast<int32_t>(games.size()));
  for (const auto& user : users) write_status_user(m, user);
  for (const auto& game : games) write_status_game(m, game);
}
// A count larger than the entries present stops at the end of the payload instead of reading
// zero-filled entries: 1000 users claimed with 2 present gives 2 entries, and a negative count
// gives none.
void ServerStatusMessage::read(ProtocolMessage& m) {
  int32_t user_count = take_i32(m);
  int32_t game_count = take_i32(m);
  // Both lists are cleared first, so reading into a used struct replaces its entries instead of
  // adding to them.
  users.clear();
  games.clear();
  for (int32_t i = 0; i < user_count && has_more(m); ++i) {
    StatusUserEntry entry;
    entry.user_name = take_text(m, NOTICE_TEXT_MAX);
    entry.latency_ms = take_i32(m);
    entry.state = m.take_u8();
    entry.user_id = m.take_u16();
    entry.connection_type = m.take_u8();
    users.push_back(std::move(entry));
  }
  for (int32_t i = 0; i < game_count && has_more(m); ++i) {
    StatusGameEntry entry;
    entry.name = take_text(m, NOTICE_TEXT_MAX);
    entry.game_id = take_i32(m);
    entry.emulator_name = take_text(m, NOTICE_TEXT_MAX);
    entry.owner_name = take_text(m, NOTICE_TEXT_MAX);
    entry.players = take_text(m, NOTICE_TEXT_MAX);
    entry.state = m.take_u8();
    games.push_back(std::move(entry));
  }
}

// The payload is fixed: four u32 values 0 to 3, with no timestamp.
void write_server_ping(ProtocolMessage& m) {
  m.type = SERVER_PING;
  for (uint32_t i = 0; i < 4; ++i) m.append_u32(i);
}

// Sets only the type; anything already appended to m stays in the payload.
void write_empty(ProtocolMessage& m, MessageType type) { m.type = type; }

void write_chat(ProtocolMessage& m, MessageType type, const char* text) {
  m.type = type;
  m.append_string(text);
}

void CreateGameMessage::write(ProtocolMessage& m) const {
  m.type = CREATE_GAME;
  m.append_string(game_name.c_str());
  m.append_string(emulator_name.c_str());
  m.append_u32(static_cast<uint32_t>(game_id));
}
void CreateGameMessage::read(ProtocolMessage& m, int text_max) {
  game_name = take_text(m, text_max);
  emulator_name = take_text(m, text_max);
  game_id = take_i32(m);
}

// The type is the caller's because the QUIT_GAME notice and the KICK_PLAYER request share this
// one-field layout.
void UserIdMessage::write(ProtocolMessage& m, MessageType type) const {
  m.type = type;
  m.append_u16(user_id);
}
void UserIdMessage::read(ProtocolMessage& m) { user_id = m.take_u16(); }

void JoinGameMessage::write(ProtocolMessage& m) const {
  m.type = JOIN_GAME;
  m.append_u32(static_cast<uint32_t>(game_id));
  m.append_string(user_name.c_str());
  m.append_u32(static_cast<uint32_t>(latency_ms));
  m.append_u16(user_id);
  m.append_u8(connection_type);
}
// The user name's default limit is JOIN_NAME_MAX (32), shorter than the LONG_TEXT_MAX the other
// requests use.
void JoinGameMessage::read(ProtocolMessage& m, int text_max) {
  game_id = take_i32(m);
  user_name = take_text(m, text_max);
  latency_ms = take_i32(m);
  user_id = m.take_u16();
  connection_type = m.take_u8();
}

// Like write_status_counts: the count goes first and the caller appends that many entries with
// write_player_entry.
void write_player_count(ProtocolMessage& m, int32_t count) {
  m.type = PLAYER_LIST;
  m.append_u32(static_cast<uint32_t>(count));
}
void write_player_entry(ProtocolMessage& m, const PlayerEntry& entry) {
  m.append_string(entry.user_name.c_str());
  m.append_u32(static_cast<uint32_t>(entry.latency_ms));
  m.append_u16(entry.user_id);
  m.append_u8(entry.connection_type);
}
void PlayerListMessage::write(ProtocolMessage& m) const {
  write_player_count(m, static_cast<int32_t>(players.size()));
  for (const auto& player : players) write_player_entry(m, player);
}
// Same guard as ServerStatusMessage::read: the loop ends at the claimed count or at the end of the
// payload, whichever comes first.
void PlayerListMessage::read(ProtocolMessage& m) {
  int32_t count = take_i32(m);
  players.clear();
  for (int32_t i = 0; i < count && has_more(m); ++i) {
    PlayerEntry entry;
    entry.user_name = take_text(m, NOTICE_TEXT_MAX);
    entry.latency_ms = take_i32(m);
    entry.user_id = m.take_u16();
    entry.connection_type = m.take_u8();
    players.push_back(std::move(entry));
  }
}

void GameStatusMessage::write(ProtocolMessage& m) const {
  m.type = GAME_STATUS;
  m.append_u32(static_cast<uint32_t>(game_id));
  m.append_u8(state);
  m.append_u8(members);
  m.append_u8(max_players);
}
void GameStatusMessage::read(ProtocolMessage& m) {
  game_id = take_i32(m);
  state = m.take_u8();
  members = m.take_u8();
  max_players = m.take_u8();
}

// Always typed CLOSE_GAME; the same struct reads the id back.
void GameIdMessage::write(ProtocolMessage& m) const {
  m.type = CLOSE_GAME;
  m.append_u32(static_cast<uint32_t>(game_id));
}
void GameIdMessage::read(ProtocolMessage& m) { game_id = take_i32(m); }

void StartGameMessage::write(ProtocolMessage& m) const {
  m.type = START_GAME;
  m.append_u16(frame_delay);
  m.append_u8(player_number);
  m.append_u8(players);
}
void StartGameMessage::read(ProtocolMessage& m) {
  frame_delay = m.take_u16();
  player_number = m.take_u8();
  players = m.take_u8();
}

// The length is a u16, so at most 65535 bytes, and the bytes follow with no further framing.
void write_game_data(ProtocolMessage& m, const uint8_t* bytes, uint16_t length) {
  m.type = GAME_DATA;
  m.append_u16(length);
  m.append_bytes(bytes, length);
}

// On -1 the length field has already been taken and nothing is copied. Example: a claim of 40 with
// 30 bytes left, or with capacity 32, gives -1; a claim of 30 with 30 left and capacity 32 copies
// 30 and returns 30.
int read_game_data(ProtocolMessage& m, uint8_t* out, int capacity) {
  int claimed = m.take_u16();
  if (claimed > m.payload_length() || claimed > capacity) return -1;
  m.take_bytes(out, claimed);
  return claimed;
}

void CachePositionMessage::write(ProtocolMessage& m) const {
  m.type = GAME_CACHE;
  m.append_u8(position);
}
void CachePositionMessage::read(ProtocolMessage& m) { position = m.take_u8(); }

void DropGameMessage::write(ProtocolMessage& m) const {
  m.type = DROP_GAME;
  m.append_u8(player_number);
}
void DropGameMessage::read(ProtocolMessage& m) { player_number = m.take_u8(); }

void ConnectionRejectedMessage::write(ProtocolMessage& m) const {
  m.type = CONNECTION_REJECTED;
  m.append_u16(user_id);
  m.append_string(reason.c_str());
}
// The reason is read with NOTICE_TEXT_MAX, like the other texts the server sends.
void ConnectionRejectedMessage::read(ProtocolMessage& m) {
  user_id = m.take_u16();
  reason = take_text(m, NOTICE_TEXT_MAX);
}

void ServerInfoMessage::write(ProtocolMessage& m) const {
  m.type = SERVER_INFO;
  m.append_string(text.c_str());
}
void ServerInfoMessage::read(ProtocolMessage& m) { text = take_text(m, NOTICE_TEXT_MAX); }

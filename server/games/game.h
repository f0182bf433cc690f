#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client.h"
#include "protocol_message.h"

enum GameState : int32_t {
  GAME_WAITING = 0,
  GAME_NETSYNC = 1,
  GAME_PLAYING = 2,
};

inline constexpr int GAME_NAME_MAX = 127;
inline constexpr int32_t MAX_PLAYERS = 2;  // reported only; joins are never refused
inline constexpr uint32_t NETSYNC_TIMEOUT_MS = 10000;
inline constexpr int NETSYNC_TIMEOUT_LIMIT = 24;
inline constexpr uint32_t PLAY_TIMEOUT_MS = 2000;
inline constexpr int PLAY_TIMEOUT_LIMIT = 3;
inline constexpr int RESEND_EXTRA = 4;
inline constexpr int FRAME_BUFFER_SIZE = 1024;

// "Wait", "Netsync", "Playing".
const char* game_state_name(int state);

// Game: one game room. Refers to its members (owner first, joining order)
// without owning them; a member's client.game names this game while it is
// listed.
struct Game {
  std::vector<Client*> members;
  Client* owner = nullptr;
  int32_t id = 0;
  GameState state = GAME_WAITING;
  std::string name;
  int32_t max_players = MAX_PLAYERS;
  int32_t current_frame = 0;
  // Set while the GameList holds the game. A client's game pointer is
  // cleared before its game is destroyed, so reading this through that
  // pointer is safe, and every client step can ask it without a lookup.
  bool listed = false;

  void add_member(Client& client);
  // Removes every entry of the client; removing the owner closes the game
  // (which destroys it: the caller must check is_listed before using it).
  void remove_member(Client& client);
  void close_game();
  void send_player_list(MessageChannel& channel) const;
  void broadcast_status() const;
  void broadcast(const ProtocolMessage& message) const;

  // Start and netsync.
  void start();
  void netsync_step();
  // Relay; true when a member was sent a combined frame.
  bool tick();
  bool relay_step();
};

// GameList: every game in creation order; owns the games.
class GameList {
 public:
  ~GameList() { clear(); }
  Game* find_game(int32_t id) const;
  bool is_listed(const Game* game) const;
  void write_list_entries(ProtocolMessage& message) const;
  // One tick of every game in list order; true when any advanced.
  bool tick_all_games();
  // The main loop's games step: what calling tick_all_games until it returns
  // false does, without ticking games whose next tick cannot change anything.
  void tick_until_idle();
  int count() const { return static_cast<int>(games.size()); }
  const std::vector<Game*>& entries() const { return games; }
  Game* add(Game* game);
  // Takes the game out of the list (keeping order) without destroying it.
  void remove(const Game* game);
  void clear();

 private:
  std::vector<Game*> games;
  std::vector<Game*> tick_round;  // work lists of tick_until_idle, reused
  std::vector<Game*> tick_next;
};

GameList& game_list();

// Request handlers, called through the client's dispatch.
void create_game(Client& client, ProtocolMessage& message);
void join_game(Client& client, ProtocolMessage& message);
void kick_player(Client& client, ProtocolMessage& message);
void start_game_request(Client& client);
void start_player(Client& client, int32_t player_count);
void receive_game_data(Client& client, ProtocolMessage& message);
void receive_game_cache(Client& client, ProtocolMessage& message);
void drop_game(Client& client);
void leave_listed_game(Client& client);
void run_netsync_timer(Client& client, uint32_t now_ms);
void run_play_timer(Client& client, uint32_t now_ms);

// Relay helpers on one client.
int peek_frame(const Client& client, uint8_t* buffer);
void take_frame(Client& client);
void queue_output(Client& client, const uint8_t* bytes, int length);

// Called when a game starts; the server-list announcement fills it in.
void note_game_started(const char* name);

// Installs the games side of the client dispatch (GameHooks).
void install_game_hooks();

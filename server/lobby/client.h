#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "message_channel.h"
#include "relay_buffers.h"

struct Game;  // a game room; defined by the games subsystem
class Client;

enum ClientState : int32_t {
  CLIENT_CONNECTING = 0,
  CLIENT_IDLE = 1,
  CLIENT_PLAYING = 2,
};

inline constexpr int PING_ROUNDS = 4;
inline constexpr uint32_t CONNECT_TIMEOUT_MS = 10000;
inline constexpr uint32_t KEEPALIVE_TIMEOUT_MS = 120000;
inline constexpr int EMULATOR_NAME_MAX = 128;

// "Connecting", "Idle", "Playing".
const char* client_state_name(int state);

// GameHooks: the seam through which clients reach game rooms. The games
// subsystem installs one implementation; without it, game messages are
// ignored like unknown types and no client ever has a game.
class GameHooks {
 public:
  virtual ~GameHooks() = default;
  virtual bool is_listed(const Game* game) const = 0;
  virtual int game_count() const = 0;
  // Appends one SERVER_STATUS entry per game, in list order.
  virtual void write_list_entries(ProtocolMessage& message) const = 0;
  // Sends to every member of a listed game, in member order.
  virtual void broadcast_to_members(const Game* game, const ProtocolMessage& message) = 0;
  // Handles a game request (create, join, kick, start, data, cache, drop).
  virtual void handle_request(Client& client, ProtocolMessage& message) = 0;
  // The leave flow for a client whose game is listed: notices, removal,
  // status; the caller clears client.game afterwards.
  virtual void leave_listed_game(Client& client) = 0;
  // Timers of a playing client whose game is listed (netsync or play).
  virtual void run_play_timers(Client& client, uint32_t now_ms) = 0;
};

void set_game_hooks(GameHooks* hooks);
GameHooks* game_hooks();

// Client: one connected user, from the handshake to its removal.
// Owns its channel and its relay buffers; refers to its game without owning
// it. Created by the handshake (channel opened on a system-chosen port; a
// failure is kept in setup_failed and removes the client at its first step).
// process: handles at most one received message, or else examines the
//   timers against now_ms (the pass's tick); true asks the ClientList to
//   remove the client.
class Client {
 public:
  Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  int port() const { return channel->port(); }
  bool process(uint32_t now_ms);
  // Until the client's first message names its address, what is sent to it
  // goes nowhere; numbering it would leave a gap at the start of the
  // client's stream that no later datagram fills. So nothing is sent yet.
  void send_to(const ProtocolMessage& message) {
    if (peer_known) channel->send_message(message);
  }
  void leave_game();
  void set_idle();
  bool has_live_game() const;

  // What every pass reads of every client comes first, in one cache line.
  int32_t id;
  std::unique_ptr<MessageChannel> channel;
  ClientState state = CLIENT_CONNECTING;
  Game* game = nullptr;
  uint32_t last_receive_at;
  uint32_t last_keepalive_at = 0;
  bool setup_failed;
  bool peer_known = false;

  char emulator_name[EMULATOR_NAME_MAX + 1] = {};
  char user_name[USER_NAME_MAX + 1] = {};
  int32_t connection_type = 1;
  int pong_count = 0;
  uint32_t ping_started_at = 0;
  int32_t latency_ms = 0;
  int32_t frame_delay = 0;

  // Game relay state; see the games subsystem.
  int32_t frame_size = -1;
  ByteBuffer input_queue;
  CacheRing input_cache;
  ByteBuffer output_batch;
  CacheRing output_cache;
  int32_t due_frame = 0;
  bool served = false;

  int play_timeouts = 0;
  uint32_t netsync_timer = 0;
  bool netsync_ready = false;
  int netsync_timeouts = 0;
  int32_t player_number = -1;
  uint32_t flood_window_start = 0;
  int flood_count = 0;

 private:
  bool dispatch(ProtocolMessage& message);
  void handle_login(ProtocolMessage& message);
  bool handle_pong();
  bool evaluate_ping_test();
  bool examine_timers(uint32_t now_ms);
  void send_ping();
};

// ClientList: every client in creation order, connecting ones included.
// Owns the clients; a client is live while it is listed.
// find_by_id: the first client with that id, or nullptr.
class ClientList {
 public:
  ~ClientList() { clear(); }
  void append(Client* client) { clients.push_back(client); }
  void process_all();
  int count_users() const;
  void broadcast(const ProtocolMessage& message) const;
  Client* find_by_id(int32_t id) const;
  void clear_game_references(const Game* game) const;
  // Destroys every client (process end, tests).
  void clear();
  const std::vector<Client*>& entries() const { return clients; }

 private:
  std::vector<Client*> clients;
};

ClientList& client_list();

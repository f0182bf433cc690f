#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "message_channel.h"
#include "messages.h"
#include "protocol_message.h"

// TestClient: a scripted emulator for end-to-end tests against a real
// server on 127.0.0.1. It speaks the handshake on the main port and the
// message channel on its own port, and keeps every message it received,
// decoded, in arrival order. Every wait is bounded by its timeout.
class TestClient {
 public:
  explicit TestClient(int server_port);

  // Main-port request; returns the reply text ("" on time-out).
  std::string main_port_request(const void* bytes, int length, int timeout_ms = 2000);
  // HELLO + protocol version; on "HELLOD00D<port>" points the channel at
  // that port. False on any other reply.
  bool handshake(const char* version = "0.83");
  int client_port() const { return assigned_port; }
  // Points the channel at a client port directly, for a server that runs
  // inside the test process (no main port, no handshake).
  void attach(int port);

  // USER_LOGIN, then answers SERVER_PINGs (each after ping_delay_ms) until
  // the welcome (own USER_JOINED) or a CONNECTION_REJECTED arrives.
  // True when accepted.
  bool login(const std::string& name, int connection_type = 1, int ping_delay_ms = 0,
             const std::string& emulator = "TestEmu 1.0");
  bool connect_and_login(const std::string& name, int connection_type = 1, int ping_delay_ms = 0);
  // A fresh client logged in with ping delay 0 whose measured latency gives
  // a frame delay of 1 for its connection type. A loaded machine can slow
  // the ping test, so up to 5 clients try (the slow ones quit again).
  // nullptr when the handshake or login fails or no try was fast enough.
  static std::unique_ptr<TestClient> connect_with_frame_delay_one(int server_port, const std::string& name,
                                                                 int connection_type = 1);

  // Requests.
  void send(const ProtocolMessage& message) { channel.send_message(message); }
  void send_type(MessageType type, const char* header = "");
  void keepalive() { send_type(KEEPALIVE); }
  void quit(const char* text);
  void chat(const char* text);
  void game_chat(const char* text);
  void create_game(const char* name);
  void join_game(int32_t game_id);
  void quit_game() { send_type(QUIT_GAME); }
  void kick(uint16_t user_id);
  void start_game() { send_type(START_GAME); }
  void ready() { send_type(READY_TO_PLAY); }
  void drop_game() { send_type(DROP_GAME); }
  void game_data(const uint8_t* bytes, uint16_t length);
  void game_cache(uint8_t position);

  // Receiving. pump reads everything that arrives within duration_ms.
  // wait_for returns the index in received() of the first message of that
  // type at or after from_index, or -1 on time-out. Pings are answered
  // while waiting when auto_pong is set.
  void pump(int duration_ms);
  int wait_for(MessageType type, int timeout_ms = 3000, size_t from_index = 0);
  // The next message received after the ones already seen; false on time-out.
  bool next(ProtocolMessage& out, int timeout_ms = 3000);
  const std::vector<ProtocolMessage>& received() const { return log; }
  std::vector<int> received_types(size_t from_index = 0) const;
  void forget() {
    log.clear();
    read_index = 0;
    batch_index = 0;
  }
  size_t mark() const { return log.size(); }

  // Received messages of one type (copies), from an index on.
  std::vector<ProtocolMessage> of_type(MessageType type, size_t from_index = 0) const;

  // Game data as the emulator sees it. next_batch returns the next GAME_DATA
  // or GAME_CACHE of the log (after the last one it returned), waiting up to
  // timeout_ms for it; a cache position is resolved against the copies of
  // the GAME_DATA payloads received since the last START_GAME (at most
  // 256, oldest dropped first), as the server keeps them. resolved is
  // false for a position the copies do not hold. False on time-out.
  struct GameBatch {
    MessageType type = GAME_DATA;
    int position = -1;  // GAME_CACHE only
    bool resolved = true;
    std::vector<uint8_t> bytes;
  };
  bool next_batch(GameBatch& out, int timeout_ms = 3000);

  bool auto_pong = true;
  int ping_delay_ms = 0;
  int user_id = -1;     // from the own USER_JOINED after login
  int latency_ms = -1;  // likewise
  std::string user_name;
  MessageChannel channel;

 private:
  bool receive_one(int timeout_ms);

  int server_port;
  int assigned_port = 0;
  size_t read_index = 0;
  size_t batch_index = 0;
  std::deque<std::vector<uint8_t>> received_batches;
  std::vector<ProtocolMessage> log;
};

/*
 * Plays a scripted client against a running server. handshake sends a text request to the main
 * port and points the channel at the client port named in the reply; every later request is a
 * ProtocolMessage sent through the channel. All receiving goes through receive_one, which appends
 * each message to the log and, with auto_pong, answers SERVER_PING with CLIENT_PONG. login,
 * wait_for, next, pump and next_batch each read that log with their own position. next_batch also
 * keeps a bounded deque of GAME_DATA payloads for resolving GAME_CACHE positions.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The emulator keeps as many received payloads as the server's output cache.
constexpr size_t BATCH_CACHE_SLOTS = 256;

// Time left until the deadline, floored at 0 so that poll never gets a negative timeout, which it
// would treat as waiting forever.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TestClient::TestClient(int server_port) : server_port(server_port) { channel.open(0); }

std::string TestClient::main_port_request(const void* bytes, int length, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in server = loopback_address(server_port);
  // Connected, so only the server's reply is taken: the temporary port may
  // have belonged to a socket that something on the machine still sends to.
  connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
  ::send(fd, bytes, static_cast<size_t>(length), 0);
  pollfd wait{fd, POLLIN, 0};
  std::string reply;
  if (poll(&wait, 1, timeout_ms) == 1) {
    char buffer[512];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) reply.assign(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return reply;
}

bool TestClient::handshake(const char* version) {
  std::string request = std::string("HELLO") + version;
  // The length counts one byte past the text, so the terminating NUL is sent too.
  std::string reply = main_port_request(request.c_str(), static_cast<int>(request.size()) + 1);
  if (reply.rfind("HELLOD00D", 0) != 0) return false;
  // The port is the decimal number right after the 9-character prefix. atoi gives 0 when no digits
  // follow, which makes the result false.
  assigned_port = atoi(reply.c_str() + 9);
  channel.set_peer(loopback_address(assigned_port));
  return assigned_port > 0;
}

void TestClient::attach(int port) {
  assigned_port = port;
  channel.set_peer(loopback_address(port));
}

// Only messages logged after the send are scanned, and receive_one (which answers pings) fetches
// more until a match. The deadline grows by 8 ping delays for the ping test, e.g. a delay of 100
// gives 5800 ms. Only a USER_JOINED carrying this client's own truncated name counts, so other
// users' joins are skipped.
bool TestClient::login(const std::string& name, int connection_type, int delay_ms, const std::string& emulator) {
  ping_delay_ms = delay_ms;
  user_name = name.substr(0, USER_NAME_MAX);
  ProtocolMessage message;
  message.set_user_name(name.c_str());
  UserLoginMessage{emulator, static_cast<uint8_t>(connection_type)}.write(message);
  send(message);

  auto deadline = Clock::now() + std::chrono::milliseconds(5000 + 8 * delay_ms);
  size_t checked = log.size();
  for (;;) {
    for (; checked < log.size(); ++checked) {
      // Reading works on a copy so the logged message stays intact for later readers.
      ProtocolMessage copy = log[checked];
      if (copy.type == CONNECTION_REJECTED) return false;
      if (copy.type == USER_JOINED && user_name == copy.user_name()) {
        UserJoinedMessage joined;
        joined.read(copy);
        user_id = joined.user_id;
        latency_ms = joined.latency_ms;
        return true;
      }
    }
    // Fails when nothing more arrives before the deadline.
    if (!receive_one(remaining_ms(deadline))) return false;
  }
}

bool TestClient::connect_and_login(const std::string& name, int connection_type, int delay_ms) {
  return handshake() && login(name, connection_type, delay_ms);
}

std::unique_ptr<TestClient> TestClient::connect_with_frame_delay_one(int server_port, const std::string& name,
                                                                     int connection_type) {
  // The server reads types outside 1..6 as 3.
  int applied_type = connection_type >= 1 && connection_type <= 6 ? connection_type : 3;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto client = std::make_unique<TestClient>(server_port);
    if (!client->connect_and_login(name, connection_type)) return nullptr;
    // The frame delay (60 / type) * latency / 1000 must be 0. With type 1, latency must be under
    // 17 ms (60*16/1000 = 0, 60*17/1000 = 1); with type 3 the factor is 20, so up to 49 ms passes.
    if ((60 / applied_type) * client->latency_ms / 1000 == 0) return client;
    client->quit("too slow for the test");
  }
  return nullptr;
}

void TestClient::send_type(MessageType type, const char* header) {
  ProtocolMessage message;
  message.set_user_name(header);
  write_empty(message, type);
  send(message);
}

void TestClient::quit(const char* text) {
  ProtocolMessage message;
  UserQuitMessage{0, text}.write(message);
  send(message);
}

void TestClient::chat(const char* text) {
  ProtocolMessage message;
  write_chat(message, GLOBAL_CHAT, text);
  send(message);
}

void TestClient::game_chat(const char* text) {
  ProtocolMessage message;
  write_chat(message, GAME_CHAT, text);
  send(message);
}

void TestClient::create_game(const char* name) {
  ProtocolMessage message;
  CreateGameMessage{name, "TestEmu 1.0", 0}.write(message);
  send(message);
}

void TestClient::join_game(int32_t game_id) {
  ProtocolMessage message;
  JoinGameMessage{game_id, "", 0, 0, 0}.write(message);
  send(message);
}

void TestClient::kick(uint16_t target) {
  ProtocolMessage message;
  UserIdMessage{target}.write(message, KICK_PLAYER);
  send(message);
}

void TestClient::game_data(const uint8_t* bytes, uint16_t length) {
  ProtocolMessage message;
  write_game_data(message, bytes, length);
  send(message);
}

void TestClient::game_cache(uint8_t position) {
  ProtocolMessage message;
  CachePositionMessage{position}.write(message);
  send(message);
}

// Reads until one message has been logged or the time is up.
bool TestClient::receive_one(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  ProtocolMessage message;
  for (;;) {
    sockaddr_in source{};
    // A return of 0 means one message was decoded. Otherwise the socket is polled for the time
    // left and the receive is tried again.
    if (channel.receive_message(message, false, &source) == 0) {
      log.push_back(message);
      if (message.type == SERVER_PING && auto_pong) {
        // Sleeping before the pong lengthens the round trip the ping test sees, which is why
        // login's deadline adds time per delay.
        if (ping_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ping_delay_ms));
        send_type(CLIENT_PONG);
      }
      return true;
    }
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    pollfd wait{channel.handle, POLLIN, 0};
    poll(&wait, 1, left);
  }
}

void TestClient::pump(int duration_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(duration_ms);
  while (remaining_ms(deadline) > 0) receive_one(remaining_ms(deadline));
}

// Indexes already checked are not scanned again, and one deadline covers all receives. The result
// is -1 once a receive times out with nothing new at or past i.
int TestClient::wait_for(MessageType type, int timeout_ms, size_t from_index) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (size_t i = from_index;; ++i) {
    while (i >= log.size()) {
      if (!receive_one(remaining_ms(deadline)) && i >= log.size()) return -1;
    }
    if (log[i].type == type) return static_cast<int>(i);
  }
}

// read_index is independent of the indexes wait_for uses, so messages found by wait_for are still
// returned here in order; forget resets it.
bool TestClient::next(ProtocolMessage& out, int timeout_ms) {
  if (read_index >= log.size() && !receive_one(timeout_ms)) return false;
  out = log[read_index++];
  return true;
}

std::vector<int> TestClient::received_types(size_t from_index) const {
  std::vector<int> types;
  for (size_t i = from_index; i < log.size(); ++i) types.push_back(log[i].type);
  return types;
}

std::vector<ProtocolMessage> TestClient::of_type(MessageType type, size_t from_index) const {
  std::vector<ProtocolMessage> found;
  for (size_t i = from_index; i < log.size(); ++i) {
    if (log[i].type == type) found.push_back(log[i]);
  }
  return found;
}

// batch_index walks the log once. START_GAME clears the stored payloads, GAME_DATA adds its
// decoded bytes (the oldest is dropped past 256), and GAME_CACHE looks its position up in them.
// For example, after three GAME_DATA since START_GAME, position 2 gives the third payload and
// position 3 is unresolved.
bool TestClient::next_batch(GameBatch& out, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (; batch_index < log.size(); ++batch_index) {
      ProtocolMessage message = log[batch_index];
      if (message.type == START_GAME) {
        received_batches.clear();  // the server starts its cache over too
        continue;
      }
      if (message.type != GAME_DATA && message.type != GAME_CACHE) continue;
      // Advanced here because the return below skips the loop's own increment.
      ++batch_index;
      out = GameBatch{};
      out.type = static_cast<MessageType>(message.type);
      if (message.type == GAME_DATA) {
        out.bytes.resize(static_cast<size_t>(message.payload_length()));
        int length = read_game_data(message, out.bytes.data(), static_cast<int>(out.bytes.size()));
        // A negative length marks the batch unresolved and stores an empty payload, which still
        // occupies a cache slot.
        out.resolved = length >= 0;
        out.bytes.resize(static_cast<size_t>(std::max(length, 0)));
        if (received_batches.size() == BATCH_CACHE_SLOTS) received_batches.pop_front();
        received_batches.push_back(out.bytes);
      } else {
        CachePositionMessage cached;
        cached.read(message);
        out.position = cached.position;
        out.resolved = static_cast<size_t>(cached.position) < received_batches.size();
        if (out.resolved) out.bytes = received_batches[static_cast<size_t>(cached.position)];
      }
      return true;
    }
    int left = remaining_ms(deadline);
    // Stops at the deadline; otherwise, after one more message arrives, the new log entries are
    // scanned.
    if (left == 0 || !receive_one(left)) return false;
  }
}

#pragma once
#include <chrono>
#include <string>

#include "messages.h"
#include "protocol_message.h"
#include "test_client.h"

// Small helpers for tests that look at what the server sent a TestClient.

// The fields of a received message, read from a copy (the log stays intact).
template <typename T>
T decode(const ProtocolMessage& message) {
  ProtocolMessage copy = message;
  T fields;
  fields.read(copy);
  return fields;
}

// The text of a log line without its time stamp and line end.
inline std::string log_text(const std::string& line) {
  size_t start = line.find("> ");
  std::string text = start == std::string::npos ? line : line.substr(start + 2);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Reads until the client has logged at least count messages; false after
// timeout_ms.
inline bool await_messages(TestClient& client, size_t count, int timeout_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (client.received().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    client.pump(10);
  }
  return true;
}

// A round trip through the server: a CLIENT_PONG after the ping test is
// answered by one SERVER_PING and changes nothing else. Needs auto_pong off
// (an answered ping would start another round). Everything the server sent
// this client before handling the pong arrives before the ping.
inline bool round_trip(TestClient& client, int timeout_ms = 5000) {
  size_t from = client.mark();
  client.send_type(CLIENT_PONG);
  return client.wait_for(SERVER_PING, timeout_ms, from) >= 0;
}

// Two round trips: the server has also handled a message that another
// client sent before this call, when it was that client's only unhandled
// one (each client's step handles one message per pass, so such a message
// is handled no later than the pass that handles the first pong). A client
// with a backlog needs a barrier of its own.
inline bool settle(TestClient& client, int timeout_ms = 5000) {
  return round_trip(client, timeout_ms) && round_trip(client, timeout_ms);
}

// Index of the first GAME_STATUS at or after from that reports this member
// count and, unless state is -1, this state; -1 after timeout_ms.
inline int wait_status(TestClient& client, size_t from, int members, int state = -1, int timeout_ms = 10000) {
  for (;;) {
    int at = client.wait_for(GAME_STATUS, timeout_ms, from);
    if (at < 0) return -1;
    GameStatusMessage status = decode<GameStatusMessage>(client.received()[static_cast<size_t>(at)]);
    if (status.members == members && (state < 0 || status.state == state)) return at;
    from = static_cast<size_t>(at) + 1;
  }
}

// A game batch as text, for failure messages.
inline std::string describe(const TestClient::GameBatch& batch) {
  std::string text = batch.type == GAME_CACHE ? "GAME_CACHE " + std::to_string(batch.position) : "GAME_DATA";
  text += " [";
  for (uint8_t byte : batch.bytes) text += " " + std::to_string(byte);
  return text + " ]";
}

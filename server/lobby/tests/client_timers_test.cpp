// Client timers, the ping test and flood windows, driven in-process with a
// fake clock: real Client objects in client_list(), each talked to by a
// TestClient over 127.0.0.1, and one main-loop step at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "clock.h"
#include "config.h"
#include "game.h"
#include "log.h"
#include "messages.h"
#include "session_checks.h"
#include "test_client.h"
#include "udp_socket.h"

namespace {

uint32_t fake_now = 0;
uint32_t fake_clock() { return fake_now; }

std::vector<std::string>* captured_lines = nullptr;
void capture_line(const char* line, size_t length) {
  if (captured_lines) captured_lines->emplace_back(line, length);
}

// One server-side client and the emulator that talks to its port.
struct User {
  int32_t id = -1;
  std::unique_ptr<TestClient> emulator;
};

class ClockDrivenClients : public ::testing::Test {
 protected:
  void SetUp() override {
    install_game_hooks();
    game_list().clear();
    client_list().clear();
    saved_config = server_config();
    server_config() = ServerConfig{};
    fake_now = 100000;
    set_tick_source(&fake_clock);
    captured_lines = &log;
    set_log_sink(&capture_line);
  }

  void TearDown() override {
    game_list().clear();
    client_list().clear();
    set_tick_source(nullptr);
    set_log_sink(nullptr);
    captured_lines = nullptr;
    server_config() = saved_config;
  }

  // A client as the handshake makes it, created at the current fake time.
  User& connect() {
    Client* client = new Client;
    client_list().append(client);
    auto user = std::make_unique<User>();
    user->id = client->id;
    user->emulator = std::make_unique<TestClient>(0);
    user->emulator->attach(client->port());
    users.push_back(std::move(user));
    return *users.back();
  }

  // One client step of the main loop: mark the sockets with queued
  // datagrams, then let every client handle one message or its timers.
  // The step waits (bounded) until the datagrams just sent by the given
  // users have reached their clients' sockets, so that each message is
  // handled at the fake time it was meant for, even on a loaded machine.
  void step(std::initializer_list<User*> senders = {}) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (User* sender : senders) {
      Client* client = client_list().find_by_id(sender->id);
      while (client && !client->channel->has_data() && std::chrono::steady_clock::now() < deadline) {
        wait_for_sockets(0, 20);
      }
    }
    if (senders.size() == 0) wait_for_sockets(0, 50);
    client_list().process_all();
  }

  bool is_listed(const User& user) const { return client_list().find_by_id(user.id) != nullptr; }

  // A CLIENT_PONG after the ping test only brings a SERVER_PING: once it is
  // in, the user has everything its client was sent before.
  bool barrier(User& user) {
    size_t from = user.emulator->mark();
    user.emulator->send_type(CLIENT_PONG);
    step({&user});
    return user.emulator->wait_for(SERVER_PING, 3000, from) >= 0;
  }

  // USER_LOGIN and the four ping rounds, each taking round_trip_ms on the
  // fake clock. True when the client was welcomed.
  bool login(User& user, const char* name, int connection_type = 1, uint32_t round_trip_ms = 0) {
    TestClient& emulator = *user.emulator;
    size_t from = emulator.mark();
    ProtocolMessage request;
    request.set_user_name(name);
    UserLoginMessage{"TestEmu 1.0", static_cast<uint8_t>(connection_type)}.write(request);
    emulator.send(request);
    step({&user});
    emulator.auto_pong = true;
    for (int round = 0; round < PING_ROUNDS; ++round) {
      int ping = emulator.wait_for(SERVER_PING, 3000, from);  // answered at once
      if (ping < 0) return false;
      from = static_cast<size_t>(ping) + 1;
      fake_now += round_trip_ms;
      step({&user});
    }
    emulator.auto_pong = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (size_t i = from; std::chrono::steady_clock::now() < deadline;) {
      if (i >= emulator.received().size()) {
        emulator.pump(20);
        continue;
      }
      const ProtocolMessage& message = emulator.received()[i++];
      if (message.type == CONNECTION_REJECTED) return false;
      if (message.type == USER_JOINED && decode<UserJoinedMessage>(message).user_id == static_cast<uint16_t>(user.id)) {
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> log_texts() const {
    std::vector<std::string> texts;
    for (const std::string& line : log) texts.push_back(log_text(line));
    return texts;
  }

  ServerConfig saved_config;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<User>> users;
};

}  // namespace

namespace {

// Start ticks: an ordinary one, and one just before the 32-bit tick count
// wraps, so that every deadline of the test falls after the wrap.
class ClientTimers : public ClockDrivenClients, public ::testing::WithParamInterface<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(StartTicks, ClientTimers, ::testing::Values(100000u, 0xFFFFFFFFu - 4000u));

TEST_P(ClientTimers, SilentConnectingClientIsRemovedAfterTenSeconds) {
  const uint32_t start = GetParam();
  fake_now = start;
  User& watcher = connect();
  ASSERT_TRUE(login(watcher, "watcher"));
  User& silent = connect();
  User& talker = connect();
  log.clear();
  size_t watched_from = watcher.emulator->mark();

  // Any received message restarts a connecting client's wait.
  fake_now = start + 9000;
  talker.emulator->keepalive();
  step({&talker});

  fake_now = start + CONNECT_TIMEOUT_MS;
  step();
  EXPECT_TRUE(is_listed(silent)) << "exactly the limit is not more than it";
  EXPECT_TRUE(log.empty());

  fake_now = start + CONNECT_TIMEOUT_MS + 1;
  step();
  EXPECT_FALSE(is_listed(silent));
  EXPECT_TRUE(is_listed(talker));
  EXPECT_EQ(log_texts(), std::vector<std::string>{"Client timeout while connecting."});

  fake_now = start + 9000 + CONNECT_TIMEOUT_MS;
  step();
  EXPECT_TRUE(is_listed(talker));
  fake_now += 1;
  step();
  EXPECT_FALSE(is_listed(talker));
  EXPECT_EQ(log_texts().size(), 2u);

  ASSERT_TRUE(barrier(watcher));
  EXPECT_EQ(watcher.emulator->received_types(watched_from), std::vector<int>{SERVER_PING})
      << "nobody hears of a client that never got in";
  EXPECT_TRUE(is_listed(watcher));
}

TEST_P(ClientTimers, IdleClientWithoutKeepaliveIsRemovedAfterTwoMinutes) {
  const uint32_t start = GetParam();
  fake_now = start;
  User& alice = connect();
  ASSERT_TRUE(login(alice, "alice"));
  User& bob = connect();
  ASSERT_TRUE(login(bob, "bob"));
  User& carol = connect();
  ASSERT_TRUE(login(carol, "carol"));

  // alice owns a game that bob has joined, so her removal closes it.
  alice.emulator->create_game("room");
  step({&alice});
  int created = alice.emulator->wait_for(CREATE_GAME, 2000);
  ASSERT_GE(created, 0);
  const int32_t game_id = decode<CreateGameMessage>(alice.emulator->received()[static_cast<size_t>(created)]).game_id;
  bob.emulator->join_game(game_id);
  step({&bob});
  ASSERT_EQ(game_list().count(), 1);
  ASSERT_EQ(game_list().entries()[0]->members.size(), 2u);

  // Chat does not count as a keepalive; a KEEPALIVE restarts the wait.
  fake_now = start + 60000;
  alice.emulator->chat("still here");
  bob.emulator->keepalive();
  carol.emulator->keepalive();
  step({&alice, &bob, &carol});

  fake_now = start + KEEPALIVE_TIMEOUT_MS;
  step();
  EXPECT_TRUE(is_listed(alice)) << "exactly the limit is not more than it";
  for (User* user : {&alice, &bob, &carol}) ASSERT_TRUE(barrier(*user));
  const size_t alice_from = alice.emulator->mark(), bob_from = bob.emulator->mark(), carol_from = carol.emulator->mark();
  log.clear();

  fake_now = start + KEEPALIVE_TIMEOUT_MS + 1;
  step();
  EXPECT_FALSE(is_listed(alice));
  EXPECT_TRUE(is_listed(bob));
  EXPECT_TRUE(is_listed(carol));
  EXPECT_EQ(log_texts(), std::vector<std::string>{"alice client keepalive timeout. Exiting client."});
  EXPECT_EQ(game_list().count(), 0);

  // The departure goes to everybody first; the game notices follow it.
  EXPECT_TRUE(await_messages(*alice.emulator, alice_from + 3));
  EXPECT_TRUE(await_messages(*bob.emulator, bob_from + 3));
  EXPECT_TRUE(await_messages(*carol.emulator, carol_from + 2));
  EXPECT_EQ(alice.emulator->received_types(alice_from), (std::vector<int>{USER_QUIT, QUIT_GAME, CLOSE_GAME}));
  EXPECT_EQ(bob.emulator->received_types(bob_from), (std::vector<int>{USER_QUIT, QUIT_GAME, CLOSE_GAME}));
  EXPECT_EQ(carol.emulator->received_types(carol_from), (std::vector<int>{USER_QUIT, CLOSE_GAME}));
  for (User* user : {&alice, &bob, &carol}) {
    std::vector<ProtocolMessage> quits = user->emulator->of_type(USER_QUIT, 0);
    ASSERT_FALSE(quits.empty());
    const ProtocolMessage& quit = quits.back();
    EXPECT_STREQ(quit.user_name(), "alice");
    UserQuitMessage fields = decode<UserQuitMessage>(quit);
    EXPECT_EQ(fields.user_id, static_cast<uint16_t>(alice.id));
    EXPECT_EQ(fields.text, "Ping timeout");
  }
  std::vector<ProtocolMessage> left = bob.emulator->of_type(QUIT_GAME, bob_from);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(decode<UserIdMessage>(left[0]).user_id, static_cast<uint16_t>(alice.id));
  std::vector<ProtocolMessage> closed = carol.emulator->of_type(CLOSE_GAME, carol_from);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(decode<GameIdMessage>(closed[0]).game_id, game_id);

  // bob's and carol's waits restarted at their KEEPALIVE.
  fake_now = start + 60000 + KEEPALIVE_TIMEOUT_MS;
  step();
  EXPECT_TRUE(is_listed(bob));
  EXPECT_TRUE(is_listed(carol));
  fake_now += 1;
  step();
  EXPECT_FALSE(is_listed(bob));
  EXPECT_FALSE(is_listed(carol));
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"alice client keepalive timeout. Exiting client.",
                                                   "bob client keepalive timeout. Exiting client.",
                                                   "carol client keepalive timeout. Exiting client."}));
}

TEST_F(ClockDrivenClients, PingTestMeasuresLatencyOnTheClock) {
  struct Case {
    uint32_t round_trip_ms;
    int connection_type;
    int32_t frame_delay;
  };
  // frame delay = (60 / type) * latency / 1000 + 1, integer divisions.
  const Case cases[] = {{40, 1, 3}, {100, 3, 3}, {0, 1, 1}, {0, 6, 1}, {99, 6, 1}, {250, 1, 16}, {1000, 2, 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "round trip " << c.round_trip_ms << " ms, type " << c.connection_type);
    log.clear();
    User& user = connect();
    ASSERT_TRUE(login(user, "timed", c.connection_type, c.round_trip_ms));
    std::vector<ProtocolMessage> joined = user.emulator->of_type(USER_JOINED);
    ASSERT_FALSE(joined.empty());
    UserJoinedMessage fields = decode<UserJoinedMessage>(joined.back());
    EXPECT_EQ(fields.latency_ms, static_cast<int32_t>(c.round_trip_ms));
    EXPECT_EQ(fields.connection_type, c.connection_type);
    const Client* client = client_list().find_by_id(user.id);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->frame_delay, c.frame_delay);
    EXPECT_EQ(client->state, CLIENT_IDLE);
    EXPECT_EQ(log_texts(), std::vector<std::string>{"timed connected, id=" + std::to_string(user.id) +
                                                    ", latency=" + std::to_string(c.round_trip_ms) + " ms."});
  }
}

TEST_F(ClockDrivenClients, PingTestRefusesLatencyAboveTheLimit) {
  server_config().min_ping = 200;
  User& watcher = connect();
  ASSERT_TRUE(login(watcher, "watcher", 1, 10));
  User& edge = connect();
  EXPECT_TRUE(login(edge, "edge", 1, 200)) << "a latency equal to the limit passes";
  ASSERT_TRUE(barrier(watcher));
  const size_t watched_from = watcher.emulator->mark();
  log.clear();

  User& slow = connect();
  EXPECT_FALSE(login(slow, "slow", 1, 250));
  EXPECT_FALSE(is_listed(slow));
  std::vector<ProtocolMessage> rejected = slow.emulator->of_type(CONNECTION_REJECTED);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_STREQ(rejected[0].user_name(), "slow");
  ConnectionRejectedMessage fields = decode<ConnectionRejectedMessage>(rejected[0]);
  EXPECT_EQ(fields.user_id, static_cast<uint16_t>(slow.id));
  EXPECT_EQ(fields.reason, "Rejected: Ping too high (250ms>200ms)");
  EXPECT_EQ(log_texts(), std::vector<std::string>{"slow has a ping too high (250ms>200ms). ejecting client."});
  ASSERT_TRUE(barrier(watcher));
  EXPECT_EQ(watcher.emulator->received_types(watched_from), std::vector<int>{SERVER_PING}) << "nobody hears of it";
}

TEST_F(ClockDrivenClients, FloodWindowIsFixed) {
  struct Case {
    const char* name;
    int32_t flood_msg_nb;
    std::vector<uint32_t> offsets_ms;  // send times, from the first message
    size_t ejected_at;                 // index of the message that ejects
  };
  const Case cases[] = {
      // Three near the end of a window and four right after it ran out:
      // seven within one second, but the first of the four opens a new window.
      {"new window after the old one ran out", 5, {0, 2500, 2600, 2700, 3001, 3001, 3001, 3001, 3200}, 8},
      {"the last millisecond still counts", 5, {0, 1000, 2000, 2999, 3000}, 4},
      {"a limit of one ejects at once", 1, {0}, 0},
      {"a limit of zero ejects at once too", 0, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_list().clear();
    users.clear();
    server_config().flood_msg_nb = c.flood_msg_nb;
    User& alice = connect();
    ASSERT_TRUE(login(alice, "alice"));
    User& bob = connect();
    ASSERT_TRUE(login(bob, "bob"));
    ASSERT_TRUE(barrier(bob));
    const size_t bob_from = bob.emulator->mark();
    log.clear();

    const uint32_t first_at = fake_now + 1000;
    for (size_t i = 0; i < c.offsets_ms.size(); ++i) {
      fake_now = first_at + c.offsets_ms[i];
      alice.emulator->chat(("chat " + std::to_string(i)).c_str());
      step({&alice});
      EXPECT_EQ(is_listed(alice), i < c.ejected_at) << "after message " << i;
    }
    EXPECT_EQ(log_texts(), std::vector<std::string>{"alice flooded! ejecting client."});

    // Every message, the ejecting one included, was relayed before the notice.
    EXPECT_TRUE(await_messages(*bob.emulator, bob_from + c.ejected_at + 2));
    std::vector<int> expected(c.ejected_at + 1, GLOBAL_CHAT);
    expected.push_back(USER_QUIT);
    EXPECT_EQ(bob.emulator->received_types(bob_from), expected);
    std::vector<ProtocolMessage> quits = bob.emulator->of_type(USER_QUIT, bob_from);
    ASSERT_EQ(quits.size(), 1u);
    UserQuitMessage fields = decode<UserQuitMessage>(quits[0]);
    EXPECT_EQ(fields.user_id, static_cast<uint16_t>(alice.id));
    EXPECT_EQ(fields.text, "Flood");
  }
}

TEST_F(ClockDrivenClients, ChatBeforeAcceptanceGoesOutUnderTheLoginName) {
  User& watcher = connect();
  ASSERT_TRUE(login(watcher, "watcher"));
  const size_t watched_from = watcher.emulator->mark();
  User& newcomer = connect();
  newcomer.emulator->chat("before login");
  step({&newcomer});
  ProtocolMessage request;
  request.set_user_name("newbie");
  UserLoginMessage{"TestEmu 1.0", 1}.write(request);
  newcomer.emulator->send(request);
  step({&newcomer});
  newcomer.emulator->chat("during the ping test");
  step({&newcomer});

  EXPECT_TRUE(await_messages(*watcher.emulator, watched_from + 2));
  std::vector<ProtocolMessage> chats = watcher.emulator->of_type(GLOBAL_CHAT, watched_from);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_STREQ(chats[0].user_name(), "");
  EXPECT_STREQ(chats[1].user_name(), "newbie");
  ProtocolMessage second = chats[1];
  EXPECT_EQ(take_text(second, 100), "during the ping test");
}

}  // namespace

// Login, welcome, refusals and lobby chat against the real server program.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "messages.h"
#include "server_process.h"
#include "session_checks.h"
#include "test_client.h"

namespace {

class LobbyServer : public ::testing::Test {
 protected:
  bool launch(const char* config) {
    port = free_port();
    return port > 0 && server.start_listening(config, port, 10000);
  }

  TestClient& add_client() {
    clients.push_back(std::make_unique<TestClient>(port));
    return *clients.back();
  }

  // Handshake and login; afterwards pings are no longer answered on their
  // own, so round_trip() works.
  bool login(TestClient& client, const std::string& name, int connection_type = 1, int ping_delay_ms = 0) {
    if (!client.handshake() || !client.login(name, connection_type, ping_delay_ms)) return false;
    client.auto_pong = false;
    return true;
  }

  // The encoded bytes of a received message.
  static std::vector<uint8_t> bytes_of(const ProtocolMessage& message) {
    uint8_t buffer[512];
    int length = message.encode(buffer, sizeof buffer);
    return std::vector<uint8_t>(buffer, buffer + length);
  }

  std::vector<std::unique_ptr<TestClient>> clients;
  // Declared after the clients, so the server stops before their ports
  // close: nothing it sends can reach a port the system has handed out again.
  ServerProcess server;
  int port = 0;
};

TEST_F(LobbyServer, WelcomeSequenceOfTheFirstAndSecondUser) {
  ASSERT_TRUE(launch("MotdLine=Welcome to the test server\nMotdLine=Second line\n"));
  TestClient& alice = add_client();
  ASSERT_TRUE(login(alice, "alice"));
  ASSERT_TRUE(await_messages(alice, 8));
  EXPECT_EQ(alice.received_types(), (std::vector<int>{SERVER_PING, SERVER_PING, SERVER_PING, SERVER_PING, SERVER_STATUS,
                                                       USER_JOINED, SERVER_INFO, SERVER_INFO}));
  const std::vector<ProtocolMessage>& got = alice.received();

  // Nobody else is in and no game exists: two zero counts, nothing more.
  EXPECT_EQ(bytes_of(got[4]), (std::vector<uint8_t>{SERVER_STATUS, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The first client of a fresh server has id 0.
  const int32_t latency = decode<UserJoinedMessage>(got[5]).latency_ms;
  EXPECT_GE(latency, 0);
  const auto byte = [latency](int shift) { return static_cast<uint8_t>(static_cast<uint32_t>(latency) >> shift); };
  EXPECT_EQ(bytes_of(got[5]), (std::vector<uint8_t>{USER_JOINED, 'a', 'l', 'i', 'c', 'e', 0, 0, 0, byte(0), byte(8),
                                                     byte(16), byte(24), 1}));

  const char* motd[] = {"Welcome to the test server", "Second line"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(got[6 + i].user_name(), "Server");
    EXPECT_EQ(decode<ServerInfoMessage>(got[6 + i]).text, motd[i]);
  }
  EXPECT_GE(server.wait_for_line("alice connected, id=0, latency=" + std::to_string(latency) + " ms.", 5000), 0);

  // The second user sees the first one listed; the first hears of the second.
  size_t alice_from = alice.mark();
  TestClient& bob = add_client();
  ASSERT_TRUE(login(bob, "bob", 2));
  ASSERT_TRUE(await_messages(bob, 8));
  EXPECT_EQ(bob.received_types(4), (std::vector<int>{SERVER_STATUS, USER_JOINED, SERVER_INFO, SERVER_INFO}));
  ServerStatusMessage status = decode<ServerStatusMessage>(bob.received()[4]);
  ASSERT_EQ(status.users.size(), 1u);
  EXPECT_EQ(status.users[0].user_name, "alice");
  EXPECT_EQ(status.users[0].latency_ms, latency);
  EXPECT_EQ(status.users[0].state, 1);  // idle
  EXPECT_EQ(status.users[0].user_id, 0);
  EXPECT_EQ(status.users[0].connection_type, 1);
  EXPECT_TRUE(status.games.empty());

  ASSERT_TRUE(round_trip(alice));
  EXPECT_EQ(alice.received_types(alice_from), (std::vector<int>{USER_JOINED, SERVER_PING}));
  EXPECT_STREQ(alice.received()[alice_from].user_name(), "bob");
  UserJoinedMessage joined = decode<UserJoinedMessage>(alice.received()[alice_from]);
  EXPECT_EQ(joined.user_id, 1);
  EXPECT_EQ(joined.connection_type, 2);
}

TEST_F(LobbyServer, RefusesALatencyAboveMinPing) {
  ASSERT_TRUE(launch("MinPing=50\n"));
  // The watcher answers at once, but a loaded machine can still stretch its
  // round trips past the limit now and then: it may try again.
  TestClient* quick = nullptr;
  for (int attempt = 0; attempt < 3 && !quick; ++attempt) {
    TestClient& candidate = add_client();
    if (login(candidate, "watcher")) quick = &candidate;
  }
  ASSERT_NE(quick, nullptr);
  TestClient& watcher = *quick;
  ASSERT_TRUE(round_trip(watcher));
  const size_t watched_from = watcher.mark();

  TestClient& slow = add_client();
  ASSERT_TRUE(slow.handshake());
  EXPECT_FALSE(slow.login("slow", 1, 150));
  std::vector<ProtocolMessage> refused = slow.of_type(CONNECTION_REJECTED);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_STREQ(refused[0].user_name(), "slow");
  ConnectionRejectedMessage fields = decode<ConnectionRejectedMessage>(refused[0]);
  EXPECT_EQ(fields.user_id, watcher.user_id + 1);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(fields.reason, match, std::regex(R"(Rejected: Ping too high \((\d+)ms>50ms\))")))
      << fields.reason;
  // Four pings, each answered 150 ms late.
  EXPECT_GE(std::stoi(match[1].str()), 140);
  EXPECT_GE(server.wait_for_line("slow has a ping too high (" + match[1].str() + "ms>50ms). ejecting client.", 5000), 0);

  // The refused client is gone: its chat no longer reaches anybody, and
  // nobody heard of it at all.
  slow.chat("still there?");
  ASSERT_TRUE(settle(watcher));
  EXPECT_EQ(watcher.received_types(watched_from), (std::vector<int>{SERVER_PING, SERVER_PING}));
}

TEST_F(LobbyServer, RefusesConnectionTypesAboveMaxConnSet) {
  ASSERT_TRUE(launch("MaxConnSet=3\n"));
  TestClient& watcher = add_client();
  ASSERT_TRUE(login(watcher, "watcher", 4)) << "Average is the highest type allowed";
  ASSERT_TRUE(round_trip(watcher));
  const size_t watched_from = watcher.mark();

  struct Case {
    int connection_type;
    const char* refused_as;  // nullptr: accepted
  };
  // Types 0 and 7 are taken as 3 (Good).
  const Case cases[] = {{1, "LAN"}, {3, "Good"}, {0, "Good"}, {7, "Good"}, {4, nullptr}, {6, nullptr}};
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "connection type " << c.connection_type);
    TestClient& client = add_client();
    ASSERT_TRUE(client.handshake());
    std::string name = "type" + std::to_string(c.connection_type);
    bool logged_in = client.login(name, c.connection_type);
    EXPECT_EQ(logged_in, c.refused_as == nullptr);
    if (logged_in) {
      ++accepted;
      continue;
    }
    std::vector<ProtocolMessage> refused = client.of_type(CONNECTION_REJECTED);
    ASSERT_EQ(refused.size(), 1u);
    std::string have = c.refused_as;
    EXPECT_EQ(decode<ConnectionRejectedMessage>(refused[0]).reason,
              "Rejected: Connection type too high (" + have + ">Average)");
    EXPECT_GE(server.wait_for_line(name + " has a connection setting too high (" + have + ">Average). ejecting client.",
                                   5000),
              0);
  }
  // The watcher heard only of the accepted ones.
  ASSERT_TRUE(round_trip(watcher));
  std::vector<int> expected(static_cast<size_t>(accepted), USER_JOINED);
  expected.push_back(SERVER_PING);
  EXPECT_EQ(watcher.received_types(watched_from), expected);
}

TEST_F(LobbyServer, LoginFieldsAreNormalised) {
  ASSERT_TRUE(launch(""));
  TestClient& watcher = add_client();
  ASSERT_TRUE(login(watcher, "watcher"));
  const size_t watched_from = watcher.mark();

  // Connection types outside 1..6 become Good (3).
  for (int type : {0, 7}) {
    SCOPED_TRACE(testing::Message() << "connection type " << type);
    TestClient& client = add_client();
    ASSERT_TRUE(login(client, "odd" + std::to_string(type), type));
    EXPECT_EQ(decode<UserJoinedMessage>(client.of_type(USER_JOINED).back()).connection_type, 3);
  }

  // A 40-character name is cut to 31 everywhere it appears.
  const std::string long_name = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  const std::string cut = long_name.substr(0, 31);
  TestClient& verbose = add_client();
  ASSERT_TRUE(login(verbose, long_name)) << "the welcome names the user by its cut name";
  verbose.chat("hello");
  ASSERT_GE(watcher.wait_for(GLOBAL_CHAT, 5000, watched_from), 0);
  std::vector<ProtocolMessage> joined = watcher.of_type(USER_JOINED, watched_from);
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(joined[2].user_name(), cut);
  EXPECT_EQ(watcher.of_type(GLOBAL_CHAT, watched_from)[0].user_name(), cut);
  EXPECT_GE(server.wait_for_line("> " + cut + " connected, id=3,", 5000), 0);
}

struct FloodCase {
  const char* config;
  int chats_relayed;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.chats_relayed << " chats"; }

class LobbyFlood : public LobbyServer, public ::testing::WithParamInterface<FloodCase> {};

INSTANTIATE_TEST_SUITE_P(Limits, LobbyFlood,
                         ::testing::Values(FloodCase{"", 5},                  // defaults: 5 messages in 3 s
                                           FloodCase{"FloodMsgNb=1\n", 1}));  // the first message

TEST_P(LobbyFlood, FloodingUserIsEjectedAfterItsLastMessageWentOut) {
  ASSERT_TRUE(launch(GetParam().config));
  const int limit = GetParam().chats_relayed;
  TestClient& alice = add_client();
  ASSERT_TRUE(login(alice, "alice"));
  TestClient& bob = add_client();
  ASSERT_TRUE(login(bob, "bob"));
  ASSERT_TRUE(round_trip(alice));  // bob's USER_JOINED is in
  const size_t alice_from = alice.mark(), bob_from = bob.mark();

  for (int i = 0; i < limit; ++i) alice.chat(("message " + std::to_string(i)).c_str());

  std::vector<int> expected(static_cast<size_t>(limit), GLOBAL_CHAT);
  expected.push_back(USER_QUIT);
  for (TestClient* client : {&alice, &bob}) {
    size_t from = client == &alice ? alice_from : bob_from;
    ASSERT_TRUE(await_messages(*client, from + expected.size()));
    EXPECT_EQ(client->received_types(from), expected);
    std::vector<ProtocolMessage> chats = client->of_type(GLOBAL_CHAT, from);
    for (int i = 0; i < limit; ++i) {
      EXPECT_STREQ(chats[static_cast<size_t>(i)].user_name(), "alice");
      ProtocolMessage text = chats[static_cast<size_t>(i)];
      EXPECT_EQ(take_text(text, 100), "message " + std::to_string(i));
    }
    ProtocolMessage quit = client->of_type(USER_QUIT, from)[0];
    EXPECT_STREQ(quit.user_name(), "alice");
    UserQuitMessage fields = decode<UserQuitMessage>(quit);
    EXPECT_EQ(fields.user_id, static_cast<uint16_t>(alice.user_id));
    EXPECT_EQ(fields.text, "Flood");
  }
  EXPECT_GE(server.wait_for_line("alice flooded! ejecting client.", 5000), 0);

  // alice is gone: a newcomer finds bob alone.
  TestClient& carol = add_client();
  ASSERT_TRUE(login(carol, "carol"));
  ServerStatusMessage status = decode<ServerStatusMessage>(carol.of_type(SERVER_STATUS)[0]);
  ASSERT_EQ(status.users.size(), 1u);
  EXPECT_EQ(status.users[0].user_name, "bob");
}

}  // namespace

// Notices to a client that has shaken hands but not spoken yet cannot reach
// it; they must not leave a hole in its stream that would stall its login.
TEST_F(LobbyServer, SilentNewcomerStillLogsInAfterLobbyTraffic) {
  ASSERT_TRUE(launch(""));
  TestClient& late = add_client();
  ASSERT_TRUE(late.handshake());
  for (const char* name : {"amy", "ben", "cat", "dan"}) {
    TestClient& other = add_client();
    ASSERT_TRUE(login(other, name));
    other.chat("hello");
  }
  ASSERT_TRUE(late.login("late"));
  EXPECT_GE(server.wait_for_line("late connected, id=", 5000), 0);
}

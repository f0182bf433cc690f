// Game rooms as the users of a real server see them: create, join, leave,
// close, kick, game chat, and the notices each one brings, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messages.h"
#include "server_process.h"
#include "session_checks.h"
#include "test_client.h"

namespace {

class GameRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(server.start_listening("", port, 10000));
  }

  // A logged-in user; earlier users have seen its USER_JOINED by the time
  // this returns. Pings are not answered on their own afterwards.
  TestClient& user(const std::string& name) {
    clients.push_back(std::make_unique<TestClient>(port));
    TestClient& client = *clients.back();
    EXPECT_TRUE(client.connect_and_login(name)) << name;
    client.auto_pong = false;
    for (TestClient* other : present()) EXPECT_TRUE(round_trip(*other));
    return client;
  }

  // A client that has quit the server takes no part in round trips.
  void departed(TestClient& client) { gone.push_back(&client); }
  std::vector<TestClient*> present() {
    std::vector<TestClient*> result;
    for (auto& client : clients) {
      if (std::find(gone.begin(), gone.end(), client.get()) == gone.end()) result.push_back(client.get());
    }
    return result;
  }

  // Lets everything in flight arrive, then marks every client's log, so
  // that checks look at what comes next.
  void mark_all() {
    settle_all();
    for (auto& client : clients) marks[client.get()] = client->mark();
  }
  size_t from(TestClient& client) { return marks[&client]; }

  // Waits for count messages after the mark and returns their types.
  std::vector<int> next_types(TestClient& client, size_t count) {
    EXPECT_TRUE(await_messages(client, from(client) + count)) << client.user_name;
    return client.received_types(from(client));
  }

  // The message of one type after the mark (the only one expected).
  ProtocolMessage only(TestClient& client, MessageType type) {
    std::vector<ProtocolMessage> found = client.of_type(type, from(client));
    EXPECT_EQ(found.size(), 1u) << client.user_name << " type " << type;
    return found.empty() ? ProtocolMessage() : found[0];
  }

  void expect_status(const ProtocolMessage& message, int32_t game_id, int members) {
    GameStatusMessage status = decode<GameStatusMessage>(message);
    EXPECT_EQ(status.game_id, game_id);
    EXPECT_EQ(status.state, 0);
    EXPECT_EQ(status.members, members);
    EXPECT_EQ(status.max_players, 2);
  }

  void expect_join_notice(const ProtocolMessage& message, int32_t game_id, const TestClient& member) {
    EXPECT_STREQ(message.user_name(), "");
    JoinGameMessage notice = decode<JoinGameMessage>(message);
    EXPECT_EQ(notice.game_id, game_id);
    EXPECT_EQ(notice.user_name, member.user_name);
    EXPECT_EQ(notice.user_id, static_cast<uint16_t>(member.user_id));
    EXPECT_EQ(notice.connection_type, 1);
  }

  void expect_quit_notice(const ProtocolMessage& message, const TestClient& leaver) {
    EXPECT_STREQ(message.user_name(), leaver.user_name.c_str());
    EXPECT_EQ(decode<UserIdMessage>(message).user_id, static_cast<uint16_t>(leaver.user_id));
  }

  // Creates a game and waits until the creator has its JOIN_GAME; the id.
  int32_t create(TestClient& owner, const char* name) {
    size_t at = owner.mark();
    owner.create_game(name);
    int notice = owner.wait_for(CREATE_GAME, 5000, at);
    while (notice >= 0 && owner.received()[static_cast<size_t>(notice)].user_name() != owner.user_name) {
      notice = owner.wait_for(CREATE_GAME, 5000, static_cast<size_t>(notice) + 1);  // another user's game
    }
    EXPECT_GE(notice, 0);
    EXPECT_GE(owner.wait_for(JOIN_GAME, 5000, static_cast<size_t>(notice)), 0);
    return notice < 0 ? -1 : decode<CreateGameMessage>(owner.received()[static_cast<size_t>(notice)]).game_id;
  }

  void join(TestClient& client, int32_t game_id) {
    size_t at = client.mark();
    client.join_game(game_id);
    EXPECT_GE(client.wait_for(GAME_STATUS, 5000, at), 0);
  }

  // Every client has received everything sent before this call.
  void settle_all() {
    std::vector<TestClient*> active = present();
    ASSERT_FALSE(active.empty());
    ASSERT_TRUE(settle(*active.front()));
    for (TestClient* client : active) ASSERT_TRUE(round_trip(*client));
  }

  std::vector<std::unique_ptr<TestClient>> clients;
  // Declared after the clients, so the server stops before their ports
  // close: nothing it sends can reach a port the system has handed out again.
  ServerProcess server;
  int port = 0;
  std::vector<TestClient*> gone;
  std::map<TestClient*, size_t> marks;
};

TEST_F(GameRooms, CreateAndJoinNotices) {
  TestClient& alice = user("alice");
  TestClient& bob = user("bob");
  TestClient& carol = user("carol");

  mark_all();
  alice.create_game("Room A");
  // The creation goes to all; only the creator gets a JOIN_GAME, about
  // itself, and no GAME_STATUS follows.
  EXPECT_EQ(next_types(alice, 2), (std::vector<int>{CREATE_GAME, JOIN_GAME}));
  for (TestClient* client : {&alice, &bob, &carol}) {
    ASSERT_GE(client->wait_for(CREATE_GAME, 5000, from(*client)), 0);
    ProtocolMessage notice = only(*client, CREATE_GAME);
    EXPECT_STREQ(notice.user_name(), "alice");
    CreateGameMessage fields = decode<CreateGameMessage>(notice);
    EXPECT_EQ(fields.game_name, "Room A");
    EXPECT_EQ(fields.emulator_name, "TestEmu 1.0");
    EXPECT_EQ(fields.game_id, 0) << "the first game of a fresh server";
  }
  expect_join_notice(only(alice, JOIN_GAME), 0, alice);
  EXPECT_GE(server.wait_for_line("alice created a new game: 0, Room A.", 5000), 0);

  // A newcomer finds the game listed with one member.
  TestClient& dave = user("dave");
  ServerStatusMessage status = decode<ServerStatusMessage>(dave.of_type(SERVER_STATUS)[0]);
  ASSERT_EQ(status.games.size(), 1u);
  EXPECT_EQ(status.games[0].name, "Room A");
  EXPECT_EQ(status.games[0].game_id, 0);
  EXPECT_EQ(status.games[0].emulator_name, "TestEmu 1.0");
  EXPECT_EQ(status.games[0].owner_name, "alice");
  EXPECT_EQ(status.games[0].players, "1/2");
  EXPECT_EQ(status.games[0].state, 0);
  settle_all();
  for (TestClient* client : {&alice, &bob, &carol}) {
    EXPECT_TRUE(client->of_type(GAME_STATUS, from(*client)).empty()) << client->user_name;
    EXPECT_EQ(client->of_type(JOIN_GAME, from(*client)).size(), client == &alice ? 1u : 0u) << client->user_name;
  }

  // bob joins: the member list before him, then his own notice; everybody
  // gets the new status.
  mark_all();
  bob.join_game(0);
  EXPECT_EQ(next_types(bob, 3), (std::vector<int>{PLAYER_LIST, JOIN_GAME, GAME_STATUS}));
  EXPECT_EQ(next_types(alice, 2), (std::vector<int>{JOIN_GAME, GAME_STATUS}));
  EXPECT_EQ(next_types(carol, 1), (std::vector<int>{GAME_STATUS}));
  EXPECT_EQ(next_types(dave, 1), (std::vector<int>{GAME_STATUS}));
  PlayerListMessage before = decode<PlayerListMessage>(only(bob, PLAYER_LIST));
  ASSERT_EQ(before.players.size(), 1u);
  EXPECT_EQ(before.players[0].user_name, "alice");
  EXPECT_EQ(before.players[0].user_id, static_cast<uint16_t>(alice.user_id));
  EXPECT_EQ(before.players[0].connection_type, 1);
  expect_join_notice(only(bob, JOIN_GAME), 0, bob);
  expect_join_notice(only(alice, JOIN_GAME), 0, bob);
  for (TestClient* client : {&alice, &bob, &carol, &dave}) expect_status(only(*client, GAME_STATUS), 0, 2);
  EXPECT_GE(server.wait_for_line("bob joined game 0.", 5000), 0);

  // A third member is accepted although the limit says 2.
  mark_all();
  carol.join_game(0);
  EXPECT_EQ(next_types(carol, 3), (std::vector<int>{PLAYER_LIST, JOIN_GAME, GAME_STATUS}));
  EXPECT_EQ(decode<PlayerListMessage>(only(carol, PLAYER_LIST)).players.size(), 2u);
  for (TestClient* client : {&alice, &bob}) {
    EXPECT_EQ(next_types(*client, 2), (std::vector<int>{JOIN_GAME, GAME_STATUS}));
    expect_join_notice(only(*client, JOIN_GAME), 0, carol);
  }
  EXPECT_EQ(next_types(dave, 1), (std::vector<int>{GAME_STATUS}));
  for (TestClient* client : {&alice, &bob, &carol, &dave}) expect_status(only(*client, GAME_STATUS), 0, 3);
  TestClient& erin = user("erin");
  status = decode<ServerStatusMessage>(erin.of_type(SERVER_STATUS)[0]);
  ASSERT_EQ(status.games.size(), 1u);
  EXPECT_EQ(status.games[0].players, "3/2");
}

TEST_F(GameRooms, GameChatReachesTheMembersOnly) {
  TestClient& alice = user("alice");
  TestClient& bob = user("bob");
  TestClient& outsider = user("outsider");
  const int32_t game = create(alice, "Chat room");
  join(bob, game);

  mark_all();
  bob.game_chat("members only");
  for (TestClient* member : {&alice, &bob}) {
    EXPECT_EQ(next_types(*member, 1), (std::vector<int>{GAME_CHAT}));
    ProtocolMessage chat = only(*member, GAME_CHAT);
    EXPECT_STREQ(chat.user_name(), "bob");
    EXPECT_EQ(take_text(chat, 100), "members only");
  }
  // From a client in no game it goes nowhere.
  outsider.game_chat("anyone?");
  settle_all();
  for (TestClient* client : {&alice, &bob, &outsider}) {
    EXPECT_EQ(client->of_type(GAME_CHAT, from(*client)).size(), client == &outsider ? 0u : 1u) << client->user_name;
  }
}

TEST_F(GameRooms, OwnerLeavingClosesTheGameForEveryMember) {
  TestClient& alice = user("alice");
  TestClient& bob = user("bob");
  TestClient& carol = user("carol");
  TestClient& dave = user("dave");
  const int32_t game = create(alice, "Doomed");
  join(bob, game);
  join(carol, game);

  mark_all();
  alice.quit_game();
  for (TestClient* member : {&alice, &bob, &carol}) {
    EXPECT_EQ(next_types(*member, 2), (std::vector<int>{QUIT_GAME, CLOSE_GAME}));
    expect_quit_notice(only(*member, QUIT_GAME), alice);
  }
  EXPECT_EQ(next_types(dave, 1), (std::vector<int>{CLOSE_GAME}));
  for (TestClient* client : {&alice, &bob, &carol, &dave}) {
    EXPECT_EQ(decode<GameIdMessage>(only(*client, CLOSE_GAME)).game_id, game);
  }
  EXPECT_GE(server.wait_for_line("alice left game.", 5000), 0);
  settle_all();
  for (TestClient* client : {&alice, &bob, &carol, &dave}) {
    EXPECT_TRUE(client->of_type(GAME_STATUS, from(*client)).empty()) << "a closed game has no status";
  }

  // The former members are in no game: their game chat goes nowhere.
  mark_all();
  bob.game_chat("hello?");
  carol.game_chat("hello?");
  settle_all();
  for (TestClient* client : {&alice, &bob, &carol}) EXPECT_TRUE(client->of_type(GAME_CHAT, from(*client)).empty());

  // Ids are not reused; the closed game is not listed any more.
  EXPECT_EQ(create(bob, "Next"), game + 1);
  TestClient& erin = user("erin");
  ServerStatusMessage status = decode<ServerStatusMessage>(erin.of_type(SERVER_STATUS)[0]);
  ASSERT_EQ(status.games.size(), 1u);
  EXPECT_EQ(status.games[0].game_id, game + 1);
  EXPECT_EQ(status.games[0].owner_name, "bob");
}

TEST_F(GameRooms, MemberLeavingAndKicks) {
  TestClient& alice = user("alice");
  TestClient& bob = user("bob");
  TestClient& carol = user("carol");
  TestClient& dave = user("dave");
  const int32_t game = create(alice, "Kicks");
  join(bob, game);
  join(carol, game);

  // A member other than the owner leaves: the members hear it (the leaver
  // too), then everybody gets the smaller count.
  mark_all();
  carol.quit_game();
  for (TestClient* member : {&alice, &bob, &carol}) {
    EXPECT_EQ(next_types(*member, 2), (std::vector<int>{QUIT_GAME, GAME_STATUS}));
    expect_quit_notice(only(*member, QUIT_GAME), carol);
  }
  EXPECT_EQ(next_types(dave, 1), (std::vector<int>{GAME_STATUS}));
  for (TestClient* client : {&alice, &bob, &carol, &dave}) expect_status(only(*client, GAME_STATUS), game, 2);
  EXPECT_GE(server.wait_for_line("carol left game.", 5000), 0);

  // Kicks from anyone but the owner, and kicks of unknown users, change nothing.
  mark_all();
  bob.kick(static_cast<uint16_t>(alice.user_id));
  dave.kick(static_cast<uint16_t>(bob.user_id));
  alice.kick(999);
  settle_all();
  for (TestClient* client : {&alice, &bob, &carol, &dave}) {
    EXPECT_EQ(client->of_type(SERVER_PING, from(*client)).size(), client->received_types(from(*client)).size())
        << client->user_name << " got more than its round trips";
  }

  // The owner kicks bob.
  mark_all();
  alice.kick(static_cast<uint16_t>(bob.user_id));
  for (TestClient* member : {&alice, &bob}) {
    EXPECT_EQ(next_types(*member, 2), (std::vector<int>{QUIT_GAME, GAME_STATUS}));
    expect_quit_notice(only(*member, QUIT_GAME), bob);
  }
  for (TestClient* client : {&carol, &dave}) EXPECT_EQ(next_types(*client, 1), (std::vector<int>{GAME_STATUS}));
  for (TestClient* client : {&alice, &bob, &carol, &dave}) expect_status(only(*client, GAME_STATUS), game, 1);

  // An owner that kicks itself closes the game.
  mark_all();
  alice.kick(static_cast<uint16_t>(alice.user_id));
  EXPECT_EQ(next_types(alice, 2), (std::vector<int>{QUIT_GAME, CLOSE_GAME}));
  for (TestClient* client : {&bob, &carol, &dave}) EXPECT_EQ(next_types(*client, 1), (std::vector<int>{CLOSE_GAME}));
}

TEST_F(GameRooms, UsersLeavingTheServerLeaveTheirGameFirst) {
  TestClient& alice = user("alice");
  TestClient& bob = user("bob");
  TestClient& carol = user("carol");
  const int32_t game = create(alice, "Leavers");
  join(bob, game);

  mark_all();
  bob.quit("bye");
  departed(bob);
  EXPECT_EQ(next_types(alice, 3), (std::vector<int>{USER_QUIT, QUIT_GAME, GAME_STATUS}));
  EXPECT_EQ(next_types(carol, 2), (std::vector<int>{USER_QUIT, GAME_STATUS}));
  UserQuitMessage quit = decode<UserQuitMessage>(only(carol, USER_QUIT));
  EXPECT_EQ(quit.user_id, static_cast<uint16_t>(bob.user_id));
  EXPECT_EQ(quit.text, "bye");
  expect_quit_notice(only(alice, QUIT_GAME), bob);
  expect_status(only(carol, GAME_STATUS), game, 1);
  EXPECT_GE(server.wait_for_line("bob left.", 5000), 0);

  // The owner quits the server: its game closes behind the departure notice.
  mark_all();
  alice.quit("gone");
  departed(alice);
  EXPECT_EQ(next_types(carol, 2), (std::vector<int>{USER_QUIT, CLOSE_GAME}));
  EXPECT_EQ(decode<GameIdMessage>(only(carol, CLOSE_GAME)).game_id, game);

  TestClient& dave = user("dave");
  ServerStatusMessage status = decode<ServerStatusMessage>(dave.of_type(SERVER_STATUS)[0]);
  ASSERT_EQ(status.users.size(), 1u);
  EXPECT_EQ(status.users[0].user_name, "carol");
  EXPECT_TRUE(status.games.empty());
}

TEST_F(GameRooms, RequestsFromMembersOfAnotherGame) {
  TestClient& alice = user("alice");
  TestClient& bob = user("bob");
  TestClient& carol = user("carol");
  EXPECT_EQ(create(alice, "First"), 0);
  EXPECT_EQ(create(bob, "Second"), 1);

  // Leaving, joining an unknown game, and joining the own game again do
  // nothing (the first still writes its log line).
  mark_all();
  carol.quit_game();
  carol.join_game(77);
  settle_all();
  EXPECT_EQ(carol.received_types(from(carol)), (std::vector<int>{SERVER_PING}));
  EXPECT_GE(server.wait_for_line("carol left game.", 5000), 0);
  join(carol, 0);
  mark_all();
  carol.join_game(0);
  settle_all();
  EXPECT_TRUE(alice.of_type(JOIN_GAME, from(alice)).empty());
  EXPECT_TRUE(carol.of_type(PLAYER_LIST, from(carol)).empty());

  // Joining another game leaves the current one first.
  mark_all();
  carol.join_game(1);
  EXPECT_EQ(next_types(carol, 5), (std::vector<int>{QUIT_GAME, GAME_STATUS, PLAYER_LIST, JOIN_GAME, GAME_STATUS}));
  EXPECT_EQ(next_types(alice, 3), (std::vector<int>{QUIT_GAME, GAME_STATUS, GAME_STATUS}));
  std::vector<ProtocolMessage> statuses = carol.of_type(GAME_STATUS, from(carol));
  expect_status(statuses[0], 0, 1);
  expect_status(statuses[1], 1, 2);

  // Creating a game while owning one closes the old one first.
  mark_all();
  alice.create_game("Third");
  EXPECT_EQ(next_types(alice, 4), (std::vector<int>{QUIT_GAME, CLOSE_GAME, CREATE_GAME, JOIN_GAME}));
  EXPECT_EQ(decode<GameIdMessage>(only(alice, CLOSE_GAME)).game_id, 0);
  EXPECT_EQ(decode<CreateGameMessage>(only(alice, CREATE_GAME)).game_id, 2);
  EXPECT_EQ(next_types(bob, 2), (std::vector<int>{CLOSE_GAME, CREATE_GAME}));
}

}  // namespace

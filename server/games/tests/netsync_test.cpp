// Game start and the netsync wait, seen from the emulators: real server,
// scripted clients.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "session_checks.h"
#include "test_client.h"

namespace {

// Generous bounds: the suite also runs on a loaded machine under the sanitizer.
constexpr int WAIT_MS = 10000;
// How long to listen for messages that must not come.
constexpr int QUIET_MS = 300;
constexpr const char* CONFIG = "Public=0\n";
// The server logs this when netsync ends; tests count it to show that it appears once.
constexpr const char* NETSYNC_DONE = "Got netsync from every game's player. Starting game.";

using Bytes = std::vector<uint8_t>;

// Returns a copy, because reading a message takes its fields out of it.
ProtocolMessage message_at(const TestClient& client, int index) {
  return client.received()[static_cast<size_t>(index)];
}

// The latency the server measured, from the client's own USER_JOINED.
int32_t measured_latency(const TestClient& client) {
  // Each client also receives USER_JOINED for other users, so only the one with its own name
  // counts. The result is -1 when there is none.
  for (ProtocolMessage joined : client.of_type(USER_JOINED)) {
    if (client.user_name != joined.user_name()) continue;
    UserJoinedMessage notice;
    notice.read(joined);
    return notice.latency_ms;
  }
  return -1;
}

// Each test runs its own server on a free port. A watcher logs in but never joins a game, so the
// tests can check what reaches non-members.
class NetsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    ASSERT_TRUE(server.start_listening(CONFIG, port, WAIT_MS));
    watcher = std::make_unique<TestClient>(port);
    ASSERT_TRUE(watcher->connect_and_login("watcher"));
  }

  // Players are held by unique_ptr, so returned references stay valid as more are added.
  TestClient& log_in(const char* name, int connection_type = 1, int ping_delay_ms = 0) {
    players.push_back(std::make_unique<TestClient>(port));
    EXPECT_TRUE(players.back()->connect_and_login(name, connection_type, ping_delay_ms)) << name;
    return *players.back();
  }

  // Uses the connect_with_frame_delay_one helper, for tests whose expected frame numbers depend on
  // a frame delay of 1.
  TestClient& log_in_with_frame_delay_one(const char* name, int connection_type) {
    std::unique_ptr<TestClient> client = TestClient::connect_with_frame_delay_one(port, name, connection_type);
    EXPECT_NE(client, nullptr) << name;
    // A failed login leaves an unconnected client; the caller checks HasFailure.
    players.push_back(client ? std::move(client) : std::make_unique<TestClient>(port));
    return *players.back();
  }

  void create_game(TestClient& owner) {
    // Marks before sending, so an older CREATE_GAME is not read as this one.
    size_t from = owner.mark();
    owner.create_game("netsync");
    int at = owner.wait_for(CREATE_GAME, WAIT_MS, from);
    ASSERT_GE(at, 0);
    CreateGameMessage created;
    ProtocolMessage copy = message_at(owner, at);
    created.read(copy);
    game_id = created.game_id;
  }

  // Returns once every client has the GAME_STATUS of the join, so later
  // marks start after it.
  void join(TestClient& client, int members) {
    // Every client is marked before the join, so each wait finds this join's GAME_STATUS and not
    // an earlier one.
    std::vector<TestClient*> all = everyone();
    std::vector<size_t> from;
    for (TestClient* each : all) from.push_back(each->mark());
    client.join_game(game_id);
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_GE(wait_status(*all[i], from[i], members), 0) << all[i]->user_name;
    }
  }

  // Waits for the client's next START_GAME after from and reads it.
  StartGameMessage start_notice(TestClient& client, size_t from) {
    // On a timeout the message is returned default-constructed after a failed expectation.
    StartGameMessage start;
    int at = client.wait_for(START_GAME, WAIT_MS, from);
    EXPECT_GE(at, 0) << client.user_name << " got no START_GAME";
    if (at >= 0) {
      ProtocolMessage copy = message_at(client, at);
      start.read(copy);
    }
    return start;
  }

  // Waits for a GAME_STATUS after from and reads it.
  GameStatusMessage status_notice(TestClient& client, size_t from) {
    GameStatusMessage status;
    int at = client.wait_for(GAME_STATUS, WAIT_MS, from);
    EXPECT_GE(at, 0) << client.user_name << " got no GAME_STATUS";
    if (at >= 0) {
      ProtocolMessage copy = message_at(client, at);
      status.read(copy);
    }
    return status;
  }

  std::vector<TestClient*> everyone() {
    std::vector<TestClient*> all{watcher.get()};
    for (auto& player : players) all.push_back(player.get());
    return all;
  }

  // Counts lines that contain the text, not lines equal to it.
  int count_lines(const std::string& text) {
    int count = 0;
    for (const std::string& line : server.lines()) count += line.find(text) != std::string::npos;
    return count;
  }

  ServerProcess server;
  int port = 0;
  int32_t game_id = -1;
  std::unique_ptr<TestClient> watcher;
  std::vector<std::unique_ptr<TestClient>> players;
};

// starter is an index into players; the two vectors hold one entry per member.
struct StartCase {
  std::string name;
  std::vector<int> connection_types;  // one per member, in joining order
  std::vector<int> ping_delays_ms;
  size_t starter;
};

// gtest prints a case by its name in failure output.
void PrintTo(const StartCase& row, std::ostream* out) { *out << row.name; }

class StartCases : public NetsyncTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartCases, NumbersPlayersAndPlaysOnceEveryoneIsReady) {
  const StartCase& row = GetParam();
  static const char* const NAMES[] = {"alice", "bob", "carol"};
  for (size_t i = 0; i < row.connection_types.size(); ++i) {
    log_in(NAMES[i], row.connection_types[i], row.ping_delays_ms[i]);
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(create_game(*players[0]));
  // The owner is member 1, so the i-th joiner makes i + 1 members.
  for (size_t i = 1; i < players.size(); ++i) ASSERT_NO_FATAL_FAILURE(join(*players[i], static_cast<int>(i) + 1));

  std::vector<TestClient*> all = everyone();
  std::vector<size_t> from;
  for (TestClient* client : all) from.push_back(client->mark());
  // Only server lines after this point are searched, so earlier runs cannot satisfy the waits.
  size_t first_line = server.line_count();
  players[row.starter]->start_game();

  const int count = static_cast<int>(players.size());
  for (int i = 0; i < count; ++i) {
    TestClient& player = *players[static_cast<size_t>(i)];
    SCOPED_TRACE(player.user_name);
    // from is offset by one because index 0 of everyone() is the watcher.
    StartGameMessage start = start_notice(player, from[static_cast<size_t>(i) + 1]);
    int32_t latency = measured_latency(player);
    ASSERT_GE(latency, 0);
    int type = row.connection_types[static_cast<size_t>(i)];
    // With latency 25 ms on type 1, 60 * 25 / 1000 + 1 = 2; a type 3 member at 0 ms gets 20 * 0 /
    // 1000 + 1 = 1.
    EXPECT_EQ(start.frame_delay, (60 / type) * latency / 1000 + 1) << "latency " << latency;
    EXPECT_EQ(start.player_number, i + 1);
    EXPECT_EQ(start.players, count);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]->user_name);
    GameStatusMessage status = status_notice(*all[i], from[i]);
    EXPECT_EQ(status.game_id, game_id);
    // 1 is GAME_NETSYNC.
    EXPECT_EQ(status.state, 1);  // netsync
    EXPECT_EQ(status.members, count);
    // The reported maximum stays 2 even for three members; joins are never refused.
    EXPECT_EQ(status.max_players, 2);
  }
  EXPECT_GE(server.wait_for_line(players[row.starter]->user_name + " started game.", WAIT_MS, first_line), 0);

  // Everyone but the last member answers: the game keeps waiting.
  for (size_t i = 0; i + 1 < players.size(); ++i) players[i]->ready();
  // The quiet time is shared among the clients, so the whole wait lasts about QUIET_MS.
  for (TestClient* client : all) client->pump(QUIET_MS / static_cast<int>(all.size()));
  for (size_t i = 0; i < players.size(); ++i) {
    EXPECT_TRUE(players[i]->of_type(READY_TO_PLAY, from[i + 1]).empty()) << players[i]->user_name;
  }
  EXPECT_EQ(count_lines(NETSYNC_DONE), 0);

  players.back()->ready();
  for (size_t i = 0; i < players.size(); ++i) {
    EXPECT_GE(players[i]->wait_for(READY_TO_PLAY, WAIT_MS, from[i + 1]), 0) << players[i]->user_name;
  }
  EXPECT_GE(server.wait_for_line(NETSYNC_DONE, WAIT_MS, first_line), 0);
  for (TestClient* client : all) client->pump(QUIET_MS / static_cast<int>(all.size()));
  EXPECT_EQ(count_lines(NETSYNC_DONE), 1);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]->user_name);
    // Reaching playing sends READY_TO_PLAY but no new status, so the start's netsync status is the
    // only one.
    EXPECT_EQ(all[i]->of_type(GAME_STATUS, from[i]).size(), 1u) << "playing is not announced";
    size_t readies = all[i]->of_type(READY_TO_PLAY, from[i]).size();
    // READY_TO_PLAY goes to members only, so the watcher at index 0 gets none.
    EXPECT_EQ(readies, i == 0 ? 0u : 1u);
  }
}

// A single member finishes netsync as soon as it alone is ready.
INSTANTIATE_TEST_SUITE_P(Netsync, StartCases,
                         ::testing::Values(StartCase{"SingleMember", {1}, {0}, 0},
                                           StartCase{"TwoMembersStartedBySecond", {1, 2}, {0, 0}, 1},
                                           // A ping delay makes a frame delay above 1 likely.
                                           StartCase{"ThreeMembersStartedByThird", {1, 3, 6}, {25, 0, 0}, 2}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// carol joins after the start, gets no START_GAME, yet the game still waits for her ready.
TEST_F(NetsyncTest, LateJoinerHoldsNetsyncUntilItIsReady) {
  TestClient& alice = log_in("alice");
  TestClient& bob = log_in("bob");
  TestClient& carol = log_in("carol");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(create_game(alice));
  ASSERT_NO_FATAL_FAILURE(join(bob, 2));
  std::vector<size_t> from = {alice.mark(), bob.mark(), carol.mark()};
  size_t first_line = server.line_count();
  alice.start_game();
  // The notices are read only to wait until both have arrived.
  start_notice(alice, from[0]);
  start_notice(bob, from[1]);
  alice.ready();
  ASSERT_NO_FATAL_FAILURE(join(carol, 3));
  bob.ready();

  for (TestClient* client : {&alice, &bob, &carol}) client->pump(QUIET_MS / 3);
  for (size_t i = 0; i < players.size(); ++i) {
    EXPECT_TRUE(players[i]->of_type(READY_TO_PLAY, from[i]).empty()) << players[i]->user_name;
  }
  EXPECT_TRUE(carol.of_type(START_GAME, from[2]).empty());
  EXPECT_EQ(count_lines(NETSYNC_DONE), 0);

  carol.ready();
  for (size_t i = 0; i < players.size(); ++i) {
    EXPECT_GE(players[i]->wait_for(READY_TO_PLAY, WAIT_MS, from[i]), 0) << players[i]->user_name;
  }
  EXPECT_GE(server.wait_for_line(NETSYNC_DONE, WAIT_MS, first_line), 0);
}

// Frames 1 to 4 of a LAN player and a type-2 player (due from frame 3). Each
// received batch must be GAME_DATA: the same batches within one run would be
// cache positions, so GAME_DATA after a restart shows the caches were emptied.
void play_first_frames(TestClient& alice, TestClient& bob) {
  // alice is type 1 and due from frame 1; bob is type 2 and due from frame 3, so frames 1 and 2
  // carry zeros in bob's place.
  for (uint8_t n = 1; n <= 4; ++n) {
    Bytes frame = {n, n};
    alice.game_data(frame.data(), 2);
  }
  Bytes bob_frames = {0xB1, 0xB1, 0xB2, 0xB2};
  // Four bytes at type 2 set bob's frame size to 4 / 2 = 2.
  bob.game_data(bob_frames.data(), 4);

  const std::vector<Bytes> alice_expected = {
      {1, 1, 0, 0}, {2, 2, 0, 0}, {3, 3, 0xB1, 0xB1}, {4, 4, 0xB2, 0xB2}};
  for (const Bytes& expected : alice_expected) {
    TestClient::GameBatch batch;
    ASSERT_TRUE(alice.next_batch(batch, WAIT_MS));
    EXPECT_EQ(batch.type, GAME_DATA) << describe(batch);
    EXPECT_EQ(batch.bytes, expected) << describe(batch);
  }
  TestClient::GameBatch batch;
  ASSERT_TRUE(bob.next_batch(batch, WAIT_MS));
  EXPECT_EQ(batch.type, GAME_DATA) << describe(batch);
  // bob's batch is sent only once it holds 2 * 4 = 8 bytes, so he gets frames 3 and 4 together.
  EXPECT_EQ(batch.bytes, (Bytes{3, 3, 0xB1, 0xB1, 4, 4, 0xB2, 0xB2})) << describe(batch);
}

TEST_F(NetsyncTest, RestartDuringPlayStartsOverFromFrameOne) {
  TestClient& alice = log_in_with_frame_delay_one("alice", 1);
  TestClient& bob = log_in_with_frame_delay_one("bob", 2);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(create_game(alice));
  ASSERT_NO_FATAL_FAILURE(join(bob, 2));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "after the restart");
    std::vector<TestClient*> all = everyone();
    std::vector<size_t> from;
    for (TestClient* client : all) from.push_back(client->mark());
    // In run 1 this input arrives before the restart; clearing the input queues on start keeps it
    // out of frame 1.
    if (run == 1) {
      // Frame 5 waits for bob, so this input is still queued at the restart;
      // the new run must not start with it.
      Bytes stale = {0x55, 0x55};
      alice.game_data(stale.data(), 2);
    }
    // A start is accepted while playing, and the game begins again from frame 1.
    alice.start_game();
    StartGameMessage alice_start = start_notice(alice, from[1]);
    StartGameMessage bob_start = start_notice(bob, from[2]);
    EXPECT_EQ(alice_start.player_number, 1);
    EXPECT_EQ(bob_start.player_number, 2);
    // The expected due frames and batches in play_first_frames hold only for a frame delay of 1.
    ASSERT_EQ(bob_start.frame_delay, 1) << "the ping test measured a latency too high for this test";
    for (size_t i = 0; i < all.size(); ++i) {
      GameStatusMessage status = status_notice(*all[i], from[i]);
      EXPECT_EQ(status.state, 1) << all[i]->user_name;
    }
    alice.ready();
    bob.ready();
    ASSERT_GE(alice.wait_for(READY_TO_PLAY, WAIT_MS, from[1]), 0);
    ASSERT_GE(bob.wait_for(READY_TO_PLAY, WAIT_MS, from[2]), 0);
    ASSERT_NO_FATAL_FAILURE(play_first_frames(alice, bob));
  }
}

}  // namespace

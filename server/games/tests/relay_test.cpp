// The lockstep relay seen from the emulators: real server, scripted clients.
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

using Bytes = std::vector<uint8_t>;

// One request of a player: GAME_DATA with bytes, GAME_CACHE with a position,
// or a GAME_DATA whose length field claims more bytes than follow.
struct Send {
  enum Kind { DATA, CACHE, BROKEN } kind = DATA;
  Bytes bytes;
  uint8_t position = 0;
};
Send data(Bytes bytes) { return {Send::DATA, std::move(bytes), 0}; }
Send cached(uint8_t position) { return {Send::CACHE, {}, position}; }
Send broken(Bytes bytes) { return {Send::BROKEN, std::move(bytes), 0}; }

// One message a player must receive: GAME_DATA (position -1) or GAME_CACHE
// with that position; bytes are what it stands for in either case.
struct Expected {
  int position;
  Bytes bytes;
};
Expected got_data(Bytes bytes) { return {-1, std::move(bytes)}; }
Expected got_cache(int position, Bytes bytes) { return {position, std::move(bytes)}; }

void send_request(TestClient& client, const Send& send) {
  switch (send.kind) {
    case Send::DATA:
      client.game_data(send.bytes.data(), static_cast<uint16_t>(send.bytes.size()));
      break;
    case Send::CACHE:
      client.game_cache(send.position);
      break;
    case Send::BROKEN: {
      ProtocolMessage message;
      message.type = GAME_DATA;
      message.append_u16(static_cast<uint16_t>(send.bytes.size() + 2));
      message.append_bytes(send.bytes.data(), static_cast<int>(send.bytes.size()));
      client.send(message);
      break;
    }
  }
}

// A server with logged-in players, the first owning a game the others joined,
// plus a lobby user outside the game that watches the broadcasts.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    ASSERT_TRUE(server.start_listening(CONFIG, port, WAIT_MS));
    watcher = std::make_unique<TestClient>(port);
    ASSERT_TRUE(watcher->connect_and_login("watcher"));
  }

  // Every player has frame_delay 1, so it is due from frame connection_type
  // * 2 - 1 on.
  void seat_players(const std::vector<int>& connection_types) {
    static const char* const NAMES[] = {"alice", "bob", "carol", "dave"};
    for (size_t i = 0; i < connection_types.size(); ++i) {
      players.push_back(TestClient::connect_with_frame_delay_one(port, NAMES[i], connection_types[i]));
      ASSERT_NE(players.back(), nullptr) << NAMES[i];
    }
    TestClient& owner = *players[0];
    size_t from = owner.mark();
    owner.create_game("relay");
    int at = owner.wait_for(CREATE_GAME, WAIT_MS, from);
    ASSERT_GE(at, 0);
    CreateGameMessage created;
    ProtocolMessage copy = owner.received()[static_cast<size_t>(at)];
    created.read(copy);
    game_id = created.game_id;
    for (size_t i = 1; i < players.size(); ++i) {
      from = players[i]->mark();
      players[i]->join_game(game_id);
      ASSERT_GE(wait_status(*players[i], from, static_cast<int>(i) + 1), 0);
    }
  }

  // START_GAME from the owner, then every member ready; returns once every
  // member has READY_TO_PLAY and the watcher has the GAME_STATUS of the
  // start (the joins' come before it), so later marks start after them.
  void start_and_ready(TestClient& starter) {
    std::vector<size_t> from;
    for (auto& player : players) from.push_back(player->mark());
    size_t watcher_from = watcher->mark();
    starter.start_game();
    ASSERT_GE(wait_status(*watcher, watcher_from, static_cast<int>(players.size()), 1), 0);
    for (size_t i = 0; i < players.size(); ++i) {
      int at = players[i]->wait_for(START_GAME, WAIT_MS, from[i]);
      ASSERT_GE(at, 0);
      StartGameMessage start;
      ProtocolMessage copy = players[i]->received()[static_cast<size_t>(at)];
      start.read(copy);
      ASSERT_EQ(start.frame_delay, 1) << "the ping test measured a latency too high for this test";
    }
    for (auto& player : players) player->ready();
    for (size_t i = 0; i < players.size(); ++i) {
      ASSERT_GE(players[i]->wait_for(READY_TO_PLAY, WAIT_MS, from[i]), 0);
    }
  }

  void expect_batches(TestClient& client, const std::vector<Expected>& expected) {
    SCOPED_TRACE(client.user_name);
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      TestClient::GameBatch batch;
      ASSERT_TRUE(client.next_batch(batch, WAIT_MS));
      EXPECT_EQ(batch.type, expected[i].position < 0 ? GAME_DATA : GAME_CACHE) << describe(batch);
      EXPECT_EQ(batch.position, expected[i].position) << describe(batch);
      EXPECT_TRUE(batch.resolved);
      EXPECT_EQ(batch.bytes, expected[i].bytes) << describe(batch);
    }
  }

  void expect_no_more_batches(TestClient& client) {
    client.pump(QUIET_MS);
    TestClient::GameBatch batch;
    EXPECT_FALSE(client.next_batch(batch, 0)) << client.user_name << " got " << describe(batch);
  }

  ServerProcess server;
  int port = 0;
  int32_t game_id = -1;
  std::unique_ptr<TestClient> watcher;
  std::vector<std::unique_ptr<TestClient>> players;
};

struct RelayCase {
  std::string name;
  std::vector<int> connection_types;  // one per member, in member order
  std::vector<size_t> droppers;       // members that send DROP_GAME once play begins
  std::vector<std::vector<Send>> sends;
  std::vector<std::vector<Expected>> expected;
};

void PrintTo(const RelayCase& row, std::ostream* out) { *out << row.name; }

// Two LAN players with 2-byte frames: both receive the same messages.
RelayCase lan_pair(std::string name, std::vector<Send> first, std::vector<Send> second,
                   std::vector<Expected> expected) {
  return {std::move(name), {1, 1}, {}, {std::move(first), std::move(second)}, {expected, expected}};
}

class RelayCases : public RelayTest, public ::testing::WithParamInterface<RelayCase> {};

// Every member's requests go out at once: the relay's result depends only on
// what each player queued, not on how the datagrams interleave.
TEST_P(RelayCases, CombinesQueuedFrames) {
  const RelayCase& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(seat_players(row.connection_types));
  ASSERT_NO_FATAL_FAILURE(start_and_ready(*players[0]));
  for (size_t dropper : row.droppers) players[dropper]->drop_game();
  for (size_t i = 0; i < players.size(); ++i) {
    for (const Send& send : row.sends[i]) send_request(*players[i], send);
  }
  for (size_t i = 0; i < players.size(); ++i) expect_batches(*players[i], row.expected[i]);
  for (auto& player : players) expect_no_more_batches(*player);
}

const Bytes OVERSIZED_FRAME(1026, 0x77);

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayCases,
    ::testing::Values(
        lan_pair("DistinctFramesInMemberOrder", {data({1, 2}), data({3, 4}), data({5, 6})},
                 {data({9, 8}), data({7, 6}), data({5, 4})},
                 {got_data({1, 2, 9, 8}), got_data({3, 4, 7, 6}), got_data({5, 6, 5, 4})}),
        lan_pair("RepeatedBatchGoesOutAsCachePosition",
                 {data({1, 1}), data({2, 2}), data({1, 1}), data({2, 2}), data({3, 3}), data({1, 1})},
                 {data({0, 0}), data({0, 0}), data({0, 0}), data({0, 0}), data({0, 0}), data({0, 0})},
                 {got_data({1, 1, 0, 0}), got_data({2, 2, 0, 0}), got_cache(0, {1, 1, 0, 0}),
                  got_cache(1, {2, 2, 0, 0}), got_data({3, 3, 0, 0}), got_cache(0, {1, 1, 0, 0})}),
        lan_pair("ClientCachePositionRepeatsEarlierPayload", {data({1, 2}), data({3, 4}), cached(0), cached(1)},
                 {data({5, 6}), data({7, 8}), data({9, 9}), data({8, 8})},
                 {got_data({1, 2, 5, 6}), got_data({3, 4, 7, 8}), got_data({1, 2, 9, 9}), got_data({3, 4, 8, 8})}),
        lan_pair("ClientCachePositionBeyondCacheAddsNothing", {data({1, 2}), cached(5), cached(1), data({3, 4})},
                 {data({5, 6}), data({7, 8}), data({9, 9})}, {got_data({1, 2, 5, 6}), got_data({3, 4, 7, 8})}),
        lan_pair("EmptyPayloadAndItsCachePositionAddNothing", {data({1, 2}), data({}), cached(1), data({3, 4})},
                 {data({5, 6}), data({7, 8}), data({9, 9})}, {got_data({1, 2, 5, 6}), got_data({3, 4, 7, 8})}),
        lan_pair("SeveralFramesInOnePayloadAreSplit", {data({1, 2}), data({3, 4, 5, 6})},
                 {data({7, 7}), data({8, 8}), data({9, 9})},
                 {got_data({1, 2, 7, 7}), got_data({3, 4, 8, 8}), got_data({5, 6, 9, 9})}),
        lan_pair("LengthBeyondPayloadIsDroppedWhole", {broken({9, 9}), data({1, 2}), data({3, 4})},
                 {data({5, 6}), data({7, 8})}, {got_data({1, 2, 5, 6}), got_data({3, 4, 7, 8})}),
        lan_pair("OversizedFirstFrameIsRefused", {data(OVERSIZED_FRAME), data({1, 2})}, {data({5, 6})},
                 {got_data({1, 2, 5, 6})}),
        lan_pair("EmptyFirstPayloadHoldsTheGame", {data({}), data({1, 2})}, {data({5, 6}), data({7, 8})}, {}),
        // due_frame = 2 * (1 + 1) - 1 = 3: frames 1 and 2 carry zeros for the
        // second player, which then gets frames 3+4 and 5+6 in two messages.
        RelayCase{"SecondPlayerOfTypeTwoBatchesTwoFrames",
                  {1, 2},
                  {},
                  {{data({0x11, 0x11}), data({0x22, 0x22}), data({0x33, 0x33}), data({0x44, 0x44}), data({0x55, 0x55}),
                    data({0x66, 0x66})},
                   {data({0xA1, 0xA2, 0xB1, 0xB2}), data({0xC1, 0xC2, 0xD1, 0xD2})}},
                  {{got_data({0x11, 0x11, 0, 0}), got_data({0x22, 0x22, 0, 0}), got_data({0x33, 0x33, 0xA1, 0xA2}),
                    got_data({0x44, 0x44, 0xB1, 0xB2}), got_data({0x55, 0x55, 0xC1, 0xC2}),
                    got_data({0x66, 0x66, 0xD1, 0xD2})},
                   {got_data({0x33, 0x33, 0xA1, 0xA2, 0x44, 0x44, 0xB1, 0xB2}),
                    got_data({0x55, 0x55, 0xC1, 0xC2, 0x66, 0x66, 0xD1, 0xD2})}}},
        RelayCase{"FirstPlayerOfTypeTwoEntersAtFrameThree",
                  {2, 1},
                  {},
                  {{data({0xA1, 0xA1, 0xA2, 0xA2})}, {data({1, 1}), data({2, 2}), data({3, 3}), data({4, 4})}},
                  {{got_data({0xA1, 0xA1, 3, 3, 0xA2, 0xA2, 4, 4})},
                   {got_data({0, 0, 1, 1}), got_data({0, 0, 2, 2}), got_data({0xA1, 0xA1, 3, 3}),
                    got_data({0xA2, 0xA2, 4, 4})}}},
        // A first payload of 6 bytes from type 3 is three 2-byte frames; the
        // player is due from frame 3 * 2 - 1 = 5 on.
        RelayCase{"TypeThreeFrameSizeIsPayloadOverType",
                  {3, 1},
                  {},
                  {{data({0xA1, 0xA1, 0xA2, 0xA2, 0xA3, 0xA3})},
                   {data({1, 1}), data({2, 2}), data({3, 3}), data({4, 4}), data({5, 5}), data({6, 6}), data({7, 7})}},
                  {{got_data({0xA1, 0xA1, 5, 5, 0xA2, 0xA2, 6, 6, 0xA3, 0xA3, 7, 7})},
                   {got_data({0, 0, 1, 1}), got_data({0, 0, 2, 2}), got_data({0, 0, 3, 3}), got_data({0, 0, 4, 4}),
                    got_data({0xA1, 0xA1, 5, 5}), got_data({0xA2, 0xA2, 6, 6}), got_data({0xA3, 0xA3, 7, 7})}}},
        RelayCase{"DroppedMiddleMemberLeavesZerosAndCounts",
                  {1, 1, 1},
                  {1},
                  {{data({1, 1}), data({2, 2})}, {}, {data({3, 3}), data({4, 4})}},
                  {{got_data({1, 1, 0, 0, 3, 3}), got_data({2, 2, 0, 0, 4, 4})},
                   {},
                   {got_data({1, 1, 0, 0, 3, 3}), got_data({2, 2, 0, 0, 4, 4})}}},
        RelayCase{"DroppedOwnerLeavesZerosAtTheFront",
                  {1, 1},
                  {0},
                  {{}, {data({5, 6}), data({7, 8})}},
                  {{}, {got_data({0, 0, 5, 6}), got_data({0, 0, 7, 8})}}}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

// Lockstep, one frame per message: batch n is {n low, n high, 0xEE, 0xEE}.
Bytes batch_bytes(int n) { return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xEE, 0xEE}; }

TEST_F(RelayTest, CacheHoldsTheLast256BatchesAndShiftsPositions) {
  ASSERT_NO_FATAL_FAILURE(seat_players({1, 1}));
  ASSERT_NO_FATAL_FAILURE(start_and_ready(*players[0]));
  struct Step {
    int batch;
    int position;  // -1: sent as GAME_DATA
  };
  std::vector<Step> script;
  for (int n = 1; n <= 256; ++n) script.push_back({n, -1});
  const std::vector<Step> tail = {
      {1, 0},      // the oldest of 256 is still held
      {256, 255},  // and the newest sits at the last position
      {257, -1},   // a 257th distinct batch drops batch 1
      {2, 0},      // so every position moved down by one
      {257, 255},
      {1, -1},  // batch 1 is new again and drops batch 2
      {3, 0},
      {1, 255},
  };
  script.insert(script.end(), tail.begin(), tail.end());

  for (size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1) + ", batch " + std::to_string(script[i].batch));
    Bytes bytes = batch_bytes(script[i].batch);
    players[0]->game_data(bytes.data(), 2);
    players[1]->game_data(bytes.data() + 2, 2);
    for (auto& player : players) {
      ASSERT_NO_FATAL_FAILURE(expect_batches(*player, {{script[i].position, bytes}}));
    }
  }
}

TEST_F(RelayTest, DroppedPlayerGetsZerosAndGameWaitsWhenNoOnePlays) {
  ASSERT_NO_FATAL_FAILURE(seat_players({1, 1}));
  ASSERT_NO_FATAL_FAILURE(start_and_ready(*players[0]));
  TestClient& alice = *players[0];
  TestClient& bob = *players[1];
  size_t watcher_from = watcher->mark();
  alice.game_data(Bytes{1, 2}.data(), 2);
  bob.game_data(Bytes{3, 4}.data(), 2);
  for (auto& player : players) ASSERT_NO_FATAL_FAILURE(expect_batches(*player, {got_data({1, 2, 3, 4})}));

  std::vector<size_t> from = {alice.mark(), bob.mark()};
  bob.drop_game();
  for (size_t i = 0; i < players.size(); ++i) {
    SCOPED_TRACE(players[i]->user_name);
    int at = players[i]->wait_for(DROP_GAME, WAIT_MS, from[i]);
    ASSERT_GE(at, 0);
    ProtocolMessage notice = players[i]->received()[static_cast<size_t>(at)];
    EXPECT_STREQ(notice.user_name(), "bob");
    DropGameMessage drop;
    drop.read(notice);
    EXPECT_EQ(drop.player_number, 2);
  }

  alice.game_data(Bytes{5, 6}.data(), 2);
  alice.game_data(Bytes{7, 8}.data(), 2);
  ASSERT_NO_FATAL_FAILURE(expect_batches(alice, {got_data({5, 6, 0, 0}), got_data({7, 8, 0, 0})}));
  expect_no_more_batches(bob);
  watcher->pump(QUIET_MS);
  EXPECT_TRUE(watcher->of_type(DROP_GAME, watcher_from).empty());
  EXPECT_TRUE(watcher->of_type(GAME_STATUS, watcher_from).empty()) << "alice still plays";

  from = {alice.mark(), bob.mark(), watcher->mark()};
  alice.drop_game();
  TestClient* everyone[] = {&alice, &bob, watcher.get()};
  for (size_t i = 0; i < 3; ++i) {
    TestClient* client = everyone[i];
    SCOPED_TRACE(client->user_name);
    int at = client->wait_for(GAME_STATUS, WAIT_MS, from[i]);
    ASSERT_GE(at, 0);
    ProtocolMessage copy = client->received()[static_cast<size_t>(at)];
    GameStatusMessage status;
    status.read(copy);
    EXPECT_EQ(status.game_id, game_id);
    EXPECT_EQ(status.state, 0);  // waiting
    EXPECT_EQ(status.members, 2);
    EXPECT_EQ(status.max_players, 2);
  }
  for (size_t i = 0; i < players.size(); ++i) {
    auto drops = players[i]->of_type(DROP_GAME, from[i]);
    ASSERT_EQ(drops.size(), 1u);
    DropGameMessage drop;
    drop.read(drops[0]);
    EXPECT_EQ(drop.player_number, 1);
  }
}

}  // namespace

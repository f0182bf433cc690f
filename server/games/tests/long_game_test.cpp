// A long game through the real server: more frames than the channel's 16-bit
// serials can number, played in lockstep by two emulators.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "server_process.h"
#include "test_client.h"

namespace {

// Generous bounds: the suite also runs on a loaded machine under the sanitizer.
constexpr int WAIT_MS = 10000;
// Past 65536 records in both directions of both channels.
constexpr int FRAMES = 70500;

using Bytes = std::vector<uint8_t>;

// Inputs change every frame, so no batch repeats within the cache's 256
// entries and every frame takes the full path through the relay.
Bytes first_input(int frame) { return {static_cast<uint8_t>(frame), static_cast<uint8_t>(frame >> 8)}; }
Bytes second_input(int frame) { return {static_cast<uint8_t>(frame * 31 + 7), static_cast<uint8_t>(frame >> 16)}; }

TEST(LongGame, LockstepFramesArriveInOrderAcrossTheSerialWrap) {
  ServerProcess server;
  int port = free_port();
  ASSERT_TRUE(server.start_listening("Public=0\n", port, WAIT_MS));
  std::unique_ptr<TestClient> first = TestClient::connect_with_frame_delay_one(port, "alice");
  std::unique_ptr<TestClient> second = TestClient::connect_with_frame_delay_one(port, "bob");
  ASSERT_TRUE(first && second);
  TestClient& alice = *first;
  TestClient& bob = *second;

  alice.create_game("marathon");
  int at = alice.wait_for(CREATE_GAME, WAIT_MS);
  ASSERT_GE(at, 0);
  ProtocolMessage copy = alice.received()[static_cast<size_t>(at)];
  CreateGameMessage created;
  created.read(copy);
  size_t bob_from = bob.mark();
  bob.join_game(created.game_id);
  ASSERT_GE(bob.wait_for(PLAYER_LIST, WAIT_MS, bob_from), 0);
  alice.start_game();
  for (TestClient* player : {&alice, &bob}) {
    int start = player->wait_for(START_GAME, WAIT_MS);
    ASSERT_GE(start, 0);
    StartGameMessage notice;
    copy = player->received()[static_cast<size_t>(start)];
    notice.read(copy);
    ASSERT_EQ(notice.frame_delay, 1) << "the ping test measured a latency too high for lockstep";
    player->ready();
  }
  ASSERT_GE(alice.wait_for(READY_TO_PLAY, WAIT_MS), 0);
  ASSERT_GE(bob.wait_for(READY_TO_PLAY, WAIT_MS), 0);

  auto began = std::chrono::steady_clock::now();
  TestClient::GameBatch batch;
  for (int frame = 1; frame <= FRAMES; ++frame) {
    Bytes first = first_input(frame);
    Bytes second = second_input(frame);
    alice.game_data(first.data(), 2);
    bob.game_data(second.data(), 2);
    Bytes combined = first;
    combined.insert(combined.end(), second.begin(), second.end());
    for (TestClient* player : {&alice, &bob}) {
      if (!player->next_batch(batch, WAIT_MS)) {
        FAIL() << player->user_name << " got no combined frame " << frame;
      }
      if (batch.bytes != combined) {
        FAIL() << player->user_name << " got a wrong combined frame " << frame;
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("[ figures  ] %d lockstep frames in %.2f s, %.0f frames/s\n", FRAMES, seconds, FRAMES / seconds);

  // Every message took a serial: both directions went round the 16 bits.
  EXPECT_GT(alice.received().size(), 65536u);
  EXPECT_GT(bob.received().size(), 65536u);
  for (TestClient* player : {&alice, &bob}) {
    player->pump(200);
    EXPECT_FALSE(player->next_batch(batch, 0)) << player->user_name;
  }
}

}  // namespace

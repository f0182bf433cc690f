// Netsync and play timers, driven in process with a fake clock. The server's
// clients talk to TestClients in the same process over 127.0.0.1; a
// member's resends are read raw from its TestClient's socket so the records
// of each datagram can be counted.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "clock.h"
#include "game.h"
#include "log.h"
#include "test_client.h"
#include "udp_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Eight seconds before the tick wraps: every timer here runs across the wrap.
constexpr uint32_t START_TICK = 0xFFFFE000u;

uint32_t fake_now = 0;
uint32_t fake_tick() { return fake_now; }

std::vector<std::string>& logged() {
  static std::vector<std::string> texts;
  return texts;
}

// Keeps the text of each line, without the time stamp and the line end.
void capture_line(const char* line, size_t length) {
  std::string text(line, length);
  size_t start = text.find("> ");
  start = start == std::string::npos ? 0 : start + 2;
  size_t end = text.find_last_not_of("\r\n");
  logged().push_back(end == std::string::npos || end < start ? "" : text.substr(start, end + 1 - start));
}

int count_logged(const std::string& text) {
  int count = 0;
  for (const std::string& line : logged()) count += line == text;
  return count;
}

int count_logged_containing(const std::string& part) {
  int count = 0;
  for (const std::string& line : logged()) count += line.find(part) != std::string::npos;
  return count;
}

uint16_t read_u16(const Bytes& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Every datagram waiting on the socket, as sent.
std::vector<Bytes> take_datagrams(TestClient& remote) {
  std::vector<Bytes> datagrams;
  Bytes buffer(DATAGRAM_BUFFER_SIZE);
  for (;;) {
    ssize_t got = recv(remote.channel.handle, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) return datagrams;
    datagrams.emplace_back(buffer.begin(), buffer.begin() + got);
  }
}

// One datagram holding the client's newest frame_delay + 4 records, newest
// first. Returns the message types of the records.
std::vector<int> expect_resend(TestClient& remote, const Client& client) {
  std::vector<int> types;
  int depth = client.frame_delay + RESEND_EXTRA;
  EXPECT_GT(client.channel->history_count(), depth) << "too few records sent to tell a resend from the history";
  std::vector<Bytes> datagrams = take_datagrams(remote);
  EXPECT_EQ(datagrams.size(), 1u);
  if (datagrams.empty() || datagrams[0].empty()) return types;
  const Bytes& datagram = datagrams[0];
  EXPECT_EQ(datagram[0], depth);
  uint16_t serial = static_cast<uint16_t>(client.channel->next_send_serial - 1);
  size_t at = 1;
  for (int i = 0; i < datagram[0] && at + 4 <= datagram.size(); ++i) {
    EXPECT_EQ(read_u16(datagram, at), serial) << "record " << i;
    size_t length = read_u16(datagram, at + 2);
    if (length > 0 && at + 4 < datagram.size()) types.push_back(datagram[at + 4]);
    at += 4 + length;
    --serial;
  }
  EXPECT_EQ(at, datagram.size());
  return types;
}

class GameTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = START_TICK;
    set_tick_source(fake_tick);
    logged().clear();
    set_log_sink(capture_line);
    install_game_hooks();
    alice = &add_user("alice", 2, alice_remote);
    bob = &add_user("bob", 1, bob_remote);
  }

  void TearDown() override {
    game_list().clear();
    client_list().clear();
    set_log_sink(nullptr);
    set_tick_source(nullptr);
  }

  // One main-loop pass without the main port.
  void pass() {
    wait_for_sockets(0, 50);
    client_list().process_all();
    while (game_list().tick_all_games()) {
    }
  }

  // A user past the ping test whose channel talks to remote.
  Client& add_user(const char* name, int32_t frame_delay, TestClient& remote) {
    Client* client = new Client;
    client_list().append(client);
    snprintf(client->user_name, sizeof client->user_name, "%s", name);
    client->connection_type = 1;
    client->frame_delay = frame_delay;
    client->set_idle();
    remote.user_name = name;
    remote.attach(client->port());
    remote.keepalive();
    pass();  // the client takes its peer from the first message
    EXPECT_TRUE(client->peer_known) << name;
    // Some lobby traffic, so a resend is cut by its depth, not by the history.
    for (int i = 0; i < 10; ++i) {
      ProtocolMessage info;
      ServerInfoMessage{"welcome"}.write(info);
      client->send_to(info);
    }
    return *client;
  }

  // alice owns a game bob joined; alice starts it.
  void start_game() {
    alice_remote.create_game("timers");
    pass();
    ASSERT_EQ(game_list().count(), 1);
    game = game_list().entries()[0];
    bob_remote.join_game(game->id);
    pass();
    alice_remote.start_game();
    pass();
    ASSERT_EQ(game->state, GAME_NETSYNC);
    ASSERT_EQ(game->members.size(), 2u);
  }

  void start_and_play() {
    ASSERT_NO_FATAL_FAILURE(start_game());
    alice_remote.ready();
    bob_remote.ready();
    pass();
    ASSERT_EQ(game->state, GAME_PLAYING);
  }

  // A pass in which bob sends something, so only alice's timer runs.
  void pass_with_bob_talking() {
    bob_remote.keepalive();
    pass();
  }

  TestClient alice_remote{0};
  TestClient bob_remote{0};
  Client* alice = nullptr;
  Client* bob = nullptr;
  Game* game = nullptr;
};

TEST_F(GameTimers, NetsyncRemindsTheSilentMemberEveryTenSecondsThenSetsItIdle) {
  ASSERT_NO_FATAL_FAILURE(start_game());
  uint32_t noted_at = fake_now;
  fake_now += 5000;
  bob_remote.ready();  // bob answers in time and is never reminded
  pass();
  take_datagrams(alice_remote);

  for (int i = 0; i < NETSYNC_TIMEOUT_LIMIT; ++i) {
    SCOPED_TRACE("timeout " + std::to_string(i));
    fake_now = noted_at + NETSYNC_TIMEOUT_MS;
    pass();
    EXPECT_EQ(count_logged_containing("netsync timeout #"), i) << "10 s exactly is not more than 10 s";
    EXPECT_TRUE(take_datagrams(alice_remote).empty());

    fake_now = noted_at + NETSYNC_TIMEOUT_MS + 1;
    noted_at = fake_now;
    pass();
    EXPECT_EQ(count_logged("alice client netsync timeout #" + std::to_string(i)), 1);
    EXPECT_EQ(count_logged_containing("netsync timeout #"), i + 1);
    std::vector<int> types = expect_resend(alice_remote, *alice);
    if (i == 0) {
      EXPECT_NE(std::find(types.begin(), types.end(), START_GAME), types.end()) << "START_GAME is repeated";
    }
    EXPECT_EQ(alice->state, i + 1 < NETSYNC_TIMEOUT_LIMIT ? CLIENT_PLAYING : CLIENT_IDLE);
    EXPECT_EQ(count_logged("alice client got too many netsync timeouts. leaving game"),
              i + 1 < NETSYNC_TIMEOUT_LIMIT ? 0 : 1);
  }

  // The idle member stays in the game and still holds netsync; nothing more
  // is logged or resent for it.
  for (int i = 0; i < 3; ++i) {
    fake_now += NETSYNC_TIMEOUT_MS + 1;
    pass();
  }
  EXPECT_EQ(count_logged_containing("netsync timeout #"), NETSYNC_TIMEOUT_LIMIT);
  EXPECT_EQ(count_logged_containing("too many netsync timeouts"), 1);
  EXPECT_EQ(count_logged_containing("bob client"), 0);
  EXPECT_TRUE(take_datagrams(alice_remote).empty());
  EXPECT_EQ(game->state, GAME_NETSYNC);
  EXPECT_EQ(alice->game, game);
}

TEST_F(GameTimers, PlayTimeoutsResendThenSetIdleAndTheLastOneEndsPlay) {
  ASSERT_NO_FATAL_FAILURE(start_and_play());
  take_datagrams(alice_remote);
  bob_remote.pump(20);  // everything sent so far is already queued in process
  size_t bob_from = bob_remote.mark();

  for (int i = 0; i < PLAY_TIMEOUT_LIMIT; ++i) {
    SCOPED_TRACE("alice timeout " + std::to_string(i));
    fake_now = alice->last_receive_at + PLAY_TIMEOUT_MS;
    pass_with_bob_talking();
    EXPECT_EQ(count_logged_containing("client timeout #"), i) << "2 s exactly is not more than 2 s";

    fake_now += 1;
    pass_with_bob_talking();
    EXPECT_EQ(count_logged("alice client timeout #" + std::to_string(i)), 1);
    expect_resend(alice_remote, *alice);
    EXPECT_EQ(alice->last_receive_at, fake_now);
    EXPECT_EQ(alice->state, i + 1 < PLAY_TIMEOUT_LIMIT ? CLIENT_PLAYING : CLIENT_IDLE);
  }
  EXPECT_EQ(count_logged("alice client got too many timeouts. leaving game"), 1);
  EXPECT_EQ(game->state, GAME_PLAYING) << "bob still plays";
  EXPECT_EQ(alice->game, game);
  bob_remote.pump(20);
  EXPECT_TRUE(bob_remote.of_type(GAME_STATUS, bob_from).empty());
  for (int i = 0; i < PLAY_TIMEOUT_LIMIT; ++i) {
    SCOPED_TRACE("bob timeout " + std::to_string(i));
    fake_now = bob->last_receive_at + PLAY_TIMEOUT_MS + 1;
    pass();
    EXPECT_EQ(count_logged("bob client timeout #" + std::to_string(i)), 1);
    if (i + 1 < PLAY_TIMEOUT_LIMIT) {
      EXPECT_EQ(game->state, GAME_PLAYING);
    }
  }
  EXPECT_EQ(count_logged("bob client got too many timeouts. leaving game"), 1);
  EXPECT_EQ(bob->state, CLIENT_IDLE);
  EXPECT_EQ(game->state, GAME_WAITING);
  int at = bob_remote.wait_for(GAME_STATUS, 5000, bob_from);
  ASSERT_GE(at, 0);
  ProtocolMessage copy = bob_remote.received()[static_cast<size_t>(at)];
  GameStatusMessage status;
  status.read(copy);
  EXPECT_EQ(status.game_id, game->id);
  EXPECT_EQ(status.state, GAME_WAITING);
  EXPECT_EQ(status.members, 2);
  EXPECT_EQ(count_logged_containing("alice client timeout #"), PLAY_TIMEOUT_LIMIT) << "an idle member has no play timer";
}

TEST_F(GameTimers, AnyMessageRestartsThePlayWaitButOnlyGameDataResetsTheCount) {
  ASSERT_NO_FATAL_FAILURE(start_and_play());
  fake_now += PLAY_TIMEOUT_MS + 1;
  pass_with_bob_talking();
  EXPECT_EQ(count_logged("alice client timeout #0"), 1);

  fake_now += 1000;
  alice_remote.keepalive();
  pass_with_bob_talking();
  fake_now += PLAY_TIMEOUT_MS;
  pass_with_bob_talking();
  EXPECT_EQ(count_logged_containing("client timeout #"), 1) << "the keepalive restarted the wait";
  fake_now += 1;
  pass_with_bob_talking();
  EXPECT_EQ(count_logged("alice client timeout #1"), 1) << "a keepalive does not reset the count";

  Bytes frame = {1, 2};
  alice_remote.game_data(frame.data(), 2);
  pass_with_bob_talking();
  EXPECT_EQ(alice->play_timeouts, 0);
  fake_now += PLAY_TIMEOUT_MS + 1;
  pass_with_bob_talking();
  EXPECT_EQ(count_logged("alice client timeout #0"), 2);
  EXPECT_EQ(alice->state, CLIENT_PLAYING);
  EXPECT_EQ(count_logged_containing("too many timeouts"), 0);
}

}  // namespace

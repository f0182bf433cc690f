// Malformed, truncated and junk input on client ports must leave the server
// running and the other users undisturbed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "server_process.h"
#include "session_checks.h"
#include "test_client.h"
#include "udp_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encoded(const ProtocolMessage& message) {
  Bytes bytes(MAX_RECORD_SIZE);
  bytes.resize(static_cast<size_t>(message.encode(bytes.data(), MAX_RECORD_SIZE)));
  return bytes;
}

// A well-formed request of the type; types without a payload of their own
// get a stand-in one, so that cutting it still leaves something to read.
Bytes well_formed(uint8_t type) {
  ProtocolMessage message;
  message.set_user_name("junk sender");
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  switch (type) {
    case USER_QUIT:
      UserQuitMessage{7, "bye"}.write(message);
      break;
    case USER_LOGIN:
      UserLoginMessage{"JunkEmu", 3}.write(message);
      break;
    case GLOBAL_CHAT:
    case GAME_CHAT:
      write_chat(message, static_cast<MessageType>(type), "chat text");
      break;
    case CREATE_GAME:
      CreateGameMessage{"junk game", "JunkEmu", 5}.write(message);
      break;
    case JOIN_GAME:
      JoinGameMessage{12345, "someone", 40, 3, 2}.write(message);
      break;
    case KICK_PLAYER:
      UserIdMessage{2}.write(message, KICK_PLAYER);
      break;
    case GAME_DATA:
      write_game_data(message, data, sizeof data);
      break;
    case GAME_CACHE:
      CachePositionMessage{3}.write(message);
      break;
    default:
      message.type = type;
      message.append_u32(0xFFFFFFFFu);
      message.append_u16(0xFFFF);
      message.append_string("tail");
      break;
  }
  return encoded(message);
}

std::vector<Bytes> malformed_records(uint8_t type) {
  std::vector<Bytes> records = {
      {},                                        // nothing at all
      {type},                                    // a 1-byte record: no header end, no payload
      {type, 0},                                 // empty payload
      {type, 0, 0xFF, 0xFF, 1, 2},               // a length field far beyond the bytes present
      {type, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},   // huge counts and ids
      {type, 'a', 'b', 0, 0x00, 0x80, 0, 0x80},  // negative ids
  };
  Bytes unterminated_name = {type};
  unterminated_name.insert(unterminated_name.end(), 40, 'N');
  records.push_back(unterminated_name);
  Bytes unterminated_text = {type, 0};
  unterminated_text.insert(unterminated_text.end(), 300, 'x');
  records.push_back(unterminated_text);
  Bytes whole = well_formed(type);
  for (size_t cut = 1; cut < whole.size(); ++cut) records.emplace_back(whole.begin(), whole.begin() + cut);
  Bytes large = {type};
  large.insert(large.end(), 30000, 0xFF);  // no NUL anywhere
  records.push_back(large);
  return records;
}

// Datagrams that break the channel's framing; next is the sender's next
// serial, so that some of them reach the record parser.
std::vector<Bytes> junk_datagrams(uint16_t next) {
  const uint8_t lo = static_cast<uint8_t>(next), hi = static_cast<uint8_t>(next >> 8);
  const uint8_t lo1 = static_cast<uint8_t>(next + 1), hi1 = static_cast<uint8_t>((next + 1) >> 8);
  std::vector<Bytes> datagrams = {
      {},
      {0},
      {1},
      {0, 0},
      {255, 0, 0},                                   // 255 records announced, none there
      {1, lo, hi, 0xFF, 0xFF, 7},                    // record longer than the datagram
      {3, lo, hi, 2, 0, KEEPALIVE, 0},               // fewer records than announced
      {1, lo, hi, 0, 0},                             // an empty record
      {2, lo1, hi1, 1, 0, 200, lo, hi, 1, 0, 0},     // type 200, then type 0
      {1, 0xFF, 0x7F, 3, 0, GLOBAL_CHAT, 0, 'z'},    // far-ahead serial
      Bytes(40000, 0xAB),                            // longer than any datagram read
  };
  std::mt19937 random(20240229);
  for (int i = 0; i < 64; ++i) {
    Bytes bytes(2 + random() % 1500);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    datagrams.push_back(bytes);
  }
  return datagrams;
}

void pace(size_t bytes) {
  // Large datagrams could overrun the server's socket buffer; a lost one
  // would only shorten the run, but every record should be read.
  std::this_thread::sleep_for(std::chrono::milliseconds(bytes > 2000 ? 20 : 1));
}

class MalformedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(server.start_listening("MaxUsers=500\n", port, 10000));
  }

  TestClient* user(const std::string& name) {
    clients.push_back(std::make_unique<TestClient>(port));
    TestClient* client = clients.back().get();
    if (!client->connect_and_login(name)) return nullptr;
    client->auto_pong = false;
    return client;
  }

  // The bystanders read while the junk flows, so their own sockets never
  // overflow with the notices the junk senders cause (a burst of lost
  // datagrams would stall their channels).
  void drain_bystanders() {
    ProtocolMessage message;
    for (TestClient* client : bystanders) {
      for (int i = 0; i < 10000 && client->next(message, 0); ++i) {
      }
    }
  }

  // A sender ends with a quit. Once its departure has been announced, the
  // server has handled all of its records, so no notice they caused is
  // still under way when the next sender connects: a client that has not
  // spoken yet would lose such notices for good (they are numbered before
  // its address is known, and more than a datagram's redundancy of them
  // leaves a gap it never gets over).
  bool finish(TestClient& sender, TestClient& watcher) {
    sender.quit("done");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      drain_bystanders();
      for (; watched < watcher.received().size(); ++watched) {
        const ProtocolMessage& message = watcher.received()[watched];
        if (message.type == USER_QUIT && decode<UserQuitMessage>(message).user_id == sender.user_id) return true;
      }
      watcher.pump(10);
    }
    return false;
  }

  std::vector<std::unique_ptr<TestClient>> clients;
  // Declared after the clients, so the server stops before their ports
  // close: nothing it sends can reach a port the system has handed out again.
  ServerProcess server;
  int port = 0;
  std::vector<TestClient*> bystanders;
  size_t watched = 0;
};

TEST_F(MalformedInput, ServerAndOtherUsersSurviveEveryKindOfBrokenRequest) {
  TestClient* decoy = user("decoy");
  ASSERT_NE(decoy, nullptr);
  decoy->create_game("decoy room");  // game 0: where cut JOIN_GAME ids land
  TestClient* host = user("host");
  ASSERT_NE(host, nullptr);
  TestClient* guest = user("guest");
  ASSERT_NE(guest, nullptr);
  host->create_game("steady room");
  ASSERT_TRUE(settle(*host));
  guest->join_game(1);
  ASSERT_GE(guest->wait_for(GAME_STATUS, 5000), 0);
  bystanders = {decoy, host, guest};

  std::vector<int> types;
  for (int type = 0; type <= 23; ++type) types.push_back(type);
  types.push_back(200);
  int sender_count = 0;
  for (int type : types) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    std::vector<Bytes> records = malformed_records(static_cast<uint8_t>(type));
    // USER_QUIT removes its sender and lobby chat floods after five: those
    // get a fresh sender every one or four records.
    size_t per_sender = type == USER_QUIT ? 1 : type == GLOBAL_CHAT ? 4 : records.size();
    for (size_t first = 0; first < records.size(); first += per_sender) {
      TestClient* sender = user("sender" + std::to_string(++sender_count));
      ASSERT_NE(sender, nullptr);
      // In a game of its own, running for the relay's requests, so the
      // game-side handlers see the junk too.
      sender->create_game("junk room");
      if (type == GAME_DATA || type == GAME_CACHE || type == DROP_GAME) {
        sender->start_game();
        sender->ready();
        ASSERT_GE(sender->wait_for(READY_TO_PLAY, 5000), 0);
      }
      for (size_t i = first; i < std::min(records.size(), first + per_sender); ++i) {
        sender->channel.send_record(records[i].data(), static_cast<int>(records[i].size()));
        pace(records[i].size());
        drain_bystanders();
      }
      ASSERT_TRUE(finish(*sender, *host)) << sender->user_name;
    }
  }

  // Junk datagrams: from a logged-in sender's own address (past the peer
  // check), to a client that has not said anything yet (no peer known), and
  // from a stranger to a bystander's port (another address: dropped).
  TestClient* junk_sender = user("junk datagrams");
  ASSERT_NE(junk_sender, nullptr);
  TestClient silent(port);
  ASSERT_TRUE(silent.handshake());
  UdpSocket stranger;
  ASSERT_EQ(stranger.open(0), 0);
  for (const Bytes& datagram : junk_datagrams(junk_sender->channel.next_send_serial)) {
    int length = static_cast<int>(datagram.size());
    junk_sender->channel.UdpSocket::send(datagram.data(), length);
    stranger.set_peer(loopback_address(silent.client_port()));
    stranger.send(datagram.data(), length);
    stranger.set_peer(loopback_address(host->client_port()));
    stranger.send(datagram.data(), length);
    pace(datagram.size());
    drain_bystanders();
  }

  // The server still answers on the main port and on every untouched channel.
  EXPECT_EQ(server.wait_exit(20), -1) << server.output();
  EXPECT_EQ(host->main_port_request("PING", 5), std::string("PONG", 5));
  for (TestClient* client : bystanders) ASSERT_TRUE(settle(*client)) << client->user_name;

  for (TestClient* member : {host, guest}) {
    for (const ProtocolMessage& closed : member->of_type(CLOSE_GAME)) {
      EXPECT_NE(decode<GameIdMessage>(closed).game_id, 1) << member->user_name;
    }
  }

  size_t host_from = host->mark(), guest_from = guest->mark();
  host->game_chat("still playing");
  for (TestClient* member : {host, guest}) {
    int at = member->wait_for(GAME_CHAT, 5000, member == host ? host_from : guest_from);
    ASSERT_GE(at, 0) << member->user_name;
    EXPECT_STREQ(member->received()[static_cast<size_t>(at)].user_name(), "host");
  }

  TestClient* late = user("late");
  ASSERT_NE(late, nullptr);
  size_t late_from = late->mark();
  guest->chat("hello late");
  int at = late->wait_for(GLOBAL_CHAT, 5000, late_from);
  while (at >= 0 && std::string(late->received()[static_cast<size_t>(at)].user_name()) != "guest") {
    at = late->wait_for(GLOBAL_CHAT, 5000, static_cast<size_t>(at) + 1);
  }
  ASSERT_GE(at, 0);
  ProtocolMessage chat = late->received()[static_cast<size_t>(at)];
  EXPECT_EQ(take_text(chat, 100), "hello late");

  // The steady room is as it was: host's, two members, waiting.
  ServerStatusMessage status = decode<ServerStatusMessage>(late->of_type(SERVER_STATUS)[0]);
  bool found = false;
  for (const StatusGameEntry& game : status.games) {
    if (game.game_id != 1) continue;
    found = true;
    EXPECT_EQ(game.owner_name, "host");
    EXPECT_EQ(game.players, "2/2");
    EXPECT_EQ(game.state, 0);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(server.wait_exit(20), -1);
}

}  // namespace

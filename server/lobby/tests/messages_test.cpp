/*
 * Checks the message catalogue end to end: each case builds a message with its writer, compares
 * the encoding with expected wire bytes, sends it through one loopback channel and reads it back
 * on the other, where the fields are checked again. Piece and wire assemble the expected bytes
 * from literal byte lists and NUL-terminated texts, and encoded turns a message into its bytes.
 * The expected bytes show multi-byte integers low byte first, so 300 appears as 0x2c 0x01 0 0. The
 * plain tests cover truncated texts that must not shift later fields, bounds on GAME_DATA, list
 * counts that lie, and the lookup of type names.
 */
#include "messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "message_channel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A piece of expected wire bytes: literal bytes, or a text with its NUL.
struct Piece {
  Bytes bytes;
  // Each value is cast to uint8_t, so only its low byte is kept; every literal in these cases lies
  // in 0..255, so none is altered.
  Piece(std::initializer_list<int> values) {
    for (int value : values) bytes.push_back(static_cast<uint8_t>(value));
  }
  // The terminating NUL is copied too, so "bob" becomes four bytes, matching how texts sit on the
  // wire.
  Piece(const char* text) : bytes(text, text + strlen(text) + 1) {}
};

// Pieces are joined in order: wire({{1}, "bob", {7, 0}, "bye"}) gives 1, b, o, b, 0, 7, 0, b, y,
// e, 0, eleven bytes in all.
Bytes wire(std::initializer_list<Piece> pieces) {
  Bytes out;
  for (const Piece& piece : pieces) out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
  return out;
}

// The buffer starts at MAX_RECORD_SIZE so any message fits, then shrinks to the length encode
// reports.
Bytes encoded(const ProtocolMessage& m) {
  Bytes out(MAX_RECORD_SIZE);
  out.resize(static_cast<size_t>(m.encode(out.data(), MAX_RECORD_SIZE)));
  return out;
}

// Two channels over loopback, each the other's peer.
struct CatalogueOverChannels : ::testing::Test {
  // The sender and receiver are each other's peer, so a message sent by one arrives at the other.
  MessageChannel sender;
  MessageChannel receiver;

  // Port 0 lets the system pick a free port; the peers can only be set once both ports are known,
  // which is why both opens come first.
  void SetUp() override {
    ASSERT_EQ(sender.open(0), 0);
    ASSERT_EQ(receiver.open(0), 0);
    sender.set_peer(loopback_address(receiver.port()));
    receiver.set_peer(loopback_address(sender.port()));
  }

  // The next message on the receiving side; false when none came in time.
  bool receive(ProtocolMessage& out) {
    // Each attempt tries a receive and, if nothing is waiting, polls for up to 100 ms, so the wait
    // gives up after about three seconds in all; a return of 0 from receive_message counts as a
    // message received.
    for (int attempt = 0; attempt < 30; ++attempt) {
      if (receiver.receive_message(out, false, nullptr) == 0) return true;
      pollfd wait{receiver.handle, POLLIN, 0};
      poll(&wait, 1, 100);
    }
    return false;
  }
};

// check is null for the types that carry no fields (CLIENT_PONG, KEEPALIVE, READY_TO_PLAY); there
// the exact bytes are the whole test.
struct CatalogueCase {
  const char* name;
  std::function<void(ProtocolMessage&)> build;
  Bytes expected;
  std::function<void(ProtocolMessage&)> check;  // reads the received copy back
};

// There are 24 cases but 23 distinct types, since SERVER_STATUS appears twice, once full and once
// empty.
std::vector<CatalogueCase> catalogue_cases() {
  return {
      {"USER_QUIT",
       [](ProtocolMessage& m) {
         m.set_user_name("bob");
         UserQuitMessage{7, "bye"}.write(m);
       },
       wire({{1}, "bob", {7, 0}, "bye"}),
       [](ProtocolMessage& m) {
         UserQuitMessage got;
         got.read(m);
         EXPECT_EQ(got.user_id, 7);
         EXPECT_EQ(got.text, "bye");
       }},
      {"USER_JOINED, the worked example",
       [](ProtocolMessage& m) {
         m.set_user_name("abc");
         // Worked bytes: type 2, then "abc" and its NUL, user id 5 in two bytes (05 00), latency
         // 40 in four (28 00 00 00), and connection type 3 in one, twelve bytes in all.
         UserJoinedMessage{5, 40, 3}.write(m);
       },
       {0x02, 0x61, 0x62, 0x63, 0x00, 0x05, 0x00, 0x28, 0x00, 0x00, 0x00, 0x03},
       [](ProtocolMessage& m) {
         UserJoinedMessage got;
         got.read(m);
         EXPECT_EQ(got.user_id, 5);
         EXPECT_EQ(got.latency_ms, 40);
         EXPECT_EQ(got.connection_type, 3);
       }},
      {"USER_LOGIN",
       [](ProtocolMessage& m) {
         m.set_user_name("alice");
         UserLoginMessage{"Emu 1.0", 2}.write(m);
       },
       wire({{3}, "alice", "Emu 1.0", {2}}),
       [](ProtocolMessage& m) {
         UserLoginMessage got;
         got.read(m);
         EXPECT_EQ(got.emulator_name, "Emu 1.0");
         EXPECT_EQ(got.connection_type, 2);
       }},
      {"SERVER_STATUS",
       [](ProtocolMessage& m) {
         // The layout is a user count and a game count of four bytes each, then per user its name,
         // a four-byte latency, a one-byte state, a two-byte id and a one-byte connection type,
         // then per game its name, a four-byte id, emulator, owner, players text and a one-byte
         // state; eve's id 0x0102 shows up as 02 01.
         ServerStatusMessage status;
         status.users.push_back({"bob", 40, 1, 7, 3});
         status.users.push_back({"eve", 300, 2, 0x0102, 6});
         status.games.push_back({"Street", 9, "Emu", "bob", "1/2", 0});
         status.write(m);
       },
       wire({{4},
             "",
             {2, 0, 0, 0},
             {1, 0, 0, 0},
             "bob",
             {40, 0, 0, 0},
             {1},
             {7, 0},
             {3},
             "eve",
             {0x2c, 0x01, 0, 0},
             {2},
             {2, 1},
             {6},
             "Street",
             {9, 0, 0, 0},
             "Emu",
             "bob",
             "1/2",
             {0}}),
       [](ProtocolMessage& m) {
         ServerStatusMessage got;
         got.read(m);
         ASSERT_EQ(got.users.size(), 2u);
         EXPECT_EQ(got.users[1].user_name, "eve");
         EXPECT_EQ(got.users[1].latency_ms, 300);
         EXPECT_EQ(got.users[1].state, 2);
         EXPECT_EQ(got.users[1].user_id, 0x0102);
         EXPECT_EQ(got.users[1].connection_type, 6);
         ASSERT_EQ(got.games.size(), 1u);
         EXPECT_EQ(got.games[0].name, "Street");
         EXPECT_EQ(got.games[0].game_id, 9);
         EXPECT_EQ(got.games[0].emulator_name, "Emu");
         EXPECT_EQ(got.games[0].owner_name, "bob");
         EXPECT_EQ(got.games[0].players, "1/2");
         EXPECT_EQ(got.games[0].state, 0);
         // Nothing may be left after the last game, so the reader must have consumed every byte
         // the writer produced.
         EXPECT_EQ(m.payload_length(), 0);
       }},
      {"SERVER_STATUS with nobody and no game",
       [](ProtocolMessage& m) { ServerStatusMessage{}.write(m); },
       {4, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       [](ProtocolMessage& m) {
         // With no entries the record is just the type byte, an empty name's NUL and two zero
         // four-byte counts: ten bytes.
         ServerStatusMessage got;
         got.read(m);
         EXPECT_TRUE(got.users.empty());
         EXPECT_TRUE(got.games.empty());
       }},
      {"SERVER_PING",
       [](ProtocolMessage& m) { write_server_ping(m); },
       {5, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0},
       [](ProtocolMessage& m) {
         // The ping payload is the four-byte values 0, 1, 2 and 3, read back in that order.
         for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(m.take_u32(), i);
       }},
      {"CLIENT_PONG", [](ProtocolMessage& m) { write_empty(m, CLIENT_PONG); }, {6, 0}, nullptr},
      {"GLOBAL_CHAT",
       [](ProtocolMessage& m) {
         m.set_user_name("bob");
         write_chat(m, GLOBAL_CHAT, "hi all");
       },
       wire({{7}, "bob", "hi all"}), [](ProtocolMessage& m) { EXPECT_EQ(take_text(m, LONG_TEXT_MAX), "hi all"); }},
      {"GAME_CHAT",
       [](ProtocolMessage& m) {
         m.set_user_name("bob");
         write_chat(m, GAME_CHAT, "gg");
       },
       wire({{8}, "bob", "gg"}), [](ProtocolMessage& m) { EXPECT_EQ(take_text(m, LONG_TEXT_MAX), "gg"); }},
      {"KEEPALIVE", [](ProtocolMessage& m) { write_empty(m, KEEPALIVE); }, {9, 0}, nullptr},
      {"CREATE_GAME",
       [](ProtocolMessage& m) {
         m.set_user_name("bob");
         CreateGameMessage{"Street", "Emu 1.0", 9}.write(m);
       },
       wire({{10}, "bob", "Street", "Emu 1.0", {9, 0, 0, 0}}),
       [](ProtocolMessage& m) {
         CreateGameMessage got;
         got.read(m);
         EXPECT_EQ(got.game_name, "Street");
         EXPECT_EQ(got.emulator_name, "Emu 1.0");
         EXPECT_EQ(got.game_id, 9);
       }},
      {"QUIT_GAME",
       [](ProtocolMessage& m) {
         m.set_user_name("bob");
         UserIdMessage{7}.write(m, QUIT_GAME);
       },
       wire({{11}, "bob", {7, 0}}),
       [](ProtocolMessage& m) {
         UserIdMessage got;
         got.read(m);
         EXPECT_EQ(got.user_id, 7);
       }},
      {"JOIN_GAME",
       [](ProtocolMessage& m) {
         // No header name is set here, so the header holds only a NUL and the joining user's name
         // travels in the payload after the game id.
         JoinGameMessage{9, "carol", 120, 8, 4}.write(m);
       },
       wire({{12}, "", {9, 0, 0, 0}, "carol", {120, 0, 0, 0}, {8, 0}, {4}}),
       [](ProtocolMessage& m) {
         JoinGameMessage got;
         got.read(m);
         EXPECT_EQ(got.game_id, 9);
         EXPECT_EQ(got.user_name, "carol");
         EXPECT_EQ(got.latency_ms, 120);
         EXPECT_EQ(got.user_id, 8);
         EXPECT_EQ(got.connection_type, 4);
       }},
      {"PLAYER_LIST",
       [](ProtocolMessage& m) {
         PlayerListMessage list;
         list.players.push_back({"bob", 40, 7, 3});
         list.players.push_back({"carol", 0x1234, 8, 4});
         list.write(m);
       },
       wire({{13}, "", {2, 0, 0, 0}, "bob", {40, 0, 0, 0}, {7, 0}, {3}, "carol", {0x34, 0x12, 0, 0}, {8, 0}, {4}}),
       [](ProtocolMessage& m) {
         PlayerListMessage got;
         got.read(m);
         ASSERT_EQ(got.players.size(), 2u);
         EXPECT_EQ(got.players[0].user_name, "bob");
         EXPECT_EQ(got.players[1].user_name, "carol");
         EXPECT_EQ(got.players[1].latency_ms, 0x1234);
         EXPECT_EQ(got.players[1].user_id, 8);
         EXPECT_EQ(got.players[1].connection_type, 4);
       }},
      {"GAME_STATUS",
       [](ProtocolMessage& m) {
         GameStatusMessage{9, 1, 2, 2}.write(m);
       },
       wire({{14}, "", {9, 0, 0, 0}, {1}, {2}, {2}}),
       [](ProtocolMessage& m) {
         GameStatusMessage got;
         got.read(m);
         EXPECT_EQ(got.game_id, 9);
         EXPECT_EQ(got.state, 1);
         EXPECT_EQ(got.members, 2);
         EXPECT_EQ(got.max_players, 2);
       }},
      {"KICK_PLAYER", [](ProtocolMessage& m) { UserIdMessage{0x0102}.write(m, KICK_PLAYER); }, wire({{15}, "", {2, 1}}),
       [](ProtocolMessage& m) {
         UserIdMessage got;
         got.read(m);
         EXPECT_EQ(got.user_id, 0x0102);
       }},
      {"CLOSE_GAME with a negative id", [](ProtocolMessage& m) { GameIdMessage{-2}.write(m); },
       wire({{16}, "", {0xfe, 0xff, 0xff, 0xff}}),
       [](ProtocolMessage& m) {
         // The negative id is written as two's complement (fe ff ff ff) and must come back as -2,
         // not as a large unsigned value.
         GameIdMessage got;
         got.read(m);
         EXPECT_EQ(got.game_id, -2);
       }},
      {"START_GAME",
       [](ProtocolMessage& m) {
         StartGameMessage{3, 1, 2}.write(m);
       },
       wire({{17}, "", {3, 0}, {1}, {2}}),
       [](ProtocolMessage& m) {
         StartGameMessage got;
         got.read(m);
         EXPECT_EQ(got.frame_delay, 3);
         EXPECT_EQ(got.player_number, 1);
         EXPECT_EQ(got.players, 2);
       }},
      {"GAME_DATA",
       [](ProtocolMessage& m) {
         // The last byte is 0 on purpose: the two-byte length prefix bounds the data, so a zero
         // inside it is kept rather than ending it.
         const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 0};
         write_game_data(m, data, 8);
       },
       wire({{18}, "", {8, 0}, {1, 2, 3, 4, 5, 6, 7, 0}}),
       [](ProtocolMessage& m) {
         // The buffer is larger than the data; the return value is the count actually copied.
         uint8_t data[16] = {};
         EXPECT_EQ(read_game_data(m, data, sizeof data), 8);
         EXPECT_EQ(Bytes(data, data + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 0}));
       }},
      {"GAME_CACHE", [](ProtocolMessage& m) { CachePositionMessage{5}.write(m); }, wire({{19}, "", {5}}),
       [](ProtocolMessage& m) {
         CachePositionMessage got;
         got.read(m);
         EXPECT_EQ(got.position, 5);
       }},
      {"DROP_GAME",
       [](ProtocolMessage& m) {
         m.set_user_name("bob");
         DropGameMessage{2}.write(m);
       },
       wire({{20}, "bob", {2}}),
       [](ProtocolMessage& m) {
         DropGameMessage got;
         got.read(m);
         EXPECT_EQ(got.player_number, 2);
       }},
      {"READY_TO_PLAY", [](ProtocolMessage& m) { write_empty(m, READY_TO_PLAY); }, {21, 0}, nullptr},
      {"CONNECTION_REJECTED",
       [](ProtocolMessage& m) {
         m.set_user_name("dave");
         ConnectionRejectedMessage{11, "Rejected: Ping too high (300ms>200ms)"}.write(m);
       },
       wire({{22}, "dave", {11, 0}, "Rejected: Ping too high (300ms>200ms)"}),
       [](ProtocolMessage& m) {
         ConnectionRejectedMessage got;
         got.read(m);
         EXPECT_EQ(got.user_id, 11);
         EXPECT_EQ(got.reason, "Rejected: Ping too high (300ms>200ms)");
       }},
      {"SERVER_INFO",
       [](ProtocolMessage& m) {
         // SERVER_SENDER is written as the header name and appears on the wire as the text
         // "Server".
         m.set_user_name(SERVER_SENDER);
         ServerInfoMessage{"Welcome!"}.write(m);
       },
       wire({{23}, "Server", "Welcome!"}),
       [](ProtocolMessage& m) {
         ServerInfoMessage got;
         got.read(m);
         EXPECT_EQ(got.text, "Welcome!");
       }},
  };
}

}  // namespace

// Every message of the catalogue, built with its writer, sent through a
// channel and read back on the other side: exact bytes and fields.
TEST_F(CatalogueOverChannels, EveryMessageTypeCrossesWithItsExactBytes) {
  // Collecting the received types in a set shows the cases cover 23 distinct types, from USER_QUIT
  // up to SERVER_INFO.
  std::set<int> types;
  for (const CatalogueCase& c : catalogue_cases()) {
    SCOPED_TRACE(c.name);
    ProtocolMessage out;
    c.build(out);
    EXPECT_EQ(encoded(out), c.expected);
    sender.send_message(out);
    // The copy the channel keeps at index 0 must equal the expected bytes, so framing adds nothing
    // inside the record.
    const ChannelRecord& sent = sender.sent_record(0);
    EXPECT_EQ(Bytes(sent.data(), sent.data() + sent.size()), c.expected);

    ProtocolMessage in;
    // ASSERT ends the test at the first missing message, since every later case would otherwise be
    // compared against the wrong arrival.
    ASSERT_TRUE(receive(in));
    types.insert(in.type);
    EXPECT_EQ(in.type, out.type);
    EXPECT_STREQ(in.user_name(), out.user_name());
    // Re-encoding the received copy must reproduce the bytes exactly, so decoding drops and alters
    // nothing.
    EXPECT_EQ(encoded(in), c.expected);
    if (c.check) c.check(in);
  }
  EXPECT_EQ(types.size(), 23u);
  EXPECT_EQ(*types.begin(), USER_QUIT);
  EXPECT_EQ(*types.rbegin(), SERVER_INFO);
}

// Requests carry texts longer than the server keeps; the fields after them
// must still be read from the right place.
TEST(Catalogue, LongTextsAreCutAndTheNextFieldStillReads) {
  // At 200 characters the text is longer than LONG_TEXT_MAX; the reader keeps only that many but
  // must still skip to the NUL, or connection_type would be read from inside the text.
  const std::string long_text(200, 'e');

  ProtocolMessage login;
  UserLoginMessage{long_text, 5}.write(login);
  UserLoginMessage got_login;
  got_login.read(login);
  EXPECT_EQ(got_login.emulator_name, long_text.substr(0, LONG_TEXT_MAX));
  EXPECT_EQ(got_login.connection_type, 5);

  ProtocolMessage create;
  CreateGameMessage{long_text, long_text + "x", 77}.write(create);
  CreateGameMessage got_create;
  got_create.read(create);
  EXPECT_EQ(got_create.game_name.size(), static_cast<size_t>(LONG_TEXT_MAX));
  EXPECT_EQ(got_create.emulator_name.size(), static_cast<size_t>(LONG_TEXT_MAX));
  EXPECT_EQ(got_create.game_id, 77);

  ProtocolMessage join;
  // The 40-character name is longer than JOIN_NAME_MAX, so only its first JOIN_NAME_MAX characters
  // may be kept.
  JoinGameMessage{9, std::string(40, 'j'), 55, 3, 2}.write(join);
  JoinGameMessage got_join;
  got_join.read(join);
  EXPECT_EQ(got_join.user_name, std::string(JOIN_NAME_MAX, 'j'));
  EXPECT_EQ(got_join.latency_ms, 55);
  EXPECT_EQ(got_join.user_id, 3);
  EXPECT_EQ(got_join.connection_type, 2);

  ProtocolMessage quit;
  UserQuitMessage{1, long_text}.write(quit);
  // An extra byte follows the long quit text; reading it back after the decode shows the reader
  // stopped right after that text's NUL.
  quit.append_u8(0x42);
  UserQuitMessage got_quit;
  got_quit.read(quit);
  EXPECT_EQ(got_quit.text.size(), static_cast<size_t>(LONG_TEXT_MAX));
  EXPECT_EQ(quit.take_u8(), 0x42);
}

TEST(Catalogue, GameDataNeverReadsPastTheMessage) {
  struct Case {
    const char* name;
    Bytes payload;
    int capacity;
    int result;
    Bytes data;
  };
  // capacity is the size of the reader's buffer; -1 is expected when the claimed length exceeds
  // either the bytes present or the capacity, 0 when there is no length field, and with length 1
  // only the 5 is taken, leaving the 6 unread.
  const Case cases[] = {
      {"length and bytes agree", {3, 0, 7, 8, 9}, 16, 3, {7, 8, 9}},
      {"length 0", {0, 0}, 16, 0, {}},
      {"no length field at all", {}, 16, 0, {}},
      {"claims more than follow", {10, 0, 1, 2, 3}, 16, -1, {}},
      {"claims 65535 with nothing after", {0xff, 0xff}, 65536, -1, {}},
      {"more than the reader can hold", {4, 0, 1, 2, 3, 4}, 3, -1, {}},
      {"trailing bytes stay", {1, 0, 5, 6}, 16, 1, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolMessage m;
    m.type = GAME_DATA;
    m.append_bytes(c.payload.data(), static_cast<int>(c.payload.size()));
    // Four 0xcc guard bytes sit past the capacity; the check below requires all of them untouched,
    // even when the read fails.
    Bytes out(static_cast<size_t>(c.capacity) + 4, 0xcc);
    int result = read_game_data(m, out.data(), c.capacity);
    EXPECT_EQ(result, c.result);
    if (result >= 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + result), c.data);
    }
    for (size_t i = static_cast<size_t>(c.capacity); i < out.size(); ++i) ASSERT_EQ(out[i], 0xcc);
  }
}

// Entry counts come from the other side; a count larger than the entries
// present yields the entries present, a negative one none.
TEST(Catalogue, ListCountsThatLieStopAtTheEndOfThePayload) {
  ProtocolMessage status;
  // Both counts claim 0x7fffffff entries but only one user follows, so reading must stop at the
  // end of the payload with one user and no games.
  write_status_counts(status, 0x7fffffff, 0x7fffffff);
  write_status_user(status, {"bob", 40, 1, 7, 3});
  ServerStatusMessage got_status;
  got_status.read(status);
  ASSERT_EQ(got_status.users.size(), 1u);
  EXPECT_EQ(got_status.users[0].user_name, "bob");
  EXPECT_TRUE(got_status.games.empty());

  ProtocolMessage list;
  // A negative count yields no players, even though a well-formed entry follows it.
  write_player_count(list, -1);
  write_player_entry(list, {"bob", 40, 7, 3});
  PlayerListMessage got_list;
  got_list.read(list);
  EXPECT_TRUE(got_list.players.empty());

  ProtocolMessage many;
  // A huge count with no entries after it also yields no players.
  write_player_count(many, 0x7fffffff);
  got_list.read(many);
  EXPECT_TRUE(got_list.players.empty());
}

TEST(Catalogue, NamesOfTypesAndConnectionTypes) {
  struct Case {
    int value;
    const char* message;
    const char* connection;
  };
  // Type names are known only for 1 to 23, so -1, 0, 24 and 255 give "UNKNOWN"; connection names
  // exist for low values such as 1, 3 and 6, while 7 and above give "?".
  const Case cases[] = {{-1, "UNKNOWN", "?"},      {0, "UNKNOWN", "?"},       {1, "USER_QUIT", "LAN"},
                        {3, "USER_LOGIN", "Good"}, {6, "CLIENT_PONG", "Bad"}, {7, "GLOBAL_CHAT", "?"},
                        {18, "GAME_DATA", "?"},    {23, "SERVER_INFO", "?"},  {24, "UNKNOWN", "?"},
                        {255, "UNKNOWN", "?"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(message_type_name(c.value), c.message);
    EXPECT_STREQ(connection_type_name(c.value), c.connection);
  }
}

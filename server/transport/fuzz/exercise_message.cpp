/*
 * Runs one ProtocolMessage through every reader the server and clients use, aborting through
 * FUZZ_CHECK on any broken bound. check_round_trip encodes and decodes it. take_everything drains
 * a by-value copy with every kind of take. Each catalogue read and read_game_data then gets its
 * own fresh copy through read_copy, so no reader sees what an earlier one consumed. Both fuzz
 * targets call it on every message they decode or receive.
 */
#include "exercise_message.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "message_channel.h"
#include "messages.h"

namespace {

void check_round_trip(const ProtocolMessage& message) {
  // Being static, one record buffer of MAX_RECORD_SIZE bytes serves every call instead of living
  // in each stack frame.
  static uint8_t record[MAX_RECORD_SIZE];
  // The header is the type byte, the name and the name's NUL: a name "ab" gives 4.
  int header = static_cast<int>(strlen(message.user_name())) + 2;
  int written = message.encode(record, MAX_RECORD_SIZE);
  // A payload too long for one record is cut at the end.
  FUZZ_CHECK(written == std::min(header + message.payload_length(), MAX_RECORD_SIZE));
  ProtocolMessage again;
  again.decode(record, written);
  // Only the low byte of the type survives a record, so a type of 0x1ff comes back as 0xff.
  FUZZ_CHECK(again.type == (message.type & 0xff));
  FUZZ_CHECK(strcmp(again.user_name(), message.user_name()) == 0);
  // Payload bytes cut off at the record limit are not expected back, only the written - header
  // that fit.
  FUZZ_CHECK(again.payload_length() == written - header);
  FUZZ_CHECK(memcmp(again.payload(), message.payload(), static_cast<size_t>(written - header)) == 0);
}

// Takes values of every kind until the payload is used up; every take of a
// non-empty payload must remove at least one byte.
void take_everything(ProtocolMessage message) {
  char text[8];
  uint8_t bytes[5];
  // The step number cycles through five kinds of take, and the loop stops only on an empty
  // payload, so the check that every take shrinks the payload also proves the loop ends.
  for (int step = 0; message.payload_length() > 0; ++step) {
    int before = message.payload_length();
    switch (step % 5) {
      case 0:
        message.take_u8();
        break;
      case 1:
        message.take_u16();
        break;
      case 2:
        message.take_u32();
        break;
      case 3:
        // text has room for at most 7 characters and their NUL.
        message.take_string(text, 7);
        FUZZ_CHECK(strlen(text) <= 7);
        break;
      default:
        message.take_bytes(bytes, 5);
        break;
    }
    FUZZ_CHECK(message.payload_length() < before);
    FUZZ_CHECK(message.payload_length() <= message.payload_capacity());
  }
  // A take from an empty payload must yield 0.
  FUZZ_CHECK(message.take_u32() == 0);
}

// Gives the reader its own copy, so the original keeps its full payload for the next reader, and
// checks the reader only ever shortened the copy.
template <typename Reader>
void read_copy(const ProtocolMessage& message, Reader read) {
  ProtocolMessage copy(message);
  read(copy);
  FUZZ_CHECK(copy.payload_length() >= 0 && copy.payload_length() <= message.payload_length());
}

}  // namespace

void exercise_message(const ProtocolMessage& message) {
  FUZZ_CHECK(strlen(message.user_name()) <= static_cast<size_t>(USER_NAME_MAX));
  FUZZ_CHECK(message.payload_length() >= 0 && message.payload_length() <= message.payload_capacity());
  check_round_trip(message);
  take_everything(message);

  read_copy(message, [](ProtocolMessage& m) { UserQuitMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) { UserJoinedMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) {
    UserLoginMessage login;
    login.read(m);
    FUZZ_CHECK(login.emulator_name.size() <= static_cast<size_t>(LONG_TEXT_MAX));
  });
  read_copy(message, [](ProtocolMessage& m) {
    ServerStatusMessage status;
    status.read(m);
    // Every entry takes at least one byte, so the counts cannot run away.
    FUZZ_CHECK(status.users.size() + status.games.size() <= static_cast<size_t>(MAX_RECORD_SIZE));
  });
  read_copy(message, [](ProtocolMessage& m) { CreateGameMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) { UserIdMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) {
    JoinGameMessage join;
    join.read(m);
    FUZZ_CHECK(join.user_name.size() <= static_cast<size_t>(JOIN_NAME_MAX));
  });
  read_copy(message, [](ProtocolMessage& m) {
    PlayerListMessage list;
    list.read(m);
    FUZZ_CHECK(list.players.size() <= static_cast<size_t>(MAX_RECORD_SIZE));
  });
  read_copy(message, [](ProtocolMessage& m) { GameStatusMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) { GameIdMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) { StartGameMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) { CachePositionMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) { DropGameMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) { ConnectionRejectedMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) { ServerInfoMessage{}.read(m); });
  read_copy(message, [](ProtocolMessage& m) {
    // An exact-size destination, so a copy past the claimed length shows.
    int claimed = m.payload_length() >= 2 ? (m.payload()[0] | (m.payload()[1] << 8)) : 0;
    // The claimed size is the first two payload bytes, little-endian: 0x10 0x01 gives 272. With
    // fewer than two bytes it is 0, which makes a zero-length array.
    std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(claimed)]);
    int got = read_game_data(m, out.get(), claimed);
    // read_game_data must either refuse (-1) or fill exactly the claimed count.
    FUZZ_CHECK(got == -1 || got == claimed);
  });
  // Name lookups must give a string for any type value, including values no message uses.
  FUZZ_CHECK(message_type_name(message.type) != nullptr);
  FUZZ_CHECK(connection_type_name(message.type) != nullptr);
}

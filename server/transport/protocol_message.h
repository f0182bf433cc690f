#pragma once
#include <cstdint>
#include <memory>

// ProtocolMessage: one message of the client protocol in memory: a type, the
// header user name (at most USER_NAME_MAX characters) and a payload of
// little-endian integers, NUL-terminated texts and raw bytes.
//
// Values are appended in layout order and taken off the front in the same
// order; the payload always holds exactly the unread bytes. Takes never fail:
// missing bytes read as zero, a missing text as empty. The payload capacity
// starts at 16 bytes and only grows, by doubling, so a refilled message does
// not allocate again. Copies own their payload.
//
// Record layout (encode/decode): type (1 byte), user name and NUL, payload.
// encode: writes at most limit bytes, cutting the payload at the end; returns
//   the number written (0 when limit cannot hold type and NUL).
// decode: never reads past size; a record shorter than 2 bytes gives the type
//   it holds (0 for none), an empty name and an empty payload.

inline constexpr int USER_NAME_MAX = 31;
inline constexpr int INITIAL_PAYLOAD_CAPACITY = 16;

class ProtocolMessage {
 public:
  ProtocolMessage();
  ProtocolMessage(const ProtocolMessage& other);
  ProtocolMessage& operator=(const ProtocolMessage& other);
  ~ProtocolMessage() = default;

  // Back to type 0, empty name and payload; keeps the capacity.
  void clear();

  void set_user_name(const char* text);
  const char* user_name() const { return name; }

  void append_u8(uint8_t value);
  void append_u16(uint16_t value);
  void append_u32(uint32_t value);
  void append_string(const char* text);
  void append_bytes(const void* bytes, int count);

  uint8_t take_u8();
  uint16_t take_u16();
  uint32_t take_u32();
  // destination holds maximum + 1 bytes; the whole text is consumed.
  void take_string(char* destination, int maximum);
  void take_bytes(void* destination, int count);

  int encode(uint8_t* output, int limit) const;
  void decode(const uint8_t* record, int size);

  const uint8_t* payload() const { return payload_bytes.get(); }
  int payload_length() const { return length; }
  int payload_capacity() const { return capacity; }

  int32_t type = 0;

 private:
  void reserve(int needed);
  void drop_front(int count);

  char name[USER_NAME_MAX + 1] = {};
  std::unique_ptr<uint8_t[]> payload_bytes;
  int length = 0;
  int capacity = INITIAL_PAYLOAD_CAPACITY;
};

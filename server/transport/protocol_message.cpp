/*
 * Keeps one protocol message as a type, a fixed-size user name and a heap payload used as a read
 * queue. Appends write little-endian values at the payload's end and grow it by doubling through
 * reserve; takes copy from its front and then shift the rest down with drop_front. encode lays a
 * message out as type byte, name, NUL and payload within a caller's limit, and decode clears the
 * message and rebuilds it from such a record.
 */
#include "protocol_message.h"

#include <algorithm>
#include <cstring>

ProtocolMessage::ProtocolMessage() : payload_bytes(new uint8_t[INITIAL_PAYLOAD_CAPACITY]) {}

ProtocolMessage::ProtocolMessage(const ProtocolMessage& other)
    : type(other.type), payload_bytes(new uint8_t[other.capacity]), length(other.length), capacity(other.capacity) {
  memcpy(name, other.name, sizeof name);
  memcpy(payload_bytes.get(), other.payload_bytes.get(), static_cast<size_t>(length));
}

ProtocolMessage& ProtocolMessage::operator=(const ProtocolMessage& other) {
  if (this == &other) return *this;
  type = other.type;
  memcpy(name, other.name, sizeof name);
  // Zeroing length first stops reserve from copying old bytes that are about to be overwritten.
  length = 0;
  reserve(other.length);
  memcpy(payload_bytes.get(), other.payload_bytes.get(), static_cast<size_t>(other.length));
  length = other.length;
  return *this;
}

void ProtocolMessage::clear() {
  type = 0;
  name[0] = '\0';
  length = 0;
}

void ProtocolMessage::reserve(int needed) {
  if (needed <= capacity) return;
  int grown = capacity;
  while (grown < needed) grown *= 2;
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
  memcpy(bigger.get(), payload_bytes.get(), static_cast<size_t>(length));
  payload_bytes = std::move(bigger);
  capacity = grown;
}

void ProtocolMessage::drop_front(int count) {
  memmove(payload_bytes.get(), payload_bytes.get() + count, static_cast<size_t>(length - count));
  length -= count;
}

void ProtocolMessage::set_user_name(const char* text) {
  // A 40-character text keeps its first 31 characters, and the terminator lands in name's last
  // slot.
  size_t kept = strnlen(text, USER_NAME_MAX);
  memcpy(name, text, kept);
  name[kept] = '\0';
}

void ProtocolMessage::append_u8(uint8_t value) { append_bytes(&value, 1); }

void ProtocolMessage::append_u16(uint16_t value) {
  uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  append_bytes(bytes, 2);
}

void ProtocolMessage::append_u32(uint32_t value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 24)};
  append_bytes(bytes, 4);
}

// The + 1 stores the terminator, so an empty text is a single zero byte.
void ProtocolMessage::append_string(const char* text) { append_bytes(text, static_cast<int>(strlen(text)) + 1); }

void ProtocolMessage::append_bytes(const void* bytes, int count) {
  if (count <= 0) return;
  reserve(length + count);
  memcpy(payload_bytes.get() + length, bytes, static_cast<size_t>(count));
  length += count;
}

void ProtocolMessage::take_bytes(void* destination, int count) {
  if (length == 0 || count <= 0) return;
  int taken = std::min(count, length);
  memcpy(destination, payload_bytes.get(), static_cast<size_t>(taken));
  drop_front(taken);
}

uint8_t ProtocolMessage::take_u8() {
  uint8_t bytes[1] = {0};
  take_bytes(bytes, 1);
  return bytes[0];
}

uint16_t ProtocolMessage::take_u16() {
  uint8_t bytes[2] = {0, 0};
  take_bytes(bytes, 2);
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t ProtocolMessage::take_u32() {
  // The bytes start zeroed, so missing high bytes read as zero: a lone 0x05 gives 5.
  uint8_t bytes[4] = {0, 0, 0, 0};
  take_bytes(bytes, 4);
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void ProtocolMessage::take_string(char* destination, int maximum) {
  const uint8_t* start = payload_bytes.get();
  const void* nul = memchr(start, 0, static_cast<size_t>(length));
  int text_length = nul ? static_cast<int>(static_cast<const uint8_t*>(nul) - start) : length;
  // A negative maximum copies nothing. The drop below still removes the whole text and its NUL, so
  // "abcdef" taken with maximum 3 gives "abc" and consumes 7 bytes.
  int copied = std::min(text_length, std::max(maximum, 0));
  memcpy(destination, start, static_cast<size_t>(copied));
  destination[copied] = '\0';
  drop_front(nul ? text_length + 1 : text_length);
}

int ProtocolMessage::encode(uint8_t* output, int limit) const {
  if (limit < 2) return 0;
  // limit - 2 keeps room for the type byte and the NUL: limit 10 with the name "alice" gives a
  // 7-byte header and leaves 3 payload bytes.
  int name_length = std::min(static_cast<int>(strlen(name)), limit - 2);
  output[0] = static_cast<uint8_t>(type);
  memcpy(output + 1, name, static_cast<size_t>(name_length));
  output[1 + name_length] = 0;
  int header = name_length + 2;
  int copied = std::min(length, limit - header);
  memcpy(output + header, payload_bytes.get(), static_cast<size_t>(copied));
  return header + copied;
}

void ProtocolMessage::decode(const uint8_t* record, int size) {
  clear();
  if (size <= 0) return;
  type = record[0];
  int position = 1;
  int kept = 0;
  // Name bytes past USER_NAME_MAX are skipped but still walked over, so the payload starts after
  // the full name.
  while (position < size && record[position] != 0) {
    if (kept < USER_NAME_MAX) name[kept++] = static_cast<char>(record[position]);
    ++position;
  }
  name[kept] = '\0';
  ++position;  // the name's NUL
  if (position < size) {
    reserve(size - position);
    memcpy(payload_bytes.get(), record + position, static_cast<size_t>(size - position));
    length = size - position;
  }
}

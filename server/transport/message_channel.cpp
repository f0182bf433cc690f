/*
 * Carries ProtocolMessage records between two UdpSocket ends as numbered, redundant records.
 * send_record gives each record the next serial and stores it in the ring sent_history. transmit
 * then packs the newest records, newest first, into one datagram. receive_record hands over the
 * stored record with serial next_receive_serial. If it has none, it reads one datagram, stores its
 * new records, and looks again. send_message and receive_message wrap these with encode and decode
 * through record_scratch. All channels share the three buffers below, so no call may keep their
 * contents across another channel's call.
 */
#include "message_channel.h"

#include <algorithm>
#include <cstring>

namespace {

// The server runs on one thread, so every channel builds and reads its
// datagrams in the same two buffers instead of carrying 64 KiB each.
uint8_t datagram_out[DATAGRAM_BUFFER_SIZE];
uint8_t datagram_in[DATAGRAM_BUFFER_SIZE];
// Holds the encoded record between ProtocolMessage and the record layer in send_message and
// receive_message.
uint8_t record_scratch[DATAGRAM_BUFFER_SIZE];

// A datagram starts with one count byte; each record then has a 2-byte serial and a 2-byte length.
constexpr int DATAGRAM_HEADER_BYTES = 1;
constexpr int RECORD_HEADER_BYTES = 4;

// Little-endian: bytes 0x34 0x12 read as 0x1234.
uint16_t read_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

void write_u16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

MessageChannel::MessageChannel() = default;

// Record buffers are released by their vectors before the socket part closes.
MessageChannel::~MessageChannel() = default;

// The base class's raw send and receive go through the record layer, so every byte on this socket
// is numbered.
int MessageChannel::send(const void* bytes, int length) { return send_record(bytes, length); }

int MessageChannel::receive(void* buffer, int& length, bool keep, sockaddr_in* source) {
  return receive_record(buffer, length, keep, source);
}


const ChannelRecord& MessageChannel::sent_record(int i) const {
  // Newest is at sent_start + sent_count - 1, wrapped. With sent_start 250 and sent_count 10,
  // record 0 is slot 3 and record 9 is slot 250.
  return sent_history[static_cast<size_t>((sent_start + sent_count - 1 - i) % CHANNEL_HISTORY_SIZE)];
}

int MessageChannel::send_record(const void* bytes, int length) {
  length = std::clamp(length, 0, MAX_SENT_RECORD_SIZE);
  uint16_t serial = next_send_serial++;
  ChannelRecord* slot;
  // With the ring full, the new record overwrites the oldest, and sent_start moves on so the next
  // one becomes oldest.
  if (sent_count == CHANNEL_HISTORY_SIZE) {
    slot = &sent_history[static_cast<size_t>(sent_start)];  // reuse the oldest record's buffer
    sent_start = (sent_start + 1) % CHANNEL_HISTORY_SIZE;
  } else {
    // The vector grows up to CHANNEL_HISTORY_SIZE slots and then stays that size.
    if (sent_history.size() < CHANNEL_HISTORY_SIZE) sent_history.emplace_back();
    slot = &sent_history[static_cast<size_t>((sent_start + sent_count) % CHANNEL_HISTORY_SIZE)];
    ++sent_count;
  }
  slot->serial = serial;
  slot->assign(static_cast<const uint8_t*>(bytes), length);
  return transmit(redundancy);
}

int MessageChannel::transmit(int depth) {
  // With depth 3 and one record sent, only that record goes: 1 + 4 + its size bytes.
  int wanted = std::min({depth, sent_count, MAX_RECORDS_PER_DATAGRAM});
  int used = DATAGRAM_HEADER_BYTES;
  int count = 0;
  for (; count < wanted; ++count) {
    const ChannelRecord& record = sent_record(count);
    // Stops at the first record that would overflow; the count byte is written after the loop, so
    // it always matches what was packed.
    if (used + RECORD_HEADER_BYTES + record.size() > MAX_DATAGRAM_SIZE) break;
    write_u16(datagram_out + used, record.serial);
    write_u16(datagram_out + used + 2, record.size());
    std::copy_n(record.data(), record.size(), datagram_out + used + RECORD_HEADER_BYTES);
    used += RECORD_HEADER_BYTES + record.size();
  }
  datagram_out[0] = static_cast<uint8_t>(count);
  send_datagram(datagram_out, used);
  return 0;
}

int MessageChannel::resend(int depth) { return transmit(depth); }

int MessageChannel::find_stored(uint16_t serial) const {
  for (size_t i = 0; i < received_store.size(); ++i) {
    if (received_store[i].serial == serial) return static_cast<int>(i);
  }
  return -1;
}

// New serials are appended in arrival order. When the store is full, the front entry's buffer is
// moved to the back, so its heap block is reused.
void MessageChannel::store_record(uint16_t serial, const uint8_t* bytes, uint16_t length) {
  if (received_store.size() == CHANNEL_HISTORY_SIZE) {
    // Full: the record that arrived first makes room, its memory reused.
    ChannelRecord reused = std::move(received_store.front());
    received_store.erase(received_store.begin());
    received_store.push_back(std::move(reused));
  } else {
    received_store.emplace_back();
  }
  received_store.back().serial = serial;
  received_store.back().assign(bytes, length);
}

int MessageChannel::receive_record(void* buffer, int& length, bool keep, sockaddr_in* source) {
  int index = find_stored(next_receive_serial);
  if (index < 0) {
    int got = MAX_RECORD_SIZE;
    sockaddr_in from{};
    if (receive_datagram(datagram_in, got, false, &from) != 0) return 1;
    // A datagram shorter than two bytes is dropped.
    if (got < 2) return 1;
    // Once a peer is set, a datagram from any other address or port is dropped.
    if (peer.sin_port != 0 && (from.sin_addr.s_addr != peer.sin_addr.s_addr || from.sin_port != peer.sin_port)) {
      return 1;
    }
    if (source) *source = from;

    int records = datagram_in[0];
    int at = DATAGRAM_HEADER_BYTES;
    for (int i = 0; i < records; ++i) {
      if (at + RECORD_HEADER_BYTES > got) break;
      uint16_t serial = read_u16(datagram_in + at);
      uint16_t record_length = read_u16(datagram_in + at + 2);
      if (at + RECORD_HEADER_BYTES + record_length > got) break;
      // Records are packed newest first, so the first one already handed over means every later
      // one in this datagram is older still.
      if (serial_before(serial, next_receive_serial)) break;  // the rest is older still
      // Serials already stored are skipped, which drops the redundant copies of each resend.
      if (find_stored(serial) < 0) store_record(serial, datagram_in + at + RECORD_HEADER_BYTES, record_length);
      at += RECORD_HEADER_BYTES + record_length;
    }
    index = find_stored(next_receive_serial);
    // Without the expected serial, the records just read wait in the store, and the call reports
    // nothing.
    if (index < 0) return 1;
  }

  const ChannelRecord& record = received_store[static_cast<size_t>(index)];
  std::copy_n(record.data(), record.size(), static_cast<uint8_t*>(buffer));
  length = record.size();
  // With keep, the serial stays, so the next call hands over the same record again.
  if (!keep) ++next_receive_serial;

  // Drop what has been handed over, keeping the arrival order of the rest.
  size_t kept = 0;
  // Drops every serial before next_receive_serial. With next 5, a stored 4 goes and 6 stays. With
  // keep nothing goes, since the handed record still has the expected serial.
  for (size_t i = 0; i < received_store.size(); ++i) {
    if (serial_before(received_store[i].serial, next_receive_serial)) continue;
    if (kept != i) received_store[kept] = std::move(received_store[i]);
    ++kept;
  }
  received_store.resize(kept);
  return 0;
}

int MessageChannel::send_message(const ProtocolMessage& message) {
  int length = message.encode(record_scratch, MAX_SENT_RECORD_SIZE);
  return send_record(record_scratch, length);
}

int MessageChannel::receive_message(ProtocolMessage& message, bool keep, sockaddr_in* source) {
  int length = MAX_RECORD_SIZE;
  if (receive_record(record_scratch, length, keep, source) != 0) return 1;
  message.decode(record_scratch, length);
  return 0;
}

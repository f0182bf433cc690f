#pragma once
#include <cstdint>
#include <vector>

#include "message_channel.h"

// The emulator's side of a message channel (WIRE.md in server/transport),
// without a socket of its own: the load generator owns the sockets and reads
// them in batches, and these only build and take apart datagrams.

// SendStream: numbers each record and builds the datagram that carries it
// with the two records sent before it, newest first.
// reset: keeps records of at most slot_bytes bytes; allocates, once.
// push: 0 = the datagram is in out (its length in datagram_length); 1 = the
//   record is longer than slot_bytes (nothing numbered, nothing kept).
//   out holds datagram_limit() bytes.
class SendStream {
 public:
  void reset(int slot_bytes);
  int push(const uint8_t* record, int length, uint8_t* out, int& datagram_length);
  int datagram_limit() const { return 1 + REDUNDANCY_DEPTH * (4 + slot_bytes); }
  uint16_t next_serial = 0;

 private:
  int slot_bytes = 0;
  int held = 0;
  int newest = -1;
  uint16_t serials[REDUNDANCY_DEPTH] = {};
  uint16_t lengths[REDUNDANCY_DEPTH] = {};
  std::vector<uint8_t> slots;
};

// ReceiveStream: hands the records of each datagram over in serial order,
// each once. Records older than the next expected serial are repeats and
// skipped. The first datagram with records sets where the stream begins, at
// its oldest record: the server numbers every message from the handshake on,
// but sends to nobody until our first message tells it where we are, so
// what it numbered before that never reaches us and is not counted lost
// (begin_at fixes the start instead). Datagrams cannot be reordered on one socket of the loopback, so a
// datagram whose oldest new record lies past the next expected serial means
// records were lost for good: their number goes to lost_records and the
// stream goes on from there. A record that claims more bytes than the
// datagram holds ends the walk; a datagram under 2 bytes counts as malformed.
// take: the number of records handed to deliver(record, length).
class ReceiveStream {
 public:
  template <class Deliver>
  int take(const uint8_t* datagram, int length, Deliver&& deliver);
  void begin_at(uint16_t serial) {
    next_serial = serial;
    started = true;
  }

  bool started = false;
  uint16_t next_serial = 0;
  uint64_t lost_records = 0;
  uint64_t malformed = 0;
};

template <class Deliver>
int ReceiveStream::take(const uint8_t* datagram, int length, Deliver&& deliver) {
  if (length < 2) {
    ++malformed;
    return 0;
  }
  const uint8_t* starts[MAX_RECORDS_PER_DATAGRAM];
  uint16_t sizes[MAX_RECORDS_PER_DATAGRAM];
  uint16_t serials[MAX_RECORDS_PER_DATAGRAM];
  int count = datagram[0];
  int found = 0;
  int at = 1;
  for (int i = 0; i < count; ++i) {
    if (at + 4 > length) break;
    uint16_t serial = static_cast<uint16_t>(datagram[at] | (datagram[at + 1] << 8));
    uint16_t size = static_cast<uint16_t>(datagram[at + 2] | (datagram[at + 3] << 8));
    if (at + 4 + size > length) break;
    if (serial_before(serial, next_serial)) break;  // the rest is older still
    starts[found] = datagram + at + 4;
    sizes[found] = size;
    serials[found] = serial;
    ++found;
    at += 4 + size;
  }
  if (!started && found > 0) begin_at(serials[found - 1]);
  int delivered = 0;
  for (int i = found - 1; i >= 0; --i) {  // oldest first
    if (serial_before(serials[i], next_serial)) continue;
    if (serials[i] != next_serial) {
      lost_records += static_cast<uint16_t>(serials[i] - next_serial);
      next_serial = serials[i];
    }
    deliver(starts[i], static_cast<int>(sizes[i]));
    ++next_serial;
    ++delivered;
  }
  return delivered;
}

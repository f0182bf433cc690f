#pragma once
#include <cstdint>
#include <vector>

#include "inline_bytes.h"
#include "protocol_message.h"
#include "udp_socket.h"

// MessageChannel: one client's numbered, redundant stream of records over its
// own UdpSocket. See WIRE.md beside this file for the datagram layout.
//
// Each sent record gets the next 16-bit serial and is kept in a history of
// the last CHANNEL_HISTORY_SIZE; each datagram carries the newest records
// (redundancy of them on a normal send, more on a resend). Received records
// are stored until they can be handed over strictly in serial order, one per
// receive call. There are no acknowledgements.
//
// Serials compare modulo 65536: a serial up to 32767 behind the next expected
// one is old. A datagram never carries more than 255 records or
// MAX_DATAGRAM_SIZE bytes (what a receiver reads); when the asked depth does
// not fit, the newest records that fit go out. A record is cut to
// MAX_SENT_RECORD_SIZE so that it always fits a datagram on its own: a record
// that could never be sent would stall the peer's stream at its serial.
//
// send_record / send_message / transmit / resend: always 0 (send errors are
//   ignored; the record stays in the history and goes out again).
// receive_record / receive_message: 0 = one record handed over; 1 = nothing
//   (no datagram, a dropped datagram, or a gap before the next serial).
//   buffer must hold MAX_RECORD_SIZE bytes. source is written only when a
//   datagram was read in this call.
// has_data: 1 while stored records wait, else the socket's readable flag.

inline constexpr int CHANNEL_HISTORY_SIZE = 256;
inline constexpr int REDUNDANCY_DEPTH = 3;
inline constexpr int DATAGRAM_BUFFER_SIZE = 32768;
inline constexpr int MAX_RECORD_SIZE = 32767;
inline constexpr int MAX_DATAGRAM_SIZE = 32767;
inline constexpr int MAX_SENT_RECORD_SIZE = MAX_DATAGRAM_SIZE - 5;  // count byte, serial, length
inline constexpr int MAX_RECORDS_PER_DATAGRAM = 255;

// ChannelRecord: one numbered record; its bytes are an encoded message.
// 40 bytes in all, 256 per list.
struct ChannelRecord : InlineBytes<26> {
  uint16_t serial = 0;
};
static_assert(sizeof(ChannelRecord) == 40);

// True when serial a comes before serial b in the wrapping 16-bit sequence.
inline bool serial_before(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0; }

class MessageChannel final : public UdpSocket {
 public:
  MessageChannel();
  ~MessageChannel() override;

  int send(const void* bytes, int length) override;
  int receive(void* buffer, int& length, bool keep, sockaddr_in* source) override;
  // Inline and final: the main loop asks it of every client in every pass.
  int has_data() const override { return received_store.empty() ? readable : 1; }

  int send_record(const void* bytes, int length);
  int transmit(int depth);
  int resend(int depth);
  int receive_record(void* buffer, int& length, bool keep, sockaddr_in* source);
  int send_message(const ProtocolMessage& message);
  int receive_message(ProtocolMessage& message, bool keep, sockaddr_in* source);

  int history_count() const { return sent_count; }
  // The record i places before the newest (0 = newest); i < history_count().
  const ChannelRecord& sent_record(int i) const;
  const std::vector<ChannelRecord>& stored_records() const { return received_store; }

  uint16_t next_send_serial = 0;
  uint16_t next_receive_serial = 0;
  int redundancy = REDUNDANCY_DEPTH;

 private:
  int find_stored(uint16_t serial) const;
  void store_record(uint16_t serial, const uint8_t* bytes, uint16_t length);

  // sent_history as a ring: the oldest record sits at sent_start.
  std::vector<ChannelRecord> sent_history;
  int sent_start = 0;
  int sent_count = 0;
  // received_store in order of arrival.
  std::vector<ChannelRecord> received_store;
};

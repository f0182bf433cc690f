// Fuzz target: the receive path of a MessageChannel, from datagram bytes on
// the wire to the catalogue reads of every record handed over.
//
// Input: byte 0 = flags (1: the channel's peer is set to the sending socket;
// 2: every second datagram comes from a stranger on another port; 4: the
// first receive after each datagram keeps its record), bytes 1-2 = the
// channel's next_receive_serial (little-endian), then datagrams, each as a
// 2-byte little-endian length and that many bytes (cut at the input's end).
// Each datagram is sent over loopback from a real socket and followed by
// receive calls until the channel hands over nothing more.

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>

#include "exercise_message.h"
#include "fuzz_check.h"
#include "message_channel.h"

namespace {

constexpr int MAX_DATAGRAMS = 64;
constexpr int ARRIVAL_TIMEOUT_MS = 1000;

// The sending sockets hold no state between inputs, so they live for the
// whole run; the channel under test is new for every input.
struct Senders {
  UdpSocket peer;
  UdpSocket stranger;
  Senders() {
    FUZZ_CHECK(peer.open(0) == 0);
    FUZZ_CHECK(stranger.open(0) == 0);
  }
};

bool wait_readable(int handle) {
  pollfd wait{handle, POLLIN, 0};
  return poll(&wait, 1, ARRIVAL_TIMEOUT_MS) == 1;
}

void check_store(const MessageChannel& channel) {
  const auto& store = channel.stored_records();
  FUZZ_CHECK(store.size() <= static_cast<size_t>(CHANNEL_HISTORY_SIZE));
  for (size_t i = 0; i < store.size(); ++i) {
    FUZZ_CHECK(!serial_before(store[i].serial, channel.next_receive_serial));
    FUZZ_CHECK(store[i].size() == 0 || store[i].data() != nullptr);
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(store[j].serial != store[i].serial);
  }
  FUZZ_CHECK(store.empty() || channel.has_data() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Senders senders;
  if (size < 3) return 0;
  uint8_t flags = data[0];

  MessageChannel channel;
  if (channel.open(0) != 0) return 0;
  senders.peer.set_peer(loopback_address(channel.port()));
  senders.stranger.set_peer(loopback_address(channel.port()));
  if (flags & 1) channel.set_peer(loopback_address(senders.peer.port()));
  channel.next_receive_serial = static_cast<uint16_t>(data[1] | (data[2] << 8));

  size_t at = 3;
  for (int datagram = 0; datagram < MAX_DATAGRAMS && at + 2 <= size; ++datagram) {
    size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    at += 2;
    UdpSocket& from = (flags & 2) && datagram % 2 == 1 ? senders.stranger : senders.peer;
    bool sent = from.send(data + at, static_cast<int>(length)) == 0;
    at += length;
    if (!sent || !wait_readable(channel.handle)) continue;

    for (int call = 0; call <= CHANNEL_HISTORY_SIZE + 1; ++call) {
      bool keep = (flags & 4) && call == 0;
      uint16_t before = channel.next_receive_serial;
      ProtocolMessage message;
      sockaddr_in source{};
      int result = channel.receive_message(message, keep, &source);
      check_store(channel);
      if (result != 0) {
        FUZZ_CHECK(channel.next_receive_serial == before);
        break;
      }
      FUZZ_CHECK(channel.next_receive_serial == static_cast<uint16_t>(before + (keep ? 0 : 1)));
      if (channel.peer.sin_port != 0 && source.sin_port != 0) FUZZ_CHECK(source.sin_port == channel.peer.sin_port);
      exercise_message(message);
    }
  }
  return 0;
}

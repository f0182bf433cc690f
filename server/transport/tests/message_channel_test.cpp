#include "message_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int ARRIVAL_TIMEOUT_MS = 3000;

bool wait_readable(int handle, int timeout_ms) {
  pollfd wait{handle, POLLIN, 0};
  return poll(&wait, 1, timeout_ms) == 1;
}

// What the tests put in the record numbered serial, so a handed-over record
// shows which one it was.
Bytes record_content(uint16_t serial) { return {'r', static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8)}; }

void put_u16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_record(Bytes& out, uint16_t serial, const Bytes& content) {
  put_u16(out, serial);
  put_u16(out, static_cast<uint16_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
}

// A well-formed datagram carrying the given serials in the given order.
Bytes datagram(std::initializer_list<int> serials) {
  Bytes out{static_cast<uint8_t>(serials.size())};
  for (int serial : serials)
    put_record(out, static_cast<uint16_t>(serial), record_content(static_cast<uint16_t>(serial)));
  return out;
}

// The serials of a datagram as the channel wrote it; empty when malformed.
std::vector<int> serials_in(const Bytes& d) {
  std::vector<int> serials;
  if (d.empty()) return serials;
  size_t at = 1;
  for (int i = 0; i < d[0]; ++i) {
    if (at + 4 > d.size()) return {};
    serials.push_back(d[at] | (d[at + 1] << 8));
    at += 4 + static_cast<size_t>(d[at + 2] | (d[at + 3] << 8));
  }
  if (at != d.size()) return {};
  return serials;
}

// Reads one datagram off a socket, waiting for it; empty on time-out.
Bytes read_datagram(UdpSocket& socket) {
  static uint8_t buffer[65536];
  if (!wait_readable(socket.handle, ARRIVAL_TIMEOUT_MS)) return {};
  int length = sizeof buffer;
  if (socket.receive(buffer, length, false, nullptr) != 0) return {};
  return Bytes(buffer, buffer + length);
}

// A channel under test, the socket that is its peer, and a stranger on
// another port of the same address.
struct ChannelPair {
  MessageChannel channel;
  UdpSocket peer;
  UdpSocket stranger;

  ChannelPair() {
    EXPECT_EQ(channel.open(0), 0);
    EXPECT_EQ(peer.open(0), 0);
    EXPECT_EQ(stranger.open(0), 0);
    peer.set_peer(loopback_address(channel.port()));
    stranger.set_peer(loopback_address(channel.port()));
  }
  void point_channel_at_peer() { channel.set_peer(loopback_address(peer.port())); }

  // Sends a datagram to the channel and waits until it is queued there.
  bool inject(const Bytes& d, bool from_stranger = false) {
    UdpSocket& from = from_stranger ? stranger : peer;
    from.send(d.data(), static_cast<int>(d.size()));
    return wait_readable(channel.handle, ARRIVAL_TIMEOUT_MS);
  }

  std::vector<int> stored_serials() const {
    std::vector<int> serials;
    for (const ChannelRecord& record : channel.stored_records()) serials.push_back(record.serial);
    return serials;
  }
};

// One receive call and what it must do: hand over the record with this
// serial (NONE: return 1), and what has_data says afterwards (-1: unchecked).
constexpr int NONE = -1;
struct Call {
  int serial;
  int has_data_after = -1;
  bool keep = false;
};

// One step of a case: optionally a datagram in (or sends out), then the
// receive calls, then the state that must remain.
struct Step {
  std::optional<Bytes> in{};  // datagram sent to the channel
  bool from_stranger = false;
  std::vector<Call> calls{};
  std::vector<int> store{};  // serials left in the store, in arrival order
  int sends = 0;             // records the channel sends in this step
  int resend_depth = 0;      // then a resend of this depth (0: none)
  std::vector<int> out{};    // serials of the last datagram the channel sent
  int still_queued = -1;     // 1: a datagram still waits on the socket
};

struct ChannelCase {
  const char* name;
  int start_serial;  // next_receive_serial and next_send_serial at the start
  bool peer_set;
  std::vector<Step> steps;
};

std::vector<ChannelCase> channel_cases() {
  Bytes overlong{3};  // the second record claims 1000 bytes but holds 10
  put_record(overlong, 2, record_content(2));
  put_u16(overlong, 1);
  put_u16(overlong, 1000);
  overlong.insert(overlong.end(), 10, 0x33);

  Bytes cut_header{2};  // the second record's header ends after 3 bytes
  put_record(cut_header, 5, record_content(5));
  cut_header.insert(cut_header.end(), {4, 0, 3});

  Bytes count_beyond{9};  // N says 9, one record follows
  put_record(count_beyond, 0, record_content(0));

  Bytes exact_first{1, 0, 0, 3, 0, 'r', 0, 0};

  return {
      {"first send carries record 0 alone", 0, true, {{.sends = 1, .out = {0}}}},
      {"fourth send carries the newest three", 0, true, {{.sends = 4, .out = {3, 2, 1}}}},
      {"resend goes back as far as the history", 0, true, {{.sends = 5, .resend_depth = 7, .out = {4, 3, 2, 1, 0}}}},
      {"resend of 2 gives the newest two", 0, true, {{.sends = 5, .resend_depth = 2, .out = {4, 3}}}},
      {"sends number on across the wrap", 65534, true, {{.sends = 3, .out = {0, 65535, 65534}}}},
      {"exact bytes of a first datagram", 0, true, {{.in = exact_first, .calls = {{0}}}}},
      {"records 2,1,0 are handed over one per call, the rest from the store",
       0,
       true,
       {{.in = datagram({2, 1, 0}), .calls = {{0, 1}}, .store = {2, 1}},
        {.in = datagram({3, 2, 1}), .calls = {{1, 1}, {2, 0}}, .store = {}, .still_queued = 1},
        {.calls = {{3}, {NONE}}, .still_queued = 0}}},
      {"newer records wait for their turn",
       0,
       true,
       {{.in = datagram({2, 1, 0}), .calls = {{0}, {1}, {2}, {NONE}}},
        {.in = datagram({5, 4, 3}), .calls = {{3, 1}}, .store = {5, 4}},
        {.calls = {{4, 1}, {5, 0}, {NONE}}, .store = {}}}},
      {"walk stops at the first record already handed over",
       6,
       true,
       {{.in = datagram({6, 5, 4}), .calls = {{6}, {NONE}}, .store = {}},
        {.in = datagram({8, 5, 9}), .calls = {{NONE}}, .store = {8}}}},
      {"a gap waits for the datagram that fills it",
       0,
       true,
       {{.in = datagram({4, 3, 2}), .calls = {{NONE, 1}}, .store = {4, 3, 2}},
        {.in = datagram({2, 1, 0}), .calls = {{0}}, .store = {4, 3, 2, 1}},
        {.calls = {{1}, {2}, {3}, {4, 0}, {NONE}}, .store = {}}}},
      {"duplicates are stored once",
       0,
       true,
       {{.in = datagram({3, 2, 1}), .calls = {{NONE}}, .store = {3, 2, 1}},
        {.in = datagram({3, 2, 1}), .calls = {{NONE}}, .store = {3, 2, 1}},
        {.in = datagram({1, 1, 0}), .calls = {{0}, {1}, {2}, {3}, {NONE}}, .store = {}}}},
      {"a record claiming more bytes than follow ends the walk",
       0,
       true,
       {{.in = overlong, .calls = {{NONE}}, .store = {2}}}},
      {"a record header cut short ends the walk", 5, true, {{.in = cut_header, .calls = {{5}, {NONE}}, .store = {}}}},
      {"a count beyond the records present", 0, true, {{.in = count_beyond, .calls = {{0}, {NONE}}}}},
      {"a 1-byte datagram changes nothing",
       0,
       true,
       {{.in = Bytes{1}, .calls = {{NONE, 0}}, .store = {}}, {.in = datagram({0}), .calls = {{0}}}}},
      {"an empty datagram changes nothing",
       0,
       true,
       {{.in = Bytes{}, .calls = {{NONE}}},
        {.in = Bytes{0, 0}, .calls = {{NONE}}},
        {.in = datagram({0}), .calls = {{0}}}}},
      {"after set_peer another port is dropped",
       0,
       true,
       {{.in = datagram({1, 0}), .from_stranger = true, .calls = {{NONE}}, .store = {}},
        {.in = datagram({1, 0}), .calls = {{0}, {1}}}}},
      {"before set_peer any source is taken", 0, false, {{.in = datagram({0}), .from_stranger = true, .calls = {{0}}}}},
      {"keep hands the same record again",
       0,
       true,
       {{.in = datagram({1, 0}), .calls = {{0, 1, true}, {0, 1, true}, {0, 1}, {1, 0}}, .store = {}}}},
      {"serials run on across the wrap",
       65534,
       true,
       {{.in = datagram({0, 65535, 65534}), .calls = {{65534}, {65535}, {0}, {NONE}}, .store = {}},
        {.in = datagram({1, 0, 65535}), .calls = {{1}, {NONE}}, .store = {}}}},
      {"records before the wrap are old after it",
       2,
       true,
       {{.in = datagram({1, 0, 65535}), .calls = {{NONE}}, .store = {}},
        {.in = datagram({32770}), .calls = {{NONE}}, .store = {}},
        {.in = datagram({32769}), .calls = {{NONE}}, .store = {32769}}}},
  };
}

}  // namespace

// Datagrams in and out of one channel: what it hands over, keeps and sends.
TEST(MessageChannel, Cases) {
  for (const ChannelCase& c : channel_cases()) {
    SCOPED_TRACE(c.name);
    ChannelPair pair;
    if (c.peer_set) pair.point_channel_at_peer();
    pair.channel.next_receive_serial = static_cast<uint16_t>(c.start_serial);
    pair.channel.next_send_serial = static_cast<uint16_t>(c.start_serial);
    int step_number = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(step_number++));
      if (step.in) {
        ASSERT_TRUE(pair.inject(*step.in, step.from_stranger)) << "datagram did not arrive";
      }
      for (size_t i = 0; i < step.calls.size(); ++i) {
        const Call& call = step.calls[i];
        SCOPED_TRACE("call " + std::to_string(i));
        uint8_t buffer[MAX_RECORD_SIZE];
        int length = MAX_RECORD_SIZE;
        int result = pair.channel.receive_record(buffer, length, call.keep, nullptr);
        if (call.serial == NONE) {
          EXPECT_EQ(result, 1);
        } else {
          ASSERT_EQ(result, 0);
          EXPECT_EQ(Bytes(buffer, buffer + length), record_content(static_cast<uint16_t>(call.serial)));
        }
        if (call.has_data_after >= 0) {
          EXPECT_EQ(pair.channel.has_data(), call.has_data_after);
        }
      }
      if (step.in || !step.calls.empty()) {
        EXPECT_EQ(pair.stored_serials(), step.store);
      }
      if (step.still_queued >= 0) {
        EXPECT_EQ(wait_readable(pair.channel.handle, 0), step.still_queued == 1);
      }

      if (step.sends > 0 || step.resend_depth > 0) {
        Bytes last;
        for (int i = 0; i < step.sends; ++i) {
          Bytes content = record_content(static_cast<uint16_t>(c.start_serial + i));
          EXPECT_EQ(pair.channel.send_record(content.data(), static_cast<int>(content.size())), 0);
          last = read_datagram(pair.peer);
        }
        if (step.resend_depth > 0) {
          EXPECT_EQ(pair.channel.resend(step.resend_depth), 0);
          last = read_datagram(pair.peer);
        }
        EXPECT_EQ(serials_in(last), step.out);
        // Every record in it is the one sent under that serial.
        size_t at = 1;
        for (int serial : step.out) {
          Bytes content(last.begin() + static_cast<long>(at) + 4, last.begin() + static_cast<long>(at) + 7);
          EXPECT_EQ(content, record_content(static_cast<uint16_t>(serial)));
          at += 7;
        }
      }
    }
  }
}

TEST(MessageChannel, EmptyHistorySendsTheCountAlone) {
  ChannelPair pair;
  pair.point_channel_at_peer();
  pair.channel.resend(5);
  EXPECT_EQ(read_datagram(pair.peer), Bytes{0});
}

TEST(MessageChannel, TransmitSendsOnlyTheNewestRecordsThatFit) {
  struct Case {
    const char* name;
    std::vector<int> record_sizes;  // in sending order
    int redundancy;
    int resend_depth;  // 0: look at the last normal send
    std::vector<int> expected_serials;
    size_t expected_bytes;
  };
  std::vector<int> three_hundred(300, 3);
  std::vector<int> expected_255;
  for (int serial = 299; serial > 299 - 255; --serial) expected_255.push_back(serial);
  const Case cases[] = {
      {"at most 255 records", three_hundred, 3, 300, expected_255, 1 + 255 * 7},
      {"a resend deeper than 255 as well", three_hundred, 3, 1000, expected_255, 1 + 255 * 7},
      {"records of 10000 bytes: three fit", {10000, 10000, 10000, 10000}, 3, 4, {3, 2, 1}, 1 + 3 * 10004},
      {"a normal send is cut too", {16000, 16000, 16000}, 3, 0, {2, 1}, 1 + 2 * 16004},
      {"a record filling the largest datagram", {1, 32762}, 3, 2, {1}, 32767},
      {"a larger record is cut to fit alone", {1, 40000}, 3, 2, {1}, 32767},
      {"a large redundancy is cut at 255", three_hundred, 400, 0, expected_255, 1 + 255 * 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageChannel channel;
    UdpSocket peer;
    ASSERT_EQ(channel.open(0), 0);
    ASSERT_EQ(peer.open(0), 0);
    channel.set_peer(loopback_address(peer.port()));
    channel.redundancy = c.redundancy;
    Bytes last;
    for (size_t i = 0; i < c.record_sizes.size(); ++i) {
      Bytes record(static_cast<size_t>(c.record_sizes[i]), static_cast<uint8_t>(i));
      channel.send_record(record.data(), static_cast<int>(record.size()));
      last = read_datagram(peer);
    }
    if (c.resend_depth > 0) {
      channel.resend(c.resend_depth);
      last = read_datagram(peer);
    }
    EXPECT_EQ(last.size(), c.expected_bytes);
    EXPECT_EQ(serials_in(last), c.expected_serials);
    EXPECT_LE(channel.history_count(), CHANNEL_HISTORY_SIZE);
  }
}

// The store holds 256 records; the one that arrived first makes room.
TEST(MessageChannel, FullStoreDropsTheRecordThatArrivedFirst) {
  ChannelPair pair;
  pair.point_channel_at_peer();
  uint8_t buffer[MAX_RECORD_SIZE];
  int length = MAX_RECORD_SIZE;

  Bytes first{255};  // serials 256 down to 2
  for (int serial = 256; serial >= 2; --serial)
    put_record(first, static_cast<uint16_t>(serial), record_content(static_cast<uint16_t>(serial)));
  ASSERT_TRUE(pair.inject(first));
  EXPECT_EQ(pair.channel.receive_record(buffer, length, false, nullptr), 1);
  ASSERT_TRUE(pair.inject(datagram({1})));
  EXPECT_EQ(pair.channel.receive_record(buffer, length, false, nullptr), 1);
  ASSERT_EQ(pair.channel.stored_records().size(), 256u);

  ASSERT_TRUE(pair.inject(datagram({257})));  // pushes out 256, the first to arrive
  EXPECT_EQ(pair.channel.receive_record(buffer, length, false, nullptr), 1);
  ASSERT_EQ(pair.channel.stored_records().size(), 256u);
  EXPECT_EQ(pair.channel.stored_records().front().serial, 255);
  EXPECT_EQ(pair.channel.stored_records().back().serial, 257);

  ASSERT_TRUE(pair.inject(datagram({0})));  // pushes out 255
  for (int serial = 0; serial <= 254; ++serial) {
    SCOPED_TRACE(serial);
    length = MAX_RECORD_SIZE;
    ASSERT_EQ(pair.channel.receive_record(buffer, length, false, nullptr), 0);
    ASSERT_EQ(Bytes(buffer, buffer + length), record_content(static_cast<uint16_t>(serial)));
  }
  EXPECT_EQ(pair.channel.receive_record(buffer, length, false, nullptr), 1);  // 255 is gone
  EXPECT_EQ(pair.stored_serials(), (std::vector<int>{257}));
}

namespace {

// Sender and receiver channels with a shim socket between them that drops,
// repeats and swaps datagrams. The sender's peer is the shim; the shim
// forwards to the receiver, whose peer is the shim.
struct LossyLink {
  MessageChannel sender;
  MessageChannel receiver;
  UdpSocket shim;
  std::vector<uint32_t> delivered;

  LossyLink() {
    EXPECT_EQ(sender.open(0), 0);
    EXPECT_EQ(receiver.open(0), 0);
    EXPECT_EQ(shim.open(0), 0);
    sender.set_peer(loopback_address(shim.port()));
    shim.set_peer(loopback_address(receiver.port()));
    receiver.set_peer(loopback_address(shim.port()));
  }

  void forward(const Bytes& d) {
    shim.send(d.data(), static_cast<int>(d.size()));
    wait_readable(receiver.handle, ARRIVAL_TIMEOUT_MS);
    drain();
  }

  // Hands over everything available now; reads every queued datagram.
  void drain() {
    ProtocolMessage message;
    for (int guard = 0; guard < 10000; ++guard) {
      if (receiver.receive_message(message, false, nullptr) == 0) {
        delivered.push_back(message.take_u32());
        continue;
      }
      if (!wait_readable(receiver.handle, 0)) return;
    }
  }
};

}  // namespace

// Losses of up to two datagrams in a row, repeats and swaps: redundancy
// alone carries every record across exactly once and in order, also across
// the serial wrap.
TEST(MessageChannel, LossDuplicationAndReorderingStayInvisible) {
  struct Case {
    uint32_t seed;
    uint16_t start_serial;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {3, 65000}, {4, 65500}, {5, 32767}};
  constexpr uint32_t RECORDS = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + " from serial " + std::to_string(c.start_serial));
    LossyLink link;
    link.sender.next_send_serial = c.start_serial;
    link.receiver.next_receive_serial = c.start_serial;
    std::mt19937 random(c.seed);
    std::uniform_int_distribution<int> roll(0, 99);
    int dropped_in_a_row = 0;
    int drops = 0, repeats = 0, swaps = 0;
    Bytes held;
    bool holding = false;

    for (uint32_t i = 0; i < RECORDS; ++i) {
      ProtocolMessage message;
      message.type = 18;
      message.append_u32(i);
      link.sender.send_message(message);
      Bytes d = read_datagram(link.shim);
      ASSERT_FALSE(d.empty()) << "datagram " << i << " did not reach the shim";

      int dice = roll(random);
      bool tail = i + 2 >= RECORDS;  // the last records travel in the last datagrams only
      if (dice < 25 && dropped_in_a_row < 2 && !tail) {
        ++dropped_in_a_row;
        ++drops;
        continue;
      }
      dropped_in_a_row = 0;
      if (dice < 40 && !holding && !tail) {
        held = d;
        holding = true;
        ++swaps;
        continue;
      }
      link.forward(d);
      if (dice < 55) {
        link.forward(d);
        ++repeats;
      }
      if (holding) {
        link.forward(held);
        holding = false;
      }
    }
    if (holding) link.forward(held);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (link.delivered.size() < RECORDS && Clock::now() < deadline) {
      wait_readable(link.receiver.handle, 100);
      link.drain();
    }

    EXPECT_GT(drops, 100);
    EXPECT_GT(repeats, 100);
    EXPECT_GT(swaps, 100);
    ASSERT_EQ(link.delivered.size(), RECORDS);
    for (uint32_t i = 0; i < RECORDS; ++i) ASSERT_EQ(link.delivered[i], i);
    EXPECT_EQ(link.receiver.next_receive_serial, static_cast<uint16_t>(c.start_serial + RECORDS));
    EXPECT_TRUE(link.receiver.stored_records().empty());
  }
}

// More records than there are serials: each arrives once, in order.
TEST(MessageChannel, StreamAcrossTheSerialWrap) {
  MessageChannel sender;
  MessageChannel receiver;
  ASSERT_EQ(sender.open(0), 0);
  ASSERT_EQ(receiver.open(0), 0);
  sender.set_peer(loopback_address(receiver.port()));
  receiver.set_peer(loopback_address(sender.port()));

  constexpr uint32_t RECORDS = 70000;
  uint32_t expected = 0;
  uint32_t out_of_order = 0;
  ProtocolMessage in;
  auto take_all = [&] {
    for (int guard = 0; guard < 100000; ++guard) {
      if (receiver.receive_message(in, false, nullptr) == 0) {
        if (in.take_u32() != expected) ++out_of_order;
        ++expected;
        continue;
      }
      if (!wait_readable(receiver.handle, 0)) return;
    }
  };
  for (uint32_t i = 0; i < RECORDS; ++i) {
    ProtocolMessage out;
    out.type = 9;
    out.append_u32(i);
    sender.send_message(out);
    take_all();
  }
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (expected < RECORDS && Clock::now() < deadline) {
    wait_readable(receiver.handle, 100);
    take_all();
  }
  EXPECT_EQ(expected, RECORDS);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(receiver.next_receive_serial, static_cast<uint16_t>(RECORDS));
  EXPECT_EQ(sender.next_send_serial, static_cast<uint16_t>(RECORDS));
  EXPECT_TRUE(receiver.stored_records().empty());
}

TEST(MessageChannel, ReceiveMessageDecodesAndReportsTheSource) {
  ChannelPair pair;
  ProtocolMessage message;
  message.set_user_name("stale");
  sockaddr_in source{};

  // An empty record (the channel's first, so no buffer to reuse) is handed
  // over as a message of type 0.
  ASSERT_TRUE(pair.inject(Bytes{1, 0, 0, 0, 0}));
  ASSERT_EQ(pair.channel.receive_message(message, false, &source), 0);
  EXPECT_EQ(message.type, 0);
  EXPECT_STREQ(message.user_name(), "");
  EXPECT_EQ(message.payload_length(), 0);

  Bytes d{1};
  put_record(d, 1, Bytes{7, 'b', 'o', 'b', 0, 'h', 'i', 0});
  ASSERT_TRUE(pair.inject(d));
  ASSERT_EQ(pair.channel.receive_message(message, false, &source), 0);
  EXPECT_EQ(message.type, 7);
  EXPECT_STREQ(message.user_name(), "bob");
  char text[8];
  message.take_string(text, 7);
  EXPECT_STREQ(text, "hi");
  EXPECT_EQ(ntohs(source.sin_port), pair.peer.port());
  EXPECT_EQ(source.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // A datagram longer than a record can be is dropped whole.
  Bytes huge{1};
  put_record(huge, 2, Bytes(MAX_RECORD_SIZE, 1));
  ASSERT_TRUE(pair.inject(huge));
  EXPECT_EQ(pair.channel.receive_message(message, false, &source), 1);
  EXPECT_TRUE(pair.channel.stored_records().empty());
  EXPECT_EQ(pair.channel.next_receive_serial, 2);
}

// A message too large for one datagram is cut to fit, so the stream goes on
// past it instead of stalling at its serial.
TEST(MessageChannel, OversizedMessageIsCutAndTheStreamGoesOn) {
  MessageChannel sender;
  MessageChannel receiver;
  ASSERT_EQ(sender.open(0), 0);
  ASSERT_EQ(receiver.open(0), 0);
  sender.set_peer(loopback_address(receiver.port()));
  receiver.set_peer(loopback_address(sender.port()));

  ProtocolMessage big;
  big.type = 4;
  Bytes filler(40000, 7);
  big.append_bytes(filler.data(), static_cast<int>(filler.size()));
  sender.send_message(big);
  ProtocolMessage small;
  small.type = 9;
  small.append_u32(42);
  sender.send_message(small);

  ProtocolMessage in;
  std::vector<ProtocolMessage> got;
  for (int guard = 0; guard < 50 && got.size() < 2; ++guard) {
    if (receiver.receive_message(in, false, nullptr) == 0) {
      got.push_back(in);
      continue;
    }
    wait_readable(receiver.handle, 100);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 4);
  EXPECT_EQ(got[0].payload_length(), MAX_SENT_RECORD_SIZE - 2);
  EXPECT_EQ(got[1].type, 9);
  EXPECT_EQ(got[1].take_u32(), 42u);
}

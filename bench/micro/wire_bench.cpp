// Micro-benchmarks of the wire layer: the per-frame message (GAME_DATA with
// 8 data bytes) through encode and decode, and a 3-record datagram through
// two channels over loopback.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>

#include <cstdint>

#include "message_channel.h"
#include "messages.h"
#include "protocol_message.h"

namespace {

const uint8_t FRAME_INPUT[8] = {0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x7f, 0x80};

ProtocolMessage game_data_message() {
  ProtocolMessage message;
  write_game_data(message, FRAME_INPUT, sizeof FRAME_INPUT);
  return message;
}

// The next message on a channel, waiting up to 5 s in all; waits counts the
// times nothing was there yet.
bool receive_one(MessageChannel& channel, ProtocolMessage& message, int64_t& waits) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (channel.receive_message(message, false, nullptr) == 0) return true;
    ++waits;
    pollfd wait{channel.handle, POLLIN, 0};
    poll(&wait, 1, 100);
  }
  return false;
}

void BM_EncodeGameData(benchmark::State& state) {
  ProtocolMessage message = game_data_message();
  uint8_t record[MAX_RECORD_SIZE];
  for (auto _ : state) {
    int written = message.encode(record, MAX_RECORD_SIZE);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeGameData);

// What a sender does per frame: fill a message and encode it.
void BM_BuildAndEncodeGameData(benchmark::State& state) {
  uint8_t record[MAX_RECORD_SIZE];
  ProtocolMessage message;
  for (auto _ : state) {
    message.clear();
    write_game_data(message, FRAME_INPUT, sizeof FRAME_INPUT);
    int written = message.encode(record, MAX_RECORD_SIZE);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndEncodeGameData);

// What a receiver does per frame: decode the record and read the data.
void BM_DecodeGameData(benchmark::State& state) {
  uint8_t record[64];
  int length = game_data_message().encode(record, sizeof record);
  ProtocolMessage message;
  uint8_t data[sizeof FRAME_INPUT];
  for (auto _ : state) {
    message.decode(record, length);
    int got = read_game_data(message, data, sizeof data);
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeGameData);

// One send_message and one receive_message per iteration. The sender's
// history is primed, so every datagram carries three records (the new one
// and the two before it), as in steady play.
void BM_SendReceiveThreeRecordDatagram(benchmark::State& state) {
  MessageChannel sender;
  MessageChannel receiver;
  if (sender.open(0) != 0 || receiver.open(0) != 0) {
    state.SkipWithError("cannot open loopback sockets");
    return;
  }
  sender.set_peer(loopback_address(receiver.port()));
  receiver.set_peer(loopback_address(sender.port()));
  ProtocolMessage out = game_data_message();
  ProtocolMessage in;
  int64_t waits = 0;
  for (int i = 0; i < REDUNDANCY_DEPTH; ++i) {
    sender.send_message(out);
    if (!receive_one(receiver, in, waits)) {
      state.SkipWithError("a datagram did not arrive");
      return;
    }
  }

  // Loopback delivery is nearly always done when sendto returns; the "waits"
  // counter shows how often it was not.
  waits = 0;
  for (auto _ : state) {
    sender.send_message(out);
    if (!receive_one(receiver, in, waits)) {
      state.SkipWithError("a datagram did not arrive");
      break;
    }
    benchmark::DoNotOptimize(in.payload_length());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["waits"] = static_cast<double>(waits);
}
BENCHMARK(BM_SendReceiveThreeRecordDatagram);

}  // namespace

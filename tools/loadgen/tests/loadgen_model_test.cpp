/*
 * Unit tests for the load generator's pure parts. A step-by-step reference relay checks that
 * GamePlan predicts every batch sent; further tests cover the input generator, CacheMirror, the
 * receive and send record streams, the latency histogram and command-line parsing. Each
 * parameterized suite names its cases, so a failure shows which game, datagram sequence or command
 * line broke.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "latency_histogram.h"
#include "load_options.h"
#include "peer_stream.h"
#include "relay_model.h"

namespace {

// A straight rendering of the relay's lockstep rules (due players, zeros for
// members not yet due, skipped frames while nobody is due, batches of
// connection-type frames), fed with the generator's inputs. The model must
// predict every batch it sends.
struct ReferenceRelay {
  // One member: its unsent input bytes in queue, the combined frames gathered toward its next
  // batch, and every completed batch it has been sent.
  struct Member {
    int player;
    int connection_type;
    // Next game frame at which this member's input is used. It advances by one for each frame the
    // member takes part in.
    int due;
    std::deque<uint8_t> queue;
    std::vector<uint8_t> batch;
    std::vector<std::vector<uint8_t>> sent;
  };
  std::vector<Member> members;
  int frame_bytes;
  // Game frame the relay is about to produce. The smallest due frame in these cases is 1 (type 1,
  // delay 1), so starting at 1 loses nothing.
  int frame = 1;

  // Produces one game frame only if every due member has a full frame queued. Otherwise frame
  // stays put, so calls made after input runs out change nothing.
  void step() {
    std::vector<size_t> due;
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].due <= frame) due.push_back(i);
    }
    for (size_t i : due) {
      // Stall rather than skip: a frame is never produced while a due member's input is missing.
      if (members[i].queue.size() < static_cast<size_t>(frame_bytes)) return;
    }
    // No member is due yet, so the frame is skipped without sending anything; with due frames 8, 5
    // and 14, frames 1 to 4 are skipped.
    if (due.empty()) {
      ++frame;
      return;
    }
    // Places of members not yet due stay zero, matching GamePlan::fill_combined.
    std::vector<uint8_t> combined(members.size() * static_cast<size_t>(frame_bytes), 0);
    for (size_t i : due) {
      std::copy_n(members[i].queue.begin(), frame_bytes, combined.begin() + static_cast<long>(i) * frame_bytes);
    }
    for (size_t i : due) {
      Member& m = members[i];
      m.batch.insert(m.batch.end(), combined.begin(), combined.end());
      // A batch closes after connection_type combined frames, so the sent batches are numbered as
      // GamePlan::fill_batch numbers them.
      if (m.batch.size() >= static_cast<size_t>(m.connection_type) * combined.size()) {
        m.sent.push_back(m.batch);
        m.batch.clear();
      }
      m.queue.erase(m.queue.begin(), m.queue.begin() + frame_bytes);
      // Keeps due equal to the next frame, so a member that is due once stays due.
      ++m.due;
    }
    ++frame;
  }
};

struct GameCase {
  const char* name;
  int connection_type;
  std::vector<int> frame_delays;
  int frame_bytes;
  int repeat_period;
};

class RelayModelTest : public ::testing::TestWithParam<GameCase> {};

TEST_P(RelayModelTest, PredictsEveryBatchTheRelaySends) {
  const GameCase& c = GetParam();
  const int batches = 40;
  GamePlan plan;
  plan.frame_bytes = c.frame_bytes;
  plan.connection_type = c.connection_type;
  plan.repeat_period = c.repeat_period;
  ReferenceRelay relay;
  relay.frame_bytes = c.frame_bytes;
  for (size_t i = 0; i < c.frame_delays.size(); ++i) {
    // Player numbers 100, 107, 114 differ per member, so bytes placed at the wrong member position
    // cannot match.
    int player = 100 + static_cast<int>(i) * 7;
    int due = due_frame_for(c.connection_type, c.frame_delays[i]);
    plan.players.push_back(player);
    plan.due_frames.push_back(due);
    relay.members.push_back({player, c.connection_type, due, {}, {}, {}});
    // Each member's queue is preloaded with 40 batches, which is all the input it will ever send.
    std::vector<uint8_t> input(static_cast<size_t>(c.connection_type * c.frame_bytes));
    for (int b = 0; b < batches; ++b) {
      fill_input_batch(input.data(), c.frame_bytes, c.connection_type, player, static_cast<uint32_t>(b), c.repeat_period);
      relay.members.back().queue.insert(relay.members.back().queue.end(), input.begin(), input.end());
    }
  }
  // 400 steps is more than the relay can use, because step stalls once a due member's queue is
  // empty.
  for (int step = 0; step < 10 * batches; ++step) relay.step();

  std::vector<uint8_t> expected(static_cast<size_t>(plan.batch_bytes()));
  for (size_t position = 0; position < relay.members.size(); ++position) {
    const auto& sent = relay.members[position].sent;
    // A member with a later due frame still has input left when an earlier partner runs dry and
    // the relay stalls, so it receives fewer batches. With due frames 1 and 3 it gets 38, so half
    // is the floor required.
    ASSERT_GE(sent.size(), static_cast<size_t>(batches / 2)) << "member " << position;
    for (size_t b = 0; b < sent.size(); ++b) {
      SCOPED_TRACE("member " + std::to_string(position) + " batch " + std::to_string(b));
      // The expected batch b for this position is computed from scratch and compared byte for
      // byte.
      plan.fill_batch(expected.data(), static_cast<int>(position), static_cast<uint32_t>(b));
      ASSERT_EQ(sent[b], expected);
    }
  }
}

// Each case gives a name, connection type, one frame delay per member, frame bytes and repeat
// period. repeating_inputs uses period 16, so batches recur.
INSTANTIATE_TEST_SUITE_P(
    Games, RelayModelTest,
    ::testing::Values(GameCase{"lan_pair", 1, {1, 1}, 2, 0}, GameCase{"lan_pair_unequal_delay", 1, {1, 3}, 2, 0},
                      GameCase{"good_trio_unequal_delay", 3, {2, 1, 4}, 2, 0}, GameCase{"bad_pair", 6, {1, 2}, 3, 0},
                      GameCase{"single_player", 2, {1}, 5, 0}, GameCase{"repeating_inputs", 3, {1, 2}, 2, 16},
                      GameCase{"wide_frames", 1, {2, 1}, 16, 0}),
    [](const ::testing::TestParamInfo<GameCase>& info) { return std::string(info.param.name); });

TEST(RelayModel, FramesThatVaryNeverRepeatWithinACacheWindow) {
  // Each batch sent to a player carries its own newest frame, so batches
  // differ when frames do; the server's output cache must never hit.
  for (int player : {0, 1, 999}) {
    std::set<std::vector<uint8_t>> seen;
    std::vector<uint8_t> frame(2);
    // 1024 consecutive frames per player span four cache windows. With 2-byte frames only the
    // counter bytes exist, so this checks the counter alone.
    for (uint32_t j = 0; j < 4 * CACHE_POSITIONS; ++j) {
      fill_input_frame(frame.data(), 2, player, j, 0);
      ASSERT_TRUE(seen.insert(frame).second) << "player " << player << " frame " << j;
    }
  }
}

TEST(RelayModel, RepeatedInputsFollowTheirPeriod) {
  std::vector<uint8_t> a(4);
  std::vector<uint8_t> b(4);
  for (uint32_t j = 0; j < 40; ++j) {
    fill_input_frame(a.data(), 4, 3, j, 16);
    fill_input_frame(b.data(), 4, 3, j + 16, 16);
    EXPECT_EQ(a, b) << j;
    // Adjacent frames must still differ, so the repetition comes from the period and not from
    // constant output.
    fill_input_frame(b.data(), 4, 3, j + 1, 16);
    EXPECT_NE(a, b) << j;
  }
}

TEST(CacheMirror, PositionsMoveDownOnceFull) {
  CacheMirror cache;
  EXPECT_EQ(cache.tag_at(0), UNKNOWN_TAG);
  for (uint32_t i = 0; i < CACHE_POSITIONS; ++i) cache.append(i);
  EXPECT_EQ(cache.count(), CACHE_POSITIONS);
  EXPECT_EQ(cache.tag_at(0), 0u);
  EXPECT_EQ(cache.position_of(0), 0);
  cache.append(1000);  // the 257th drops the oldest
  EXPECT_EQ(cache.count(), CACHE_POSITIONS);
  EXPECT_EQ(cache.tag_at(0), 1u);
  EXPECT_EQ(cache.tag_at(CACHE_POSITIONS - 1), 1000u);
  EXPECT_EQ(cache.position_of(0), -1);
  EXPECT_EQ(cache.position_of(1), 0);
  // Sequence 256 is the entry just appended, the newest, at position 255.
  EXPECT_EQ(cache.position_of(CACHE_POSITIONS), CACHE_POSITIONS - 1);
  EXPECT_EQ(cache.position_of(CACHE_POSITIONS + 1), -1);  // not appended yet
  // A position past the end answers UNKNOWN_TAG even when the cache is full.
  EXPECT_EQ(cache.tag_at(CACHE_POSITIONS), UNKNOWN_TAG);
  cache.clear();
  EXPECT_EQ(cache.count(), 0);
}

// ---- streams ----------------------------------------------------------------

std::vector<uint8_t> datagram(std::initializer_list<std::pair<uint16_t, std::string>> records) {
  // Builds a datagram: a record-count byte, then for each record a little-endian 16-bit serial, a
  // little-endian 16-bit length and the bytes. The cases list records newest first.
  std::vector<uint8_t> out{static_cast<uint8_t>(records.size())};
  for (const auto& [serial, bytes] : records) {
    out.push_back(static_cast<uint8_t>(serial));
    out.push_back(static_cast<uint8_t>(serial >> 8));
    out.push_back(static_cast<uint8_t>(bytes.size()));
    out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

struct StreamCase {
  const char* name;
  int start;  // -1: the first datagram sets it
  std::vector<std::vector<uint8_t>> datagrams;
  std::string delivered;  // record bytes in delivery order
  uint64_t lost;
  uint64_t malformed;
};

class ReceiveStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReceiveStreamTest, HandsOverEachRecordOnceInOrder) {
  const StreamCase& c = GetParam();
  ReceiveStream stream;
  // With start -1 the stream is left unstarted, so its first datagram fixes the serial it expects.
  if (c.start >= 0) stream.begin_at(static_cast<uint16_t>(c.start));
  std::string delivered;
  for (const auto& d : c.datagrams) {
    stream.take(d.data(), static_cast<int>(d.size()),
                [&](const uint8_t* record, int length) { delivered.append(reinterpret_cast<const char*>(record), length); });
  }
  EXPECT_EQ(delivered, c.delivered);
  EXPECT_EQ(stream.lost_records, c.lost);
  EXPECT_EQ(stream.malformed, c.malformed);
}

// Drops trailing bytes, so the last record claims more bytes than remain.
std::vector<uint8_t> cut(std::vector<uint8_t> d, size_t drop) {
  d.resize(d.size() - drop);
  return d;
}

// In gap_counted_and_passed serial 0 is expected but the oldest present is 3, so serials 0 to 2
// count as 3 lost and d, e, f are still delivered. In record_past_the_end_stops_the_walk the
// truncated oldest record is lost and the intact newer one is delivered. A single byte is
// malformed; a count of zero is not.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, ReceiveStreamTest,
    ::testing::Values(
        StreamCase{"oldest_first", 0, {datagram({{2, "c"}, {1, "b"}, {0, "a"}})}, "abc", 0, 0},
        StreamCase{"repeats_skipped",
                   0,
                   {datagram({{0, "a"}}), datagram({{1, "b"}, {0, "a"}}), datagram({{2, "c"}, {1, "b"}, {0, "a"}}),
                    datagram({{2, "c"}, {1, "b"}, {0, "a"}})},
                   "abc",
                   0,
                   0},
        StreamCase{"gap_counted_and_passed", 0, {datagram({{5, "f"}, {4, "e"}, {3, "d"}})}, "def", 3, 0},
        StreamCase{"first_datagram_sets_the_start",
                   -1,
                   {datagram({{9, "c"}, {8, "b"}, {7, "a"}}), datagram({{11, "e"}, {10, "d"}, {9, "c"}})},
                   "abcde",
                   0,
                   0},
        StreamCase{"gap_after_the_start", -1, {datagram({{7, "a"}}), datagram({{12, "f"}})}, "af", 4, 0},
        StreamCase{"one_lost_datagram_is_covered",
                   0,
                   {datagram({{0, "a"}}), datagram({{2, "c"}, {1, "b"}, {0, "a"}})},
                   "abc",
                   0,
                   0},
        StreamCase{"serials_wrap", 65535, {datagram({{1, "c"}, {0, "b"}, {65535, "a"}}), datagram({{2, "d"}, {1, "c"}})},
                   "abcd", 0, 0},
        StreamCase{"record_past_the_end_stops_the_walk", 0, {cut(datagram({{1, "bb"}, {0, "a"}}), 1)}, "bb", 1, 0},
        StreamCase{"short_datagram", 0, {std::vector<uint8_t>{1}}, "", 0, 1},
        StreamCase{"empty_record_list", 0, {std::vector<uint8_t>{0, 0}}, "", 0, 0}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// Each datagram from push carries the newest record plus up to two before it, so losing one
// datagram in three never loses a record. After reset(8) a 9-byte record is refused with 1.
TEST(SendStream, CarriesTheTwoRecordsBeforeTheNewest) {
  SendStream out;
  out.reset(8);
  std::vector<uint8_t> buffer(static_cast<size_t>(out.datagram_limit()));
  ReceiveStream in;
  in.begin_at(0);
  std::string delivered;
  auto deliver = [&](const uint8_t* record, int length) { delivered.append(reinterpret_cast<const char*>(record), length); };
  int length = 0;
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    // Records of 1 to 5 bytes, each a run of one letter.
    std::string record(1 + i % 5, static_cast<char>('a' + i % 26));
    expected += record;
    ASSERT_EQ(out.push(reinterpret_cast<const uint8_t*>(record.data()), static_cast<int>(record.size()), buffer.data(),
                       length),
              0);
    // The record-count byte grows 1, 2, 3 and then stays at 3.
    EXPECT_EQ(buffer[0], std::min(i + 1, 3));
    // Datagrams 1, 4, 7 and so on are dropped; the next datagram still carries their record.
    if (i % 3 != 1) in.take(buffer.data(), length, deliver);  // every third datagram lost
  }
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(in.lost_records, 0u);

  uint8_t too_long[9] = {};
  uint16_t serial = out.next_serial;
  // A refused push must not consume a serial, since the receiver would count the skipped serial as
  // a lost record.
  EXPECT_EQ(out.push(too_long, 9, buffer.data(), length), 1);
  EXPECT_EQ(out.next_serial, serial);
}

// ---- histogram ----------------------------------------------------------------

TEST(LatencyHistogram, PercentilesStayWithinABucket) {
  // An empty histogram reports 0 for any percentile.
  LatencyHistogram h;
  EXPECT_EQ(h.percentile(0.5), 0u);
  for (uint64_t v = 1; v <= 100000; ++v) h.add(v);
  EXPECT_EQ(h.count(), 100000u);
  EXPECT_EQ(h.max(), 100000u);
  // The reported percentile never falls below the exact value and exceeds it by at most one
  // sub-bucket's share; for q 0.5 that is between 50000 and 50000 x (1 + 1/SUB_BUCKETS).
  for (double q : {0.5, 0.9, 0.99, 0.999}) {
    double exact = q * 100000;
    double got = static_cast<double>(h.percentile(q));
    EXPECT_GE(got, exact) << q;
    EXPECT_LE(got, exact * (1 + 1.0 / LatencyHistogram::SUB_BUCKETS)) << q;
  }
  // The top percentile is the exact maximum, not a bucket bound.
  EXPECT_EQ(h.percentile(1.0), 100000u);
}

TEST(LatencyHistogram, SmallValuesAreExactAndWeightsCount) {
  LatencyHistogram h;
  // Weights count as samples: 99 of 7 and one of 40, so the 99th percentile still falls on 7 and
  // only 0.999 reaches 40.
  h.add(7, 99);
  h.add(40, 1);
  EXPECT_EQ(h.percentile(0.5), 7u);
  EXPECT_EQ(h.percentile(0.99), 7u);
  EXPECT_EQ(h.percentile(0.999), 40u);
  // A value near the top of the uint64 range must still land in a bucket and be reported exactly
  // as the maximum.
  h.add(uint64_t{1} << 62);
  EXPECT_EQ(h.max(), uint64_t{1} << 62);
  EXPECT_EQ(h.percentile(1.0), uint64_t{1} << 62);
  // Bucket edges are contiguous. Each bucket's top maps to itself, and the value just past the
  // previous top maps to it, so no value falls between buckets.
  for (int b = 1; b < LatencyHistogram::BUCKETS; ++b) {
    ASSERT_EQ(LatencyHistogram::bucket_of(LatencyHistogram::bucket_top(b)), b);
    ASSERT_EQ(LatencyHistogram::bucket_of(LatencyHistogram::bucket_top(b - 1) + 1), b);
  }
}

// ---- options -----------------------------------------------------------------

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  bool accepted;
};

class OptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionsTest, AcceptsOnlyRunsTheRelayCanCarry) {
  std::vector<std::string> args{"morvanta-loadgen"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must outlive the parse. parse_options returns 0
  // when it accepts.
  for (std::string& a : args) argv.push_back(a.data());
  LoadOptions options;
  std::string error;
  EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), options, error) == 0, GetParam().accepted)
      << error;
}

// batch_at_the_relay_limit and batch_over_the_relay_limit differ only in connection type: 4
// players of 128 bytes give batches of 1024 and 1536 bytes, and the relay limit lies between them.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, OptionsTest,
    ::testing::Values(OptionCase{"defaults", {}, true},
                      OptionCase{"thousand_paced", {"--players", "1000", "--mode", "paced", "--rate", "60"}, true},
                      OptionCase{"players_not_in_whole_games", {"--players", "5", "--game-size", "2"}, false},
                      OptionCase{"batch_over_the_relay_limit",
                                 {"--game-size", "4", "--players", "4", "--frame-bytes", "128", "--connection-type", "3"},
                                 false},
                      OptionCase{"batch_at_the_relay_limit",
                                 {"--game-size", "4", "--players", "4", "--frame-bytes", "128", "--connection-type", "2"},
                                 true},
                      OptionCase{"name_with_a_stray_format", {"--name", "p%s"}, false},
                      OptionCase{"name_too_long", {"--name", "a-very-long-user-name-pattern-%d", "--players", "100"}, false},
                      OptionCase{"repeat_too_long_for_the_cache", {"--repeat-inputs=300"}, false},
                      OptionCase{"connection_type_out_of_range", {"--connection-type", "7"}, false},
                      OptionCase{"value_missing", {"--players"}, false},
                      OptionCase{"unknown_option", {"--fast"}, false},
                      OptionCase{"trailing_junk_in_number", {"--players", "10x"}, false}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST(Options, RepeatInputsTakesAnOptionalPeriod) {
  // A bare --repeat-inputs does not take the next argument as its period. --players still parses
  // as its own option, and the default period applies.
  std::vector<std::string> args{"x", "--repeat-inputs", "--players", "4"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  LoadOptions options;
  std::string error;
  ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), options, error), 0) << error;
  EXPECT_EQ(options.repeat_period, DEFAULT_REPEAT_PERIOD);
  EXPECT_EQ(options.players, 4);

  // The options object is reused here; the =5 form sets the period explicitly.
  args = {"x", "--repeat-inputs=5"};
  argv.clear();
  for (std::string& a : args) argv.push_back(a.data());
  ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), options, error), 0) << error;
  EXPECT_EQ(options.repeat_period, 5);
}

TEST(Options, PlayerNamesFillInTheNumber) {
  // %d takes the number, %% gives a literal %, and a pattern without %d is used as it stands.
  EXPECT_EQ(format_player_name("load%d", 7), "load7");
  EXPECT_EQ(format_player_name("a%%b%d", 12), "a%b12");
  EXPECT_EQ(format_player_name("same", 3), "same");
}

}  // namespace

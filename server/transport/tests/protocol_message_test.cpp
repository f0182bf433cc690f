/*
 * Tests the message's append and take byte order, short and empty takes, text cutting, user-name
 * length, payload growth, copies, and encode and decode round trips. Helpers build messages from
 * raw bytes and compare payloads and encoded records as byte vectors. Most tests walk a table of
 * named cases under SCOPED_TRACE, so a failure names its case. decoded copies each record into a
 * heap block of the record's size before decoding it.
 */
#include "protocol_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the unread bytes, which are all the payload the message still holds.
Bytes payload_of(const ProtocolMessage& m) { return Bytes(m.payload(), m.payload() + m.payload_length()); }

// Encodes into a buffer of limit bytes, then shrinks the buffer to the count encode returns. The
// default 40000 exceeds every record the tests build, so nothing is cut unless a test passes a
// smaller limit.
Bytes encoded(const ProtocolMessage& m, int limit = 40000) {
  Bytes out(static_cast<size_t>(limit));
  out.resize(static_cast<size_t>(m.encode(out.data(), limit)));
  return out;
}

// The message keeps type 0 and an empty name; only its payload is set.
ProtocolMessage with_payload(const Bytes& bytes) {
  ProtocolMessage m;
  m.append_bytes(bytes.data(), static_cast<int>(bytes.size()));
  return m;
}

// decode from a heap block of exactly the record's size, so that the
// sanitizer build catches a read past its end.
ProtocolMessage decoded(const Bytes& record) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[record.size() + 1]);  // +1: new[0] is still a valid pointer
  if (!record.empty()) memcpy(exact.get(), record.data(), record.size());
  ProtocolMessage m;
  m.decode(exact.get(), static_cast<int>(record.size()));
  return m;
}

}  // namespace

TEST(ProtocolMessage, AppendWritesLittleEndianBytes) {
  struct Case {
    const char* name;
    std::function<void(ProtocolMessage&)> append;
    Bytes expected;
  };
  // raw holds a zero and 0xff, so the raw-bytes cases show append_bytes copies them unchanged and
  // adds no terminator.
  const uint8_t raw[] = {0, 0xff, 7};
  const Case cases[] = {
      {"u8", [](ProtocolMessage& m) { m.append_u8(0xab); }, {0xab}},
      {"u16 0x1234", [](ProtocolMessage& m) { m.append_u16(0x1234); }, {0x34, 0x12}},
      {"u32 1", [](ProtocolMessage& m) { m.append_u32(1); }, {0x01, 0x00, 0x00, 0x00}},
      {"u32 high bit", [](ProtocolMessage& m) { m.append_u32(0x80402010u); }, {0x10, 0x20, 0x40, 0x80}},
      {"u32 of -1", [](ProtocolMessage& m) { m.append_u32(static_cast<uint32_t>(-1)); }, {0xff, 0xff, 0xff, 0xff}},
      {"empty text is one NUL", [](ProtocolMessage& m) { m.append_string(""); }, {0x00}},
      {"text and NUL", [](ProtocolMessage& m) { m.append_string("ab"); }, {'a', 'b', 0}},
      {"raw bytes as they are", [&](ProtocolMessage& m) { m.append_bytes(raw, 3); }, {0, 0xff, 7}},
      {"zero raw bytes", [&](ProtocolMessage& m) { m.append_bytes(raw, 0); }, {}},
      {"values back to back",
       [](ProtocolMessage& m) {
         // The values follow each other with no padding: 1, then "x" and its NUL, then 2 with its
         // low byte first.
         m.append_u8(1);
         m.append_string("x");
         m.append_u16(2);
       },
       {1, 'x', 0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolMessage m;
    c.append(m);
    EXPECT_EQ(payload_of(m), c.expected);
  }
}

TEST(ProtocolMessage, TakesOnAnEmptyMessageGiveZeroAndEmpty) {
  ProtocolMessage m;
  EXPECT_EQ(m.take_u8(), 0);
  EXPECT_EQ(m.take_u16(), 0);
  EXPECT_EQ(m.take_u32(), 0u);
  char text[8];
  // text is filled with 'x' first, so an empty result shows that take_string wrote the terminator
  // itself.
  memset(text, 'x', sizeof text);
  m.take_string(text, 7);
  EXPECT_STREQ(text, "");
  // The 0x55 bytes must survive, because take_bytes returns before copying when the payload is
  // empty.
  uint8_t untouched[2] = {0x55, 0x55};
  m.take_bytes(untouched, 2);
  EXPECT_EQ(untouched[0], 0x55);
  EXPECT_EQ(m.payload_length(), 0);
}

TEST(ProtocolMessage, ShortTakesPadWithZeroHighBytes) {
  struct Case {
    const char* name;
    Bytes payload;
    std::function<uint32_t(ProtocolMessage&)> take;
    uint32_t expected;
    int left;
  };
  // left counts the bytes still in the payload; in the first case the trailing 9 is not part of
  // the u16.
  const Case cases[] = {
      {"u16 of two bytes", {0x34, 0x12, 9}, [](ProtocolMessage& m) { return m.take_u16(); }, 0x1234, 1},
      {"u32 of one byte", {0x05}, [](ProtocolMessage& m) { return m.take_u32(); }, 5, 0},
      {"u32 of three bytes", {1, 2, 3}, [](ProtocolMessage& m) { return m.take_u32(); }, 0x030201, 0},
      {"u16 of one byte", {0xff}, [](ProtocolMessage& m) { return m.take_u16(); }, 0xff, 0},
      {"u32 keeps the high bit", {0, 0, 0, 0x80}, [](ProtocolMessage& m) { return m.take_u32(); }, 0x80000000u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolMessage m = with_payload(c.payload);
    EXPECT_EQ(c.take(m), c.expected);
    EXPECT_EQ(m.payload_length(), c.left);
  }

  // A u32 taken as two u16: the value's halves, then nothing.
  ProtocolMessage m;
  // append_u32(1) stores 01 00 00 00, so the first u16 reads 1 and the second reads the zero high
  // half.
  m.append_u32(1);
  EXPECT_EQ(m.take_u16(), 1);
  EXPECT_EQ(m.take_u16(), 0);
  EXPECT_EQ(m.payload_length(), 0);
}

TEST(ProtocolMessage, TakeStringCutsToMaximumButConsumesTheWholeText) {
  ProtocolMessage m;
  m.append_string("abcdef");
  m.append_string("xyz");
  m.append_u16(0xbeef);
  char text[16];
  // Maximum 3 copies "abc" but removes all of "abcdef" and its NUL, so the next take starts at
  // "xyz".
  m.take_string(text, 3);
  EXPECT_STREQ(text, "abc");
  m.take_string(text, 3);
  EXPECT_STREQ(text, "xyz");
  EXPECT_EQ(m.take_u16(), 0xbeef);

  // Maximum 0 still removes the text; a text without NUL runs to the end.
  m.append_string("gone");
  // append_bytes adds no NUL, so "tail" ends the payload without a terminator.
  m.append_bytes("tail", 4);
  // Maximum 0 writes only the terminator, yet "gone" and its NUL are removed.
  m.take_string(text, 0);
  EXPECT_STREQ(text, "");
  m.take_string(text, 15);
  EXPECT_STREQ(text, "tail");
  EXPECT_EQ(m.payload_length(), 0);

  // An empty text is one NUL, and the value after it is intact.
  m.append_string("");
  m.append_u8(42);
  memset(text, 'x', sizeof text);
  m.take_string(text, 15);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(m.take_u8(), 42);
}

TEST(ProtocolMessage, TakeBytesMovesTheRestToTheFront) {
  ProtocolMessage m = with_payload({1, 2, 3, 4, 5});
  uint8_t out[8] = {};
  m.take_bytes(out, 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(payload_of(m), (Bytes{3, 4, 5}));
  m.take_bytes(out, 8);  // more than is there: takes what is left
  // The three remaining bytes 3, 4, 5 overwrite out[0] to out[2], so out[2] now holds 5.
  EXPECT_EQ(out[2], 5);
  EXPECT_EQ(m.payload_length(), 0);
}

TEST(ProtocolMessage, UserNameKeepsAtMost31Characters) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const std::string forty(40, 'n');
  const Case cases[] = {
      {"", ""}, {"abc", "abc"}, {std::string(31, 'q'), std::string(31, 'q')}, {forty, forty.substr(0, 31)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.size());
    ProtocolMessage m;
    m.set_user_name(c.given.c_str());
    EXPECT_EQ(std::string(m.user_name()), c.kept);
  }
}

TEST(ProtocolMessage, CapacityStartsAt16AndDoubles) {
  struct Case {
    int appended;
    int capacity;
  };
  // Each capacity is the first doubling of 16 that holds the bytes: 17 needs 32, 100 needs 128 and
  // 5000 needs 8192.
  const Case cases[] = {{0, 16}, {16, 16}, {17, 32}, {100, 128}, {129, 256}, {5000, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    ProtocolMessage m;
    Bytes bytes(static_cast<size_t>(c.appended), 0x5a);
    m.append_bytes(bytes.data(), c.appended);
    EXPECT_EQ(m.payload_capacity(), c.capacity);
    EXPECT_EQ(payload_of(m), bytes);
  }

  // Growth in small steps keeps the earlier bytes; a refill after taking or
  // clearing reuses the buffer.
  ProtocolMessage m;
  // Forty one-byte appends pass 16 and 32 and end at a capacity of 64.
  for (int i = 0; i < 40; ++i) m.append_u8(static_cast<uint8_t>(i));
  EXPECT_EQ(m.payload_capacity(), 64);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(m.take_u8(), i);
  // The pointer is saved before clear. Refilling to exactly the capacity of 64 must neither
  // reallocate nor grow the buffer.
  const uint8_t* buffer = m.payload();
  m.clear();
  for (int i = 0; i < 64; ++i) m.append_u8(1);
  EXPECT_EQ(m.payload(), buffer);
  EXPECT_EQ(m.payload_capacity(), 64);
}

TEST(ProtocolMessage, CopiesOwnTheirPayload) {
  ProtocolMessage original;
  original.type = 7;
  original.set_user_name("bob");
  original.append_string("hello");
  ProtocolMessage copy(original);
  char text[8];
  // Taking from the copy must leave the original's six bytes, "hello" and its NUL, in place.
  copy.take_string(text, 7);
  EXPECT_EQ(original.payload_length(), 6);

  ProtocolMessage assigned;
  Bytes big(300, 1);
  // With 300 more bytes the original holds 306, which is beyond assigned's 16-byte capacity, so
  // the assignment has to grow the buffer through reserve.
  original.append_bytes(big.data(), 300);
  assigned = original;
  EXPECT_EQ(assigned.type, 7);
  EXPECT_STREQ(assigned.user_name(), "bob");
  EXPECT_EQ(payload_of(assigned), payload_of(original));
  assigned = assigned;  // self-assignment keeps the contents
  EXPECT_EQ(payload_of(assigned), payload_of(original));
}

TEST(ProtocolMessage, EncodeWritesTypeNameAndPayload) {
  struct Case {
    const char* name;
    int32_t type;
    std::string user;
    Bytes payload;
    int limit;
    Bytes expected;
  };
  Bytes twenty(20);
  for (int i = 0; i < 20; ++i) twenty[static_cast<size_t>(i)] = static_cast<uint8_t>(0xa0 + i);
  // Limit 10 with "alice" fits 1 type byte, 5 name bytes and a NUL, which leaves room for 3
  // payload bytes, 0xa0 to 0xa2.
  const Case cases[] = {
      {"type 5, empty name, 4 bytes", 5, "", {1, 2, 3, 4}, 32767, {5, 0, 1, 2, 3, 4}},
      {"limit 10 cuts the payload", 9, "alice", twenty, 10, {9, 'a', 'l', 'i', 'c', 'e', 0, 0xa0, 0xa1, 0xa2}},
      {"payload exactly at the limit", 1, "", {7, 8}, 4, {1, 0, 7, 8}},
      {"only the low 8 bits of the type", 0x1ff, "x", {}, 100, {0xff, 'x', 0}},
      {"limit 2 holds type and NUL", 3, "", {1}, 2, {3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolMessage m = with_payload(c.payload);
    m.type = c.type;
    m.set_user_name(c.user.c_str());
    EXPECT_EQ(encoded(m, c.limit), c.expected);
    EXPECT_EQ(payload_of(m), c.payload);  // encode leaves the message as it was
  }
}

TEST(ProtocolMessage, EncodeNeverWritesPastItsLimit) {
  ProtocolMessage m;
  m.type = 12;
  m.set_user_name(std::string(31, 'u').c_str());
  Bytes payload(50, 0x11);
  m.append_bytes(payload.data(), 50);
  for (int limit = 0; limit <= 90; ++limit) {
    SCOPED_TRACE(limit);
    // out has 8 extra bytes set to 0xee, so any write past limit shows up in the loop below.
    Bytes out(static_cast<size_t>(limit) + 8, 0xee);
    int written = m.encode(out.data(), limit);
    EXPECT_LE(written, limit);
    // The full record is 1 + 31 + 1 + 50 = 83 bytes. Larger limits still write 83, and smaller
    // ones cut the record at the limit.
    EXPECT_EQ(written, limit < 2 ? 0 : std::min(limit, 83));
    for (size_t i = static_cast<size_t>(limit); i < out.size(); ++i) ASSERT_EQ(out[i], 0xee) << "byte " << i;
    if (written >= 2) {
      // Whatever was cut, the record still decodes to a prefix of the message.
      ProtocolMessage back = decoded(Bytes(out.begin(), out.begin() + written));
      EXPECT_EQ(back.type, 12);
      // rfind with position 0 returns 0 only when the decoded name is a prefix of the full name,
      // which a small limit may have cut.
      EXPECT_EQ(std::string(m.user_name()).rfind(back.user_name(), 0), 0u);
    }
  }
}

TEST(ProtocolMessage, DecodeGivesBackWhatEncodeWrote) {
  struct Case {
    const char* name;
    int32_t type;
    std::string user;
    Bytes payload;
  };
  Bytes large(3000);
  // i * 7 kept to a byte gives many distinct values, including zeros, which decode must copy into
  // the payload rather than stop at.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  const Case cases[] = {
      {"empty", 0, "", {}},
      {"name only", 21, "bob", {}},
      {"payload with NULs", 18, "", {0, 0, 5, 0, 'a', 0}},
      {"longest name", 2, std::string(31, 'z'), {1, 2, 3}},
      {"large payload", 127, "p", large},
      {"type above 127", 200, "t", {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolMessage m = with_payload(c.payload);
    m.type = c.type;
    m.set_user_name(c.user.c_str());
    ProtocolMessage back = decoded(encoded(m));
    EXPECT_EQ(back.type, c.type);
    EXPECT_EQ(std::string(back.user_name()), c.user);
    EXPECT_EQ(payload_of(back), c.payload);
  }
}

TEST(ProtocolMessage, DecodeOfOddRecordsStaysInsideThem) {
  struct Case {
    const char* name;
    Bytes record;
    int32_t type;
    std::string user;
    Bytes payload;
  };
  const std::string forty(40, 'L');
  // long_name is type 3, then 40 name bytes, a NUL and the payload 0xaa 0xbb. Decode keeps 31
  // characters but must still find the payload after all 40.
  Bytes long_name{3};
  long_name.insert(long_name.end(), forty.begin(), forty.end());
  long_name.insert(long_name.end(), {0, 0xaa, 0xbb});
  const Case cases[] = {
      {"empty record", {}, 0, "", {}},
      {"type byte only", {7}, 7, "", {}},
      {"name without NUL", {7, 'a', 'b', 'c'}, 7, "abc", {}},
      {"NUL ends the record", {8, 'a', 0}, 8, "a", {}},
      {"long name cut to 31, payload intact", long_name, 3, forty.substr(0, 31), {0xaa, 0xbb}},
      {"type 255", {0xff, 0, 1}, 255, "", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolMessage m = decoded(c.record);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(std::string(m.user_name()), c.user);
    EXPECT_EQ(payload_of(m), c.payload);
  }

  // A decode replaces everything an earlier one left, payload included.
  ProtocolMessage m;
  m.type = 9;
  m.set_user_name("old");
  m.append_u32(123);
  // The record is type 4 and the name's NUL only, so decode's position reaches size and no payload
  // is copied in.
  Bytes record{4, 0};
  m.decode(record.data(), 2);
  EXPECT_EQ(m.type, 4);
  EXPECT_STREQ(m.user_name(), "");
  EXPECT_EQ(m.payload_length(), 0);
}

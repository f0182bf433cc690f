// Fuzz target: ProtocolMessage decode, takes, appends and encode, checked
// against a plain model of the payload.
//
// Input: byte 0 = number of operations k (0..31), the next k bytes are the
// operations, the rest is a record to decode first.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "exercise_message.h"
#include "fuzz_check.h"
#include "protocol_message.h"

namespace {

// The expected state after each operation, kept as plain values that ProtocolMessage must match
// byte for byte.
struct Model {
  int32_t type = 0;
  std::string name;
  std::vector<uint8_t> payload;
};

// Reads a record as type byte, NUL-terminated name, payload. For {7, 'a', 'b', 0, 9} the type is
// 7, the name "ab" and the payload {9}. Without a NUL the whole rest is the name and the payload
// is empty. An empty record gives the default model.
Model model_of_record(const uint8_t* record, size_t size) {
  Model model;
  if (size == 0) return model;
  model.type = record[0];
  const uint8_t* end = record + size;
  const uint8_t* name_start = record + 1;
  const uint8_t* nul = std::find(name_start, end, 0);
  model.name.assign(name_start, nul);
  // A longer name is expected cut to USER_NAME_MAX.
  if (model.name.size() > static_cast<size_t>(USER_NAME_MAX)) model.name.resize(USER_NAME_MAX);
  if (nul != end) model.payload.assign(nul + 1, end);
  return model;
}

void check_matches(const ProtocolMessage& message, const Model& model) {
  FUZZ_CHECK(message.type == model.type);
  FUZZ_CHECK(model.name == message.user_name());
  FUZZ_CHECK(message.payload_length() == static_cast<int>(model.payload.size()));
  FUZZ_CHECK(std::equal(model.payload.begin(), model.payload.end(), message.payload()));
  int capacity = message.payload_capacity();
  // The capacity must be a power-of-two multiple of INITIAL_PAYLOAD_CAPACITY. A ratio of 4 gives 4
  // & 3 == 0 and passes. A ratio of 6 gives 6 & 5 == 4 and fails.
  FUZZ_CHECK(capacity >= message.payload_length() && capacity >= INITIAL_PAYLOAD_CAPACITY);
  FUZZ_CHECK(capacity % INITIAL_PAYLOAD_CAPACITY == 0 &&
             ((capacity / INITIAL_PAYLOAD_CAPACITY) & (capacity / INITIAL_PAYLOAD_CAPACITY - 1)) == 0);
}

// Little-endian value of the first width bytes of the model's payload
// (fewer when it is shorter), removed from it.
uint32_t model_take(Model& model, size_t width) {
  size_t taken = std::min(width, model.payload.size());
  uint32_t value = 0;
  for (size_t i = 0; i < taken; ++i) value |= static_cast<uint32_t>(model.payload[i]) << (8 * i);
  model.payload.erase(model.payload.begin(), model.payload.begin() + static_cast<long>(taken));
  return value;
}

// The low nibble picks the operation, and 14 and 15 fall to exercise_message. The high nibble is a
// parameter of 0..15. For 0x35 that is case 5 with parameter 3: append_u16(0x0311), which the
// model records as 0x11, 0x03.
void apply(uint8_t operation, ProtocolMessage& message, Model& model) {
  int parameter = operation >> 4;
  switch (operation & 0x0f) {
    case 0:
      FUZZ_CHECK(message.take_u8() == model_take(model, 1));
      break;
    case 1:
      FUZZ_CHECK(message.take_u16() == model_take(model, 2));
      break;
    case 2:
      FUZZ_CHECK(message.take_u32() == model_take(model, 4));
      break;
    case 3: {
      // maximum runs 0..45. The buffer has one spare byte and is filled with 'x', so the
      // comparison through text.data() holds only if take_string wrote a NUL within maximum + 1.
      int maximum = parameter * 3;
      std::vector<char> text(static_cast<size_t>(maximum) + 1, 'x');
      message.take_string(text.data(), maximum);
      auto nul = std::find(model.payload.begin(), model.payload.end(), 0);
      std::string whole(model.payload.begin(), nul);
      FUZZ_CHECK(whole.substr(0, static_cast<size_t>(maximum)) == text.data());
      // The whole string and its NUL are consumed even when only maximum characters were copied;
      // with no NUL the entire payload goes.
      model.payload.erase(model.payload.begin(), nul == model.payload.end() ? nul : nul + 1);
      break;
    }
    case 4: {
      std::vector<uint8_t> out(static_cast<size_t>(parameter));
      size_t expected = std::min(out.size(), model.payload.size());
      message.take_bytes(out.data(), parameter);
      // Only the bytes the payload had are compared; the rest of out is left unchecked.
      FUZZ_CHECK(std::equal(out.begin(), out.begin() + static_cast<long>(expected), model.payload.begin()));
      model.payload.erase(model.payload.begin(), model.payload.begin() + static_cast<long>(expected));
      break;
    }
    case 5:
      message.append_u16(static_cast<uint16_t>(0x0100 * parameter + 0x11));
      model.payload.push_back(0x11);
      model.payload.push_back(static_cast<uint8_t>(parameter));
      break;
    case 6:
      // Parameter 2 appends 0x02040608, which the model holds as 08 06 04 02.
      message.append_u32(0x01020304u * static_cast<uint32_t>(parameter));
      for (int i = 0; i < 4; ++i)
        model.payload.push_back(static_cast<uint8_t>((0x01020304u * static_cast<uint32_t>(parameter)) >> (8 * i)));
      break;
    case 7: {
      // parameter characters of 'a' + parameter, so parameter 0 appends only a NUL.
      std::string text(static_cast<size_t>(parameter), 'a' + parameter);
      message.append_string(text.c_str());
      model.payload.insert(model.payload.end(), text.begin(), text.end());
      model.payload.push_back(0);
      break;
    }
    case 8: {
      // Appending 2^parameter bytes walks the capacity through its doublings.
      if (model.payload.size() > 65536) break;
      // Blocks run from 1 to 32768 bytes; the 65536-byte cap above keeps repeated appends bounded.
      std::vector<uint8_t> block(static_cast<size_t>(1) << parameter, static_cast<uint8_t>(parameter));
      message.append_bytes(block.data(), static_cast<int>(block.size()));
      model.payload.insert(model.payload.end(), block.begin(), block.end());
      break;
    }
    case 9: {
      std::string name(static_cast<size_t>(parameter) * 3, 'n');
      message.set_user_name(name.c_str());
      // set_user_name is expected to keep only USER_NAME_MAX characters of the up to 45 given.
      model.name = name.substr(0, USER_NAME_MAX);
      break;
    }
    case 10: {
      // encode with a small limit: never past the limit, and what it wrote
      // is the model's record cut at the limit.
      int limit = parameter * 5;
      // The limit runs 0..75. The 16 extra bytes filled with 0xee show any write past the limit.
      std::vector<uint8_t> out(static_cast<size_t>(limit) + 16, 0xee);
      int written = message.encode(out.data(), limit);
      FUZZ_CHECK(written >= 0 && written <= limit);
      for (size_t i = static_cast<size_t>(limit); i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xee);
      if (limit >= 2) {
        FUZZ_CHECK(out[0] == static_cast<uint8_t>(model.type));
        // For limit 10, name "abc" and a 20-byte payload: name_kept 3, the NUL at out[4],
        // payload_kept min(20, 10 - 3 - 2) = 5, written 10.
        size_t name_kept = std::min(model.name.size(), static_cast<size_t>(limit - 2));
        FUZZ_CHECK(memcmp(model.name.data(), out.data() + 1, name_kept) == 0);
        FUZZ_CHECK(out[1 + name_kept] == 0);
        size_t payload_kept = std::min(model.payload.size(), static_cast<size_t>(limit) - name_kept - 2);
        FUZZ_CHECK(written == static_cast<int>(name_kept + 2 + payload_kept));
        FUZZ_CHECK(std::equal(model.payload.begin(), model.payload.begin() + static_cast<long>(payload_kept),
                              out.begin() + static_cast<long>(name_kept) + 2));
      }
      break;
    }
    case 11: {
      ProtocolMessage copy(message);
      check_matches(copy, model);
      // The target already holds a byte, so the assignment has to replace its payload, not add to
      // it.
      ProtocolMessage assigned;
      assigned.append_u8(1);
      assigned = message;
      check_matches(assigned, model);
      // The check after the switch then shows this take left the original message unchanged.
      copy.take_u32();  // a copy owns its payload
      break;
    }
    case 12:
      message.clear();
      // A cleared message must match the default model: type 0, empty name, empty payload.
      model = Model{};
      break;
    case 13:
      // Types 0..255 in steps of 17.
      message.type = parameter * 17;
      model.type = parameter * 17;
      break;
    default:
      // Takes move the rest of the payload forward, so keep this to the
      // sizes messages have.
      if (message.payload_length() <= 4096) exercise_message(message);
      break;
  }
  // The model is checked after every operation, so the first divergence aborts at the operation
  // that caused it.
  check_matches(message, model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The low five bits give up to 31 operations, never more than the bytes after byte 0. {0x23,
  // three operations, record...} gives 3.
  size_t operations = std::min<size_t>(data[0] & 0x1f, size - 1);
  const uint8_t* record = data + 1 + operations;
  size_t record_size = size - 1 - operations;
  // Records over 65536 bytes are skipped whole.
  if (record_size > 65536) return 0;

  // decode from an exact-size copy, so a read past the record shows.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[record_size]);
  memcpy(exact.get(), record, record_size);
  ProtocolMessage message;
  // A payload already present must be gone after decode for the model comparison to hold.
  message.append_u32(0xdeadbeef);  // decode must drop what was there
  message.decode(exact.get(), static_cast<int>(record_size));
  Model model = model_of_record(exact.get(), record_size);
  check_matches(message, model);
  exercise_message(message);

  for (size_t i = 0; i < operations; ++i) apply(data[1 + i], message, model);
  return 0;
}

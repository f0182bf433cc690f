#pragma once
#include "protocol_message.h"

// Reads a received message every way the server or a client may: the
// encode/decode round trip, each take operation, and every catalogue read,
// each on its own copy. Aborts when a read breaks an invariant; the sanitizers
// catch any access outside the message.
void exercise_message(const ProtocolMessage& message);

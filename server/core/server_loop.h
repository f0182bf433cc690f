#pragma once
#include <cstdint>

class UdpSocket;

// The server's entry: banner, settings, main port, then one single-threaded
// loop until SIGINT or SIGTERM. Returns the exit code: 0 after an orderly
// shutdown, 1 when the main port cannot be opened.

inline constexpr const char* PROTOCOL_VERSION = "0.83";
inline constexpr const char* SERVER_VERSION = "0.86";
inline constexpr uint32_t TOUCH_REQUEST_INTERVAL_MS = 60000;
inline constexpr int WAIT_TIMEOUT_SECONDS = 1;
inline constexpr int MAIN_PORT_BUFFER_SIZE = 256;

int run_server();
void print_banner();
void handle_stop_signal(int signal_number);
// One handshake datagram of the main port: PING or HELLO.
void handle_main_port(UdpSocket& main_socket);

// One pass of the main loop, skip_wait in/out; exposed so tests can step it.
struct LoopState {
  uint32_t last_touch_request = 0;
  int skip_wait = 0;
};
void run_pass(UdpSocket& main_socket, LoopState& loop);

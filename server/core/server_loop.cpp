#include "server_loop.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "client.h"
#include "clock.h"
#include "config.h"
#include "game.h"
#include "log.h"
#include "udp_socket.h"

namespace {

std::atomic<int> stop_requested{0};
std::atomic<int> sigint_seen{0};
std::atomic<int> sigterm_seen{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr const char* BANNER_LOGO[] = {
    " __  __  ___  ____  __     __ _    _   _ _____  _    ",
    "|  \\/  |/ _ \\|  _ \\ \\ \\   / // \\  | \\ | |_   _|/ \\   ",
    "| |\\/| | | | | |_) | \\ \\ / // _ \\ |  \\| | | | / _ \\  ",
    "| |  | | |_| |  _ <   \\ V // ___ \\| |\\  | | |/ ___ \\ ",
    "|_|  |_|\\___/|_| \\_\\   \\_//_/   \\_\\_| \\_| |_/_/   \\_\\",
    "                         netplay server",
};

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = handle_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal during the wait ends it at once.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void print_banner() {
  for (const char* line : BANNER_LOGO) printf("%s\r\n", line);
  printf("\r\n");
  printf("Morvanta Server v%s (%s/%s)\r\n", SERVER_VERSION, __DATE__, __TIME__);
  printf("%s\r\n", std::string(72, '-').c_str());
  printf("\r\n");
  fflush(stdout);
}

void handle_stop_signal(int signal_number) {
  if (signal_number == SIGINT) {
    sigint_seen = 1;
    stop_requested = 1;
  } else if (signal_number == SIGTERM) {
    sigterm_seen = 1;
    stop_requested = 1;
  }
}

void handle_main_port(UdpSocket& main_socket) {
  char buffer[MAIN_PORT_BUFFER_SIZE] = {};
  int length = MAIN_PORT_BUFFER_SIZE - 1;
  sockaddr_in sender{};
  // The result is not checked: an oversized datagram is judged by its first
  // 255 bytes, and a failed read leaves zeros that match nothing.
  main_socket.receive(buffer, length, false, &sender);
  main_socket.set_peer(sender);

  if (strcmp(buffer, "PING") == 0) {
    main_socket.send("PONG", 5);
    return;
  }
  if (strncmp(buffer, "HELLO", 5) != 0) return;

  char address[16];
  log_line("Got connection request from: %s:%i", format_address(sender, address), ntohs(sender.sin_port));
  if (strcmp(buffer + 5, PROTOCOL_VERSION) != 0) {
    main_socket.send("VER", 4);
    return;
  }
  ClientList& clients = client_list();
  if (clients.count_users() >= server_config().max_users) {
    main_socket.send("TOO", 4);
    return;
  }
  Client* client = new Client;
  clients.append(client);
  char reply[32];
  int reply_length = snprintf(reply, sizeof reply, "HELLOD00D%i", client->port());
  main_socket.send(reply, reply_length + 1);
}

// The order of one pass:
//   1. at most one handshake datagram of the main port
//   2. the server-list touch request (once a minute while public)
//   3. every client's step (one message or its timers)
//   4. every game's tick, repeated while any game advances
//   5. the wait on all sockets, skipped once after a wait that found activity
void run_pass(UdpSocket& main_socket, LoopState& loop) {
  if (main_socket.has_data()) handle_main_port(main_socket);

  if (server_config().public_ != 0 && timer_expired(loop.last_touch_request, TOUCH_REQUEST_INTERVAL_MS, tick_ms())) {
    loop.last_touch_request = tick_ms();
  }

  client_list().process_all();
  game_list().tick_until_idle();

  if (loop.skip_wait > 0) {
    --loop.skip_wait;
  } else if (wait_for_sockets(WAIT_TIMEOUT_SECONDS, 0) == 1) {
    loop.skip_wait = 1;
  }
}

int run_server() {
  print_banner();
  load_config();
  install_signal_handlers();
  // One descriptor per client: make room for a full server.
  raise_descriptor_limit(65536);
  install_game_hooks();

  const ServerConfig& config = server_config();
  UdpSocket* main_socket = new UdpSocket;
  log_line("Initializing Morvanta communication layer...");
  if (main_socket->open(config.port) != 0) {
    log_line("ERROR: Can't listen on port %i!", config.port);
    delete main_socket;
    return 1;
  }
  log_line("Listening on port %i for incoming connections...", config.port);

  LoopState loop;
  while (!stop_requested) {
    run_pass(*main_socket, loop);
  }
  if (sigint_seen) log_line("SIGINT- Shutting down...");
  if (sigterm_seen) log_line("SIGTERM- Shutting down...");
  log_line("Cleaning up...");
  delete main_socket;
  return 0;
}

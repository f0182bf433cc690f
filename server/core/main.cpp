#include "client.h"
#include "game.h"
#include "server_loop.h"

int main() {
  int exit_code = run_server();
  // Games go first: destroying a client must never leave a game pointing at it.
  game_list().clear();
  client_list().clear();
  return exit_code;
}

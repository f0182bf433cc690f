/*
 * Connects the games code to the client dispatch. GameSide answers the GameHooks queries from the
 * process-wide game list and its games, routes each game request type to its handler, and picks a
 * member's timer from its game's state. install_game_hooks registers one static GameSide.
 */
#include "game.h"
#include "messages.h"

namespace {

class GameSide final : public GameHooks {
 public:
  bool is_listed(const Game* game) const override { return game_list().is_listed(game); }
  int game_count() const override { return game_list().count(); }
  void write_list_entries(ProtocolMessage& message) const override { game_list().write_list_entries(message); }
  void broadcast_to_members(const Game* game, const ProtocolMessage& message) override { game->broadcast(message); }
  void leave_listed_game(Client& client) override { ::leave_listed_game(client); }

  // Message types not listed here are ignored.
  void handle_request(Client& client, ProtocolMessage& message) override {
    switch (message.type) {
      case CREATE_GAME:
        create_game(client, message);
        break;
      case JOIN_GAME:
        join_game(client, message);
        break;
      case KICK_PLAYER:
        kick_player(client, message);
        break;
      case START_GAME:
        start_game_request(client);
        break;
      case GAME_DATA:
        receive_game_data(client, message);
        break;
      case GAME_CACHE:
        receive_game_cache(client, message);
        break;
      case DROP_GAME:
        drop_game(client);
        break;
      default:
        break;
    }
  }

  // A waiting game runs neither timer; netsync and play each have their own timeout and limit.
  void run_play_timers(Client& client, uint32_t now_ms) override {
    if (client.game->state == GAME_NETSYNC) {
      run_netsync_timer(client, now_ms);
    } else if (client.game->state == GAME_PLAYING) {
      run_play_timer(client, now_ms);
    }
  }
};

}  // namespace

void install_game_hooks() {
  // A function-local static: installing again registers the same object.
  static GameSide side;
  set_game_hooks(&side);
}

// The server-list announcement records started games here once it exists.
void note_game_started(const char*) {}

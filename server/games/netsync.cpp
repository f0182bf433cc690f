/*
 * Starts a game and waits for netsync. A start request from a member with a live game resets every
 * member's play state, numbers members from 1 in list order and sends each a START_GAME. The game
 * stays in netsync until netsync_step sees every member ready, then broadcasts READY_TO_PLAY.
 * run_netsync_timer resends a silent member's recent records every ten seconds and sets it idle at
 * the limit.
 */
#include "clock.h"
#include "game.h"
#include "log.h"
#include "messages.h"

void start_game_request(Client& client) {
  if (!client.has_live_game()) return;
  client.game->start();
  log_line("%s started game.", client.user_name);
}

// A start is accepted in every state: a running game starts over, idle
// members included.
void Game::start() {
  state = GAME_NETSYNC;
  current_frame = 1;
  int32_t count = static_cast<int32_t>(members.size());
  for (int32_t i = 0; i < count; ++i) {
    members[static_cast<size_t>(i)]->player_number = i + 1;
    start_player(*members[static_cast<size_t>(i)], count);
  }
  note_game_started(name.c_str());
  broadcast_status();
}

void start_player(Client& client, int32_t player_count) {
  client.state = CLIENT_PLAYING;
  client.play_timeouts = 0;
  client.frame_size = -1;
  client.netsync_ready = false;
  client.netsync_timeouts = 0;
  client.netsync_timer = tick_ms();
  client.served = false;
  // The first frame this member takes part in: type 2 with frame delay 1 gives 2 * 2 - 1 = 3, type
  // 1 with delay 1 gives frame 1.
  client.due_frame = client.connection_type * (client.frame_delay + 1) - 1;

  ProtocolMessage start;
  StartGameMessage{static_cast<uint16_t>(client.frame_delay), static_cast<uint8_t>(client.player_number),
                   static_cast<uint8_t>(player_count)}
      .write(start);
  client.send_to(start);

  client.output_cache.clear();
  client.input_cache.clear();
  client.output_batch.clear();
  // Input left over from an earlier run would shift the new run's frames.
  client.input_queue.clear();
}

void Game::netsync_step() {
  for (const Client* member : members) {
    // A member set idle during netsync stays unready, so the game keeps waiting in netsync.
    if (!member->netsync_ready) return;
  }
  log_line("Got netsync from every game's player. Starting game.");
  state = GAME_PLAYING;
  ProtocolMessage ready;
  write_empty(ready, READY_TO_PLAY);
  broadcast(ready);
}

void run_netsync_timer(Client& client, uint32_t now) {
  if (client.netsync_ready) return;
  if (!timer_expired(client.netsync_timer, NETSYNC_TIMEOUT_MS, now)) return;
  log_line("%s client netsync timeout #%i", client.user_name, client.netsync_timeouts);
  client.channel->resend(client.frame_delay + RESEND_EXTRA);
  client.netsync_timer = now;
  // The count starts at 0 on each start and rises by one, so the limit is reached exactly once.
  if (++client.netsync_timeouts == NETSYNC_TIMEOUT_LIMIT) {
    log_line("%s client got too many netsync timeouts. leaving game", client.user_name);
    client.set_idle();
  }
}

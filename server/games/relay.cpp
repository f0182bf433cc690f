#include <algorithm>
#include <cstring>
#include <vector>

#include "clock.h"
#include "game.h"
#include "log.h"
#include "messages.h"

namespace {

// The relay runs on the main thread only; one set of work buffers serves
// every game. The combined frame grows with the largest game seen and is
// then reused, so a running game does not allocate per frame.
std::vector<uint8_t> combined_frame;
std::vector<Client*> due_players;
ProtocolMessage relay_message;

int queued_frame_length(const Client& client) { return std::min(client.frame_size, client.input_queue.size()); }

}  // namespace

int peek_frame(const Client& client, uint8_t* buffer) {
  int count = queued_frame_length(client);
  if (count <= 0) return 0;
  memcpy(buffer, client.input_queue.data(), static_cast<size_t>(count));
  return count;
}

void take_frame(Client& client) {
  int count = queued_frame_length(client);
  if (count > 0) client.input_queue.consume(count);
}

void receive_game_data(Client& client, ProtocolMessage& message) {
  client.play_timeouts = 0;
  if (!client.has_live_game()) return;
  int length = message.take_u16();
  // A length field that claims more than the message holds marks a broken
  // message: it is dropped whole rather than guessed at.
  if (length > message.payload_length()) return;
  const uint8_t* data = message.payload();
  if (client.frame_size == -1) {
    int frame_size = length / client.connection_type;
    // A player frame beyond the frame buffer size is refused: such a
    // player never has a frame, and its game waits for it as for a silent one.
    if (frame_size > FRAME_BUFFER_SIZE) return;
    client.frame_size = frame_size;
  }
  client.input_queue.append(data, length);
  client.input_cache.push(data, length);
}

void receive_game_cache(Client& client, ProtocolMessage& message) {
  client.play_timeouts = 0;
  if (!client.has_live_game()) return;
  int position = message.take_u8();
  if (position >= client.input_cache.count()) return;
  const CacheEntry& entry = client.input_cache.at(position);
  if (entry.size() > 0) client.input_queue.append(entry.data(), entry.size());
}

void queue_output(Client& client, const uint8_t* bytes, int length) {
  if (length > 0) client.output_batch.append(bytes, length);
  if (client.output_batch.size() < client.connection_type * length) return;

  const ByteBuffer& batch = client.output_batch;
  relay_message.clear();
  int position = client.output_cache.find(batch.data(), batch.size());
  if (position >= 0) {
    CachePositionMessage{static_cast<uint8_t>(position)}.write(relay_message);
  } else {
    write_game_data(relay_message, batch.data(), static_cast<uint16_t>(batch.size()));
    client.output_cache.push(batch.data(), batch.size());
  }
  client.send_to(relay_message);
  client.output_batch.clear();
}

bool Game::relay_step() {
  bool anyone_playing = false;
  due_players.clear();
  for (Client* member : members) {
    if (member->state != CLIENT_IDLE) anyone_playing = true;
    if (member->state == CLIENT_PLAYING && member->due_frame <= current_frame) {
      if (queued_frame_length(*member) <= 0) return false;  // the frame is not complete yet
      due_players.push_back(member);
    }
  }
  if (!anyone_playing) {
    state = GAME_WAITING;
    broadcast_status();
    return false;
  }
  if (due_players.empty()) {
    ++current_frame;
    return false;
  }

  // Every member keeps its place, idle and not yet due ones as zeros. The
  // buffer is sized from the members, so players with unequal frame lengths
  // cannot write past it; only combined_length bytes go out.
  int combined_length = static_cast<int>(members.size()) * due_players[0]->frame_size;
  size_t needed = static_cast<size_t>(combined_length);
  for (const Client* player : due_players) {
    needed = std::max(needed, members.size() * static_cast<size_t>(queued_frame_length(*player)));
  }
  if (combined_frame.size() < needed) combined_frame.resize(needed);
  std::fill_n(combined_frame.begin(), needed, 0);
  size_t position = 0;
  for (Client* player : due_players) {
    while (members[position] != player) ++position;
    int length = queued_frame_length(*player);
    memcpy(combined_frame.data() + position * static_cast<size_t>(length), player->input_queue.data(),
           static_cast<size_t>(length));
  }
  for (Client* player : due_players) {
    queue_output(*player, combined_frame.data(), combined_length);
    player->served = true;
  }
  ++current_frame;
  for (Client* player : due_players) {
    take_frame(*player);
    ++player->due_frame;
    player->served = false;
  }
  return true;
}

bool Game::tick() {
  switch (state) {
    case GAME_WAITING:
      return false;
    case GAME_NETSYNC:
      netsync_step();
      return false;
    case GAME_PLAYING:
      return relay_step();
  }
  return false;
}

bool GameList::tick_all_games() {
  bool advanced = false;
  // A tick never adds or removes games, so the list stays put while we walk it.
  for (Game* game : games) advanced = game->tick() || advanced;
  return advanced;
}

// Games never share members and nothing but ticks runs between the rounds,
// so a game whose tick changed nothing (no frame sent, same state, same
// frame number) would do exactly the same nothing in the next round: only the
// games that did something are ticked again.
void GameList::tick_until_idle() {
  tick_round.assign(games.begin(), games.end());
  bool advanced = true;
  while (advanced) {
    advanced = false;
    tick_next.clear();
    for (Game* game : tick_round) {
      GameState state_before = game->state;
      int32_t frame_before = game->current_frame;
      bool sent = game->tick();
      advanced = sent || advanced;
      if (sent || game->state != state_before || game->current_frame != frame_before) tick_next.push_back(game);
    }
    tick_round.swap(tick_next);
  }
}

void drop_game(Client& client) {
  if (!client.has_live_game()) return;
  ProtocolMessage notice;
  notice.set_user_name(client.user_name);
  DropGameMessage{static_cast<uint8_t>(client.player_number)}.write(notice);
  client.game->broadcast(notice);
  client.set_idle();
}

void run_play_timer(Client& client, uint32_t now) {
  if (!timer_expired(client.last_receive_at, PLAY_TIMEOUT_MS, now)) return;
  log_line("%s client timeout #%i", client.user_name, client.play_timeouts);
  client.channel->resend(client.frame_delay + RESEND_EXTRA);
  client.last_receive_at = now;
  if (++client.play_timeouts >= PLAY_TIMEOUT_LIMIT) {
    log_line("%s client got too many timeouts. leaving game", client.user_name);
    client.set_idle();
  }
}

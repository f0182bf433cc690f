/*
 * Keeps the server's games in one process-wide GameList of raw Game pointers and handles create,
 * join, leave and kick requests. create_game allocates a Game with new and adds it to the list. A
 * game is destroyed by close_game when its owner leaves, or by GameList::clear, and both call
 * client_list().clear_game_references on it before deleting it. Members are Client pointers in
 * join order, and changes are broadcast to the members or to every client. listed mirrors list
 * membership: add sets it and remove clears it.
 */
#include "game.h"

#include <algorithm>
#include <cstdio>

#include "log.h"
#include "messages.h"

namespace {

// Each create_game takes the current value and then increments it, so game ids run 0, 1, 2 for the
// life of the process.
int32_t next_game_id = 0;

const char* const GAME_STATE_NAMES[] = {"Wait", "Netsync", "Playing"};

}  // namespace

// Only states 0 to 2 have names; any other value, negative ones included, gives "?".
const char* game_state_name(int state) { return state >= 0 && state <= 2 ? GAME_STATE_NAMES[state] : "?"; }

GameList& game_list() {
  // A function-local static, built on first use and shared by every caller.
  static GameList list;
  return list;
}

// A linear scan that returns the first game with this id, or nullptr when none has it.
Game* GameList::find_game(int32_t id) const {
  for (Game* game : games) {
    if (game->id == id) return game;
  }
  return nullptr;
}

bool GameList::is_listed(const Game* game) const {
  // Reads the flag rather than searching, and a null game counts as not listed.
  return game && game->listed;
}

void GameList::write_list_entries(ProtocolMessage& message) const {
  for (const Game* game : games) {
    char players[32];
    // The player column is "members/max", for example "2/4"; snprintf cuts it to fit the 32-byte
    // buffer.
    snprintf(players, sizeof players, "%i/%i", static_cast<int>(game->members.size()), game->max_players);
    write_status_game(message, {game->name, game->id, game->owner->emulator_name, game->owner->user_name, players,
                                static_cast<uint8_t>(game->state)});
  }
}

Game* GameList::add(Game* game) {
  games.push_back(game);
  game->listed = true;
  return game;
}

void GameList::remove(const Game* game) {
  auto found = std::find(games.begin(), games.end(), game);
  // Removing a game that is not in the list changes nothing, its flag included.
  if (found == games.end()) return;
  (*found)->listed = false;
  games.erase(found);
}

void GameList::clear() {
  for (Game* game : games) {
    // References are cleared before each delete; clear sends no closing notice, unlike close_game.
    client_list().clear_game_references(game);
    delete game;
  }
  games.clear();
}

void Game::broadcast(const ProtocolMessage& message) const {
  for (Client* member : members) member->send_to(message);
}

void Game::add_member(Client& client) {
  members.push_back(&client);
  ProtocolMessage notice;
  JoinGameMessage{id, client.user_name, client.latency_ms, static_cast<uint16_t>(client.id),
                  static_cast<uint8_t>(client.connection_type)}
      .write(notice);
  broadcast(notice);
}

void Game::remove_member(Client& client) {
  members.erase(std::remove(members.begin(), members.end(), &client), members.end());
  // The member is erased before close_game runs. Because close_game deletes this, nothing may
  // touch the Game after this call when the owner left.
  if (&client == owner) close_game();
}

void Game::close_game() {
  ProtocolMessage closed;
  GameIdMessage{id}.write(closed);
  client_list().broadcast(closed);
  game_list().remove(this);
  client_list().clear_game_references(this);
  // The object is freed here, so callers must not use their Game pointer after close_game or after
  // an owner's remove_member.
  delete this;
}

void Game::send_player_list(MessageChannel& channel) const {
  ProtocolMessage list;
  write_player_count(list, static_cast<int32_t>(members.size()));
  for (const Client* member : members) {
    write_player_entry(list, {member->user_name, member->latency_ms, static_cast<uint16_t>(member->id),
                              static_cast<uint8_t>(member->connection_type)});
  }
  channel.send_message(list);
}

void Game::broadcast_status() const {
  ProtocolMessage status;
  GameStatusMessage{id, static_cast<uint8_t>(state), static_cast<uint8_t>(members.size()),
                    static_cast<uint8_t>(max_players)}
      .write(status);
  client_list().broadcast(status);
}

// A client belongs to one game at most: asking to create or join another one
// first takes it out of the one it is in, with the usual notices.
void create_game(Client& client, ProtocolMessage& message) {
  CreateGameMessage request;
  request.read(message);
  // Leaving first means a client that owns a game closes it before the new one exists.
  client.leave_game();

  Game* game = new Game;
  game->owner = &client;
  game->id = next_game_id++;
  // The stored name is cut to GAME_NAME_MAX characters.
  game->name = request.game_name.substr(0, GAME_NAME_MAX);
  client.game = game_list().add(game);

  ProtocolMessage notice;
  notice.set_user_name(client.user_name);
  CreateGameMessage{request.game_name, client.emulator_name, game->id}.write(notice);
  client_list().broadcast(notice);
  // Joining as the first member comes after the creation broadcast, so clients see the game
  // created before its owner's join notice.
  game->add_member(client);
  log_line("%s created a new game: %i, %s.", client.user_name, game->id, request.game_name.c_str());
}

void join_game(Client& client, ProtocolMessage& message) {
  JoinGameMessage request;
  request.read(message);
  Game* game = game_list().find_game(request.game_id);
  // An unknown id, or the game the client is already in, is ignored and the client stays where it
  // is.
  if (!game || game == client.game) return;
  client.leave_game();

  client.game = game;
  // The player list is sent before add_member, so the newcomer sees only the earlier members and
  // then gets its own join notice with everyone else.
  game->send_player_list(*client.channel);
  game->add_member(client);
  log_line("%s joined game %i.", client.user_name, request.game_id);
  game->broadcast_status();
}

void leave_listed_game(Client& client) {
  Game* game = client.game;
  ProtocolMessage notice;
  notice.set_user_name(client.user_name);
  UserIdMessage{static_cast<uint16_t>(client.id)}.write(notice, QUIT_GAME);
  // The notice goes out before the removal, so the leaving client still receives it.
  game->broadcast(notice);
  // The owner leaving closes and destroys the game.
  bool closes = game->owner == &client;
  game->remove_member(client);
  if (!closes) game->broadcast_status();
}

void kick_player(Client& client, ProtocolMessage& message) {
  UserIdMessage request;
  request.read(message);
  Client* target = client_list().find_by_id(request.user_id);
  // Only the owner of the target's current game may kick; an unknown id or a target without a live
  // game is ignored.
  if (!target || !target->has_live_game() || target->game->owner != &client) return;
  target->leave_game();
}

/*
 * Client serves one lobby connection: each call to process reads at most one message from its
 * channel, or checks its timers when none arrived, and returns true when the client must be
 * removed. A login starts a ping test of PING_ROUNDS round trips whose result sets latency_ms and
 * frame_delay and either welcomes the user or rejects it. Game requests and play timers go to the
 * GameHooks installed with set_game_hooks; with none installed those requests are ignored and no
 * game counts as live. ClientList owns the clients as raw pointers, processes them in one pass and
 * deletes each one that asks to be removed, after it leaves its game.
 */
#include "client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "config.h"
#include "lobby.h"
#include "log.h"
#include "messages.h"

namespace {

// Incremented by each Client construction, so ids are not reused within a run.
int32_t next_client_id = 0;
GameHooks* installed_hooks = nullptr;

const char* const CLIENT_STATE_NAMES[] = {"Connecting", "Idle", "Playing"};

}  // namespace

// Only 0 to 2 index the name table; any other state gives "?".
const char* client_state_name(int state) { return state >= 0 && state <= 2 ? CLIENT_STATE_NAMES[state] : "?"; }

void set_game_hooks(GameHooks* hooks) { installed_hooks = hooks; }

GameHooks* game_hooks() { return installed_hooks; }

// A nonzero result from open marks setup as failed, and process then asks for removal on its first
// call.
Client::Client() : id(next_client_id++), channel(new MessageChannel), last_receive_at(tick_ms()), setup_failed(false) {
  setup_failed = channel->open(0) != 0;
}

Client::~Client() = default;

// A game pointer alone is not enough: the hooks must still list that game.
bool Client::has_live_game() const { return game && installed_hooks && installed_hooks->is_listed(game); }

void Client::set_idle() {
  state = CLIENT_IDLE;
  last_keepalive_at = tick_ms();
}

void Client::leave_game() {
  if (!game) return;
  // The hooks hear of the departure only while the game is listed; the pointer is cleared in every
  // case.
  if (has_live_game()) installed_hooks->leave_listed_game(*this);
  game = nullptr;
}

void Client::send_ping() {
  ProtocolMessage ping;
  write_server_ping(ping);
  send_to(ping);
}

bool Client::process(uint32_t now_ms) {
  if (setup_failed) return true;
  // One message object serves every client: the server runs on one thread and
  // a handler is done with the message before the next client is processed.
  static ProtocolMessage message;
  sockaddr_in source{};
  if (channel->has_data() && channel->receive_message(message, false, &source) == 0) {
    // The source of the first datagram received becomes the channel's peer.
    if (!peer_known) {
      channel->set_peer(source);
      peer_known = true;
    }
    last_receive_at = tick_ms();
    return dispatch(message);
  }
  return examine_timers(now_ms);
}

// The result means the same as in process: true removes the client. USER_QUIT always returns true,
// while pong handling and global chat return whatever their helpers report.
bool Client::dispatch(ProtocolMessage& message) {
  switch (message.type) {
    case USER_QUIT: {
      UserQuitMessage request;
      request.read(message);
      announce_departure(*this, request.text.c_str());
      leave_game();
      log_line("%s left.", user_name);
      return true;
    }
    case USER_LOGIN:
      handle_login(message);
      return false;
    case CLIENT_PONG:
      return handle_pong();
    case GLOBAL_CHAT:
      return relay_global_chat(*this, message);
    case GAME_CHAT:
      relay_game_chat(*this, message);
      return false;
    case KEEPALIVE:
      last_keepalive_at = tick_ms();
      return false;
    case QUIT_GAME:
      log_line("%s left game.", user_name);
      leave_game();
      return false;
    case READY_TO_PLAY:
      netsync_ready = true;
      return false;
    case CREATE_GAME:
    case JOIN_GAME:
    case KICK_PLAYER:
    case START_GAME:
    case GAME_DATA:
    case GAME_CACHE:
    case DROP_GAME:
      if (installed_hooks) installed_hooks->handle_request(*this, message);
      return false;
    default:
      return false;  // server-only and unknown types
  }
}

void Client::handle_login(ProtocolMessage& message) {
  UserLoginMessage login;
  login.read(message);
  snprintf(emulator_name, sizeof emulator_name, "%s", login.emulator_name.c_str());
  snprintf(user_name, sizeof user_name, "%s", message.user_name());
  // Zero and values above 6 fall back to CONNECTION_GOOD, so a zero never reaches the division by
  // connection_type in evaluate_ping_test.
  connection_type = login.connection_type == 0 || login.connection_type > 6 ? int32_t{CONNECTION_GOOD} : login.connection_type;
  // The clock starts once for the whole test; handle_pong sends another ping after each pong until
  // the count reaches PING_ROUNDS.
  ping_started_at = tick_ms();
  send_ping();
}

bool Client::handle_pong() {
  ++pong_count;
  if (pong_count == PING_ROUNDS) return evaluate_ping_test();
  send_ping();
  return false;
}

bool Client::evaluate_ping_test() {
  const ServerConfig& config = server_config();
  // Average round trip. For connection type 1 and 20 ms this gives 60 * 20 / 1000 = 1, so
  // frame_delay is 2; at 10 ms it is 0 + 1 = 1.
  latency_ms = static_cast<int32_t>((tick_ms() - ping_started_at) / PING_ROUNDS);
  // Signed 32-bit product as the formula is defined; computed wide so a
  // huge latency cannot overflow, then truncated the same way.
  frame_delay = static_cast<int32_t>(static_cast<int64_t>(60 / connection_type) * latency_ms / 1000) + 1;

  char reason[128];
  if (config.min_ping != 0 && latency_ms > config.min_ping) {
    log_line("%s has a ping too high (%ims>%ims). ejecting client.", user_name, latency_ms, config.min_ping);
    snprintf(reason, sizeof reason, "Rejected: Ping too high (%ims>%ims)", latency_ms, config.min_ping);
  } else if (config.max_conn_set != 0 && 7 - connection_type > config.max_conn_set) {
    const char* have = connection_type_name(connection_type);
    const char* allowed = connection_type_name(7 - config.max_conn_set);
    log_line("%s has a connection setting too high (%s>%s). ejecting client.", user_name, have, allowed);
    snprintf(reason, sizeof reason, "Rejected: Connection type too high (%s>%s)", have, allowed);
  } else {
    welcome(*this);
    return false;
  }
  ProtocolMessage rejected;
  rejected.set_user_name(user_name);
  ConnectionRejectedMessage{static_cast<uint16_t>(id), reason}.write(rejected);
  send_to(rejected);
  // Returning true removes the client once the rejection has been sent.
  return true;
}

bool Client::examine_timers(uint32_t now) {
  switch (state) {
    case CLIENT_CONNECTING:
      if (timer_expired(last_receive_at, CONNECT_TIMEOUT_MS, now)) {
        log_line("Client timeout while connecting.");
        return true;
      }
      return false;
    case CLIENT_IDLE:
      if (timer_expired(last_keepalive_at, KEEPALIVE_TIMEOUT_MS, now)) {
        log_line("%s client keepalive timeout. Exiting client.", user_name);
        announce_departure(*this, "Ping timeout");
        leave_game();
        return true;
      }
      return false;
    case CLIENT_PLAYING:
      if (!has_live_game()) {
        // A client left without a listed game goes back to idle, which restarts its keepalive
        // timer.
        set_idle();
      } else {
        installed_hooks->run_play_timers(*this, now);
      }
      return false;
  }
  return false;
}

ClientList& client_list() {
  static ClientList list;
  return list;
}

void ClientList::process_all() {
  // A removed client's place is taken by the next one, which is processed
  // in the same pass. Timers have a resolution of one pass, so one reading
  // of the clock serves every client's timers.
  uint32_t now = tick_ms();
  for (size_t i = 0; i < clients.size();) {
    Client* client = clients[i];
    if (!client->process(now)) {
      ++i;
      continue;
    }
    // The client leaves its game before deletion, while the hooks can still use it.
    client->leave_game();
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    delete client;
  }
}

int ClientList::count_users() const {
  return static_cast<int>(
      std::count_if(clients.begin(), clients.end(), [](const Client* c) { return c->state != CLIENT_CONNECTING; }));
}

void ClientList::broadcast(const ProtocolMessage& message) const {
  for (Client* client : clients) client->send_to(message);
}

Client* ClientList::find_by_id(int32_t id) const {
  for (Client* client : clients) {
    if (client->id == id) return client;
  }
  return nullptr;
}

// Pointers are cleared without calling the hooks, unlike leave_game.
void ClientList::clear_game_references(const Game* game) const {
  for (Client* client : clients) {
    if (client->game == game) client->game = nullptr;
  }
}

void ClientList::clear() {
  // Clients are deleted without leave_game, so the hooks are not told.
  for (Client* client : clients) delete client;
  clients.clear();
}

#include "lobby.h"

#include "clock.h"
#include "config.h"
#include "log.h"
#include "messages.h"

void send_server_status(MessageChannel& channel) {
  ClientList& clients = client_list();
  GameHooks* games = game_hooks();
  ProtocolMessage message;
  write_status_counts(message, clients.count_users(), games ? games->game_count() : 0);
  for (const Client* client : clients.entries()) {
    if (client->state == CLIENT_CONNECTING) continue;
    write_status_user(message, {client->user_name, client->latency_ms, static_cast<uint8_t>(client->state),
                                static_cast<uint16_t>(client->id), static_cast<uint8_t>(client->connection_type)});
  }
  if (games) games->write_list_entries(message);
  channel.send_message(message);
}

// The order is part of the protocol: the status list is built while the
// client is still connecting, so it does not list itself; it then learns its
// own entry from the USER_JOINED that everybody gets.
void welcome(Client& client) {
  send_server_status(*client.channel);
  client.set_idle();

  ProtocolMessage joined;
  joined.set_user_name(client.user_name);
  UserJoinedMessage{static_cast<uint16_t>(client.id), client.latency_ms,
                    static_cast<uint8_t>(client.connection_type)}
      .write(joined);
  client_list().broadcast(joined);

  for (const std::string& line : server_config().motd_lines) {
    ProtocolMessage info;
    info.set_user_name(SERVER_SENDER);
    ServerInfoMessage{line}.write(info);
    client.send_to(info);
  }
  log_line("%s connected, id=%i, latency=%i ms.", client.user_name, client.id, client.latency_ms);
}

void announce_departure(const Client& client, const char* text) {
  ProtocolMessage quit;
  quit.set_user_name(client.user_name);
  UserQuitMessage{static_cast<uint16_t>(client.id), text}.write(quit);
  client_list().broadcast(quit);
}

bool relay_global_chat(Client& client, ProtocolMessage& message) {
  message.set_user_name(client.user_name);
  client_list().broadcast(message);

  const ServerConfig& config = server_config();
  uint32_t now = tick_ms();
  ++client.flood_count;
  // A fixed window: it opens with the first message after the last one ran out.
  uint32_t window_ms = static_cast<uint32_t>(config.flood_msg_time < 0 ? 0 : config.flood_msg_time) * 1000u;
  if (timer_expired(client.flood_window_start, window_ms, now)) {
    client.flood_count = 1;
    client.flood_window_start = now;
  }
  if (client.flood_count < config.flood_msg_nb) return false;

  announce_departure(client, "Flood");
  client.leave_game();
  log_line("%s flooded! ejecting client.", client.user_name);
  return true;
}

void relay_game_chat(Client& client, ProtocolMessage& message) {
  if (!client.has_live_game()) return;
  message.set_user_name(client.user_name);
  game_hooks()->broadcast_to_members(client.game, message);
}

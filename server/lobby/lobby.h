#pragma once
#include "client.h"
#include "protocol_message.h"

// Lobby services shared by every accepted user: the welcome, departure
// notices and chat.
//
// send_server_status: one SERVER_STATUS (users that are past the ping test,
//   then every game) on the given channel.
// welcome: the acceptance sequence of a client that passed the ping test.
// announce_departure: USER_QUIT with the client's id and text to all clients.
// relay_global_chat: true when the sender flooded and must be removed.
// relay_game_chat: members of the sender's live game only; else dropped.

void send_server_status(MessageChannel& channel);
void welcome(Client& client);
void announce_departure(const Client& client, const char* text);
bool relay_global_chat(Client& client, ProtocolMessage& message);
void relay_game_chat(Client& client, ProtocolMessage& message);

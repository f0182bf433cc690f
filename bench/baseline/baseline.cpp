// morvanta-baseline: the least server the load generator can play against,
// as the "how fast could this be at all" reference for the real relay.
//
// It keeps what a relay cannot do without: the handshake on the main port,
// one MessageChannel per client with the same datagram and message layout,
// and the lockstep fan-out of combined frames (the members' frames side by
// side in member order, batched by connection type, sent as GAME_DATA). It
// drops the rest: no lobby, no broadcasts, no timers, no ping test, no log,
// no output cache (so it must be measured with inputs that never repeat,
// where the real server's cache never hits either), and no input cache.
// Every member of a game is told frame delay 1 and is due from the first
// frame on; members of one game are expected to share a connection type.
//
// It waits with epoll on its own sockets and reads only the ready ones.
//
// Usage: morvanta-baseline [--port N]   (default 27888; SIGINT/SIGTERM stop it)

#include <sys/epoll.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "message_channel.h"
#include "messages.h"
#include "protocol_message.h"
#include "udp_socket.h"

namespace {

constexpr int READY_EVENTS = 1024;
constexpr int MESSAGES_PER_WAKE = 64;  // per socket; epoll reports it again if more wait
constexpr int BATCH_LIMIT_BYTES = 1024;

std::atomic<int> stop_requested{0};

struct Game;

struct Player {
  MessageChannel channel;
  bool peer_known = false;
  bool removed = false;
  int32_t id = 0;
  char name[USER_NAME_MAX + 1] = {};
  int connection_type = CONNECTION_GOOD;
  Game* game = nullptr;
  bool ready = false;
  int frame_bytes = -1;
  std::vector<uint8_t> input;  // queued input bytes from input_start on
  size_t input_start = 0;
  std::vector<uint8_t> batch;  // combined frames not yet sent

  size_t queued() const { return input.size() - input_start; }
};

struct Game {
  int32_t id = 0;
  std::vector<Player*> members;
  bool playing = false;
};

int epoll_fd = -1;
int32_t next_player_id = 0;
std::vector<Game*> games_by_id;
std::vector<Player*> players;  // every live player, for the clean-up at exit
std::vector<Player*> removals;
ProtocolMessage message;  // one thread: one message object for every reply
uint8_t combined[BATCH_LIMIT_BYTES];

void handle_stop(int) { stop_requested = 1; }

void send_to(Player& p, const ProtocolMessage& m) { p.channel.send_message(m); }

void watch(int handle, void* owner) {
  // The transport enters every opened socket in its own wait table; this
  // program waits on its own epoll set only.
  wait_table_remove(handle);
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.ptr = owner;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, handle, &interest);
}

void handle_main_port(UdpSocket& main_socket) {
  for (int i = 0; i < MESSAGES_PER_WAKE; ++i) {
    char text[256] = {};
    int length = sizeof text - 1;
    sockaddr_in sender{};
    if (main_socket.receive(text, length, false, &sender) != 0) return;
    main_socket.set_peer(sender);
    if (strcmp(text, "PING") == 0) {
      main_socket.send("PONG", 5);
    } else if (strcmp(text, "HELLO0.83") == 0) {
      Player* p = new Player;
      p->id = next_player_id++;
      if (p->channel.open(0) != 0) {
        delete p;
        continue;
      }
      watch(p->channel.handle, p);
      players.push_back(p);
      char reply[32];
      int reply_length = snprintf(reply, sizeof reply, "HELLOD00D%i", p->channel.port());
      main_socket.send(reply, reply_length + 1);
    } else if (strncmp(text, "HELLO", 5) == 0) {
      main_socket.send("VER", 4);
    }
  }
}

// Every member due from the first frame on: a frame is complete once every
// member has one queued.
void relay(Game& game) {
  int frame_bytes = game.members[0]->frame_bytes;
  size_t combined_bytes = game.members.size() * static_cast<size_t>(frame_bytes);
  if (frame_bytes <= 0 || combined_bytes > sizeof combined) return;
  for (;;) {
    for (Player* member : game.members) {
      if (member->frame_bytes != frame_bytes || member->queued() < static_cast<size_t>(frame_bytes)) return;
    }
    for (size_t i = 0; i < game.members.size(); ++i) {
      Player& member = *game.members[i];
      memcpy(combined + i * static_cast<size_t>(frame_bytes), member.input.data() + member.input_start,
             static_cast<size_t>(frame_bytes));
      member.input_start += static_cast<size_t>(frame_bytes);
      if (member.input_start == member.input.size()) {
        member.input.clear();
        member.input_start = 0;
      }
    }
    for (Player* member : game.members) {
      member->batch.insert(member->batch.end(), combined, combined + combined_bytes);
      if (member->batch.size() < static_cast<size_t>(member->connection_type) * combined_bytes) continue;
      message.clear();
      write_game_data(message, member->batch.data(), static_cast<uint16_t>(member->batch.size()));
      send_to(*member, message);
      member->batch.clear();
    }
  }
}

void game_data(Player& p) {
  if (!p.game || !p.game->playing) return;
  int length = message.take_u16();
  if (length > message.payload_length()) return;
  if (p.frame_bytes < 0) p.frame_bytes = length / p.connection_type;
  p.input.insert(p.input.end(), message.payload(), message.payload() + length);
  relay(*p.game);
}

void start_game(Game& game) {
  game.playing = false;
  for (size_t i = 0; i < game.members.size(); ++i) {
    Player& member = *game.members[i];
    member.ready = false;
    member.frame_bytes = -1;
    member.input.clear();
    member.input_start = 0;
    member.batch.clear();
    message.clear();
    StartGameMessage{1, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(game.members.size())}.write(message);
    send_to(member, message);
  }
}

void ready_to_play(Player& p) {
  if (!p.game || p.ready) return;
  p.ready = true;
  for (Player* member : p.game->members) {
    if (!member->ready) return;
  }
  p.game->playing = true;
  message.clear();
  write_empty(message, READY_TO_PLAY);
  for (Player* member : p.game->members) send_to(*member, message);
}

void leave_game(Player& p) {
  Game* game = p.game;
  if (!game) return;
  std::erase(game->members, &p);
  p.game = nullptr;
  if (!game->members.empty()) return;
  games_by_id[static_cast<size_t>(game->id)] = nullptr;
  delete game;
}

void handle_message(Player& p) {
  switch (message.type) {
    case USER_LOGIN: {
      UserLoginMessage login;
      login.read(message);
      snprintf(p.name, sizeof p.name, "%s", message.user_name());
      p.connection_type = login.connection_type == 0 || login.connection_type > 6 ? int{CONNECTION_GOOD} : login.connection_type;
      message.clear();
      message.set_user_name(p.name);
      UserJoinedMessage{static_cast<uint16_t>(p.id), 0, static_cast<uint8_t>(p.connection_type)}.write(message);
      send_to(p, message);
      return;
    }
    case CREATE_GAME: {
      CreateGameMessage request;
      request.read(message);
      leave_game(p);
      Game* game = new Game;
      game->id = static_cast<int32_t>(games_by_id.size());
      games_by_id.push_back(game);
      game->members.push_back(&p);
      p.game = game;
      message.clear();
      message.set_user_name(p.name);
      CreateGameMessage{request.game_name, request.emulator_name, game->id}.write(message);
      send_to(p, message);
      message.clear();
      JoinGameMessage{game->id, p.name, 0, static_cast<uint16_t>(p.id), static_cast<uint8_t>(p.connection_type)}.write(message);
      send_to(p, message);
      return;
    }
    case JOIN_GAME: {
      int32_t id = static_cast<int32_t>(message.take_u32());
      if (id < 0 || static_cast<size_t>(id) >= games_by_id.size() || !games_by_id[static_cast<size_t>(id)]) return;
      leave_game(p);
      Game* game = games_by_id[static_cast<size_t>(id)];
      game->members.push_back(&p);
      p.game = game;
      // Only the owner counts the members before it starts the game.
      message.clear();
      JoinGameMessage{id, p.name, 0, static_cast<uint16_t>(p.id), static_cast<uint8_t>(p.connection_type)}.write(message);
      send_to(*game->members[0], message);
      return;
    }
    case START_GAME:
      if (p.game) start_game(*p.game);
      return;
    case READY_TO_PLAY:
      ready_to_play(p);
      return;
    case GAME_DATA:
      game_data(p);
      return;
    case USER_QUIT:
      leave_game(p);
      if (!p.removed) {
        p.removed = true;
        removals.push_back(&p);
      }
      return;
    default:
      return;  // pongs, keepalives and everything the baseline has no use for
  }
}

// One datagram per wake-up and the records it brought: a read that finds
// nothing would be a wasted call, and epoll reports the socket again while
// more datagrams wait.
void handle_player(Player& p) {
  for (int i = 0; i < MESSAGES_PER_WAKE && !p.removed; ++i) {
    sockaddr_in source{};
    if (p.channel.receive_message(message, false, &source) != 0) return;
    if (!p.peer_known) {
      p.channel.set_peer(source);
      p.peer_known = true;
    }
    handle_message(p);
    if (!p.channel.has_data()) return;
  }
}

int parse_port(int argc, char** argv) {
  int port = 27888;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: morvanta-baseline [--port N]\n");
      return -1;
    }
  }
  return port > 0 && port < 65536 ? port : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int port = parse_port(argc, argv);
  if (port < 0) return 2;
  struct sigaction action {};
  action.sa_handler = handle_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  raise_descriptor_limit(65536);

  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  UdpSocket* main_socket = new UdpSocket;
  if (epoll_fd < 0 || main_socket->open(port) != 0) {
    fprintf(stderr, "morvanta-baseline: cannot listen on port %d\n", port);
    return 1;
  }
  watch(main_socket->handle, nullptr);
  printf("morvanta-baseline: listening on port %d\n", port);
  fflush(stdout);

  static epoll_event events[READY_EVENTS];
  while (!stop_requested) {
    int ready = epoll_wait(epoll_fd, events, READY_EVENTS, 1000);
    for (int i = 0; i < ready; ++i) {
      if (!events[i].data.ptr) {
        handle_main_port(*main_socket);
      } else {
        handle_player(*static_cast<Player*>(events[i].data.ptr));
      }
    }
    // Quitters go after the batch of events, which may still name them.
    for (Player* p : removals) {
      std::erase(players, p);
      delete p;
    }
    removals.clear();
  }

  delete main_socket;
  for (Game* game : games_by_id) delete game;
  for (Player* p : players) delete p;
  printf("morvanta-baseline: stopped\n");
  return 0;
}

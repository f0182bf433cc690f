/*
 * Runs a single-threaded UDP load test against a game relay server. Each simulated player has its
 * own non-blocking socket in one epoll set and moves through handshake, login, lobby, game
 * creation and joining, start and netsync, then sends input batches and checks the combined
 * batches that come back. LoadRun owns every player and game. run() loops on epoll: games are
 * swept and the stage advanced every 10 ms, players are swept every 50 ms, and due paced ticks are
 * sent on each pass. The stages run set-up, warm-up, measurement window, drain. Results go into
 * the caller's LoadReport, and prepare() must succeed before run().
 */
#include "load_run.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <queue>
#include <vector>

#include "messages.h"
#include "peer_stream.h"
#include "proc_sample.h"
#include "protocol_message.h"
#include "relay_model.h"

namespace {

using Nanos = uint64_t;
constexpr Nanos MS = 1000000;
constexpr Nanos SECOND = 1000 * MS;

// A repeated HELLO that the server did answer leaves a client behind on it
// until its connect time-out, so repeats are rare.
constexpr Nanos HELLO_RETRY_NS = 3 * SECOND;
// With a 3 s retry interval the handshake gets 12 s in all: start_player sends the first HELLO,
// sweep_players sends three more at 3, 6 and 9 s, and fails the player at 12 s.
constexpr int HELLO_TRIES = 4;
constexpr Nanos LOGIN_LIMIT_NS = 20 * SECOND;
constexpr Nanos GAME_SETUP_LIMIT_NS = 30 * SECOND;
constexpr Nanos NETSYNC_LIMIT_NS = 30 * SECOND;
constexpr Nanos KEEPALIVE_INTERVAL_NS = 30 * SECOND;
// The game sweep also advances the stage, so stage changes and stall detection happen with 10 ms
// granularity.
constexpr Nanos GAME_SWEEP_NS = 10 * MS;
constexpr Nanos PLAYER_SWEEP_NS = 50 * MS;
constexpr Nanos PROGRESS_LINE_NS = 5 * SECOND;
// A game with no combined frame for this long counts as stalled. Paced runs raise the limit to two
// batch periods (see sweep_games).
constexpr Nanos STALL_LIMIT_NS = 100 * MS;
// A lockstep game that has waited this long for a combined frame wakes the
// server with a KEEPALIVE: a relay may advance frames in which nobody is due
// yet only once per pass of its loop, and a loop may sleep until a datagram
// comes.
constexpr Nanos NUDGE_AFTER_NS = 50 * MS;
// Longest the drain stage waits for frames still in flight before the run ends anyway.
constexpr Nanos DRAIN_LIMIT_NS = 2 * SECOND;
// Paced sends further behind than this are given up rather than sent in a
// burst; each one counts as a skipped send.
constexpr Nanos CATCH_UP_LIMIT_NS = 250 * MS;

constexpr int SOCKET_BUFFER_BYTES = 1 << 20;
constexpr int RECEIVE_BATCH = 16;
// sent_at is indexed by batch % SEND_RING, so a round trip is recorded only for a reply within 256
// batches of the latest send.
constexpr int SEND_RING = 256;  // batches whose send time is kept for the round trip
// Largest encoded lobby message, and the smallest record size the send stream is given.
constexpr int LOBBY_RECORD_MAX = 320;
constexpr int READY_EVENTS = 1024;
constexpr int UNEXPECTED_LINES_MAX = 10;

// Sent together with its terminating zero, because sizeof counts it.
const char HELLO[] = "HELLO0.83";
const char QUIT_TEXT[] = "loadgen done";

// The order matters: sweeps and handlers test ranges such as P_LOBBY..P_PLAYING and state >=
// P_GAME_SETUP, with P_FAILED after all live states.
enum PlayerState { P_WAITING, P_HANDSHAKE, P_LOGIN, P_LOBBY, P_GAME_SETUP, P_NETSYNC, P_PLAYING, P_FAILED };
// Stages only move forward, and code compares against STAGE_MEASURE with <= and >, so the order
// matters.
enum RunStage { STAGE_SETUP, STAGE_WARMUP, STAGE_MEASURE, STAGE_DRAIN, STAGE_DONE };

const char* state_name(PlayerState state) {
  switch (state) {
    case P_WAITING:
      return "waiting";
    case P_HANDSHAKE:
      return "handshake";
    case P_LOGIN:
      return "login";
    case P_LOBBY:
      return "lobby";
    case P_GAME_SETUP:
      return "game setup";
    case P_NETSYNC:
      return "netsync";
    case P_PLAYING:
      return "playing";
    case P_FAILED:
      return "failed";
  }
  return "?";
}

// Monotonic clock, so wall-clock changes do not affect deadlines or round trips.
Nanos now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Nanos>(now.tv_sec) * SECOND + static_cast<Nanos>(now.tv_nsec);
}

// User plus system CPU time of this whole process, in seconds.
double cpu_seconds_used() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One simulated client. Its index in players equals number, which is also the epoll data used to
// find it again.
struct Player {
  int number = 0;
  int fd = -1;
  PlayerState state = P_WAITING;
  // Time limit for the current login, game setup or netsync state, checked by sweep_players.
  // Waiting for other games to join replaces it with the overall set-up deadline.
  Nanos deadline = 0;
  Nanos next_hello_at = 0;
  int hello_tries = 0;
  Nanos next_keepalive_at = 0;
  char name[USER_NAME_MAX + 1] = {};
  // Index into games, or -1 in idle mode.
  int game = -1;
  int slot = 0;  // place in the load generator's game: 0 creates it
  SendStream out;
  ReceiveStream in;

  // Play.
  int position = -1;  // member position the server gave it (player number - 1)
  // Counts since START_GAME. batches_received is also the number given to the next combined batch
  // that arrives.
  uint32_t batches_sent = 0;
  uint32_t batches_received = 0;
  std::vector<Nanos> sent_at;
  CacheMirror output_cache;  // what the server holds as sent to this player
  CacheMirror input_cache;   // what the server holds as received from it
  // Indexed by the frame's place within the repeat period. The entry is -1 until that phase has
  // been sent as data, then holds the input-cache sequence number it was stored under.
  std::vector<int64_t> input_sequence_by_key;  // repeated inputs: cache entry holding each phase of the period
};

// One game of game_size consecutive players starting at first_player. server_id stays -1 until the
// creator hears the echo of its own CREATE_GAME.
struct LoadGame {
  int index = 0;
  int first_player = 0;
  int32_t server_id = -1;
  // JOIN_GAME notices for this game heard by the creator; reaching game_size sets all_joined.
  int joins_seen = 0;
  bool all_joined = false;
  bool start_sent = false;
  int started = 0;
  int playing = 0;
  bool failed = false;
  GamePlan plan;
  // One flag per position from START_GAME, so two members cannot claim the same position.
  std::vector<char> position_taken;
  // Time of the last combined batch any member received, or of the start of play; stalls and
  // nudges are measured from it.
  Nanos last_progress = 0;
  bool stalled = false;
  Nanos stalled_since = 0;
  Nanos last_nudge = 0;
};

using Tick = std::pair<Nanos, int>;  // paced: when, which game

// State of one run. Every handler below runs on the one thread and shares these fields and work
// buffers.
class LoadRun {
 public:
  // Only references are kept, so options and report must outlive the run.
  LoadRun(const LoadOptions& options, LoadReport& report) : options(options), report(report) {}
  ~LoadRun();
  int prepare(std::string& error);
  void run();

 private:
  // Set-up.
  void start_more(Nanos now);
  void start_player(Player& p, Nanos now);
  void send_hello(Player& p, Nanos now);
  void handle_handshake_reply(Player& p, const uint8_t* data, int length, const sockaddr_in& source, Nanos now);
  void logged_in(Player& p, Nanos now);
  void create_game(LoadGame& g, Nanos now);
  void game_created(LoadGame& g, int32_t id);
  void start_games_when_all_joined();
  void start_game_notice(Player& p, ProtocolMessage& message, Nanos now);
  void enter_play(Player& p, Nanos now);
  void fail(Player& p);
  void close_player(Player& p);

  // Traffic.
  void drain(Player& p);
  void on_datagram(Player& p, const uint8_t* data, int length, const sockaddr_in& source, Nanos now);
  void on_record(Player& p, const uint8_t* record, int length, Nanos now);
  void on_combined(Player& p, int type, const uint8_t* payload, int length, Nanos now);
  void unexpected(const Player& p, int type);
  void send_record(Player& p, const uint8_t* record, int length);
  void send_message(Player& p, const ProtocolMessage& message);
  void send_type(Player& p, MessageType type);
  void send_batch(Player& p, Nanos now);
  void run_ticks(Nanos now);

  // Housekeeping.
  void sweep_players(Nanos now);
  void sweep_games(Nanos now);
  void advance_stage(Nanos now);
  void finish_setup(Nanos now);
  void begin_window(Nanos now);
  void end_window(Nanos now);
  uint64_t undelivered_frames() const;
  bool is_settled(const Player& p) const;
  void quit_all();

  const LoadOptions& options;
  LoadReport& report;
  std::vector<Player> players;
  std::vector<LoadGame> games;
  sockaddr_in server{};
  int epoll_fd = -1;
  // Next player index start_more looks at; players start strictly in index order.
  int next_to_start = 0;
  // Players in handshake or login, kept at or below connect_window.
  int connecting = 0;
  int unexpected_lines = 0;
  // Games fully joined and not failed. Together with games_failed it decides when
  // start_games_when_all_joined may send START_GAME.
  int games_joined = 0;
  int games_failed = 0;

  RunStage stage = STAGE_SETUP;
  Nanos run_began = 0;
  Nanos setup_deadline = 0;
  Nanos stage_ends = 0;
  Nanos window_began = 0;
  Nanos next_progress_line = 0;
  double cpu_at_window = 0;

  // Paced: nanoseconds per batch of connection_type frames. Sweeps also use it for the paced stall
  // limit.
  Nanos batch_period = 0;
  // Min-heap: the earliest tick is on top, and ties go to the lower game index.
  std::priority_queue<Tick, std::vector<Tick>, std::greater<Tick>> ticks;

  // Work buffers: one thread, so one set serves every player.
  uint8_t send_buffer[1 + REDUNDANCY_DEPTH * (4 + 8 + MAX_FRAME_BUFFER_BYTES + LOBBY_RECORD_MAX)] = {};
  // Holds one outgoing record: type byte, a zero header byte, then the payload.
  uint8_t record_buffer[8 + MAX_FRAME_BUFFER_BYTES + LOBBY_RECORD_MAX] = {};
  // expected and cached hold batches rebuilt from the frame plan, so received bytes can be
  // compared.
  uint8_t expected[MAX_FRAME_BUFFER_BYTES] = {};
  uint8_t cached[MAX_FRAME_BUFFER_BYTES] = {};
  // Shared for decoding and for encoding. A handler must finish with a decoded message before it
  // builds another.
  ProtocolMessage message;
};

// Closes any sockets still open; quit_all normally closes them on the way out.
LoadRun::~LoadRun() {
  for (Player& p : players) {
    if (p.fd >= 0) close(p.fd);
  }
  if (epoll_fd >= 0) close(epoll_fd);
}

// Resolves the server, raises the open-file limit, creates the epoll set, and lays out players and
// games. A dotted IPv4 host is used directly; otherwise the first IPv4 result from getaddrinfo is
// used.
int LoadRun::prepare(std::string& error) {
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(options.port));
  if (inet_pton(AF_INET, options.host.c_str(), &server.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(options.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
      error = "cannot resolve host " + options.host;
      return 1;
    }
    server.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }

  // One descriptor per player, plus a few of our own.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Asks for 64 spare descriptors above one per player; 1000 players want 1064. The check below
    // still accepts as few as 16 spare if the hard limit blocks the raise.
    rlim_t want = static_cast<rlim_t>(options.players) + 64;
    if (limit.rlim_cur < want) {
      limit.rlim_cur = std::min(want, limit.rlim_max);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Read again, because setrlimit's result is not checked above.
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(options.players) + 16) {
      error = "too few file descriptors for " + std::to_string(options.players) + " players (ulimit -n)";
      return 1;
    }
  }

  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    error = "epoll_create1 failed";
    return 1;
  }

  players.resize(static_cast<size_t>(options.players));
  for (int i = 0; i < options.players; ++i) {
    Player& p = players[static_cast<size_t>(i)];
    p.number = i;
    snprintf(p.name, sizeof p.name, "%s", format_player_name(options.name_pattern, i).c_str());
    if (options.mode != MODE_IDLE) {
      // Players fill games in order: with game_size 3, players 0-2 form game 0, and slot 0 (player
      // 0) creates it.
      p.game = i / options.game_size;
      p.slot = i % options.game_size;
    }
  }
  if (options.mode != MODE_IDLE) {
    games.resize(static_cast<size_t>(options.players / options.game_size));
    for (size_t g = 0; g < games.size(); ++g) {
      LoadGame& game = games[g];
      game.index = static_cast<int>(g);
      game.first_player = static_cast<int>(g) * options.game_size;
      game.plan.frame_bytes = options.frame_bytes;
      game.plan.connection_type = options.connection_type;
      game.plan.repeat_period = options.repeat_period;
      game.plan.players.assign(static_cast<size_t>(options.game_size), -1);
      game.plan.due_frames.assign(static_cast<size_t>(options.game_size), 0);
      game.position_taken.assign(static_cast<size_t>(options.game_size), 0);
    }
  }
  // Paced period per batch: connection_type 2 at 60 frames/s gives 2e9/60, about 33,333,333 ns.
  batch_period = static_cast<Nanos>(static_cast<double>(options.connection_type) * 1e9 / options.rate);
  return 0;
}

// ---- set-up ---------------------------------------------------------------

void LoadRun::start_more(Nanos now) {
  // Keeps at most connect_window players in handshake or login at once and stops starting players
  // once set-up is over.
  while (connecting < options.connect_window && next_to_start < options.players && stage == STAGE_SETUP) {
    Player& p = players[static_cast<size_t>(next_to_start++)];
    if (p.state == P_WAITING) start_player(p, now);  // a failed game fails its members before they start
  }
}

// Counts as connecting before the socket exists, so the decrement fail() makes for P_HANDSHAKE
// stays balanced if socket creation or epoll registration fails.
void LoadRun::start_player(Player& p, Nanos now) {
  p.state = P_HANDSHAKE;
  ++connecting;
  p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (p.fd < 0) {
    fail(p);
    return;
  }
  // Lobby broadcasts come in bursts (every login reaches every player); a
  // deep buffer keeps them while the one thread serves other sockets.
  int buffer_bytes = SOCKET_BUFFER_BYTES;
  setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  epoll_event interest{};
  interest.events = EPOLLIN;
  // The player's index, which run() uses to find the player when its socket is ready.
  interest.data.u32 = static_cast<uint32_t>(p.number);
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, p.fd, &interest) != 0) {
    fail(p);
    return;
  }
  p.deadline = now + HELLO_RETRY_NS * HELLO_TRIES;
  send_hello(p, now);
}

void LoadRun::send_hello(Player& p, Nanos now) {
  ++p.hello_tries;
  p.next_hello_at = now + HELLO_RETRY_NS;
  // The socket is not connected yet, so the server's handshake address is given on each send.
  if (sendto(p.fd, HELLO, sizeof HELLO, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
    ++report.errors.send_failures;
  }
}

// Ignores datagrams from anywhere but the server's handshake address and port. The reply is copied
// into a zero-terminated buffer, cut to 63 bytes, so it can be compared as text.
void LoadRun::handle_handshake_reply(Player& p, const uint8_t* data, int length, const sockaddr_in& source, Nanos now) {
  if (source.sin_addr.s_addr != server.sin_addr.s_addr || source.sin_port != server.sin_port) return;
  char text[64];
  int used = std::min(length, static_cast<int>(sizeof text) - 1);
  memcpy(text, data, static_cast<size_t>(used));
  text[used] = '\0';
  if (strncmp(text, "HELLOD00D", 9) == 0) {
    // A reply with no valid number after the prefix is ignored, and the player keeps retrying
    // HELLO.
    int port = atoi(text + 9);
    if (port <= 0 || port > 65535) return;
    sockaddr_in channel = server;
    channel.sin_port = htons(static_cast<uint16_t>(port));
    // A connected socket sends without an address and hears nobody else,
    // not even late answers to a repeated HELLO.
    if (connect(p.fd, reinterpret_cast<const sockaddr*>(&channel), sizeof channel) != 0) {
      fail(p);
      return;
    }
    // Records must fit both a lobby message and a full data record of 4 bytes plus
    // connection_type*frame_bytes. With 2 frames of 2 bytes that is 8, so the lobby size of 320
    // wins.
    p.out.reset(std::max(LOBBY_RECORD_MAX, 4 + options.connection_type * options.frame_bytes));
    p.state = P_LOGIN;
    p.deadline = now + LOGIN_LIMIT_NS;
    ProtocolMessage& login = message;
    login.clear();
    login.set_user_name(p.name);
    UserLoginMessage{options.emulator, static_cast<uint8_t>(options.connection_type)}.write(login);
    send_message(p, login);
  } else if (strcmp(text, "TOO") == 0 || strcmp(text, "VER") == 0) {
    ++report.errors.rejections;
    if (unexpected_lines++ < UNEXPECTED_LINES_MAX) {
      fprintf(stderr, "loadgen: %s refused at the handshake: \"%s\"%s\n", p.name, text,
              text[0] == 'T' ? " (server full: raise MaxUsers)" : " (protocol version)");
    }
    fail(p);
  }
}

// Leaving the connect window lets start_more begin another player. The member whose login
// completes the game's lobby set creates the game.
void LoadRun::logged_in(Player& p, Nanos now) {
  p.state = P_LOBBY;
  --connecting;
  p.next_keepalive_at = now + KEEPALIVE_INTERVAL_NS;
  start_more(now);
  if (p.game < 0) return;
  LoadGame& g = games[static_cast<size_t>(p.game)];
  for (int i = 0; i < options.game_size; ++i) {
    // Any member not yet in the lobby stops here, so only the last one to log in triggers
    // creation.
    if (players[static_cast<size_t>(g.first_player + i)].state != P_LOBBY) return;
  }
  create_game(g, now);
}

// All members move to game setup together with a 30 s limit; only slot 0 sends CREATE_GAME.
void LoadRun::create_game(LoadGame& g, Nanos now) {
  for (int i = 0; i < options.game_size; ++i) {
    Player& member = players[static_cast<size_t>(g.first_player + i)];
    member.state = P_GAME_SETUP;
    member.deadline = now + GAME_SETUP_LIMIT_NS;
  }
  char name[64];
  snprintf(name, sizeof name, "loadgen game %d", g.index);
  message.clear();
  CreateGameMessage{name, options.emulator, 0}.write(message);
  send_message(players[static_cast<size_t>(g.first_player)], message);
}

void LoadRun::game_created(LoadGame& g, int32_t id) {
  // Join notices are counted from zero once the id is known; members in slots 1 and up each ask to
  // join.
  g.server_id = id;
  g.joins_seen = 0;
  for (int i = 1; i < options.game_size; ++i) {
    message.clear();
    JoinGameMessage{id, "", 0, 0, 0}.write(message);
    send_message(players[static_cast<size_t>(g.first_player + i)], message);
  }
}

// Games start together, once every game still alive has all its members:
// the lobby broadcasts of set-up (every login, creation and join reaches
// every player) would otherwise fall on games already playing.
void LoadRun::start_games_when_all_joined() {
  // Nothing starts until every game has either fully joined or failed. fail() calls back here, so
  // a failing game can release the others.
  if (games_joined + games_failed < static_cast<int>(games.size())) return;
  for (LoadGame& g : games) {
    if (g.failed || !g.all_joined || g.start_sent) continue;
    g.start_sent = true;
    // Only the creator sends START_GAME.
    send_type(players[static_cast<size_t>(g.first_player)], START_GAME);
  }
}

void LoadRun::start_game_notice(Player& p, ProtocolMessage& notice, Nanos now) {
  // START_GAME is accepted once per member, in game setup or netsync. The position (player_number
  // - 1) must be in range and unclaimed, and the player count must equal game_size.
  if ((p.state != P_GAME_SETUP && p.state != P_NETSYNC) || p.position >= 0) {
    unexpected(p, START_GAME);
    return;
  }
  StartGameMessage start;
  start.read(notice);
  LoadGame& g = games[static_cast<size_t>(p.game)];
  int position = start.player_number - 1;
  if (start.players != options.game_size || position < 0 || position >= options.game_size ||
      g.position_taken[static_cast<size_t>(position)]) {
    unexpected(p, START_GAME);
    fail(p);
    return;
  }
  g.position_taken[static_cast<size_t>(position)] = 1;
  g.plan.players[static_cast<size_t>(position)] = p.number;
  // This position's due frame feeds the frame plan and the delivery bound in undelivered_frames.
  g.plan.due_frames[static_cast<size_t>(position)] = due_frame_for(options.connection_type, start.frame_delay);
  ++g.started;
  p.position = position;
  p.batches_sent = 0;
  p.batches_received = 0;
  // Per-play state is reset so each member's stream starts at batch 0 with empty cache mirrors.
  p.sent_at.assign(SEND_RING, 0);
  p.output_cache.clear();
  p.input_cache.clear();
  if (options.repeat_period > 0) p.input_sequence_by_key.assign(static_cast<size_t>(options.repeat_period), -1);
  p.state = P_NETSYNC;
  p.deadline = now + NETSYNC_LIMIT_NS;
  // Play begins when the server sends READY_TO_PLAY back (handled in on_record).
  send_type(p, READY_TO_PLAY);
}

void LoadRun::enter_play(Player& p, Nanos now) {
  // The last member to reach play starts the game's traffic, and g.last_progress is set so stall
  // timing starts now.
  p.state = P_PLAYING;
  LoadGame& g = games[static_cast<size_t>(p.game)];
  if (++g.playing < options.game_size) return;
  // All members play: the game's streams start together, so each frame of
  // one member meets the same frame of the others.
  g.last_progress = now;
  if (options.mode == MODE_LOCKSTEP) {
    // Lockstep sends one batch per member; each matching reply in on_combined then sends the next.
    for (int i = 0; i < options.game_size; ++i) send_batch(players[static_cast<size_t>(g.first_player + i)], now);
    return;
  }
  // Paced games are spread evenly over one batch period, so the server sees
  // a steady stream rather than every game at once.
  Nanos offset = batch_period * static_cast<Nanos>(g.index) / static_cast<Nanos>(games.size());
  // Games are spread over one period: with 4 games and a 33.3 ms period, game 2's ticks fall 16.7
  // ms after run_began plus whole periods.
  Nanos base = run_began + offset;
  Nanos first = base;
  // Rounds up to the first slot of this game's schedule at or after now: base 10 ms, now 80 ms,
  // period 33 ms gives 10 + ceil(70/33)*33 = 109 ms.
  if (now > base) first = base + (now - base + batch_period - 1) / batch_period * batch_period;
  ticks.push({first, g.index});
}

void LoadRun::fail(Player& p) {
  // Marks a player failed at most once, charging the phase it was in; playing players are never
  // failed. Only players that never got past the handshake are closed at once; the rest keep their
  // socket so quit_all can send USER_QUIT.
  if (p.state == P_FAILED || p.state == P_PLAYING) return;
  // Lobby and game setup are both charged to the game-setup phase.
  int phase = PHASE_GAME_SETUP;
  if (p.state == P_HANDSHAKE || p.state == P_WAITING) phase = PHASE_HANDSHAKE;
  if (p.state == P_LOGIN) phase = PHASE_LOGIN;
  if (p.state == P_NETSYNC) phase = PHASE_NETSYNC;
  // Only handshake and login take a place in the connect window.
  if (p.state == P_HANDSHAKE || p.state == P_LOGIN) --connecting;
  ++report.setup_failed[phase];
  bool connected = p.state != P_HANDSHAKE && p.state != P_WAITING;
  p.state = P_FAILED;
  if (!connected) close_player(p);
  // A game cannot go on without all its members.
  if (p.game >= 0) {
    LoadGame& g = games[static_cast<size_t>(p.game)];
    if (!g.failed) {
      g.failed = true;
      if (g.all_joined) --games_joined;
      ++games_failed;
      // The recursive calls fail the other members. g.failed is set first, so the recursion stops
      // there, and members already failed or playing return at once.
      for (int i = 0; i < options.game_size; ++i) fail(players[static_cast<size_t>(g.first_player + i)]);
      // This game may have been the last one the others were waiting for.
      start_games_when_all_joined();
    }
  }
}

void LoadRun::close_player(Player& p) {
  if (p.fd < 0) return;
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, p.fd, nullptr);
  close(p.fd);
  p.fd = -1;
}

// ---- traffic --------------------------------------------------------------

void LoadRun::drain(Player& p) {
  // Static, like the other work buffers, because only one thread reads; recvmmsg fills them anew
  // on each call.
  static uint8_t buffers[RECEIVE_BATCH][DATAGRAM_BUFFER_SIZE];
  static mmsghdr headers[RECEIVE_BATCH];
  static iovec parts[RECEIVE_BATCH];
  static sockaddr_in sources[RECEIVE_BATCH];
  // Bounded per wake-up; epoll reports the socket again if more is queued.
  for (int round = 0; round < 8 && p.fd >= 0; ++round) {
    for (int i = 0; i < RECEIVE_BATCH; ++i) {
      parts[i] = {buffers[i], sizeof buffers[i]};
      headers[i].msg_hdr = {};
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof sources[i];
    }
    // Up to 8 rounds of 16 datagrams, so at most 128 datagrams per wake-up.
    int got = recvmmsg(p.fd, headers, RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    Nanos now = now_ns();
    // p.fd is checked again because handling a datagram can fail the player and close its socket.
    for (int i = 0; i < got && p.fd >= 0; ++i) {
      // Truncated datagrams are counted in the receive stream and added to the report at the end
      // of the run.
      if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) {
        ++p.in.malformed;
        continue;
      }
      on_datagram(p, buffers[i], static_cast<int>(headers[i].msg_len), sources[i], now);
    }
    // A short batch means the queue is empty.
    if (got < RECEIVE_BATCH) return;
  }
}

void LoadRun::on_datagram(Player& p, const uint8_t* data, int length, const sockaddr_in& source, Nanos now) {
  // Handshake replies are raw text. After the handshake every datagram goes through the receive
  // stream, which calls on_record for each record it yields; nothing is handled once the run is
  // done.
  if (p.state == P_HANDSHAKE) {
    handle_handshake_reply(p, data, length, source, now);
    return;
  }
  if (p.state == P_FAILED || p.state == P_WAITING || stage == STAGE_DONE) return;
  p.in.take(data, length, [&](const uint8_t* record, int record_length) { on_record(p, record, record_length, now); });
}

void LoadRun::unexpected(const Player& p, int type) {
  ++report.errors.unexpected_messages;
  // One counter limits every diagnostic kind together to 10 printed lines; the error counts keep
  // rising.
  if (unexpected_lines++ < UNEXPECTED_LINES_MAX) {
    fprintf(stderr, "loadgen: %s got an unexpected %s (type %d) while in %s\n", p.name, message_type_name(type), type,
            state_name(p.state));
  }
}

void LoadRun::on_record(Player& p, const uint8_t* record, int length, Nanos now) {
  // A record is a type byte, a zero-terminated name header, then the payload. Without a terminator
  // the header runs to the end and the payload is empty.
  if (p.state == P_FAILED) return;
  if (length < 2) {
    unexpected(p, length > 0 ? record[0] : 0);
    return;
  }
  int type = record[0];
  int name_end = 1;
  while (name_end < length && record[name_end] != 0) ++name_end;
  const char* header = reinterpret_cast<const char*>(record + 1);
  size_t header_length = static_cast<size_t>(name_end - 1);
  const uint8_t* payload = name_end < length ? record + name_end + 1 : record + length;
  int payload_length = static_cast<int>(record + length - payload);
  // The header must equal this player's name exactly, not just start with it.
  auto header_is_own = [&] { return header_length == strlen(p.name) && memcmp(header, p.name, header_length) == 0; };
  // Decodes into the shared message only for the types that need fields.
  auto decode = [&]() -> ProtocolMessage& {
    message.decode(record, length);
    return message;
  };

  switch (type) {
    case GAME_DATA:
    case GAME_CACHE:
      on_combined(p, type, payload, payload_length, now);
      return;
    case SERVER_PING:
      send_type(p, CLIENT_PONG);
      return;
    case USER_JOINED:
      // Login is complete when the server announces this player's own name joining.
      if (p.state == P_LOGIN && header_is_own()) logged_in(p, now);
      return;
    case CONNECTION_REJECTED:
      ++report.errors.rejections;
      if (unexpected_lines++ < UNEXPECTED_LINES_MAX) {
        ConnectionRejectedMessage rejected;
        rejected.read(decode());
        fprintf(stderr, "loadgen: %s rejected: %s\n", p.name, rejected.reason.c_str());
      }
      // After login a rejection is only counted; it fails only players still logging in.
      if (p.state == P_LOGIN) fail(p);
      return;
    case CREATE_GAME:
      // Only the creator acts on the echo of its own creation, and only the first time, because
      // server_id is set then.
      if (p.state == P_GAME_SETUP && p.slot == 0 && header_is_own()) {
        LoadGame& g = games[static_cast<size_t>(p.game)];
        if (g.server_id < 0) {
          CreateGameMessage created;
          created.read(decode(), NOTICE_TEXT_MAX);
          game_created(g, created.game_id);
        }
      }
      return;
    case JOIN_GAME:
      if (p.state == P_GAME_SETUP && p.slot == 0) {
        LoadGame& g = games[static_cast<size_t>(p.game)];
        JoinGameMessage joined;
        joined.read(decode(), NOTICE_TEXT_MAX);
        // The creator counts join notices for its game id; all_joined is set once, at the
        // game_size-th notice.
        if (joined.game_id == g.server_id && ++g.joins_seen == options.game_size && !g.all_joined) {
          g.all_joined = true;
          ++games_joined;
          // Waiting for the other games is no fault of this one: only the
          // whole set-up's limit applies until the start.
          for (int i = 0; i < options.game_size; ++i) {
            players[static_cast<size_t>(g.first_player + i)].deadline = setup_deadline;
          }
          start_games_when_all_joined();
        }
      }
      return;
    case START_GAME:
      start_game_notice(p, decode(), now);
      return;
    case READY_TO_PLAY:
      if (p.state == P_NETSYNC) {
        enter_play(p, now);
      } else {
        unexpected(p, type);
      }
      return;
    case CLOSE_GAME:
      // The closing of one of our own games after set-up has begun is an error; other games
      // closing is lobby news.
      if (p.game >= 0 && p.state >= P_GAME_SETUP) {
        GameIdMessage closed;
        closed.read(decode());
        if (closed.game_id == games[static_cast<size_t>(p.game)].server_id) unexpected(p, type);
      }
      return;
    case QUIT_GAME:  // only members of our own games hear these
    case DROP_GAME:
      unexpected(p, type);
      return;
    case USER_QUIT:
    case SERVER_STATUS:
    case GLOBAL_CHAT:
    case GAME_CHAT:
    case PLAYER_LIST:
    case GAME_STATUS:
    case SERVER_INFO:
      return;  // lobby news: every player hears about everyone
    default:
      unexpected(p, type);  // requests only clients send, and unknown types
      return;
  }
}

void LoadRun::on_combined(Player& p, int type, const uint8_t* payload, int length, Nanos now) {
  // Checks one combined batch against what the frame plan says this member should get, then
  // records progress and round trip, and in lockstep sends the next batch. Batches are numbered by
  // arrival, so a lost or reordered one shows up as a mismatch.
  if (p.state != P_PLAYING) {
    unexpected(p, type);
    return;
  }
  LoadGame& g = games[static_cast<size_t>(p.game)];
  const int frames = options.connection_type;
  const int batch_bytes = g.plan.batch_bytes();
  uint32_t batch = p.batches_received;
  bool matches = false;
  bool bad_reference = false;
  if (type == GAME_DATA) {
    // A GAME_DATA payload starts with a little-endian byte count (bytes 08 00 claim 8). It must
    // equal the plan's batch size and fit in what follows.
    int claimed = length >= 2 ? payload[0] | (payload[1] << 8) : -1;
    bool whole = claimed == batch_bytes && claimed <= length - 2;
    if (whole) {
      g.plan.fill_batch(expected, p.position, batch);
      matches = memcmp(expected, payload + 2, static_cast<size_t>(batch_bytes)) == 0;
    }
    // Mirrors what the server caches for this player. A batch that did not match is stored as
    // UNKNOWN_TAG, so a later reference to it counts as a mismatch.
    p.output_cache.append(matches ? batch : UNKNOWN_TAG);
  } else {
    ++report.cache_hits_received;
    // A GAME_CACHE payload is a single position byte; an empty payload reads as CACHE_POSITIONS.
    int position = length >= 1 ? payload[0] : CACHE_POSITIONS;
    uint32_t tag = p.output_cache.tag_at(position);
    // A position the mirror does not hold counts as a bad reference instead of a mismatch.
    if (position >= p.output_cache.count()) {
      ++report.errors.bad_cache_refs;
      bad_reference = true;
    } else if (tag != UNKNOWN_TAG) {
      g.plan.fill_batch(expected, p.position, batch);
      g.plan.fill_batch(cached, p.position, tag);
      matches = memcmp(expected, cached, static_cast<size_t>(batch_bytes)) == 0;
    }
  }
  if (!matches && !bad_reference) {
    // Mismatches are counted in frames, not batches.
    report.errors.mismatched_frames += static_cast<uint64_t>(frames);
    if (unexpected_lines++ < UNEXPECTED_LINES_MAX) {
      fprintf(stderr, "loadgen: %s: combined batch %u (%s) differs from what the members sent\n", p.name, batch,
              message_type_name(type));
    }
  }

  ++p.batches_received;
  report.frames_received += static_cast<uint64_t>(frames);
  g.last_progress = now;
  // A batch number not below batches_sent means the server returned data for a batch this player
  // has not sent.
  if (batch >= p.batches_sent) {
    unexpected(p, type);  // combined data that holds a frame not yet sent
  } else if (stage == STAGE_MEASURE) {
    report.frames_relayed += static_cast<uint64_t>(frames);
    // Round trip in microseconds since this batch was sent, weighted by its frames. It is skipped
    // once the send time has been overwritten in the ring.
    if (p.batches_sent - batch <= SEND_RING) {
      report.round_trip.add((now - p.sent_at[batch % SEND_RING]) / 1000, static_cast<uint64_t>(frames));
    }
  }
  if (g.stalled) {
    g.stalled = false;
    if (stage == STAGE_MEASURE) report.stall_ms += static_cast<double>(now - g.stalled_since) / 1e6;
  }
  // Lockstep replies only to the batch it sent last, so each member has at most one batch in
  // flight. Sending stops after the window.
  if (options.mode == MODE_LOCKSTEP && stage <= STAGE_MEASURE && p.batches_sent == batch + 1) send_batch(p, now);
}

void LoadRun::send_record(Player& p, const uint8_t* record, int length) {
  int datagram_length = 0;
  // The send stream builds the datagram in send_buffer; a non-zero return sends nothing.
  if (p.out.push(record, length, send_buffer, datagram_length) != 0) return;
  if (send(p.fd, send_buffer, static_cast<size_t>(datagram_length), MSG_DONTWAIT) < 0) ++report.errors.send_failures;
}

void LoadRun::send_message(Player& p, const ProtocolMessage& m) {
  // Encoded into record_buffer, limited to LOBBY_RECORD_MAX bytes.
  int length = m.encode(record_buffer, LOBBY_RECORD_MAX);
  send_record(p, record_buffer, length);
}

void LoadRun::send_type(Player& p, MessageType type) {
  // A bare message is its type byte followed by an empty header.
  record_buffer[0] = static_cast<uint8_t>(type);
  record_buffer[1] = 0;
  send_record(p, record_buffer, 2);
}

void LoadRun::send_batch(Player& p, Nanos now) {
  // Sends the member's next input batch, either as full GAME_DATA or, when inputs repeat, as a
  // GAME_CACHE reference to the input-cache position holding the same phase.
  const int frames = options.connection_type;
  const int bytes = frames * options.frame_bytes;
  uint32_t batch = p.batches_sent;
  int length = 0;
  int64_t* repeat_slot = nullptr;
  if (options.repeat_period > 0) {
    // The key is the batch's first frame modulo the period: with 2 frames per batch and a period
    // of 16, batch 9 starts at frame 18 and gets key 2, the same as batch 1.
    uint32_t key = (batch * static_cast<uint32_t>(frames)) % static_cast<uint32_t>(options.repeat_period);
    repeat_slot = &p.input_sequence_by_key[key];
  }
  // A negative position, including a phase not yet sent, sends full data again.
  int position = repeat_slot && *repeat_slot >= 0 ? p.input_cache.position_of(static_cast<uint64_t>(*repeat_slot)) : -1;
  record_buffer[1] = 0;
  if (position >= 0) {
    record_buffer[0] = GAME_CACHE;
    record_buffer[2] = static_cast<uint8_t>(position);
    length = 3;
    ++report.cache_refs_sent;
  } else {
    record_buffer[0] = GAME_DATA;
    // Little-endian byte count, followed by the batch's input bytes.
    record_buffer[2] = static_cast<uint8_t>(bytes);
    record_buffer[3] = static_cast<uint8_t>(bytes >> 8);
    fill_input_batch(record_buffer + 4, options.frame_bytes, frames, p.number, batch, options.repeat_period);
    length = 4 + bytes;
    // The sequence number is taken before appending, so later batches of the same phase can refer
    // to this entry.
    if (repeat_slot) *repeat_slot = static_cast<int64_t>(p.input_cache.sequence_count());
    p.input_cache.append(batch);
  }
  // The send time is stored before sending, in the ring slot on_combined reads for the round trip.
  p.sent_at[batch % SEND_RING] = now;
  ++p.batches_sent;
  report.frames_sent += static_cast<uint64_t>(frames);
  send_record(p, record_buffer, length);
}

void LoadRun::run_ticks(Nanos now) {
  // Pops every game tick due by now, sends one batch per playing member, and requeues the game one
  // period later. After the window, popped ticks are not requeued, so paced sending ends.
  while (!ticks.empty() && ticks.top().first <= now) {
    auto [due, index] = ticks.top();
    ticks.pop();
    if (stage > STAGE_MEASURE) continue;
    // Whole missed periods are skipped instead of sent in a burst. At 100 ms per period, 330 ms
    // late skips 3 periods (counted once per member), and the send leaves 30 ms behind its
    // advanced slot.
    if (now - due > CATCH_UP_LIMIT_NS) {
      Nanos missed = (now - due) / batch_period;
      if (stage == STAGE_MEASURE) report.sends_skipped += missed * static_cast<Nanos>(options.game_size);
      due += missed * batch_period;
    }
    if (stage == STAGE_MEASURE) report.max_send_lateness_us = std::max(report.max_send_lateness_us, (now - due) / 1000);
    LoadGame& g = games[static_cast<size_t>(index)];
    for (int i = 0; i < options.game_size; ++i) {
      Player& member = players[static_cast<size_t>(g.first_player + i)];
      if (member.state == P_PLAYING) send_batch(member, now);
    }
    // The next tick is counted from due, not now, so lateness does not pile up in the schedule.
    ticks.push({due + batch_period, index});
  }
}

// ---- housekeeping ---------------------------------------------------------

void LoadRun::sweep_players(Nanos now) {
  // Retries or fails handshakes and fails players past their phase deadline. Every connected
  // player sends a keepalive each 30 s, and then the connect window is refilled.
  for (Player& p : players) {
    switch (p.state) {
      case P_HANDSHAKE:
        if (now >= p.next_hello_at) {
          if (p.hello_tries >= HELLO_TRIES) {
            fail(p);
          } else {
            send_hello(p, now);
          }
        }
        break;
      case P_LOGIN:
      case P_GAME_SETUP:
      case P_NETSYNC:
        if (now >= p.deadline) fail(p);
        break;
      default:
        break;
    }
    if (p.state >= P_LOBBY && p.state <= P_PLAYING && now >= p.next_keepalive_at) {
      p.next_keepalive_at = now + KEEPALIVE_INTERVAL_NS;
      send_type(p, KEEPALIVE);
    }
  }
  start_more(now);
}

void LoadRun::sweep_games(Nanos now) {
  // Paced games may go two batch periods without data: 10 frames/s in 2-frame batches gives a 200
  // ms period and a 400 ms limit.
  Nanos limit = options.mode == MODE_PACED ? std::max(STALL_LIMIT_NS, 2 * batch_period) : STALL_LIMIT_NS;
  for (LoadGame& g : games) {
    if (g.failed || g.playing < options.game_size) continue;
    // Lockstep only: a game with no progress for 50 ms gets at most one keepalive per 50 ms, sent
    // by its creator.
    if (options.mode == MODE_LOCKSTEP && stage <= STAGE_MEASURE && now - g.last_progress > NUDGE_AFTER_NS &&
        now - g.last_nudge > NUDGE_AFTER_NS) {
      g.last_nudge = now;
      ++report.nudges;
      send_type(players[static_cast<size_t>(g.first_player)], KEEPALIVE);
    }
    if (g.stalled) continue;
    if (now - g.last_progress > limit) {
      g.stalled = true;
      // Stall time counts from the last progress, not from when the sweep noticed.
      g.stalled_since = g.last_progress;
      if (stage == STAGE_MEASURE) ++report.stalls;
    }
  }
}

bool LoadRun::is_settled(const Player& p) const {
  // Failed players count as settled, so set-up can end without them.
  if (p.state == P_FAILED) return true;
  return options.mode == MODE_IDLE ? p.state == P_LOBBY : p.state == P_PLAYING;
}

void LoadRun::finish_setup(Nanos now) {
  report.setup_s = static_cast<double>(now - run_began) / 1e9;
  for (const Player& p : players) {
    if (p.state != P_FAILED && is_settled(p)) ++report.players_ready;
  }
  for (const LoadGame& g : games) {
    if (!g.failed && g.playing == options.game_size) ++report.games_playing;
  }
  fprintf(stderr, "loadgen: set-up done in %.1f s: %d of %d players %s\n", report.setup_s, report.players_ready,
          options.players, options.mode == MODE_IDLE ? "logged in" : "playing");
  // With nobody ready there is nothing to measure, so the run ends; quit_all still runs after the
  // loop.
  if (report.players_ready == 0) {
    stage = STAGE_DONE;
    return;
  }
  stage = STAGE_WARMUP;
  stage_ends = now + static_cast<Nanos>(options.warmup_s * 1e9);
}

void LoadRun::begin_window(Nanos now) {
  stage = STAGE_MEASURE;
  window_began = now;
  stage_ends = now + static_cast<Nanos>(options.duration_s * 1e9);
  cpu_at_window = cpu_seconds_used();
  // Watching goes ahead only if the begin sample could be read.
  if (options.watch_pid > 0) report.watched = read_proc_sample(options.watch_pid, report.watched_begin) == 0;
  // A stall already under way counts as one of the window's.
  for (LoadGame& g : games) {
    if (g.stalled) {
      ++report.stalls;
      // Stall time from before the window is not counted.
      g.stalled_since = now;
    }
  }
  fprintf(stderr, "loadgen: measuring for %.6g s\n", options.duration_s);
  fflush(stderr);
}

void LoadRun::end_window(Nanos now) {
  report.window_s = static_cast<double>(now - window_began) / 1e9;
  report.loadgen_cpu_s = cpu_seconds_used() - cpu_at_window;
  // watched stays set only if both samples were read.
  if (report.watched) report.watched = read_proc_sample(options.watch_pid, report.watched_end) == 0;
  for (LoadGame& g : games) {
    // Stalls still open when the window ends are counted up to now.
    if (g.stalled) report.stall_ms += static_cast<double>(now - g.stalled_since) / 1e6;
  }
  fprintf(stderr, "loadgen: window over after %.2f s\n", report.window_s);
  stage = STAGE_DRAIN;
  stage_ends = now + DRAIN_LIMIT_NS;
}

// A member's combined frame j needs every member m's input frame
// (j + due of the member - due of m) once m is due; so it can have received
// no more than the smallest (frames sent by m + due of m - own due).
uint64_t LoadRun::undelivered_frames() const {
  // Example with 2 frames per batch: member A (due 0) sent 10 batches and B (due 2) sent 9. A can
  // receive min(20, 18+2-0) = 20 frames, that is 10 batches. B can receive min(20+0-2, 18) = 18
  // frames, that is 9 batches.
  uint64_t missing = 0;
  const int64_t frames_per_batch = options.connection_type;
  for (const LoadGame& g : games) {
    if (g.failed || g.playing < options.game_size) continue;
    for (int position = 0; position < options.game_size; ++position) {
      const Player& p = players[static_cast<size_t>(g.plan.players[static_cast<size_t>(position)])];
      int64_t own_due = g.plan.due_frames[static_cast<size_t>(position)];
      int64_t deliverable = static_cast<int64_t>(p.batches_sent) * frames_per_batch;
      for (int m = 0; m < options.game_size; ++m) {
        const Player& member = players[static_cast<size_t>(g.plan.players[static_cast<size_t>(m)])];
        int64_t bound = static_cast<int64_t>(member.batches_sent) * frames_per_batch +
                        g.plan.due_frames[static_cast<size_t>(m)] - own_due;
        deliverable = std::min(deliverable, bound);
      }
      // Rounded down to whole batches, since combined data arrives per batch.
      int64_t batches = deliverable / frames_per_batch;
      if (batches > p.batches_received) missing += static_cast<uint64_t>(batches - p.batches_received) * frames_per_batch;
    }
  }
  return missing;
}

void LoadRun::advance_stage(Nanos now) {
  switch (stage) {
    case STAGE_SETUP: {
      int settled = 0;
      int playing = 0;
      for (const Player& p : players) {
        if (is_settled(p)) ++settled;
        // Counts players in the lobby or beyond, for the progress line only.
        if (p.state >= P_LOBBY && p.state != P_FAILED) ++playing;
      }
      if (settled == options.players) {
        finish_setup(now);
      } else if (now >= setup_deadline) {
        report.setup_timed_out = true;
        for (Player& p : players) {
          // Failing the remaining players also fails their games, then set-up finishes with
          // whoever is ready.
          if (!is_settled(p)) fail(p);
        }
        finish_setup(now);
      } else if (now >= next_progress_line) {
        next_progress_line = now + PROGRESS_LINE_NS;
        fprintf(stderr, "loadgen: set-up: %d of %d players logged in, %d settled\n", playing, options.players, settled);
      }
      break;
    }
    case STAGE_WARMUP:
      if (now >= stage_ends) begin_window(now);
      break;
    case STAGE_MEASURE:
      if (now >= stage_ends) end_window(now);
      break;
    case STAGE_DRAIN:
      // Drain ends early once every deliverable frame has arrived.
      if (now >= stage_ends || undelivered_frames() == 0) stage = STAGE_DONE;
      break;
    case STAGE_DONE:
      break;
  }
}

void LoadRun::quit_all() {
  // When quit_at_end is set, USER_QUIT goes to every player past the handshake that still has a
  // socket, failed ones included. Then every socket is closed.
  for (Player& p : players) {
    if (p.fd >= 0 && p.state != P_HANDSHAKE && p.state != P_WAITING && options.quit_at_end) {
      message.clear();
      UserQuitMessage{0, QUIT_TEXT}.write(message);
      send_message(p, message);
    }
    close_player(p);
  }
}

void LoadRun::run() {
  run_began = now_ns();
  setup_deadline = run_began + static_cast<Nanos>(options.setup_timeout_s * 1e9);
  next_progress_line = run_began + PROGRESS_LINE_NS;
  start_more(run_began);

  // Static, like the other large buffers, on this single-threaded path.
  static epoll_event events[READY_EVENTS];
  Nanos next_game_sweep = run_began;
  Nanos next_player_sweep = run_began;
  while (stage != STAGE_DONE) {
    Nanos now = now_ns();
    if (now >= next_game_sweep) {
      sweep_games(now);
      // The stage advances after the game sweep, so stall state is current when the window opens
      // or closes.
      advance_stage(now);
      next_game_sweep = now + GAME_SWEEP_NS;
    }
    if (now >= next_player_sweep) {
      sweep_players(now);
      next_player_sweep = now + PLAYER_SWEEP_NS;
    }
    run_ticks(now);
    if (stage == STAGE_DONE) break;

    // The wait lasts until the next sweep or paced tick; epoll_pwait2 takes a nanosecond timeout.
    Nanos wake = std::min(next_game_sweep, next_player_sweep);
    if (!ticks.empty()) wake = std::min(wake, ticks.top().first);
    now = now_ns();
    Nanos wait = wake > now ? wake - now : 0;
    timespec timeout{static_cast<time_t>(wait / SECOND), static_cast<long>(wait % SECOND)};
    int ready = epoll_pwait2(epoll_fd, events, READY_EVENTS, &timeout, nullptr);
    for (int i = 0; i < ready; ++i) {
      // data.u32 holds the player index set in start_player.
      Player& p = players[events[i].data.u32];
      if (p.fd >= 0) drain(p);
    }
  }

  for (const Player& p : players) {
    // The receive-stream counts cover the whole run, not just the window.
    report.errors.lost_records += p.in.lost_records;
    report.errors.malformed_datagrams += p.in.malformed;
  }
  // Computed before quit_all closes the sockets, from the final send and receive counts.
  report.frames_undelivered = undelivered_frames();
  quit_all();
}

}  // namespace

// Returns prepare's result: 1 with error set when the address, descriptor limit or epoll set
// cannot be had. Otherwise the run's outcome is in report.
int run_load(const LoadOptions& options, LoadReport& report, std::string& error) {
  LoadRun* run = new LoadRun(options, report);  // large work buffers: off the stack
  int result = run->prepare(error);
  if (result == 0) run->run();
  delete run;
  return result;
}

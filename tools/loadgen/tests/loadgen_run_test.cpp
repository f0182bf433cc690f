// The load generator as an operator runs it: the real program against the
// real server (and the baseline, where it is built), and against a scripted
// relay that breaks the stream on purpose, to show every fault is caught.
// Nothing here asserts speed; only correctness and the exit code.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "message_channel.h"
#include "messages.h"
#include "server_process.h"
#include "udp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Hard ceiling on one run of the program. Past it the child is killed and the output collected so
// far is kept.
constexpr int RUN_TIMEOUT_MS = 180000;
// Server settings for the play tests, with room for 100 users.
const char SERVER_CONFIG[] = "MaxUsers=100\nPublic=0\nAllowWebAccess=0\n";

// Outcome of one child run: the exit status, stdout and stderr combined, and the JSON of the
// RESULT line.
struct LoadgenRun {
  int exit_code = -1;
  std::string output;
  std::string result;  // the JSON after "RESULT "

  // A number from the JSON by its key (keys are unique in it); -1 if absent.
  double number(const std::string& key) const {
    // The match includes the quotes and colon, so key.size() + 3 skips to the value. The leading
    // quote keeps a key from matching the tail of a longer key.
    size_t at = result.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return strtod(result.c_str() + at + key.size() + 3, nullptr);
  }
};

// Forks and execs program with stdout and stderr on one pipe, collecting output until end of file
// or the deadline.
LoadgenRun run_program(const char* program, const std::vector<std::string>& args) {
  LoadgenRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    // Both output streams share the pipe, so output keeps them in the order they were written.
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    // Reached only if execv fails; the parent then sees exit code 127.
    _exit(127);
  }
  // The parent closes its write end so that read reports end of file once the child's copies are
  // closed.
  close(fds[1]);
  auto deadline = Clock::now() + std::chrono::milliseconds(RUN_TIMEOUT_MS);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd wait{fds[0], POLLIN, 0};
    // A timeout or a poll failure kills the child. The loop ends, and waitpid below still reaps
    // the child.
    if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    run.output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t at = run.output.find("RESULT ");
  // Takes the text after "RESULT " up to the line end; with no newline, npos makes substr take the
  // rest.
  if (at != std::string::npos) run.result = run.output.substr(at + 7, run.output.find('\n', at) - at - 7);
  return run;
}

LoadgenRun run_loadgen(int port, std::vector<std::string> args) {
  // --port goes first, before the caller's options.
  args.insert(args.begin(), {"--port", std::to_string(port)});
  return run_program(LOADGEN_PATH, args);
}

// A clean run printed a result, exited 0, counted no errors in total, had every player ready, and
// finished setup in time.
void expect_clean(const LoadgenRun& run, int players) {
  ASSERT_FALSE(run.result.empty()) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.number("total"), 0) << run.output;
  EXPECT_EQ(run.number("players_ready"), players) << run.output;
  EXPECT_NE(run.result.find("\"setup_timed_out\":false"), std::string::npos) << run.output;
}

// ---- against the real server -------------------------------------------------

struct PlayCase {
  const char* name;
  std::vector<std::string> args;
  int players;
  bool plays;          // combined frames must flow
  bool uses_cache;     // both directions must use cache references
};

class ServerPlayTest : public ::testing::TestWithParam<PlayCase> {};

TEST_P(ServerPlayTest, EveryCombinedFrameMatches) {
  const PlayCase& c = GetParam();
  ServerProcess server;
  int port = free_port();
  ASSERT_TRUE(server.start_listening(SERVER_CONFIG, port));
  // Half a second of warmup and two seconds of play keep each case short.
  std::vector<std::string> args{"--players", std::to_string(c.players), "--warmup", "0.5", "--duration", "2"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  LoadgenRun run = run_loadgen(port, args);
  expect_clean(run, c.players);
  if (c.plays) {
    EXPECT_GT(run.number("frames_relayed"), 0) << run.output;
    // At the end a player's last batch may wait for a partner that stopped
    // first; undelivered counts only frames whose every input was sent.
    EXPECT_EQ(run.number("frames_undelivered"), 0) << run.output;
  }
  if (c.uses_cache) {
    EXPECT_GT(run.number("cache_refs_sent"), 0) << run.output;
    EXPECT_GT(run.number("cache_hits_received"), 0) << run.output;
  } else {
    EXPECT_EQ(run.number("cache_hits_received"), 0) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ServerPlayTest,
    ::testing::Values(PlayCase{"lan_pairs_lockstep", {}, 4, true, false},
                      PlayCase{"good_trios_lockstep", {"--game-size", "3", "--connection-type", "3"}, 6, true, false},
                      PlayCase{"repeated_inputs", {"--repeat-inputs"}, 4, true, true},
                      PlayCase{"repeated_inputs_bad_connection",
                               {"--repeat-inputs=7", "--connection-type", "6", "--frame-bytes", "3"},
                               4,
                               true,
                               true},
                      PlayCase{"paced", {"--mode", "paced", "--rate", "60", "--connection-type", "2"}, 4, true, false},
                      PlayCase{"idle_lobby", {"--mode", "idle"}, 3, false, false}),
    [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

TEST(ServerPlay, AFullServerFailsTheHandshakeAndTheRun) {
  ServerProcess server;
  int port = free_port();
  // MaxUsers=1 lets only one of the four players in.
  ASSERT_TRUE(server.start_listening("MaxUsers=1\nPublic=0\nAllowWebAccess=0\n", port));
  LoadgenRun run = run_loadgen(port, {"--players", "4", "--connect-window", "1", "--duration", "0.5", "--warmup", "0"});
  ASSERT_FALSE(run.result.empty()) << run.output;
  EXPECT_EQ(run.exit_code, 1) << run.output;
  // The first logs in; the second hears "TOO", which fails its game and so
  // the first; the third hears "TOO" too, and its partner never starts.
  EXPECT_EQ(run.number("handshake"), 3) << run.output;
  EXPECT_EQ(run.number("game_setup"), 1) << run.output;
  EXPECT_EQ(run.number("rejections"), 2) << run.output;
  EXPECT_NE(run.output.find("raise MaxUsers"), std::string::npos) << run.output;
}

TEST(ServerPlay, BadOptionsExitWithUsageCode) {
  // Three players are refused at parsing, which must exit with code 2; --help exits 0 and its text
  // mentions MaxUsers.
  LoadgenRun run = run_program(LOADGEN_PATH, {"--players", "3"});
  EXPECT_EQ(run.exit_code, 2) << run.output;
  run = run_program(LOADGEN_PATH, {"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.output.find("MaxUsers"), std::string::npos);
}

// ---- against the baseline ----------------------------------------------------

TEST(BaselinePlay, PlaysTheSameGames) {
#ifndef BASELINE_PATH
  // Skipped when the build defines no path to the baseline program.
  GTEST_SKIP() << "morvanta-baseline is not part of this build";
#else
  int port = free_port();
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout is discarded; stderr still reaches the test output.
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    execl(BASELINE_PATH, "morvanta-baseline", "--port", std::to_string(port).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--players", "4"},
        std::vector<std::string>{"--players", "6", "--game-size", "3", "--connection-type", "3", "--mode", "paced"}}) {
    // The trace names each case by its last option.
    SCOPED_TRACE(args.back());
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--warmup", "0.5", "--duration", "1", "--setup-timeout", "30"});
    LoadgenRun run = run_loadgen(port, all);
    // args[1] is the player count that follows --players.
    expect_clean(run, atoi(args[1].c_str()));
    EXPECT_GT(run.number("frames_relayed"), 0) << run.output;
  }
  // SIGTERM must make the baseline exit with status 0.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

// ---- against a relay that breaks the stream -------------------------------------

enum Fault { HONEST, FLIPPED_BYTE, STALE_CACHE_REFERENCE, CACHE_POSITION_OUT_OF_RANGE, SKIPPED_SERIALS };

// ScriptedRelay: one player's game of one, relayed by a thread of this test:
// it echoes each batch as the combined batch, except that the tenth reply
// carries the fault.
class ScriptedRelay {
 public:
  // Binds the main socket to an ephemeral port before the worker starts, so port is readable as
  // soon as construction returns.
  explicit ScriptedRelay(Fault fault) : fault(fault) {
    main_socket.open(0);
    port = main_socket.port();
    worker = std::thread([this] { serve(); });
  }
  // Setting stop ends serve within one 20 ms poll, and join finishes before any member is
  // destroyed.
  ~ScriptedRelay() {
    stop = true;
    worker.join();
  }
  int port = 0;

 private:
  void serve() {
    // Serves for at most 60 seconds, so a run that never connects cannot hang the test.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!stop && Clock::now() < deadline) {
      pollfd waits[2] = {{main_socket.handle, POLLIN, 0}, {channel.handle, POLLIN, 0}};
      // The channel is polled only once handshake has opened it.
      if (poll(waits, channel.handle >= 0 ? 2 : 1, 20) <= 0) continue;
      if (waits[0].revents & POLLIN) handshake();
      if (channel.handle >= 0 && (waits[1].revents & POLLIN)) {
        ProtocolMessage m;
        sockaddr_in source{};
        // Drains every queued message; the first source seen becomes the channel's peer.
        while (channel.receive_message(m, false, &source) == 0) {
          if (channel.peer.sin_port == 0) channel.set_peer(source);
          answer(m);
        }
      }
    }
  }

  void handshake() {
    char text[256] = {};
    // One byte is held back so that text stays NUL terminated for strcmp.
    int length = sizeof text - 1;
    sockaddr_in sender{};
    if (main_socket.receive(text, length, false, &sender) != 0 || strcmp(text, "HELLO0.83") != 0) return;
    // The channel opens only once; later hellos get the same port.
    if (channel.handle < 0) channel.open(0);
    main_socket.set_peer(sender);
    std::string reply = "HELLOD00D" + std::to_string(channel.port());
    // The +1 sends the terminating NUL as well.
    main_socket.send(reply.c_str(), static_cast<int>(reply.size()) + 1);
  }

  void answer(ProtocolMessage& m) {
    ProtocolMessage reply;
    // Each request gets the reply that moves one player through login, a one-member game and the
    // start. Types with no case get no reply.
    switch (m.type) {
      case USER_LOGIN:
        name = m.user_name();
        reply.set_user_name(name.c_str());
        UserJoinedMessage{1, 0, 1}.write(reply);
        break;
      case CREATE_GAME:
        reply.set_user_name(name.c_str());
        // Creating a game is answered with two messages: the created game, then this player
        // joining it.
        CreateGameMessage{"g", "e", 7}.write(reply);
        channel.send_message(reply);
        reply = ProtocolMessage();
        JoinGameMessage{7, name, 0, 1, 1}.write(reply);
        break;
      case START_GAME:
        StartGameMessage{1, 1, 1}.write(reply);
        break;
      case READY_TO_PLAY:
        write_empty(reply, READY_TO_PLAY);
        break;
      case GAME_DATA: {
        uint8_t data[1024];
        int length = read_game_data(m, data, sizeof data);
        if (length < 0) return;
        // The tenth batch gets the fault; the nine before it are echoed unchanged.
        if (++batches == 10) {
          switch (fault) {
            case FLIPPED_BYTE:
              data[0] ^= 0x40;
              break;
            case STALE_CACHE_REFERENCE:
              CachePositionMessage{0}.write(reply);  // holds batch 0, not batch 9
              channel.send_message(reply);
              return;
            case CACHE_POSITION_OUT_OF_RANGE:
              // Only nine replies have been sent by now, so position 200 cannot hold an entry.
              CachePositionMessage{200}.write(reply);
              channel.send_message(reply);
              return;
            case SKIPPED_SERIALS:
              // Jumping four serials makes the receiver count the four skipped serials as lost
              // records.
              channel.next_send_serial += 4;
              break;
            case HONEST:
              break;
          }
        }
        // Echo: in a game of one, the combined batch equals the player's own input batch.
        write_game_data(reply, data, static_cast<uint16_t>(length));
        break;
      }
      default:
        return;
    }
    channel.send_message(reply);
  }

  Fault fault;
  UdpSocket main_socket;
  MessageChannel channel;
  std::string name;
  int batches = 0;
  std::atomic<bool> stop{false};
  std::thread worker;
};

struct FaultCase {
  const char* name;
  Fault fault;
  const char* counter;  // the error that must be counted once
  int count;
};

class BrokenRelayTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BrokenRelayTest, IsCaughtAndFailsTheRun) {
  const FaultCase& c = GetParam();
  ScriptedRelay relay(c.fault);
  // One player in a game of one, so every combined batch is the player's own input echoed back.
  LoadgenRun run = run_loadgen(relay.port, {"--players", "1", "--game-size", "1", "--warmup", "0.2", "--duration", "0.5"});
  ASSERT_FALSE(run.result.empty()) << run.output;
  // Frames must flow in every case, including the faulty ones, before the fault is judged.
  EXPECT_GT(run.number("frames_relayed"), 0) << run.output;
  if (c.fault == HONEST) {
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.number("total"), 0) << run.output;
    return;
  }
  EXPECT_EQ(run.exit_code, 1) << run.output;
  // The fault must be counted exactly count times under its own counter, and total must equal it,
  // so nothing else was counted.
  EXPECT_EQ(run.number(c.counter), c.count) << run.output;
  EXPECT_EQ(run.number("total"), c.count) << run.output;
}

// The two cache faults are reported differently: a reference to a held but wrong entry shows up as
// a mismatched frame, and a reference to an empty position as a bad cache reference.
INSTANTIATE_TEST_SUITE_P(Faults, BrokenRelayTest,
                         ::testing::Values(FaultCase{"honest", HONEST, "total", 0},
                                           FaultCase{"flipped_byte", FLIPPED_BYTE, "mismatched_frames", 1},
                                           FaultCase{"stale_cache_reference", STALE_CACHE_REFERENCE,
                                                     "mismatched_frames", 1},
                                           FaultCase{"cache_position_out_of_range", CACHE_POSITION_OUT_OF_RANGE,
                                                     "bad_cache_refs", 1},
                                           FaultCase{"skipped_serials", SKIPPED_SERIALS, "lost_records", 4}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace

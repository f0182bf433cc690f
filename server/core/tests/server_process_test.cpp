/*
 * Starts the server binary through ServerProcess and checks its log and exit behaviour: the banner
 * and startup order, a second server failing on a taken port, clean exit on SIGINT or SIGTERM, and
 * shutdown while users are in a game. log_text takes the text out of a stamped line so lines
 * compare by content, and find_text gives the first matching index or -1. answers_ping shows that
 * a server is still serving its main port.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "server_process.h"
#include "test_client.h"

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Captures month, day, hour, minute and second, then the text as group 6; the year is matched but
// not captured, and the line must end in CRLF.
const std::regex LOG_LAYOUT(R"(^(\d\d)/(\d\d)/\d\d-(\d\d):(\d\d):(\d\d)> (.*)\r\n$)");

// The text of a log line, or "" when the line is not laid out as one.
std::string log_text(const std::string& line) {
  std::smatch match;
  if (!std::regex_match(line, match, LOG_LAYOUT)) return "";
  return match[6].str();
}

int find_text(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only an exact text match counts, and the first one wins; a line outside the layout has text
    // "" and never matches a real message.
    if (log_text(lines[i]) == text) return static_cast<int>(i);
  }
  return -1;
}

std::string listening_text(int port) {
  return "Listening on port " + std::to_string(port) + " for incoming connections...";
}

bool answers_ping(int port) {
  TestClient probe(port);
  // The explicit length 5 sends the NUL; the "PONG\0"s literal keeps its NUL too, so the whole
  // reply is compared.
  return probe.main_port_request("PING\0", 5) == "PONG\0"s;
}

TEST(ServerProcess, BannerThenSettingsThenListening) {
  ServerProcess server;
  int port = free_port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(server.start_listening("Foo=1\n", port));
  std::vector<std::string> lines = server.lines();
  // Thirteen lines expected: six header lines outside the log layout, a blank line, the version
  // banner, a rule, another blank, then three log lines.
  ASSERT_GE(lines.size(), 13u);

  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(lines[i].ends_with("\r\n")) << lines[i];
    EXPECT_EQ(log_text(lines[i]), "");
  }
  EXPECT_EQ(lines[6], "\r\n");
  EXPECT_TRUE(lines[7].starts_with("Morvanta Server v0.86 (")) << lines[7];
  // The banner's stamp is a three-letter month, a space-padded day, a four-digit year, a slash,
  // then hours, minutes and seconds.
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(Morvanta Server v0\.86 \([A-Z][a-z]{2} [ 0-9]\d \d{4}/\d\d:\d\d:\d\d\)\r\n)")))
      << lines[7];
  EXPECT_EQ(lines[8], std::string(72, '-') + "\r\n");
  EXPECT_EQ(lines[9], "\r\n");

  // The settings are read after the banner and before the port is opened.
  EXPECT_EQ(log_text(lines[10]), "Config: error on line 1");
  EXPECT_EQ(log_text(lines[11]), "Initializing Morvanta communication layer...");
  EXPECT_EQ(log_text(lines[12]), listening_text(port));

  std::smatch stamp;
  ASSERT_TRUE(std::regex_match(lines[12], stamp, LOG_LAYOUT));
  // The month and hour ranges show the stamp carries a real date, not just the right shape.
  EXPECT_GE(std::stoi(stamp[1].str()), 1);
  EXPECT_LE(std::stoi(stamp[1].str()), 12);
  EXPECT_LE(std::stoi(stamp[3].str()), 23);
  EXPECT_TRUE(answers_ping(port));
}

TEST(ServerProcess, SecondServerOnSamePortExitsWithOne) {
  int port = free_port();
  ASSERT_GT(port, 0);
  ServerProcess first;
  ASSERT_TRUE(first.start_listening("", port));

  ServerProcess second;
  ASSERT_TRUE(second.start("", port));
  // Exit status 1 is expected. The error line is then waited for separately, since the captured
  // output may arrive after the exit.
  EXPECT_EQ(second.wait_exit(5000), 1);
  std::string error = "ERROR: Can't listen on port " + std::to_string(port) + "!";
  ASSERT_GE(second.wait_for_line(error, 2000), 0) << second.output();
  std::vector<std::string> lines = second.lines();
  int error_line = find_text(lines, error);
  EXPECT_GE(error_line, 0) << "not a log line";
  // The communication layer starts before the failure, but neither the listening line nor the
  // cleanup line appears.
  EXPECT_LT(find_text(lines, "Initializing Morvanta communication layer..."), error_line);
  EXPECT_EQ(find_text(lines, listening_text(port)), -1);
  EXPECT_EQ(find_text(lines, "Cleaning up..."), -1);

  // The first server still answers, so the failed bind did not disturb it.
  EXPECT_TRUE(answers_ping(port));
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, ShutsDownCleanly) {
  int signal_number = GetParam();
  // Each signal must log only its own message; other is the one that must not appear.
  const std::string seen = signal_number == SIGINT ? "SIGINT- Shutting down..." : "SIGTERM- Shutting down...";
  const std::string other = signal_number == SIGINT ? "SIGTERM- Shutting down..." : "SIGINT- Shutting down...";

  ServerProcess server;
  int port = free_port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(server.start_listening("", port));
  ASSERT_TRUE(answers_ping(port));
  // Let the loop settle into its one-second wait before the signal comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto sent_at = Clock::now();
  server.send_signal(signal_number);
  EXPECT_EQ(server.wait_exit(5000), 0);
  auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at).count();
  // Only prints the shutdown time; no assertion depends on it.
  printf("signal %d: exit after %lld ms\n", signal_number, static_cast<long long>(took_ms));

  // The return value is ignored because the index checks below catch a missing line.
  server.wait_for_line("Cleaning up...", 2000);
  std::vector<std::string> lines = server.lines();
  int seen_line = find_text(lines, seen);
  int cleanup_line = find_text(lines, "Cleaning up...");
  EXPECT_GE(seen_line, 0) << server.output();
  // The cleanup line must follow the signal line directly and also be the last line of output.
  EXPECT_EQ(cleanup_line, seen_line + 1);
  EXPECT_EQ(find_text(lines, other), -1);
  EXPECT_EQ(cleanup_line, static_cast<int>(lines.size()) - 1) << "output after the last line";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           // Gives the instantiations readable names instead of numeric suffixes.
                           return info.param == SIGINT ? "Sigint"s : "Sigterm"s;
                         });

// Users and a game with two members are still there at shutdown: both lists
// are torn down at exit, games first.
TEST(ServerProcess, ShutsDownWithUsersInAGame) {
  ServerProcess server;
  int port = free_port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(server.start_listening("", port));

  TestClient alice(port);
  TestClient bob(port);
  ASSERT_TRUE(alice.connect_and_login("alice"));
  ASSERT_TRUE(bob.connect_and_login("bob"));
  // The index taken here is passed to wait_for with a 3000 ms limit, and the index it returns is
  // looked up in received().
  size_t from = alice.mark();
  alice.create_game("Street Match");
  int created = alice.wait_for(CREATE_GAME, 3000, from);
  ASSERT_GE(created, 0);
  ProtocolMessage notice = alice.received()[static_cast<size_t>(created)];
  CreateGameMessage game;
  // The game id for the join comes from the creation notice alice received, not from a guess.
  game.read(notice);
  size_t bob_from = bob.mark();
  bob.join_game(game.game_id);
  ASSERT_GE(bob.wait_for(JOIN_GAME, 3000, bob_from), 0);

  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(5000), 0) << server.output();
  EXPECT_GE(server.wait_for_line("Cleaning up...", 2000), 0);
}

}  // namespace

/*
 * Drives a running server through the UDP handshake on its main port and checks each reply byte
 * for byte. Every case uses a fresh RawUdp socket, whose own ephemeral port is matched against the
 * server log through request_line. A PING gets PONG and other datagrams get nothing. A HELLO with
 * exactly the expected version gets a HELLOD00D reply naming a newly bound client port, a wrong
 * version gets VER, and a full server gets TOO. Handshake::start must run before any request,
 * because it picks the port and asserts that the server came up listening on it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server_process.h"
#include "test_client.h"

namespace {

using namespace std::string_literals;

// The "\0"s literals keep the trailing NUL, so each reply constant is its text plus one zero byte;
// a plain "PONG\0" would stop at the NUL and compare without it.
const std::string PONG = "PONG\0"s;
const std::string VER = "VER\0"s;
const std::string TOO = "TOO\0"s;

// A plain UDP socket on 127.0.0.1 playing an emulator on the main port; its
// own port tells its requests apart in the server's log.
class RawUdp {
 public:
  RawUdp() {
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back, so
    // port() is known before anything is sent.
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback_address(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    local_port = ntohs(address.sin_port);
  }
  ~RawUdp() { close(fd); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  void send_to(int port, const std::string& bytes) {
    sockaddr_in target = loopback_address(port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  }
  // Waits up to timeout_ms for one datagram. A timeout or a recv error both give nullopt, so an
  // unanswered request fails the caller's comparison instead of blocking; a datagram longer than
  // 1024 bytes is cut to 1024.
  std::optional<std::string> receive(int timeout_ms = 3000) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, timeout_ms) != 1) return std::nullopt;
    char buffer[1024];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(got));
  }
  // Uses receive's default 3000 ms wait, so every request in these tests fails after about three
  // seconds without a reply.
  std::optional<std::string> request(int port, const std::string& bytes) {
    send_to(port, bytes);
    return receive();
  }
  int port() const { return local_port; }

 private:
  int fd = -1;
  int local_port = 0;
};

std::string request_line(int port) { return "Got connection request from: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Port from an accepted HELLO reply, or 0 when the reply is anything else.
int accepted_port(const std::string& reply) {
  static const std::regex accepted("HELLOD00D([0-9]+)");
  std::smatch match;
  // The reply must end in exactly one NUL, which is stripped before regex_match demands a full
  // match: "HELLOD00D5001\0" gives 5001, while "HELLOD00D5001" without the NUL, or with extra
  // text, gives 0.
  if (reply.empty() || reply.back() != '\0') return 0;
  std::string text = reply.substr(0, reply.size() - 1);
  if (!std::regex_match(text, match, accepted)) return 0;
  return std::stoi(match[1].str());
}

// True while some socket holds the UDP port (the server bound it for a client).
bool udp_port_taken(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = loopback_address(port);
  // Any failed bind is read as the port being held, and the probe socket is closed at once so it
  // never holds the port itself.
  bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  close(fd);
  return taken;
}

class Handshake : public testing::Test {
 protected:
  // config is the settings text given to the server; the default empty string starts it with no
  // settings.
  void start(const char* config = "") {
    port = free_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(server.start_listening(config, port));
  }

  ServerProcess server;
  int port = 0;
};

TEST_F(Handshake, PingAnsweredWithPong) {
  start();
  // Each case starts with PING followed by nothing, by a NUL, or by a NUL and more bytes, and each
  // must get the same PONG.
  const std::string cases[] = {
      "PING\0"s,
      "PING"s,
      "PING\0junk"s,
      "PING\0"s + std::string(295, 'x'),  // 300 bytes: only the first 255 are looked at
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(testing::Message() << request.size() << " bytes");
    // A new socket per case means no late reply to an earlier case can be read as this case's
    // answer.
    RawUdp emulator;
    EXPECT_EQ(emulator.request(port, request), PONG);
  }
}

// Datagrams are handled in arrival order, so junk followed by a PING is
// unanswered exactly when the first reply is the PONG.
TEST_F(Handshake, OtherDatagramsGetNoReply) {
  start();
  // Each case misses the accepted PING form by letter case, an extra or leading byte, a different
  // word, a wrong HELLO, emptiness or size.
  const std::string cases[] = {
      "PINGX\0"s, "PINGX"s, "ping\0"s, "PING "s, " PING"s, "\0PING"s, "PONG\0"s,
      ""s,        "HELL"s,  "hello0.83\0"s, std::string(300, 'A'),
  };
  std::vector<int> ports;
  for (const std::string& junk : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << junk.substr(0, 12) << "\" (" << junk.size() << " bytes)");
    RawUdp emulator;
    ports.push_back(emulator.port());
    emulator.send_to(port, junk);
    EXPECT_EQ(emulator.request(port, "PING\0"s), PONG);
  }
  // Only HELLO writes the request line; a marker HELLO shows the log is
  // complete up to this point.
  RawUdp marker;
  EXPECT_EQ(marker.request(port, "HELLO\0"s), VER);
  int marker_line = server.wait_for_line(request_line(marker.port()));
  ASSERT_GE(marker_line, 0);
  std::vector<std::string> lines = server.lines();
  // Every line before the marker's request line must lack the request text, so none of the junk
  // was taken for a HELLO.
  for (int i = 0; i < marker_line; ++i) {
    EXPECT_EQ(lines[static_cast<size_t>(i)].find("Got connection request"), std::string::npos) << lines[i];
  }
}

TEST_F(Handshake, HelloChecksVersionExactly) {
  start();
  struct Case {
    std::string request;
    bool accepted;
  } cases[] = {
      {"HELLO0.83\0"s, true},
      {"HELLO0.83"s, true},
      {"HELLO0.83\0junk"s, true},
      {"HELLO0.82\0"s, false},
      {"HELLO\0"s, false},
      {"HELLO"s, false},
      {"HELLO0.83 \0"s, false},
      {"HELLO0.830\0"s, false},
      {"HELLO 0.83\0"s, false},
      {"HELLOD00D1234\0"s, false},
  };
  std::set<int> client_ports;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.request << "\" (" << c.request.size() << " bytes)");
    RawUdp emulator;
    std::optional<std::string> reply = emulator.request(port, c.request);
    // Unlike junk, every HELLO gets some reply, so a missing one stops the case at once.
    ASSERT_TRUE(reply.has_value());
    if (c.accepted) {
      int client_port = accepted_port(*reply);
      EXPECT_GT(client_port, 0) << *reply;
      EXPECT_NE(client_port, port);
      // std::set::insert reports false for a port already handed out to an earlier case.
      EXPECT_TRUE(client_ports.insert(client_port).second) << "port handed out twice";
      EXPECT_TRUE(udp_port_taken(client_port)) << "nothing bound on " << client_port;
    } else {
      EXPECT_EQ(*reply, VER);
    }
    // Accepted and refused HELLOs alike must write the request line for this emulator's port.
    EXPECT_GE(server.wait_for_line(request_line(emulator.port())), 0);
  }
}

TEST_F(Handshake, NoRoomAnswersTooButOldVersionStillVer) {
  // With MaxUsers=0 there is never room, so every HELLO with the right version gets TOO; the
  // repeated last case shows that a refusal leaves nothing behind.
  start("MaxUsers=0\n");
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"HELLO0.83\0"s, TOO},
      {"HELLO0.82\0"s, VER},  // the version is checked first
      {"HELLO\0"s, VER},
      {"HELLO0.83\0"s, TOO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawUdp emulator;
    EXPECT_EQ(emulator.request(port, c.request), c.reply);
    EXPECT_GE(server.wait_for_line(request_line(emulator.port())), 0);
  }
}

TEST_F(Handshake, OnlyLoggedInUsersCountTowardLimit) {
  start("MaxUsers=1\n");
  // Two emulators that never log in stay connecting and take no place.
  for (int i = 0; i < 2; ++i) {
    RawUdp emulator;
    std::optional<std::string> reply = emulator.request(port, "HELLO0.83\0"s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_GT(accepted_port(*reply), 0) << *reply;
  }
  // Logging in takes the single place that MaxUsers=1 allows, which the two emulators above did
  // not.
  TestClient alice(port);
  ASSERT_TRUE(alice.connect_and_login("alice"));

  RawUdp late;
  // The same socket is used twice: the full server answers TOO to the current version and VER to
  // an old one.
  EXPECT_EQ(late.request(port, "HELLO0.83\0"s), TOO);
  EXPECT_EQ(late.request(port, "HELLO0.80\0"s), VER);
}

}  // namespace

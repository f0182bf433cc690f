#include <gtest/gtest.h>

#include "server_process.h"
#include "test_client.h"

TEST(Handshake, AnswersPingAndHello) {
  ServerProcess server;
  int port = free_port();
  ASSERT_TRUE(server.start_listening("", port));
  TestClient client(port);
  EXPECT_EQ(client.main_port_request("PING", 5), std::string("PONG", 5));
  ASSERT_TRUE(client.connect_and_login("alice"));
}
